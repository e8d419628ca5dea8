#!/usr/bin/env bash
# The benchmark table: in one run on this machine, side by side, the client through `mount -t qelt`
# of devcluster (RAID0 over four targets and a mirror group; uncached and page-cache modes), the
# client at library level (bench_data_path), libfuse's pass-through example over tmpfs, tmpfs itself
# and a raw loopback TCP stream; one Markdown table with each mount figure's ratio to the
# pass-through example and the library's to the raw stream. Metadata figures (5000 files) come from
# bench_mount_meta. A figure whose mode is not built (or whose run fails) shows "n/a".
#
#   bash bench/run.sh          the table (root; builds the Release tree build/bench first)
#   bash bench/run.sh load     64 fio jobs through one mount and a storm of 100,000 files (one
#                              directory, then 100 directories), every byte and name checked,
#                              qeltd's RSS sampled, then the churn below; a few minutes, never
#                              run by CI
#   bash bench/run.sh churn    rounds of files created and removed through one mount, qeltd's
#                              RSS after each round and whether it reached a plateau
#
# QELT_BENCH_BUILD names another build tree; QELT_BENCH_SECONDS the time of each random-read run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
B=${QELT_BENCH_BUILD:-$ROOT/build/bench}
SECS=${QELT_BENCH_SECONDS:-5}
MODE=${1:-table}

if [ "$(id -u)" != 0 ]; then
  echo "bench/run.sh: needs root (mounts)" >&2
  exit 2
fi
# Everything mounted here stays in a mount namespace of our own and goes with us.
if [ -z "${QELT_BENCH_IN_NS:-}" ]; then
  exec env QELT_BENCH_IN_NS=1 unshare -m --propagation private bash "$0" "$@"
fi

echo "== build: release ($B)" >&2
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_SANITIZE=none -DQELT_TESTS=OFF -DQELT_BENCH=ON >/dev/null
ninja -C "$B" -j "${JOBS:-3}" qeltd mount.qelt qelt-devcluster bench_data_path bench_mount_meta >&2

W=$(mktemp -d /tmp/qelt-bench-XXXXXX)
mount -t tmpfs -o mode=0755 qelt-bench "$W"
mkdir -p "$W"/{tmpfs,pt-under,pt,q,qpc,run,dc}
PIDS=()
cleanup() {
  for m in "$W/qpc" "$W/q" "$W/pt"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount -l "$W" 2>/dev/null || true
  rmdir "$W" 2>/dev/null || true
}
trap cleanup EXIT

# ---- devcluster on loopback (chunk files and namespace on tmpfs), qeltd, the mounts ----
cat >"$W/cluster.conf" <<EOF
cluster_uuid 0x5eed0b01
access_mode 2
capacity 1099511627776 549755813888
mgr 1 127.0.0.1 0 master
mds 1 127.0.0.1 0
mds 2 127.0.0.1 0
mds_state 1 0 0
mds_state 2 0 0
meta_mirror 1 1 2
root group 1
oss 3 127.0.0.1 0
oss 4 127.0.0.1 0
target 101 3 zone 1 state 0 0
target 102 3 zone 1 state 0 0
target 201 4 zone 2 state 0 0
target 202 4 zone 2 state 0 0
mirror 1 101 201
EOF
"$B/devcluster/qelt-devcluster" --cluster "$W/cluster.conf" --data "$W/dc" </dev/null >"$W/dc.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q "^data in" "$W/dc.log" && break; sleep 0.1; done
MGR_PORT=$(sed -n 's/^mgr 1 listening on .* port \([0-9]*\).*/\1/p' "$W/dc.log")
[ -n "$MGR_PORT" ] || { echo "bench/run.sh: devcluster did not start:" >&2; cat "$W/dc.log" >&2; exit 1; }
UDP_BASE=$((41000 + ($$ % 1000) * 10))
client_conf() {
  printf 'cluster_addr = 127.0.0.1\nconn_mgr_port = %s\nconn_mgr_port_udp = %s\n' "$MGR_PORT" "$MGR_PORT"
  printf 'conn_client_port_udp_base = %s\nmnt_wait_timeout_ms = 16000\nenable_xattr = true\n' "$1"
  shift
  printf '%s\n' "$@"
}
client_conf "$UDP_BASE" >"$W/client.conf"
client_conf $((UDP_BASE + 20)) "enable_cache = true" >"$W/client-pc.conf"

QELT_RUN_DIR="$W/run" "$B/host/qeltd" >"$W/qeltd.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -S "$W/run/qeltd.sock" ] && break; sleep 0.1; done
qmount() { QELT_RUN_DIR="$W/run" "$B/host/mount.qelt" qelt:/ "$1" -o "cfg_file=$2,mnt_dest_path=$1"; }
if ! qmount "$W/q" "$W/client.conf" >"$W/mount.log" 2>&1; then
  echo "bench/run.sh: the qelt mount failed:" >&2
  cat "$W/mount.log" "$W/run/qeltd.log" >&2 2>/dev/null || true
  exit 1
fi
HAVE_PC=0
if qmount "$W/qpc" "$W/client-pc.conf" >>"$W/mount.log" 2>&1; then HAVE_PC=1; fi
mkdir "$W/q/raid0" "$W/q/raid0-pc" "$W/q/mirror"
# Uncached RAID0 files get 256 KiB chunks, so that a 1 MiB request spans the four targets. The
# page-cache mode's RAID0 directory and the mirror keep the cluster's 1 MiB, which writes faster
# there (a mirror over one group sends each chunk of a request in a round trip of its own).
setfattr -n user.devcluster.chunk_size -v 262144 "$W/q/raid0"
setfattr -n user.devcluster.pattern -v mirror "$W/q/mirror"

# libfuse's pass-through example, built from the package's copy, over tmpfs, without caching.
EX=/usr/share/doc/libfuse3-dev/examples
HAVE_PT=0
PT_SRC="$EX/passthrough_ll.c"
if [ ! -r "$PT_SRC" ] && [ -r "$PT_SRC.gz" ]; then
  gunzip -c "$PT_SRC.gz" >"$W/passthrough_ll.c"
  PT_SRC="$W/passthrough_ll.c"
fi
if [ -r "$PT_SRC" ] && cc -O2 -I"$EX" -o "$W/passthrough_ll" "$PT_SRC" $(pkg-config --cflags --libs fuse3) 2>"$W/pt-cc.log"; then
  "$W/passthrough_ll" -f -o "source=$W/pt-under,cache=never" "$W/pt" >"$W/pt.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do grep -q " $W/pt fuse" /proc/mounts && HAVE_PT=1 && break; sleep 0.1; done
fi

# ---- fio ----
# One fio run; prints MiB/s (bw) or IOPS (iops), or n/a when it failed.
fio_fig() {
  local dir=$1 rw=$2 bs=$3 jobs=$4 size=$5 what=$6
  shift 6
  local out="$W/fio.json"
  if ! fio --name=b --directory="$dir" --rw="$rw" --bs="$bs" --numjobs="$jobs" --size="$size" --ioengine=psync \
    --group_reporting --output-format=json "$@" >"$out" 2>"$W/fio.err"; then
    echo n/a
    return
  fi
  python3 - "$out" "$rw" "$what" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))["jobs"][0]
side = j["write"] if "write" in sys.argv[2] else j["read"]
print("%.0f" % (side["bw"] / 1024.0 if sys.argv[3] == "bw" else side["iops"]))
PY
}
# The five fio figures of one directory: write 1M x1, read 1M x1, write 1M x4, read 1M x4,
# random read 4k x1 and x4 (IOPS), as "name=value" lines.
fio_set() {
  local dir=$1 tag=$2
  [ -d "$dir" ] || { for k in w1 r1 w4 r4 rr1 rr4; do echo "$tag.$k=n/a"; done; return; }
  echo "$tag.w1=$(fio_fig "$dir" write 1M 1 256M bw --end_fsync=1)"
  echo "$tag.r1=$(fio_fig "$dir" read 1M 1 256M bw)"
  echo "$tag.rr1=$(fio_fig "$dir" randread 4k 1 256M iops --time_based --runtime="$SECS")"
  rm -f "$dir"/b.*
  echo "$tag.w4=$(fio_fig "$dir" write 1M 4 64M bw --end_fsync=1)"
  echo "$tag.r4=$(fio_fig "$dir" read 1M 4 64M bw)"
  echo "$tag.rr4=$(fio_fig "$dir" randread 4k 4 64M iops --time_based --runtime="$SECS")"
  rm -f "$dir"/b.*
}

if [ "$MODE" = load ]; then
  bash "$ROOT/bench/load.sh" "$W" "$B"
  exit $?
fi
if [ "$MODE" = churn ]; then
  bash "$ROOT/bench/churn.sh" "$W/q" "$(cat "$W/run/qeltd.pid")"
  exit $?
fi

echo "== fio: tmpfs, pass-through, qelt (RAID0, mirror; uncached, page cache)" >&2
{
  fio_set "$W/tmpfs" tmpfs
  if [ "$HAVE_PT" = 1 ]; then fio_set "$W/pt" pt; else fio_set "$W/none" pt; fi
  fio_set "$W/q/raid0" q.raid0
  fio_set "$W/q/mirror" q.mirror
  if [ "$HAVE_PC" = 1 ]; then
    fio_set "$W/qpc/raid0-pc" pc.raid0
    fio_set "$W/qpc/mirror" pc.mirror
  else
    fio_set "$W/none" pc.raid0
    fio_set "$W/none" pc.mirror
  fi
} >"$W/figures"

# ---- the library level and the raw stream: bench_data_path's tmpfs chunk-file runs ----
echo "== bench_data_path" >&2
"$B/bench/bench_data_path" >"$W/data_path.txt" 2>"$W/data_path.err" || true
# ---- metadata: bench_mount_meta (its own cluster and pass-through example) ----
echo "== bench_mount_meta" >&2
"$B/bench/bench_mount_meta" 1 >"$W/mount_meta.txt" 2>"$W/mount_meta.err" || true

python3 - "$W/figures" "$W/data_path.txt" "$W/mount_meta.txt" "$HAVE_PC" <<'PY'
import re, sys
fig = dict(l.strip().split("=", 1) for l in open(sys.argv[1]) if "=" in l)
dp = open(sys.argv[2]).read().splitlines()
meta = open(sys.argv[3]).read().splitlines()

def num(v):
    try: return float(v)
    except (TypeError, ValueError): return None
def ratio(a, b):
    a, b = num(a), num(b)
    return "%.2f" % (a / b) if a is not None and b else "n/a"

# bench_data_path rows: op KiB targets mode threads path raw ratio ...; the chunk-file ("files")
# run of a layout is taken before its null-mode run (the servers neither store nor read files).
def lib(op, layout, threads):
    want = {"raid0": "4", "mirror": "mirror"}[layout]
    for mode in ("files", "null"):
        for l in dp:
            f = l.split()
            if len(f) >= 8 and f[0] == op and f[1] == "1024" and f[2] == want and f[3] == mode and f[4] == str(threads):
                return f[5], f[6]
    return "n/a", "n/a"

rows = [("sequential write 1M", "w", 1, "write"), ("sequential read 1M", "r", 1, "read"),
        ("sequential write 1M", "w", 4, "write"), ("sequential read 1M", "r", 4, "read"),
        ("random read 4k (IOPS)", "rr", 1, None), ("random read 4k (IOPS)", "rr", 4, None)]
print("| figure | jobs | layout | mode | mount | library | pass-through | tmpfs | raw TCP | mount/pass-through | library/raw TCP |")
print("| --- | --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for name, k, jobs, op in rows:
    key = "%s%d" % (k, jobs)
    for layout in ("raid0", "mirror"):
        for mode, tag in (("uncached", "q"), ("page cache", "pc")):
            m = fig.get("%s.%s.%s" % (tag, layout, key), "n/a")
            pt, tm = fig.get("pt." + key, "n/a"), fig.get("tmpfs." + key, "n/a")
            lv, raw = lib(op, layout, jobs) if op and mode == "uncached" else ("n/a", "n/a")
            print("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                name, jobs, "RAID0 x4" if layout == "raid0" else "mirror", mode, m, lv, pt, tm, raw,
                ratio(m, pt), ratio(lv, raw)))
# bench_mount_meta rows: NAME... passthrough qelt ratio
for l in meta:
    m = re.match(r"^(\S.*?)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s*$", l)
    if m and re.search(r"creat|stat|list|unlink|lookup|rename", m.group(1)):
        print("| %s (ops/s, 5000 files) | 1 | - | - | %s | n/a | %s | n/a | n/a | %s | n/a |" % (
            m.group(1).strip(), m.group(3), m.group(2), ratio(m.group(3), m.group(2))))
if not any(re.search(r"creat|unlink", l) for l in meta):
    for n in ("creates", "stats", "listings", "unlinks"):
        print("| %s (ops/s, 5000 files) | 1 | - | - | n/a | n/a | n/a | n/a | n/a | n/a | n/a |" % n)
print()
print("MiB/s unless marked; one run, Release build. Library: bench_data_path's 1 MiB requests against chunk files")
print("on tmpfs (its own cluster: 1 MiB chunks, RAID0 over 4 targets, a mirror over 4 groups), one thread;")
print("raw TCP: a loopback stream of the same request size.")
print("Mount layouts: RAID0 over 4 targets with 256 KiB chunks uncached and 1 MiB chunks in page-cache mode;")
print("one mirror group of 2 targets with 1 MiB chunks.")
try: cc = open("/proc/sys/net/ipv4/tcp_congestion_control").read().strip()
except OSError: cc = "unknown"
# bbr paces each segment by a timer even on loopback, which the sender pays in CPU.
print("TCP congestion control of the host (the client's and the servers' sockets take it): %s." % cc)
# In a virtual machine without halt polling, every wake-up of a thread onto an idle CPU waits for the
# host to run that CPU again (30-80 us here), and a network hop adds two such wake-ups to each request.
try:
    hp = int(open("/sys/module/haltpoll/parameters/guest_halt_poll_ns").read())
    print("Idle CPUs of this virtual machine poll for up to %d us before they halt (guest_halt_poll_ns)." % (hp // 1000)
          if hp else "Idle CPUs of this virtual machine halt at once (guest_halt_poll_ns 0): each wake-up onto one waits for the host.")
except (OSError, ValueError):
    pass
print("Goal: mount/pass-through >= 0.90 on every row, library/raw TCP >= 0.90.")
PY
