#!/usr/bin/env bash
# Installs what is missing, builds, starts the camera simulator and drives it with the
# command-line tool: serial-number write and read, then the main job, an update of every chip
# with generated images, and a check that every chip of the camera now holds its image.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"

images=("$build/demo/tarnex-demo-images")
mkdir "$work/images"
# One image per chip the demo updates, named after the tool's target option.
mapfile -t chips < <("${images[@]}" make "$work/images")
mapfile -t camera_options < <("${images[@]}" camera-options)

start_camera --serial DEMO0001 --state-dir "$work/state" --trace "$work/trace.txt" \
    "${camera_options[@]}"
echo "camera simulator on $port"

cli=("$build/cli/tarnex-cli" --port "$port")
echo "== reading the serial number"
"${cli[@]}" --read-serial
echo "== writing serial number TX-2026"
"${cli[@]}" --write-serial TX-2026
echo "== reading it back"
"${cli[@]}" --read-serial

targets=()
for chip in "${chips[@]}"; do
    targets+=("--$chip" "$work/images/$chip.bin")
done
echo "== updating ${chips[*]}"
"${cli[@]}" "${targets[@]}"

kill "$sim" && wait "$sim" || true
sim=
echo "== what the camera holds"
if "${images[@]}" check "$work/images" "$work/state"; then
    echo "every chip holds its image; the camera's serial number is now $(cat "$work/state/serial.txt")"
else
    echo "a chip does not hold its image" >&2
    exit 1
fi
