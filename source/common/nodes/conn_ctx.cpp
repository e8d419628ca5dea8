// The client object's connection record, reached from its handle.
#include "source/common/nodes/conn_ctx.h"

struct conn_ctx* app_conn_ctx(struct app* app) {
  return reinterpret_cast<struct conn_ctx*>(app);
}
