#!/usr/bin/env bash
# Installs, from Debian packages, whatever the build, the tests, the fuzzers, the demo and the
# Debian package and its check (dpkg-shlibdeps, file, lintian, hardening-check from devscripts)
# need, and the real systemd-journald the diagnostics tests run in a private mount namespace.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libfmt-dev
  qemu-system-x86 swtpm swtpm-tools sudo util-linux procps strace
  clang-19 libclang-rt-19-dev
  dpkg-dev file lintian devscripts
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "setup-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >&2
apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
