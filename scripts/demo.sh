#!/usr/bin/env bash
# Installs what is missing, builds, starts the camera simulator and drives it
# with the command-line tool: serial-number write and read, an ISP update, and
# a check that the camera's ISP flash now holds the image.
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

# An ISP image: a 16416-byte leading part that stays on the host, then 64 KiB for the flash.
head -c $((16416 + 65536)) /dev/urandom >"$work/isp.bin"
echo "== updating the ISP"
"${cli[@]}" --isp "$work/isp.bin"

kill "$sim" && wait "$sim" || true
sim=
if cmp -s <(tail -c +16417 "$work/isp.bin") "$work/state/isp.bin"; then
    echo "the camera's ISP flash holds the image; its serial number is now $(cat "$work/state/serial.txt")"
else
    echo "the camera's ISP flash does not match the image" >&2
    exit 1
fi
