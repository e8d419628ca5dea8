// The host's names, taken from uname(2) on first use.
#include "kernel/utsname.h"

#include <sys/utsname.h>

#include <cstring>
#include <mutex>

namespace {
// Fills one static record of host names from uname on the first utsname() call; later calls return
// the same pointer without asking again.
struct new_utsname g_uts;
std::once_flag g_uts_once;

void copy_field(char* dst, const char* src) {
  // At most 64 bytes are copied, so the terminator stays within the 65-byte field.
  size_t n = strnlen(src, __NEW_UTS_LEN);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void uts_load() {
  struct ::utsname u;
  if (uname(&u) != 0) {
    copy_field(g_uts.sysname, "Linux");
    copy_field(g_uts.nodename, "(none)");
    // The fields not set here stay empty, as g_uts is zero-initialised.
    return;
  }
  copy_field(g_uts.sysname, u.sysname);
  copy_field(g_uts.nodename, u.nodename);
  copy_field(g_uts.release, u.release);
  copy_field(g_uts.version, u.version);
  copy_field(g_uts.machine, u.machine);
#ifdef _GNU_SOURCE
  copy_field(g_uts.domainname, u.domainname);
#endif
}
}  // namespace

struct new_utsname* utsname() {
  std::call_once(g_uts_once, uts_load);
  return &g_uts;
}
