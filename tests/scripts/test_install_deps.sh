#!/usr/bin/env bash
# The install script against a stand-in package manager: it waits while another install holds
# the lock, gives up with a clear line when the lock is never freed, and stops at once on any
# other failure.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# One package is missing; everything else is installed.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
[ "${@: -1}" = nftables ] && { echo -n "unknown ok not-installed"; exit 0; }
echo -n "install ok installed"
EOF
# Fails with the lock message for the first $LOCKED calls, or with another error in mode broken.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
n=$(($(cat "$STATE/calls" 2>/dev/null || echo 0) + 1))
echo $n >"$STATE/calls"
echo "$*" >>"$STATE/log"
if [ "$MODE" = broken ]; then echo "E: Unable to locate package nftables"; exit 100; fi
if [ $n -le "$LOCKED" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)"
  exit 100
fi
exit 0
EOF
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

fail=0
# mode, calls locked, lock wait (s), expected exit (0 or nonzero), expected calls, expected text
cases=(
  "lock 1 60 0 3 waiting for the package manager's lock"
  "lock 1000 1 1 - stayed locked"
  "broken 0 60 1 1 Unable to locate package"
  "lock 0 60 0 2 installing: nftables"
)
for c in "${cases[@]}"; do
  read -r mode locked wait want_rc want_calls text <<<"$c"
  state="$work/state-$mode-$locked"
  mkdir -p "$state"
  out=$(PATH="$work/bin:$PATH" STATE="$state" MODE="$mode" LOCKED="$locked" QELT_APT_LOCK_WAIT="$wait" \
    timeout 60 bash "$script" 2>&1)
  rc=$?
  calls=$(cat "$state/calls" 2>/dev/null || echo 0)
  ok=1
  if [ "$want_rc" = 0 ]; then [ $rc -eq 0 ] || ok=0; else [ $rc -ne 0 ] && [ $rc -ne 124 ] || ok=0; fi
  [ "$want_calls" = - ] || [ "$calls" = "$want_calls" ] || ok=0
  grep -qF "$text" <<<"$out" || ok=0
  grep -q "DPkg::Lock::Timeout=$wait" "$state/log" || ok=0
  if [ $ok = 0 ]; then
    echo "FAIL: $c (exit $rc, $calls calls)"
    echo "$out"
    fail=1
  fi
done
[ $fail = 0 ] && echo "all cases passed"
exit $fail
