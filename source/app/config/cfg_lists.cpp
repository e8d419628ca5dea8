// Derived configuration values and the list loaders: text list files (one entry a line, "#"
// comments) and lists of 16-bit numbers from a file or a comma-separated text.
#include "source/app/config/cfg_lists.h"

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/kstrtox.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/common/lib/str_lib.h"
#include "source/os/log.h"

u32 cfg_conn_num_comm_retries(u32 retry_sec) {
  // In 64 bits: the millisecond product of a large value does not fit 32.
  u64 ms = (u64)retry_sec * 1000;
  if (retry_sec <= 60) return (u32)((ms + 999) / 1000);
  if (retry_sec <= 360) return (u32)((ms - 50001) / 10000 + 60);
  return (u32)((ms - 300001) / 60000 + 90);
}

void __cfg_init_conn_num_comm_retries(struct cfg* cfg) {
  cfg->conn_num_comm_retries = cfg_conn_num_comm_retries(cfg->conn_rw_retry_sec);
}

bool __cfg_init_implicit_vals(struct cfg* cfg) {
  // Readers turn the retry time into milliseconds in 32 bits; refuse what would wrap there.
  if ((u64)cfg->conn_rw_retry_sec * 1000 > U32_MAX) {
    qelt_warn("the config argument '%s' = '%u', value is invalid", "conn_rw_retry_sec", cfg->conn_rw_retry_sec);
    return false;
  }
  // The block size is a 32-bit power of two.
  if (cfg->inode_block_bits >= 32) {
    qelt_warn("the config argument '%s' = '%u', value is invalid", "inode_block_bits", cfg->inode_block_bits);
    return false;
  }

  __cfg_init_conn_num_comm_retries(cfg);
  if (cfg->conn_msg_buf_num == 0) cfg->conn_msg_buf_num = (s32)(4 * num_online_cpus() + 1);
  // The message buffers are allocated whole at start, by an allocator that must not fail: a
  // size or count below 1, or buffers that would need more than the machine's memory, are
  // refused here.
  if (cfg->conn_msg_buf_size < 1) {
    qelt_warn("the config argument '%s' = '%d', value is invalid", "conn_msg_buf_size", cfg->conn_msg_buf_size);
    return false;
  }
  const u64 ram = (u64)totalram_pages() << PAGE_SHIFT;
  if (cfg->conn_msg_buf_num < 1 || (u64)cfg->conn_msg_buf_num * (u64)cfg->conn_msg_buf_size > ram) {
    qelt_warn("the config argument '%s' = '%d', value is invalid", "conn_msg_buf_num", cfg->conn_msg_buf_num);
    return false;
  }
  cfg->inode_block_size = 1u << cfg->inode_block_bits;
  if (cfg->enable_acl && !cfg->enable_xattr) {
    cfg->enable_xattr = true;
    cfg->acl_forced_xattr = true;
  } else {
    cfg->acl_forced_xattr = false;
  }
  cfg->conn_auth_value = 0;

  // Nothing reads these keys for a handshake: say so, so that nobody relies on them.
  if ((cfg->conn_auth_file && cfg->conn_auth_file[0]) || (cfg->conn_auth_cfg && cfg->conn_auth_cfg[0]))
    qelt_warn("conn_auth_file and conn_auth_cfg are not applied: connections to the cluster are not authenticated");
  return true;
}

struct file* cfg_open_text_file(const char* path) {
  struct file* file = filp_open(path, O_RDONLY | O_NONBLOCK, 0);
  if (IS_ERR_OR_NULL(file)) return file;
  const struct inode* inode = file_inode(file);
  int err = 0;
  if (!S_ISREG(inode->i_mode)) {
    qelt_warn("'%s' is not a regular file", path);
    err = -EINVAL;
  } else if (inode->i_size > (loff_t)CFG_FILE_MAX_SIZE) {
    qelt_warn("'%s' is larger than %u bytes", path, CFG_FILE_MAX_SIZE);
    err = -EFBIG;
  }
  if (!err) return file;
  filp_close(file, nullptr);
  return ERR_PTR<struct file>(err);
}

bool __cfg_for_each_file_entry(struct file* file, void (*fn)(void* ctx, const char* line), void* ctx, int* line_no) {
  char buf[CFG_LINE_BUF_SIZE];
  *line_no = 1;
  for (;;) {
    bool eof = false;
    if (!str_lib_read_one_line_from_file(file, buf, sizeof(buf), &eof)) return false;
    // A file that grew past the bound while it was read ends as a read error.
    if (file->f_pos > (loff_t)CFG_FILE_MAX_SIZE) return false;
    char* line = str_lib_trim_dup(buf);
    if (line[0] && line[0] != '#') fn(ctx, line);
    kfree(line);
    if (eof) return true;
    (*line_no)++;
  }
}

static void __cfg_append_str_entry(void* ctx, const char* line) {
  str_cpy_list_append(static_cast<str_cpy_list*>(ctx), line);
}

bool cfg_load_str_list_file(const char* path, str_cpy_list* list, bool missing_ok) {
  struct file* file = cfg_open_text_file(path);
  if (IS_ERR_OR_NULL(file)) {
    const long err = file ? PTR_ERR(file) : 0;
    if (err == -EINVAL || err == -EFBIG) return false;  // there, but refused
    qelt_warn("cancel to open file: '%s'", path);
    return missing_ok;
  }
  int line_no;
  bool ok = __cfg_for_each_file_entry(file, __cfg_append_str_entry, list, &line_no);
  if (!ok) qelt_warn("err occurred while reading file: '%s'", path);
  filp_close(file, nullptr);
  return ok;
}

static void __cfg_append_uint16(struct plist* list, const char* text) {
  plist_add_tail_val(list, (u16)simple_strtoul(text, nullptr, 10));
}

bool cfg_load_uint16_list_file(struct cfg*, const char* path, struct plist* list) {
  str_cpy_list lines;
  str_cpy_list_init(&lines);
  bool ok = cfg_load_str_list_file(path, &lines, false);
  if (ok) {
    plist_for_each(node, &lines) __cfg_append_uint16(list, static_cast<const char*>(node->data));
  }
  str_cpy_list_uninit(&lines);
  return ok;
}

void cfg_load_uint16_list_str(struct cfg*, const char* text, struct plist* list) {
  char* compact = str_lib_dup_and_del_space(text);
  str_cpy_list pieces;
  str_cpy_list_init(&pieces);
  str_lib_explode(compact, ',', &pieces);
  plist_for_each(node, &pieces) __cfg_append_uint16(list, static_cast<const char*>(node->data));
  str_cpy_list_uninit(&pieces);
  kfree(compact);
}
