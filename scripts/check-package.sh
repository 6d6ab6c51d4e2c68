#!/usr/bin/env bash
# Checks the Debian package that scripts/build-package.sh built, without installing it:
# - its name, its files (exactly the guardian in /usr/libexec, stripped and without .comment,
#   the compressed man pages, the copyright and changelog), its dependencies from the shared
#   libraries;
# - hardening-check on the guardian: PIE, stack protector, FORTIFY, read-only relocations and
#   immediate binding must all say "yes";
# - its date: every entry carries SOURCE_DATE_EPOCH, by default the time of the last commit;
# - that it is reproducible: built again from a copy of the source tree in another directory,
#   under another umask and later, it must be the same bytes;
# - lintian -EvIL +pedantic: no finding at all.
# Prints what hardening-check and lintian say.
#
#   bash scripts/check-package.sh PACKAGE.deb
set -euo pipefail

deb=$(realpath "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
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
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' | grep -q .; then fail "a directory that is not rwxr-xr-x"; fi

depends=$(dpkg-deb -f "$deb" Depends)
# The C++ runtime and fmt are linked in; the C library is the one shared library left.
[[ "$depends" == "libc6 "* ]] || fail "Depends is not the C library alone: $depends"
[[ "$depends" != *","* ]] || fail "Depends names more than the C library: $depends"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root"
guardian=$tmp/root/usr/libexec/tolva_vault_guardian
file "$guardian" | grep -q ', stripped' || fail "the guardian is not stripped"
if readelf -S -W "$guardian" | grep -q ' \.comment '; then fail "the guardian has a .comment section"; fi
for page in "$tmp"/root/usr/share/man/man*/*.gz; do
  gzip -t "$page" || fail "$page is not gzip"
done

# hardening-check exits non-zero unless every line says "yes"; two lines need not. Control-flow
# integrity needs every object linked in to be marked for it, and the C library's start files
# in Debian 12 (Scrt1.o, crti.o, crtn.o, libc_nonshared.a) are not, so the linker leaves the
# mark off every program there. Stack clash protection is recognised only by the probing loop
# of a frame of variable size; the guardian has none, and its large fixed frames are probed
# page by page, which the tool does not look for.
hardening=$(hardening-check "$guardian" || true)
echo "hardening-check ${guardian#"$tmp/root"}:"
echo "${hardening#*$'\n'}"
for feature in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
               "Read-only relocations" "Immediate binding"; do
  grep -q "^ $feature: yes" <<<"$hardening" || fail "hardening-check does not say yes to: $feature"
done

# Every entry of both archives is dated SOURCE_DATE_EPOCH: the caller's, else the last commit's.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
want=$(date -u -d "@$epoch" '+%F %T')
dates=$(for part in --ctrl-tarfile --fsys-tarfile; do
          dpkg-deb "$part" "$deb" | tar -t -v --full-time --utc | awk '{ print $4, $5 }'
        done)
[ "$(sort -u <<<"$dates")" = "$want" ] || fail "entries not dated $want (SOURCE_DATE_EPOCH $epoch): $(sort -u <<<"$dates" | tr '\n' ' ')"

# The package again, from a copy of the source tree as it is (committed or not) in another
# directory, built under umask 077 (packed, as always, under 022) and a while after the first:
# nothing of where, when or under which umask it was built may show in its bytes.
rebuild() {
  local src=$tmp/elsewhere/tolva-vault-guardian log=$tmp/rebuild.log
  mkdir -p "$src"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     tar -c --null -T - --ignore-failed-read -f -) | tar -x -C "$src"
  if ! (umask 077 && cd "$src" &&
        cmake --preset release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON &&
        cmake --build --preset release -j "$(nproc)" --target tolva_vault_guardian tolva_compressed_docs) >"$log" 2>&1; then
    cat "$log" >&2
    fail "the second build failed"
  fi
  SOURCE_DATE_EPOCH=$epoch bash "$root/scripts/build-package.sh" "$src/build/release"
}
again=$(rebuild)
if ! cmp -s "$deb" "$again"; then
  if command -v diffoscope >/dev/null; then
    diffoscope "$deb" "$again" >&2 || true
  else
    echo "check-package: install diffoscope for the full account; the contents that differ:" >&2
    mkdir "$tmp/again"
    dpkg-deb -x "$again" "$tmp/again"
    diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$again") >&2 || true
    diff -r "$tmp/root" "$tmp/again" >&2 || true
  fi
  fail "a second build of the package is not the same bytes ($deb, $again)"
fi
echo "check-package: a second build in another directory is the same bytes ($(sha256sum <"$deb" | cut -c1-16)...)"

# lintian warns about running as root (as CI does); that line is not a finding.
findings=$(lintian -EvIL +pedantic --fail-on none "$deb" 2>&1 | grep -v 'running with root privileges' || true)
echo "lintian -EvIL +pedantic: ${findings:-no findings}"
[ -z "$findings" ] || fail "lintian has findings"
echo "check-package: $(basename "$deb") is complete, hardened, reproducible and lintian-clean"
