#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz (or $KELVORA_FUZZ_BUILD) and runs each of them.
#   scripts/fuzz.sh [TARGET ...]          fuzz each target for $KELVORA_FUZZ_SECONDS seconds (default 60),
#                                          starting from its seed corpus in fuzz/corpus/TARGET/
#   scripts/fuzz.sh --seeds [TARGET ...]  run each target once over every seed file: the regression check
#                                          of the test script
# Inputs found while fuzzing go to BUILD/corpus/TARGET/, never into the seed corpus; a crashing input is
# saved as BUILD/artifacts/TARGET/crash-* and makes the script fail once every target has run.
set -euo pipefail
cd "$(dirname "$0")/.."

seeds_only=false
if [[ ${1:-} == --seeds ]]; then
  seeds_only=true
  shift
fi
seconds=${KELVORA_FUZZ_SECONDS:-60}
build=${KELVORA_FUZZ_BUILD:-build-fuzz}

# Every target and the fuzz/ folder that declares it, from the CMake files themselves.
declare -A layer_of
while IFS=: read -r file call; do
  layer_of[${call#kelvora_fuzz_target(}]=$(basename "$(dirname "$file")")
done < <(grep -o 'kelvora_fuzz_target([A-Za-z0-9_]*' fuzz/*/CMakeLists.txt)
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(printf '%s\n' "${!layer_of[@]}" | sort)
fi
for target in "${targets[@]}"; do
  if [[ -z ${layer_of[$target]:-} ]]; then
    echo "fuzz: no fuzz target named $target" >&2
    exit 2
  fi
  if [[ -z $(ls -A "fuzz/corpus/$target" 2>/dev/null) ]]; then
    echo "fuzz: $target has no seed corpus in fuzz/corpus/$target/" >&2
    exit 2
  fi
done

source scripts/ccache.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKELVORA_FUZZ=ON -DKELVORA_TESTS=OFF -DKELVORA_WERROR=ON \
  "${ccache_args[@]}" >/dev/null
set +e
ninja -C "$build" -j "$(nproc)" "${targets[@]}" | grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: (Entering|Leaving|no work)'
status=${PIPESTATUS[0]}
set -e
[[ $status -eq 0 ]] || exit "$status"

# Undefined behaviour stops the run like a crash does.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
failed=()
for target in "${targets[@]}"; do
  binary=$build/fuzz/${layer_of[$target]}/$target
  artifacts=$build/artifacts/$target
  mkdir -p "$artifacts"
  if $seeds_only; then
    echo "== $target: seeds"
    args=(-artifact_prefix="$artifacts/")
    mapfile -t -O ${#args[@]} args < <(find "fuzz/corpus/$target" -type f | sort)
  else
    echo "== $target: ${seconds} s"
    mkdir -p "$build/corpus/$target"
    args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/"
          "$build/corpus/$target" "fuzz/corpus/$target")
  fi
  log=$build/artifacts/$target.log
  if "$binary" "${args[@]}" >"$log" 2>&1; then
    if $seeds_only; then
      echo "$(grep -c '^Executed ' "$log") passed"
    else
      grep -E '^(Done [0-9]+ runs|stat::peak_rss_mb|#[0-9]+ *DONE)' "$log" || true
    fi
  else
    tail -n 40 "$log"
    failed+=("$target")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
