#!/usr/bin/env bash
# Report text screening on hostile 32,768-character inputs against prose of the same length (want every ratio
# near 1 and the worst input within a few milliseconds), then the cost of recording throw sites on a throwing
# path: the same throw with and without it, as a median ratio.
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
"$build/bench/diagnostics/kelvora_screen_bench"
"$build/bench/diagnostics/kelvora_throw_bench"
