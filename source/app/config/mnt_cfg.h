// The mount-option record `mnt_cfg`: what the mount command's comma-separated option string
// gave, parsed with the kernel's option-token matcher, and printed back for the mount listing.
#pragma once

#include "kernel/types.h"

struct seq_file;

struct mnt_cfg {
  char* cfg_file;
  char* cfg_client_id;
  char* cluster_addr;
  char* prefer_mds_file;
  char* prefer_oss_file;
  bool conn_mgr_port_udp_set;
  bool conn_mgr_port_set;
  bool mnt_wait_timeout_ms_set;
  s32 conn_mgr_port_udp;
  s32 conn_mgr_port;
  s32 mnt_wait_timeout_ms;
  char* mnt_src_path;
  char* mnt_dest_path;
};

// Token numbers of `qelt_mount_option_tokens`; the table ends with a null pattern (MNT_OPT_ERR).
enum {
  MNT_OPT_CFG_FILE = 0,
  MNT_OPT_CFG_CLIENT_ID = 1,
  MNT_OPT_CLUSTER_ADDR = 2,
  MNT_OPT_PREFER_MDS_FILE = 3,
  MNT_OPT_PREFER_OSS_FILE = 4,
  MNT_OPT_CONN_MGR_PORT = 5,
  MNT_OPT_CONN_MGR_PORT_UDP = 6,
  MNT_OPT_MNT_WAIT_TIMEOUT_MS = 7,
  MNT_OPT_MNT_SRC_PATH = 8,
  MNT_OPT_MNT_DEST_PATH = 9,
  MNT_OPT_ERR = 10,
};

// Parses the option text, which is split in place at its commas. A null text is accepted and
// leaves the record as it is. False after the warning of the first bad option; options before
// it have been stored.
bool mnt_cfg_parse_by_raw_options(struct mnt_cfg* mnt_cfg, char* options);
// Prints the given options (not `cfg_client_id`) for the mount listing, each value escaped so
// that a blank, tab, newline or backslash in it cannot break the listing's fields.
void mnt_cfg_show_options(const struct mnt_cfg* mnt_cfg, struct seq_file* seq);
// Frees the record's strings and clears it; the record itself stays with its owner.
void mnt_cfg_uninit(struct mnt_cfg* mnt_cfg);
