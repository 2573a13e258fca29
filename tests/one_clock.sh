#!/usr/bin/env bash
# Every wait and time of the tool runs on the line's clock (SerialPlatform::now and sleepUntil,
# through Serial::now, Serial::pause and LineTimer), so that the tests prove protocol time in
# virtual time. Fails on any clock read or sleep in the tool's code outside the platform layer.
#
#   tests/one_clock.sh SOURCE-DIRECTORY
set -euo pipefail
top=${1:?usage: $0 SOURCE-DIRECTORY}
cd "$top"

# What reads a clock or sleeps, as extended regular expressions.
patterns=(
    '[A-Za-z_]*[Cc]lock::now[[:space:]]*\('
    'sleep_for|sleep_until|nanosleep'
    '(^|[^[:alnum:]_])[UuMm]?[Ss]leep(Ex)?[[:space:]]*\('
    'QDateTime::current|QDate::currentDate|QTime::currentTime'
    'QElapsedTimer|QDeadlineTimer|QTimer'
    '(^|[^[:alnum:]_.>])time[[:space:]]*\('
    '(^|[^[:alnum:]_.>])clock[[:space:]]*\([[:space:]]*\)'
    'clock_gettime|gettimeofday|timespec_get'
    'GetTickCount|QueryPerformanceCounter|timeGetTime|GetSystemTime|GetLocalTime'
)
pattern=$(IFS='|' && echo "${patterns[*]}")

# The platform layer, whose clock and waits are the line's.
platform='^serial/(system_platform\.cpp|serial_posix\.cpp|serial_w32\.cpp|virtual_line\.(cpp|h)):'

# Clock reads allowed elsewhere: a file, the text on its line, and why.
allowed=(
    # A run record's calendar date and time of day: the line's clock has no calendar.
    'cli/run_log.cpp:QDateTime::currentDateTimeUtc'
)

# Lines of code that read a clock, as file:line:text; comments are not code.
hits() {
    grep -rHnE --include='*.cpp' --include='*.h' "$pattern" "$@" |
        grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|/\*|\*)' |
        sed -E 's#^([^:]+:[0-9]+:)(([^/"]|/[^/"]|"[^"]*")*)//.*$#\1\2#' |
        grep -E "^[^:]+:[0-9]+.*($pattern)" || true
}

# The patterns themselves, on lines that must be found and lines that must not.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/reads.cpp" <<'EOF'
auto a = std::chrono::steady_clock::now();
auto b = std::chrono::system_clock::now();
auto c = Clock::now();
std::this_thread::sleep_for(std::chrono::milliseconds(5));
std::this_thread::sleep_until(deadline);
QThread::msleep(10);
msleep(10);
QThread::usleep(10);
QThread::sleep(1);
usleep(1000);
nanosleep(&request, nullptr);
Sleep(10);
const QDateTime d = QDateTime::currentDateTime();
const QTime t = QTime::currentTime();
QElapsedTimer timer;
QTimer::singleShot(10, this, &X::f);
const time_t seconds = time(nullptr);
const std::time_t s = std::time(nullptr);
clock_gettime(CLOCK_MONOTONIC, &now);
gettimeofday(&tv, nullptr);
const clock_t ticks = clock();
const DWORD ms = GetTickCount();
EOF
cat >"$probe/line.cpp" <<'EOF'
const auto now = platform.now();
platform.sleepUntil(now + gap);
pause(LegLimits::kSpeedSettleMs);
LineTimer clock(*this);
const qint64 ms = clock.elapsed();
const auto t = line.time();
microseconds byteTime(int baudRate);
SerialPlatform::TimePoint Serial::now() const
// std::this_thread::sleep_for in a comment
EOF
missed=$(grep -c . "$probe/reads.cpp")
found=$(cd "$probe" && hits reads.cpp | wc -l)
if [ "$found" -ne "$missed" ]; then
    echo "the patterns find $found of the $missed clock reads of the probe:" >&2
    diff <(cd "$probe" && hits reads.cpp | cut -d: -f3-) "$probe/reads.cpp" >&2 || true
    exit 1
fi
if (cd "$probe" && hits line.cpp) | grep . >&2; then
    echo "the patterns take the line's clock above for another" >&2
    exit 1
fi

failed=0
while IFS= read -r hit; do
    [[ $hit =~ $platform ]] && continue
    file=${hit%%:*}
    ok=0
    for entry in "${allowed[@]}"; do
        [ "$file" = "${entry%%:*}" ] && [[ $hit == *"${entry#*:}"* ]] && ok=1
    done
    [ $ok = 1 ] && continue
    echo "$hit" >&2
    failed=1
done < <(hits app cli engine camera cm mcu serial)
if [ $failed = 1 ]; then
    echo "the lines above read a clock or sleep outside the platform layer: use the line's clock" \
        "(Serial::now, Serial::pause, LineTimer), or allow one in $0 with its reason" >&2
fi
exit $failed
