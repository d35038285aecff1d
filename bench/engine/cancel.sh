#!/usr/bin/env bash
# Time from a cancel to the burn engine's return, per phase, on a 3 GB project: once on the dry-run backend
# and once on a simulated drive (the real path: write, readback recovery, verification). Not a comparison with
# another tool, so bench/run.sh leaves it out; run it by hand after bench/run.sh has built the benchmarks:
#   KELVORA_BUILD_DIR=build-bench bash bench/engine/cancel.sh
set -euo pipefail
build=${KELVORA_BUILD_DIR:?set KELVORA_BUILD_DIR to a build with -DKELVORA_BENCH=ON}
work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/kelvora-cancel.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/small" "$work/drives/d"
for i in 1 2 3; do head -c 1G /dev/urandom > "$work/src/big$i.bin"; done
for i in $(seq 2000); do head -c 4096 /dev/urandom > "$work/src/small/f$i"; done
# Fast enough to finish a 3 GB write in seconds, slow enough to be cancelled in the middle.
echo '{"speed_scale": 200}' > "$work/drives/d/disc.json"
echo "== dry run"
KELVORA_HOME=$work/home "$build/bench/engine/kelvora_cancel_latency" "$work/src" "$work/runs"
echo "== simulated drive"
KELVORA_HOME=$work/home KELVORA_SIMULATED_DRIVES=$work/drives \
  "$build/bench/engine/kelvora_cancel_latency" "$work/src" "$work/runs" sim:d
