#!/usr/bin/env bash
# The main job: install what is missing, build, then take the sample folder through what Kelvora does
# before a burn: scan and fit, master the UDF bridge image with its SHA-256 manifest, verify the image; and
# finally through the whole burn pipeline with the simulated writer, which needs no drive and writes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only the command runs here, so only it is built; the test suites are the test script's. A build folder made
# here leaves them out, which also spares the test packages, and is a release build: line tables only (all
# that exception evidence reads), which compiles about a fifth faster than full debug information. One made
# earlier keeps its settings.
[[ -f build/CMakeCache.txt ]] && settings=() || settings=(-DKELVORA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release)
KELVORA_BUILD_TARGETS=kelvora scripts/build.sh build "${settings[@]}"
kelvora=build/src/cli/kelvora
mkdir -p out
run() { printf "$ kelvora"; printf " %q" "$@"; echo; "$kelvora" "$@"; echo; }
run project-info --label "Sample archive" samples/archive
run build --label "Sample archive" --output out/sample.iso --manifest out/sample-manifest.jsonl --force samples/archive
run verify out/sample-manifest.jsonl out/sample.iso
# The simulated burn keeps its attempt folder (log, tool output, command, manifest) under out/kelvora.
export KELVORA_HOME="$PWD/out/kelvora"
run burn --dry-run --label "Sample archive" samples/archive
echo "Attempt folders:"
ls -1d "$KELVORA_HOME"/logs/cli-burn-dry-*
