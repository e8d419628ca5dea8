// Freed heap memory given back to the system after bursts of frees. The C library keeps what a
// thread's arena freed for that arena's next allocations, and the bridge's workers spread over
// many arenas: files created and removed by the hundred thousand would leave each arena at its
// own high-water mark. Whoever frees many objects notes them; once a burst has passed, one
// thread trims every arena.
#pragma once

#include <cstddef>

// count objects were freed (a node the kernel forgot, with its dentry and inode).
void qelt_mem_trim_note(size_t count);
// Trims now (after an unmount, say), on the caller's thread.
void qelt_mem_trim_now();
// Trims done so far by either path.
unsigned long qelt_mem_trims();
