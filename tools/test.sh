#!/usr/bin/env bash
# Builds and runs the whole test suite, installing whatever it needs.
# Exits non-zero when a test fails.
#   1. g++ build: unit tests, end-to-end tests, browser test
#   2. clang AddressSanitizer+UndefinedBehaviorSanitizer build: all tests
#   3. clang ThreadSanitizer build: all tests
#   4. libFuzzer targets, a short bounded run of each
# RELAY_TEST_QUICK=1 runs step 1 only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/install_deps.sh" test

jobs=$(nproc)
status=0

run_suite() {   # name, cmake args...
  local name=$1; shift
  local dir="$root/build-test-$name"
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$dir" -DRELAY_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "=== $name: ctest"
  if ! (cd "$dir" && ctest --output-on-failure -j"$jobs" ${RELAY_CTEST_ARGS:-}); then
    status=1
  fi
}

run_suite gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++
if [ "${RELAY_TEST_QUICK:-0}" != 1 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  RELAY_CTEST_ARGS="-LE browser" run_suite asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 -DRELAY_SANITIZE=address
  RELAY_CTEST_ARGS="-LE browser" run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DRELAY_SANITIZE=thread
  if [ -x "$root/tools/fuzz.sh" ]; then
    echo "=== fuzz"
    "$root/tools/fuzz.sh" "${RELAY_FUZZ_SECONDS:-60}" || status=1
  fi
fi

if [ $status -ne 0 ]; then
  echo "FAILED"
else
  echo "all test suites passed"
fi
exit $status
