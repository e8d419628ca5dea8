// devcluster's metadata server role over a namespace in SQLite: stat, find owner, entry
// information, create, remove, rename, hard links, attributes, truncation, lookup with intents,
// directory listing, extended attributes, open and close with their handles, file versions and
// the etag refresh. The servers of one metadata mirror group share one namespace (meta_space);
// sequenced requests to a group carry the group's numbers, which the namespace records: one
// without a number gets a new base (a 4009 of code 2), and a test switch answers 54.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "devcluster/dc_locks.h"
#include "devcluster/dc_meta_store.h"
#include "devcluster/dc_server.h"
#include "devcluster/dc_targets.h"

namespace devcluster {

// One namespace and what its servers share: the store, the open handles, the sequence numbers
// of the group, and how new files are striped.
struct meta_space {
  struct handle {
    std::string eid;
    uint32_t client;
    uint32_t flags;
  };

  meta_store store;
  target_set* targets = nullptr;
  uint32_t owner_id = 1;  // the node or mirror group that owns every entry
  bool owner_group = true;
  uint32_t chunk_size = 1u << 20;
  lock_table locks;                  // shared by the servers of the namespace
  bool root_pattern_mirror = false;  // the root reports a mirror over the storage mirror groups

  std::mutex mu;
  // A close and a set of attributes read, change and write an entry one at a time: a close in
  // flight must not write back the times that a set after it changed. Taken before mu.
  std::mutex attrs_mu;
  std::map<std::string, handle> handles;
  std::map<std::string, uint32_t> open_count;  // per entry id
  // An open finds its entry and counts its handle as one step (shared) against the removal of an
  // entry that no handle holds (exclusive): the removal sees the handle, or the open finds no
  // entry, never a handle on a removed file. The route of each request takes it, before the store's
  // lock and mu.
  std::shared_mutex dispose_mu;
  uint64_t handle_seq = 0;
  // The base a request without a number is given: the run's number times 2^40, so that the
  // numbers of one run never reach those of the next.
  static constexpr int k_run_shift = 40;
  uint64_t seq_base = 1000;
  uint64_t seq_max = 0;  // largest number seen
  uint64_t seq_requests = 0;
  // Answers of numbered requests by client node and number, shared by the group's servers: a
  // resend (after a lost answer, or to the other member after a failover) gets the answer it
  // had and is not run twice. Client ids never repeat on a store (meta_store::next_client_id),
  // so an answer goes only to the mount that asked. The latest k_kept_answers are kept, here and
  // in the store (for a resend after a restart of the program). Under mu.
  static constexpr size_t k_kept_answers = 4096;
  struct kept_answer {
    uint16_t op;
    reply answer;
  };
  std::map<std::pair<uint32_t, uint64_t>, kept_answer> answers;
  std::deque<std::pair<uint32_t, uint64_t>> answer_order;
  const reply* kept(uint32_t client, uint64_t seq, uint16_t op) const;
  // Keeps an answer in memory; true when it was not kept yet. One that must outlive the program
  // is then stored by the caller, outside mu (the store's lock is never taken under mu).
  bool keep(uint32_t client, uint64_t seq, uint16_t op, const reply& answer);
  std::atomic<bool> answer_54{false};
  // Test faults: a reply status for chosen ops (op 0: every op), for `times` requests (< 0:
  // until cleared).
  struct status_fault {
    uint16_t op;
    uint32_t status;
    int times;
  };
  std::vector<status_fault> status_faults;
  void fault_status(uint16_t op, uint32_t status, int times = -1);
  void clear_faults();
  // The status a request of op is to get, when a fault says so.
  bool take_status_fault(uint16_t op, uint32_t* status);

  // Opens the store at path; false with a reason. Entries that lost their last name while open
  // before a stop are removed with their chunk files.
  bool open(const std::string& path, uint32_t root_mode, std::string* err);
  // File size by the size rule, and the 512-byte blocks its chunk files hold.
  uint64_t file_size(const meta_entry& e, uint64_t* blocks);
  // Cuts every chunk file of e to what a file of `size` bytes keeps there.
  void cut_chunks(const meta_entry& e, uint64_t size);
  void remove_chunks(const meta_entry& e);
  // After a name went: an entry without names goes now, or at the last close of its handles.
  // dropped: the store removed the entry with the name already; only its chunk files are left.
  void name_removed(const meta_entry& e, bool dropped = false);
  // Whether a handle of this client group holds the entry open.
  bool is_open(const std::string& eid);
};

class meta_role {
 public:
  meta_role(server& srv, std::shared_ptr<meta_space> space, uint32_t node_id);
  meta_role(const meta_role&) = delete;
  meta_role& operator=(const meta_role&) = delete;

  meta_space& space() { return *space_; }
  uint32_t node_id() const { return node_id_; }
  // Whether the answer of a numbered request is stored, to be given again after a restart.
  static bool outlives_the_program(const request& r);

 private:
  void route(uint16_t op, bool sequenced, reply (meta_role::*fn)(const request&));

  reply on_stat(const request& r);
  reply on_find_owner(const request& r);
  reply on_entry_info(const request& r);
  reply on_mkdir(const request& r);
  reply on_mkfile(const request& r);
  reply on_rmdir(const request& r);
  reply on_unlink(const request& r);
  reply on_trunc(const request& r);
  reply on_rename(const request& r);
  reply on_set_attr(const request& r);
  reply on_list_dir(const request& r);
  reply on_refresh(const request& r);
  reply on_lookup(const request& r);
  reply on_hard_link(const request& r);
  reply on_list_xattr(const request& r);
  reply on_get_xattr(const request& r);
  reply on_rm_xattr(const request& r);
  reply on_set_xattr(const request& r);
  reply on_open(const request& r);
  reply on_close(const request& r);
  reply on_bump_ver(const request& r);
  reply on_get_ver(const request& r);
  reply on_refresh_etag(const request& r);
  reply on_flock(const request& r);

  server& srv_;
  std::shared_ptr<meta_space> space_;
  uint32_t node_id_;
  std::unique_ptr<lock_port> locks_;
};

}  // namespace devcluster
