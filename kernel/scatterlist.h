// Scatter lists and DMA directions: the page, offset and length of each piece of a buffer, and
// the DMA address and length a device mapping gives each entry. The last entry carries the end mark.
#pragma once

#include "kernel/string.h"
#include "kernel/types.h"

struct page;
struct device;

typedef u64 dma_addr_t;

enum dma_data_direction {
  DMA_BIDIRECTIONAL = 0,
  DMA_TO_DEVICE = 1,
  DMA_FROM_DEVICE = 2,
  DMA_NONE = 3,
};

#define SG_END 0x02UL

struct scatterlist {
  unsigned long page_link;  // the page pointer, with SG_END in its low bits
  unsigned int offset;
  unsigned int length;
  dma_addr_t dma_address;
  unsigned int dma_length;
};

static inline struct page* sg_page(const struct scatterlist* sg) {
  return reinterpret_cast<struct page*>(sg->page_link & ~0x03UL);
}
static inline bool sg_is_last(const struct scatterlist* sg) { return sg->page_link & SG_END; }
static inline void sg_mark_end(struct scatterlist* sg) { sg->page_link |= SG_END; }
static inline void sg_unmark_end(struct scatterlist* sg) { sg->page_link &= ~SG_END; }
static inline void sg_assign_page(struct scatterlist* sg, struct page* page) {
  sg->page_link = (sg->page_link & SG_END) | reinterpret_cast<unsigned long>(page);
}
static inline void sg_set_page(struct scatterlist* sg, struct page* page, unsigned int len, unsigned int offset) {
  sg_assign_page(sg, page);
  sg->offset = offset;
  sg->length = len;
}
static inline void sg_init_table(struct scatterlist* sgl, unsigned int nents) {
  memset(sgl, 0, sizeof(*sgl) * nents);
  if (nents) sg_mark_end(&sgl[nents - 1]);
}
static inline struct scatterlist* sg_next(struct scatterlist* sg) { return sg_is_last(sg) ? nullptr : sg + 1; }
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)
#define for_each_sg(sglist, sg, nr, i) for ((i) = 0, (sg) = (sglist); (i) < (nr); (i)++, (sg) = sg_next(sg))
