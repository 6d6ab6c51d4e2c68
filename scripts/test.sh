#!/usr/bin/env bash
# The whole test run: installs what is missing, builds every target of every preset (release,
# asan, debug, fuzz) without a warning, runs every test in `release`, builds the Debian package
# from that build and checks it (hardening, a second build elsewhere giving the same bytes,
# lintian), runs every test again, unit and end-to-end, under AddressSanitizer +
# UndefinedBehaviorSanitizer, and each fuzzer for a short fixed time. Exits non-zero on the
# first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${TOLVA_FUZZ_SECONDS:-30}
# Each stage says when it starts, so a slow machine shows where its time goes.
stage() { echo "== [+$(date -u -d "@$SECONDS" +%T)] $*"; }

# Configures a preset and builds all of its targets. -Werror stops our own code at a warning;
# this stops the build at any other the compiler or linker prints (a header of a dependency, a
# target without our warning flags, the linker).
build_preset() {
  local preset=$1 log
  log=$(mktemp)
  cmake --preset "$preset" >/dev/null
  if ! cmake --build --preset "$preset" -j "$jobs" 2>&1 | tee "$log"; then
    rm -f "$log"
    return 1
  fi
  if grep -q 'warning:' "$log"; then
    echo "test: the $preset build printed warnings:" >&2
    grep 'warning:' "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

bash scripts/setup-deps.sh

stage "release: build everything and run every test"
build_preset release
ctest --preset release -j "$jobs" --timeout 300

stage "package: build the Debian package, check it and build it again elsewhere (not installed)"
deb=$(bash scripts/build-package.sh build/release)
bash scripts/check-package.sh "$deb"

stage "asan: build everything and run every test, unit and end-to-end, under ASan + UBSan"
build_preset asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs" --timeout 300

stage "debug: build everything"
build_preset debug

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  stage "fuzz: build everything (clang-19), run each target for ${fuzz_seconds}s"
  build_preset fuzz
  bash scripts/run-fuzzers.sh "$fuzz_seconds"
fi
stage "all tests passed"
