#!/usr/bin/env bash
# Installs what is missing, builds, starts the camera simulator and opens the
# window with the simulator's terminal in its port list.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"

start_camera --serial DEMO0001
echo "camera simulator on $port (choose it in the port list)"
TARNEX_EXTRA_PORTS=$port "$build/app/tarnex-download"
