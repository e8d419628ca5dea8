// The vocabulary of the mount configuration: one table row per key (name, alias, value kind,
// default, field), and the names that are accepted and ignored. Defaults, alias lookup and the
// key parser all read these rows, so they cannot drift apart.
#pragma once

#include <cstddef>

#include "kernel/types.h"
#include "source/app/config/cfg.h"

// How a handler reads the value text.
enum cfg_key_kind : u8 {
  CFG_KIND_TEXT = 0,    // owned copy; the empty text is valid
  CFG_KIND_PATH = 1,    // normalised directory path; empty gives null
  CFG_KIND_INT = 2,     // signed 32-bit, leading digits, never rejected
  CFG_KIND_UINT = 3,    // unsigned 32-bit, leading digits, never rejected
  CFG_KIND_BOOL = 4,    // the ten bool words, anything else rejected
  CFG_KIND_SPECIAL = 5  // the row's own handler
};

// How the field is stored in struct cfg.
enum cfg_field_type : u8 {
  CFG_FIELD_STR = 0,  // char*, owned
  CFG_FIELD_S32 = 1,
  CFG_FIELD_U32 = 2,
  CFG_FIELD_BOOL = 3,
};

static constexpr enum cfg_field_type cfg_kind_field_type(enum cfg_key_kind kind) {
  return kind == CFG_KIND_INT    ? CFG_FIELD_S32
         : kind == CFG_KIND_UINT ? CFG_FIELD_U32
         : kind == CFG_KIND_BOOL ? CFG_FIELD_BOOL
                                 : CFG_FIELD_STR;
}

struct cfg_key_desc;

// Result of a handler: 0, CFG_KEY_VALUE_INVALID (value rejected) or CFG_KEY_UNKNOWN (the pass
// reports the key itself as invalid).
#define CFG_KEY_VALUE_INVALID (-22)
#define CFG_KEY_UNKNOWN (-2)
typedef int (*cfg_key_handler_t)(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value);

struct cfg_key_desc {
  const char* name;
  const char* alias;  // second name setting the same field, or null
  enum cfg_key_kind kind;
  enum cfg_field_type field;
  const char* def;            // text defined by the defaults, or null when the key has none
  size_t offset;              // the field in struct cfg
  cfg_key_handler_t handler;  // CFG_KIND_SPECIAL only
};

// A name that is accepted and ignored; a few of them still have a default text.
struct cfg_ignored_key_desc {
  const char* name;
  const char* def;
};

extern const struct cfg_key_desc __QELT_CFG_KEY_LIST[];
extern const size_t __QELT_CFG_KEY_COUNT;
extern const struct cfg_ignored_key_desc __QELT_CFG_IGNORED_KEY_LIST[];
extern const size_t __QELT_CFG_IGNORED_KEY_COUNT;

// The row whose name or alias is `name`, or null.
const struct cfg_key_desc* cfg_key_lookup(const char* name);
// True when `name` is one of the accepted-and-ignored names.
bool cfg_key_is_ignored(const char* name);
// Applies one value to the record through the row's kind or handler; returns a handler result.
int cfg_key_apply(struct cfg* cfg, const struct cfg_key_desc* desc, const char* value);

// The bool rule: stores 1 or 0 and returns 0, or returns -22 and stores nothing.
int str_lib_str_to_test_and_set_bool(const char* value, bool* field);
// A new copy of the text, or null for a null text.
char* str_lib_str_dup(const char* text);
// True when any comma-separated piece of the list is a literal IPv6 address.
bool is_cluster_addr_support_ipv6(const char* list);
