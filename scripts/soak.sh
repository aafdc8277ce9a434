#!/usr/bin/env bash
# The soak for longer runs: scripts/soak.sh MINUTES [CLIENTS]. Builds the
# normal configuration and runs the soak test (tests/soak) for MINUTES
# minutes: client threads churn subscriptions on one connected QuoteAPI
# object while the market floods updates and the connection is dropped and
# re-made every few seconds. The test prints the resident set and heap at
# start, every QX_SOAK_SAMPLE_SECONDS (default: a tenth of the run, at least
# 10 s), at the end, after Disconnect and after the release, with the
# SubQuote/UnsubQuote call rate and the event rate of each period; it fails
# on 30 s without any event, a lost login, a silent subscribed topic, or
# resident-set growth beyond QX_SOAK_RSS_GROWTH_MB after the warm-up.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: scripts/soak.sh MINUTES [CLIENTS]}
clients=${2:-16}
case "$minutes" in '' | *[!0-9.]*) echo "MINUTES must be a number" >&2; exit 2 ;; esac
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
sample=$(awk -v s="$seconds" 'BEGIN { v = int(s / 10); if (v < 10) v = 10; print v }')

cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE= >/dev/null
cmake --build build/normal -j "${QX_SOAK_BUILD_JOBS:-4}" --target soak_tests

QX_SOAK_SECONDS=$seconds QX_SOAK_CLIENTS=$clients QX_SOAK_SAMPLE_SECONDS=${QX_SOAK_SAMPLE_SECONDS:-$sample} \
  build/normal/bin/soak_tests
