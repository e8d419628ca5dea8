// Memory mappings of files: the record of one mapping and the generic mmap of a file whose
// pages come from the page cache. The host's kernel keeps the mapped pages of a mount's files
// itself; the file system sees the mapping being made and its pages being dropped.
#pragma once

#include "kernel/types.h"

struct file;
struct vm_area_struct;

#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL

struct vm_operations_struct {
  void (*open)(struct vm_area_struct* area);
  void (*close)(struct vm_area_struct* area);
};

struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
  unsigned long vm_pgoff;  // offset in the file, in pages
  unsigned long vm_flags;  // VM_*
  struct file* vm_file;
  const struct vm_operations_struct* vm_ops;
  void* vm_private_data;
};

// The mapping of a file with page-cache pages: -ENOEXEC when its mapping cannot read pages.
int generic_file_mmap(struct file* file, struct vm_area_struct* vma);
// The same, refusing a shared writable mapping with -EINVAL.
int generic_file_readonly_mmap(struct file* file, struct vm_area_struct* vma);
