// The create record of mkdir and mkfile, filled from the caller's task and the parent directory.
#include "source/net/fs/create_info.h"

#include "kernel/cred.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "source/app/app.h"

#define CREATE_INFO_MODE_TYPE 0170000u
#define CREATE_INFO_MODE_DIR 0040000u

void create_info_init(struct app* app, struct inode* parent, const char* name, u32 mode, u32 umask, bool exclusive,
                      struct file_event* event, u64 project_id, struct create_info* out) {
  out->uid = from_kuid(&init_user_ns, current_fsuid());
  out->gid = from_kgid(&init_user_ns, current_fsgid());
  if (parent && (parent->i_mode & CREATE_INFO_MODE_SGID)) {
    out->gid = from_kgid(&init_user_ns, parent->i_gid);
    if ((mode & CREATE_INFO_MODE_TYPE) == CREATE_INFO_MODE_DIR) {
      mode |= CREATE_INFO_MODE_SGID;
    } else if ((mode & (CREATE_INFO_MODE_SGID | S_IXGRP)) == (CREATE_INFO_MODE_SGID | S_IXGRP) &&
               !in_group_p(parent->i_gid) && !capable(CAP_FSETID)) {
      // A file that runs with the directory's group only for a member of that group (or a
      // caller allowed to set the bit anyway), as on every local file system.
      mode &= ~CREATE_INFO_MODE_SGID;
    }
  }
  out->name = name;
  out->mode = mode;
  out->umask = umask;
  out->exclusive = exclusive;
  out->event = event;
  out->project_id = project_id;
  out->prefer_mds = &app->prefer_mds;
  out->prefer_oss = &app->prefer_oss;
  out->create_hint = 0;
}
