#!/usr/bin/env bash
# Rebuilding the project tree for 30,000 files (model alone, and shown with expanded folders restored).
# Needs a build with -DKELVORA_GUI=ON; there is no reference tool to compare with, so it prints times only.
set -euo pipefail
bench=${KELVORA_BUILD_DIR:-build-bench}/bench/gui/kelvora_tree_bench
if [[ ! -x $bench ]]; then
  echo "skipped: $bench not built (configure with -DKELVORA_GUI=ON)"
  exit 0
fi
QT_QPA_PLATFORM=offscreen "$bench" --benchmark_min_time=1
