#!/usr/bin/env bash
# Renders the window's burn flow on simulated drives into PNG files of the whole virtual screen: the review, a
# dry run while writing and its result, a real burn asking to close the tray, a failed write, and a pending
# record found at start with its dialog and the typed discard.
# flow-screenshots.sh [OUTPUT_FOLDER] (default out/flow-screenshots); the build folder is $KELVORA_BUILD_DIR or build.
set -euo pipefail
cd "$(dirname "$0")/.."
script_output=${1:-}
. scripts/shots-setup.sh
shots_setup out/flow-screenshots kelvora_flow_shots kelvora
shots=$build/tests/gui/kelvora_flow_shots

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/data"
cp -r samples/archive "$work/data/archive"
# Enough data that the writing phase lasts long enough to show a settled estimate.
head -c 64M /dev/urandom >"$work/data/archive/video.bin"

# drive NAME JSON: a simulated drive folder holding one drive "d".
drive() { mkdir -p "$work/$1/d" && printf '%s\n' "$2" >"$work/$1/d/disc.json"; }
drive blank '{"speed_scale": 2, "readback_timeout_s": 60}'
drive tray '{"speed_scale": 2, "auto_close_tray": false, "reload_needed": true, "readback_timeout_s": 120}'
drive failing '{"speed_scale": 2, "faults": {"write_error_after_bytes": 20000000}}'
drive gone '{"speed_scale": 20, "faults": {"drive_gone_after_bytes": 1000000}}'

shot() {  # shot STATE DRIVES [ENV...]
  local state=$1 drives=$2
  shift 2
  mkdir -p "$out/$state" "$work/home-$state"
  env HOME="$work/home-$state" KELVORA_HOME="$work/home-$state/kelvora" QT_QPA_PLATFORM=xcb \
    KELVORA_SIMULATED_DRIVES="$drives" "$@" \
    xvfb-run -a -s "-screen 0 1280x720x24" "$shots" "$state" "$out/$state" "$work/data/archive"
}
shot review "$work/blank"
shot dry-run "$work/blank" KELVORA_DRYRUN=1
shot real "$work/tray"
shot write-failed "$work/failing"
# An interrupted write, left by the command on a drive that disappeared mid-write.
mkdir -p "$work/home-pending-uncertain"
HOME="$work/home-pending-uncertain" KELVORA_HOME="$work/home-pending-uncertain/kelvora" \
  KELVORA_SIMULATED_DRIVES="$work/gone" \
  "$build/src/cli/kelvora" burn --yes-really-burn --device sim:d --speed 2 "$work/data/archive" <<<"sim:d" >/dev/null 2>&1 || true
shot pending-uncertain "$work/gone"
find "$out" -name '*.png' | sort
