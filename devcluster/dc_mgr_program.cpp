// qelt-devcluster's management servers: the description file's servers, run until stopped, with
// operator commands taken from a stream on a thread of their own.
#include <atomic>
#include <chrono>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "devcluster/mgr_program.h"
#include "devcluster/mgr_role.h"
#include "devcluster/program_commands.h"
#include "devcluster/quota_role.h"

namespace devcluster {

int mgr_program(const std::string& path, const std::function<bool()>& stopped, std::istream* commands,
                std::ostream* out, int wake_fd) {
  mgr_desc desc;
  std::string err;
  if (!mgr_desc_load(path, &desc, &err)) {
    *out << "error: " << err << std::endl;
    return 1;
  }
  auto cluster = std::make_shared<mgr_cluster>();
  int rc = cluster->start(desc);
  if (rc != 0) {
    *out << "error: cannot listen: " << strerror(-rc) << std::endl;
    return 1;
  }
  // Each management server also answers project-quota and QoS requests, from the same file's
  // quota statements; only the master serves them.
  std::vector<std::unique_ptr<quota_role>> quotas;
  for (size_t i = 0; i < cluster->size(); i++) {
    auto q = std::make_unique<quota_role>();
    if (!q->load_file(path, &err)) {
      cluster->stop();
      *out << "error: " << err << std::endl;
      return 1;
    }
    q->set_master(desc.mgrs[i].master);
    q->attach(cluster->srv(i));
    quotas.push_back(std::move(q));
  }
  auto out_mu = std::make_shared<std::mutex>();
  for (size_t i = 0; i < cluster->size(); i++) {
    std::lock_guard<std::mutex> g(*out_mu);
    *out << "mgr " << desc.mgrs[i].id << " listening on " << desc.mgrs[i].addr << " port " << cluster->srv(i).port()
         << (desc.mgrs[i].master ? " (master)" : "") << std::endl;
  }
  run_commands_until(stopped, wake_fd, commands, out, out_mu, [cluster, desc](const std::string& line) {
    std::istringstream ls(line);
    uint32_t id = 0;
    std::string rest;
    if (!(ls >> id)) return std::string();
    std::getline(ls, rest);
    int result = -1;
    for (size_t i = 0; i < desc.mgrs.size(); i++)
      if (desc.mgrs[i].id == id) result = cluster->role(i).command(rest);
    return "mgr " + std::to_string(id) + ": " + (result < 0 ? std::string("bad command") : std::to_string(result));
  });
  cluster->stop();
  return 0;
}

}  // namespace devcluster
