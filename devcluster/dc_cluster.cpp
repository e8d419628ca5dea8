// devcluster's whole cluster: servers first (so that ports of 0 are known), then the roles over
// them with the description as it is in use.
#include "devcluster/dc_cluster.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "devcluster/program_commands.h"

namespace devcluster {

namespace fs = std::filesystem;

// Runs again after a failed start or an explicit stop(), so stop() has to cope with a cluster that
// is already empty.
dev_cluster::~dev_cluster() { stop(); }

// Builds in dependency order: targets, listening servers, mgr roles, namespaces with their mds
// roles, oss roles, then quotas. Once the data directory exists, each failure goes through fail(),
// which takes down whatever was already up.
bool dev_cluster::start(const mgr_desc& desc, const std::string& data_dir, std::string* err,
                        const std::vector<std::string>& quota_lines) {
  // A copy, because listening fills in the real ports. Callers who need them must read desc() and
  // not the description they passed in.
  desc_ = desc;
  if (data_dir.empty()) {
    char tmpl[] = "/tmp/qelt-devcluster-XXXXXX";
    if (!mkdtemp(tmpl)) {
      *err = std::string("cannot make a temporary directory: ") + strerror(errno);
      return false;
    }
    data_dir_ = tmpl;
    // Tells stop() to delete the directory. One named by the caller is left in place, so its
    // databases can be opened again by a later run.
    temp_dir_ = true;
  } else {
    data_dir_ = data_dir;
    std::error_code ec;
    fs::create_directories(data_dir_, ec);
    if (ec) {
      *err = "cannot make " + data_dir_ + ": " + ec.message();
      return false;
    }
  }
  // The callers often pass *err itself as why; assigning a string to itself leaves it unchanged,
  // and the message outlives stop().
  auto fail = [&](const std::string& why) {
    *err = why;
    stop();
    return false;
  };
  if (!targets_.open(data_dir_, desc_, err)) return fail(*err);
  // Listen first: a port of 0 is replaced by the one the host gave.
  auto listen = [&](mgr_desc::node_desc& n, std::unique_ptr<server>* out) {
    auto s = std::make_unique<server>();
    s->set_busy_poll_us((int)desc_.busy_poll_us);
    int rc = s->start(n.addr.c_str(), n.port, true);
    if (rc != 0) {
      *err = "cannot listen on " + n.addr + " port " + std::to_string(n.port) + ": " + strerror(-rc);
      return false;
    }
    // n refers into desc_, so the roles, client_conf() and the printed listing all see the real
    // port.
    n.port = s->port();
    *out = std::move(s);
    return true;
  };
  std::vector<std::unique_ptr<server>> mgr_srvs;
  for (mgr_desc::node_desc& n : desc_.mgrs) {
    // One slot per mgr in description order. Later code pairs mgrs_.srv(i) and mgrs_.role(i) with
    // desc_.mgrs[i], so this order must not change.
    mgr_srvs.emplace_back();
    if (!listen(n, &mgr_srvs.back())) return fail(*err);
  }
  for (mgr_desc::node_desc& n : desc_.mdss)
    if (!listen(n, &mds_[n.id].srv)) return fail(*err);
  for (mgr_desc::node_desc& n : desc_.osss)
    if (!listen(n, &oss_[n.id].srv)) return fail(*err);

  // Comes after the last listen, since the mgr roles are handed desc_ and it must already hold
  // each server's final port.
  mgrs_.adopt(std::move(mgr_srvs), desc_);
  // One namespace per metadata mirror group, and one for each server outside a group.
  for (const mgr_desc::node_desc& n : desc_.mdss) {
    uint32_t key = 0;
    bool group = false;
    for (const mgr_desc::group_desc& g : desc_.meta_mirrors)
      if (g.master == n.id || g.slave == n.id) {
        key = g.id;
        group = true;
      }
    if (!group) key = n.id;
    // The offset keeps the two kinds of id apart: mirror group 1 gets key 1, while an ungrouped
    // mds 1 gets 0x10001.
    uint32_t space_key = group ? key : 0x10000u + key;
    // The first member of a group creates and opens the namespace; the second finds it here and
    // shares the same object, so both members answer from the same metadata.
    auto& sp = spaces_[space_key];
    if (!sp) {
      sp = std::make_shared<meta_space>();
      sp->targets = &targets_;
      sp->owner_id = key;
      sp->owner_group = group;
      sp->chunk_size = desc_.chunk_size;
      sp->locks.use_registry(&mgrs_.clients());
      sp->root_pattern_mirror = desc_.root_pattern_mirror;
      // Group 1 is stored in meta-group-1.sqlite and an ungrouped mds 3 in meta-node-3.sqlite.
      // Changing these names would make an existing data directory look empty.
      std::string db = data_dir_ + (group ? "/meta-group-" : "/meta-node-") + std::to_string(key) + ".sqlite";
      if (!sp->open(db, desc_.root_mode, err)) return fail(*err);
    }
    mds_node& m = mds_[n.id];
    // Both roles are bound to the same server, so srv must exist before them and be stopped before
    // they are destroyed.
    m.base = std::make_unique<mds_role>(*m.srv, n.id);
    m.meta = std::make_unique<meta_role>(*m.srv, sp, n.id);
  }
  // Client ids outlive the program in the root's namespace: an answer kept for a mount of an
  // earlier run must never go to a new one.
  if (!desc_.mdss.empty()) {
    // A plain pointer, captured by the callbacks below. It stays valid until spaces_ is cleared,
    // which is why stop() halts the mgrs and resets take_id first.
    meta_space* root = &mds_[desc_.mdss[0].id].meta->space();
    {
      // The mgr servers are already listening at this point, so the registry's field is changed
      // under its own mutex.
      std::lock_guard<std::mutex> g(mgrs_.clients().mu);
      mgrs_.clients().take_id = [root] { return root->store.next_client_id(); };
    }
    for (size_t i = 0; i < mgrs_.size(); i++)
      mgrs_.role(i).set_inodes_used([root] { return root->store.entry_count(); });
  }
  // What the targets of this process hold, each disk once.
  for (size_t i = 0; i < mgrs_.size(); i++) {
    // Sums over the targets of this process. One target whose capacity cannot be read fails the
    // whole answer instead of giving a total that is too small, and so does having no targets.
    mgrs_.role(i).set_capacity([this](uint64_t* total, uint64_t* free) {
      *total = *free = 0;
      for (uint16_t t : targets_.ids()) {
        uint64_t tt = 0, tf = 0;
        if (!targets_.capacity(t, &tt, &tf)) return false;
        *total += tt;
        *free += tf;
      }
      return !targets_.ids().empty();
    });
  }
  // A resync after a member comes back copies the files that the namespaces mirror over its group.
  targets_.set_mirrored([this](uint16_t group) {
    std::vector<std::string> eids;
    // Walks the live namespaces each time it is called, so stop() must remove this callback before
    // it clears spaces_.
    for (auto& [key, sp] : spaces_) {
      std::vector<std::string> more = sp->store.mirrored_over(group);
      eids.insert(eids.end(), more.begin(), more.end());
    }
    return eids;
  });
  for (const mgr_desc::node_desc& n : desc_.osss)
    oss_[n.id].role = std::make_unique<oss_role>(*oss_[n.id].srv, targets_, n.id);
  // The quotas count the namespace that holds the root (the first one).
  meta_space* root_space = desc_.mdss.empty() ? nullptr : &mds_[desc_.mdss[0].id].meta->space();
  // Each mgr gets a quota role of its own with the same starting statements, and set_master tells
  // it whether its mgr is the master.
  for (size_t i = 0; i < mgrs_.size(); i++) {
    auto q = std::make_unique<quota_role>();
    // Null when the description has no mds.
    q->attach_namespace(root_space);
    for (const std::string& line : quota_lines)
      if (!q->command(line, err)) return fail(*err);
    q->set_master(desc_.mgrs[i].master);
    // Attached last, after the initial statements and the master flag are in place, so that the
    // server does not reach a half-prepared role.
    q->attach(mgrs_.srv(i));
    quotas_.push_back(std::move(q));
  }
  return true;
}

// Goes over the text twice: the description parser gets all of it, and the quota statements are
// then picked out for start() to apply to each mgr. The parser therefore has to let those lines
// pass.
bool dev_cluster::start_text(const std::string& text, const std::string& data_dir, std::string* err) {
  mgr_desc d;
  if (!mgr_desc_parse_text(text, &d, err)) return false;
  std::vector<std::string> quota_lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (quota_role::is_own_statement(line)) quota_lines.push_back(line);
  return start(d, data_dir, err, quota_lines);
}

bool dev_cluster::start_file(const std::string& path, const std::string& data_dir, std::string* err) {
  std::ifstream f(path);
  if (!f) {
    *err = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (!start_text(ss.str(), data_dir, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

// Takes the cluster down in roughly the reverse of start()'s order, and also serves as the
// clean-up after a partial start. This is why each srv is checked: a node's map entry is made
// before its server listens.
void dev_cluster::stop() {
  // Servers first, so that no handler runs while its role goes.
  mgrs_.stop();
  {
    // take_id points into the root's namespace, so it is reset before that namespace can go.
    std::lock_guard<std::mutex> g(mgrs_.clients().mu);
    mgrs_.clients().take_id = nullptr;
  }
  for (auto& kv : mds_)
    if (kv.second.srv) kv.second.srv->stop();
  for (auto& kv : oss_)
    if (kv.second.srv) kv.second.srv->stop();
  // Roles go once their servers are stopped. They hold references to the servers, the namespaces
  // and targets_, so those namespaces and targets are cleared after them.
  mds_.clear();
  oss_.clear();
  quotas_.clear();
  // The callback reads spaces_, so it is removed before the map is cleared.
  targets_.set_mirrored(nullptr);
  spaces_.clear();
  // Last of the parts, because each namespace keeps a plain pointer to targets_.
  targets_.clear();
  if (temp_dir_) {
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
    temp_dir_ = false;
  }
}

// The master's port, or the first mgr's when none is marked as master, or 0 when there are no
// mgrs.
uint16_t dev_cluster::mgr_port() const {
  for (const mgr_desc::node_desc& m : desc_.mgrs)
    if (m.master) return m.port;
  return desc_.mgrs.empty() ? 0 : desc_.mgrs[0].port;
}

std::string dev_cluster::client_conf() const {
  std::string addrs;
  for (const mgr_desc::node_desc& m : desc_.mgrs)
    if (addrs.find(m.addr) == std::string::npos) addrs += (addrs.empty() ? "" : ",") + m.addr;
  std::string port = std::to_string(mgr_port());
  // Clients of different clusters on this machine look for their UDP ports in different ranges
  // (the default range holds only ten).
  std::string udp = std::to_string(20000 + (mgr_port() % 1000) * 10);
  return "cluster_addr = " + addrs + "\nconn_mgr_port = " + port + "\nconn_mgr_port_udp = " + port +
         "\nconn_client_port_udp_base = " + udp + "\nconn_client_port_udp_shift = 10\n";
}

// count() comes before [] because indexing a map with an unknown id would insert an empty node,
// which later loops would then visit.
server* dev_cluster::server_of(const std::string& kind, uint32_t id) {
  if (kind == "mds" && mds_.count(id)) return mds_[id].srv.get();
  if (kind == "oss" && oss_.count(id)) return oss_[id].srv.get();
  if (kind == "mgr")
    for (size_t i = 0; i < desc_.mgrs.size(); i++)
      if (desc_.mgrs[i].id == id) return &mgrs_.srv(i);
  return nullptr;
}

// Answers "quota" and "sla" as queries and treats everything else as a statement that changes
// limits or shares. The result is text for the console, empty when there is no mgr to ask.
std::string dev_cluster::quota_command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  // The first copy speaks for all, since statements are applied to each of them.
  if (word == "quota") return quotas_.empty() ? std::string() : quotas_[0]->quota_text();
  if (word == "sla") {
    std::string eid_text;
    struct entry_id_u32 eid = {};
    const bool one = static_cast<bool>(in >> eid_text);
    if (one && convert_entry_id_to_u32(eid_text.c_str(), &eid) != 0) return "bad entry id";
    // The query below uses the first mgr's role and address, so there has to be one.
    if (mgrs_.size() == 0) return std::string();
    std::string out;
    // With an entry id the query is for that entry alone; without one, the flag is 1 and the
    // pointer null. Each registered client that answered adds its own text.
    for (auto& [id, ans] : quota_role::sla_query_registered(mgrs_.role(0).clients(), one ? 0 : 1, one ? &eid : nullptr,
                                                            2000, desc_.mgrs[0].addr.c_str()))
      out += quota_role::sla_text(id, ans);
    return out;
  }
  // Limits and shares go to every mgr's copy, so that whichever is master serves them.
  std::string err;
  for (auto& q : quotas_)
    if (!q->command(line, &err)) return "error: " + err;
  return "ok";
}

// The pointers are borrowed from the cluster and are valid only until stop().
std::vector<server*> dev_cluster::all_servers() {
  std::vector<server*> all;
  for (size_t i = 0; i < desc_.mgrs.size(); i++) all.push_back(&mgrs_.srv(i));
  for (const auto& m : desc_.mdss) all.push_back(&mds_srv(m.id));
  for (const auto& o : desc_.osss) all.push_back(&oss_srv(o.id));
  return all;
}

// Sums each operation over all servers and lists those with a count, as in "3:12 7:4" for twelve
// requests of operation 3 and four of operation 7. Row 0 is left out.
std::string dev_cluster::requests_by_op() {
  const std::vector<server*> all = all_servers();
  std::string out;
  for (size_t op = 1; op < server::OP_ROWS; op++) {
    u64 n = 0;
    for (server* s : all) n += s->requests_of((u16)op);
    if (n) out += (out.empty() ? "" : " ") + std::to_string(op) + ":" + std::to_string(n);
  }
  return out;
}

// Takes "requests", "server <kind> <id> <fault>" or "<kind> <id> <words>". A result below 0 means
// the line was not understood. Faults set on a server act on its requests, while the second form
// goes to the role, namespace or target behind the id.
int dev_cluster::command(const std::string& line) {
  // The requests every server answered so far (a benchmark's count per operation), at most INT_MAX.
  if (line == "requests") {
    unsigned long long n = 0;
    for (server* s : all_servers()) n += s->requests();
    // Capped because a larger count could turn negative as an int, and the caller would print it
    // as a bad command: 3000000000 is returned as 2147483647.
    return n > 0x7fffffffull ? 0x7fffffff : (int)n;
  }
  std::istringstream in(line);
  std::string kind, rest;
  long long id = -1;
  bool faults = false;
  if (line.compare(0, 7, "server ") == 0) {
    in >> kind;  // "server": the server's kind and id follow
    faults = true;
  }
  // Read as a wide signed number, so that negative ids and ids above 32 bits are refused here
  // instead of wrapping to another node's id.
  if (!(in >> kind >> id) || id < 0 || id > 0xffffffffLL) return -1;
  // The untouched remainder is kept for the mgr and oss roles, which parse their own commands; the
  // split words serve the cases handled here.
  std::getline(in, rest);
  std::istringstream args(rest);
  std::vector<std::string> w;
  for (std::string t; args >> t;) w.push_back(t);
  // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so 0x36 and 54 are the
  // same. A minus sign is refused because strtoull would wrap it to a huge value, and trailing
  // characters are refused too. An overflow yields the largest value, which is above each max used
  // below.
  auto num = [&](size_t i, unsigned long long max, unsigned long long* out) {
    if (i >= w.size()) return false;
    char* end = nullptr;
    *out = strtoull(w[i].c_str(), &end, 0);
    return *end == '\0' && !w[i].empty() && w[i][0] != '-' && *out <= max;
  };
  unsigned long long a = 0, b = 0;
  if (faults) {
    server* s = server_of(kind, (uint32_t)id);
    if (!s || w.empty()) return -1;
    const std::string& f = w[0];
    if (w.size() == 1 && (f == "refuse" || f == "accept")) {
      s->set_refuse(f == "refuse");
    } else if (w.size() == 1 && f == "clear") {
      s->clear_faults();
    } else if (w.size() == 3 && f == "generic" && num(1, 0xffff, &a) && num(2, 0xffffffffu, &b)) {
      s->fault_generic((u16)a, (u32)b);
    } else if (w.size() == 3 && f == "delay" && num(1, 0xffff, &a) && num(2, 600000, &b)) {
      s->fault_delay((u16)a, (u32)b);
    } else if (w.size() == 2 && f == "drop" && num(1, 0xffff, &a)) {
      s->fault_drop((u16)a);
    } else {
      return -1;
    }
    return 0;
  }
  if (kind == "mgr") {
    // Ids need not match positions, so the role is found through the description's order.
    for (size_t i = 0; i < desc_.mgrs.size(); i++)
      if (desc_.mgrs[i].id == id) return mgrs_.role(i).command(rest);
    return -1;
  }
  if (kind == "oss") return oss_.count((uint32_t)id) ? oss_[(uint32_t)id].role->command(rest) : -1;
  if (kind == "mds") {
    if (!mds_.count((uint32_t)id)) return -1;
    // The two members of a mirror group share this namespace, so a switch or fault set through one
    // mds applies to the other as well.
    meta_space& sp = mds_[(uint32_t)id].meta->space();
    if (w.size() == 2 && w[0] == "seq54" && (w[1] == "on" || w[1] == "off")) {
      sp.answer_54 = w[1] == "on";
    } else if ((w.size() == 3 || w.size() == 4) && w[0] == "status" && num(1, 0xffff, &a) && num(2, 54, &b)) {
      unsigned long long times = 0;
      if (w.size() == 4 && !num(3, 1000000, &times)) return -1;
      // Without a count the fault is passed on with -1. The limit of 1000000 keeps a given count
      // well inside an int.
      sp.fault_status((uint16_t)a, (uint32_t)b, w.size() == 4 ? (int)times : -1);
    } else if (w.size() == 1 && w[0] == "clear") {
      sp.clear_faults();
    } else {
      return -1;
    }
    return 0;
  }
  if (kind == "target") {
    if (!targets_.has((uint16_t)id) || w.empty()) return -1;
    if (w.size() == 1 && (w[0] == "down" || w[0] == "up")) {
      targets_.set_down((uint16_t)id, w[0] == "down");
      return 0;
    }
    if (w.size() == 3 && w[0] == "state" && num(1, 3, &a) && num(2, 2, &b)) {
      // Sent to each mgr, so that they agree on the target's state whichever of them is asked.
      for (size_t i = 0; i < mgrs_.size(); i++) mgrs_.role(i).set_target_state((uint16_t)id, (uint8_t)a, (uint8_t)b);
      return 0;
    }
    return -1;
  }
  return -1;
}

// Runs a cluster from a description file until stopped() says so or the command loop ends. Returns
// 1 when the cluster did not start, with the reason on out, and 0 otherwise.
int cluster_program(const std::string& path, const std::string& data_dir, const std::function<bool()>& stopped,
                    std::istream* commands, std::ostream* out, int wake_fd) {
  // Shared, because the command handler below keeps its own copy and must not be left with a
  // dangling cluster if it outlives this function. The output mutex is shared for the same reason.
  auto cluster = std::make_shared<dev_cluster>();
  std::string err;
  if (!cluster->start_file(path, data_dir, &err)) {
    *out << "error: " << err << std::endl;
    return 1;
  }
  const mgr_desc& d = cluster->desc();
  auto out_mu = std::make_shared<std::mutex>();
  {
    std::lock_guard<std::mutex> g(*out_mu);
    for (const auto& m : d.mgrs)
      *out << "mgr " << m.id << " listening on " << m.addr << " port " << m.port << (m.master ? " (master)" : "")
           << std::endl;
    for (const auto& m : d.mdss)
      *out << "mds " << m.id << " listening on " << m.addr << " port " << m.port << std::endl;
    for (const auto& m : d.osss)
      *out << "oss " << m.id << " listening on " << m.addr << " port " << m.port << std::endl;
    *out << "data in " << cluster->data_dir() << std::endl;
  }
  // The order of the tests matters: "requests by op" has to be caught before command(), which
  // would find no numeric id in it and refuse it. Blank lines produce an empty answer.
  run_commands_until(stopped, wake_fd, commands, out, out_mu, [cluster](const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos) return std::string();
    if (quota_role::is_command(line)) return line + ": " + cluster->quota_command(line);
    if (line == "requests by op") return line + ": " + cluster->requests_by_op();
    int result = cluster->command(line);
    return line + ": " + (result < 0 ? std::string("bad command") : std::to_string(result));
  });
  // Stopped explicitly, because a copy of the pointer still held by the handler would put off the
  // destructor.
  cluster->stop();
  return 0;
}

}  // namespace devcluster
