#!/usr/bin/env bash
# Listing and hashing every file of a ~1 GiB image vs `openssl dgst -sha256` on the whole image file, both
# from the page cache, for our own bridge image (UDF), a genisoimage -udf image and a Rock Ridge image
# (xorrisofs); throughput ratio = openssl time / Kelvora time over the same image (want >= 0.9).
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
work=$(mktemp -d /tmp/kelvora-bench-read.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/big" "$work/tree/small"
for i in $(seq 1 60); do head -c 16777216 /dev/urandom > "$work/tree/big/part$i.bin"; done
python3 - "$work/tree/small" <<'PY'
import os, random, sys
random.seed(7)
for i in range(3000):
    d = os.path.join(sys.argv[1], f"d{i % 30:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:05d}.dat"), "wb") as f:
        f.write(os.urandom(random.randint(0, 32768)))
PY
genisoimage -quiet -udf -R -iso-level 3 -o "$work/udf.iso" "$work/tree"
xorrisofs -quiet -R -J -o "$work/rr.iso" "$work/tree" 2>/dev/null
"$build/bench/discimage_read/kelvora_image_read_bench" --write "$work/tree" "$work/own.iso"
rm -rf "$work/tree"

for image in own udf rr; do
  cat "$work/$image.iso" > /dev/null  # into the page cache
  hyperfine --warmup 1 --runs 5 --export-json "$work/$image.json" \
    -n openssl "openssl dgst -sha256 $work/$image.iso" \
    -n kelvora "$build/bench/discimage_read/kelvora_image_read_bench $work/$image.iso" >/dev/null
  python3 - "$work/$image.json" "$image" "$(stat -c %s "$work/$image.iso")" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
gib = int(sys.argv[3]) / 2**30
print(f"list + hash every file, {sys.argv[2]} image of {gib:.2f} GiB: kelvora {r['kelvora']:.2f} s, "
      f"openssl dgst {r['openssl']:.2f} s, throughput ratio {r['openssl'] / r['kelvora']:.2f} (want >= 0.9)")
PY
  rm -f "$work/$image.iso"
done
