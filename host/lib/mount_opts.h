// mount(8)'s option text split as mount(8) splits it for mount(2): flag words become MS_* bits,
// words meant for mount(8) itself are dropped, the rest is the file system type's option text.
#pragma once

#include <string>

// 0, or -EINVAL for a text of 4096 bytes or more (the kernel's one page of mount data) or for a
// word that asks what the helper cannot do (remount, bind, move). *flags starts from the given
// value; a later word overrides an earlier one ("ro,rw" is rw).
int qelt_split_mount_options(const std::string& text, unsigned long* flags, std::string* data);
