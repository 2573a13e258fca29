#!/bin/sh
# Builds the Debian package from a built tree, unpacks it into a scratch root and checks what a
# user gets: the files, a program that runs from there, manual pages made for the installed names,
# the package's fields, and no lintian error. Lintian's warnings are printed, not failed on.
# Usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for tool in cpack dpkg-deb lintian; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
set -- "$scratch"/out/tarnex-download_"$version"-*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: no single tarnex-download_$version-*.deb: $*" >&2; exit 1; }
deb=$1
echo "package: ${deb##*/}"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for file in \
    usr/bin/tarnex-download usr/bin/tarnex-cli usr/bin/tarnex-camsim \
    usr/share/applications/tarnex-download.desktop \
    usr/share/icons/hicolor/scalable/apps/tarnex-download.svg \
    usr/share/man/man1/tarnex-cli.1.gz usr/share/man/man1/tarnex-camsim.1.gz \
    usr/share/man/man1/tarnex-download.1.gz \
    usr/share/doc/tarnex-download/copyright usr/share/doc/tarnex-download/changelog.Debian.gz; do
    [ -f "$root/$file" ] || fail "$file is not in the package"
done
for program in tarnex-download tarnex-cli tarnex-camsim; do
    [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
done

# The programs link system libraries only: nothing points back into the build tree.
got=$("$root/usr/bin/tarnex-cli" --version 2>&1) || fail "tarnex-cli --version failed: $got"
[ "$got" = "tarnex-cli $version" ] || fail "tarnex-cli --version printed '$got'"

desktop=$root/usr/share/applications/tarnex-download.desktop
grep -qx 'Terminal=false' "$desktop" || fail "the desktop entry does not say Terminal=false"
grep -qx 'Exec=tarnex-download' "$desktop" || fail "the desktop entry does not start tarnex-download"
grep -q '^Categories=.*Utility;' "$desktop" || fail "the desktop entry is not in Utility"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi

cli_page=$(gzip -dc "$root/usr/share/man/man1/tarnex-cli.1.gz")
for words in 'the main controller (Master)' 'the motor controller (Motor)' \
    'the camera module (CM)' 'the DSP' 'the ISP (shown as USB in the window)' '\-\-list\-ports'; do
    printf '%s' "$cli_page" | grep -qF -- "$words" || fail "tarnex-cli(1) does not say '$words'"
done
for page in tarnex-cli tarnex-camsim tarnex-download; do
    text=$(gzip -dc "$root/usr/share/man/man1/$page.1.gz")
    printf '%s' "$text" | grep -q '^\.TH' || fail "$page.1 is no manual page"
    case $text in
    *"$build"* | */work/* | */tmp/*) fail "$page.1 names a path of the build machine" ;;
    esac
done

for field in Maintainer Description Section Depends; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the package has no $field"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt5widgets5 libqt5serialport5 libunicorn; do
    case $depends in
    *"$library"*) ;;
    *) fail "Depends does not name $library: $depends" ;;
    esac
done

lintian_status=0
lintian --no-tag-display-limit "$deb" >"$scratch/lintian.log" 2>&1 || lintian_status=$?
if grep -q '^E: ' "$scratch/lintian.log"; then
    fail "lintian reports errors"
    grep '^E: ' "$scratch/lintian.log" >&2
elif [ "$lintian_status" -ne 0 ]; then
    fail "lintian failed (status $lintian_status)"
    cat "$scratch/lintian.log" >&2
fi
grep '^W: ' "$scratch/lintian.log" | sed 's/^/lintian warning: /' || true

[ "$failures" -eq 0 ] || exit 1
echo "package checks passed"
