#!/usr/bin/env bash
# Starts the window on a virtual X server and saves two PNG screenshots of it:
# as it opens, and with the serial-number area shown by Control+Alt+Shift.
# Usage: scripts/screenshot.sh [output directory, default build/screenshots]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build/screenshots}" && cd "${1:-$top/build/screenshots}" && pwd)

"$top/scripts/install-deps.sh"
# Only this script needs them: key presses and window grabs on the X server.
for tool in xdotool:xdotool import:imagemagick; do
    command -v "${tool%%:*}" >/dev/null && continue
    if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${tool#*:}"
done
"$top/scripts/build.sh"

export TARNEX_APP="${BUILD_DIR:-$top/build}/app/tarnex-download" TARNEX_SHOTS="$out"
# The window reads and writes Save.ini in its working directory: keep it out of the tree.
cd "$(mktemp -d)"
xvfb-run -a -s "-screen 0 1024x768x24" bash -euo pipefail -c '
    "$TARNEX_APP" &
    app=$!
    trap "kill $app 2>/dev/null || true" EXIT
    window=$(timeout 20 xdotool search --sync --onlyvisible --name "Tarnex Download")
    sleep 1
    import -window "$window" "$TARNEX_SHOTS/window.png"
    xdotool windowfocus --sync "$window"
    xdotool keydown ctrl+alt+shift keyup ctrl+alt+shift
    sleep 1
    import -window "$window" "$TARNEX_SHOTS/window-serial-area.png"
'
echo "saved $out/window.png and $out/window-serial-area.png"
