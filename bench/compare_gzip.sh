#!/usr/bin/env bash
# Throughput of unpack against gzip -d on the same content.
#
# Content: the corpus files texinfo-data (text), valgrind-data and
# libgl1-mesa-dri-data (mostly machine code), and two made on this machine
# and compressed with the project's own writer (build/bin/make_stream):
# man-docs, its man pages and plain-text documentation, and source, C and
# C++ headers from /usr/include (about 24 MB each; skipped when make_stream
# is not built). For each, the decoded content is compressed with gzip -6,
# then unpack on the .xz and gzip -dc on the .gz run in interleaved hyperfine
# rounds (stdout to /dev/null); the script prints the medians as MB/s
# (decompressed bytes per second, 10^6), their ratio, unpack's compressed
# input per second, and unpack's instructions per output byte under
# valgrind --tool=callgrind, the figure that does not drift with machine
# noise. To hold both programs to one processor, run the whole script under
# taskset -c N.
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $quick = 1 ]; then
  files=(hostname-data)
else
  files=(texinfo-data valgrind-data libgl1-mesa-dri-data)
  # Text and source code of this machine, in a fixed order, cut to 24 MB.
  writer=$build/bin/make_stream
  if [ -x "$writer" ]; then
    { find /usr/share/man/man[1-8] -name '*.gz' -print0 2>/dev/null | LC_ALL=C sort -z |
        xargs -0 -r gzip -dc 2>/dev/null
      find /usr/share/doc -type f \( -name '*.txt' -o -name 'README*' -o -name '*.md' \) -print0 2>/dev/null |
        LC_ALL=C sort -z | xargs -0 -r cat 2>/dev/null
    } | head -c 24000000 > "$work/man-docs.tar" || true
    tar -cf - -C /usr/include --sort=name c++ linux x86_64-linux-gnu 2>/dev/null |
      head -c 24000000 > "$work/source.tar" || true
    for f in man-docs source; do
      if [ -s "$work/$f.tar" ]; then
        "$writer" < "$work/$f.tar" > "$work/$f.tar.xz" && files+=("$f")
      fi
    done
  else
    echo "no $writer: this machine's man pages and source code are left out"
  fi
fi

echo "program: $bin"
printf '%-22s %10s %10s %7s %10s %12s\n' file unpack_MB/s gzip_MB/s ratio in_MB/s instr/byte
for f in "${files[@]}"; do
  if [ -f "$work/$f.tar.xz" ]; then
    xz=$work/$f.tar.xz
    cp "$work/$f.tar" "$work/$f.expected"
    "$bin" < "$xz" > "$work/$f.tar"
    cmp -s "$work/$f.tar" "$work/$f.expected" || { echo "$f: wrong output"; exit 1; }
  else
    xz=$corpus/$f.tar.xz
    "$bin" < "$xz" > "$work/$f.tar"
    expected=$(grep " $f.tar.xz\$" "$corpus/SHA256SUMS" | cut -d' ' -f1)
    got=$(sha256sum < "$work/$f.tar" | cut -d' ' -f1)
    [ "$got" = "$expected" ] || { echo "$f: wrong output"; exit 1; }
  fi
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
  packed=$(stat -c %s "$xz")
  python3 -c "
s=$size; u=$u; g=$g; x=$packed
print(f'{\"$f\":<22} {s/u/1e6:10.1f} {s/g/1e6:10.1f} {g/u:6.2f}x {x/u/1e6:10.1f} {\"$ipb\":>12}')"
done
