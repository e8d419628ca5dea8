#!/usr/bin/env bash
# The load run, started by `bash bench/run.sh load` once devcluster, qeltd and the mount at
# WORKDIR/q are up: 64 parallel fio jobs through the one mount (1 MiB blocks, crc32c in every
# block, written, fsynced, read back and checked twice), then a storm of 100,000 files in one
# directory and of 100,000 over 100 directories (created with their bytes, listed, every one
# read back, removed), then rounds of files created and removed (bench/churn.sh). qeltd's RSS is
# sampled all along; the run fails on any error, on a byte or name that differs, when the RSS peak
# passes QELT_LOAD_RSS_MB (1024 by default), or when the churn's RSS does not reach a plateau.
#   usage: bench/load.sh WORKDIR BUILD_DIR
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
W=$1
FILES=${QELT_LOAD_FILES:-100000}
JOBS=${QELT_LOAD_JOBS:-64}
LIMIT_MB=${QELT_LOAD_RSS_MB:-1024}
QPID=$(cat "$W/run/qeltd.pid")
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$QPID/status"; }

(while kill -0 "$QPID" 2>/dev/null; do echo "$(date +%s.%N) $(rss_kb)"; sleep 0.5; done) >"$W/rss.txt" &
SAMPLER=$!
trap 'kill $SAMPLER 2>/dev/null || true' EXIT
RSS0=$(rss_kb)
status=0
phase() { echo "== $1 (qeltd RSS $(($(rss_kb) / 1024)) MiB)"; }

cd "$W"
phase "fio: $JOBS jobs x 16 MiB through one mount"
mkdir -p "$W/q/load"
t0=$(date +%s.%N)
fio --name=l --directory="$W/q/load" --rw=write --bs=1M --size=16M --numjobs="$JOBS" --ioengine=psync \
  --verify=crc32c --do_verify=1 --verify_fatal=1 --verify_state_save=0 --end_fsync=1 --group_reporting >"$W/load-fio.log" 2>&1 ||
  { tail -30 "$W/load-fio.log"; status=1; }
fio --name=l --directory="$W/q/load" --rw=write --bs=1M --size=16M --numjobs="$JOBS" --ioengine=psync \
  --verify=crc32c --verify_only --verify_fatal=1 --verify_state_save=0 --group_reporting >"$W/load-fio-verify.log" 2>&1 ||
  { tail -30 "$W/load-fio-verify.log"; status=1; }
t1=$(date +%s.%N)
grep -E "WRITE:|READ:" "$W/load-fio.log" "$W/load-fio-verify.log" | sed 's/^.*\(WRITE\|READ\)/  \1/' || true
echo "  written and checked twice in $(python3 -c "print('%.1f' % ($t1 - $t0))") s"
rm -rf "$W/q/load"

phase "metadata storm: $FILES files in one directory, then over 100 directories"
python3 - "$W/q/storm" "$FILES" <<'PY' || status=1
import os, sys, time
root, n = sys.argv[1], int(sys.argv[2])
def body(i): return b"%d\n" % i
def storm(dirs):
    paths = [os.path.join(dirs[i % len(dirs)], "f%06d" % i) for i in range(n)]
    for d in dirs: os.makedirs(d)
    t = time.time()
    for i, p in enumerate(paths):
        fd = os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        os.write(fd, body(i)); os.close(fd)
    t_create = time.time() - t
    t = time.time()
    listed = sum(len(os.listdir(d)) for d in dirs)
    t_list = time.time() - t
    if listed != n: sys.exit("listed %d of %d" % (listed, n))
    t = time.time()
    for i, p in enumerate(paths):
        if os.stat(p).st_size != len(body(i)): sys.exit("size of %s" % p)
        with open(p, "rb") as f:
            if f.read() != body(i): sys.exit("bytes of %s" % p)
    t_read = time.time() - t
    t = time.time()
    for p in paths: os.unlink(p)
    t_unlink = time.time() - t
    left = sum(len(os.listdir(d)) for d in dirs)
    if left: sys.exit("%d names left" % left)
    for d in dirs: os.rmdir(d)
    print("  %3d dirs: creates %6.0f/s, listing %6.0f names/s, stat+read %6.0f/s, unlinks %6.0f/s" % (
        len(dirs), n / t_create, n / max(t_list, 1e-6), n / t_read, n / t_unlink))
os.makedirs(root)
storm([os.path.join(root, "one")])
storm([os.path.join(root, "d%03d" % k) for k in range(100)])
os.rmdir(root)
PY

QELT_CHURN_FILES=${QELT_CHURN_FILES:-$((FILES / 2))} bash "$HERE/churn.sh" "$W/q" "$QPID" || status=1

kill $SAMPLER 2>/dev/null || true
wait $SAMPLER 2>/dev/null || true
PEAK=$(awk 'BEGIN {m = 0} $2 > m {m = $2} END {print m}' "$W/rss.txt")
END=$(rss_kb)
echo "== qeltd RSS: start $((RSS0 / 1024)) MiB, peak $((PEAK / 1024)) MiB, end $((END / 1024)) MiB ($(wc -l <"$W/rss.txt") samples)"
if [ "$((PEAK / 1024))" -gt "$LIMIT_MB" ]; then
  echo "load: the RSS peak passed ${LIMIT_MB} MiB"
  status=1
fi
[ "$status" = 0 ] && echo "load: no error, every byte and name checked" || echo "load: FAILED"
exit $status
