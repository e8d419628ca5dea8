// The GPUDirect Storage hooks: the DMA operation table that the outside GPU storage driver hands
// over through two exported functions, the per-CPU count of its users so that the driver can
// withdraw it safely, and the test of whether an I/O buffer lies in GPU memory.
#pragma once

#include "kernel/scatterlist.h"
#include "kernel/types.h"
#include "kernel/uio.h"

struct page;
struct device;

// The four lowest feature bits must all be set for a table to be taken.
#define NVFS_FEATURE_MASK 0xfULL
#define NVFS_UNREGISTER_POLL_MS 1000

// The driver's table, as far as the module uses it (the driver owns it; the module only reads).
struct nvfs_dma_rw_ops {
  u64 feature_bits = 0;
  void* reserved_op1 = nullptr;  // operations of the driver that the module does not call
  void* reserved_op2 = nullptr;
  int (*dma_unmap_sg)(struct device* dev, struct scatterlist* sgl, int nents, int direction) = nullptr;
  bool (*is_gpu_page)(struct page* page) = nullptr;
};
static_assert(__builtin_offsetof(struct nvfs_dma_rw_ops, dma_unmap_sg) == 24, "unmap at offset 24");
static_assert(__builtin_offsetof(struct nvfs_dma_rw_ops, is_gpu_page) == 32, "GPU page test at offset 32");

// The registered table (none when null), its users and the withdrawal flag.
extern struct nvfs_dma_rw_ops* nvfs_ops;
extern s64* nvfs_n_ops;  // per-CPU counter
extern s32 nvfs_shutdown;

extern "C" {
// 0; -524 for a table without the four feature bits, -16 while another table is registered,
// -12 when the user counter cannot be set up.
int lustre_v1_register_nvfs_dma_ops(struct nvfs_dma_rw_ops* ops);
// Withdraws the table; returns once no user holds a use of it.
void lustre_v1_unregister_nvfs_dma_ops(void);
}

// Takes a use of the table: true when a table is registered and not being withdrawn.
bool gds_info_get_nvfs();
void gds_info_put_nvfs();
bool nvfs_get_ops();
void nvfs_put_ops();
// Whether the first page of the buffer is GPU memory.
bool gds_info_is_gds_io(const struct iov_iter* iter);
