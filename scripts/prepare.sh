# Sourced by the scripts that run the tool against the simulator: installs what
# is missing, builds, and provides start_camera, which starts the simulator and
# sets $port to its terminal. The simulator stops when the script exits.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"

work=$(mktemp -d)
sim=
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null; rm -rf "$work"' EXIT

start_camera() {
    mkfifo "$work/camera-out"
    "$build/sim/tarnex-camsim" "$@" >"$work/camera-out" &
    sim=$!
    exec 3<"$work/camera-out"
    read -r port <&3
}
