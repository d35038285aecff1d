#!/usr/bin/env bash
# All tests: install what is missing, check that every library includes only the libraries below it and that
# the sources are formatted, build warning-free (the desktop window included), check that only the desktop
# window links Qt and that the command links no network library, and run every suite, then build and run them
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and build every fuzz target with clang and run
# it over its seed corpus. Widget tests run on Qt's offscreen platform and need no display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test --gui
jobs=$(nproc)

echo "== layers"
scripts/check-layers.sh
echo "== formatting"
scripts/check-format.sh

echo "== build (-Wall -Wextra -Werror)"
scripts/build.sh build-test -DKELVORA_BENCH=ON -DKELVORA_GUI=ON
echo "== only the desktop window links Qt"
scripts/check-no-qt.sh build-test
echo "== the command links no network library"
scripts/check-no-network.sh build-test
echo "== tests"
# A case that hangs fails after ten minutes instead of holding the whole run; the slowest takes about
# 40 s under the sanitizers.
case_limit=600
QT_QPA_PLATFORM=offscreen ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout "$case_limit"

echo "== build with AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DKELVORA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DKELVORA_GUI=ON
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 QT_QPA_PLATFORM=offscreen \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout "$case_limit"

# Nothing else builds the fuzz targets; this keeps them building and their seeds passing.
echo "== fuzz targets over their seed corpora"
scripts/fuzz.sh --seeds
