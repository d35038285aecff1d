#!/usr/bin/env bash
# The main job: install what is missing, build, and run Kelvora on the sample folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
echo "\$ kelvora project-info --label 'Sample archive' samples/archive"
build/src/cli/kelvora project-info --label "Sample archive" samples/archive
