#!/usr/bin/env bash
# The whole burn pipeline against the reference passes over the same data, in one run:
#  - ~1 GiB of mixed files: `kelvora burn --dry-run` at an unlimited simulated rate (manifest, image, image
#    check, simulated write, check of the copy) vs the sum of `openssl dgst -sha256` over the sources,
#    `genisoimage -R -udf -iso-level 3` and `openssl dgst -sha256` over the image twice (want <= 1.0), with
#    the time of each phase from the attempt log
#  - 30,000 small files: the peak memory of the same dry run (want < 100 MB)
# Every run writes fresh outputs; the sources are read from the page cache.
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
kelvora=$build/src/cli/kelvora
work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/kelvora-bench-engine.XXXXXX")
trap 'rm -rf "$work"' EXIT
unlimited=1e15

# Mixed tree: a few large files, many medium ones, a spread of small ones (1 GiB in total).
python3 "$(dirname "$0")/../trees.py" mixed "$work/mixed"
bytes=$(du -sb --apparent-size "$work/mixed" | cut -f1)
find "$work/mixed" -type f -print0 | sort -z > "$work/list"
xargs -0 cat < "$work/list" > /dev/null  # into the page cache
genisoimage -quiet -R -udf -iso-level 3 -o "$work/ref.iso" "$work/mixed"

# Each command has its own preparation, so that every run writes fresh outputs.
hyperfine --warmup 1 --runs 3 --export-json "$work/mixed.json" \
  --prepare "rm -rf $work/kelvora; sync" --prepare sync --prepare "rm -f $work/g.iso; sync" --prepare sync \
  -n kelvora "KELVORA_HOME=$work/kelvora $kelvora burn --dry-run --sim-speed $unlimited $work/mixed" \
  -n hash-sources "xargs -0 openssl dgst -sha256 < $work/list" \
  -n genisoimage "genisoimage -quiet -R -udf -iso-level 3 -o $work/g.iso $work/mixed" \
  -n hash-image "openssl dgst -sha256 $work/ref.iso" >/dev/null

# Three more runs for the time of each phase, read from the attempt log's stamps; the median of each.
rm -f "$work/g.iso"
for run in 1 2 3; do
  rm -rf "$work/kelvora"
  sync
  xargs -0 cat < "$work/list" > /dev/null
  start=$(date +%s.%N)
  KELVORA_HOME=$work/kelvora "$kelvora" burn --dry-run --sim-speed "$unlimited" "$work/mixed" > /dev/null 2>&1
  end=$(date +%s.%N)
  cp "$work"/kelvora/logs/*/kelvora.log "$work/phases-$run.log"
  echo "$start $end" > "$work/phases-$run.time"
done
python3 - "$work/mixed.json" "$bytes" "$work" <<'PY'
import datetime, json, statistics, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
gib = int(sys.argv[2]) / 2**30
reference = r["hash-sources"] + r["genisoimage"] + 2 * r["hash-image"]
print(f"mixed {gib:.2f} GiB: kelvora burn --dry-run {r['kelvora']:.2f} s; reference passes {reference:.2f} s "
      f"(hash sources {r['hash-sources']:.2f} + genisoimage {r['genisoimage']:.2f} + hash image 2 x {r['hash-image']:.2f})")
print(f"  ratio {r['kelvora'] / reference:.2f}x (want <= 1.0)")
# Manifest and image are made side by side: "image" is how much longer the image took than the manifest.
marks = [("manifest", "manifest created"), ("image", "image built"), ("image check", "pre-write image verification"),
         ("simulated write", "burn finished"), ("check of the copy", "post-write verification")]
phases = {name: [] for name, _ in marks + [("rest", None), ("total", None)]}
for run in (1, 2, 3):
    stamps = {}
    for line in open(f"{sys.argv[3]}/phases-{run}.log", encoding="utf-8"):
        when = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()
        stamps.setdefault(line[32:].split(" | ")[0].strip(), when)
    start, end = map(float, open(f"{sys.argv[3]}/phases-{run}.time").read().split())
    previous = start
    for name, message in marks:
        phases[name].append(max(0.0, stamps[message] - previous))
        previous = max(previous, stamps[message])
    phases["rest"].append(end - previous)
    phases["total"].append(end - start)
median = {name: statistics.median(values) for name, values in phases.items()}
print(f"  phases (median of 3 runs of {median.pop('total'):.2f} s): " +
      ", ".join(f"{name} {value:.2f} s" for name, value in median.items()))
PY
rm -rf "$work/mixed" "$work/kelvora" "$work"/*.iso

# 30,000 small files in 300 folders.
python3 "$(dirname "$0")/../trees.py" small "$work/small"
KELVORA_HOME=$work/kelvora /usr/bin/time -v "$kelvora" burn --dry-run --sim-speed "$unlimited" "$work/small" \
  > "$work/small.out" 2> "$work/small.err"
python3 - "$work/small.err" "$work/small.out" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
seconds = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([0-9:.]+)", text).group(1)
ok = "SUCCESS" in open(sys.argv[2]).read()
print(f"30,000 files: dry run {'succeeded' if ok else 'FAILED'} in {seconds}, peak memory {rss / 1000:.1f} MB "
      f"(want < 100 MB)")
PY
