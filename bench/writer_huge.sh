#!/bin/sh
# A block and a stream beyond 4 GiB: make_stream writes 4.8 GB (zeros by
# default, generated on the fly, never held) into one block whose header
# carries both sizes, and unpack must give back exactly that many bytes.
#
#   bench/writer_huge.sh [build-dir] [bytes]
set -eu

build=${1:-build}
bytes=${2:-4800000000}
for tool in make_stream unpack; do
  [ -x "$build/bin/$tool" ] || { echo "no $build/bin/$tool: build first" >&2; exit 1; }
done

status=$(mktemp)
trap 'rm -f "$status"' EXIT INT TERM
start=$(date +%s)
out=$(head -c "$bytes" /dev/zero |
  "$build/bin/make_stream" --size-fields --check crc32 |
  { "$build/bin/unpack"; echo $? > "$status"; } | wc -c)
end=$(date +%s)

echo "wrote and decoded $out of $bytes bytes in $((end - start)) s, unpack exit status $(cat "$status")"
[ "$out" -eq "$bytes" ] && [ "$(cat "$status")" -eq 0 ]
