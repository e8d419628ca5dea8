#!/usr/bin/env bash
# Keeps a test run from hanging on a FUSE mount whose server died: a process killed while one of
# its threads waits on a request to a mount it serves itself can never exit, and the test runner
# would wait on it for ever. Aborting the connection ends such waits.
#   fuse_guard.sh watch PID   watch until PID ends: abort connections held by dying processes
#   fuse_guard.sh abort-all   abort every FUSE connection (a run over its time budget)
set -uo pipefail
CONN=/sys/fs/fuse/connections

have_fusectl() {
  [ "$(id -u)" -eq 0 ] || return 1
  [ -d "$CONN" ] || return 1
  if ! mountpoint -q "$CONN" 2>/dev/null; then
    mount -t fusectl none "$CONN" 2>/dev/null || return 1
  fi
}

abort_all() {
  have_fusectl || return 0
  for c in "$CONN"/*/abort; do
    [ -e "$c" ] && echo 1 >"$c" 2>/dev/null
  done
  return 0
}

# A process whose main thread has exited while another of its threads still sleeps: the state
# a killed FUSE server with a request of its own in flight stays in.
dying_pids() {
  for st in /proc/[0-9]*/status; do
    pid=${st#/proc/}; pid=${pid%/status}
    state=$(awk '/^State:/{print $2; exit}' "$st" 2>/dev/null) || continue
    [ "$state" = "Z" ] || continue
    threads=$(awk '/^Threads:/{print $2; exit}' "$st" 2>/dev/null)
    [ -n "$threads" ] && [ "$threads" -gt 1 ] || continue
    if grep -qs '^State:[[:space:]]*D' /proc/"$pid"/task/*/status; then echo "$pid"; fi
  done
}

watch() {
  local target=$1
  declare -A first
  while kill -0 "$target" 2>/dev/null; do
    now=$SECONDS
    for pid in $(dying_pids); do
      if [ -z "${first[$pid]:-}" ]; then
        first[$pid]=$now
      elif [ $((now - first[$pid])) -ge 10 ]; then
        echo "fuse_guard: process $pid is stuck exiting; aborting FUSE connections" >&2
        abort_all
        unset "first[$pid]"
      fi
    done
    sleep 5
  done
}

case "${1:-}" in
  watch) watch "$2" ;;
  abort-all) abort_all ;;
  *) echo "usage: $0 watch PID | abort-all" >&2; exit 2 ;;
esac
