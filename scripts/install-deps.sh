#!/usr/bin/env bash
# Puts every Debian package the project needs on this machine. Idempotent and quick when all is there.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfuse3-dev fuse3 pkg-config
  libsqlite3-dev
  iproute2 nftables dnsmasq
  procps psmisc python3
  attr acl fio
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Another install may hold the package manager's locks: wait for it (up to QELT_APT_LOCK_WAIT
# seconds, 600 by default) instead of failing at once. Other failures end the script at once.
LOCK_WAIT=${QELT_APT_LOCK_WAIT:-600}
deadline=$((SECONDS + LOCK_WAIT))
apt_get() {
  local out rc
  while :; do
    rc=0
    out=$($SUDO apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT" "$@" 2>&1) || rc=$?
    [ -n "$out" ] && printf '%s\n' "$out"
    [ $rc -eq 0 ] && return 0
    if ! grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock' <<<"$out"; then
      return $rc
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "install-deps: the package manager stayed locked for ${LOCK_WAIT}s; giving up" >&2
      return $rc
    fi
    echo "install-deps: waiting for the package manager's lock (another install is running)"
    sleep 2
  done
}

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
