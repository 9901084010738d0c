#!/usr/bin/env bash
# Paired in-process comparison of two or more builds of the decoder.
#
# Each round runs unpack_bench from every build in turn (same filter, a few
# repetitions, the best one kept per process); the report gives, per
# benchmark and build, the best and median time and the median over rounds
# of (build / first build) in the same round, with its quartiles. Pairing
# within a round cancels most of the drift of a shared machine: a 2 % step
# shows up in the ratio long before it shows in separate medians.
#
# Usage: bench/compare_builds.sh [--rounds N] [--reps N] [--filter REGEX]
#                                BASELINE-BUILD OTHER-BUILD...
#   --rounds N     rounds (default 10)
#   --reps N       repetitions per process, best kept (default 3)
#   --filter RE    Google Benchmark filter (default: the raw LZMA2 layer on
#                  the two corpus files of the speed goal, 1 MiB pieces)
#   UNPACK_CORPUS  the corpus directory (default: ../shared/corpus)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=10 reps=3 filter='lzma2/(texinfo-data|libgl1-mesa-dri-data)/1MiB'
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift ;;
    --reps) reps=$2; shift ;;
    --filter) filter=$2; shift ;;
    *) builds+=("$1") ;;
  esac
  shift
done
[ ${#builds[@]} -ge 2 ] || { sed -n '2,17p' "$0"; exit 2; }
for b in "${builds[@]}"; do
  [ -x "$b/bin/unpack_bench" ] || {
    echo "no $b/bin/unpack_bench: build it there (cmake --build $b --target unpack_bench, in a" \
         "build configured with UNPACK_BUILD_BENCH on and Google Benchmark installed)"
    exit 2
  }
done
export UNPACK_CORPUS=${UNPACK_CORPUS:-$here/../../shared/corpus}
command -v python3 >/dev/null || { echo "python3 is missing"; exit 2; }

samples=$(mktemp)
trap 'rm -f "$samples"' EXIT
for r in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    # Plain lines only (name, real time, cpu time, ...), not the aggregates.
    "${builds[$i]}/bin/unpack_bench" --benchmark_filter="$filter" \
        --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=false 2>/dev/null |
      awk -v r="$r" -v b="$i" '$1 ~ /^(lzma2|stream|crc)/ && $1 !~ /_(mean|median|stddev|cv)$/ && $3 == "ns" {print r, b, $1, $2 / 1e6}' >> "$samples"
  done
done

python3 - "$samples" "${builds[@]}" <<'EOF'
import collections, statistics, sys
samples, builds = sys.argv[1], sys.argv[2:]
best = collections.defaultdict(dict)  # (name, build) -> round -> best ms
for line in open(samples):
    r, b, name, ms = line.split()
    key = (name, int(b))
    best[key][r] = min(float(ms), best[key].get(r, float("inf")))
names = sorted({name for name, _ in best})
for name in names:
    base = best[(name, 0)]
    for b, path in enumerate(builds):
        t = best[(name, b)]
        ratios = sorted(t[r] / base[r] for r in t if r in base)
        q = lambda f: ratios[min(len(ratios) - 1, int(f * len(ratios)))]
        print(f"{name:34s} {path:28s} best {min(t.values()):8.2f} ms  median {statistics.median(t.values()):8.2f} ms"
              f"  ratio {statistics.median(ratios):.3f} [{q(0.25):.3f}, {q(0.75):.3f}]  rounds {len(ratios)}")
EOF
