// The create record that mkdir and mkfile send: the new entry's name, owner, mode and umask, the
// mount's preferred servers and the file event. Texts, lists and the event are not owned.
#pragma once

#include "kernel/types.h"

struct app;
struct inode;
struct plist;
struct file_event;

#define CREATE_INFO_MODE_SGID 0x400u

struct create_info {
  const char* name;
  u32 uid;  // values of the initial user namespace
  u32 gid;
  u64 project_id;
  u32 mode;
  u32 umask;
  const struct plist* prefer_mds;
  const struct plist* prefer_oss;
  bool exclusive;
  u16 create_hint;
  struct file_event* event;  // or none
};

// A parent with the set-group-id bit gives its group, and a new directory the bit too; a new
// file keeps a set-group-id bit of its own only for a member of that group or a privileged caller.
void create_info_init(struct app* app, struct inode* parent, const char* name, u32 mode, u32 umask, bool exclusive,
                      struct file_event* event, u64 project_id, struct create_info* out);
