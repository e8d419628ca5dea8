// devcluster's storage targets: one directory of chunk files per target under the data
// directory, a chunk file per entry named by its entry id, the storage mirror groups over them,
// and a test switch that marks a target down (it gets nothing) until it comes back and is
// resynced from its partner. The storage servers write and read through it; the metadata
// servers ask it for the lengths that make a file's size, and cut and remove chunk files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devcluster/mgr_desc.h"

namespace devcluster {

class target_set {
 public:
  struct group {
    uint16_t id, master, slave;
  };

  // Makes (or finds) a directory per described target under root; false with a reason.
  bool open(const std::string& root, const mgr_desc& desc, std::string* err);

  void clear();

  bool has(uint16_t tid) const { return dirs_.count(tid) != 0; }
  uint32_t oss_of(uint16_t tid) const;
  std::string dir(uint16_t tid) const;
  // The chunk file of an entry on a target; the entry id must have been checked.
  std::string path(uint16_t tid, const std::string& eid) const { return dir(tid) + "/" + eid; }
  const std::vector<uint16_t>& ids() const { return order_; }
  const std::vector<group>& mirrors() const { return mirrors_; }
  // The targets that hold the chunks of one pattern id: the target itself (RAID0), or a
  // mirror group's master and slave.
  std::vector<uint16_t> members(uint32_t stripe_type, uint16_t id) const;
  // The mirror group in which tid is the master, or none.
  const group* mirror_of_master(uint16_t tid) const;
  // The mirror group that tid is a member of, or none.
  const group* mirror_of(uint16_t tid) const;

  // Orders everything that changes one chunk file: writes (both copies of a mirrored one), the
  // copy of a resync, cuts and removals. One lock covers a mirror group's members.
  std::unique_lock<std::mutex> lock_chunk(uint16_t tid, const std::string& eid);

  // The bytes of a target's disk that are its to report: targets whose directories lie on one
  // file system share it evenly, so that the cluster's sum counts that disk once. False when the
  // directory cannot be asked.
  bool capacity(uint16_t tid, uint64_t* total, uint64_t* free) const;

  // Length of a chunk file, -1 when there is none; blocks gets its 512-byte blocks.
  int64_t chunk_len(uint16_t tid, const std::string& eid, uint64_t* blocks) const;
  // Shortens a chunk file to len (never extends it).
  void cut(uint16_t tid, const std::string& eid, uint64_t len);
  void remove(uint16_t tid, const std::string& eid);

  // The entry ids of the files mirrored over a storage mirror group, as the namespace knows
  // them. Set by the cluster; a resync copies only these.
  using mirrored_fn = std::function<std::vector<std::string>(uint16_t group)>;
  void set_mirrored(mirrored_fn fn);

  // Test switch: a down target gets no writes and serves no reads; coming back copies its
  // partner's chunk files of the group's mirrored files (the chunk files of files striped
  // over the target itself stay its own).
  void set_down(uint16_t tid, bool down);
  bool is_down(uint16_t tid) const;
  // A member being copied back: still down to clients, but it gets every write its partner gets
  // (the copy of a chunk file may have passed already). Asked under the chunk's lock.
  bool resyncing(uint16_t tid) const;
  // Whether writes of a mirrored file reach tid's copy: it is up, or being copied back.
  bool takes_writes(uint16_t tid) const;

  // Writes to the chunk files of entries being watched: the metadata servers watch a file whose
  // modification time was set while it was open, so that its close knows whether a write came
  // after the set. The storage servers note every write they made.
  void note_write(const std::string& eid);
  void watch_writes(const std::string& eid);  // starts (or restarts) a count of 0
  // The writes since the watch began; false when the entry is not watched.
  bool writes_since_watch(const std::string& eid, uint64_t* writes) const;
  void unwatch(const std::string& eid);

  // Moves whenever a chunk file may have been removed or replaced: a descriptor opened under an
  // older generation may hold a file that is gone.
  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }

 private:
  void resync(uint16_t tid, uint16_t from, uint16_t group);

  std::map<uint16_t, std::string> dirs_;
  std::map<uint16_t, uint32_t> oss_;
  std::vector<uint16_t> order_;
  std::vector<group> mirrors_;
  mutable std::mutex mu_;
  std::set<uint16_t> down_;
  std::set<uint16_t> resyncing_;  // under mu_, each also in down_
  static constexpr size_t k_chunk_locks = 256;
  std::mutex chunk_mu_[k_chunk_locks];
  mirrored_fn mirrored_;  // under mu_
  std::atomic<uint64_t> gen_{0};
  mutable std::mutex watch_mu_;
  std::map<std::string, uint64_t> watched_;  // under watch_mu_
  std::atomic<bool> watching_{false};        // watched_ is not empty: a write looks it up
};

}  // namespace devcluster
