#!/usr/bin/env bash
# How fast the command starts, against the writer it drives, in one run: `kelvora --version`, `project-info`
# of a one-file folder and `verify` of that folder's manifest against its image, each vs `cdrskin --version`
# (time ratio, want <= 1.5), with /bin/true as the floor of starting any program. Also the shared objects
# the command loads.
set -euo pipefail
build=${KELVORA_BUILD_DIR:?run through bench/run.sh}
kelvora=$build/src/cli/kelvora
work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/kelvora-bench-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/P"
echo "one small file" > "$work/P/a.txt"
"$kelvora" build --output "$work/p.iso" --manifest "$work/m.jsonl" "$work/P" >/dev/null
hyperfine -N --warmup 30 --runs 300 --export-json "$work/start.json" \
  -n version "$kelvora --version" \
  -n project-info "$kelvora project-info $work/P" \
  -n verify "$kelvora verify $work/m.jsonl $work/p.iso" \
  -n cdrskin "cdrskin --version" \
  -n true "/bin/true" >/dev/null
python3 - "$work/start.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
c = r["cdrskin"]
print(f"cdrskin --version {c:.2f} ms, /bin/true {r['true']:.2f} ms")
for name in ("version", "project-info", "verify"):
    print(f"  kelvora {name} {r[name]:.2f} ms, {r[name] / c:.2f}x cdrskin (want <= 1.5)")
PY
echo "  shared objects loaded: $(ldd "$kelvora" | wc -l)"
