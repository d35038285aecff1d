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
# hyperfine times one command after the other, so a drift of the machine during a run would show in the
# ratios; several short rounds spread it, and the ratio reported is the median of the rounds' ratios.
rounds=${BENCH_STARTUP_ROUNDS:-7}
for round in $(seq "$rounds"); do
  hyperfine -N --warmup 10 --runs 60 --export-json "$work/start-$round.json" \
    -n version "$kelvora --version" \
    -n project-info "$kelvora project-info $work/P" \
    -n verify "$kelvora verify $work/m.jsonl $work/p.iso" \
    -n cdrskin "cdrskin --version" \
    -n true "/bin/true" >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
done
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
runs = [{x["command"]: x["median"] * 1000 for x in json.load(open(f"{work}/start-{n}.json"))["results"]}
        for n in range(1, rounds + 1)]
c = statistics.median(r["cdrskin"] for r in runs)
t = statistics.median(r["true"] for r in runs)
print(f"cdrskin --version {c:.2f} ms, /bin/true {t:.2f} ms (medians of {rounds} rounds)")
for name in ("version", "project-info", "verify"):
    ratios = sorted(r[name] / r["cdrskin"] for r in runs)
    ms = statistics.median(r[name] for r in runs)
    print(f"  kelvora {name} {ms:.2f} ms, {statistics.median(ratios):.2f}x cdrskin "
          f"(rounds {ratios[0]:.2f}-{ratios[-1]:.2f}x; want <= 1.5)")
PY
echo "  shared objects loaded: $(ldd "$kelvora" | wc -l)"
