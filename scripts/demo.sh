#!/usr/bin/env bash
# Installs what is missing, builds, starts the camera simulator and drives it
# with the command-line tool: a serial-number write and read, then a download run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"

work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/out"
"$build/sim/tarnex-camsim" --serial DEMO0001 --state-dir "$work/state" \
    --trace "$work/trace.txt" >"$work/out" &
sim=$!
exec 3<"$work/out"
read -r port <&3
echo "camera simulator on $port"

cli=("$build/cli/tarnex-cli" --port "$port")
echo "== reading the serial number"
"${cli[@]}" --read-serial
echo "== writing serial number TX-2026"
"${cli[@]}" --write-serial TX-2026
echo "== reading it back"
"${cli[@]}" --read-serial
echo "== a download run with no target ticked"
"${cli[@]}"
echo "demo finished; the simulator's trace was $(wc -l <"$work/trace.txt") lines"
