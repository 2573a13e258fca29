#!/usr/bin/env bash
# Installs what is missing, builds, starts the camera simulator and opens the
# window with the simulator's terminal in its port list.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"

work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/out"
"$build/sim/tarnex-camsim" --serial DEMO0001 >"$work/out" &
sim=$!
exec 3<"$work/out"
read -r port <&3
echo "camera simulator on $port (choose it in the port list)"
TARNEX_EXTRA_PORTS=$port "$build/app/tarnex-download"
