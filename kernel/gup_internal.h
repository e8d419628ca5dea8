// The count of page pins, which tests read to see that every pin of an I/O was given back.
#pragma once

#include "kernel/gup.h"

namespace kernel_internal {
// Pins held now, over all pages (for tests).
long gup_pinned_pages();
}  // namespace kernel_internal
