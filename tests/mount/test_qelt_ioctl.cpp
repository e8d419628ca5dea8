// ioctl commands of a kernel-level mount against devcluster where the mount tests cannot reach:
// entry-id texts longer than their fields are cut inside them, the 32-bit get-version commands
// and the refusal of every other 32-bit command, the numbers that are no command of ours, and
// the file event of a create command as the metadata server receives it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <mutex>
#include <string>
#include <vector>

#include "kernel/cred.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "source/fs/ioctl.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

using qelt_test::owned_ei;

struct QeltIoctl : qelt_test::qelt_mount_test {
  struct file* f = nullptr;

  void SetUp() override {
    boot_and_mount();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mkfile(root, "f"), 0u);
    struct dentry* d = lookup_one_len_unlocked("f", mnt->mnt_root, 1);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    struct path p = {mnt, d};
    f = dentry_open(&p, O_RDONLY, current_cred());
    dput(d);
    ASSERT_FALSE(IS_ERR(f));
  }
  void TearDown() override {
    if (f && !IS_ERR(f)) fput(f);
    qelt_mount_test::TearDown();
  }
  long ioctl(unsigned int cmd, void* arg) { return f->f_op->unlocked_ioctl(f, cmd, (unsigned long)arg); }
};

TEST_F(QeltIoctl, EntryIdTextsLongerThanTheirFieldsStayInside) {
  struct inode* inode = file_inode(f);
  struct qelt_inode* qi = QELT_I(inode);
  const std::string long_peid(40, 'A'), long_eid(40, 'B');
  qelt_inode_entry_info_write_lock(inode);
  const char* peid = qi->entry_info.peid;
  const char* eid = qi->entry_info.eid;
  qi->entry_info.peid = long_peid.c_str();
  qi->entry_info.eid = long_eid.c_str();
  qelt_inode_entry_info_write_unlock(inode);
  unsigned char rec[80];
  memset(rec, 0xee, sizeof(rec));
  const long r = ioctl(QELT_IOC_GET_ENTRY_INFO, rec);
  qelt_inode_entry_info_write_lock(inode);
  qi->entry_info.peid = peid;
  qi->entry_info.eid = eid;
  qelt_inode_entry_info_write_unlock(inode);
  ASSERT_EQ(r, 0);
  // Offsets 4-30 hold the parent id with its NUL, 31-59 the id with its NUL; type and flags
  // follow untouched, and nothing is written past the 68 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 4)), std::string(26, 'A'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 31)), std::string(28, 'B'));
  u32 type, flags;
  memcpy(&type, rec + 60, 4);
  memcpy(&flags, rec + 64, 4);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(flags, qi->entry_info.flags);
  EXPECT_EQ(rec[68], 0xee);
}

TEST_F(QeltIoctl, ThirtyTwoBitCallersGetTheVersionAndNothingElse) {
  file_inode(f)->i_generation = 77;
  // A 32-bit caller's address fits 32 bits.
  void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  int& v = *static_cast<int*>(low);
  const unsigned long arg32 = (unsigned long)(u32)(uintptr_t)low;
  for (unsigned int cmd : {QELT_IOC32_GET_VERSION, QELT_IOC32_GET_VERSION_V2}) {
    v = -1;
    EXPECT_EQ(f->f_op->compat_ioctl(f, cmd, arg32), 0);
    EXPECT_EQ(v, 77);
  }
  EXPECT_EQ(f->f_op->compat_ioctl(f, QELT_IOC_GET_VERSION, arg32), -ENOIOCTLCMD);
  EXPECT_EQ(f->f_op->compat_ioctl(f, QELT_IOC_TEST_IS_QELT, arg32), -ENOIOCTLCMD);
  v = -1;
  EXPECT_EQ(ioctl(QELT_IOC_GET_VERSION_V2, &v), 0);
  EXPECT_EQ(v, 77);
  munmap(low, 4096);
  char b[8];
  EXPECT_EQ(ioctl(0x5413, b), -ENOTTY);
  EXPECT_EQ(ioctl(0x80046699, b), -ENOIOCTLCMD);
  // A bad user address: the commands say -EFAULT or -EINVAL as their own rules give.
  EXPECT_EQ(ioctl(QELT_IOC_GET_ENTRY_INFO, nullptr), -EFAULT);
  EXPECT_EQ(ioctl(QELT_IOC_TEST_IS_QELT, nullptr), -EINVAL);
  EXPECT_EQ(ioctl(QELT_IOC_GET_MOUNT_ID, nullptr), -EINVAL);
}

// The create command takes each text and the preferred target list into a kernel buffer of the
// caller's length: a length no name or id can have, or a list longer than there can be targets,
// is refused before anything is taken (a caller could otherwise make the kernel allocate up to
// 2 GiB, which must not fail). A record of sane lengths goes on to its later checks.
TEST_F(QeltIoctl, CreateFileRefusesLengthsNoNameOrTargetListCanHave) {
  struct path p = {mnt, mnt->mnt_root};
  struct file* dir = dentry_open(&p, O_RDONLY, current_cred());
  ASSERT_FALSE(IS_ERR(dir));
  const std::string peid = "qecf", eid = "0-1-1", name = "n";
  const u16 targets[] = {101, 0};
  auto record = [&] {
    struct qelt_ioc_create_file r = {};
    r.parent_owner_id = 1;
    r.parent_peid = (u64)(uintptr_t)peid.data();
    r.parent_peid_len = (s32)peid.size();
    r.parent_eid = (u64)(uintptr_t)eid.data();
    r.parent_eid_len = (s32)eid.size();
    r.parent_name = (u64)(uintptr_t)name.data();
    r.parent_name_len = (s32)name.size();
    r.name = (u64)(uintptr_t)name.data();
    r.name_len = (s32)name.size();
    r.file_type = 8;
    r.mode = 0644;
    r.num_targets = 1;
    r.targets = (u64)(uintptr_t)targets;
    r.targets_len = (s32)sizeof(targets);
    return r;
  };
  const s32 huge = 0x7fffffff;
  struct qelt_ioc_create_file cases[6];
  for (auto& c : cases) c = record();
  cases[0].parent_peid_len = huge;
  cases[1].parent_eid_len = huge;
  cases[2].parent_name_len = huge;
  cases[3].name_len = huge;
  cases[4].file_type = 10;
  cases[4].target = (u64)(uintptr_t)name.data();
  cases[4].target_len = huge;
  cases[5].num_targets = 0x3fffffff;
  cases[5].targets_len = huge;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dir->f_op->unlocked_ioctl(dir, QELT_IOC_CREATE_FILE, (unsigned long)&cases[i]), -EINVAL);
  }
  // The parent named is not the opened directory: refused after the copies.
  struct qelt_ioc_create_file sane = record();
  EXPECT_EQ(dir->f_op->unlocked_ioctl(dir, QELT_IOC_CREATE_FILE, (unsigned long)&sane), -EPERM);
  fput(dir);
}

// The create commands' file event names the new file by the opened directory's path and its
// name; when the whole path does not fit, the event goes with an empty path, never a part of it.
struct QeltIoctlEvents : qelt_test::qelt_mount_test {
  std::mutex mu;
  std::vector<std::vector<char>> mkfiles;  // payloads of the creates the servers served

  void SetUp() override {
    boot("", {"file_event_log_mask = link-op"});
    for (u32 id : {1u, 2u}) {
      auto own = cl.mds_srv(id).handler_of(QELT_OP_MK_FILE);
      ASSERT_TRUE(own);
      cl.mds_srv(id).on(QELT_OP_MK_FILE, [this, own](const devcluster::request& r) {
        // One sent before the group's base was known comes again with a number: kept once.
        if (!(r.hdr.flagsB & MSG_FLAGSB_SEQ) || r.hdr.seq != 0) {
          std::lock_guard<std::mutex> g(mu);
          mkfiles.emplace_back(r.payload(), r.payload() + r.payload_len());
        }
        return (*own)(r);
      });
    }
    mnt = mount("qelt:/", options());
    ASSERT_NE(mnt, nullptr) << log_text();
  }
  // The event that ends a create payload: u32 type, the path as a text (u32 length, the bytes,
  // NUL), u8 0 for no second path.
  static std::vector<char> event_bytes(const std::string& path) {
    std::vector<char> b;
    auto u32le = [&](u32 v) {
      for (int i = 0; i < 4; i++) b.push_back((char)(v >> (8 * i)));
    };
    u32le(4);
    u32le((u32)path.size());
    b.insert(b.end(), path.begin(), path.end());
    b.push_back(0);
    b.push_back(0);
    return b;
  }
  bool ends_with(const std::vector<char>& payload, const std::vector<char>& tail) {
    return payload.size() >= tail.size() && std::equal(tail.begin(), tail.end(), payload.end() - (long)tail.size());
  }
  // Both create commands on the directory at path (below the root), the new names name1/name2.
  void create_both(const std::vector<std::string>& path, const std::string& name) {
    struct dentry* d = dget(mnt->mnt_root);
    for (const std::string& part : path) {
      struct dentry* next = lookup_one_len_unlocked(part.c_str(), d, (int)part.size());
      dput(d);
      ASSERT_FALSE(IS_ERR_OR_NULL(next)) << part.size();
      d = next;
    }
    struct path p = {mnt, d};
    struct file* dir = dentry_open(&p, O_RDONLY, current_cred());
    dput(d);
    ASSERT_FALSE(IS_ERR(dir));
    const std::string n1 = name + "1", n2 = name + "2";
    struct qelt_ioc_mkfile_stripe m = {(u64)(uintptr_t)n1.c_str(), 0644, 0, 0, 0};
    EXPECT_EQ(dir->f_op->unlocked_ioctl(dir, QELT_IOC_MKFILE_WITH_STRIPE, (unsigned long)&m), 0);
    const struct entry_info& ei = QELT_I(file_inode(dir))->entry_info;
    struct qelt_ioc_create_file r = {};
    r.parent_owner_id = ei.owner_id;
    r.parent_is_group = ei.owner_is_group;
    r.parent_peid = (u64)(uintptr_t)ei.peid;
    r.parent_peid_len = (s32)strlen(ei.peid);
    r.parent_eid = (u64)(uintptr_t)ei.eid;
    r.parent_eid_len = (s32)strlen(ei.eid);
    r.parent_name = (u64)(uintptr_t)ei.name;
    r.parent_name_len = (s32)strlen(ei.name);
    r.name = (u64)(uintptr_t)n2.c_str();
    r.name_len = (s32)n2.size();
    r.file_type = 8;
    r.mode = 0644;
    EXPECT_EQ(dir->f_op->unlocked_ioctl(dir, QELT_IOC_CREATE_FILE, (unsigned long)&r), 0);
    fput(dir);
  }
};

TEST_F(QeltIoctlEvents, TheCreateEventNamesTheWholePathOrNone) {
  owned_ei sub;
  ASSERT_EQ(mkdir(root, "sub", &sub), 0u);
  // A directory whose path takes 16 x 251 = 4016 bytes: it fits, and so does a short name in it,
  // but not a name of 100 bytes.
  std::vector<std::string> deep;
  owned_ei at = root;
  for (int i = 0; i < 16; i++) {
    deep.push_back(std::string(250, (char)('a' + i)));
    owned_ei next;
    ASSERT_EQ(mkdir(at, deep.back(), &next), 0u);
    at = next;
  }
  std::string deep_path;
  for (const std::string& p : deep) deep_path += "/" + p;
  const struct {
    std::vector<std::string> dir;
    std::string name, want1, want2;
  } rows[] = {
      {{"sub"}, "f", "/sub/f1", "/sub/f2"},
      {deep, "s", deep_path + "/s1", deep_path + "/s2"},
      {deep, std::string(100, 'n'), "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want1.size());
    {
      std::lock_guard<std::mutex> g(mu);
      mkfiles.clear();
    }
    create_both(row.dir, row.name);
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(mkfiles.size(), 2u);
    EXPECT_TRUE(ends_with(mkfiles[0], event_bytes(row.want1)));
    EXPECT_TRUE(ends_with(mkfiles[1], event_bytes(row.want2)));
  }
}

// The stripe commands read one target of the file's pattern by its index: the target, the members
// of its mirror group and the storage servers of both by number and string id. "f" stripes over
// 101, 102 (server 3), 201 and 202 (server 4); "m" mirrors over group 1 (101 and 201). An index
// past the pattern and a directory are refused.
TEST_F(QeltIoctl, StripeCommandsNameTheTargetItsMirrorMembersAndTheirServers) {
  ASSERT_EQ(mkfile(root, "m", nullptr, 2), 0u);
  struct dentry* d = qelt_test::look_up(mnt, "m");
  struct file* m = qelt_test::open_dentry(mnt, d, O_RDONLY);
  dput(d);
  ASSERT_NE(m, nullptr);
  struct row {
    struct file* file;
    u32 index, id, master, slave, master_node, slave_node;
    const char *name, *slave_name;  // the slave's name stays as the caller left it without a slave
  };
  const row rows[] = {
      {f, 0, 101, 0, 0, 3, 0, "oss3", "kept"},
      {f, 3, 202, 0, 0, 4, 0, "oss4", "kept"},
      {m, 0, 1, 101, 201, 3, 4, "oss3", "oss4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.id));
    struct qelt_ioc_stripe_copies c;
    memset(&c, 0, sizeof(c));
    strcpy(c.slave_node_name, "kept");
    c.index = r.index;
    ASSERT_EQ(r.file->f_op->unlocked_ioctl(r.file, QELT_IOC_GET_STRIPE_COPIES, (unsigned long)&c), 0);
    EXPECT_EQ((u32)c.id, r.id);
    EXPECT_EQ((u32)c.master, r.master);
    EXPECT_EQ((u32)c.slave, r.slave);
    EXPECT_EQ((u32)c.master_node_id, r.master_node);
    EXPECT_EQ((u32)c.slave_node_id, r.slave_node);
    EXPECT_EQ(std::string(c.node_name), r.name);
    EXPECT_EQ(std::string(c.slave_node_name), r.slave_name);

    struct qelt_ioc_stripe_target t;
    memset(&t, 0, sizeof(t));
    t.index = (u16)r.index;
    ASSERT_EQ(r.file->f_op->unlocked_ioctl(r.file, QELT_IOC_GET_STRIPE_TARGET, (unsigned long)&t), 0);
    EXPECT_EQ((u32)t.id, r.id);
    EXPECT_EQ((u32)t.node_id, r.master_node);
    EXPECT_EQ(std::string(t.node_name), r.name);
  }
  struct qelt_ioc_stripe_copies past = {};
  past.index = 4;
  EXPECT_EQ(ioctl(QELT_IOC_GET_STRIPE_COPIES, &past), -EINVAL);
  past.index = 1;
  EXPECT_EQ(m->f_op->unlocked_ioctl(m, QELT_IOC_GET_STRIPE_COPIES, (unsigned long)&past), -EINVAL);
  fput(m);
  struct path p = {mnt, mnt->mnt_root};
  struct file* dir = dentry_open(&p, O_RDONLY, current_cred());
  ASSERT_FALSE(IS_ERR(dir));
  struct qelt_ioc_stripe_target t = {};
  EXPECT_EQ(dir->f_op->unlocked_ioctl(dir, QELT_IOC_GET_STRIPE_TARGET, (unsigned long)&t), -EISDIR);
  fput(dir);
}

}  // namespace
