#!/usr/bin/env bash
# The window's own costs. Needs a build with -DKELVORA_GUI=ON.
# 1. Rebuilding the project tree for 30,000 files (no reference tool: times only).
# 2. Start-up to the first paint of the main window against a bare Qt main window started the same way, under
#    one virtual X server: median of runs and the ratio.
# 3. The longest stall of the interface thread while a folder of 30,000 files is added (goal: under 50 ms).
set -euo pipefail
build=${KELVORA_BUILD_DIR:-build-bench}
if [[ ! -x $build/bench/gui/kelvora_tree_bench ]]; then
  echo "skipped: $build/bench/gui/kelvora_tree_bench not built (configure with -DKELVORA_GUI=ON)"
  exit 0
fi
QT_QPA_PLATFORM=offscreen "$build/bench/gui/kelvora_tree_bench" --benchmark_min_time=1

work=$(mktemp -d)
trap 'rm -rf "$work"; [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null || true' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/.config XDG_RUNTIME_DIR=$work
if command -v Xvfb >/dev/null && command -v hyperfine >/dev/null; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  DISPLAY=$display QT_QPA_PLATFORM=xcb hyperfine -N --warmup 2 --runs 7 --export-json "$work/startup.json" \
    "$build/bench/gui/kelvora_startup_bench --bare" "$build/bench/gui/kelvora_startup_bench"
  python3 - "$work/startup.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
bare, window = (r["median"] for r in runs)
print(f"start-up to first paint: main window {window*1000:.0f} ms, bare window {bare*1000:.0f} ms, ratio {window/bare:.2f}")
PY
else
  echo "start-up: skipped (needs Xvfb and hyperfine)"
fi

python3 - "$work/many" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(30000):
    folder = os.path.join(root, f"set-{i // 300:03}")
    if i % 300 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, f"file-{i:05}.dat"), "wb") as f:
        f.write(b"x" * (i % 4096))
PY
QT_QPA_PLATFORM=offscreen "$build/bench/gui/kelvora_stall_bench" "$work/many"
