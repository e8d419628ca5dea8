#!/usr/bin/env bash
# Sets everything up and runs the main job on this machine: builds the release tree, starts the
# stand-in cluster (qelt-devcluster, every server of devcluster/sample-cluster.conf on loopback,
# its namespace and chunk files under build/run/data) and qeltd
# with a client object against it, shows the client finding the master, registering and syncing
# (kernel log and the module's /proc tree), and keeps both running until Ctrl-C.
#   bash scripts/run.sh          start (stopping what an earlier run left), then follow the log
#   bash scripts/run.sh stop     stop both; nothing is left running
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN="$ROOT/build/run"
BIN="$ROOT/build/release"
DESC="$ROOT/devcluster/sample-cluster.conf"
QELTD_PID="$RUN/qeltd.pid"
DC_PID="$RUN/devcluster.pid"
PROC="$RUN/proc"
KLOG="$RUN/kernel.log"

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
  if [ -x "$BIN/host/qeltd" ] && live_pid "$QELTD_PID" >/dev/null; then
    "$BIN/host/qeltd" -P "$QELTD_PID" stop || true
  fi
  # A qeltd killed hard leaves its /proc mount behind.
  if mountpoint -q "$PROC" 2>/dev/null; then fusermount3 -u "$PROC" 2>/dev/null || umount -l "$PROC" 2>/dev/null || true; fi
  if pid=$(live_pid "$DC_PID"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$DC_PID"
}

if [ "${1:-}" = "stop" ]; then
  stop_all
  echo "stopped"
  exit 0
elif [ $# -gt 0 ]; then
  echo "usage: bash scripts/run.sh [stop]" >&2
  exit 2
fi

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELT_SANITIZE=none -DQELT_TESTS=OFF -DQELT_BENCH=OFF >/dev/null
ninja -C build/release qeltd qelt-devcluster

stop_all
mkdir -p "$RUN"
: >"$KLOG"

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

cat >"$RUN/client.conf" <<EOF
# The client of the sample cluster: both management servers, on their loopback addresses.
cluster_addr = 127.0.0.1,127.0.0.2
conn_mgr_port = 8008
conn_mgr_port_udp = 8008
log_level = 3
EOF

# Ctrl-C from here on stops both.
trap 'trap - INT TERM; say "stopping"; stop_all; echo "stopped"; exit 0' INT TERM

say "starting qeltd with a client (mount wait up to 16 s)"
"$BIN/host/qeltd" -p "$PROC" -P "$QELTD_PID" -l "$KLOG" \
  -o "cfg_file=$RUN/client.conf,mnt_wait_timeout_ms=16000" 2>"$RUN/qeltd.err" &
QELTD=$!
for _ in $(seq 300); do
  grep -q "qeltd: client" "$RUN/qeltd.err" 2>/dev/null && break
  kill -0 "$QELTD" 2>/dev/null || break
  sleep 0.1
done
cat "$RUN/qeltd.err"
if ! grep -q "client started, state 0" "$RUN/qeltd.err"; then
  echo "the client did not start; its kernel log:" >&2
  cat "$KLOG" >&2
  stop_all
  exit 1
fi
for _ in $(seq 50); do mountpoint -q "$PROC" && break; sleep 0.1; done

say "kernel log: master, registration and sync"
grep -E "client version|usable nic|master|register|sync|capacity|mgr" "$KLOG" | head -40 || true

say "the module's /proc tree ($PROC)"
find "$PROC" -maxdepth 4 | sed "s|$PROC|/proc|"
for f in $(find "$PROC" -type f 2>/dev/null | head -20); do
  echo "--- ${f#"$PROC"/}"
  head -20 "$f" 2>/dev/null || true
done

say "running; following the kernel log. Ctrl-C or 'bash scripts/run.sh stop' stops both"
tail -n 0 -f "$KLOG" &
TAIL=$!
trap 'trap - INT TERM; kill $TAIL 2>/dev/null; say "stopping"; stop_all; echo "stopped"; exit 0' INT TERM
# Returns when qeltd ends (a stop from another shell); then the cluster goes too.
wait "$QELTD" || true
kill "$TAIL" 2>/dev/null || true
stop_all
echo "stopped"
