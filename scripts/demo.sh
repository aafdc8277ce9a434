#!/usr/bin/env bash
# Builds qxquote and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE= >/dev/null
cmake --build build/normal -j "$(nproc)" --target qxquote QXQuoteAPI64
build/normal/bin/qxquote --version
build/normal/bin/qxquote --self-check "$@"
