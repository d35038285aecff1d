#!/usr/bin/env bash
# The cost of recording throw sites on a throwing path: the same throw with and without it, as a median ratio.
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
"$build/bench/diagnostics/kelvora_throw_bench"
