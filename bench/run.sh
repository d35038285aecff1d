#!/usr/bin/env bash
# Builds the benchmarks and runs every bench/*/bench.sh; each compares Kelvora with a reference tool in the
# same run and prints the ratio. Usage: bench/run.sh [area ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/build.sh build-bench -DKELVORA_BENCH=ON -DKELVORA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
export KELVORA_BUILD_DIR=$PWD/build-bench
areas=("$@")
if [[ ${#areas[@]} -eq 0 ]]; then
  for script in bench/*/bench.sh; do areas+=("$(basename "$(dirname "$script")")"); done
fi
for area in "${areas[@]}"; do
  echo "== $area"
  bash "bench/$area/bench.sh"
done
