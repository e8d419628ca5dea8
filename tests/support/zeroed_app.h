// A client object as the mount allocates it: zero-filled, freed with its holder. Tests of the
// module fill only the fields the code under test reads.
#pragma once

#include "kernel/slab.h"
#include "source/app/app.h"

namespace qelt_test {

struct zeroed_app {
  struct app* a = static_cast<struct app*>(kzalloc(sizeof(struct app), GFP_KERNEL));
  zeroed_app() = default;
  ~zeroed_app() { kfree(a); }
  zeroed_app(const zeroed_app&) = delete;
  zeroed_app& operator=(const zeroed_app&) = delete;
};

}  // namespace qelt_test
