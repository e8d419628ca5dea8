// The C library's inet_pton, kept in its own file because its headers do not mix with the
// kernel's socket headers. Used as an oracle for the clean forms of addresses.
#include <arpa/inet.h>

bool qelt_test_libc_pton(int ipv6, const char* text, unsigned char* out) {
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, text, out) == 1;
}
