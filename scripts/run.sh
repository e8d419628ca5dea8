#!/usr/bin/env bash
# Sets everything up and runs the main job on this machine (as root): builds the release tree,
# installs qeltd and the mount.qelt helper into /usr/sbin (so that mount(8) finds them), starts
# the stand-in cluster (qelt-devcluster, every server of devcluster/sample-cluster.conf on
# loopback, its namespace and chunk files under build/run/data), mounts the cluster's root at
# build/run/mnt with `mount -t qelt`, shows the mount with ls -la, stat and df -h, writes a file
# of a few MiB into it, reads it back and compares the checksums, prints where the file's chunks
# went (the chunk files under each storage target's directory), and leaves it mounted to try.
#   bash scripts/run.sh          start (stopping what an earlier run left)
#   bash scripts/run.sh stop     unmount, stop qeltd and the cluster; nothing is left
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN="$ROOT/build/run"
BIN="$ROOT/build/release"
DESC="$ROOT/devcluster/sample-cluster.conf"
DC_PID="$RUN/devcluster.pid"
MNT="$RUN/mnt"
CONF="$RUN/client.conf"
SBIN=/usr/sbin
QELT_RUN=/run/qelt

say() { printf '\n== %s\n' "$*"; }

# The pid in a pid file when that process still runs.
live_pid() {
  local f=$1 pid
  [ -f "$f" ] || return 1
  pid=$(cat "$f" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

stop_all() {
  local pid
  if mountpoint -q "$MNT" 2>/dev/null; then
    umount "$MNT" 2>/dev/null || umount -l "$MNT" 2>/dev/null || true
  fi
  if [ -x "$SBIN/qeltd" ] && live_pid "$QELT_RUN/qeltd.pid" >/dev/null; then
    "$SBIN/qeltd" stop || true
  fi
  # A qeltd killed hard leaves its FUSE mounts behind.
  for m in "$MNT" "$QELT_RUN/proc"; do
    if mountpoint -q "$m" 2>/dev/null; then fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; fi
  done
  if pid=$(live_pid "$DC_PID"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$DC_PID"
}

if [ "$(id -u)" != 0 ]; then
  echo "run.sh mounts a file system and installs its helper: run it as root" >&2
  exit 1
fi
if [ "${1:-}" = "stop" ]; then
  stop_all
  echo "stopped: nothing of qelt is mounted or running"
  exit 0
elif [ $# -gt 0 ]; then
  echo "usage: bash scripts/run.sh [stop]" >&2
  exit 2
fi

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_SANITIZE=none -DQELT_TESTS=OFF -DQELT_BENCH=OFF >/dev/null
ninja -C build/release qeltd mount.qelt qelt-devcluster

stop_all
mkdir -p "$RUN" "$MNT"
install -m 0755 "$BIN/host/qeltd" "$SBIN/qeltd"
install -m 0755 "$BIN/host/mount.qelt" "$SBIN/mount.qelt"

say "starting qelt-devcluster: the whole cluster of $(basename "$DESC")"
"$BIN/devcluster/qelt-devcluster" --cluster "$DESC" --data "$RUN/data" </dev/null >"$RUN/devcluster.log" 2>&1 &
echo $! >"$DC_PID"
# Every server listens once the description is loaded; the log then names the data directory.
for _ in $(seq 50); do
  if ! live_pid "$DC_PID" >/dev/null; then
    echo "qelt-devcluster ended:" >&2
    cat "$RUN/devcluster.log" >&2
    exit 1
  fi
  grep -q "^data in " "$RUN/devcluster.log" 2>/dev/null && break
  sleep 0.1
done
cat "$RUN/devcluster.log"

cat >"$CONF" <<EOF
# The client of the sample cluster: both management servers, on their loopback addresses.
cluster_addr = 127.0.0.1,127.0.0.2
conn_mgr_port = 8008
conn_mgr_port_udp = 8008
log_level = 3
EOF

say "mount -t qelt qelt:/ $MNT (mount.qelt starts qeltd; the mount waits for the cluster)"
if ! mount -t qelt qelt:/ "$MNT" -o "cfg_file=$CONF,mnt_dest_path=$MNT"; then
  echo "the mount failed; qeltd's kernel log ($QELT_RUN/qeltd.log):" >&2
  tail -40 "$QELT_RUN/qeltd.log" >&2 || true
  stop_all
  exit 1
fi
grep " $MNT " /proc/mounts

say "ls -la $MNT"
ls -la "$MNT"
say "stat $MNT"
stat "$MNT"
say "df -h $MNT"
df -h "$MNT"

say "a file of 8 MiB written into the mount, read back and compared"
SAMPLE="$RUN/sample.bin"
rm -f "$MNT/sample.bin"
head -c $((8 << 20)) /dev/urandom >"$SAMPLE"
cp "$SAMPLE" "$MNT/sample.bin"
# The mount does direct I/O towards the kernel: this read comes from the storage targets.
want=$(sha256sum <"$SAMPLE" | cut -d' ' -f1)
got=$(sha256sum <"$MNT/sample.bin" | cut -d' ' -f1)
echo "written:   $want"
echo "read back: $got"
if [ "$want" != "$got" ]; then
  echo "the file read back differs from the one written" >&2
  exit 1
fi
ls -l "$MNT/sample.bin"

say "where the chunks of sample.bin went: its chunk file on each target of its stripe pattern"
# devcluster keeps one chunk file per entry and target, named by the entry id, under target-ID/.
total=0
while IFS= read -r chunk; do
  size=$(stat -c %s "$chunk")
  total=$((total + size))
  printf '%-12s %-40s %10s bytes\n' "$(basename "$(dirname "$chunk")")" "$(basename "$chunk")" "$size"
done < <(find "$RUN/data" -path '*/target-*' -type f -newer "$SAMPLE" | sort)
echo "chunk bytes in all: $total (file size $(stat -c %s "$MNT/sample.bin"))"
rm -f "$SAMPLE"

say "mounted at $MNT; the kernel log is $QELT_RUN/qeltd.log, the /proc tree $QELT_RUN/proc"
echo "'bash scripts/run.sh stop' unmounts it and stops qeltd and the cluster"
