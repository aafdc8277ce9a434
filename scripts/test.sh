#!/usr/bin/env bash
# Builds and runs the test suite: a normal build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

build() {  # build <dir> <sanitizers>; warnings fail the build
  cmake -S . -B "build/$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE="$2" -DQX_WERROR=ON >/dev/null
  cmake --build "build/$1" -j "$jobs"
}

echo "== format check"
bash scripts/format.sh --check

echo "== normal build"
build normal ""
ctest --test-dir build/normal -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build asan "address,undefined"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs"

echo "== ThreadSanitizer (concurrency tests)"
build tsan "thread"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan -j "$jobs" -L concurrency
