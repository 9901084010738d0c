#!/bin/sh
# Speed and ratio of the project's stream writer (make_stream) on English
# text and man pages, against gzip -9 of the same input.
#
#   bench/writer_speed.sh [build-dir] [input-file]
#
# Without an input file, a corpus of a few MB is assembled from the man
# pages, /usr/share/common-licenses and the text documents under
# /usr/share/doc. Timing uses hyperfine (median of the runs).
set -eu

build=${1:-build}
make_stream=$build/bin/make_stream
[ -x "$make_stream" ] || { echo "no $make_stream: build first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

if [ $# -ge 2 ]; then
  cp "$2" "$work/input"
else
  {
    find /usr/share/man -name '*.gz' 2>/dev/null | sort | head -n 600 | while read -r f; do gzip -dc "$f"; done
    cat /usr/share/common-licenses/* 2>/dev/null || true
    find /usr/share/doc \( -name '*.txt' -o -name 'README*' -o -name 'copyright' \) -type f 2>/dev/null |
      sort | head -n 400 | while read -r f; do case $f in *.gz) gzip -dc "$f" ;; *) cat "$f" ;; esac; done
  } > "$work/input"
fi

size=$(wc -c < "$work/input")
hyperfine --warmup 1 --runs 7 --export-json "$work/t.json" \
  "$make_stream < $work/input > $work/out.xz" >/dev/null

median=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][0]['median'])" "$work/t.json")
xz_size=$(wc -c < "$work/out.xz")
gz_size=$(gzip -9 -c "$work/input" | wc -c)

python3 - "$size" "$median" "$xz_size" "$gz_size" <<'PY'
import sys
size, median, xz, gz = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"input            {size} bytes")
print(f"make_stream      {xz} bytes, median {median:.3f} s, {size / median / 1e6:.1f} MB/s")
print(f"gzip -9          {gz} bytes")
print(f"make_stream output is {100.0 * (1 - xz / gz):.1f}% smaller than gzip -9")
PY
