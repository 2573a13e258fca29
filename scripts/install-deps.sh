#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when some are missing.
set -euo pipefail

packages=(
    cmake g++ make pkg-config git clang-format
    # the camera module's flash writer, and the simulated module that runs it
    gcc-arm-none-eabi libunicorn-dev
    qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev
    xvfb xauth fonts-liberation fonts-wqy-microhei
    # the serial channel's Win32 build and the Wine it is tested under
    g++-mingw-w64-x86-64-posix wine wine64
    # the Debian package: manual pages from --help, its dependencies, its checks
    help2man dpkg-dev lintian desktop-file-utils
)
# The fuzz targets (scripts/fuzz.sh): clang with its libFuzzer and sanitizer runtimes.
packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null; then
    sudo=(sudo)
else
    echo "missing packages: ${missing[*]} (run as root or install sudo)" >&2
    exit 1
fi
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
