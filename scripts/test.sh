#!/usr/bin/env bash
# All tests: install what is missing, check that every library includes only the libraries below it and that
# the sources are formatted, build warning-free and run every suite, then build and run them again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)

echo "== layers"
scripts/check-layers.sh
echo "== formatting"
scripts/check-format.sh

echo "== build (-Wall -Wextra -Werror)"
scripts/build.sh build-test -DKELVORA_BENCH=ON
echo "== tests"
ctest --test-dir build-test --output-on-failure -j "$jobs"

echo "== build with AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DKELVORA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
