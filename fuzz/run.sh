#!/usr/bin/env bash
# Builds the fuzz targets in build/fuzz (clang; libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer over the whole tree) and runs each for a
# bounded time, side by side, over its seeds in fuzz/corpus/<target>. Fails
# when a target finds a crash, a leak, undefined behaviour, an input slower
# than 25 s or a memory blow-up. New inputs go to a scratch folder, never to
# the corpus; a finding is kept in build/fuzz/findings/ and its report shown.
#
#   bash fuzz/run.sh [SECONDS [TARGET...]]   (default: 15 s each, every target)
#
# Seeds: the named files of fuzz/corpus/<target>/ are written by hand; the
# others (named by their SHA-1) are inputs of a longer run, reduced with
# -merge=1. Reproduce a finding with build/fuzz/bin/<target> <file>; minimise
# it with -minimize_crash=1 and add it to fuzz/corpus/<target>/ with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true
jobs=$(nproc)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQX_SANITIZE=address,undefined -DQX_WERROR=ON -DQX_BUILD_FUZZ=ON \
  -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target qx_fuzz

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi

out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out" build/fuzz/findings

# run_one <target>: one bounded run; its log in $out/<target>.log, its exit
# status in $out/<target>.rc.
run_one() {
  local t=$1 scratch="$out/$1.corpus"
  mkdir -p "$scratch" "fuzz/corpus/$t"
  set +e
  UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "build/fuzz/bin/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$t-" "$scratch" "fuzz/corpus/$t" >"$out/$t.log" 2>&1
  echo $? >"$out/$t.rc"
}
export -f run_one
export out seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

passed=0
failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$out/$t.rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
  if [ "$rc" = 0 ]; then
    passed=$((passed + 1))
    echo "fuzz $t: ${runs:-?} inputs in ${seconds} s, nothing found"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FAILED (exit $rc); report:"
    grep -v -E '^#[0-9]+|^\s+NEW_FUNC' "$out/$t.log" | tail -60
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
