/*
 * Walks the option text once, word by word, and checks each word against a flag table and two word
 * lists; what matches none of them is joined again into the output text. Flag changes go straight
 * into the caller's *flags, so after a refused word both outputs may hold the work of earlier
 * words.
 */
#include "host/lib/mount_opts.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

namespace {

struct flag_word {
  const char* word;
  unsigned long bit;
  // False for a word that clears the bit, as rw does with MS_RDONLY.
  bool set;
};

const flag_word FLAG_WORDS[] = {
    {"ro", MS_RDONLY, true},
    {"rw", MS_RDONLY, false},
    {"nosuid", MS_NOSUID, true},
    {"suid", MS_NOSUID, false},
    {"nodev", MS_NODEV, true},
    {"dev", MS_NODEV, false},
    {"noexec", MS_NOEXEC, true},
    {"exec", MS_NOEXEC, false},
    {"sync", MS_SYNCHRONOUS, true},
    {"async", MS_SYNCHRONOUS, false},
    {"dirsync", MS_DIRSYNC, true},
    {"mand", MS_MANDLOCK, true},
    {"nomand", MS_MANDLOCK, false},
    {"noatime", MS_NOATIME, true},
    {"atime", MS_NOATIME, false},
    {"nodiratime", MS_NODIRATIME, true},
    {"diratime", MS_NODIRATIME, false},
    {"relatime", MS_RELATIME, true},
    {"norelatime", MS_RELATIME, false},
    {"strictatime", MS_STRICTATIME, true},
    {"nostrictatime", MS_STRICTATIME, false},
    {"lazytime", MS_LAZYTIME, true},
    {"nolazytime", MS_LAZYTIME, false},
    {"silent", MS_SILENT, true},
    {"loud", MS_SILENT, false},
};

// mount(8)'s own words: they never reach the file system.
const char* const OWN_WORDS[] = {"defaults", "auto",    "noauto", "user",    "nouser",  "users",
                                 "owner",    "noowner", "group",  "nogroup", "_netdev", "nofail"};

const char* const REFUSED_WORDS[] = {"remount", "bind", "rbind", "move"};

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int qelt_split_mount_options(const std::string& text, unsigned long* flags, std::string* data) {
  data->clear();
  // The longest text accepted is 4095 bytes, which leaves room for a terminating NUL in the page.
  if (text.size() >= 4096) return -EINVAL;
  size_t at = 0;
  while (at <= text.size()) {
    // A comma inside double quotes belongs to the value.
    size_t end = at;
    // The quotes stay in the word, and an unclosed one takes the rest of the text into it.
    bool quoted = false;
    while (end < text.size() && (quoted || text[end] != ',')) {
      if (text[end] == '"') quoted = !quoted;
      end++;
    }
    std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    bool used = false;
    for (const flag_word& f : FLAG_WORDS)
      if (word == f.word) {
        *flags = f.set ? (*flags | f.bit) : (*flags & ~f.bit);
        used = true;
      }
    for (const char* w : OWN_WORDS) used = used || word == w;
    for (const char* w : REFUSED_WORDS)
      if (word == w) return -EINVAL;
    // Flag words match only whole, so "ro=1" is kept as data, while these two match by prefix.
    if (used || starts_with(word, "x-") || starts_with(word, "comment=")) continue;
    // "ro,a=1,,x-b,c" gives "a=1,c": dropped and empty words leave no stray comma.
    if (!data->empty()) *data += ',';
    *data += word;
  }
  return 0;
}
