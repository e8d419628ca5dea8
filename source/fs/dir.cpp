#include "source/fs/dir.h"
const struct file_operations qelt_dir_ops = {};
