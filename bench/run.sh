#!/usr/bin/env bash
# The benchmark table: in one run on this machine, side by side, the client through `mount -t qelt`
# of devcluster (RAID0 over four targets and a mirror group; uncached and page-cache modes; the
# uncached mount once more through a second qeltd on /dev/fuse beside the first one's io_uring),
# libfuse's pass-through example over tmpfs at its defaults and with cache=never, tmpfs itself,
# and the client at library level beside a raw loopback TCP stream (bench_data_path). Each figure
# runs several times, target after target, and prints as its median and range with its ratios and
# the CPU that qeltd and devcluster spent on it; then the metadata figures of one directory of 5000
# files (bench_mount_meta). It sets up what it needs first (scripts/install-deps.sh, the Release
# tree), so a fresh machine needs nothing else.
#
#   bash bench/run.sh          the table (root)
#   bash bench/run.sh load     64 fio jobs through one mount and a storm of 100,000 files (one
#                              directory, then 100 directories), every byte and name checked,
#                              qeltd's RSS sampled, then the churn below; a few minutes, never
#                              run by CI
#   bash bench/run.sh churn    rounds of files created and removed through one mount, qeltd's
#                              RSS after each round and whether it reached a plateau
#   bash bench/run.sh day      only what a user does every day (bench/user_day.sh): ls -lR and
#                              find -newer of 20,000 files, git status in a clone, tar x of
#                              100 MiB, on tmpfs, the qelt mount and the pass-through, as ratios
#   bash bench/run.sh idle     only the idle CPU of the qeltds and devcluster with the mounts up
#
# Settings (environment): QELT_BENCH_RUNS runs of each figure (3), QELT_BENCH_SECONDS of each
# random-read run (15), QELT_BENCH_SEQ the data of each sequential run (1G), QELT_BENCH_IDLE the
# seconds of the idle measurement (60), QELT_BENCH_BUSY_POLL_US devcluster's spin limit (its
# default when unset), QELT_BENCH_TARGETS a comma list of the fio targets to run (q.raid0,
# qd.raid0 (the /dev/fuse channel's), q.mirror, pc.raid0, pc.mirror, pt, ptn, tmpfs; all by
# default), QELT_BENCH_GROUPS the fio job counts (1,4), QELT_BENCH_META=0 skips the metadata and
# library benchmarks, QELT_BENCH_DAY=0 skips the everyday commands (QELT_BENCH_DAY_RUNS runs of
# each, 5). QELT_BENCH_QUICK=1 checks the whole script in a few minutes (2 runs of 64 MiB, 2 s,
# 5 s idle, 2,000 files and 10 MiB for the everyday commands: figures that mean little).
# QELT_BENCH_BUILD names another build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
B=${QELT_BENCH_BUILD:-$ROOT/build/bench}
MODE=${1:-table}
if [ "${QELT_BENCH_QUICK:-0}" = 1 ]; then
  : "${QELT_BENCH_RUNS:=2}" "${QELT_BENCH_SECONDS:=2}" "${QELT_BENCH_SEQ:=64M}" "${QELT_BENCH_IDLE:=5}"
fi
RUNS=${QELT_BENCH_RUNS:-3}
SECS=${QELT_BENCH_SECONDS:-15}
SEQ=${QELT_BENCH_SEQ:-1G}
IDLE=${QELT_BENCH_IDLE:-60}

if [ "$(id -u)" != 0 ]; then
  echo "bench/run.sh: needs root (mounts)" >&2
  exit 2
fi
if [ -z "${QELT_BENCH_IN_NS:-}" ]; then
  # The load before anything of ours ran, for the footer.
  LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
  # fio, libfuse3-dev (and its examples), the compilers: as the run and test commands set them up.
  bash scripts/install-deps.sh >&2
  # Everything mounted here stays in a mount namespace of our own and goes with us.
  exec env QELT_BENCH_IN_NS=1 QELT_BENCH_LOAD_BEFORE="$LOAD_BEFORE" unshare -m --propagation private bash "$0" "$@"
fi
LOAD_BEFORE=${QELT_BENCH_LOAD_BEFORE:-unknown}

echo "== build: release ($B)" >&2
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_SANITIZE=none -DQELT_TESTS=OFF -DQELT_BENCH=ON >/dev/null
ninja -C "$B" -j "${JOBS:-3}" qeltd mount.qelt qelt-devcluster bench_data_path bench_mount_meta bench_loopback_rtt >&2

W=$(mktemp -d /tmp/qelt-bench-XXXXXX)
mount -t tmpfs -o mode=0755 qelt-bench "$W"
mkdir -p "$W"/{tmpfs,pt-under,pt,ptn-under,ptn,q,qpc,qd,qx,run,run-dev,dc}
PIDS=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for m in "$W/qx" "$W/qpc" "$W/qd" "$W/q" "$W/pt" "$W/ptn"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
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
# The spin of its connection threads for the next request (devcluster/mgr_desc.h).
if [ -n "${QELT_BENCH_BUSY_POLL_US:-}" ]; then echo "busy_poll_us $QELT_BENCH_BUSY_POLL_US" >>"$W/cluster.conf"; fi
BUSY_POLL=${QELT_BENCH_BUSY_POLL_US:-0 (its default)}
# Its commands come through a fifo held open here (fd 9): "requests" answers how many requests its
# servers have answered so far, for the everyday rows' server requests per file.
mkfifo "$W/dc.in"
"$B/devcluster/qelt-devcluster" --cluster "$W/cluster.conf" --data "$W/dc" <"$W/dc.in" >"$W/dc.log" 2>&1 &
DC_PID=$!
PIDS+=($DC_PID)
exec 9>"$W/dc.in"
for _ in $(seq 100); do grep -q "^data in" "$W/dc.log" && break; sleep 0.1; done
MGR_PORT=$(sed -n 's/^mgr 1 listening on .* port \([0-9]*\).*/\1/p' "$W/dc.log")
[ -n "$MGR_PORT" ] || { echo "bench/run.sh: devcluster did not start:" >&2; cat "$W/dc.log" >&2; exit 1; }
UDP_BASE=$((41000 + ($$ % 1000) * 10))
client_conf() {
  printf 'cluster_addr = 127.0.0.1\nconn_mgr_port = %s\nconn_mgr_port_udp = %s\n' "$MGR_PORT" "$MGR_PORT"
  printf 'conn_client_port_udp_base = %s\nmnt_wait_timeout_ms = 16000\n' "$1"
  shift
  printf '%s\n' "$@"
}
client_conf "$UDP_BASE" >"$W/client.conf"
client_conf $((UDP_BASE + 20)) "enable_cache = true" >"$W/client-pc.conf"
client_conf $((UDP_BASE + 60)) >"$W/client-dev.conf"
# The mounts measured keep the default configuration (extended attributes off); a third one with
# them on only sets the test directories' layouts (devcluster reads them as attributes), then goes.
client_conf $((UDP_BASE + 40)) "enable_xattr = true" >"$W/client-x.conf"

QELT_RUN_DIR="$W/run" "$B/host/qeltd" >"$W/qeltd.out" 2>&1 &
QELTD_PID=$!
PIDS+=($QELTD_PID)
# The same uncached mount through a second qeltd that reads its requests from /dev/fuse, so that
# both FUSE channels stand side by side (the channel is a setting of the whole qeltd process).
QELT_FUSE_CHANNEL=device QELT_RUN_DIR="$W/run-dev" "$B/host/qeltd" >"$W/qeltd-dev.out" 2>&1 &
QELTD_DEV_PID=$!
PIDS+=($QELTD_DEV_PID)
for _ in $(seq 100); do [ -S "$W/run/qeltd.sock" ] && [ -S "$W/run-dev/qeltd.sock" ] && break; sleep 0.1; done
# qmount MOUNTPOINT CONF [RUN_DIR]: through the qeltd of RUN_DIR ($W/run by default).
qmount() { QELT_RUN_DIR="${3:-$W/run}" "$B/host/mount.qelt" qelt:/ "$1" -o "cfg_file=$2,mnt_dest_path=$1"; }
if ! qmount "$W/q" "$W/client.conf" >"$W/mount.log" 2>&1 ||
  ! qmount "$W/qd" "$W/client-dev.conf" "$W/run-dev" >>"$W/mount.log" 2>&1; then
  echo "bench/run.sh: a qelt mount failed:" >&2
  cat "$W/mount.log" "$W/run/qeltd.log" "$W/run-dev/qeltd.log" >&2 2>/dev/null || true
  exit 1
fi
HAVE_PC=0
if qmount "$W/qpc" "$W/client-pc.conf" >>"$W/mount.log" 2>&1; then HAVE_PC=1; fi
mkdir "$W/q/raid0" "$W/q/raid0-pc" "$W/q/mirror"
# Uncached RAID0 files get 256 KiB chunks, so that a 1 MiB request spans the four targets. The
# page-cache mode's RAID0 directory and the mirror keep the cluster's 1 MiB, which writes faster
# there (a mirror over one group sends each chunk of a request in a round trip of its own).
if ! qmount "$W/qx" "$W/client-x.conf" >>"$W/mount.log" 2>&1 ||
  ! setfattr -n user.devcluster.chunk_size -v 262144 "$W/qx/raid0" ||
  ! setfattr -n user.devcluster.pattern -v mirror "$W/qx/mirror"; then
  echo "bench/run.sh: the layouts of the test directories could not be set:" >&2
  cat "$W/mount.log" >&2
  exit 1
fi
umount "$W/qx"

# libfuse's pass-through example, built from the package's copy, over tmpfs: at its defaults with
# the options a qelt mount has, and with cache=never (every read and write to the server) beside it.
EX=/usr/share/doc/libfuse3-dev/examples
PT_SRC="$EX/passthrough_ll.c"
if [ ! -r "$PT_SRC" ] && [ -r "$PT_SRC.gz" ]; then
  gunzip -c "$PT_SRC.gz" >"$W/passthrough_ll.c"
  PT_SRC="$W/passthrough_ll.c"
fi
# It holds a descriptor for every inode the kernel keeps: as root it may hold as many as the
# machine allows a process (fs.nr_open), so the everyday rows' tree of 20,000 files fits; where
# the hard limit cannot be raised (no CAP_SYS_RESOURCE) it keeps the one it has, and the
# everyday rows take a tree that fits it.
NR_OPEN=$(cat /proc/sys/fs/nr_open)
PT_LIMIT=()
if prlimit --nofile="$NR_OPEN:$NR_OPEN" true 2>/dev/null; then
  PT_LIMIT=(prlimit --nofile="$NR_OPEN:$NR_OPEN")
elif [ "$(ulimit -Sn)" != "$(ulimit -Hn)" ]; then
  PT_LIMIT=(prlimit --nofile="$(ulimit -Hn):$(ulimit -Hn)")
fi
pt_start() {
  "${PT_LIMIT[@]}" "$W/passthrough_ll" -f -o "source=$1,allow_other,default_permissions$3" "$2" >>"$W/pt.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do grep -q " $2 fuse" /proc/mounts && return 0; sleep 0.1; done
  return 1
}
if ! { [ -r "$PT_SRC" ] && cc -O2 -I"$EX" -o "$W/passthrough_ll" "$PT_SRC" $(pkg-config --cflags --libs fuse3) 2>"$W/pt-cc.log" &&
  pt_start "$W/pt-under" "$W/pt" "" && pt_start "$W/ptn-under" "$W/ptn" ",cache=never"; }; then
  echo "bench/run.sh: the pass-through example did not build or mount:" >&2
  cat "$W/pt-cc.log" "$W/pt.log" >&2 2>/dev/null || true
  exit 1
fi

if [ "$MODE" = load ]; then
  bash "$ROOT/bench/load.sh" "$W" "$B"
  exit $?
fi
if [ "$MODE" = churn ]; then
  bash "$ROOT/bench/churn.sh" "$W/q" "$(cat "$W/run/qeltd.pid")"
  exit $?
fi
# What a user does every day, on tmpfs, the qelt mounts and the pass-through at its defaults.
day() {
  local p nofile=
  for p in "${PIDS[@]}"; do
    if [[ "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" == *" $W/pt " ]]; then
      nofile=$(awk '/^Max open files/ {print $4}' "/proc/$p/limits")
    fi
  done
  local pc=()
  [ "$HAVE_PC" = 0 ] || pc=("qelt-pc=$W/qpc")
  QELT_DAY_PT_NOFILE=$nofile QELT_DAY_DC_LOG="$W/dc.log" QELT_DAY_QELTD="qelt-device=$QELTD_DEV_PID:$W/run-dev" \
    bash "$ROOT/bench/user_day.sh" "$W" "$ROOT" "$QELTD_PID" "$B/host/qeltd" "$W/run" "tmpfs=$W/tmpfs" "qelt=$W/q" \
    "${pc[@]}" "qelt-device=$W/qd" "pass-through=$W/pt"
}
if [ "$MODE" = day ]; then
  day
  exit $?
fi

# ---- the CPU of idle mounts: nothing asked of them for IDLE seconds ----
# Sets IDLE_Q, IDLE_QD (the /dev/fuse qeltd's) and IDLE_D (% of a core) and IDLE_LINE; $1 names
# what came before. The page-cache mount goes first, so that each qeltd serves one uncached mount
# and the two channels compare mount for mount.
idle() {
  echo "== idle: $IDLE s" >&2
  local q0 qd0 d0 q1 qd1 d1
  if [ "$HAVE_PC" = 1 ]; then umount "$W/qpc" && HAVE_PC=0; fi
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  # After a run, its removals free a GiB or more of qeltd's cache behind them: let that end first.
  sleep 10
  q0=$(cpu_ticks "$QELTD_PID") qd0=$(cpu_ticks "$QELTD_DEV_PID") d0=$(cpu_ticks "$DC_PID")
  sleep "$IDLE"
  q1=$(cpu_ticks "$QELTD_PID") qd1=$(cpu_ticks "$QELTD_DEV_PID") d1=$(cpu_ticks "$DC_PID")
  read -r IDLE_Q IDLE_QD IDLE_D < <(awk -v q=$((q1 - q0)) -v qd=$((qd1 - qd0)) -v d=$((d1 - d0)) -v hz="$(getconf CLK_TCK)" \
    -v s="$IDLE" 'BEGIN { printf "%.2f %.2f %.2f\n", q * 100 / hz / s, qd * 100 / hz / s, d * 100 / hz / s }')
  IDLE_LINE="Idle: with the mounts up and nothing asked of them for $IDLE s (from 10 s after $1), each qeltd serving one uncached mount, qeltd used $IDLE_Q % of a core (the /dev/fuse one $IDLE_QD %) and devcluster $IDLE_D % (goal: qeltd under 1 %, devcluster under 0.2 %)."
}
if [ "$MODE" = idle ]; then
  idle "the mounts came up"
  echo "$IDLE_LINE"
  exit 0
fi


# ---- fio: each figure RUNS times, target after target ----
want() { [ -z "${QELT_BENCH_TARGETS:-}" ] || [[ ",$QELT_BENCH_TARGETS," == *",$1,"* ]]; }
TARGETS=()
want q.raid0 && TARGETS+=("q.raid0=$W/q/raid0")
# The same directory of the cluster through the /dev/fuse channel's mount (fio_table.py names each
# target's files apart).
want qd.raid0 && TARGETS+=("qd.raid0=$W/qd/raid0")
want pt && TARGETS+=("pt=$W/pt")
want ptn && TARGETS+=("ptn=$W/ptn")
want tmpfs && TARGETS+=("tmpfs=$W/tmpfs")
want q.mirror && TARGETS+=("q.mirror=$W/q/mirror")
if [ "$HAVE_PC" = 1 ]; then
  want pc.raid0 && TARGETS+=("pc.raid0=$W/qpc/raid0-pc")
  want pc.mirror && TARGETS+=("pc.mirror=$W/qpc/mirror")
fi
echo "== fio: $RUNS runs of each figure over ${TARGETS[*]%%=*}" >&2
python3 "$ROOT/bench/fio_table.py" RUN "$W" "$W/fio.json" "$RUNS" "$SECS" "$SEQ" "$QELTD_PID,$QELTD_DEV_PID" "$DC_PID" \
  "${QELT_BENCH_GROUPS:-1,4}" "${TARGETS[@]}"

RSS=$(awk '/^VmHWM/ {printf "%.0f MiB", $2 / 1024}' "/proc/$QELTD_PID/status")

: >"$W/data_path.txt"
# The limit of the random-read rows: a bare loopback round trip (64 bytes out, 4 KiB back) at
# each job count.
: >"$W/rtt.txt"
for g in $(echo "${QELT_BENCH_GROUPS:-1,4}" | tr , ' '); do
  "$B/bench/bench_loopback_rtt" "$g" "$SECS" >>"$W/rtt.txt" 2>>"$W/rtt.err" || true
done
: >"$W/mount_meta.txt"
: >"$W/mount_meta-dev.txt"
if [ "${QELT_BENCH_META:-1}" != 0 ]; then
  # ---- the library level and the raw stream: bench_data_path's tmpfs chunk-file runs ----
  echo "== bench_data_path" >&2
  "$B/bench/bench_data_path" >"$W/data_path.txt" 2>"$W/data_path.err" || true
  # ---- metadata: bench_mount_meta (its own cluster and pass-through example) ----
  echo "== bench_mount_meta" >&2
  "$B/bench/bench_mount_meta" "$RUNS" >"$W/mount_meta.txt" 2>"$W/mount_meta.err" || cat "$W/mount_meta.err" >&2
  # Once more with its qeltd on /dev/fuse (the qeltd it starts inherits the setting).
  echo "== bench_mount_meta, /dev/fuse channel" >&2
  QELT_FUSE_CHANNEL=device "$B/bench/bench_mount_meta" "$RUNS" >"$W/mount_meta-dev.txt" 2>"$W/mount_meta-dev.err" ||
    cat "$W/mount_meta-dev.err" >&2
fi

: >"$W/day.md"
if [ "${QELT_BENCH_DAY:-1}" != 0 ]; then
  echo "== what a user does every day" >&2
  day >"$W/day.md" || echo "bench/run.sh: an everyday command failed or answered wrong (see the table's note)" >&2
fi

idle "the last run"

# The channel each uncached mount's qeltd serves it on, as that qeltd says ("channel ring|device MOUNTPOINT").
channel_of() { QELT_RUN_DIR=$1 "$B/host/qeltd" fuse-requests 2>/dev/null | awk -v m="$2" '$1 == "channel" && $3 == m { print $2 }'; }
CHAN_Q=$(channel_of "$W/run" "$W/q")
CHAN_QD=$(channel_of "$W/run-dev" "$W/qd")
python3 - "$W/facts.json" "$RUNS" "$SECS" "$SEQ" "$(fio --version)" "$BUSY_POLL" "$RSS" "$IDLE_LINE" "$LOAD_BEFORE" \
  "$IDLE" "$IDLE_Q" "$IDLE_D" "${CHAN_Q:-unknown}" "${CHAN_QD:-unknown}" "$IDLE_QD" <<'PY'
import json, sys
a = sys.argv
mib = int(a[4][:-1]) * (1024 if a[4].endswith("G") else 1)
json.dump({"runs": int(a[2]), "secs": int(a[3]), "seq": "%d MiB" % mib, "seq4": "%d MiB" % (mib // 4), "fio": a[5],
           "busy_poll": a[6], "rss": a[7], "idle": a[8], "load": a[9],
           "idle_s": int(a[10]), "idle_q": float(a[11]), "idle_d": float(a[12]),
           "chan_q": a[13], "chan_qd": a[14], "idle_qd": float(a[15])}, open(a[1], "w"))
PY
python3 "$ROOT/bench/fio_table.py" TABLE "$W/fio.json" "$W/data_path.txt" "$W/mount_meta.txt" "$W/facts.json" "$W/rtt.txt" \
  "$W/mount_meta-dev.txt"
if [ -s "$W/day.md" ]; then
  echo
  cat "$W/day.md"
fi
