// RDMA buffer descriptors: mapping pins the buffer's pages into a scatter list, which would then
// be mapped onto the RDMA device; without a device every pin is dropped again and the request
// goes without a descriptor. Unmapping goes through the GPU driver's table for GPU memory.
#include "source/common/net/sock/rdma_desc.h"

#include "kernel/errno.h"
#include "kernel/gup.h"
#include "kernel/slab.h"
#include "source/common/lib/str_lib.h"
#include "source/common/net/sock/gds_hooks.h"
#include "source/common/net/sock/sock_rdma.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

#define RDMA_INFO_PIN_BATCH 16

static void rdma_info_unpin(struct scatterlist* sgl, s32 nents) {
  for (s32 k = 0; k < nents; k++) unpin_user_page(sg_page(&sgl[k]));
}

static void rdma_info_free(struct rdma_info* info) {
  kfree(info->dma_sgl);
  kfree(info->sgl);
  kfree(info);
}

// Pins every page of the buffer into info->sgl, one entry a page: 0, or the failed pin's error.
static ssize_t rdma_info_pin(struct rdma_info* info, const struct iov_iter* iter, int npages) {
  struct iov_iter it = *iter;
  while (iov_iter_count(&it) && info->nents < npages) {
    struct page* pages[RDMA_INFO_PIN_BATCH];
    size_t offset = 0;
    const int type = iov_iter_type(&it);
    const size_t left = iov_iter_count(&it);
    unsigned int room = (unsigned int)(npages - info->nents);
    if (room > RDMA_INFO_PIN_BATCH) room = RDMA_INFO_PIN_BATCH;
    const ssize_t rc = iov_iter_extract_pages(&it, pages, left, room, 0, &offset);
    if (rc <= 0) {
      qelt_debug("page addr: %016llx count: %zd offset: %zd iter_type: %d rc: %zd",
                 (unsigned long long)str_lib_kptr_hash(iter_iov_addr(&it)), (ssize_t)left, (ssize_t)offset, type, rc);
      return rc ? rc : -EFAULT;
    }
    size_t chunk = (size_t)rc;
    for (int k = 0; chunk > 0; k++) {
      size_t len = PAGE_SIZE - offset;
      if (len > chunk) len = chunk;
      sg_set_page(&info->sgl[info->nents++], pages[k], (unsigned int)len, (unsigned int)offset);
      chunk -= len;
      offset = 0;
    }
  }
  return 0;
}

static struct rdma_info* rdma_info_map(const struct iov_iter* iter) {
  const int npages = iov_iter_npages(iter, S32_MAX - 1);
  struct rdma_info* info = static_cast<struct rdma_info*>(os_kzalloc(sizeof(*info)));
  info->sgl = static_cast<struct scatterlist*>(os_kzalloc(sizeof(struct scatterlist) * (size_t)(npages + 1)));
  info->dma_sgl = static_cast<struct scatterlist*>(os_kzalloc(sizeof(struct scatterlist) * (size_t)(npages + 1)));
  if (!iov_iter_count(iter) || npages == 0) {
    qelt_debug("rdma device is null");
    rdma_info_free(info);
    return nullptr;
  }
  if (rdma_info_pin(info, iter, npages)) {
    rdma_info_unpin(info->sgl, info->nents);
    qelt_debug("can't convert iov_iter to sglist");
    rdma_info_free(info);
    return nullptr;
  }
  sg_mark_end(&info->sgl[info->nents - 1]);
  // Mapping the list needs a device; the verbs layer has none.
  qelt_debug("rdma device is null");
  rdma_info_unpin(info->sgl, info->nents);
  rdma_info_free(info);
  return nullptr;
}

struct rdma_info* rdma_info_map_read(const struct iov_iter* iter) {
  return rdma_info_map(iter);
}
struct rdma_info* rdma_info_map_write(const struct iov_iter* iter) {
  return rdma_info_map(iter);
}

static void rdma_info_unmap(struct rdma_info* info, bool gpu, int direction) {
  if (!info) return;
  if (info->sgl && info->dma_sgl) {
    if (gpu) {
      // The driver's table is only read under a use of it.
      if (gds_info_get_nvfs()) {
        struct device* dev = info->dma_dev ? *static_cast<struct device**>(info->dma_dev) : nullptr;
        nvfs_ops->dma_unmap_sg(dev, info->sgl, info->nents, direction);
        gds_info_put_nvfs();
      } else {
        qelt_notice_once("gds unmap without a registered dma ops table");
      }
    } else {
      sock_rdma_unmap_sg(static_cast<struct device*>(info->dma_dev), info->sgl, info->nents, direction);
    }
    rdma_info_unpin(info->sgl, info->nents);
    kfree(info->dma_sgl);
    kfree(info->sgl);
  } else if (info->sgl) {
    kfree(info->sgl);
  }
  kfree(info);
}

void rdma_info_unmap_read(struct rdma_info* info, bool gpu) { rdma_info_unmap(info, gpu, DMA_FROM_DEVICE); }
void rdma_info_unmap_write(struct rdma_info* info, bool gpu) { rdma_info_unmap(info, gpu, DMA_TO_DEVICE); }
