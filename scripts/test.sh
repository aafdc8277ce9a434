#!/usr/bin/env bash
# The test command: the format check, clang's thread-safety analysis (compile
# only), then a normal build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer;
# warnings are errors in every build.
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

echo "== clang thread-safety check (compile only)"
cmake -S . -B build/tsa -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQX_SANITIZE= -DQX_THREAD_SAFETY_CHECK=ON -DQX_BUILD_TESTS=OFF \
  -DQX_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsa -j "$jobs" --target qx_thread_safety_check
# The check must also catch mistakes: a warning on each line of unguarded.cpp
# marked "warns", and on no other line.
src=tests/thread_safety/unguarded.cpp
want=$(grep -n '// warns$' "$src" | cut -d: -f1)
got=$(clang++ -std=c++20 -I. -Wthread-safety -fsyntax-only "$src" 2>&1 |
  sed -n "s|^$src:\([0-9]*\):[0-9]*: warning: .*\[-Wthread-safety.*|\1|p" | sort -n | uniq)
if [ -z "$want" ] || [ "$want" != "$got" ]; then
  echo "thread-safety check: warnings expected on lines" $want "of $src, got on lines" $got
  exit 1
fi
echo "thread-safety check: no warning in the tree, $(echo "$want" | wc -l) mistakes caught"

echo "== normal build"
build normal ""
ctest --test-dir build/normal -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build asan "address,undefined"
# The soak runs under this build in its own stage below, with the quarantine
# its resident-set bound is made for; with the default quarantine (256 MB) the
# sanitizer's store of freed blocks alone can cross that bound.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" -LE soak

echo "== ThreadSanitizer (concurrency tests)"
build tsan "thread"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan -j "$jobs" -L concurrency

echo "== soak (60 s under AddressSanitizer + UndefinedBehaviorSanitizer)"
# The normal stage runs the soak for its short default (10 s); this one runs
# it for its CI length, alone. The quarantine is capped so that the resident-set
# bound measures the module, not the sanitizer's store of freed blocks.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=32 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 QX_SOAK_SECONDS=60 \
  ctest --test-dir build/asan -L soak

echo "== fuzz targets (clang, libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, 15 s each)"
bash fuzz/run.sh 15
