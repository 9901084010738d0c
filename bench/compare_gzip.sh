#!/usr/bin/env bash
# Throughput of unpack against gzip -d on the same content.
#
# For each corpus file: its tar is recompressed with gzip -6, then unpack on
# the .xz and gzip -dc on the .gz run in interleaved hyperfine rounds
# (stdout to /dev/null); the script prints the medians as MB/s (decompressed bytes per
# second, 10^6) and their ratio. It also counts unpack's instructions per
# output byte under valgrind --tool=callgrind, the figure that does not
# drift with machine noise.
#
# Usage: bench/compare_gzip.sh [--quick] [--rounds N] [--no-callgrind] [build-dir]
#   --quick        one small corpus file, one round: proves the script works
#   --rounds N     interleaved rounds of 3 runs per program (default 7)
#   UNPACK_BIN     program to measure (default: build/bin/unpack when it
#                  decodes, else build/bin/unpack_drive, the same loop)
#   UNPACK_CORPUS  the corpus directory (default: ../shared/corpus)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
quick=0 rounds=7 callgrind=1 build=$here/../build
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; rounds=1 ;;
    --rounds) rounds=$2; shift ;;
    --no-callgrind) callgrind=0 ;;
    *) build=$1 ;;
  esac
  shift
done
corpus=${UNPACK_CORPUS:-$here/../../shared/corpus}
# Exit status 77 (CTest's skip) when the corpus or a tool is missing.
if [ ! -f "$corpus/SHA256SUMS" ]; then echo "no corpus at $corpus; skipped"; exit 77; fi
for tool in hyperfine gzip python3; do
  command -v $tool >/dev/null || { echo "$tool is missing (apt-get install $tool); skipped"; exit 77; }
done
[ $callgrind = 1 ] && ! command -v valgrind >/dev/null && { echo "valgrind missing: no callgrind figures"; callgrind=0; }

drive=$build/bin/unpack_drive
bin=${UNPACK_BIN:-}
if [ -z "$bin" ]; then
  bin=$drive
  if [ -x "$build/bin/unpack" ] && "$build/bin/unpack" < "$corpus/hostname-control.tar.xz" >/dev/null 2>&1; then
    bin=$build/bin/unpack
  fi
fi
[ -x "$bin" ] || { echo "no program to measure ($bin)"; exit 2; }

if [ $quick = 1 ]; then files=(hostname-data); else files=(texinfo-data libgl1-mesa-dri-data); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "program: $bin"
printf '%-22s %10s %10s %7s %12s\n' file unpack_MB/s gzip_MB/s ratio instr/byte
for f in "${files[@]}"; do
  xz=$corpus/$f.tar.xz
  "$bin" < "$xz" > "$work/$f.tar"
  expected=$(grep " $f.tar.xz\$" "$corpus/SHA256SUMS" | cut -d' ' -f1)
  got=$(sha256sum < "$work/$f.tar" | cut -d' ' -f1)
  [ "$got" = "$expected" ] || { echo "$f: wrong output"; exit 1; }
  gzip -6 -c "$work/$f.tar" > "$work/$f.tar.gz"
  size=$(stat -c %s "$work/$f.tar")
  # hyperfine runs all of one command's runs before the other's; rounds of
  # a few runs each interleave the two so that machine noise hits both.
  for ((round = 0; round < rounds; round++)); do
    hyperfine --style none -w 1 -r 3 --export-json "$work/$f.$round.json" \
      "$bin < $xz" "gzip -dc < $work/$f.tar.gz" >/dev/null 2>&1
  done
  read -r u g <<<"$(python3 - "$work/$f" "$rounds" <<'PY'
import json, statistics, sys
times = [[], []]
for i in range(int(sys.argv[2])):
    for k, r in enumerate(json.load(open(f"{sys.argv[1]}.{i}.json"))["results"]):
        times[k] += r["times"]
print(statistics.median(times[0]), statistics.median(times[1]))
PY
)"
  ipb=-
  if [ $callgrind = 1 ]; then
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$bin" < "$xz" >/dev/null 2>"$work/cg.err"
    total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$work/cg.out" | head -1)
    ipb=$(python3 -c "print(f'{$total/$size:.2f}')")
  fi
  python3 -c "
s=$size; u=$u; g=$g
print(f'{\"$f\":<22} {s/u/1e6:10.1f} {s/g/1e6:10.1f} {g/u:6.2f}x {\"$ipb\":>12}')"
done
