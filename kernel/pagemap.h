// Address spaces: the cached pages of one inode and the operation table through which the page
// cache asks the file system to read, write back and release them. struct inode embeds one
// (i_data); i_mapping points at it.
#pragma once

#include "kernel/types.h"

struct inode;
struct file;
struct folio;
struct page;
struct kiocb;
struct iov_iter;
struct writeback_control;
struct readahead_control;
struct swap_info_struct;

struct address_space_operations {
  int (*writepage)(struct page* page, struct writeback_control* wbc);
  int (*read_folio)(struct file* file, struct folio* folio);
  int (*writepages)(struct address_space* mapping, struct writeback_control* wbc);
  bool (*dirty_folio)(struct address_space* mapping, struct folio* folio);
  void (*readahead)(struct readahead_control* rac);
  int (*write_begin)(struct file* file, struct address_space* mapping, loff_t pos, unsigned len, struct page** pagep,
                     void** fsdata);
  int (*write_end)(struct file* file, struct address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page* page, void* fsdata);
  sector_t (*bmap)(struct address_space* mapping, sector_t block);
  void (*invalidate_folio)(struct folio* folio, size_t offset, size_t len);
  bool (*release_folio)(struct folio* folio, gfp_t gfp);
  void (*free_folio)(struct folio* folio);
  ssize_t (*direct_IO)(struct kiocb* iocb, struct iov_iter* iter);
  int (*migrate_folio)(struct address_space* mapping, struct folio* dst, struct folio* src, int mode);
  int (*launder_folio)(struct folio* folio);
  bool (*is_partially_uptodate)(struct folio* folio, size_t from, size_t count);
  void (*is_dirty_writeback)(struct folio* folio, bool* dirty, bool* wb);
  int (*error_remove_folio)(struct address_space* mapping, struct folio* folio);
  int (*swap_activate)(struct swap_info_struct* sis, struct file* file, sector_t* span);
  void (*swap_deactivate)(struct file* file);
  int (*swap_rw)(struct kiocb* iocb, struct iov_iter* iter);
};

struct address_space {
  struct inode* host;
  const struct address_space_operations* a_ops;
  unsigned long flags;  // AS_* bits
  gfp_t gfp_mask;
  void* private_data;
  // The page index and its bookkeeping, filled in by the page cache.
  void* i_pages;
  unsigned long nrpages;
};
