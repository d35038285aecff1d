#!/usr/bin/env bash
# Mastering bridge images against reference tools on the same trees, in one run:
#  - ~1 GiB of mixed files: `kelvora build` vs `genisoimage -R -udf -iso-level 3` (time ratio, want <= 0.8)
#    and vs copying the same bytes into one file with cat (time ratio, want <= 1.05)
#  - 30,000 small files: `kelvora build` vs genisoimage (time ratio, want <= 1.0) and the peak memory of
#    `kelvora build` (want < 64 MB + 1 KiB per file)
# Everything is read from the page cache; the outputs go to the same filesystem for every tool and are
# removed (and the removal synced) before every timed run, so that no tool pays for freeing and flushing a
# previous output it overwrites.
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
kelvora=$build/src/cli/kelvora
work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/kelvora-bench-discimage.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Mixed tree: a few large files, many medium ones, a spread of small ones (1 GiB in total).
mkdir -p "$work/mixed"
python3 "$(dirname "$0")/../trees.py" mixed "$work/mixed"
bytes=$(du -sb --apparent-size "$work/mixed" | cut -f1)
find "$work/mixed" -type f -print0 | sort -z > "$work/list"
xargs -0 cat < "$work/list" > /dev/null  # into the page cache

fresh="rm -f $work/k.iso $work/g.iso $work/copy.bin; sync"
# The three tools take turns, one run each a round: on a shared machine a block of runs of one tool can meet
# a busy minute the others miss. The ratios are medians of the rounds' ratios.
python3 - "$work" "$bytes" "$fresh" "$kelvora" <<'PY'
import statistics, subprocess, sys, time
work, gib, fresh, kelvora = sys.argv[1], int(sys.argv[2]) / 2**30, sys.argv[3], sys.argv[4]
commands = {
    "kelvora": f"{kelvora} build --output {work}/k.iso {work}/mixed",
    "genisoimage": f"genisoimage -quiet -R -udf -iso-level 3 -o {work}/g.iso {work}/mixed",
    "cat": f"xargs -0 cat < {work}/list > {work}/copy.bin",
}
times = {name: [] for name in commands}
for round_ in range(12):
    for name, command in commands.items():
        subprocess.run(fresh, shell=True, check=True)
        start = time.perf_counter()
        subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
        if round_ > 0:  # the first round warms up
            times[name].append(time.perf_counter() - start)
median = {name: statistics.median(runs) for name, runs in times.items()}
ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))
print(f"mixed {gib:.2f} GiB: kelvora {median['kelvora']:.3f} s, genisoimage {median['genisoimage']:.3f} s, "
      f"cat {median['cat']:.3f} s")
print(f"  vs genisoimage {ratio('kelvora', 'genisoimage'):.2f}x (want <= 0.8), "
      f"vs copy {ratio('kelvora', 'cat'):.3f}x (want <= 1.05)")
PY
rm -f "$work"/k.iso "$work"/g.iso "$work"/copy.bin

# 30,000 small files in 300 folders.
python3 "$(dirname "$0")/../trees.py" small "$work/small"
hyperfine --warmup 1 --runs 5 --prepare "$fresh" --export-json "$work/small.json" \
  -n kelvora "$kelvora build --output $work/k.iso $work/small" \
  -n genisoimage "genisoimage -quiet -R -udf -iso-level 3 -o $work/g.iso $work/small" >/dev/null
rm -f "$work/k.iso" "$work/g.iso"
/usr/bin/time -v "$kelvora" build --output "$work/k.iso" "$work/small" 2> "$work/time.txt" >/dev/null
/usr/bin/time -v genisoimage -quiet -R -udf -iso-level 3 -o "$work/g.iso" "$work/small" 2> "$work/gtime.txt"
python3 - "$work/small.json" "$work/time.txt" "$work/gtime.txt" <<'PY'
import json, re, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
rss = lambda f: int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(f).read()).group(1))
k, g = rss(sys.argv[2]), rss(sys.argv[3])
limit = 64 * 1024 + 30000  # KiB
print(f"30,000 files: kelvora {r['kelvora']:.2f} s, genisoimage {r['genisoimage']:.2f} s, "
      f"ratio {r['kelvora'] / r['genisoimage']:.2f}x (want <= 1.0)")
print(f"  peak memory: kelvora {k / 1024:.1f} MiB (limit {limit / 1024:.1f} MiB), genisoimage {g / 1024:.1f} MiB")
PY
