// The /proc tree: creation by path, rendering through seq_file, the write path, permissions,
// and removal that waits for readers and releases open files.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kernel/host/kproc.h"
#include "kernel/proc_fs.h"
#include "kernel/seq_file.h"
#include "kernel/uaccess.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

// Runs the body with the calling task's fsuid/fsgid set, restoring them afterwards.
struct as_caller {
  kuid_t uid;
  kgid_t gid;
  // The initializers save the old ids before the body overwrites them. Both ends go through
  // current, so the scope must end on the thread that opened it.
  as_caller(uid_t u, gid_t g) : uid(current->fsuid), gid(current->fsgid) {
    current->fsuid = kuid_t{u};
    current->fsgid = kgid_t{g};
  }
  ~as_caller() {
    current->fsuid = uid;
    current->fsgid = gid;
  }
};

// The int is read when the render runs, not at open, so a changed value shows only in the next
// render. The pointer given to single_open must be non-null and outlive the reads.
int show_text(struct seq_file* m, void*) {
  seq_printf(m, "value: %d\n", *static_cast<int*>(m->private_));
  return 0;
}

// Two thousand lines of 5 bytes make 10000 bytes, well over a 4096-byte page.
int show_big(struct seq_file* m, void*) {
  for (int i = 0; i < 2000; i++) seq_printf(m, "%04d\n", i);
  return 0;
}

// Text is put out before the failure on purpose: the read must drop it and return -1, which is
// -EPERM.
int show_refused(struct seq_file* m, void*) {
  seq_puts(m, "secret");
  return -1;
}

// A tunable: the render shows the parent directory's int, a write parses into it.
int tunable_open(struct inode* inode, struct file* file) {
  // The data comes from the parent directory, so entries that use these operations can be created
  // with null data of their own.
  return single_open(file, show_text, proc_get_parent_data(inode));
}
ssize_t tunable_write(struct file* file, const char __user* buf, size_t len, loff_t*) {
  // Eight zeroed bytes with at most 7 copied in always leave a terminator for sscanf.
  char kbuf[8] = {};
  if (len > 7) return -EFAULT;
  // The copy returns the number of bytes it could not copy, so anything but zero is a failure.
  if (copy_from_user(kbuf, buf, len)) return -EFAULT;
  int v;
  // Parsing goes into a local first, so input such as "abc" is refused without touching the shared
  // int.
  if (sscanf(kbuf, "%d", &v) != 1) return -EINVAL;
  *static_cast<int*>(proc_get_parent_data(file_inode(file))) = v;
  // The full length is reported as consumed, so "5\n" returns 2 although the number takes only one
  // byte.
  return (ssize_t)len;
}
const struct proc_ops tunable_ops = {
    .proc_open = tunable_open,
    .proc_read = seq_read,
    .proc_write = tunable_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

// Gives the type letter and four octal digits, such as "d0555" for a directory. The lookup's
// reference is dropped once the attributes are in the local struct, and the mask removes the file
// type bits.
std::string mode_of(const char* path) {
  struct proc_dir_entry* de = kproc_lookup(path);
  if (!de) return "absent";
  struct kproc_attr a;
  kproc_getattr(de, &a);
  kproc_put(de);
  char buf[16];
  snprintf(buf, sizeof(buf), "%s%04o", S_ISDIR(a.mode) ? "d" : "f", a.mode & 07777);
  return buf;
}

}  // namespace

TEST(procfs, tree_by_path_modes_and_listing) {
  int v = 7;
  ASSERT_NE(proc_mkdir("fs/t_tree", nullptr), nullptr);
  ASSERT_NE(proc_mkdir_data("fs/t_tree/m1", 0, nullptr, &v), nullptr);
  EXPECT_EQ(proc_mkdir("fs/t_tree/m1", nullptr), nullptr) << "a taken name";
  EXPECT_EQ(proc_mkdir("fs/t_missing/x", nullptr), nullptr) << "a missing parent";
  // An empty path component and ".." are both refused as names.
  EXPECT_EQ(proc_mkdir("fs//x", nullptr), nullptr);
  EXPECT_EQ(proc_mkdir("fs/..", nullptr), nullptr);
  // Leading and trailing slashes are accepted. This reference is held past the removal below, so
  // the test can query a directory that is no longer in the tree.
  struct proc_dir_entry* m1 = kproc_lookup("/fs/t_tree/m1/");
  ASSERT_NE(m1, nullptr);
  ASSERT_NE(proc_create_single_data("version", 0444, m1, show_text, &v), nullptr);
  ASSERT_NE(proc_create_data("log_level", 0664, m1, &tunable_ops, nullptr), nullptr);
  // Mode 0 asks for the default, which the check below shows to be 0444 for a file.
  ASSERT_NE(proc_create_data("bare", 0, m1, &tunable_ops, nullptr), nullptr);

  EXPECT_EQ(mode_of("fs/t_tree"), "d0555");
  EXPECT_EQ(mode_of("fs/t_tree/m1/version"), "f0444");
  EXPECT_EQ(mode_of("fs/t_tree/m1/log_level"), "f0664");
  EXPECT_EQ(mode_of("fs/t_tree/m1/bare"), "f0444");
  // A path that goes on below a regular file finds nothing.
  EXPECT_EQ(mode_of("fs/t_tree/m1/version/x"), "absent");

  std::vector<std::string> names;
  ASSERT_EQ(kproc_list(m1, &names), 0);
  // The entries were created as version, log_level, bare, so the listing does not follow creation
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "log_level", "version"}));
  struct proc_dir_entry* f = kproc_lookup("fs/t_tree/m1/version");
  EXPECT_EQ(kproc_list(f, &names), -ENOTDIR);
  EXPECT_EQ(PTR_ERR(kproc_open(m1, O_RDONLY)), -EISDIR);
  kproc_put(f);

  EXPECT_EQ(remove_proc_subtree("fs/t_tree", nullptr), 0);
  EXPECT_EQ(kproc_list(m1, &names), -ENOENT) << "a removed directory lists nothing";
  kproc_put(m1);
  EXPECT_EQ(mode_of("fs/t_tree"), "absent");
  EXPECT_EQ(remove_proc_subtree("fs/t_tree", nullptr), -ENOENT);
}

TEST(procfs, reads_render_whole_text_and_serve_offsets) {
  int v = 42;
  ASSERT_NE(proc_mkdir("fs/t_read", nullptr), nullptr);
  ASSERT_NE(proc_create_single_data("fs/t_read/v", 0444, nullptr, show_text, &v), nullptr);
  ASSERT_NE(proc_create_single_data("fs/t_read/big", 0444, nullptr, show_big, nullptr), nullptr);
  ASSERT_NE(proc_create_single_data("fs/t_read/refused", 0444, nullptr, show_refused, nullptr), nullptr);

  std::string text;
  ASSERT_EQ(kproc_read_text("fs/t_read/v", &text), 0);
  EXPECT_EQ(text, "value: 42\n");

  // Small reads at moving offsets see one render; a read at 0 renders afresh.
  struct proc_dir_entry* de = kproc_lookup("fs/t_read/v");
  struct kproc_file* f = kproc_open(de, O_RDONLY);
  // The open file stays usable after the lookup's reference is dropped.
  kproc_put(de);
  ASSERT_FALSE(IS_ERR(f));
  char buf[64];
  ASSERT_EQ(kproc_read(f, buf, 4, 0), 4);
  v = 99999;
  // The first read took "valu" of the 10-byte text. The rest is 6 bytes of the old render,
  // although the int has changed since.
  ASSERT_EQ(kproc_read(f, buf + 4, sizeof(buf) - 4, 4), 6);
  EXPECT_EQ(std::string(buf, 10), "value: 42\n");
  // Offset 10 is the end of the text, so the read returns 0 rather than an error.
  EXPECT_EQ(kproc_read(f, buf, sizeof(buf), 10), 0);
  // Offset 0 renders again with the new value: 7 characters of label, 5 digits and a newline make
  // 13.
  ASSERT_EQ(kproc_read(f, buf, sizeof(buf), 0), 13);
  EXPECT_EQ(std::string(buf, 13), "value: 99999\n");
  EXPECT_EQ(kproc_write(f, "1", 1, 0), -EBADF) << "opened for reading only";
  kproc_release(f);

  // A text longer than a page grows the buffer and comes out whole.
  ASSERT_EQ(kproc_read_text("fs/t_read/big", &text), 0);
  ASSERT_EQ(text.size(), 2000u * 5);
  EXPECT_EQ(text.substr(0, 5), "0000\n");
  EXPECT_EQ(text.substr(text.size() - 5), "1999\n");

  // A render that refuses fails the read with its error and no text.
  EXPECT_EQ(kproc_read_text("fs/t_read/refused", &text), -EPERM);
  // The string still held the big text, so this also shows that a failed read clears it.
  EXPECT_TRUE(text.empty());
  remove_proc_subtree("fs/t_read", nullptr);
}

TEST(procfs, seq_file_on_a_bare_file_seeks_and_reads) {
  int v = 1;
  struct file file = {};
  file.f_hostfd = -1;
  ASSERT_EQ(single_open(&file, show_text, &v), 0);
  char buf[16];
  EXPECT_EQ(seq_lseek(&file, 3, SEEK_SET), 3);
  EXPECT_EQ(seq_lseek(&file, 2, SEEK_CUR), 5);
  // Position 5 minus 9 would be negative. The seek is refused and the position stays at 5, where
  // the read below starts.
  EXPECT_EQ(seq_lseek(&file, -9, SEEK_CUR), -EINVAL);
  EXPECT_EQ(seq_lseek(&file, 0, SEEK_END), -EINVAL);
  // No read came before, so this one has to render "value: 1\n" and then skip 5 of its 9 bytes.
  ASSERT_EQ(seq_read(&file, buf, sizeof(buf), &file.f_pos), 4);
  EXPECT_EQ(std::string(buf, 4), ": 1\n");
  EXPECT_EQ(file.f_pos, 9);
  loff_t neg = -1;
  EXPECT_EQ(seq_read(&file, buf, sizeof(buf), &neg), -EINVAL);
  // A null inode is accepted here, and the release clears the file's private data.
  EXPECT_EQ(single_release(nullptr, &file), 0);
  EXPECT_EQ(file.private_data, nullptr);
}

TEST(procfs, writes_reach_the_entry_and_respect_modes) {
  int v = 3;
  // The int hangs on the directory, and both entries below reach it as their parent's data.
  ASSERT_NE(proc_mkdir_data("fs/t_write", 0, nullptr, &v), nullptr);
  ASSERT_NE(proc_create_data("fs/t_write/level", 0664, nullptr, &tunable_ops, nullptr), nullptr);
  ASSERT_NE(proc_create_data("fs/t_write/view", 0444, nullptr, &tunable_ops, nullptr), nullptr);

  EXPECT_EQ(kproc_write_text("fs/t_write/level", "5\n", 2), 2);
  EXPECT_EQ(v, 5);
  std::string text;
  ASSERT_EQ(kproc_read_text("fs/t_write/level", &text), 0);
  EXPECT_EQ(text, "value: 5\n");
  EXPECT_EQ(kproc_write_text("fs/t_write/level", "abc", 3), -EINVAL);
  // Eight bytes exceed the handler's limit of 7, so nothing is copied or parsed and the value
  // stays 5.
  EXPECT_EQ(kproc_write_text("fs/t_write/level", "12345678", 8), -EFAULT);
  EXPECT_EQ(v, 5);

  {
    // Another user may read both but write neither; a member of group root may write 0664.
    as_caller user(1000, 1000);
    EXPECT_EQ(kproc_read_text("fs/t_write/view", &text), 0);
    // User 1000 is neither owner nor in the group, so the last digit of 0664 applies: read but no
    // write.
    EXPECT_EQ(kproc_write_text("fs/t_write/level", "6", 1), -EACCES);
    EXPECT_EQ(kproc_write_text("fs/t_write/view", "6", 1), -EACCES);
  }
  {
    as_caller group_root(1000, 0);
    EXPECT_EQ(kproc_write_text("fs/t_write/level", "6", 1), 1);
    // Group membership does not help here, since 0444 has no write bit at all. The value therefore
    // ends as 6, not 7.
    EXPECT_EQ(kproc_write_text("fs/t_write/view", "7", 1), -EACCES);
  }
  EXPECT_EQ(v, 6);
  // A bad user range is refused by the copy, whoever writes.
  struct proc_dir_entry* de = kproc_lookup("fs/t_write/level");
  struct kproc_file* f = kproc_open(de, O_WRONLY);
  kproc_put(de);
  ASSERT_FALSE(IS_ERR(f));
  // The range starts 3 bytes below the top of the address space, so 4 bytes wrap around. The
  // length passes the handler's own check, which returns the same error.
  EXPECT_EQ(kproc_write(f, reinterpret_cast<const char*>(~0UL - 2), 4, 0), -EFAULT);
  kproc_release(f);
  remove_proc_subtree("fs/t_write", nullptr);
}

namespace {
// These globals are shared by the handlers below, which have no other way to reach a test's
// locals. Each test resets the ones it uses before it opens a file.
std::atomic<int> g_releases;
std::atomic<bool> g_in_show;
std::atomic<bool> g_let_go;
// Here the int is the entry's own data, unlike the tunable, which takes its parent's.
int counting_open(struct inode* inode, struct file* file) { return single_open(file, show_text, pde_data(inode)); }
int counting_release(struct inode* inode, struct file* file) {
  g_releases++;
  return single_release(inode, file);
}
// Announces that the render has begun, then holds the read open until the test sets the second
// flag. A test that never sets it would leave the reader spinning.
int blocking_show(struct seq_file* m, void*) {
  g_in_show = true;
  while (!g_let_go) std::this_thread::yield();
  seq_puts(m, "late\n");
  return 0;
}
int blocking_open(struct inode* inode, struct file* file) { return single_open(file, blocking_show, pde_data(inode)); }
const struct proc_ops counting_ops = {
    .proc_open = counting_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = counting_release,
};
const struct proc_ops blocking_ops = {
    .proc_open = blocking_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};
}  // namespace

TEST(procfs, removal_releases_open_files_once) {
  int v = 1;
  g_releases = 0;
  ASSERT_NE(proc_mkdir("fs/t_rm", nullptr), nullptr);
  ASSERT_NE(proc_create_data("fs/t_rm/a", 0444, nullptr, &counting_ops, &v), nullptr);
  // This entry is never opened, so its removal must add nothing to the release count.
  ASSERT_NE(proc_create_data("fs/t_rm/b", 0444, nullptr, &counting_ops, &v), nullptr);
  struct proc_dir_entry* a = kproc_lookup("fs/t_rm/a");
  // Two opens of one entry are separate files, each with a release of its own: one is closed by
  // hand, the other is left for the removal.
  struct kproc_file* fa = kproc_open(a, O_RDONLY);
  struct kproc_file* fb = kproc_open(a, O_RDONLY);
  ASSERT_FALSE(IS_ERR(fa));
  ASSERT_FALSE(IS_ERR(fb));
  kproc_release(fb);
  EXPECT_EQ(g_releases, 1);

  EXPECT_EQ(remove_proc_subtree("fs/t_rm", nullptr), 0);
  EXPECT_EQ(g_releases, 2) << "the file still open was released by the removal";
  char buf[16];
  // The handle is still valid memory for its opener after the removal, but reads through it fail
  // with -EIO.
  EXPECT_EQ(kproc_read(fa, buf, sizeof(buf), 0), -EIO);
  // The held reference keeps the entry itself addressable, yet it can no longer be opened.
  EXPECT_EQ(PTR_ERR(kproc_open(a, O_RDONLY)), -ENOENT);
  // The opener must still give back its handle, though the entry's release handler has already
  // run.
  kproc_release(fa);
  EXPECT_EQ(g_releases, 2) << "and not released again by its opener";
  kproc_put(a);
}

TEST(procfs, removal_waits_for_a_read_in_progress) {
  g_in_show = false;
  g_let_go = false;
  ASSERT_NE(proc_create_data("fs/t_busy", 0444, nullptr, &blocking_ops, nullptr), nullptr);
  struct proc_dir_entry* de = kproc_lookup("fs/t_busy");
  struct kproc_file* f = kproc_open(de, O_RDONLY);
  kproc_put(de);
  ASSERT_FALSE(IS_ERR(f));
  char buf[16];
  ssize_t read_ret = 0;
  std::thread reader([&] { read_ret = kproc_read(f, buf, sizeof(buf), 0); });
  // The removal may start only once the render is running; otherwise it could win the race and the
  // read would never enter the handler.
  ASSERT_TRUE(qelt_test::wait_until([] { return g_in_show.load(); }));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    remove_proc_entry("fs/t_busy", nullptr);
    removed = true;
  });
  // The removal cannot finish while the render runs.
  EXPECT_FALSE(qelt_test::wait_until([&] { return removed.load(); }, std::chrono::milliseconds(200)));
  // The reader can now finish, and that in turn lets the removal complete.
  g_let_go = true;
  reader.join();
  remover.join();
  EXPECT_TRUE(removed);
  // The read that was under way delivers its whole text, even with a removal waiting on it.
  ASSERT_EQ(read_ret, 5);
  EXPECT_EQ(std::string(buf, 5), "late\n");
  EXPECT_EQ(kproc_read(f, buf, sizeof(buf), 5), -EIO) << "the entry is gone";
  kproc_release(f);
  EXPECT_EQ(kproc_lookup("fs/t_busy"), nullptr);
}

TEST(procfs, user_copies_refuse_bad_ranges) {
  char src[4] = {1, 2, 3, 4}, dst[4] = {};
  EXPECT_EQ(copy_from_user(dst, src, 4), 0u);
  EXPECT_EQ(dst[3], 4);
  // The result counts the bytes not copied. Two bytes would fit below the top, but the range is
  // refused as a whole, so all 4 are reported.
  EXPECT_EQ(copy_to_user(reinterpret_cast<void*>(~0UL - 1), src, 4), 4u) << "a wrapping range";
  EXPECT_EQ(copy_from_user(dst, reinterpret_cast<const void*>(TASK_SIZE_MAX), 1), 1u) << "past the user limit";
  // Even a single byte from a null pointer is refused by the return value instead of faulting.
  EXPECT_EQ(copy_from_user(dst, nullptr, 1), 1u);
  int x = 0, y = 5;
  EXPECT_EQ(get_user(x, &y), 0);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(put_user(9, &y), 0);
  EXPECT_EQ(y, 9);
  // Four bytes from 2 below the top wrap around. The single-value form returns an error code, not
  // a count of bytes left.
  EXPECT_EQ(get_user(x, reinterpret_cast<int*>(~0UL - 1)), -EFAULT);
}
