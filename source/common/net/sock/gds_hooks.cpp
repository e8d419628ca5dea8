// The GPUDirect Storage hooks. A use of the table is counted before the table and the withdrawal
// flag are tested, and the withdrawal sets its flag before it sums the count: so a withdrawal
// either sees the user's count or the user sees the flag, and the table is never cleared under
// a user. The counter, once made, lives as long as the module, so that a user who counted just
// as a withdrawal ended never touches freed memory.
#include "source/common/net/sock/gds_hooks.h"

#include "kernel/errno.h"
#include "kernel/gup.h"
#include "kernel/percpu.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/common/lib/str_lib.h"
#include "source/os/log.h"

struct nvfs_dma_rw_ops* nvfs_ops = nullptr;
s64* nvfs_n_ops = nullptr;
s32 nvfs_shutdown = 0;

// Registration and withdrawal exclude each other through one state word.
enum nvfs_reg_state : s32 { NVFS_NONE = 0, NVFS_REGISTERING, NVFS_REGISTERED, NVFS_WITHDRAWING };
static s32 nvfs_state = NVFS_NONE;

static bool nvfs_state_move(s32 from, s32 to) {
  return __atomic_compare_exchange_n(&nvfs_state, &from, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static s64 nvfs_count_ops() {
  s64* counter = __atomic_load_n(&nvfs_n_ops, __ATOMIC_ACQUIRE);
  s64 sum = 0;
  int cpu;
  if (!counter) return 0;
  // Sequentially consistent reads: they pair with the users' count-then-test.
  for_each_possible_cpu(cpu) sum += __atomic_load_n(per_cpu_ptr(counter, cpu), __ATOMIC_SEQ_CST);
  return sum;
}

extern "C" int lustre_v1_register_nvfs_dma_ops(struct nvfs_dma_rw_ops* ops) {
  if (!ops || (ops->feature_bits & NVFS_FEATURE_MASK) != NVFS_FEATURE_MASK) return -ENOTSUPP;
  if (!nvfs_state_move(NVFS_NONE, NVFS_REGISTERING)) {
    qelt_warn("gds dma ops are already registered, refuse another registration");
    return -EBUSY;
  }
  if (!__atomic_load_n(&nvfs_n_ops, __ATOMIC_ACQUIRE)) {
    s64* counter = alloc_percpu(s64);
    if (!counter) {
      nvfs_state_move(NVFS_REGISTERING, NVFS_NONE);
      return -ENOMEM;
    }
    __atomic_store_n(&nvfs_n_ops, counter, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&nvfs_shutdown, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&nvfs_ops, ops, __ATOMIC_SEQ_CST);
  nvfs_state_move(NVFS_REGISTERING, NVFS_REGISTERED);
  qelt_debug("register gds");
  return 0;
}

extern "C" void lustre_v1_unregister_nvfs_dma_ops(void) {
  if (!nvfs_state_move(NVFS_REGISTERED, NVFS_WITHDRAWING)) return;
  s32 expected = 0;
  __atomic_compare_exchange_n(&nvfs_shutdown, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  for (;;) {
    schedule_timeout_uninterruptible((long)msecs_to_jiffies(NVFS_UNREGISTER_POLL_MS));
    const s64 n = nvfs_count_ops();
    qelt_debug("gds_count_ops: %lld", (long long)n);
    if (n == 0) break;
  }
  __atomic_store_n(&nvfs_ops, (struct nvfs_dma_rw_ops*)nullptr, __ATOMIC_SEQ_CST);
  nvfs_state_move(NVFS_WITHDRAWING, NVFS_NONE);
  qelt_debug("unregister gds");
}

bool gds_info_get_nvfs() {
  s64* counter = __atomic_load_n(&nvfs_n_ops, __ATOMIC_ACQUIRE);
  if (!counter) return false;
  // Count first, then test: see the comment at the top of the file.
  __atomic_fetch_add(this_cpu_ptr(counter), 1, __ATOMIC_SEQ_CST);
  if (!__atomic_load_n(&nvfs_ops, __ATOMIC_SEQ_CST) || __atomic_load_n(&nvfs_shutdown, __ATOMIC_SEQ_CST)) {
    __atomic_fetch_sub(this_cpu_ptr(counter), 1, __ATOMIC_SEQ_CST);
    return false;
  }
  return true;
}

void gds_info_put_nvfs() {
  s64* counter = __atomic_load_n(&nvfs_n_ops, __ATOMIC_ACQUIRE);
  if (counter) __atomic_fetch_sub(this_cpu_ptr(counter), 1, __ATOMIC_SEQ_CST);
}

bool nvfs_get_ops() { return gds_info_get_nvfs(); }
void nvfs_put_ops() { gds_info_put_nvfs(); }

bool gds_info_is_gds_io(const struct iov_iter* iter) {
  if (!iter || !gds_info_get_nvfs()) return false;
  struct iov_iter copy = *iter;
  struct page* page = nullptr;
  size_t offset = 0;
  bool is_gpu = false;
  const ssize_t got = iov_iter_extract_pages(&copy, &page, PAGE_SIZE, 1, 0, &offset);
  if (got <= 0) {
    qelt_warn("can't pin page status: %zd", got);
  } else {
    is_gpu = nvfs_ops->is_gpu_page(page);
    unpin_user_page(page);
    qelt_debug("page: %016llx is_gpu_io: %d", (unsigned long long)str_lib_kptr_hash(page), is_gpu);
  }
  gds_info_put_nvfs();
  return is_gpu;
}
