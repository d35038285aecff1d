#!/usr/bin/env bash
# The main job: install what is missing, build, then take the sample folder through what Kelvora does
# before a burn: scan and fit, master the UDF bridge image with its SHA-256 manifest, verify the image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
kelvora=build/src/cli/kelvora
mkdir -p out
run() { printf "$ kelvora"; printf " %q" "$@"; echo; "$kelvora" "$@"; echo; }
run project-info --label "Sample archive" samples/archive
run build --label "Sample archive" --output out/sample.iso --manifest out/sample-manifest.jsonl --force samples/archive
run verify out/sample-manifest.jsonl out/sample.iso
