// devcluster's namespace: entries, directory entries with their listing cookies, extended
// attributes and the entry-id counter, kept in one SQLite database so that a restart of the
// program loses nothing that was acknowledged. The metadata servers of one mirror group share one
// store. Every statement binds its values; no text from a request is ever part of SQL.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "source/common/net/msg/ops_state.h"
#include "source/common/storage/entry_info.h"

struct sqlite3;
struct sqlite3_stmt;

namespace devcluster {

struct meta_time {
  int64_t sec = 0, nsec = 0;
};

struct meta_entry {
  std::string eid;
  uint32_t type = 0;
  uint32_t mode = 0;  // file type and permission bits
  uint32_t uid = 0, gid = 0;
  uint32_t nlink = 1;  // names that refer to a file; directories count 2 + subdirectories
  uint64_t size = 0;   // size set by truncate or setattr (the chunk files may give more)
  meta_time atime, mtime, ctime, btime;
  uint64_t version = 0;
  uint64_t project_id = 0;
  uint32_t stripe_type = 0;  // PATTERN_STRIPE_RAID0 or _MIRROR; 0 for directories
  uint32_t chunk_size = 0;
  std::vector<uint16_t> targets;  // target ids (RAID0) or storage mirror group ids (MIRROR)
};

struct meta_dirent {
  std::string name;
  std::string eid;
  uint32_t type;
  int64_t cookie;  // position to resume after this entry; grows with every name made
};

class meta_store {
 public:
  meta_store() = default;
  ~meta_store();
  meta_store(const meta_store&) = delete;
  meta_store& operator=(const meta_store&) = delete;

  // Opens or creates the database at path, with the root directory; false with a reason.
  // `eid_first` is the first number of every entry id it makes (non-zero).
  bool open(const std::string& path, uint32_t eid_first, uint32_t root_mode, std::string* err);
  void close();

  // A name is one path component: 1 to 255 bytes, no '/', no NUL, not "." or "..".
  static uint32_t check_name(const char* name, size_t len);
  // Whether text is an entry id of the form "%X%04X%08X" with a non-zero first number (or the
  // root's id when root_ok): the only texts that may name a chunk file.
  static bool valid_eid(const char* text, size_t len, bool root_ok);

  bool get(const std::string& eid, meta_entry* out);
  uint32_t lookup(const std::string& parent, const std::string& name, meta_entry* out);
  // The directory that holds a name of eid, and that name ("" for the root); false when none.
  bool parent_of(const std::string& eid, std::string* parent, std::string* name);

  // Makes a new entry from tmpl (type, mode, ids, times, pattern) under parent. An existing name
  // gives QELT_STATUS_EXISTS and, in *out, the existing entry.
  uint32_t create(const std::string& parent, const std::string& name, const meta_entry& tmpl, meta_entry* out);
  // Many names from one template in one transaction: all of them or, at the first failure, none.
  uint32_t create_many(const std::string& parent, const std::vector<std::string>& names, const meta_entry& tmpl);
  // Removes a name. want_dir: the name must be an empty directory (rmdir), else not a
  // directory (unlink). *removed gets the entry as it is after the removal (nlink 0 when no name
  // is left). With in_use, a file that lost its last name and is not in use goes in the same
  // transaction (*dropped set), which saves the commit of a drop() after it.
  uint32_t remove(const std::string& parent, const std::string& name, bool want_dir, meta_entry* removed,
                  const std::function<bool(const std::string& eid)>& in_use = nullptr, bool* dropped = nullptr);
  // POSIX rename: a replaced target comes back in *replaced (nlink after the replacement) with
  // *had_replaced set.
  uint32_t rename(const std::string& src_parent, const std::string& old_name, const std::string& dst_parent,
                  const std::string& new_name, meta_entry* replaced, bool* had_replaced);
  uint32_t link(const std::string& eid, const std::string& parent, const std::string& name);
  // Writes every field of e back (the pattern and type stay as created).
  uint32_t update(const meta_entry& e);
  // A file moved to other targets (a migration): the new target list, and a new version.
  uint32_t move_targets(const std::string& eid, const std::vector<uint16_t>& targets);
  // Drops an entry without names (after its last close).
  void drop(const std::string& eid);
  // Entries that lost their last name while open; a start finds none still in use.
  std::vector<std::string> orphans();
  // Entries of the namespace, the root included.
  uint64_t entry_count();
  // Files whose pattern is a mirror over the storage mirror group (their chunk files are the
  // group's to keep equal on both members).
  std::vector<std::string> mirrored_over(uint16_t group);

  // Up to max names of a directory after the cookie, in cookie order.
  uint32_t list(const std::string& dir, int64_t after, uint32_t max, std::vector<meta_dirent>* out);
  // The same names as the list reply carries them: per name its cookie (8 bytes, little
  // endian) and its type (one byte), and its entry id and its name, each with its NUL.
  struct listing_batch {
    std::string cookies, types, eids, names;
    uint32_t count = 0;
    int64_t last = 0;  // the cookie of the last name, when there is one
  };
  // Served from the names read for the directory's last batches while no transaction has begun
  // since, so that reading a directory again does not read its rows again.
  uint32_t list_batch(const std::string& dir, int64_t after, uint32_t max, listing_batch* out);

  uint32_t xattr_get(const std::string& eid, const std::string& name, std::string* value);
  // Several of an entry's xattrs in one query: values[i] gets names[i]'s value, or stays empty
  // when the entry has none of that name.
  void xattrs_get(const std::string& eid, const std::vector<std::string>& names, std::vector<std::string>* values);
  // flags: 1 create only, 2 replace only (the VFS flags).
  uint32_t xattr_set(const std::string& eid, const std::string& name, const std::string& value, uint32_t flags);
  uint32_t xattr_remove(const std::string& eid, const std::string& name);
  uint32_t xattr_list(const std::string& eid, std::vector<std::string>* names);
  // The answers of numbered requests, by client node and number, so that a resend after a
  // restart of the program gets the answer the first run gave instead of running again. Only
  // about the latest `keep` stay.
  struct stored_answer {
    uint32_t client;
    uint64_t seq;
    uint16_t op;
    std::vector<char> data;
  };
  bool answer_put(const stored_answer& a, size_t keep);
  std::vector<stored_answer> answers(size_t keep);  // oldest first
  // Test fault: the next `times` answers are not stored, as when the program stops just before
  // storing them.
  void fault_answer_put(int times);

  // A request whose answer is stored, on this thread: its changes commit only with its answer,
  // so that a stop of the program leaves both or neither (a resend after a restart then either
  // gets the answer or runs the request as the first time). Between its first change and the end
  // the store is the request's alone.
  class answer_scope {
   public:
    // fail_rc: the request runs again after the commit of its changes and answer failed with
    // this code: every change of it fails so.
    explicit answer_scope(meta_store& store, int fail_rc = 0);
    ~answer_scope();  // a change without an answer (none came) commits on its own
    answer_scope(const answer_scope&) = delete;
    answer_scope& operator=(const answer_scope&) = delete;
    // Stores the answer with the request's changes; false when they could not be committed: none
    // of them stayed, and the request is to run again in a scope of failure_rc(), to answer
    // the failure.
    bool finish(const stored_answer& a, size_t keep);
    int failure_rc() const { return fail_rc_; }

   private:
    friend class meta_store;
    meta_store* store_;
    answer_scope* prev_;
    int fail_rc_;
    std::unique_lock<std::recursive_mutex> held_;  // while a change waits for the answer
    std::vector<std::function<void()>> after_;     // run once committed
    std::vector<std::function<void()>> undo_;      // run once rolled back
  };
  // Runs fn once the changes this thread made are committed: at once, or at the end of its
  // request's answer scope (not at all when they are rolled back). For removals of chunk files,
  // which must not go before the entry that names them.
  void after_commit(std::function<void()> fn);
  // Runs fn if the changes this thread's request holds open are rolled back (its handles of the
  // open files it made go with them).
  void if_rolled_back(std::function<void()> fn);
  // A client id that no run of the program on this store handed out before (the first above 1000
  // and above every client with a stored answer), so that an answer kept for one client is never
  // given to another; 0 when the store cannot record it.
  uint32_t next_client_id();
  // This run's number, one more than the last run's; 0 when the store cannot record it.
  uint64_t next_run();

 private:
  struct stmt;
  struct txn;
  bool exec(const char* sql);
  // The status of a change whose statement failed: no space when the disk (or the database's
  // page limit) was full, else an internal error.
  uint32_t failed();
  int last_rc_ = 0;
  uint32_t create_in_txn(const std::string& parent, const std::string& name, const meta_entry& tmpl, meta_entry* out);
  bool load(const std::string& eid, meta_entry* out);
  // Puts a committed entry into the cache (nullopt: drops it); a full cache starts again empty.
  void cache_put(const std::string& eid, const std::optional<meta_entry>& e);
  static constexpr size_t k_cached_entries = 1u << 16;
  bool store(const meta_entry& e, bool insert);
  bool dirent_find(const std::string& parent, const std::string& name, std::string* eid, uint32_t* type);
  // Deletes an entry's row and its xattrs (inside the caller's transaction).
  bool erase(const std::string& eid);
  int64_t next_counter(const char* key);
  // The numbers of a reserved block still to hand out, by counter.
  struct counter_block {
    int64_t next = 1, last = 0;
  };
  static constexpr int64_t k_counter_block = 1024;
  // Blocks reserved by a transaction that did not commit go with it.
  void forget_blocks() {
    if (blocks_in_txn_) counters_.clear();
    blocks_in_txn_ = false;
  }
  uint32_t count_children(const std::string& dir, bool dirs_only);
  bool is_ancestor(const std::string& anc, const std::string& eid);
  void touch_dir(const std::string& dir, int delta_subdirs);

  // Recursive: a request's changes held open for its answer keep it across the store's calls.
  std::recursive_mutex mu_;
  bool held_open_ = false;  // a transaction waits for its request's answer (under mu_)
  int answer_faults_ = 0;
  bool commit_open();
  bool end_held(answer_scope* sc, const stored_answer* a, size_t keep);
  bool answer_insert(const stored_answer& a, size_t keep);
  sqlite3* db_ = nullptr;
  std::map<std::string, struct sqlite3_stmt*> cache_;  // idle prepared statements by their text
  uint32_t eid_first_ = 1;
  // Committed entries by id, read far more often than written (every lookup reads the
  // directory and the entry). Changes of an open transaction wait in txn_changes_ (nullopt: the
  // entry is gone) and reach the cache at its commit.
  std::unordered_map<std::string, meta_entry> entries_;
  std::unordered_map<std::string, std::optional<meta_entry>> txn_changes_;
  bool in_txn_ = false;

  // The names of a directory read lately: every name with a cookie in (start, last], in cookie
  // order, as they stood when no more than `txns` transactions had begun.
  struct listing_window {
    uint64_t txns = 0;
    int64_t start = 0, last = 0;
    bool complete = false;  // no name comes after last
    std::vector<int64_t> cookies;
    std::vector<size_t> eid_at, name_at;  // where each name's texts begin in eids and names
    std::string types, eids, names;
    uint64_t used = 0;
  };
  static constexpr size_t k_listing_dirs = 8;
  static constexpr size_t k_listing_rows = 1u << 16;  // past them a window starts again
  listing_window& listing_window_for(const std::string& dir, int64_t after);
  uint64_t txns_begun_ = 0;  // a window read before the latest of them is stale
  uint64_t listing_uses_ = 0;
  std::unordered_map<std::string, listing_window> listings_;
  std::map<std::string, counter_block> counters_;
  bool blocks_in_txn_ = false;  // the open transaction reserved a block
};

}  // namespace devcluster
