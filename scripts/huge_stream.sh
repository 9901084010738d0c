#!/usr/bin/env bash
# Sizes beyond 32 bits, end to end: a generator streams 4.5 GiB of x86-like
# code (calls whose targets the converter rewrites) through make_stream into
# two blocks with the x86 filter, the first one 4.25 GiB, so the block's
# sizes, the converter's 32-bit offsets and the index sums all pass 2^32;
# the stream is piped straight into unpack, never stored, and the decoded
# bytes are compared with the generator's by SHA-256. Not part of the test
# suite: it takes a few minutes (stored chunks, the default) or far longer
# with HUGE_CHUNKS=lzma.
#
#   scripts/huge_stream.sh [build dir, default build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
chunks=${HUGE_CHUNKS:-stored}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target unpack make_stream | tail -n 20

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mebibytes=4608          # 4.5 GiB in all
first_block=4352M       # 4.25 GiB, the rest in a second block

# 1 MiB of x86-like bytes, repeated: E8/E9 calls with small and negative
# operands between filler, so the converter has work everywhere.
generate() {
  python3 - "$mebibytes" <<'PY'
import random, sys
r = random.Random(5)
b = bytearray()
while len(b) < 1 << 20:
    k = r.randrange(4)
    if k == 0:
        b += bytes([0xE8, r.randrange(256), r.randrange(256), 0, 0])
    elif k == 1:
        b += bytes([0xE9, r.randrange(256), 0xFF, 0xFF, 0xFF])
    else:
        b += bytes(r.randrange(256) for _ in range(r.randrange(1, 12)))
b = bytes(b[:1 << 20])
out = sys.stdout.buffer
for _ in range(int(sys.argv[1])):
    out.write(b)
PY
}

start=$(date +%s)
generate | sha256sum | cut -d' ' -f1 >"$tmp/expected" &
generator=$!
set +e
generate | "$build/bin/make_stream" --filter x86 --block-size "$first_block" --chunks "$chunks" \
  --check crc64 | "$build/bin/unpack" | sha256sum | cut -d' ' -f1 >"$tmp/actual"
statuses=("${PIPESTATUS[@]}")
set -e
wait "$generator"

echo "make_stream exit ${statuses[1]}, unpack exit ${statuses[2]}, $(( $(date +%s) - start )) s"
if [ "${statuses[1]}" -ne 0 ] || [ "${statuses[2]}" -ne 0 ]; then
  echo "huge stream: FAILED" >&2
  exit 1
fi
if [ "$(cat "$tmp/expected")" != "$(cat "$tmp/actual")" ]; then
  echo "huge stream: decoded bytes differ (expected $(cat "$tmp/expected"), got $(cat "$tmp/actual"))" >&2
  exit 1
fi
echo "huge stream: $mebibytes MiB in two x86 blocks (the first $first_block) decoded exactly"
