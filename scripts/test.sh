#!/usr/bin/env bash
# The whole test run: installs what is missing, builds and runs every test in `release`, builds
# the Debian package from that build and checks it, runs the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and each fuzzer for a short fixed time. Exits
# non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${TOLVA_FUZZ_SECONDS:-30}

bash scripts/setup-deps.sh

echo "== release: build and run every test"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs" --timeout 300

echo "== package: build the Debian package and check its contents and lintian (not installed)"
rm -f build/release/tolva-vault-guardian_*.deb
(cd build/release && cpack -G DEB >/dev/null)
bash scripts/check-package.sh build/release/tolva-vault-guardian_*.deb

echo "== asan: build and run the unit tests under ASan + UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs" --timeout 300

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz: each target for ${fuzz_seconds}s"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzzers
  bash scripts/run-fuzzers.sh "$fuzz_seconds"
fi
echo "== all tests passed"
