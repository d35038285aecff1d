#!/usr/bin/env bash
# Renders every state of the window preview (result dialog in each kind, details open and closed, the expert
# view, the project tree with mixed states, the whole preview) into PNG files under a virtual X display.
# screenshots.sh [OUTPUT_FOLDER] (default out/screenshots); the build folder is $KELVORA_BUILD_DIR or build.
set -euo pipefail
cd "$(dirname "$0")/.."
script_output=${1:-}
. scripts/shots-setup.sh
shots_setup out/screenshots kelvora-gui
# A private home with the sample files, so the source browser shows the same folder on every machine and the
# remembered folder of the user's own settings stays untouched.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cp -r samples/archive "$home/archive"
mkdir -p "$out"
# A desktop session names its icon theme; a bare X server has none, and the style falls back to its own
# bitmaps, which are not meant to be recoloured.
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home QT_QPA_PLATFORM=xcb XDG_CURRENT_DESKTOP=GNOME \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$build/src/gui/kelvora-gui" --preview-screenshots "$out"
ls -1 "$out"
