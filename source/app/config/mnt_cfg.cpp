// Mount options: the option table, parsing of the mount command's option string into `mnt_cfg`
// and printing the given options back for the kernel's list of mounts.
#include "source/app/config/mnt_cfg.h"

#include "kernel/parser.h"
#include "kernel/seq_file.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Turns the mount option string into fields of `mnt_cfg` and prints those fields back. The parser
// cuts the text at commas, lets this table map each piece to a token, and asks two lookup helpers
// which field that token fills: an owned string, or a number with a "given" flag. A new option
// therefore needs a token, a row here, a case in one lookup and a line in the printer, and a
// string also needs its kfree in `mnt_cfg_uninit`. The record must start zeroed, because storing a
// string first frees the old pointer.
static const match_table_t qelt_mount_option_tokens = {
    {MNT_OPT_CFG_FILE, "cfg_file=%s"},
    {MNT_OPT_CFG_CLIENT_ID, "cfg_client_id=%s"},
    {MNT_OPT_CLUSTER_ADDR, "cluster_addr=%s"},
    {MNT_OPT_PREFER_MDS_FILE, "prefer_mds_file=%s"},
    {MNT_OPT_PREFER_OSS_FILE, "prefer_oss_file=%s"},
    {MNT_OPT_CONN_MGR_PORT, "conn_mgr_port=%u"},
    {MNT_OPT_CONN_MGR_PORT_UDP, "conn_mgr_port_udp=%u"},
    {MNT_OPT_MNT_WAIT_TIMEOUT_MS, "mnt_wait_timeout_ms=%u"},
    {MNT_OPT_MNT_SRC_PATH, "mnt_src_path=%s"},
    {MNT_OPT_MNT_DEST_PATH, "mnt_dest_path=%s"},
    {MNT_OPT_ERR, nullptr},
};

// Returns the address of the pointer, not the string, so the parser can free and replace it in
// place. Null means the token is numeric or unknown, and the numeric lookup is tried next.
static char** __mnt_cfg_str_field(struct mnt_cfg* mnt_cfg, int token) {
  switch (token) {
    case MNT_OPT_CFG_FILE:
      return &mnt_cfg->cfg_file;
    case MNT_OPT_CFG_CLIENT_ID:
      return &mnt_cfg->cfg_client_id;
    case MNT_OPT_CLUSTER_ADDR:
      return &mnt_cfg->cluster_addr;
    case MNT_OPT_PREFER_MDS_FILE:
      return &mnt_cfg->prefer_mds_file;
    case MNT_OPT_PREFER_OSS_FILE:
      return &mnt_cfg->prefer_oss_file;
    case MNT_OPT_MNT_SRC_PATH:
      return &mnt_cfg->mnt_src_path;
    case MNT_OPT_MNT_DEST_PATH:
      return &mnt_cfg->mnt_dest_path;
    default:
      return nullptr;
  }
}

// On false, `value` and `set` are left unassigned, so callers may use them only after true.
static bool __mnt_cfg_num_field(struct mnt_cfg* mnt_cfg, int token, s32** value, bool** set) {
  switch (token) {
    case MNT_OPT_CONN_MGR_PORT:
      *value = &mnt_cfg->conn_mgr_port;
      *set = &mnt_cfg->conn_mgr_port_set;
      return true;
    case MNT_OPT_CONN_MGR_PORT_UDP:
      *value = &mnt_cfg->conn_mgr_port_udp;
      *set = &mnt_cfg->conn_mgr_port_udp_set;
      return true;
    case MNT_OPT_MNT_WAIT_TIMEOUT_MS:
      *value = &mnt_cfg->mnt_wait_timeout_ms;
      *set = &mnt_cfg->mnt_wait_timeout_ms_set;
      return true;
    default:
      return false;
  }
}

static char* __mnt_cfg_substr_dup(const substring_t* s) {
  // `to` points one past the last character: for "/etc/a" len is 6 and 7 bytes are allocated, the
  // last for the NUL.
  size_t len = (size_t)(s->to - s->from);
  char* copy = static_cast<char*>(os_kmalloc(len + 1));
  memcpy(copy, s->from, len);
  copy[len] = '\0';
  return copy;
}

bool mnt_cfg_parse_by_raw_options(struct mnt_cfg* mnt_cfg, char* options) {
  if (!options) return true;
  // Logged before the loop, since strsep overwrites the commas and would leave only the first
  // option visible.
  qelt_debug("mnt opts = '%s'", options);

  char* piece;
  // No value can contain a comma: "cluster_addr=a,b" yields the piece "b", which matches no row
  // and fails the parse.
  while ((piece = strsep(&options, ",")) != nullptr) {
    // Doubled, leading or trailing commas give empty pieces, which are skipped.
    if (!*piece) continue;
    substring_t args[MAX_OPT_ARGS];
    int token = match_token(piece, qelt_mount_option_tokens, args);

    char** str = __mnt_cfg_str_field(mnt_cfg, token);
    if (str) {
      // A repeated option replaces the earlier value, so the last one wins without leaking the
      // first copy.
      kfree(*str);
      *str = __mnt_cfg_substr_dup(&args[0]);
      continue;
    }
    s32* value;
    bool* set;
    if (__mnt_cfg_num_field(mnt_cfg, token, &value, &set)) {
      int n;
      // The %u pattern accepts digits that do not fit an int, such as 3000000000; match_int
      // rejects them here, before the field or its flag changes.
      if (match_int(&args[0], &n)) {
        qelt_warn("unrecognized mnt opt: '%s'", piece);
        return false;
      }
      *value = n;
      *set = true;
      continue;
    }
    qelt_warn("unrecongized mnt opt: '%s'", piece);
    return false;
  }
  return true;
}

// The mount listing separates fields by blanks and lines by newlines: write those, tabs and
// backslashes of a value as octal escapes, as the kernel's listing does.
static void __mnt_cfg_show_str(struct seq_file* seq, const char* name, const char* value) {
  if (!value) return;
  seq_printf(seq, ",%s=", name);
  // For example, "/a b" is printed as "/a\040b".
  for (const char* p = value; *p; p++) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\\')
      seq_printf(seq, "\\%03o", (unsigned int)(unsigned char)*p);
    else
      seq_putc(seq, *p);
  }
}

static void __mnt_cfg_show_num(struct seq_file* seq, const char* name, bool set, s32 value) {
  // The flag, not the value, decides, so an option given as 0 is still listed.
  if (set) seq_printf(seq, ",%s=%u", name, (u32)value);
}

void mnt_cfg_show_options(const struct mnt_cfg* mnt_cfg, struct seq_file* seq) {
  __mnt_cfg_show_str(seq, "cfg_file", mnt_cfg->cfg_file);
  __mnt_cfg_show_str(seq, "cluster_addr", mnt_cfg->cluster_addr);
  __mnt_cfg_show_str(seq, "prefer_mds_file", mnt_cfg->prefer_mds_file);
  __mnt_cfg_show_str(seq, "prefer_oss_file", mnt_cfg->prefer_oss_file);
  __mnt_cfg_show_num(seq, "conn_mgr_port_udp", mnt_cfg->conn_mgr_port_udp_set, mnt_cfg->conn_mgr_port_udp);
  __mnt_cfg_show_num(seq, "conn_mgr_port", mnt_cfg->conn_mgr_port_set, mnt_cfg->conn_mgr_port);
  __mnt_cfg_show_num(seq, "mnt_wait_timeout_ms", mnt_cfg->mnt_wait_timeout_ms_set, mnt_cfg->mnt_wait_timeout_ms);
  __mnt_cfg_show_str(seq, "mnt_src_path", mnt_cfg->mnt_src_path);
  __mnt_cfg_show_str(seq, "mnt_dest_path", mnt_cfg->mnt_dest_path);
}

void mnt_cfg_uninit(struct mnt_cfg* mnt_cfg) {
  kfree(mnt_cfg->cfg_file);
  kfree(mnt_cfg->cfg_client_id);
  kfree(mnt_cfg->cluster_addr);
  kfree(mnt_cfg->prefer_mds_file);
  kfree(mnt_cfg->prefer_oss_file);
  kfree(mnt_cfg->mnt_src_path);
  kfree(mnt_cfg->mnt_dest_path);
  // Clearing the pointers and flags makes a second call harmless and lets the record be parsed
  // into again.
  memset(mnt_cfg, 0, sizeof(*mnt_cfg));
}
