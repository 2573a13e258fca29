#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang++ into build-fuzz/ (or $FUZZ_BUILD_DIR) and runs
# them on copies of the seed corpora, never on fuzz/corpus/ itself.
#
#   scripts/fuzz.sh --short [TARGET...]     each target for $FUZZ_SHORT_SECONDS (20) seconds on a
#                                           fresh copy of its seeds; fails on any finding
#   scripts/fuzz.sh [--runs N] [--seconds T] [TARGET...]
#                                           each target until N executions (10000000) or T
#                                           seconds (3600), growing the corpus kept in
#                                           build-fuzz/corpus/; prints executions, executions
#                                           per second, coverage and findings per target
#
# Two targets run at a time, one per core. A finding (crash, leak, time-out, undefined behaviour)
# is saved under build-fuzz/findings/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
targets_all=(visca_reply isp_ack dsp_reply dsp_image mcu_identification boot_loader cm_answer
    camera_keys)

mode=long
runs=10000000
seconds=3600
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --short) mode=short ;;
    --runs) runs=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    -*) echo "usage: $0 [--short] [--runs N] [--seconds T] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1") ;;
    esac
    shift
done
[ ${#targets[@]} -gt 0 ] || targets=("${targets_all[@]}")

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DTARNEX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}" >/dev/null

findings=$build/findings
mkdir -p "$findings"

# One target's run; its row of the table goes to $build/fuzz_<target>.row and its exit status
# (0: no finding) to $build/fuzz_<target>.status.
fuzz_one() {
    local t=$1 corpus limits log status=0
    if [ "$mode" = short ]; then
        corpus=$(mktemp -d)
        limits=(-max_total_time="${FUZZ_SHORT_SECONDS:-20}")
    else
        corpus=$build/corpus/$t
        mkdir -p "$corpus"
        limits=(-runs="$runs" -max_total_time="$seconds")
    fi
    cp "$top/fuzz/corpus/$t/"* "$corpus/"
    log=$build/fuzz_$t.log
    # The targets' own output goes nowhere; libFuzzer and the sanitizers report on a copy of
    # standard error.
    "$build/fuzz/fuzz_$t" "${limits[@]}" -timeout=10 -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$findings/$t-" "$corpus" >"$log" 2>&1 || status=$?
    [ "$mode" = short ] && rm -rf "$corpus"
    local executions speed cov ft finding=none
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    if [ "$status" -ne 0 ]; then
        finding="$(grep -m1 -oE 'ERROR: [A-Za-z]+: [^(]*|runtime error: .*' "$log" || echo "exit $status")"
        finding="$finding (log: $log)"
    fi
    printf '%-20s %12s %10s %8s %8s  %s\n' "$t" "${executions:--}" "${speed:--}" "${cov:--}" \
        "${ft:--}" "$finding" >"$build/fuzz_$t.row"
    echo "$status" >"$build/fuzz_$t.status"
}

# Two targets at a time, one per core: each is single-threaded.
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n; done
    fuzz_one "$t" &
done
wait
failed=0
printf '%-20s %12s %10s %8s %8s  %s\n' target executions exec/s cov ft finding
for t in "${targets[@]}"; do
    cat "$build/fuzz_$t.row"
    [ "$(cat "$build/fuzz_$t.status")" = 0 ] || failed=1
done
exit $failed
