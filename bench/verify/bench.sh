#!/usr/bin/env bash
# Verification throughput against `openssl dgst -sha256` on the same bytes, in one run:
#  - a ~1 GiB image verified against its manifest vs hashing the image file (want >= 0.9)
#  - a folder of the same files verified vs hashing those files (want >= 0.9)
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
kelvora=$build/src/cli/kelvora
work=$(mktemp -d /tmp/kelvora-bench-verify.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src/Data"
for i in $(seq 1 32); do head -c 33554432 /dev/urandom > "$work/src/Data/part$i.bin"; done
for i in $(seq 1 200); do head -c $((i * 997)) /dev/urandom > "$work/src/Data/small$i.bin"; done
"$build/bench/core/kelvora_manifest_bench" "$work/src/Data" "$work/manifest.jsonl" > /dev/null
if "$kelvora" build --output "$work/data.iso" "$work/src/Data" >/dev/null 2>&1; then
  echo "image mastered by kelvora build"
else
  xorrisofs -quiet -R -o "$work/data.iso" "$work/src/Data"
  echo "image mastered by xorrisofs"
fi
cat "$work/data.iso" "$work"/src/Data/* > /dev/null  # into the page cache

hyperfine --warmup 1 --runs 5 --export-json "$work/image.json" \
  -n openssl "openssl dgst -sha256 $work/data.iso" \
  -n kelvora "$kelvora verify $work/manifest.jsonl $work/data.iso" >/dev/null
hyperfine --warmup 1 --runs 5 --export-json "$work/dir.json" \
  -n openssl "openssl dgst -sha256 $work/src/Data/*" \
  -n kelvora "$kelvora verify $work/manifest.jsonl $work/src" >/dev/null
python3 - "$work/image.json" "$work/dir.json" <<'PY'
import json, sys
for label, path in (("image", sys.argv[1]), ("folder", sys.argv[2])):
    r = {x["command"]: x["mean"] for x in json.load(open(path))["results"]}
    print(f"verify {label}: kelvora {r['kelvora']:.2f} s, openssl {r['openssl']:.2f} s, "
          f"throughput ratio {r['openssl'] / r['kelvora']:.2f} (want >= 0.9)")
PY
