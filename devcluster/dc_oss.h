// devcluster's storage server role: write chunk (3009, the bytes follow the request), read chunk
// (3019, answered by length-prefixed blocks and a closing 0), fsync (3013), target stat (2031)
// and chunk-file attributes (2017), over the chunk files of target_set. The chunk file is named
// by the entry id that the handle id or `path_info` carries, after checking that it is one. A
// write to a mirror group's master reaches the slave's file too before the reply. Per-target
// test faults: a chosen write result, short reads, a connection dropped in the middle of a read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devcluster/dc_server.h"
#include "devcluster/dc_targets.h"

namespace devcluster {

class oss_role {
 public:
  // Serves the described storage server oss_id on srv, for the targets of that server.
  oss_role(server& srv, target_set& targets, uint32_t oss_id);
  oss_role(const oss_role&) = delete;
  oss_role& operator=(const oss_role&) = delete;

  // Largest piece one write or read may ask for.
  static constexpr uint64_t max_piece = 64ull << 20;

  // Faults per target (0: every target of this server).
  void fault_write_result(uint16_t tid, int64_t value);  // 0 clears: the bytes are written again
  void fault_short_read(uint16_t tid, bool on);          // reads return half of what is there
  void fault_drop_mid_read(uint16_t tid, bool on);       // reads end the connection half-way
  // The next write takes bytes of its payload off the connection, then the connection ends.
  void fault_drop_write(uint16_t tid, uint64_t bytes);
  // Target stat answers these figures instead of the file system's; total 0 clears.
  void fault_stat(uint16_t tid, uint64_t total, uint64_t free);
  void clear_faults();
  // A text command: "write_result TID VALUE", "short_read TID on|off", "drop_read TID on|off",
  // "drop_write TID BYTES", "stat TID TOTAL FREE", "clear". 0, or -1 for a malformed one.
  int command(const std::string& line);

  uint64_t writes() const { return writes_.load(); }
  uint64_t reads() const { return reads_.load(); }
  uint64_t fsyncs() const { return fsyncs_.load(); }
  // Byte counts of the write and read requests served, in arrival order (for tests that look
  // at how a client batches its I/O); clear_sizes forgets them.
  std::vector<uint64_t> write_sizes();
  std::vector<uint64_t> read_sizes();
  void clear_sizes();

 private:
  struct faults {
    int64_t write_result = 0;
    bool short_read = false;
    bool drop_read = false;
    int64_t drop_write = -1;  // bytes the next write takes before the connection ends; -1 none
    uint64_t stat_total = 0, stat_free = 0;
  };
  faults faults_of(uint16_t tid);
  // Takes the one-shot drop_write fault of tid (or of every target): the bytes, or -1.
  int64_t take_drop_write(uint16_t tid);
  // The target a request names, when this server holds it.
  bool mine(uint16_t tid) const { return targets_.has(tid) && targets_.oss_of(tid) == id_; }

  reply on_write(const request& r);
  reply on_read(const request& r);
  reply on_fsync(const request& r);
  reply on_stat(const request& r);
  reply on_attrs(const request& r);

  server& srv_;
  target_set& targets_;
  uint32_t id_;
  std::mutex mu_;
  std::map<uint16_t, faults> faults_;
  std::vector<uint64_t> write_sizes_, read_sizes_;  // under mu_
  std::atomic<uint64_t> writes_{0}, reads_{0}, fsyncs_{0};
};

// The entry id that a data request names: from the handle id ("<client>#<eid>" or
// "<client>#<eid>#<n>"), else from the `path_info` text; false when neither holds a well-formed
// entry id, so that no other text ever becomes a path.
bool data_request_eid(const char* fh, size_t fh_len, const char* path_info, std::string* eid);

}  // namespace devcluster
