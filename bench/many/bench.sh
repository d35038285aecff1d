#!/usr/bin/env bash
# Projects of many small files against reference tools on the same tree, in one run:
#  - 100,000 files of 0 to 4 KB in 100 folders: `kelvora build` vs `genisoimage -R -udf -iso-level 3` (time
#    ratio, want <= 1.0; peak memory, want no more than genisoimage's), the peak memory of `kelvora burn
#    --dry-run` (want < 100 MB), and `kelvora project-info` vs `find -printf '%s %p\n'` (time ratio, want <= 3)
#  - 1,000,000 files of 0 to 64 bytes: the peak memory of `kelvora build` and of `project-info` (want linear in
#    the number of files and under 1 GB); BENCH_MANY_MILLION=0 leaves this out
# The sources are read from the page cache; every timed run writes a fresh output, removed and synced before it.
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
kelvora=$build/src/cli/kelvora
trees=$(dirname "$0")/../trees.py
work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/kelvora-bench-many.XXXXXX")
trap 'rm -rf "$work"' EXIT
peak() {  # peak FILE COMMAND...: runs COMMAND, its output into FILE.out and its peak RSS (KiB) into FILE
  local file=$1
  shift
  /usr/bin/time -f %M -o "$file" "$@" >"$file.out" 2>&1
}

python3 "$trees" many "$work/t100k" 100000
find "$work/t100k" -type f -exec cat {} + > /dev/null  # into the page cache
fresh="rm -rf $work/k.iso $work/g.iso $work/home; sync"
hyperfine --warmup 1 --runs 5 --prepare "$fresh" --export-json "$work/build.json" \
  -n kelvora "$kelvora build --output $work/k.iso $work/t100k" \
  -n genisoimage "genisoimage -quiet -R -udf -iso-level 3 -o $work/g.iso $work/t100k" >/dev/null
hyperfine --warmup 2 --runs 10 --export-json "$work/scan.json" \
  -n find "find $work/t100k -printf '%s %p\n'" \
  -n kelvora "$kelvora project-info $work/t100k" >/dev/null
eval "$fresh"
peak "$work/k.mem" "$kelvora" build --output "$work/k.iso" "$work/t100k"
peak "$work/g.mem" genisoimage -quiet -R -udf -iso-level 3 -o "$work/g.iso" "$work/t100k"
rm -f "$work/k.iso" "$work/g.iso"
start=$(date +%s.%N)
KELVORA_HOME=$work/home peak "$work/dry.mem" "$kelvora" burn --dry-run --sim-speed 1e15 "$work/t100k"
end=$(date +%s.%N)
grep -q '^SUCCESS' "$work/dry.mem.out" || echo "the dry run did not succeed"
rm -rf "$work/home"
peak "$work/info.mem" "$kelvora" project-info "$work/t100k"
python3 - "$work" "$start" "$end" <<'PY'
import json, sys
work = sys.argv[1]
b = {x["command"]: x["median"] for x in json.load(open(f"{work}/build.json"))["results"]}
s = {x["command"]: x["median"] for x in json.load(open(f"{work}/scan.json"))["results"]}
mb = lambda name: int(open(f"{work}/{name}.mem").read().split()[-1]) / 1024
print(f"100,000 files: kelvora build {b['kelvora']:.2f} s, genisoimage {b['genisoimage']:.2f} s, "
      f"ratio {b['kelvora'] / b['genisoimage']:.2f}x (want <= 1.0)")
print(f"  peak memory: kelvora build {mb('k'):.1f} MB, genisoimage {mb('g'):.1f} MB (want kelvora <= genisoimage)")
print(f"  kelvora burn --dry-run: {float(sys.argv[3]) - float(sys.argv[2]):.2f} s, peak {mb('dry'):.1f} MB (want < 100)")
print(f"  project-info {s['kelvora'] * 1000:.0f} ms (peak {mb('info'):.1f} MB), find -printf '%s %p' "
      f"{s['find'] * 1000:.0f} ms, ratio {s['kelvora'] / s['find']:.2f}x (want <= 3)")
PY

if [[ ${BENCH_MANY_MILLION:-1} != 0 ]]; then
  rm -rf "$work/t100k"
  python3 "$trees" many "$work/t1m" 1000000 64
  peak "$work/k1m.mem" "$kelvora" build --output "$work/k.iso" "$work/t1m"
  rm -f "$work/k.iso"
  peak "$work/info1m.mem" "$kelvora" project-info "$work/t1m"
  python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
mb = lambda name: int(open(f"{work}/{name}.mem").read().split()[-1]) / 1024
build, info = mb("k1m"), mb("info1m")
print(f"1,000,000 files: peak memory kelvora build {build:.1f} MB ({build / mb('k') :.1f}x the 100,000-file "
      f"figure), project-info {info:.1f} MB (want linear, under 1024)")
PY
fi
