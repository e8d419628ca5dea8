// errseq_t: an error number with a change counter, so that each opener of a file hears about a
// writeback error exactly once. The low bits hold the last error, one bit says whether anyone
// has seen it, the rest count errors that were recorded after one was seen.
#pragma once

#include "kernel/types.h"

typedef u32 errseq_t;

// Records err (a negative errno; 0 and values outside the errno range are ignored). Returns
// the new value.
errseq_t errseq_set(errseq_t* eseq, int err);
// A cursor for a new watcher: the current value when its error was seen already, otherwise 0,
// so that an error nobody has seen yet is still reported to the new watcher.
errseq_t errseq_sample(errseq_t* eseq);
// 0 when nothing was recorded since the cursor, else the recorded negative errno.
int errseq_check(errseq_t* eseq, errseq_t since);
// As errseq_check, and moves the cursor to the current value, marking the error seen.
int errseq_check_and_advance(errseq_t* eseq, errseq_t* since);
