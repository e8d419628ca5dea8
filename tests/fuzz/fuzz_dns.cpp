// Fuzz target: arbitrary bytes as a DNS answer to the parser and to the answer match, and as a
// name to the query packer. Whatever the bytes: only success or a refusal, never a read or write
// outside the buffer, and the parser's addresses fit the packet's records.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "source/common/net/dns/dns_resolver.h"
#include "source/os/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelt_trace_level = 0;  // keep the warn lines of refused packets out of the run
  if (size > 4 * QELT_DNS_PKT_LEN) return 0;
  // An exact-size copy, so that any read past the packet is caught.
  u8* buf = static_cast<u8*>(kmalloc(size ? size : 1, GFP_KERNEL));
  if (size) memcpy(buf, data, size);

  struct endpoint_addr* addrs = nullptr;
  u32 count = 0;
  const int rc = qelt_dns_response_buf_parse(buf, (s32)size, &addrs, &count);
  if (rc == 0) {
    // Every address record takes at least 15 bytes after the 17-byte minimum header and question.
    if (!addrs || count == 0 || (size_t)count * 15 > size) __builtin_trap();
    for (u32 i = 0; i < count; i++)
      if (addrs[i].family != 2 && addrs[i].family != 10) __builtin_trap();
  } else if (addrs || count) {
    __builtin_trap();
  }
  kfree(addrs);

  u8 query[QELT_DNS_PKT_LEN];
  u32 qlen = sizeof(query);
  if (qelt_dns_pack_request(query, &qlen, "mgr.example", false) == 0) {
    qelt_dns_answer_matches(query, qlen, buf, (u32)size);
    // The same answer under the query's own id.
    if (size >= 2) {
      buf[0] = query[0];
      buf[1] = query[1];
      qelt_dns_answer_matches(query, qlen, buf, (u32)size);
    }
  }

  // The bytes as a name (up to its first NUL).
  char* name = static_cast<char*>(kmalloc(size + 1, GFP_KERNEL));
  memcpy(name, data, size);
  name[size] = '\0';
  for (u32 cap : {11u, 40u, (u32)QELT_DNS_PKT_LEN}) {
    u32 len = cap;
    if (qelt_dns_pack_request(query, &len, name, true) == 0 && (len > cap || len < QELT_DNS_HDR_LEN + 6))
      __builtin_trap();
  }
  kfree(name);
  kfree(buf);
  return 0;
}
