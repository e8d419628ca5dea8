// ioctl commands of files and directories (type letter 'f'): the test that a path lies on this
// file system, a file's stripe pattern and where its stripes live, the inode number of an entry
// id, a file's entry record, the mount's id, configuration file and paths, and the two creates
// of a regular file with per-file hints. Argument records are little-endian and packed.
#pragma once

#include "kernel/fs.h"
#include "kernel/ioctl.h"
#include "kernel/types.h"

struct node_host_lib;

#define QELT_IOC_TEST_IS_QELT 0x80066616u
#define QELT_IOC_GET_VERSION 0x80086603u
#define QELT_IOC_GET_VERSION_V2 0x80087601u
#define QELT_IOC32_GET_VERSION 0x80046603u
#define QELT_IOC32_GET_VERSION_V2 0x80047601u
#define QELT_IOC_GET_STRIPE 0x80106619u
#define QELT_IOC_GET_STRIPE_TARGET 0x8106661au
#define QELT_IOC_GET_STRIPE_COPIES 0x8218661au
#define QELT_IOC_GET_INODE_ID 0x8028661eu
#define QELT_IOC_GET_ENTRY_INFO 0x8044661fu
#define QELT_IOC_DUMP_FILE_INFO 0x80506621u
#define QELT_IOC_GET_MOUNT_ID 0x81006618u
#define QELT_IOC_GET_CFG_FILE 0x90046614u
#define QELT_IOC_GET_RUNTIME_CFG_FILE 0x90046617u
#define QELT_IOC_GET_MNT_PATH 0xa0086620u
#define QELT_IOC_MKFILE_WITH_STRIPE 0x4018661bu
#define QELT_IOC_CREATE_FILE 0x4078661du
#define QELT_IOC_MTIOCGET 0x80306d02u

#define QELT_IOC_TEXT_LEN 4096
#define QELT_IOC_NODE_NAME_LEN 256

// Argument records, as the commands carry them.
struct qelt_ioc_stripe {
  u32 pattern_type;
  u32 chunk_size;
  u16 num_ids;
  u8 pad[6];
} __attribute__((packed));

struct qelt_ioc_stripe_target {
  u16 index;
  u16 id;
  u16 node_id;
  char node_name[QELT_IOC_NODE_NAME_LEN];
} __attribute__((packed));

struct qelt_ioc_stripe_copies {
  u32 index;
  u32 id;
  u32 master;
  u32 slave;
  u32 master_node_id;
  u32 slave_node_id;
  char node_name[QELT_IOC_NODE_NAME_LEN];
  char slave_node_name[QELT_IOC_NODE_NAME_LEN];
} __attribute__((packed));

#define QELT_IOC_INODE_ID_TEXT 27
struct qelt_ioc_inode_id {
  char eid[32];
  u64 ino;
} __attribute__((packed));

// The entry-id texts end at offsets 30 and 59: 27 and 29 bytes with their NUL.
struct qelt_ioc_entry_info {
  u32 owner_id;
  char parent_eid[27];
  char eid[29];
  u32 entry_type;
  u32 flags;
} __attribute__((packed));

struct qelt_ioc_file_info {
  struct qelt_ioc_entry_info entry;
  u32 s3_layer;
  u64 crtime;
} __attribute__((packed));

struct qelt_ioc_mnt_path {
  char src[QELT_IOC_TEXT_LEN + 4];
  char dest[QELT_IOC_TEXT_LEN + 4];
} __attribute__((packed));

struct qelt_ioc_mkfile_stripe {
  u64 name;
  u32 mode;
  u32 target_count;
  u32 chunk_size;
  u32 pad;
} __attribute__((packed));

struct qelt_ioc_create_file {
  u32 parent_owner_id;
  u32 pad0;
  u64 parent_peid;
  s32 parent_peid_len;
  u32 pad1;
  u64 parent_eid;
  s32 parent_eid_len;
  u32 parent_is_group;
  u64 parent_name;
  s32 parent_name_len;
  u32 pad2;
  u64 name;
  s32 name_len;
  u32 file_type;
  u64 target;
  s32 target_len;
  u32 mode;
  u32 uid;
  u32 gid;
  s32 num_targets;
  u32 pad3;
  u64 targets;
  s32 targets_len;
  u16 create_hint;
  u16 pad4;
} __attribute__((packed));

static_assert(sizeof(struct qelt_ioc_stripe) == 16);
static_assert(sizeof(struct qelt_ioc_stripe_target) == 262);
static_assert(sizeof(struct qelt_ioc_stripe_copies) == 536);
static_assert(sizeof(struct qelt_ioc_inode_id) == 40);
static_assert(sizeof(struct qelt_ioc_entry_info) == 68);
static_assert(sizeof(struct qelt_ioc_file_info) == 80);
static_assert(sizeof(struct qelt_ioc_mnt_path) == 8200);
static_assert(sizeof(struct qelt_ioc_mkfile_stripe) == 24);
static_assert(sizeof(struct qelt_ioc_create_file) == 120);

long qelt_ops_unlocked_ioctl(struct file* file, unsigned int cmd, unsigned long arg);
long qelt_ops_compat_ioctl(struct file* file, unsigned int cmd, unsigned long arg);

// The stripe target at an index of a file's pattern: its id, the members of its mirror group
// (0 when it is none) and the nodes that serve it.
struct pattern_stripe_target {
  u32 id;
  u32 master;
  u32 slave;
  u32 master_node;  // of the master, or of the target itself outside a mirror group
  u32 slave_node;
};

// The stripe target at index with its node name(s), for get stripe target (second_name none)
// and get stripe copies.
int get_pattern_stripe_lmpl(struct dentry* dentry, struct inode* inode, u32 index, struct pattern_stripe_target* out,
                            char __user* first_name, char __user* second_name);
// Copies a storage node's string id to the caller: 0 or -errno.
int resolve_node_to_string(struct node_host_lib* store, u32 node_id, char __user* dst);
