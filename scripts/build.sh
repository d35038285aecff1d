#!/usr/bin/env bash
# Configures and builds into a build directory: build.sh BUILD_DIR [extra CMake arguments]. With
# KELVORA_BUILD_TARGETS set (names separated by blanks), only those targets and what they need are built.
# Compiles through ccache when it is installed; the build never depends on it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
source scripts/ccache.sh
cmake -S . -B "$dir" -G Ninja -DKELVORA_WERROR=ON "${ccache_args[@]}" "$@" >/dev/null
# Progress lines are noise; warnings, errors and failures are not.
set +e
# shellcheck disable=SC2086
ninja -C "$dir" -j "$(nproc)" ${KELVORA_BUILD_TARGETS:-} | grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: (Entering|Leaving|no work)'
status=${PIPESTATUS[0]}
set -e
exit "$status"
