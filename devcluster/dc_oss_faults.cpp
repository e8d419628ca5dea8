// devcluster's storage server role: the test switches that make a target answer a write with a
// chosen result, read short, drop a read or a write midway or report chosen figures (set by the
// program's "oss" commands), and the logs of request sizes that tests read back.
#include <sstream>
#include <string>
#include <vector>

#include "devcluster/dc_oss.h"

namespace devcluster {

// Keeps one fault record per target id in faults_, with id 0 standing for every target, and turns
// text commands into changes of those records. Each setter changes its own fields and leaves the
// target's other faults armed. faults_of gives a request the merged standing faults, while
// take_drop_write hands out the one-shot fault separately. Everything here, the size logs
// included, is guarded by mu_, which command leaves to the setters it calls.
void oss_role::fault_write_result(uint16_t tid, int64_t value) {
  std::lock_guard<std::mutex> g(mu_);
  faults_[tid].write_result = value;
}
void oss_role::fault_short_read(uint16_t tid, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  faults_[tid].short_read = on;
}
void oss_role::fault_drop_mid_read(uint16_t tid, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  faults_[tid].drop_read = on;
}
void oss_role::fault_drop_write(uint16_t tid, uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  faults_[tid].drop_write = (int64_t)bytes;
}
// The target's own fault goes first, then the one for all targets; if both are armed, two calls
// take one each.
int64_t oss_role::take_drop_write(uint16_t tid) {
  std::lock_guard<std::mutex> g(mu_);
  for (uint16_t k : {tid, (uint16_t)0}) {
    auto it = faults_.find(k);
    // A count of 0 is an armed fault too, so only negative values mean none.
    if (it == faults_.end() || it->second.drop_write < 0) continue;
    const int64_t n = it->second.drop_write;
    it->second.drop_write = -1;
    return n;
  }
  return -1;
}
void oss_role::fault_stat(uint16_t tid, uint64_t total, uint64_t free) {
  std::lock_guard<std::mutex> g(mu_);
  faults_[tid].stat_total = total;
  faults_[tid].stat_free = free;
}
void oss_role::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}

// Target 0 is read first so that the target's own non-zero values override it. The switches are
// or-ed, so "off" for one target does not undo "on" for all. drop_write is left at -1 here.
oss_role::faults oss_role::faults_of(uint16_t tid) {
  std::lock_guard<std::mutex> g(mu_);
  faults f;
  for (uint16_t k : {(uint16_t)0, tid}) {
    auto it = faults_.find(k);
    if (it == faults_.end()) continue;
    if (it->second.write_result) f.write_result = it->second.write_result;
    f.short_read |= it->second.short_read;
    f.drop_read |= it->second.drop_read;
    if (it->second.stat_total) f.stat_total = it->second.stat_total, f.stat_free = it->second.stat_free;
  }
  return f;
}

int oss_role::command(const std::string& line) {
  std::istringstream in(line);
  std::string k, v;
  long long tid = -1, value = 0;
  in >> k;
  if (k == "clear") {
    clear_faults();
    return 0;
  }
  // Checked before the casts to 16 bits, which would otherwise turn 65537 into target 1.
  if (!(in >> tid) || tid < 0 || tid > 0xffff) return -1;
  if (k == "write_result" && (in >> value)) {
    fault_write_result((uint16_t)tid, value);
    return 0;
  }
  // A negative count is refused because it would read as no fault.
  if (k == "drop_write" && (in >> value) && value >= 0) {
    fault_drop_write((uint16_t)tid, (uint64_t)value);
    return 0;
  }
  long long free = 0;
  if (k == "stat" && (in >> value >> free) && value >= 0 && free >= 0) {
    fault_stat((uint16_t)tid, (uint64_t)value, (uint64_t)free);
    return 0;
  }
  if ((k == "short_read" || k == "drop_read") && (in >> v) && (v == "on" || v == "off")) {
    if (k == "short_read")
      fault_short_read((uint16_t)tid, v == "on");
    else
      fault_drop_mid_read((uint16_t)tid, v == "on");
    return 0;
  }
  return -1;
}

std::vector<uint64_t> oss_role::write_sizes() {
  std::lock_guard<std::mutex> g(mu_);
  return write_sizes_;
}

std::vector<uint64_t> oss_role::read_sizes() {
  std::lock_guard<std::mutex> g(mu_);
  return read_sizes_;
}

void oss_role::clear_sizes() {
  std::lock_guard<std::mutex> g(mu_);
  write_sizes_.clear();
  read_sizes_.clear();
}

}  // namespace devcluster
