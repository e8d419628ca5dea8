// What sockets share with the poll tables: the host descriptors a socket's poll records in the
// calling task's table, and what the task's last sleep there saw.
#pragma once

#include "kernel/poll.h"

namespace kernel_internal {
// For a socket's poll operation: the table belongs to a poll_wqueues of the calling task and a
// stream socket was registered, so a virtual-time advance waits for the reply in flight.
void poll_note_io_wait(poll_table* p);
// For a socket's poll operation: record the host descriptor and the events still to wait for
// (those not ready now) in the calling task's table; false for other tables, whose sleeps do
// not poll the host. A probe, when given, may stand for the busy poll's polls of fd
// (host_wait in kernel/sched_internal.h).
bool poll_record_host(poll_table* p, int fd, __poll_t events, int (*probe)(void*) = nullptr, void* probe_arg = nullptr);
// What the calling task's last sleep in its poll table saw on fd (0: nothing seen), taken once,
// so the pass after the sleep needs no host call of its own.
__poll_t poll_take_host_seen(int fd);
}  // namespace kernel_internal
