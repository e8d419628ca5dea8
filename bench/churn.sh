#!/usr/bin/env bash
# Create-and-delete churn through one mount: ROUNDS rounds of FILES files created with a few bytes,
# stat'ed and removed, in one directory. qeltd's RSS is read after each round once the kernel's
# forgets of the removed files were served; the run passes when the RSS plateaus, that is when
# the later half of the rounds grows by no more than QELT_CHURN_SLACK_MB (16 by default) in all.
# Started by bench/load.sh, or alone by `bash bench/run.sh churn`.
#   usage: bench/churn.sh MOUNT QELTD_PID
set -euo pipefail
MNT=$1
QPID=$2
ROUNDS=${QELT_CHURN_ROUNDS:-6}
FILES=${QELT_CHURN_FILES:-50000}
SLACK_MB=${QELT_CHURN_SLACK_MB:-16}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$QPID/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$QPID/status"; }

# The kernel sends its forgets of removed files in batches, after the removals: wait until the
# RSS has stopped moving (three equal readings a second apart, at most 20 s).
settled_rss() {
  local last=-1 same=0 now
  for _ in $(seq 20); do
    now=$(rss_kb)
    if [ $((now - last)) -lt 1024 ] && [ $((last - now)) -lt 1024 ]; then
      same=$((same + 1))
      [ $same -ge 2 ] && break
    else
      same=0
    fi
    last=$now
    sleep 1
  done
  rss_kb
}

mkdir -p "$MNT/churn"
RSS0=$(settled_rss)
echo "== churn: $ROUNDS rounds of $FILES files created and removed (qeltd RSS $((RSS0 / 1024)) MiB, $(threads) threads)"
declare -a AFTER
for r in $(seq "$ROUNDS"); do
  python3 - "$MNT/churn" "$FILES" "$r" <<'PY'
import os, sys, time
d, n, r = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
paths = [os.path.join(d, "r%d-%06d" % (r, i)) for i in range(n)]
t = time.time()
for i, p in enumerate(paths):
    fd = os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    os.write(fd, b"%d\n" % i)
    os.close(fd)
t_create = time.time() - t
t = time.time()
for i, p in enumerate(paths):
    if os.stat(p).st_size != len(b"%d\n" % i): sys.exit("size of %s" % p)
    os.unlink(p)
t_unlink = time.time() - t
if os.listdir(d): sys.exit("names left in %s" % d)
print("  round %d: creates %6.0f/s, stat+unlink %6.0f/s" % (r, n / t_create, n / t_unlink), end="")
PY
  AFTER[$r]=$(settled_rss)
  echo ", qeltd RSS $((AFTER[r] / 1024)) MiB, $(threads) threads"
done
rmdir "$MNT/churn"

HALF=$(((ROUNDS + 1) / 2))
GROWTH_KB=$((AFTER[ROUNDS] - AFTER[HALF]))
echo "== churn: RSS start $((RSS0 / 1024)) MiB, after round $HALF $((AFTER[HALF] / 1024)) MiB, after round $ROUNDS $((AFTER[ROUNDS] / 1024)) MiB"
if [ "$GROWTH_KB" -gt $((SLACK_MB * 1024)) ]; then
  echo "churn: no plateau: rounds $((HALF + 1))-$ROUNDS grew the RSS by $((GROWTH_KB / 1024)) MiB (more than $SLACK_MB)"
  exit 1
fi
echo "churn: plateau: rounds $((HALF + 1))-$ROUNDS moved the RSS by $((GROWTH_KB / 1024)) MiB (at most $SLACK_MB)"
