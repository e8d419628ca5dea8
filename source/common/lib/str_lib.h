// String helpers used by configuration parsing, path handling and message building, and the
// counting and size-text helpers. Every string result is a new allocation the caller frees.
#pragma once

#include <cstdarg>

#include "kernel/types.h"
#include "source/common/lib/plist.h"

struct file;

// Appends each non-empty field of str, split at every sep, to the list (fields are not trimmed).
void str_lib_explode(const char* str, char sep, str_cpy_list* list);
// A copy without leading and trailing blanks, tabs, line feeds and carriage returns.
char* str_lib_trim_dup(const char* str);
// A copy with every blank (' ') removed.
char* str_lib_dup_and_del_space(const char* str);
// A normalised directory path: starts and ends with "/", runs of "/" collapsed. With
// stop_at_blank, leading blanks and tabs are skipped and the path ends at the next one.
// None for an absent or empty string.
char* str_lib_dir_path_dup(const char* str, bool stop_at_blank);
// The formatted text in a buffer of exactly its length plus one.
char* str_lib_kasprintf(const char* fmt, ...) __printf(1, 2);
char* str_lib_vkasprintf(const char* fmt, va_list args);
// Reads one line at the file's own position into buf (n >= 1 bytes), without its line feed and
// always NUL-terminated; a longer line is cut to n - 1 bytes and its rest consumed. True at a
// line feed or at the end of the file (which also sets *eof); false on a read error.
bool str_lib_read_one_line_from_file(struct file* file, char* buf, size_t n, bool* eof);
#define STR_LIB_READ_CHUNK 512

// Number of occurrences of c in str; all ones for an absent string.
u32 _strnchr(const char* str, char c);
// Number of "/" in the path (its depth); all ones for an absent path.
u32 get_dir_layers(const char* path);
// A byte count with three significant digits and a unit: units 0 decimal ("1.50 MB"), 1 the
// 1024-based ones ("1.43 MiB").
void qelt_string_get_size(u64 value, int units, char* buf, int buf_len);
// Both byte counts as decimal size texts ("1.50 MB").
void get_bps_str(u64 first, u64 second, char* first_buf, char* second_buf, int buf_len);
// What a log line shows for a kernel pointer: a keyed 32-bit hash (print it with "%016llx"),
// so that log readers never learn real addresses. Stable within one run.
u64 str_lib_kptr_hash(const void* ptr);
// A text from the network as a log line may show it: control characters (below 0x20 and 0x7f)
// and backslashes as "\xNN", so that it can neither end the line nor fake another. Written into
// buf (size >= 1), cut where it would not fit; returns buf. None shows as "(null)".
#define STR_LIB_ESCAPE_LEN 256
const char* str_lib_escape(const char* str, char* buf, size_t size);
// The decimal size text without blanks and "B" ("1.50M", "999").
void int64_to_human_str(u64 bytes, char* buf, int buf_len);
