#!/usr/bin/env bash
# Checks the Debian package that `cpack -G DEB` built, without installing it: its name, its
# files (exactly the guardian in /usr/libexec, stripped, the compressed man pages, the copyright
# and changelog), its dependencies from the shared libraries, and lintian with no error or
# warning.
#
#   bash scripts/check-package.sh PACKAGE.deb
set -euo pipefail

deb=$1
fail() { echo "check-package: $*" >&2; exit 1; }

name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "${name}_${version}_${arch}.deb" ] || fail "file name $(basename "$deb") is not ${name}_${version}_${arch}.deb"
[ "$name" = tolva-vault-guardian ] || fail "package name $name"

# Every file and link, with its mode; directories only matter through what they hold.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort)
expected=$(sort <<'LIST'
-rwxr-xr-x ./usr/libexec/tolva_vault_guardian
-rw-r--r-- ./usr/share/doc/tolva-vault-guardian/changelog.gz
-rw-r--r-- ./usr/share/doc/tolva-vault-guardian/copyright
-rw-r--r-- ./usr/share/man/man5/cluster-state.json.5.gz
-rw-r--r-- ./usr/share/man/man5/runtime.json.5.gz
-rw-r--r-- ./usr/share/man/man8/tolva_vault_guardian.8.gz
LIST
)
if [ "$files" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$files") >&2 || true
  fail "unexpected contents (expected left, found right)"
fi
if dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -vqx 'root/root'; then fail "a file not owned by root/root"; fi

depends=$(dpkg-deb -f "$deb" Depends)
# The C++ runtime and fmt are linked in; the C library is the one shared library left.
[[ "$depends" == "libc6 "* ]] || fail "Depends is not the C library alone: $depends"
[[ "$depends" != *","* ]] || fail "Depends names more than the C library: $depends"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
file "$tmp/usr/libexec/tolva_vault_guardian" | grep -q ', stripped' || fail "the guardian is not stripped"
for page in "$tmp"/usr/share/man/man*/*.gz; do
  gzip -t "$page" || fail "$page is not gzip"
done

# lintian warns about running as root (as CI does); that line is not a finding.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "check-package: $(basename "$deb") is complete and lintian-clean"
