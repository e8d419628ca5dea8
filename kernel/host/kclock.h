// Control of the kernel's one clock, for tests: the switch to virtual time and its advance. The
// module and devcluster read the clock through kernel/time.h and never include this header.
#pragma once

#include "kernel/types.h"

// Switch the clock to virtual time: from now on time moves only through kclock_advance_ms.
// Virtual time continues from the current reading, so jiffies never go backwards.
void kclock_set_virtual(bool on);
bool kclock_is_virtual();
// Move virtual time forward by ms, stepping through every pending deadline in order: at each
// step the sleepers and timers due are woken, and the advance waits (bounded, in real time)
// until the kernel's own threads have settled again before taking the next step.
void kclock_advance_ms(u64 ms);
// Let the kernel's own threads settle without moving time (bounded wait in real time).
void kclock_settle();
// How long (real milliseconds) an advance waits at most for the kernel threads to settle.
void kclock_set_settle_limit_ms(unsigned int ms);
