#!/usr/bin/env bash
# Keeps a test run from hanging on a FUSE mount whose server died: a process killed while one of
# its threads waits on a request to a mount it serves itself can never exit, and the test runner
# would wait on it for ever. Aborting the connection ends such waits.
#   fuse_guard.sh snapshot FILE        note the FUSE connections there are now (the machine's own)
#   fuse_guard.sh watch PID [FILE]     watch until PID ends: abort the connections that a process
#                                      stuck exiting has mounted in its own view
#   fuse_guard.sh abort-all SID [FILE] abort the connections that the processes of session SID
#                                      have mounted in their views (a run over its time budget)
# Connections noted in the snapshot are never aborted: a mount that was up before the run (a user's
# own) is not the run's to end.
set -uo pipefail
CONN=/sys/fs/fuse/connections

have_fusectl() {
  [ "$(id -u)" -eq 0 ] || return 1
  [ -d "$CONN" ] || return 1
  if ! mountpoint -q "$CONN" 2>/dev/null; then
    mount -t fusectl none "$CONN" 2>/dev/null || return 1
  fi
}

snapshot() {
  have_fusectl || { : >"$1"; return 0; }
  ls "$CONN" >"$1" 2>/dev/null || : >"$1"
}

# Whether connection id was up when the snapshot file $2 was taken.
noted() {
  [ -n "${2:-}" ] && [ -f "$2" ] && grep -qx "$1" "$2"
}

abort_one() {
  noted "$1" "${2:-}" && return 0
  [ -e "$CONN/$1/abort" ] && echo 1 >"$CONN/$1/abort" 2>/dev/null
  return 0
}

abort_session() {
  have_fusectl || return 0
  local sid=$1 before=${2:-} st pid
  for st in /proc/[0-9]*/stat; do
    pid=${st#/proc/}; pid=${pid%/stat}
    # The session is the sixth field, after the name in parentheses (which may hold spaces).
    [ "$(sed 's/^.*) //' "$st" 2>/dev/null | awk '{print $4}')" = "$sid" ] || continue
    for id in $(fuse_ids_of "$pid"); do abort_one "$id" "$before"; done
  done
  return 0
}

# The connection ids of the FUSE mounts that process $1 sees (any of its threads will do: the
# main thread of a dying process has gone). A FUSE mount's device is 0:ID.
fuse_ids_of() {
  cat /proc/"$1"/task/*/mountinfo 2>/dev/null |
    awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { if ($(i + 1) ~ /^fuse/) { split($3, d, ":"); if (d[1] == 0) print d[2] } break } }' |
    sort -u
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
  local target=$1 before=${2:-}
  declare -A first
  while kill -0 "$target" 2>/dev/null; do
    now=$SECONDS
    for pid in $(dying_pids); do
      if [ -z "${first[$pid]:-}" ]; then
        first[$pid]=$now
      elif [ $((now - first[$pid])) -ge 10 ]; then
        echo "fuse_guard: process $pid is stuck exiting; aborting the FUSE connections it mounted" >&2
        have_fusectl && for id in $(fuse_ids_of "$pid"); do abort_one "$id" "$before"; done
        unset "first[$pid]"
      fi
    done
    sleep 5
  done
}

case "${1:-}" in
  snapshot) snapshot "$2" ;;
  watch) watch "$2" "${3:-}" ;;
  abort-all) abort_session "$2" "${3:-}" ;;
  *) echo "usage: $0 snapshot FILE | watch PID [FILE] | abort-all SID [FILE]" >&2; exit 2 ;;
esac
