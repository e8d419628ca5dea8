// The node, cluster and management family's rows of the message factory's table: the replies of
// the requests of these families, the messages that servers send to the client over UDP, and the
// simple status replies that belong to them.
#pragma once

#include "source/common/net/msg/msg_factory_row.h"

extern const struct msg_factory_row node_msg_factory_rows[];
extern const size_t node_msg_factory_rows_count;
