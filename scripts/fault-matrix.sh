#!/usr/bin/env bash
# Builds the tool, the simulator and the matrix runner, then runs every row of the fault matrix
# (tests/e2e/fault_matrix.cpp), two at a time, and prints its table: row, exit status, wall time
# and its bound, the tool's CPU over wall time, what the chip holds after an exit 0, and the
# verdict. CI runs the rows marked for it (ctest -R fault_matrix).
#   scripts/fault-matrix.sh [--ci] [--jobs N] [SUBSTRING...]
# Exit 0 when every verdict is ok; a failed row keeps its directory (trace, state, output).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" --target fault-matrix tarnex-cli tarnex-camsim -j2 >/dev/null
exec "$build/tests/e2e/fault-matrix" "$@"
