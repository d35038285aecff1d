#!/usr/bin/env bash
# Report text screening on hostile 32,768-character inputs against prose of the same length, in one run
# (want every ratio near 1 and the worst input within a few milliseconds).
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
"$build/bench/diagnostics/kelvora_screen_bench"
