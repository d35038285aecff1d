#!/usr/bin/env bash
# Configures and builds into a build directory: build.sh BUILD_DIR [extra CMake arguments].
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DKELVORA_WERROR=ON "$@" >/dev/null
# Progress lines are noise; warnings, errors and failures are not.
set +e
ninja -C "$dir" -j "$(nproc)" | grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: (Entering|Leaving|no work)'
status=${PIPESTATUS[0]}
set -e
exit "$status"
