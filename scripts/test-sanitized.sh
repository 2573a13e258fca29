#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ (or
# $ASAN_BUILD_DIR) and runs the whole suite there. Every test program, and every tarnex-cli and
# tarnex-camsim a test starts, is instrumented and inherits these options: a memory error, a leak
# or undefined behaviour ends that program with a report and fails its test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ASAN_BUILD_DIR:-$top/build-asan}
# -O1, as the sanitizers' own documentation advises: reports keep their stacks, and the build
# takes little more than half the time of -O2.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DTARNEX_SANITIZE=ON >/dev/null
cmake --build "$build" -j2

# A program the sanitizers stop exits with 86, a status none of ours uses, so that a test
# expecting tarnex-cli's 1 (the job failed) cannot take a sanitizer's stop for it.
# The window's tests add fast_unwind_on_malloc=0 (tests/CMakeLists.txt): the suppression below
# needs the whole allocation stack, and Qt is built without frame pointers.
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:exitcode=86:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86
export LSAN_OPTIONS=suppressions=$top/scripts/lsan-qt-platform.supp:print_suppressions=0
# The package test builds and checks a Debian package of the programs: the normal suite does
# that, and a package of sanitized programs would prove nothing more.
ctest --test-dir "$build" --output-on-failure -j2 -E '^package[.]' "$@"
