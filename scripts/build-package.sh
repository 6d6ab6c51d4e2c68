#!/usr/bin/env bash
# Builds the Debian package from a configured build tree (the release preset's by default) and
# prints its path. As dpkg-buildpackage does, it packs under umask 022: cpack gives the package's
# directories and its ar members the modes the umask leaves, so another umask would give other
# bytes (and group-writable directories). Its date is SOURCE_DATE_EPOCH, by default the time of
# the last commit (cmake/CPackProjectConfig.cmake).
#
#   bash scripts/build-package.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build/release}
umask 022
rm -f "$build"/tolva-vault-guardian_*.deb
log=$(cd "$build" && cpack -G DEB 2>&1) || { echo "$log" >&2; exit 1; }
debs=("$build"/tolva-vault-guardian_*.deb)
[ -f "${debs[0]}" ] || { echo "$log" >&2; echo "build-package: cpack made no package in $build" >&2; exit 1; }
echo "${debs[0]}"
