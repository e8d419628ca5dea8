// mount.qelt: the helper mount(8) runs for "-t qelt" and for fstab lines of type qelt. It splits
// the options as mount(8) would for mount(2) and hands the mount to the running qeltd over its
// control socket, starting a qeltd when none runs. qeltd's answer is the type's error and the
// lines the mount logged; on a failure those lines go to our standard error, the failure's line
// names its cause, and we exit 32, as mount(8) does. A source already mounted on the point is
// refused so, before qeltd is asked.
//
// usage: mount.qelt SPEC DIR [-sfnvrw] [-o OPTIONS] [-t qelt[.TYPE]]
//   -t qelt.TYPE mounts the registered type TYPE instead of qelt (the tests' file system).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/lib/control.h"
#include "host/lib/mount_opts.h"

namespace {

// mount(8)'s exit codes.
constexpr int EX_USAGE_MOUNT = 1;
constexpr int EX_SYSERR = 2;
constexpr int EX_FAIL = 32;

void usage() { fprintf(stderr, "usage: mount.qelt SPEC DIR [-sfnvrw] [-o OPTIONS] [-t qelt[.TYPE]]\n"); }

// qeltd beside this helper's own file (its real path, so a link to it finds the right one).
std::string qeltd_path() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  std::string dir(self, (size_t)n);
  return dir.substr(0, dir.rfind('/')) + "/qeltd";
}

bool process_alive(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[512] = {};
  bool alive = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  const char* paren = strrchr(line, ')');
  return alive && paren && paren[1] == ' ' && paren[2] != 'Z' && paren[2] != 'X';
}

// Whether the comma-separated options name key (as "key" or "key=...").
bool has_option(const std::string& data, const char* key) {
  const size_t n = strlen(key);
  for (size_t at = 0; at <= data.size();) {
    size_t end = data.find(',', at);
    if (end == std::string::npos) end = data.size();
    if (end - at >= n && data.compare(at, n, key) == 0 && (end - at == n || data[at + n] == '=')) return true;
    at = end + 1;
  }
  return false;
}

// mountinfo writes a blank, tab, newline or backslash of a path as \ooo.
std::string mountinfo_unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A source as the client reads it: "qelt:/a//b/" and "qelt:/a/b" name one directory.
std::string source_key(const std::string& spec) {
  const size_t colon = spec.find(':');
  if (colon == std::string::npos) return spec;
  std::string out = spec.substr(0, colon + 1);
  for (size_t i = colon + 1; i < spec.size(); i++)
    if (spec[i] != '/' || out.back() != '/') out += spec[i];
  if (out.size() > colon + 2 && out.back() == '/') out.pop_back();
  return out;
}

// Whether a mount of fstype from spec already sits on dir (a second one would stack on it).
bool already_mounted(const std::string& fstype, const std::string& spec, const std::string& dir) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::istringstream in(line);
    std::string id, parent, dev, root, point, word, type, source;
    in >> id >> parent >> dev >> root >> point;
    while (in >> word && word != "-") {
    }
    if (!(in >> type >> source)) continue;
    if (type == fstype && mountinfo_unescape(point) == dir &&
        source_key(mountinfo_unescape(source)) == source_key(spec))
      return true;
  }
  return false;
}

// Past this a qeltd that starts begins a new log, the last one kept as qeltd.log.1, so the logs of
// many runs take at most twice this.
constexpr off_t k_log_rotate_bytes = 8 << 20;

// Starts qeltd in a session of its own (not our child: it outlives us), its output appended to
// the run directory's qeltd.log. Its pid, or -errno.
pid_t start_qeltd(const std::string& run_dir) {
  const std::string bin = qeltd_path();
  if (access(bin.c_str(), X_OK) != 0) return -ENOENT;
  const std::string log = run_dir + "/qeltd.log";
  struct stat st;
  if (stat(log.c_str(), &st) == 0 && st.st_size > k_log_rotate_bytes) (void)!rename(log.c_str(), (log + ".1").c_str());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  pid_t child = fork();
  if (child < 0) return -errno;
  if (child == 0) {
    setsid();
    pid_t daemon = fork();
    if (daemon == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      signal(SIGHUP, SIG_IGN);
      // A daemon keeps no caller's directory busy.
      if (chdir("/") != 0) _exit(127);
      execl(bin.c_str(), "qeltd", (char*)nullptr);
      _exit(127);
    }
    (void)!write(fds[1], &daemon, sizeof(daemon));
    _exit(daemon < 0 ? 1 : 0);
  }
  close(fds[1]);
  pid_t daemon = -1;
  bool got = read(fds[0], &daemon, sizeof(daemon)) == (ssize_t)sizeof(daemon);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return got && daemon > 0 ? daemon : -ECHILD;
}

// A connection to qeltd, starting one when none listens. The start lock keeps two helpers from
// starting two.
int connect_or_start(const std::string& run_dir, std::string* why) {
  const std::string sock = qelt_control_path(run_dir);
  int fd = qelt_control_connect(sock);
  if (fd >= 0) return fd;
  if (mkdir(run_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = "cannot make " + run_dir + ": " + strerror(errno);
    return -1;
  }
  int lock = open((run_dir + "/qeltd.start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *why = "cannot take " + run_dir + "/qeltd.start.lock: " + strerror(errno);
    if (lock >= 0) close(lock);
    return -1;
  }
  fd = qelt_control_connect(sock);
  if (fd < 0) {
    pid_t pid = start_qeltd(run_dir);
    if (pid < 0) {
      *why = "cannot start qeltd (" + qeltd_path() + "): " + strerror(-pid);
    } else {
      // The module's load comes first; give it a while.
      for (int i = 0; i < 3000 && fd < 0 && process_alive(pid); i++) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        fd = qelt_control_connect(sock);
      }
      if (fd < 0) *why = "qeltd did not come up (see " + run_dir + "/qeltd.log)";
    }
  }
  close(lock);
  return fd;
}

// The text of a kernel log line after its prefix ("qelt: warn (func:... pid:N): "), and its level.
bool log_line_text(const std::string& line, std::string* level, std::string* text) {
  const size_t open = line.find(": ");
  const size_t close = line.find("): ");
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  const size_t blank = line.find(' ', open + 2);
  *level = line.substr(open + 2, blank == std::string::npos ? std::string::npos : blank - open - 2);
  *text = line.substr(close + 3);
  return true;
}

// Lines that come with every failure, or with every mount, and so name no cause of their own.
bool says_no_cause(const std::string& text) {
  static const char* const k_generic[] = {
      "cancel to open file",
      "failed to init common objs",
      "failed to init func modules",
      "failed to init qelt client",
      "mount faild, please",
      "--**--failed to mount check",
      "--**-- mount failed, please recheck mgr ",
      "cancle to bind port",
  };
  for (const char* g : k_generic)
    if (text.rfind(g, 0) == 0) return true;
  return false;
}

// Why the mount failed, in words for the one who mounts, from the lines the mount logged: the
// causes that take some knowing of the client are told in full; any other failure is named by its
// first warning or error that is not one of the lines every failure logs. Empty when none is there.
std::string failure_cause(const std::string& log) {
  std::istringstream in(log);
  std::string first;
  for (std::string line; std::getline(in, line);) {
    std::string level, text;
    if (!log_line_text(line, &level, &text)) continue;
    if (text == "failed to find any usable NIC")
      return "the client found no network interface but loopback with an address to use (it skips loopback "
             "devices): it needs one with an IPv4 address (IPv6 for an IPv6 cluster), one that conn_ip_whitelist "
             "admits when that is set";
    int base = 0, end = 0;
    const size_t range = text.rfind(": ");
    if (text.rfind("failed to bind msg svr udp port ", 0) == 0 && range != std::string::npos &&
        sscanf(text.c_str() + range + 2, "%d-%d", &base, &end) == 2)
      return "no UDP port for the client's messages is free in " + std::to_string(base) + "-" +
             std::to_string(end - 1) +
             " (conn_client_port_udp_base and conn_client_port_udp_shift; each mount on this host holds one "
             "of them): give this mount another conn_client_port_udp_base in its configuration file";
    if (text.rfind("no management server answered at ", 0) == 0) return text;
    if (first.empty() && (level == "warn" || level == "error" || level == "crit") && !says_no_cause(text)) first = text;
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  std::string options, type = "qelt";
  unsigned long flags = 0;
  bool fake = false;
  int c;
  while ((c = getopt(argc, argv, "sfnvrwo:t:N:h")) != -1) {
    switch (c) {
      case 'o':
        if (!options.empty()) options += ',';
        options += optarg;
        break;
      case 't':
        type = optarg;
        break;
      case 'r':
        options = options.empty() ? "ro" : options + ",ro";
        break;
      case 'w':
        options = options.empty() ? "rw" : options + ",rw";
        break;
      case 'f':
        fake = true;
        break;
      case 's':
      case 'n':
      case 'v':
        break;
      case 'N':
        fprintf(stderr, "mount.qelt: -N is not supported\n");
        return EX_USAGE_MOUNT;
      default:
        usage();
        return EX_USAGE_MOUNT;
    }
  }
  if (argc - optind != 2) {
    usage();
    return EX_USAGE_MOUNT;
  }
  const std::string spec = argv[optind];
  if (type.rfind("qelt.", 0) == 0 && type.size() > 5)
    type = type.substr(5);
  else if (type != "qelt") {
    fprintf(stderr, "mount.qelt: not a qelt type: %s\n", type.c_str());
    return EX_USAGE_MOUNT;
  }
  char dir[PATH_MAX];
  struct stat st;
  if (!realpath(argv[optind + 1], dir) || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "mount.qelt: mount point %s is not a directory\n", argv[optind + 1]);
    return EX_FAIL;
  }
  std::string data;
  if (int err = qelt_split_mount_options(options, &flags, &data)) {
    fprintf(stderr, "mount.qelt: bad options '%s': %s\n", options.c_str(), strerror(-err));
    return EX_FAIL;
  }
  // The mount point is where the mount goes: named for the client unless the options name it (a
  // mount with no options at all still fails with the client's sample command line).
  if (!data.empty() && !has_option(data, "mnt_dest_path") && !strchr(dir, ','))
    data += std::string(",mnt_dest_path=") + dir;
  if (fake) return 0;
  if (getuid() != 0 && geteuid() != 0) {
    fprintf(stderr, "mount.qelt: only root can mount\n");
    return EX_FAIL;
  }

  // A network file system mounts once on a point, as mount(8) users expect of one (an fstab line
  // mounted twice would stack a second client on the first).
  if (already_mounted(type == "qelt" ? "fuse.qelt" : "fuse.qelt." + type, spec, dir)) {
    fprintf(stderr, "mount.qelt: %s: %s already mounted on %s.\n", dir, spec.c_str(), dir);
    return EX_FAIL;
  }

  const std::string run_dir = qelt_run_dir();
  std::string why;
  int fd = connect_or_start(run_dir, &why);
  if (fd < 0) {
    fprintf(stderr, "mount.qelt: %s\n", why.c_str());
    return EX_SYSERR;
  }
  std::string answer;
  const std::string request = qelt_control_join({"mount", type, spec, dir, std::to_string(flags), data});
  if (!qelt_control_send(fd, request, true) || !qelt_control_receive(fd, &answer, 1 << 20)) {
    fprintf(stderr, "mount.qelt: qeltd did not answer\n");
    close(fd);
    return EX_SYSERR;
  }
  close(fd);
  std::vector<std::string> fields = qelt_control_split(answer);
  if (fields.size() != 2) {
    fprintf(stderr, "mount.qelt: qeltd answered something else\n");
    return EX_SYSERR;
  }
  int err = atoi(fields[0].c_str());
  if (err) {
    fputs(fields[1].c_str(), stderr);
    const std::string cause = failure_cause(fields[1]);
    fprintf(stderr, "mount.qelt: mounting %s on %s failed: %s%s%s\n", spec.c_str(), dir, strerror(err),
            cause.empty() ? "" : ": ", cause.c_str());
    return EX_FAIL;
  }
  return 0;
}
