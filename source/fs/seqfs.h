// The module's /proc directory "fs/qelt"; each mount's directory lives below it.
#pragma once

#include "kernel/proc_fs.h"

#define QELT_PROC_GENERAL_DIR "fs/qelt"

extern struct proc_dir_entry* qelt_proc_general_dir;

// Creates "fs/qelt"; a failure is only logged.
void seqfs_create_general_dir();
// Removes "fs/qelt" with everything below it.
void seqfs_remove_general_dir();
