// A small program that drives the mount's ioctl commands and file handles, as a user's tool
// would: one command per run, its results printed on one line, a failure printed as
// "err=<errno>" with exit status 1.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#pragma pack(push, 1)
// The size of each of these structs is part of the command number built by IOC, so adding or
// resizing a field changes which command is sent as well as the layout. This one is 8 + 2 + 6 = 16
// bytes.
struct stripe {
  uint32_t type, chunk;
  uint16_t num;
  uint8_t pad[6];
};
struct target {
  uint16_t index, id, node;
  char name[256];
};
struct copies {
  uint32_t index, id, master, slave, master_node, slave_node;
  char name[256], slave_name[256];
};
struct inode_id {
  char eid[32];
  uint64_t ino;
};
// The two id arrays take 27 + 29 = 56 bytes, so type starts at offset 60 and the struct is 68
// bytes long.
struct entry {
  uint32_t owner;
  char peid[27];
  char eid[29];
  uint32_t type, flags;
};
// Begins with a whole entry, which lets one buffer serve both the 68-byte "entry" command and the
// 80-byte "dump" command.
struct file_info {
  struct entry e;
  uint32_t s3;
  uint64_t crtime;
};
struct mnt_path {
  char src[4100], dest[4100];
};
struct mkfile {
  uint64_t name;
  uint32_t mode, count, chunk, pad;
};
// Strings and the id array travel as user addresses held in 64-bit integers, each with its length
// in a separate field. The pads keep every 64-bit field on a multiple of 8, for a total of 120
// bytes.
struct create {
  uint32_t owner, pad0;
  uint64_t peid;
  int32_t peid_len;
  uint32_t pad1;
  uint64_t eid;
  int32_t eid_len;
  uint32_t is_group;
  uint64_t pname;
  int32_t pname_len;
  uint32_t pad2;
  uint64_t name;
  int32_t name_len;
  uint32_t type;
  uint64_t target;
  int32_t target_len;
  uint32_t mode, uid, gid;
  int32_t n;
  uint32_t pad3;
  uint64_t targets;
  int32_t targets_len;
  uint16_t hint, pad4;
};
#pragma pack(pop)

// Packs direction, argument size, type letter and number into one value: R with number 0x19 and
// the 16-byte stripe gives 0x80106619.
#define IOC(dir, nr, size) ((unsigned long)(((dir) << 30) | ((size) << 16) | ('f' << 8) | (nr)))
#define R 2u
#define W 1u

// Prints the current errno, so it has to run before another call can overwrite it.
static int fail(void) {
  printf("err=%d\n", errno);
  return 1;
}

static int open_path(const char* path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) exit(fail());
  return fd;
}

static int get_entry(const char* path, struct entry* e) {
  int fd = open_path(path);
  memset(e, 0, sizeof(*e));
  int r = ioctl(fd, IOC(R, 0x1f, sizeof(*e)), e);
  close(fd);
  return r;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* cmd = argv[1];
  const char* path = argv[2];
  if (!strcmp(cmd, "handle-save")) {
    struct {
      struct file_handle h;
      unsigned char bytes[128];
    } fh;
    // On input this is the room for the handle; the call replaces it with the length used, which
    // then decides how many bytes are written to the file.
    fh.h.handle_bytes = 128;
    int mount_id;
    if (name_to_handle_at(AT_FDCWD, path, &fh.h, &mount_id, 0)) return fail();
    FILE* out = fopen(argv[3], "w");
    fwrite(&fh, sizeof(fh.h) + fh.h.handle_bytes, 1, out);
    fclose(out);
    printf("type=%d bytes=%u\n", fh.h.handle_type, fh.h.handle_bytes);
    return 0;
  }
  if (!strcmp(cmd, "handle-open")) {
    struct {
      struct file_handle h;
      unsigned char bytes[128];
    } fh;
    FILE* in = fopen(argv[3], "r");
    // A short read is expected, as the saved handle is usually smaller than the buffer; only a
    // missing header is refused.
    if (!in || fread(&fh, 1, sizeof(fh), in) < sizeof(fh.h)) return 2;
    fclose(in);
    int mfd = open(path, O_RDONLY | O_DIRECTORY);
    int fd = open_by_handle_at(mfd, &fh.h, O_RDONLY);
    if (fd < 0) return fail();
    struct stat st;
    fstat(fd, &st);
    char buf[64] = "";
    ssize_t n = S_ISREG(st.st_mode) ? read(fd, buf, sizeof(buf) - 1) : 0;
    // A failed read (-1) counts as empty data, and the read limit of 63 leaves room for this
    // terminator.
    buf[n > 0 ? n : 0] = 0;
    printf("ino=%llu dir=%d data=%s\n", (unsigned long long)st.st_ino, S_ISDIR(st.st_mode), buf);
    return 0;
  }
  // The commands below share this descriptor, so a path that cannot be opened gives status 1 even
  // when the command is unknown.
  int fd = open_path(path);
  if (!strcmp(cmd, "is")) {
    char b[8] = "xxxxxxx";
    if (ioctl(fd, IOC(R, 0x16, 6), b)) return fail();
    printf("%s\n", b);
  } else if (!strcmp(cmd, "version")) {
    int v = -1;
    if (ioctl(fd, IOC(R, 0x03, 8), &v)) return fail();
    printf("%d\n", v);
  } else if (!strcmp(cmd, "stripe")) {
    struct stripe s;
    // Fields the call leaves alone show up as all ones, for example num=65535.
    memset(&s, 0xff, sizeof(s));
    if (ioctl(fd, IOC(R, 0x19, sizeof(s)), &s)) return fail();
    printf("type=%u chunk=%u num=%u\n", s.type, s.chunk, s.num);
  } else if (!strcmp(cmd, "target")) {
    struct target t;
    memset(&t, 0, sizeof(t));
    t.index = (uint16_t)atoi(argv[3]);
    if (ioctl(fd, IOC(R, 0x1a, sizeof(t)), &t)) return fail();
    printf("index=%u id=%u node=%u name=%s\n", t.index, t.id, t.node, t.name);
  } else if (!strcmp(cmd, "copies")) {
    struct copies c;
    memset(&c, 0, sizeof(c));
    strcpy(c.slave_name, "untouched");
    c.index = (uint32_t)atoi(argv[3]);
    // Same number 0x1a as "target"; only the size, 536 against 262 bytes, tells the two commands
    // apart.
    if (ioctl(fd, IOC(R, 0x1a, sizeof(c)), &c)) return fail();
    printf("id=%u master=%u slave=%u mnode=%u snode=%u name=%s slave_name=%s\n", c.id, c.master, c.slave, c.master_node,
           c.slave_node, c.name, c.slave_name);
  } else if (!strcmp(cmd, "inode")) {
    struct inode_id i;
    memset(&i, 0, sizeof(i));
    // Copies at most 31 characters, so the zeroed last byte still ends the string.
    strncpy(i.eid, argv[3], sizeof(i.eid) - 1);
    if (ioctl(fd, IOC(R, 0x1e, sizeof(i)), &i)) return fail();
    printf("%llu\n", (unsigned long long)i.ino);
  } else if (!strcmp(cmd, "entry") || !strcmp(cmd, "dump")) {
    struct file_info f;
    memset(&f, 0xee, sizeof(f));
    const int dump = !strcmp(cmd, "dump");
    if (ioctl(fd, dump ? IOC(R, 0x21, sizeof(f)) : IOC(R, 0x1f, sizeof(f.e)), &f)) return fail();
    // The buffer was filled with 0xee, so the ends of both strings are set here before printing.
    f.e.peid[26] = f.e.eid[28] = 0;
    printf("owner=%u peid=%s eid=%s type=%u flags=%u", f.e.owner, f.e.peid, f.e.eid, f.e.type, f.e.flags);
    if (dump) printf(" s3=%u crtime=%llu", f.s3, (unsigned long long)f.crtime);
    printf("\n");
  } else if (!strcmp(cmd, "mountid")) {
    char b[256];
    if (ioctl(fd, IOC(R, 0x18, 256), b)) return fail();
    printf("%s\n", b);
  } else if (!strcmp(cmd, "cfg") || !strcmp(cmd, "rtcfg")) {
    static char b[4100];
    if (ioctl(fd, IOC(2u, !strcmp(cmd, "cfg") ? 0x14 : 0x17, 4100), b)) return fail();
    printf("%s\n", b);
  } else if (!strcmp(cmd, "mnt")) {
    static struct mnt_path m;
    if (ioctl(fd, IOC(2u, 0x20, sizeof(m)), &m)) return fail();
    printf("src=%s dest=%s\n", m.src, m.dest);
  } else if (!strcmp(cmd, "mkfile")) {
    struct mkfile m = {(uint64_t)(uintptr_t)argv[3], (uint32_t)strtoul(argv[4], 0, 8), (uint32_t)atoi(argv[5]),
                       (uint32_t)atoi(argv[6]), 0};
    if (ioctl(fd, IOC(W, 0x1b, sizeof(m)), &m)) return fail();
    printf("ok\n");
  } else if (!strcmp(cmd, "create")) {
    // create DIR DESCRIBED NAME TYPE MODE UID GID N ARRAYLEN [IDS...] [TARGET]
    struct entry p;
    // The parent's ids come from DESCRIBED while the ioctl goes to DIR, so the two may name
    // different directories.
    if (get_entry(argv[3], &p)) return fail();
    static char described[4096];
    // basename may modify its argument, so it works on a copy; pname points into that copy until
    // the ioctl.
    snprintf(described, sizeof(described), "%s", argv[3]);
    const char* pname = basename(described);
    int n = atoi(argv[9]);
    int arraylen = atoi(argv[10]);
    uint16_t ids[16] = {0};
    int k = 11;
    // Takes n + 1 ids, not n: with n = 2, arguments 11 to 13 are ids and 14 is the target. With n
    // of 0 or less none are taken, and argument 11 is the target.
    for (int i = 0; n > 0 && i <= n && k < argc && i < 16; i++) ids[i] = (uint16_t)atoi(argv[k++]);
    const char* target = k < argc ? argv[k] : NULL;
    struct create c;
    memset(&c, 0, sizeof(c));
    c.owner = p.owner;
    c.peid = (uintptr_t)p.peid;
    c.peid_len = (int32_t)strlen(p.peid);
    c.eid = (uintptr_t)p.eid;
    c.eid_len = (int32_t)strlen(p.eid);
    c.is_group = (p.flags & 2) != 0;
    c.pname = (uintptr_t)pname;
    c.pname_len = (int32_t)strlen(pname);
    c.name = (uintptr_t)argv[4];
    c.name_len = (int32_t)strlen(argv[4]);
    c.type = (uint32_t)atoi(argv[5]);
    c.mode = (uint32_t)strtoul(argv[6], 0, 8);
    c.uid = (uint32_t)atoi(argv[7]);
    c.gid = (uint32_t)atoi(argv[8]);
    c.n = n;
    c.targets = n ? (uintptr_t)ids : 0;
    // Passed on as given, not derived from n, so the length can disagree with the count.
    c.targets_len = arraylen;
    if (target) {
      c.target = (uintptr_t)target;
      c.target_len = (int32_t)strlen(target);
    }
    if (ioctl(fd, IOC(W, 0x1d, sizeof(c)), &c)) return fail();
    printf("ok\n");
  } else if (!strcmp(cmd, "raw")) {
    // An unknown command of the type letter, and the terminal ones.
    char b[64];
    // The command number is read as hexadecimal and sent unchanged, bypassing IOC.
    if (ioctl(fd, strtoul(argv[3], 0, 16), b)) return fail();
    printf("ok\n");
  } else {
    return 2;
  }
  return 0;
}
