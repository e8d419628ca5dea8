// A client object with its objects and run-time settings built as the client start builds them
// (no threads, no cluster), with its /proc directory made; and whole-file helpers on that
// directory.
#pragma once

#include <string>
#include <vector>

#include "kernel/host/kproc.h"
#include "kernel/slab.h"
#include "source/app/client.h"
#include "source/app/config/mnt_cfg.h"
#include "source/fs/seqfs.h"
#include "tests/support/client_env.h"

namespace qelt_test {

struct seqfs_client {
  client_env env;
  bool built = false;

  explicit seqfs_client(const std::vector<std::string>& lines = {}, bool make_entries = true) : env(lines) {
    auto* mnt = static_cast<struct mnt_cfg*>(kzalloc(sizeof(struct mnt_cfg), GFP_KERNEL));
    std::string opts = "cfg_file=" + env.cfg_path;
    std::vector<char> raw(opts.begin(), opts.end());
    raw.push_back(0);
    mnt_cfg_parse_by_raw_options(mnt, raw.data());
    client_init(env.app, mnt);
    built = __client_data_obj_init(env.app, mnt);
    if (built) __client_init_settings(env.app);
    env.start_ret = built ? 0 : (int)APP_STATE_OBJS_FAILED;  // so that the environment takes it down
    if (built && make_entries) seqfs_create_entries(env.app);
  }
  ~seqfs_client() {
    if (built) seqfs_remove_entries(env.app);
  }
  seqfs_client(const seqfs_client&) = delete;
  seqfs_client& operator=(const seqfs_client&) = delete;

  struct app* app() const {
    return env.app;
  }
  std::string dir() const { return std::string("fs/qelt/") + procfs_get_session_id(env.app); }
  std::string path(const char* entry) const { return dir() + "/" + entry; }

  // The entry's text, or "" with *err set to the read's error.
  std::string read(const char* entry, int* err = nullptr) const {
    std::string out;
    int e = kproc_read_text(path(entry).c_str(), &out);
    if (err) *err = e;
    return e ? "" : out;
  }
  ssize_t write(const char* entry, const std::string& text) const {
    return kproc_write_text(path(entry).c_str(), text.data(), text.size());
  }
  void admin(bool on) const { write("enable_admin", on ? "qelt\n" : "no\n"); }
};

}  // namespace qelt_test
