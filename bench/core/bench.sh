#!/usr/bin/env bash
# Scanning and hashing against reference tools on the same trees, in one run:
#  - manifest hashing of ~1 GiB in the page cache vs `openssl dgst -sha256` (throughput ratio, want >= 0.9)
#  - `kelvora project-info` on 30,000 files vs `find -type f -printf '%s\n'` (time ratio, want <= 3)
#  - peak memory of `project-info` on 100,000 files (want < 100 MB)
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
work=$(mktemp -d /tmp/kelvora-bench-core.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/data"
for i in $(seq 1 64); do head -c 16777216 /dev/urandom > "$work/data/part$i.bin"; done
cat "$work"/data/* > /dev/null  # into the page cache
hyperfine --warmup 1 --runs 5 --export-json "$work/hash.json" \
  -n openssl "openssl dgst -sha256 $work/data/*" \
  -n kelvora "$build/bench/core/kelvora_manifest_bench $work/data" >/dev/null
python3 - "$work/hash.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
gib = 64 * 16 / 1024
print(f"manifest hashing: kelvora {gib / r['kelvora']:.2f} GiB/s, openssl {gib / r['openssl']:.2f} GiB/s, "
      f"throughput ratio {r['openssl'] / r['kelvora']:.2f} (want >= 0.9)")
PY

make_tree() {  # make_tree DIR COUNT: COUNT small files in 100 folders
  python3 - "$1" "$2" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, f"dir{i % 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:06d}.txt"), "w") as f:
        f.write("x" * (i % 500))
PY
}
make_tree "$work/tree30k" 30000
hyperfine --warmup 2 --runs 10 --export-json "$work/scan.json" \
  -n find "find $work/tree30k -type f -printf '%s\n'" \
  -n kelvora "$build/src/cli/kelvora project-info $work/tree30k" >/dev/null
python3 - "$work/scan.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"project-info on 30,000 files: kelvora {r['kelvora']*1000:.0f} ms, find {r['find']*1000:.0f} ms, "
      f"time ratio {r['kelvora'] / r['find']:.2f} (want <= 3)")
PY

make_tree "$work/tree100k" 100000
/usr/bin/time -f '%M' -o "$work/mem" "$build/src/cli/kelvora" project-info "$work/tree100k" >/dev/null
echo "project-info on 100,000 files: peak memory $(( $(cat "$work/mem") / 1024 )) MB (want < 100)"
