// devcluster's chunk-file directories and their mirror groups.
#include "devcluster/dc_targets.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "source/common/storage/pattern_stripe.h"

namespace devcluster {

namespace fs = std::filesystem;

// Keeps one directory per target under a root and maps target ids to directories, servers and
// mirror pairs, so that chunk files can be measured, shortened, removed and copied. open() fills
// the tables that the lookups read without a lock; the down and resyncing sets have their own
// mutex. Changes to a chunk file go through lock_chunk(), which a mirror pair shares. When a
// mirrored target comes back, set_down() runs resync() from its partner before clients see it as
// up.
bool target_set::open(const std::string& root, const mgr_desc& desc, std::string* err) {
  for (const mgr_desc::target_desc& t : desc.targets) {
    std::string d = root + "/target-" + std::to_string(t.id);
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) {
      *err = "cannot make " + d + ": " + ec.message();
      return false;
    }
    dirs_[t.id] = d;
    oss_[t.id] = t.oss;
    order_.push_back(t.id);
  }
  for (const mgr_desc::group_desc& g : desc.mirrors) mirrors_.push_back({g.id, g.master, g.slave});
  return true;
}

// The tables filled by open() are emptied without a lock, so no other thread may be using the set
// at this time.
void target_set::clear() {
  dirs_.clear();
  oss_.clear();
  order_.clear();
  mirrors_.clear();
  std::lock_guard<std::mutex> g(mu_);
  down_.clear();
  resyncing_.clear();
  mirrored_ = nullptr;
}

uint32_t target_set::oss_of(uint16_t tid) const {
  auto it = oss_.find(tid);
  return it == oss_.end() ? 0 : it->second;
}

std::string target_set::dir(uint16_t tid) const {
  auto it = dirs_.find(tid);
  return it == dirs_.end() ? std::string() : it->second;
}

// For a mirror pattern id names a group and the master comes first; an unknown group gives an
// empty list. Otherwise id is itself the target and is returned unchecked.
std::vector<uint16_t> target_set::members(uint32_t stripe_type, uint16_t id) const {
  if (stripe_type != PATTERN_STRIPE_MIRROR) return {id};
  for (const group& g : mirrors_)
    if (g.id == id) return {g.master, g.slave};
  return {};
}

const target_set::group* target_set::mirror_of_master(uint16_t tid) const {
  for (const group& g : mirrors_)
    if (g.master == tid) return &g;
  return nullptr;
}

const target_set::group* target_set::mirror_of(uint16_t tid) const {
  for (const group& g : mirrors_)
    if (g.master == tid || g.slave == tid) return &g;
  return nullptr;
}

// Both members of a mirror group hash with the master's id, so one lock covers a chunk on either
// side: with master 1 and slave 2, both use 1. Unrelated chunks can land on the same mutex, so a
// thread must not take a second chunk lock while holding one.
std::unique_lock<std::mutex> target_set::lock_chunk(uint16_t tid, const std::string& eid) {
  const group* g = mirror_of(tid);
  const size_t key = std::hash<std::string>()(eid) * 31 + (g ? g->master : tid);
  return std::unique_lock<std::mutex>(chunk_mu_[key % k_chunk_locks]);
}

// Targets on one filesystem split its space, so that their sum is not a multiple of the real size:
// 100 bytes over three targets give 34, 33 and 33.
bool target_set::capacity(uint16_t tid, uint64_t* total, uint64_t* free) const {
  struct statvfs vs;
  struct stat mine;
  if (!has(tid) || statvfs(dir(tid).c_str(), &vs) != 0 || stat(dir(tid).c_str(), &mine) != 0) return false;
  uint64_t sharers = 0, index = 0;
  for (uint16_t t : order_) {
    struct stat st;
    if (stat(dir(t).c_str(), &st) != 0 || st.st_dev != mine.st_dev) continue;
    // The position among the sharers in the order of open(), which decides who gets the remainder.
    if (t == tid) index = sharers;
    sharers++;
  }
  if (!sharers) sharers = 1;
  const uint64_t all = (uint64_t)vs.f_blocks * vs.f_frsize, avail = (uint64_t)vs.f_bavail * vs.f_frsize;
  // The first of the sharers takes what does not divide evenly.
  *total = all / sharers + (index == 0 ? all % sharers : 0);
  *free = avail / sharers + (index == 0 ? avail % sharers : 0);
  return true;
}

// Returns -1 for an unknown target or a missing file, which keeps them apart from an empty chunk's
// 0.
int64_t target_set::chunk_len(uint16_t tid, const std::string& eid, uint64_t* blocks) const {
  struct stat st;
  if (!has(tid) || stat(path(tid, eid).c_str(), &st) != 0) return -1;
  if (blocks) *blocks = (uint64_t)st.st_blocks;
  return (int64_t)st.st_size;
}

void target_set::cut(uint16_t tid, const std::string& eid, uint64_t len) {
  struct stat st;
  std::string p = path(tid, eid);
  if (!has(tid)) return;
  auto lk = lock_chunk(tid, eid);
  // Only ever shortens: with len 1000 a 4096-byte chunk is cut, a 500-byte one stays as it is. The
  // size is checked under the chunk lock that the truncate also holds.
  if (stat(p.c_str(), &st) != 0 || (uint64_t)st.st_size <= len) return;
  (void)!truncate(p.c_str(), (off_t)len);
}

void target_set::remove(uint16_t tid, const std::string& eid) {
  if (has(tid)) {
    auto lk = lock_chunk(tid, eid);
    unlink(path(tid, eid).c_str());
  }
  gen_.fetch_add(1, std::memory_order_acq_rel);
}

void target_set::note_write(const std::string& eid) {
  // Spares writes the mutex while nothing is watched.
  if (!watching_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(watch_mu_);
  auto it = watched_.find(eid);
  if (it != watched_.end()) it->second++;
}

void target_set::watch_writes(const std::string& eid) {
  std::lock_guard<std::mutex> g(watch_mu_);
  // Watching an already watched file starts its count again from 0.
  watched_[eid] = 0;
  watching_.store(true, std::memory_order_release);
}

bool target_set::writes_since_watch(const std::string& eid, uint64_t* writes) const {
  std::lock_guard<std::mutex> g(watch_mu_);
  auto it = watched_.find(eid);
  if (it == watched_.end()) return false;
  *writes = it->second;
  return true;
}

void target_set::unwatch(const std::string& eid) {
  std::lock_guard<std::mutex> g(watch_mu_);
  watched_.erase(eid);
  // Recomputed under the lock, so the flag stays set while other files are watched.
  watching_.store(!watched_.empty(), std::memory_order_release);
}

void target_set::set_mirrored(mirrored_fn fn) {
  std::lock_guard<std::mutex> g(mu_);
  mirrored_ = std::move(fn);
}

void target_set::set_down(uint16_t tid, bool down) {
  uint16_t partner = 0, group_id = 0;
  for (const group& g : mirrors_) {
    if (g.master == tid) partner = g.slave, group_id = g.id;
    if (g.slave == tid) partner = g.master, group_id = g.id;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    bool was = down_.count(tid) != 0;
    if (down) {
      down_.insert(tid);
      return;
    }
    // Nothing to do for a target that is not down, or whose copy another call is already running.
    if (!was || resyncing_.count(tid)) return;
    // Marked in the same locked section as the check, so two calls cannot both start a copy. The
    // lock is then released, as resync() takes it itself.
    if (partner) resyncing_.insert(tid);
  }
  // Copied while still down to clients, and getting the partner's writes from before the first
  // copy on: a write after a file's copy reaches both, one before it is in what is copied.
  if (partner) resync(tid, partner, group_id);
  std::lock_guard<std::mutex> g(mu_);
  down_.erase(tid);
  resyncing_.erase(tid);
}

bool target_set::is_down(uint16_t tid) const {
  std::lock_guard<std::mutex> g(mu_);
  return down_.count(tid) != 0;
}

bool target_set::resyncing(uint16_t tid) const {
  std::lock_guard<std::mutex> g(mu_);
  return resyncing_.count(tid) != 0;
}

// A target being resynced is still down to is_down() but already true here.
bool target_set::takes_writes(uint16_t tid) const {
  std::lock_guard<std::mutex> g(mu_);
  return down_.count(tid) == 0 || resyncing_.count(tid) != 0;
}

// Makes tid's chunk files of the group's mirrored files copies of from's (a file the partner
// has no chunk of loses tid's too). Every other chunk file of tid belongs to a file striped over
// tid alone and is left as it is.
void target_set::resync(uint16_t tid, uint16_t from, uint16_t group) {
  mirrored_fn fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Copied out so that the callback runs without the mutex held.
    fn = mirrored_;
  }
  if (!fn) return;
  // The list is read after tid began to get writes: a file made later has all of its writes.
  for (const std::string& eid : fn(group)) {
    std::error_code ec;
    const std::string src = path(from, eid), dst = path(tid, eid);
    // tid and from share this lock as members of one group, so it covers source and destination
    // together.
    auto lk = lock_chunk(tid, eid);
    if (fs::exists(src, ec))
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    else
      fs::remove(dst, ec);
  }
  gen_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace devcluster
