#!/usr/bin/env bash
# What a user does every day, timed on tmpfs, on the qelt mounts and on libfuse's pass-through
# example in one run, run after run in turn: `ls -lR` of a tree of 20,000 files (200 directories of
# 100 small files) warm and after `echo 3 > drop_caches`, `find TREE -newer REF`, `du -s` and a
# stat of every file (warm and after drop_caches) of that tree, `cp -a` of the tree and `rm -rf` of
# the copy, `git status` in a clone of this repository and `tar x` of about 100 MiB of headers
# from /usr/include. What each file system answered is checked once against tmpfs's answer (the
# names listed, the files found, a clean status, every extracted or copied byte). Prints a
# Markdown table of the times and of their ratios to tmpfs's (tmpfs time / file system time, run
# by run: 1.0 is tmpfs speed, higher is better) and, for each qelt mount, qeltd's CPU per FUSE
# request, its FUSE requests per file and the cluster's server requests per file. Started by
# bench/run.sh once its mounts are up (`bash bench/run.sh day` runs only this).
#   usage: bench/user_day.sh WORKDIR REPO QELTD_PID QELTD_BIN QELTD_RUN_DIR tmpfs=DIR qelt=DIR
#          [qelt-pc=DIR] [qelt-device=DIR] [pass-through=DIR]   (the qeltd serving the qelt mounts:
#          its pid, binary and run directory; names beginning with "qelt" are qelt mounts, each in a
#          directory of its own below DIR, as several may mount the same cluster)
# Settings (environment): QELT_BENCH_DAY_RUNS timed runs of each operation (5), QELT_BENCH_QUICK=1
# a small tree (20 directories), 10 MiB of headers and 2 runs; QELT_DAY_PT_NOFILE the
# pass-through's open-file limit (it holds a descriptor for every inode the kernel keeps: below
# the tree's size it gets no tree, and its tree rows say so); QELT_DAY_DC_LOG devcluster's output,
# its commands written to descriptor 9 (bench/run.sh's fifo): server requests are counted through
# its "requests" command, n/a without it; QELT_DAY_QELTD="NAME=PID:RUN_DIR ..." the qelt mounts
# that another qeltd serves (qelt-device: the one on /dev/fuse), the rest QELTD_PID's.
set -euo pipefail
W=$1 REPO=$2 QPID=$3 QELTD=$4 QRUN=$5
shift 5
NAMES=() DIRS=()
for a in "$@"; do
  NAMES+=("${a%%=*}")
  DIRS+=("${a#*=}")
done
# Each qelt mount's qeltd: its pid and run directory, by name.
declare -A QPID_OF QRUN_OF
for a in ${QELT_DAY_QELTD:-}; do
  v=${a#*=}
  QPID_OF[${a%%=*}]=${v%%:*}
  QRUN_OF[${a%%=*}]=${v#*:}
done
# The day's files on each file system: a directory named after it, so that mounts of one cluster
# never share them.
DAY=()
for k in "${!NAMES[@]}"; do DAY[k]=${DIRS[$k]}/day-${NAMES[$k]}; done
[ "${NAMES[0]}" = tmpfs ] || { echo "user_day.sh: the first file system is tmpfs (the ratios' numerator)" >&2; exit 2; }
if [ "${QELT_BENCH_QUICK:-0}" = 1 ]; then
  NDIRS=20 TAR_MIB=10 RUNS=${QELT_BENCH_DAY_RUNS:-2}
else
  NDIRS=200 TAR_MIB=100 RUNS=${QELT_BENCH_DAY_RUNS:-5}
fi
PER_DIR=100
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
REC=$W/day.rec
: >"$REC"
status=0
fail() {
  echo "user_day.sh: $*" >&2
  echo "$*" >>"$W/day.fail"
  status=1
}
: >"$W/day.fail"

# qeltd_ticks NAME: the CPU ticks so far of the qeltd serving NAME.
qeltd_ticks() {
  local s
  read -r s <"/proc/${QPID_OF[$1]:-$QPID}/stat" || { echo 0; return; }
  s=${s##*) }
  # utime and stime: fields 14 and 15 of the whole line, 12 and 13 after the name.
  set -- $s
  echo $((${12} + ${13}))
}
# The FUSE requests the qeltd serving NAME has read so far, "opcode count" a line, then its channel's.
fuse_requests() { QELT_RUN_DIR=${QRUN_OF[$1]:-$QRUN} "$QELTD" fuse-requests 2>/dev/null || true; }
# The requests devcluster's servers answered so far, or nothing: its "requests" command goes to
# descriptor 9 and its answer line ("requests: N") appears in its log.
server_requests() {
  [ -n "${QELT_DAY_DC_LOG:-}" ] && { true >&9; } 2>/dev/null || return 0
  local before i
  before=$(grep -c '^requests: ' "$QELT_DAY_DC_LOG" || true)
  echo requests >&9
  for ((i = 0; i < 200; i++)); do
    if [ "$(grep -c '^requests: ' "$QELT_DAY_DC_LOG" || true)" -gt "$before" ]; then
      grep '^requests: ' "$QELT_DAY_DC_LOG" | tail -1 | cut -d' ' -f2
      return 0
    fi
    sleep 0.01
  done
}
mkdir -p "$W/day.req"
# timed OP NAME RUN COMMAND...: one run of the command, its wall time and (on a qelt mount)
# qeltd's CPU, its FUSE requests and the servers' requests recorded; the command's output goes to
# /dev/null unless it redirects it.
timed() {
  local op=$1 name=$2 run=$3 c0 c1 t0 t1 s0= s1= ok=1
  shift 3
  if [[ $name == qelt* ]]; then
    fuse_requests "$name" >"$W/day.req/$op.$name.$run.0"
    s0=$(server_requests)
  fi
  c0=$(qeltd_ticks "$name")
  t0=$EPOCHREALTIME
  "$@" >/dev/null || ok=0
  t1=$EPOCHREALTIME
  c1=$(qeltd_ticks "$name")
  if [[ $name == qelt* ]]; then
    s1=$(server_requests)
    fuse_requests "$name" >"$W/day.req/$op.$name.$run.1"
  fi
  [ $ok = 1 ] || fail "$op on $name failed (run $run)"
  local srv=-1
  [ -z "$s0" ] || [ -z "$s1" ] || srv=$((s1 - s0))
  echo "$op $name $run $t0 $t1 $((c1 - c0)) $ok $srv" >>"$REC"
}
drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

# ---- set up, untimed: the tree, its reference time, a clone of the repository, the tarball ----
TAR=$W/day-headers.tar
find /usr/include \( -type f -o -type l \) -printf '%s %P\n' | LC_ALL=C sort -k2 |
  awk -v lim=$((TAR_MIB << 20)) 'sum < lim { sum += $1; sub(/^[0-9]+ /, ""); print }' >"$W/day-headers.list"
tar cf "$TAR" -C /usr/include -T "$W/day-headers.list"
TAR_FILES=$(wc -l <"$W/day-headers.list")
TAR_BYTES=$(tar tvf "$TAR" | awk '{ s += $3 } END { print s }')

mk_tree() {
  local t=$1 i j
  mkdir "$t"
  for ((i = 0; i < NDIRS; i++)); do
    mkdir "$t/d$i"
    for ((j = 0; j < PER_DIR; j++)); do printf 'file %d of directory %d\n' "$j" "$i" >"$t/d$i/f$j"; done
  done
}
# The pass-through holds a descriptor for every inode the kernel keeps: during `cp -a` that is the
# tree twice and the clone. Where its limit is lower, every file system gets a tree that fits it
# (the same tree for all, so the rows stay side by side), down to 8,000 files; below that the
# pass-through gets no tree (TREE[k] = 0) and its tree rows say n/a.
PT_NOFILE=${QELT_DAY_PT_NOFILE:-}
if [ -n "$PT_NOFILE" ] && [[ " ${NAMES[*]} " == *" pass-through "* ]]; then
  fit=$(((PT_NOFILE - 3000) / (2 * (PER_DIR + 1))))
  if [ "$fit" -lt "$NDIRS" ] && [ "$fit" -ge $((8000 / PER_DIR)) ]; then NDIRS=$fit; fi
fi
TREE=() NO_TREE=""
for k in "${!NAMES[@]}"; do
  TREE[k]=1
  if [ "${NAMES[$k]}" = pass-through ] && [ -n "$PT_NOFILE" ] &&
    [ "$PT_NOFILE" -lt $((2 * (NDIRS * PER_DIR + NDIRS) + 3000)) ]; then
    TREE[k]=0 NO_TREE=$PT_NOFILE
  fi
done
for k in "${!NAMES[@]}"; do
  d=${DAY[k]}
  echo "  ${NAMES[$k]}: $([ "${TREE[k]}" = 1 ] && echo "a tree of $((NDIRS * PER_DIR)) files and ")a clone of $REPO" >&2
  rm -rf "$d"
  mkdir -p "$d"
  t0=$EPOCHREALTIME
  [ "${TREE[k]}" = 0 ] || mk_tree "$d/tree"
  t1=$EPOCHREALTIME
  git clone -q --no-hardlinks "$REPO" "$d/repo" || fail "git clone into ${NAMES[$k]} failed"
  [ "${TREE[k]}" = 0 ] || echo "setup ${NAMES[$k]} 0 $t0 $t1 0 1" >>"$REC"
done
# Changes after the reference time: the first file of every directory, a second later (so even a
# file system that keeps whole seconds tells them apart).
for k in "${!NAMES[@]}"; do touch "${DAY[k]}/ref"; done
sleep 1.1
for k in "${!NAMES[@]}"; do [ "${TREE[k]}" = 0 ] || touch "${DAY[k]}/tree"/d*/f0; done

# ---- what each file system answers, once, against tmpfs ----
for k in "${!NAMES[@]}"; do
  d=${DAY[k]} n=${NAMES[$k]}
  if [ "${TREE[k]}" = 1 ]; then
    (cd "$d/tree" && ls -R | md5sum) >"$W/day.ls.$n" || fail "ls -R of the tree on $n failed"
    (find "$d/tree" -newer "$d/ref" | wc -l) >"$W/day.find.$n" || fail "find -newer on $n failed"
  else
    cp "$W/day.ls.tmpfs" "$W/day.ls.$n"
    cp "$W/day.find.tmpfs" "$W/day.find.$n"
  fi
  # The first status after a clone may rewrite the index; what it says must be "clean".
  (cd "$d/repo" && git status --porcelain) >"$W/day.git.$n" 2>&1 || fail "git status on $n failed"
  [ ! -s "$W/day.git.$n" ] || fail "git status on $n: the clone is not clean: $(head -3 "$W/day.git.$n")"
  [ "$k" = 0 ] && continue
  cmp -s "$W/day.ls.tmpfs" "$W/day.ls.$n" || fail "ls -R of the tree on $n differs from tmpfs's"
  cmp -s "$W/day.find.tmpfs" "$W/day.find.$n" ||
    fail "find -newer on $n found $(cat "$W/day.find.$n") files, tmpfs $(cat "$W/day.find.tmpfs")"
done
[ "$(cat "$W/day.find.tmpfs")" = "$NDIRS" ] || fail "find -newer on tmpfs found $(cat "$W/day.find.tmpfs") files, not $NDIRS"
# The files of the tree, by their names below it, for the stats.
for ((i = 0; i < NDIRS; i++)); do for ((j = 0; j < PER_DIR; j++)); do echo "d$i/f$j"; done; done >"$W/day.files"

# ---- the timed runs: each operation RUNS times, the file systems in turn within a run ----
in_dir() { (cd "$1" && shift && "$@"); }
tar_digest() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum | md5sum); }
stat_all() { in_dir "$1" xargs -a "$W/day.files" stat --format=%s; }
for op in ls_warm ls_cold find du stat_warm stat_cold cp_a rm_rf git_status tar_x; do
  echo "  $op: $RUNS runs on ${NAMES[*]}" >&2
  for ((r = 1; r <= RUNS; r++)); do
    for k in "${!NAMES[@]}"; do
      d=${DAY[k]} n=${NAMES[$k]}
      [ "${TREE[k]}" = 1 ] || [[ $op == git_status || $op == tar_x ]] || continue
      case $op in
        # Warm: right after the same command, untimed, as a user who runs it again.
        ls_warm)
          ls -lR "$d/tree" >/dev/null 2>&1 || true
          timed $op "$n" $r ls -lR "$d/tree"
          ;;
        ls_cold)
          drop_caches
          timed $op "$n" $r ls -lR "$d/tree"
          ;;
        find)
          find "$d/tree" -newer "$d/ref" >/dev/null 2>&1 || true
          timed $op "$n" $r find "$d/tree" -newer "$d/ref"
          ;;
        du)
          du -s "$d/tree" >/dev/null 2>&1 || true
          timed $op "$n" $r du -s "$d/tree"
          ;;
        stat_warm)
          stat_all "$d/tree" >/dev/null 2>&1 || true
          timed $op "$n" $r stat_all "$d/tree"
          ;;
        stat_cold)
          drop_caches
          timed $op "$n" $r stat_all "$d/tree"
          ;;
        cp_a)
          rm -rf "$d/copy" || fail "rm -rf of the copy on $n failed"
          timed $op "$n" $r cp -a "$d/tree" "$d/copy"
          if [ "$r" = 1 ]; then
            tar_digest "$d/copy" >"$W/day.cp.$n" || fail "reading the copy back on $n failed"
            [ "$k" = 0 ] || cmp -s "$W/day.cp.tmpfs" "$W/day.cp.$n" || fail "the copy cp -a made on $n differs from tmpfs's"
          fi
          ;;
        rm_rf)
          [ -d "$d/copy" ] || cp -a "$d/tree" "$d/copy" || fail "cp -a of the tree on $n failed"
          timed $op "$n" $r rm -rf "$d/copy"
          [ ! -e "$d/copy" ] || fail "rm -rf on $n left the copy"
          ;;
        git_status)
          in_dir "$d/repo" git status >/dev/null 2>&1 || true
          timed $op "$n" $r in_dir "$d/repo" git status
          ;;
        tar_x)
          rm -rf "$d/x" || fail "rm -rf of the extracted files on $n failed"
          mkdir "$d/x"
          timed $op "$n" $r tar xf "$TAR" -C "$d/x"
          if [ "$r" = 1 ]; then
            tar_digest "$d/x" >"$W/day.tar.$n" || fail "reading the extracted files back on $n failed"
            [ "$k" = 0 ] || cmp -s "$W/day.tar.tmpfs" "$W/day.tar.$n" || fail "the files tar extracted on $n differ from tmpfs's"
          fi
          rm -rf "$d/x" || fail "rm -rf of the extracted files on $n failed"
          ;;
      esac
    done
  done
done
LOAD1=$(cut -d' ' -f1-3 /proc/loadavg)
# The channel each qelt mount is served on, as its qeltd says ("channel ring|device MOUNTPOINT").
for k in "${!NAMES[@]}"; do
  [[ ${NAMES[$k]} == qelt* ]] || continue
  fuse_requests "${NAMES[$k]}" | awk -v m="${DIRS[$k]}" '$1 == "channel" && $3 == m { print $2 }' \
    >"$W/day.req/channel.${NAMES[$k]}"
done

python3 - "$REC" "$W/day.fail" "$((NDIRS * PER_DIR))" "$NDIRS" "$TAR_FILES" "$TAR_BYTES" "$RUNS" \
  "$(git -C "$REPO" ls-files | wc -l)" "$LOAD0" "$LOAD1" "$(nproc)" "$(getconf CLK_TCK)" "$W/day.req" "$NO_TREE" \
  "$PT_NOFILE" "${NAMES[@]}" <<'PY'
import os, re, statistics, sys
a = sys.argv
rec, failed, files, ndirs, tar_files, tar_bytes, runs, tracked = a[1], a[2], int(a[3]), int(a[4]), int(a[5]), int(a[6]), int(a[7]), int(a[8])
load0, load1, cpus, hz, req_dir, no_tree, pt_nofile, names = a[9], a[10], a[11], int(a[12]), a[13], a[14], a[15], a[16:]
# Opcode names from the host's FUSE header.
opname = {}
try:
    for n, v in re.findall(r"FUSE_([A-Z_]+)\s*=\s*(\d+)", open("/usr/include/linux/fuse.h").read()):
        opname.setdefault(int(v), n)
except OSError:
    pass

def counts(path):
    out = {}
    if os.path.exists(path):
        # The opcodes' counts come first; the channel's lines after them end the list.
        for line in open(path):
            f = line.split()
            if len(f) != 2 or not (f[0].isdigit() and f[1].isdigit()):
                break
            out[int(f[0])] = int(f[1])
    return out

def channel(name):
    """The channel name's qeltd serves it on, from its "channel" line; None when it said none."""
    path = os.path.join(req_dir, "channel." + name)
    said = open(path).read().split() if os.path.exists(path) else []
    return {"ring": "FUSE over io_uring (ring queues)", "device": "/dev/fuse"}.get(said[0]) if said else None

def fuse_runs(op, name):
    """qeltd's FUSE requests in each run of op on name: (total, {opcode: count}), by total."""
    seen = []
    for r in range(1, runs + 1):
        b = counts(os.path.join(req_dir, "%s.%s.%d.0" % (op, name, r)))
        e = counts(os.path.join(req_dir, "%s.%s.%d.1" % (op, name, r)))
        if not e:
            continue
        d = {k: e[k] - b.get(k, 0) for k in e if e[k] - b.get(k, 0) > 0}
        seen.append((sum(d.values()), d))
    return sorted(seen, key=lambda x: x[0])

t, cpu, srv, failed_runs = {}, {}, {}, set()
for line in open(rec):
    f = line.split()
    op, name, run, t0, t1, ticks, ok = f[:7]
    if ok != "1":
        failed_runs.add((op, name))
        continue
    k = (op, name, int(run))
    t[k] = float(t1) - float(t0)
    cpu[k] = int(ticks) / hz
    if len(f) > 7 and int(f[7]) >= 0:
        srv[k] = int(f[7])

def fmt(v, digits):
    if v == "failed":
        return v
    if not v:
        return "n/a"
    s = "%.*f" % (digits, statistics.median(v))
    if len(v) > 1:
        s += " (%.*f-%.*f)" % (digits, min(v), digits, max(v))
    return s

def secs(op, name):
    if (op, name) in failed_runs:
        return "failed"
    return [t[k] for k in sorted(t) if k[0] == op and k[1] == name]

def ratios(op, name):
    """Run by run: tmpfs's time over this file system's, the two taken one after the other."""
    if (op, name) in failed_runs:
        return "failed"
    return [t[(op, "tmpfs", r)] / t[(op, name, r)] for r in range(1, runs + 1)
            if (op, "tmpfs", r) in t and (op, name, r) in t and t[(op, name, r)] > 0]

def per_file(op, name, nfiles):
    """FUSE requests per file (the median run's, with its three most frequent), server requests per
    file and qeltd's CPU per FUSE request, for one qelt mount."""
    fr = fuse_runs(op, name)
    if not fr:
        return ["n/a", "n/a", "n/a"]
    total, d = fr[len(fr) // 2]
    top = sorted(d.items(), key=lambda x: -x[1])[:3]
    fuse = "%.2f" % (total / nfiles)
    if top:
        fuse += " (%s)" % ", ".join("%s %.2f" % (opname.get(k, str(k)), n / nfiles) for k, n in top)
    sv = [srv[k] / nfiles for k in sorted(srv) if k[0] == op and k[1] == name]
    # CPU per request: run by run, the run's qeltd CPU over its FUSE requests.
    per_req = []
    for r in range(1, runs + 1):
        k = (op, name, r)
        b = counts(os.path.join(req_dir, "%s.%s.%d.0" % (op, name, r)))
        e = counts(os.path.join(req_dir, "%s.%s.%d.1" % (op, name, r)))
        n = sum(e.values()) - sum(b.values())
        if k in cpu and n > 0:
            per_req.append(cpu[k] * 1e6 / n)
    return [fuse, fmt(sv, 2), fmt(per_req, 0)]

others = [n for n in names if n != "tmpfs"]
qelts = [n for n in names if n.startswith("qelt")]
tree = files + ndirs
rows = [("ls_warm", "`ls -lR` of %d files, warm" % files, tree),
        ("ls_cold", "`ls -lR` of %d files after `echo 3 > drop_caches`" % files, tree),
        ("find", "`find -newer` of %d files (%d newer)" % (files, ndirs), tree),
        ("du", "`du -s` of %d files, warm" % files, tree),
        ("stat_warm", "stat of each of %d files, warm" % files, files),
        ("stat_cold", "stat of each of %d files after `echo 3 > drop_caches`" % files, files),
        ("cp_a", "`cp -a` of the tree of %d files" % files, tree),
        ("rm_rf", "`rm -rf` of that copy", tree),
        ("git_status", "`git status` in a clone (%d files), warm" % tracked, tracked),
        ("tar_x", "`tar x` of %.0f MiB in %d files" % (tar_bytes / 1048576, tar_files), tar_files)]
head = ["operation", "tmpfs (s)"] + ["%s (s)" % n for n in others] + ["tmpfs/%s" % n for n in others]
for n in qelts:
    head += ["%s: FUSE requests per file (most frequent)" % n, "%s: server requests per file" % n,
             "%s: qeltd CPU per FUSE request (us)" % n]
print("What a user does every day, on %s. Ratio = tmpfs time / file system time, run by run: 1.00 is tmpfs speed, "
      "higher is better (0.50: twice tmpfs's time)." % ", ".join(names))
print()
print("| " + " | ".join(head) + " |")
print("| --- |" + " ---: |" * (len(head) - 1))
for op, what, nfiles in rows:
    cells = [what, fmt(secs(op, "tmpfs"), 3)] + [fmt(secs(op, n), 3) for n in others] + [fmt(ratios(op, n), 2) for n in others]
    for n in qelts:
        cells += per_file(op, n, nfiles)
    print("| " + " | ".join(cells) + " |")
print()
print("FUSE channels: " + "; ".join("%s: %s" % (n, channel(n) or "unknown (its qeltd named none)") for n in qelts) + ".")
print()
nofile = (" n/a: the pass-through holds a descriptor for every inode the kernel keeps, and its open-file limit "
          "(%s, which this machine does not let a process raise) is below twice the tree's size: it got no tree, only "
          "the clone and the extraction." % no_tree) if no_tree else ""
if pt_nofile and not no_tree and files < 20000:
    nofile += (" The tree has %d files rather than 20,000: the pass-through's open-file limit is %s here (its hard "
               "limit, which this machine does not let a process raise towards fs.nr_open), and during `cp -a` it holds "
               "a descriptor for the tree twice; every file system got the same tree." % (files, pt_nofile))
setup = ", ".join("%s %.1f s" % (n, t[("setup", n, 0)]) for n in names if ("setup", n, 0) in t)
print("Each operation: median of %d runs, (min-max) beside it, the file systems one after the other within a run. "
      "Warm: right after the same command, untimed; qelt's client vouches for entries and attributes for its "
      "validity windows (cache_inode_valid_ms and cache_file_valid_ms, 1 s by default), so where that pass takes "
      "longer the timed one finds them expired and asks again (its LOOKUPs). The tree: %d directories of %d files of about 30 bytes "
      "(made once, untimed, by a shell loop: %s), the first file of every directory touched a second after the reference "
      "file; the stats: `stat` of every file by its path below the tree (xargs); the copy: `cp -a` of the tree into a "
      "new directory beside it, removed untimed before each copy and made untimed before each `rm -rf`; the clone: "
      "`git clone --no-hardlinks` of this repository; the tarball: files of /usr/include in name "
      "order, read from tmpfs, extracted into an empty directory (removed between runs, untimed; no sync in the "
      "time). qelt: bench/run.sh's `mount -t qelt` of its devcluster on loopback in the default configuration, "
      "uncached mode, in the root directory's default layout; qelt-pc: the same with enable_cache = true (the "
      "page-cache mode), a second client of the same qeltd; qelt-device: the same as qelt through a "
      "second qeltd started with QELT_FUSE_CHANNEL=device, which reads its requests from /dev/fuse (its own CPU and "
      "requests in its columns); each file system's files in a directory of their own; pass-through: libfuse's passthrough_ll over tmpfs at "
      "its defaults (its open-file limit raised to fs.nr_open). Per file: a tree operation's requests over the "
      "tree's files and directories, git status's over the tracked files, tar x's over the files extracted. FUSE "
      "requests: those qeltd read over the run (`qeltd fuse-requests`), all opcodes, the median run's; server "
      "requests: those devcluster's servers answered over the run (its `requests` command; heartbeats included); "
      "qeltd CPU per FUSE request: user+system time of qeltd over the run (10 ms ticks) over its FUSE requests. "
      "Every answer was checked once against tmpfs's (names listed, files "
      "found, a clean status, every extracted and copied byte)%s.%s Load average: %s before, %s after, on %s CPUs "
      "shared with other work." % (runs, ndirs, files // ndirs, setup,
                       "" if not open(failed).read().strip() else "; FAILED: " + "; ".join(open(failed).read().split("\n")).strip("; "),
                       nofile, load0, load1, cpus))
PY
exit $status
