/*
 * Computes the mode and ACLs of a newly created entry from its directory's default ACL. The stored
 * xattr value is decoded into a list of entries, the owner, group or mask, and other entries are
 * cut by the requested mode, and the list is encoded again in the same layout. Where there is no
 * usable default ACL, the umask is applied to the mode instead. The functions share no state, so
 * calls are independent of each other.
 */
#include "devcluster/dc_acl.h"

#include <cstring>
#include <vector>

namespace devcluster {

const char* const ACL_ACCESS_NAME = "system.posix_acl_access";
const char* const ACL_DEFAULT_NAME = "system.posix_acl_default";

namespace {

// The xattr form: a little-endian u32 version 2, then entries of u16 tag, u16 perm, u32 id.
constexpr uint32_t ACL_VERSION = 2;
enum : uint16_t {
  TAG_USER_OBJ = 0x01,
  TAG_USER = 0x02,
  TAG_GROUP_OBJ = 0x04,
  TAG_GROUP = 0x08,
  TAG_MASK = 0x10,
  TAG_OTHER = 0x20
};

struct acl_entry {
  uint16_t tag, perm;
  uint32_t id;
};

// The top byte is widened to unsigned before its shift, since moving a set bit 7 into an int's
// sign bit would overflow.
uint32_t get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Accepts 4 + 8 * n bytes with the owner, owning group and other entries all present, so the
// shortest valid value has 28 bytes. On false, out may already hold some entries and must not be
// used.
bool parse(const std::string& v, std::vector<acl_entry>* out) {
  if (v.size() < 4 || (v.size() - 4) % 8 || get32((const unsigned char*)v.data()) != ACL_VERSION) return false;
  bool owner = false, group = false, other = false;
  for (size_t at = 4; at < v.size(); at += 8) {
    const unsigned char* p = (const unsigned char*)v.data() + at;
    acl_entry e = {(uint16_t)(p[0] | p[1] << 8), (uint16_t)(p[2] | p[3] << 8), get32(p + 4)};
    if (e.perm & ~7u) return false;
    owner |= e.tag == TAG_USER_OBJ, group |= e.tag == TAG_GROUP_OBJ, other |= e.tag == TAG_OTHER;
    out->push_back(e);
  }
  return owner && group && other;
}

std::string encode(const std::vector<acl_entry>& es) {
  std::string v(4 + 8 * es.size(), '\0');
  unsigned char* p = (unsigned char*)v.data();
  auto put16 = [](unsigned char* q, uint16_t x) { q[0] = (unsigned char)x, q[1] = (unsigned char)(x >> 8); };
  auto put32 = [&](unsigned char* q, uint32_t x) { put16(q, (uint16_t)x), put16(q + 2, (uint16_t)(x >> 16)); };
  put32(p, ACL_VERSION);
  for (size_t i = 0; i < es.size(); ++i) {
    put16(p + 4 + 8 * i, es[i].tag);
    put16(p + 6 + 8 * i, es[i].perm);
    put32(p + 8 + 8 * i, es[i].id);
  }
  return v;
}

}  // namespace

acl_inherit_result acl_inherit(const std::string& parent_default, uint32_t mode, uint32_t umask, bool is_dir) {
  acl_inherit_result r;
  std::vector<acl_entry> acl;
  if (parent_default.empty() || !parse(parent_default, &acl)) {
    // Only permission bits of the umask count, so the file type survives: 0100666 with umask 022
    // becomes 0100644.
    r.mode = mode & ~(umask & 07777);
    return r;
  }
  // These point into acl, which must not grow or be reordered from here on.
  acl_entry *group_obj = nullptr, *mask = nullptr;
  bool extended = false;
  for (auto& e : acl) {
    switch (e.tag) {
      case TAG_USER_OBJ:
        e.perm &= (mode >> 6) & 7;
        break;
      case TAG_GROUP_OBJ:
        group_obj = &e;
        break;
      case TAG_MASK:
        mask = &e;
        break;
      case TAG_OTHER:
        e.perm &= mode & 7;
        break;
      default:
        // Named users and groups keep their permissions as they are; it is the mask that limits
        // them.
        extended = true;
        break;
    }
  }
  // With a mask the group bits of the mode are the mask's, else the owning group's.
  acl_entry* g = mask ? mask : group_obj;
  // Never null: parse() refuses a value without an owning group entry.
  g->perm &= (mode >> 3) & 7;
  uint32_t bits = 0;
  for (const auto& e : acl) {
    if (e.tag == TAG_USER_OBJ) bits |= (uint32_t)e.perm << 6;
    if (e.tag == TAG_OTHER) bits |= e.perm;
  }
  bits |= (uint32_t)g->perm << 3;
  // Example: a default of rwx, r-x, r-x without a mask and mode 0100666 leaves 6, 4 and 4, so the
  // result is 0100644 whatever the umask.
  r.mode = (mode & ~0777u) | bits;
  if (extended || mask) r.access = encode(acl);
  if (is_dir) r.default_acl = parent_default;
  return r;
}

}  // namespace devcluster
