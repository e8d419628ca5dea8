// Text helpers shared by the node, cluster and management messages.
#include "source/common/net/msg/nodes/node_msg_fields.h"

#include "kernel/string.h"
#include "source/os/os_mem.h"

struct wire_text node_msg_text(const char* s) {
  return wire_text{s ? s : "", s ? static_cast<u32>(strlen(s)) : 0};
}

char* node_msg_text_dup(const struct wire_text* t) {
  char* copy = static_cast<char*>(os_kmalloc(static_cast<size_t>(t->len) + 1));
  if (t->len) memcpy(copy, t->str, t->len);
  copy[t->len] = '\0';
  return copy;
}
