#!/usr/bin/env bash
# Installs what is missing and builds the guardian and the demo tool in `release`: quiet when it
# works, the whole build log when it does not. Used by the demo and the latency benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! { cmake --preset release && cmake --build --preset release --target tolva_vault_guardian tolva_vault_demo; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  exit 1
fi
