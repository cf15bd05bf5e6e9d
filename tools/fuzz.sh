#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time.
#
#   tools/fuzz.sh [seconds]       seconds per target, default 60
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_TARGETS (default:
# every tests/fuzz/fuzz_*.cpp that was built). Each run starts from the seed
# corpus in tests/fuzz/corpus/<target>/ and keeps what it finds in
# <build>/fuzz-work/<target>/, so the seeds in the tree stay as they are;
# crash inputs land in <build>/fuzz-artifacts/. Prints the executions per
# target and exits non-zero when any target crashed.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

all_targets=()
for src in "$root"/tests/fuzz/fuzz_*.cpp; do
    all_targets+=("$(basename "$src" .cpp)")
done
read -r -a targets <<< "${FUZZ_TARGETS:-${all_targets[*]}}"

mkdir -p "$build"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DRELAY_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/configure.log" 2>&1 \
    || { cat "$build/configure.log"; exit 1; }
built=()
for t in "${targets[@]}"; do
    if cmake --build "$build" -j2 --target "$t" > "$build/build-$t.log" 2>&1; then
        built+=("$t")
    else
        cat "$build/build-$t.log"
        echo "!! $t: build failed"
        exit 1
    fi
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=0
summary=()
for t in "${built[@]}"; do
    bin="$build/tests/fuzz/$t"
    work="$build/fuzz-work/$t"
    artifacts="$build/fuzz-artifacts/$t/"
    mkdir -p "$work" "$artifacts"
    seeds="$root/tests/fuzz/corpus/$t"
    [ -d "$seeds" ] || seeds=""
    log="$build/fuzz-$t.log"
    set +e
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts" "$work" $seeds > "$log" 2>&1
    rc=$?
    set -e
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    if [ "$rc" -ne 0 ]; then
        failed=1
        tail -40 "$log"
        summary+=("$t: CRASH after ${runs:-?} executions (exit $rc), inputs in $artifacts")
    else
        summary+=("$t: ${runs:-?} executions in ${seconds} s")
    fi
done

echo "== fuzz summary =="
printf '%s\n' "${summary[@]}"
exit "$failed"
