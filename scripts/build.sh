#!/usr/bin/env bash
# Configures and builds into a build directory: build.sh BUILD_DIR [extra CMake arguments].
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DKELVORA_WERROR=ON "$@" >/dev/null
jobs=$(nproc)
ninja -C "$dir" -j "$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
test "${PIPESTATUS[0]}" -eq 0
