// The metadata, storage and lock families' rows of the message factory's table: the replies of
// the requests of these families and the lock grant, each with its type's table and object size.
#pragma once

#include "source/common/net/msg/msg_factory_row.h"

extern const struct msg_factory_row storage_msg_factory_rows[];
extern const size_t storage_msg_factory_rows_count;
