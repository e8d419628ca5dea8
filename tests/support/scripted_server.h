// A server on 127.0.0.1 that answers the n-th message it reads with the n-th scripted answer,
// for tests of what a client sends and how it takes replies apart. It reads one message by the
// length in its header (and `swallow` bytes after it; the pair 4001, 4011 a pooled connection opens
// with is skipped), records both, sends the answer and closes
// the connection after an answer marked `then_close`. Host sockets stay in its own source.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/types.h"

namespace qelt_test {

struct scripted_server {
  struct answer {
    std::string bytes;
    size_t swallow = 0;
    bool then_close = false;
  };
  scripted_server();
  ~scripted_server();
  scripted_server(const scripted_server&) = delete;
  scripted_server& operator=(const scripted_server&) = delete;

  void add(std::string bytes, size_t swallow = 0, bool then_close = false);
  size_t served();

  u16 port = 0;
  std::mutex mu;
  std::vector<std::string> requests;  // each message as it came
  std::vector<std::string> payloads;  // what followed it

 private:
  void run();
  bool wait_in(int fd);
  bool read_n(int fd, std::string* out, size_t n);
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::deque<answer> script_;
  std::thread th_;
};

}  // namespace qelt_test
