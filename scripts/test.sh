#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "${BUILD_DIR:-$top/build}" --output-on-failure -j2 "$@"
# Every fuzz target for a short while.
"$top/scripts/fuzz.sh" --short
"$top/scripts/test-sanitized.sh" "$@"
