#!/usr/bin/env bash
# The slow-sink test in its long form: 1 ms per event at 100,000 quote posts
# per second for SECONDS (default 10), with the process's peak memory.
#   bash scripts/slow_sink.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
seconds="${1:-10}"
build="${2:-build/normal}"
exe="$build/bin/core_concurrency_tests"
[ -x "$exe" ] || exe="$(find "$build" -name core_concurrency_tests -type f -perm -u+x | head -n 1)"
QX_SLOW_SINK_SECONDS="$seconds" /usr/bin/time -v "$exe" --gtest_filter='SlowSink.*' 2>&1 |
  grep -E '^\[|OK|FAILED|Maximum resident|Elapsed'
