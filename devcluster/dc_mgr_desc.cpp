// devcluster's cluster description: the parser of its statements and their cross-checks.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "devcluster/mgr_desc.h"

namespace devcluster {

namespace mgr_desc_detail {

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. stoull throws on
// text without digits and on overflow; both become false, and *out is written only on success.
bool to_u64(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  size_t pos = 0;
  unsigned long long v;
  try {
    v = std::stoull(s, &pos, 0);
  } catch (...) {
    return false;
  }
  // stoull stops at the first character it can't use, so pos catches "12ab". It also accepts a
  // minus sign and wraps, turning "-1" into the largest value, hence the test of the first
  // character.
  if (pos != s.size() || s[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

template <typename T>
bool num(const std::string& s, T* out, uint64_t max = (uint64_t)(T) ~(T)0) {
  uint64_t v;
  if (!to_u64(s, max, &v)) return false;
  *out = (T)v;
  return true;
}

bool is_literal_addr(const std::string& s) {
  unsigned a, b, c, d;
  char tail;
  if (sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4) return a < 256 && b < 256 && c < 256 && d < 256;
  return s.find(':') != std::string::npos;
}

}  // namespace mgr_desc_detail

// *d is reset first and filled as lines are read, so after a failure it holds a partial
// description and must not be used. Statements may come in any order because references between
// them are resolved only at the end. A repeated single-value statement replaces the earlier one.
bool mgr_desc_parse(std::istream& in, mgr_desc* d, std::string* err) {
  using namespace mgr_desc_detail;
  *d = mgr_desc{};
  std::string line;
  int lineno = 0;
  bool have_root = false;
  auto fail = [&](const std::string& why) {
    *err = lineno ? "line " + std::to_string(lineno) + ": " + why : why;
    return false;
  };
  while (std::getline(in, line)) {
    lineno++;
    // A comment may follow a statement on the same line; a line left without words is skipped but
    // still counted in lineno.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::vector<std::string> w;
    for (std::string t; ls >> t;) w.push_back(t);
    if (w.empty()) continue;
    const std::string& k = w[0];
    // mgr_program has quota_role load the same file, so these statements must pass here rather
    // than fail as unknown. Their arguments are not checked.
    if (k == "projquota" || k == "qos" || k == "qos_share" || k == "master") continue;
    if (k == "mgr" || k == "mds" || k == "oss") {
      mgr_desc::node_desc n{};
      // The fifth word is accepted only on a mgr line and only as "master"; on mds and oss lines
      // it makes the size test below fail.
      bool master = w.size() == 5 && k == "mgr" && w[4] == "master";
      if ((w.size() != 4 && !master) || !num(w[1], &n.id) || n.id == 0 || !is_literal_addr(w[2]) || !num(w[3], &n.port))
        return fail("expected: " + k + " ID ADDR PORT" + (k == "mgr" ? " [master]" : ""));
      n.addr = w[2];
      n.master = master;
      // Ids are unique within one kind only: mgr 1 and mds 1 can both exist.
      std::vector<mgr_desc::node_desc>& v = k == "mgr" ? d->mgrs : k == "mds" ? d->mdss : d->osss;
      if (d->find_node(v, n.id)) return fail("duplicate " + k + " id " + w[1]);
      v.push_back(n);
    } else if (k == "target") {
      mgr_desc::target_desc t{};
      if (w.size() < 3 || !num(w[1], &t.id) || t.id == 0 || !num(w[2], &t.oss))
        return fail("expected: target TID OSS_ID [zone Z] [state REACH CONSIST]");
      // Each option moves i past its own words: in "target 5 1 zone 2 state 3 0" it goes 3, 5, 8
      // and the loop ends. Options may come in either order, and an incomplete or out-of-range one
      // is reported by its keyword.
      for (size_t i = 3; i < w.size();) {
        if (w[i] == "zone" && i + 1 < w.size() && num(w[i + 1], &t.zone)) {
          i += 2;
        } else if (w[i] == "state" && i + 2 < w.size() && num(w[i + 1], &t.reach, 3) && num(w[i + 2], &t.consist, 2)) {
          i += 3;
        } else {
          return fail("bad target option: " + w[i]);
        }
      }
      if (d->find_target(t.id)) return fail("duplicate target " + w[1]);
      d->targets.push_back(t);
    } else if (k == "mds_state") {
      mgr_desc::state_desc s{};
      if (w.size() != 4 || !num(w[1], &s.id) || !num(w[2], &s.reach, 3) || !num(w[3], &s.consist, 2))
        return fail("expected: mds_state MDS_ID REACH CONSIST");
      d->mds_states.push_back(s);
    } else if (k == "mirror" || k == "meta_mirror" || k == "standby") {
      mgr_desc::group_desc g{};
      if (w.size() != 4 || !num(w[1], &g.id) || g.id == 0 || !num(w[2], &g.master) || !num(w[3], &g.slave))
        return fail("expected: " + k + " GID MASTER SLAVE");
      std::vector<mgr_desc::group_desc>& v = k == "mirror"        ? d->mirrors
                                             : k == "meta_mirror" ? d->meta_mirrors
                                                                  : d->standbys;
      for (const mgr_desc::group_desc& o : v)
        if (o.id == g.id) return fail("duplicate " + k + " " + w[1]);
      v.push_back(g);
    } else if (k == "root") {
      if (w.size() != 3 || (w[1] != "group" && w[1] != "node") || !num(w[2], &d->root_owner) || d->root_owner == 0)
        return fail("expected: root group GID | root node MDS_ID");
      d->root_mirrored = w[1] == "group";
      have_root = true;
    } else if (k == "tiering") {
      mgr_desc::tiering_desc t{};
      // Timer and policy are told apart by position alone, so a policy needs a timer before it.
      // Words are split at whitespace, so a path can't contain any.
      if (w.size() < 6 || w.size() > 8 || !num(w[1], &t.id) || !num(w[4], &t.default_bid) ||
          !num(w[5], &t.backup_bid) || w[3].empty() || w[3][0] != '/')
        return fail("expected: tiering ID ENTRY_ID /PATH DEFAULT_BID BACKUP_BID [TIMER [POLICY]]");
      t.entry_id = w[2];
      t.path = w[3];
      if (w.size() > 6) t.timer = w[6];
      if (w.size() > 7) t.policy = w[7];
      d->tierings.push_back(t);
    } else if (k == "cluster_uuid") {
      if (w.size() != 2 || !num(w[1], &d->cluster_uuid)) return fail("expected: cluster_uuid N");
    } else if (k == "access_mode") {
      if (w.size() != 2 || !num(w[1], &d->access_mode)) return fail("expected: access_mode N");
    } else if (k == "chunk_size") {
      uint32_t c = 0;
      // c & (c - 1) clears the lowest set bit, which leaves 0 only for a power of two: 65536 &
      // 65535 is 0, while 6144 & 6143 is 4096.
      if (w.size() != 2 || !num(w[1], &c) || c < 4096 || c > (64u << 20) || (c & (c - 1)) != 0)
        return fail("expected: chunk_size BYTES (a power of two, 4096 to 67108864)");
      d->chunk_size = c;
    } else if (k == "root_mode") {
      unsigned long m = 0;
      char* end = nullptr;
      // The size test comes first so that w[1] exists. The comma expression then parses and checks
      // that the whole word was used: "755" gives 493, while "789" stops at the 8 and fails.
      if (w.size() != 2 || (m = strtoul(w[1].c_str(), &end, 8), *end != '\0') || m > 07777)
        return fail("expected: root_mode OCTAL");
      d->root_mode = (uint32_t)m;
    } else if (k == "busy_poll_us") {
      if (w.size() != 2 || !num(w[1], &d->busy_poll_us) || d->busy_poll_us > 1000)
        return fail("expected: busy_poll_us US (0 to 1000)");
    } else if (k == "root_pattern") {
      if (w.size() != 2 || (w[1] != "raid0" && w[1] != "mirror")) return fail("expected: root_pattern raid0|mirror");
      d->root_pattern_mirror = w[1] == "mirror";
    } else if (k == "capacity") {
      if (w.size() != 3 || !num(w[1], &d->capacity_total) || !num(w[2], &d->capacity_free) ||
          d->capacity_free > d->capacity_total)
        return fail("expected: capacity TOTAL FREE (free not above total)");
      // Lets the capacity report tell stated figures from defaults; stated ones win over the live
      // callback.
      d->capacity_given = true;
    } else {
      return fail("unknown statement: " + k);
    }
  }
  // What fails from here on concerns the description as a whole, so fail() must not add a line
  // number.
  lineno = 0;
  // Cross-references, checked once every line is read.
  int masters = 0;
  for (const auto& m : d->mgrs) masters += m.master;
  if (d->mgrs.empty()) return fail("no mgr described");
  if (masters != 1) return fail("exactly one mgr must be master");
  for (const auto& t : d->targets)
    if (!d->find_node(d->osss, t.oss)) return fail("target " + std::to_string(t.id) + " names unknown oss");
  for (const auto& s : d->mds_states)
    if (!d->find_node(d->mdss, s.id)) return fail("mds_state names unknown mds " + std::to_string(s.id));
  // Mirrors and standbys pair storage targets, while meta mirrors, checked next, pair mds nodes;
  // the same number can be valid in one and unknown in the other.
  for (const auto* v : {&d->mirrors, &d->standbys})
    for (const auto& g : *v)
      if (!d->find_target(g.master) || !d->find_target(g.slave) || g.master == g.slave)
        return fail("group " + std::to_string(g.id) + " needs two different known targets");
  for (const auto& g : d->meta_mirrors)
    if (!d->find_node(d->mdss, g.master) || !d->find_node(d->mdss, g.slave) || g.master == g.slave)
      return fail("meta_mirror " + std::to_string(g.id) + " needs two different known mds");
  // The root statement is optional. A "group" owner is looked up among the meta mirrors, a "node"
  // owner among the mds nodes.
  if (have_root) {
    bool known = false;
    if (d->root_mirrored) {
      for (const auto& g : d->meta_mirrors) known |= g.id == d->root_owner;
    } else {
      known = d->find_node(d->mdss, d->root_owner) != nullptr;
    }
    if (!known) return fail("root names an unknown owner");
  }
  return true;
}

bool mgr_desc_load(const std::string& path, mgr_desc* d, std::string* err) {
  std::ifstream f(path);
  if (!f) {
    *err = "cannot read " + path;
    return false;
  }
  if (!mgr_desc_parse(f, d, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

bool mgr_desc_parse_text(const std::string& text, mgr_desc* d, std::string* err) {
  std::istringstream in(text);
  return mgr_desc_parse(in, d, err);
}

}  // namespace devcluster
