#!/usr/bin/env bash
# Builds qxquote, checks the installation, then streams live quotes from the
# embedded simulated platform for about ten seconds and ends by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE= >/dev/null
cmake --build build/normal -j "$(nproc)" --target qxquote
build/normal/bin/qxquote --version
build/normal/bin/qxquote --self-check
build/normal/bin/qxquote --seconds 10 "$@"
