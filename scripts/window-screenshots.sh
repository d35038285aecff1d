#!/usr/bin/env bash
# Renders the main window in the states a user meets (no drive, a blank BD-R, an appendable disc with its
# content, a project that fits and one that does not, 1366 x 768 at 125 %, a dark desktop palette) into PNG
# files, on a virtual X display with simulated drives; then the review and burn dialogs.
# window-screenshots.sh [OUTPUT_FOLDER] (default out/window-screenshots); the build folder is $KELVORA_BUILD_DIR or build.
set -euo pipefail
cd "$(dirname "$0")/.."
script_output=${1:-}
. scripts/shots-setup.sh
shots_setup out/window-screenshots kelvora_window_shots
shots=$build/tests/gui/kelvora_window_shots

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cp -r samples/archive "$home/archive"
mkdir -p "$out" "$home/none" "$home/blank/bd" "$home/append/dvd" "$home/small/cd" "$home/big"
# An appendable DVD+R whose first session holds the sample archive.
xorrisofs -quiet -R -J -V FIRST -o "$home/append/dvd/disc.img" samples/archive
blocks=$(( $(stat -c %s "$home/append/dvd/disc.img") / 2048 ))
printf '{"profile": "DVD+R", "capacity_bytes": 4700372992, "write_speeds": [4, 8], "status": "appendable", "sessions": [{"start_lba": 0, "blocks": %d}]}\n' \
  "$blocks" >"$home/append/dvd/disc.json"
# A CD-R, and a sparse file larger than it.
printf '{"profile": "CD-R", "capacity_bytes": 737280000, "write_speeds": [8, 16, 24]}\n' >"$home/small/cd/disc.json"
truncate -s 900M "$home/big/video.mkv"

shot() {  # shot NAME DRIVES_FOLDER [SCREEN] [ARGS...]
  local name=$1 drives=$2 screen=$3
  shift 3
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home QT_QPA_PLATFORM=xcb XDG_CURRENT_DESKTOP=GNOME \
    KELVORA_SIMULATED_DRIVES=$drives \
    xvfb-run -a -s "-screen 0 ${screen}x24" "$shots" "$out/$name.png" "$@"
}
shot no-drive "$home/none" 1600x1000
shot blank-bd-r "$home/blank" 1600x1000
shot appendable-with-content "$home/append" 1600x1000
shot project-fits "$home/blank" 1600x1000 --label "Holiday 2026" "$home/archive"
shot project-does-not-fit "$home/small" 1600x1000 --label "Videos" "$home/big" "$home/archive"
QT_SCALE_FACTOR=1.25 shot small-screen-125 "$home/blank" 1366x768 --maximized --label "Holiday 2026" "$home/archive"
shot dark-desktop "$home/blank" 1600x1000 --dark --label "Holiday 2026" "$home/archive"
for dialog in review review-multisession burn-writing burn-tray; do
  shot "dialog-$dialog" "$home/none" 1600x1000 --dialog "$dialog"
done
# The problem reporter's six pages, the window quarantined after an unexpected failure, the expert details.
for page in prepare review sending success failure saved; do
  shot "reporter-$page" "$home/blank" 1600x1000 --reporter "$page"
done
rm -f "$out"/*.zip
shot quarantined "$home/blank" 1600x1000 --quarantine --label "Holiday 2026" "$home/archive"
shot expert-details "$home/blank" 1600x1000 --expert
ls -1 "$out"
