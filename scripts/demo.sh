#!/usr/bin/env bash
# Installs what is missing, builds, starts the camera simulator and drives it
# with the command-line tool: a serial-number write and read, then a download run.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"

start_camera --serial DEMO0001 --state-dir "$work/state" --trace "$work/trace.txt"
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
