#!/bin/sh
# Makes the private Wine prefix that the Win32 serial test runs in. COM1 and COM12 lead to two
# symlinks of the test's own, which it points at its pseudo-terminals: never at a real port.
# Usage: wine_prefix.sh PREFIX LINK_DIR
set -eu
prefix=$1
links=$2

mkdir -p "$links"
for port in com1 com12; do
    [ -L "$links/$port" ] || ln -s /dev/null "$links/$port"
done

mapping="COM1=$links/com1 COM12=$links/com12"
[ "$(cat "$prefix/serial-ports" 2>/dev/null)" = "$mapping" ] && exit 0

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
# The first call creates the prefix.
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$links/com1" /f >/dev/null
wine reg add 'HKLM\Software\Wine\Ports' /v COM12 /t REG_SZ /d "$links/com12" /f >/dev/null
# Wine lays out its ports when its server starts: stop this prefix's server, so that the next
# one starts with the mapping above.
wineserver -k || true
wineserver -w
echo "$mapping" >"$prefix/serial-ports"
