// Building a mount's configuration record: defaults, then mount options, then the configuration
// file, each source poured into the ordered loading map and applied by the key parser, so that a
// later source overrides an earlier one.
#include "source/app/config/cfg.h"

#include "kernel/fs.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/app/config/cfg_keys.h"
#include "source/app/config/cfg_lists.h"
#include "source/app/config/mnt_cfg.h"
#include "source/common/lib/str_lib.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Turns text pairs into typed fields in two rounds. Defaults and mount options share the loading
// map, where a repeated key replaces its older pair; _cfg_update then hands each pair to its key
// handler and empties the map. If that leaves a non-empty cfg_file, the file's lines fill the map
// again and a second update overwrites just the fields they name. The record owns its strings and
// map elements, and a failed build ends in cfg_uninit.
int cmp_str_cpy_map_elems(const char* a, const char* b) { return strcmp(a, b); }

static void __cfg_map_elem_free(struct cfg_map_elem* elem) {
  kfree(elem->key);
  kfree(elem->value);
  kfree(elem);
}

// The null test lets a walk end cleanly: rb_first on an empty tree and rb_next on the last node
// both return null.
static struct cfg_map_elem* __cfg_map_entry(struct rb_node* node) {
  return node ? rb_entry(node, struct cfg_map_elem, node) : nullptr;
}

struct cfg_map_elem* _cfg_map_first(struct cfg* cfg) {
  return __cfg_map_entry(rb_first(&cfg->cfg_map.root));
}

struct cfg_map_elem* _cfg_map_next(struct cfg_map_elem* pos) {
  return __cfg_map_entry(rb_next(&pos->node));
}

struct cfg_map_elem* _cfg_map_find(struct cfg* cfg, const char* key) {
  struct rb_node* node = cfg->cfg_map.root.rb_node;
  while (node) {
    struct cfg_map_elem* elem = __cfg_map_entry(node);
    int c = cfg->cfg_map.cmp(key, elem->key);
    if (c == 0) return elem;
    node = c < 0 ? node->rb_left : node->rb_right;
  }
  return nullptr;
}

struct cfg_map_elem* _cfg_erase_from_cfg_map(struct cfg* cfg, struct cfg_map_elem* pos) {
  // Taken before the erase, since rb_next needs the node still linked and the element is freed
  // below.
  struct cfg_map_elem* next = _cfg_map_next(pos);
  rb_erase(&pos->node, &cfg->cfg_map.root);
  cfg->cfg_map.count--;
  __cfg_map_elem_free(pos);
  return next;
}

void _cfg_clear_cfg_map(struct cfg* cfg) {
  struct cfg_map_elem* pos = _cfg_map_first(cfg);
  while (pos) pos = _cfg_erase_from_cfg_map(cfg, pos);
}

// Keys stay unique: the old pair is erased before the new one goes in, so the last call for a key
// wins. Both texts are copied after that erase, so neither may point into the element being
// replaced.
void _cfg_redef(struct cfg* cfg, const char* key, const char* value) {
  struct cfg_map_elem* old = _cfg_map_find(cfg, key);
  if (old) _cfg_erase_from_cfg_map(cfg, old);

  struct cfg_map_elem* elem = static_cast<struct cfg_map_elem*>(os_kzalloc(sizeof(*elem)));
  elem->key = str_lib_str_dup(key);
  elem->value = str_lib_str_dup(value);

  struct rb_node** link = &cfg->cfg_map.root.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    link = cfg->cfg_map.cmp(key, __cfg_map_entry(parent)->key) < 0 ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&elem->node, parent, link);
  rb_insert_color(&elem->node, &cfg->cfg_map.root);
  cfg->cfg_map.count++;
}

// A null default is skipped and its field keeps the initial zero, while an empty text is loaded
// and applied like any value.
void _cfg_load_defaults(struct cfg* cfg) {
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++)
    if (__QELT_CFG_KEY_LIST[i].def) _cfg_redef(cfg, __QELT_CFG_KEY_LIST[i].name, __QELT_CFG_KEY_LIST[i].def);
  for (size_t i = 0; i < __QELT_CFG_IGNORED_KEY_COUNT; i++)
    if (__QELT_CFG_IGNORED_KEY_LIST[i].def)
      _cfg_redef(cfg, __QELT_CFG_IGNORED_KEY_LIST[i].name, __QELT_CFG_IGNORED_KEY_LIST[i].def);
}

void __cfg_load_from_mnt_cfg(struct cfg* cfg, const struct mnt_cfg* mnt_cfg) {
  if (!mnt_cfg) return;
  const struct {
    const char* key;
    const char* value;
  } strs[] = {
      {"cfg_file", mnt_cfg->cfg_file},
      {"cfg_client_id", mnt_cfg->cfg_client_id},
      {"cluster_addr", mnt_cfg->cluster_addr},
      {"prefer_mds_file", mnt_cfg->prefer_mds_file},
      {"prefer_oss_file", mnt_cfg->prefer_oss_file},
      {"mnt_src_path", mnt_cfg->mnt_src_path},
      {"mnt_dest_path", mnt_cfg->mnt_dest_path},
  };
  for (const auto& s : strs)
    if (s.value) _cfg_redef(cfg, s.key, s.value);

  const struct {
    const char* key;
    bool set;
    s32 value;
  } nums[] = {
      {"conn_mgr_port_udp", mnt_cfg->conn_mgr_port_udp_set, mnt_cfg->conn_mgr_port_udp},
      {"conn_mgr_port", mnt_cfg->conn_mgr_port_set, mnt_cfg->conn_mgr_port},
      {"mnt_wait_timeout_ms", mnt_cfg->mnt_wait_timeout_ms_set, mnt_cfg->mnt_wait_timeout_ms},
  };
  for (const auto& n : nums) {
    if (!n.set) continue;
    char text[16];
    // The unsigned parser reads no minus sign, so the text is unsigned too: -1 becomes 4294967295,
    // whose ten digits fit the buffer.
    snprintf(text, sizeof(text), "%u", (u32)n.value);
    _cfg_redef(cfg, n.key, text);
  }
}

void __cfg_add_line_to_cfg_map(struct cfg* cfg, const char* line) {
  // The first '=' splits, so `a=b=c` gives key `a` and value `b=c`; a line without one becomes a
  // key with an empty value.
  const char* eq = strchr(line, '=');
  if (!eq) {
    char* key = str_lib_trim_dup(line);
    _cfg_redef(cfg, key, "");
    kfree(key);
    return;
  }
  size_t key_len = (size_t)(eq - line);
  char* raw_key = static_cast<char*>(os_kmalloc(key_len + 1));
  memcpy(raw_key, line, key_len);
  raw_key[key_len] = '\0';
  char* key = str_lib_trim_dup(raw_key);
  char* value = str_lib_trim_dup(eq + 1);
  _cfg_redef(cfg, key, value);
  kfree(value);
  kfree(key);
  kfree(raw_key);
}

static void __cfg_add_entry(void* ctx, const char* line) {
  __cfg_add_line_to_cfg_map(static_cast<struct cfg*>(ctx), line);
}

// Fills the map alone; fields change in the _cfg_update that follows. Pairs read before a failure
// stay in the map until the caller clears it.
bool _cfg_load_from_file(struct cfg* cfg, const char* path) {
  struct file* file = cfg_open_text_file(path);
  if (IS_ERR_OR_NULL(file)) {
    qelt_warn("failed to open config file: '%s'", path);
    return false;
  }
  int line_no;
  bool ok = __cfg_for_each_file_entry(file, __cfg_add_entry, cfg, &line_no);
  if (!ok) qelt_warn("error occurred while reading the cfg_file: %s line: %d", path, line_no);
  filp_close(file, nullptr);
  return ok;
}

// Applies pairs in key order, not in the order of the file's lines: if a file gives both
// conn_rdma_enable and enable_rdma, the latter sorts later and decides. Success leaves the map
// empty. On failure the offending pair and those after it remain, and fields already applied keep
// their new values.
bool _cfg_update(struct cfg* cfg, bool strict) {
  struct cfg_map_elem* pos = _cfg_map_first(cfg);
  while (pos) {
    const struct cfg_key_desc* desc = cfg_key_lookup(pos->key);
    if (!desc) {
      if (!cfg_key_is_ignored(pos->key) && strict) {
        qelt_warn("the config argument '%s' is invalid", pos->key);
        return false;
      }
      pos = _cfg_erase_from_cfg_map(cfg, pos);
      continue;
    }
    int ret = cfg_key_apply(cfg, desc, pos->value);
    if (ret == CFG_KEY_UNKNOWN) {
      qelt_warn("the config argument '%s' is invalid", pos->key);
      return false;
    }
    if (ret) {
      qelt_warn("the config argument '%s' = '%s', value is invalid", pos->key, pos->value);
      return false;
    }
    pos = _cfg_erase_from_cfg_map(cfg, pos);
  }
  // Needed after each pass that sets the mask, as its handler overwrites the whole field: `none`
  // gives 0 and ends as 30, `flush` gives 1 and ends as 31.
  cfg->file_event_log_mask |= CFG_FILE_EVENT_FORCED;
  return true;
}

static bool __cfg_init_cfg(struct cfg* cfg, const struct mnt_cfg* mnt_cfg) {
  cfg->cfg_map.root = RB_ROOT;
  cfg->cfg_map.count = 0;
  cfg->cfg_map.cmp = cmp_str_cpy_map_elems;

  _cfg_load_defaults(cfg);
  __cfg_load_from_mnt_cfg(cfg, mnt_cfg);
  if (!_cfg_update(cfg, true)) goto fail;

  // Tested once, so a cfg_file line inside the file changes the field but loads no further file.
  if (cfg->cfg_file && cfg->cfg_file[0]) {
    // The path is copied: applying the file may replace the cfg_file field itself.
    char* path = str_lib_str_dup(cfg->cfg_file);
    bool ok = _cfg_load_from_file(cfg, path) && _cfg_update(cfg, true);
    kfree(path);
    if (!ok) goto fail;
    _cfg_clear_cfg_map(cfg);
  }

  // The connection pools count their sockets in 16 bits.
  if (cfg->nr_conn_socks_pernode > CFG_MAX_CONN_SOCKS_PERNODE) {
    qelt_warn("the config argument '%s' = '%u', value is invalid", "nr_conn_socks_pernode", cfg->nr_conn_socks_pernode);
    goto fail;
  }

  if (!__cfg_init_implicit_vals(cfg)) goto fail;
  return true;

fail:
  cfg_uninit(cfg);
  return false;
}

bool cfg_init(struct cfg* cfg, const struct mnt_cfg* mnt_cfg) {
  // Zeroed string fields let the handlers free the old text on first use. A record that still
  // holds strings must go through cfg_uninit first, or they leak.
  memset(cfg, 0, sizeof(*cfg));
  return __cfg_init_cfg(cfg, mnt_cfg);
}

struct cfg* cfg_construct(const struct mnt_cfg* mnt_cfg) {
  struct cfg* cfg = static_cast<struct cfg*>(os_kzalloc(sizeof(*cfg)));
  if (!cfg_init(cfg, mnt_cfg)) {
    kfree(cfg);
    return nullptr;
  }
  return cfg;
}

// Finds the strings through the key table, so an owned string field needs a row of type
// CFG_FIELD_STR to be freed. Nulling the pointers and emptying the map leaves a second call
// nothing to free.
void cfg_uninit(struct cfg* cfg) {
  for (size_t i = 0; i < __QELT_CFG_KEY_COUNT; i++) {
    const struct cfg_key_desc* desc = &__QELT_CFG_KEY_LIST[i];
    if (desc->field != CFG_FIELD_STR) continue;
    char** field = reinterpret_cast<char**>(reinterpret_cast<char*>(cfg) + desc->offset);
    kfree(*field);
    *field = nullptr;
  }
  _cfg_clear_cfg_map(cfg);
}

void cfg_destruct(struct cfg* cfg) {
  if (!cfg) return;
  cfg_uninit(cfg);
  kfree(cfg);
}
