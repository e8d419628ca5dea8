// The generic mmap of files whose pages come from the page cache.
#include "kernel/fs.h"
#include "kernel/mm.h"

namespace {
const struct vm_operations_struct generic_file_vm_ops = {};
}

int generic_file_mmap(struct file* file, struct vm_area_struct* vma) {
  struct address_space* mapping = file->f_mapping;
  if (!mapping || !mapping->a_ops || !mapping->a_ops->read_folio) return -ENOEXEC;
  vma->vm_ops = &generic_file_vm_ops;
  return 0;
}

int generic_file_readonly_mmap(struct file* file, struct vm_area_struct* vma) {
  if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE)) return -EINVAL;
  return generic_file_mmap(file, vma);
}
