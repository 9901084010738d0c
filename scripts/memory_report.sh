#!/usr/bin/env bash
# Memory of unpack by dictionary size, from 4 KiB to 64 MiB: the peak heap
# (valgrind massif; requested bytes, the C library's stream buffers
# included) and the peak resident set (/usr/bin/time -v). Each stream comes
# from the writer's make_stream with the given dictionary and a little more
# data than the dictionary holds, in stored chunks (quick to make, and they
# pass through the whole window like LZMA chunks do), so the window is
# allocated and touched in full. The decoded output is checked too.
#
# Goals: heap <= dictionary + 48 KiB, resident <= dictionary + 2 MiB. Exits
# 1 when one is missed.
#
#   scripts/memory_report.sh [build dir, default build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target unpack make_stream | tail -n 20
unpack=$build/bin/unpack
make_stream=$build/bin/make_stream

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

heap_goal=$((48 * 1024))
rss_goal_kib=2048
missed=0
printf '%-10s %14s %14s %12s %14s %12s  %s\n' dictionary "peak heap" "heap - dict" "heap goal" \
  "peak RSS KiB" "RSS - dict" "verdict"
for prop in 0 4 8 12 16 20 22 24 26 28; do
  dict=$(( (2 + (prop & 1)) << (prop / 2 + 11) ))
  size=$((dict + 256 * 1024))
  head -c "$size" /dev/urandom >"$tmp/data"
  "$make_stream" --dict "$prop" --chunks stored <"$tmp/data" >"$tmp/stream.xz"

  valgrind --tool=massif --massif-out-file="$tmp/massif.out" --threshold=100 \
    --detailed-freq=1000000 "$unpack" <"$tmp/stream.xz" >/dev/null 2>"$tmp/massif.log"
  heap=$(awk -F= '/^mem_heap_B=/ { if ($2 > max) max = $2 } END { print max + 0 }' "$tmp/massif.out")

  /usr/bin/time -v -o "$tmp/time.txt" "$unpack" <"$tmp/stream.xz" >"$tmp/out"
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tmp/time.txt")
  cmp -s "$tmp/data" "$tmp/out" || { echo "decoded output differs for dictionary property $prop" >&2; exit 1; }

  heap_over=$((heap - dict))
  rss_over=$((rss - dict / 1024))
  verdict=ok
  if [ "$heap_over" -gt "$heap_goal" ] || [ "$rss_over" -gt "$rss_goal_kib" ]; then
    verdict=OVER
    missed=1
  fi
  if [ "$dict" -ge $((1024 * 1024)) ]; then label="$((dict / 1024 / 1024)) MiB"; else label="$((dict / 1024)) KiB"; fi
  printf '%-10s %14d %14d %12s %14d %12d  %s\n' "$label" "$heap" "$heap_over" "+48 KiB" "$rss" \
    "$rss_over" "$verdict"
done
exit $missed
