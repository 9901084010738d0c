#!/usr/bin/env bash
# valgrind memcheck over good and bad streams: unpack decodes each one (good
# streams must decode to their data, bad ones must fail with exit status 1),
# and the fuzz replay and reset sweeps run the library's three calling
# disciplines over every seed and regression input. Any memcheck error or
# leak fails the run.
#
#   scripts/memcheck.sh [build dir, default build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target unpack make_stream unit_tests | tail -n 20
unpack=$build/bin/unpack
make_stream=$build/bin/make_stream
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all
          --errors-for-leak-kinds=all)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Sample data: the two small tar files and some noise.
cat "$root"/tests/data/*.tar >"$tmp/text"
head -c 30000 /dev/urandom >"$tmp/noise"
cat "$tmp/text" "$tmp/noise" "$tmp/text" >"$tmp/data"

good=()
make() {  # name, make_stream options...
  local name=$1
  shift
  "$make_stream" "$@" <"$tmp/data" >"$tmp/$name.xz"
  good+=("$name")
}
make crc64_blocks --block-size 20000 --dict 0
make crc32_lzma_only --check crc32 --chunks 'lzma' --lc 0 --lp 2 --pb 0  # LZMA chunks only
make none_size_fields --check none --size-fields --block-size 30000
make check_sha256 --check sha256 --header-padding 8
for f in x86 powerpc ia64 arm armthumb sparc; do make "bcj_$f" --filter "$f" --block-size 25000 --dict 1; done

runs=0
failed=0
check() {  # name, expected exit status, stream file, expected output file or ""
  local name=$1 want=$2 stream=$3 expect=$4 status=0
  "${memcheck[@]}" "$unpack" <"$stream" >"$tmp/out" 2>"$tmp/err" || status=$?
  runs=$((runs + 1))
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: exit status $status, expected $want" >&2
    cat "$tmp/err" >&2
    failed=1
  elif [ -n "$expect" ] && ! cmp -s "$tmp/out" "$expect"; then
    echo "FAIL $name: decoded output differs" >&2
    failed=1
  fi
}

for name in "${good[@]}"; do check "$name" 0 "$tmp/$name.xz" "$tmp/data"; done
for f in "$root"/tests/data/*.tar.xz; do check "$(basename "$f")" 0 "$f" "${f%.xz}"; done

# Bad streams: cut, damaged at several places, refused headers.
for name in crc64_blocks bcj_x86 bcj_ia64 check_sha256; do
  s=$tmp/$name.xz
  size=$(stat -c %s "$s")
  for cut in 0 11 12 40 $((size / 3)) $((size / 2)) $((size - 13)) $((size - 1)); do
    head -c "$cut" "$s" >"$tmp/bad"
    check "$name cut to $cut" 1 "$tmp/bad" ""
  done
  for at in 0 7 12 14 200 $((size / 2)) $((size - 40)) $((size - 20)) $((size - 3)); do
    cp "$s" "$tmp/bad"
    printf '\x5a' | dd of="$tmp/bad" bs=1 seek="$at" conv=notrunc status=none
    # A changed byte may leave an unverified stream valid; only crashes,
    # memory errors and leaks count there.
    status=0
    "${memcheck[@]}" "$unpack" <"$tmp/bad" >/dev/null 2>"$tmp/err" || status=$?
    runs=$((runs + 1))
    if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
      echo "FAIL $name changed at $at: exit status $status" >&2
      cat "$tmp/err" >&2
      failed=1
    fi
  done
done
head -c 5000 "$tmp/data" | "$make_stream" --dict 29 >"$tmp/bad"
check "dictionary over the limit" 1 "$tmp/bad" ""

# The library's disciplines (Dynamic, Preallocated, SingleCall) over every
# seed and regression input, and the reset sweep.
status=0
"${memcheck[@]}" "$build/bin/unit_tests" --gtest_brief=1 \
  --gtest_filter='Targets/FuzzReplay.*:Failures/SweepReset.*:SweepResetAbandon.*' >"$tmp/tests" 2>&1 ||
  status=$?
runs=$((runs + 1))
if [ "$status" -ne 0 ]; then
  echo "FAIL unit tests under memcheck: exit status $status" >&2
  cat "$tmp/tests" >&2
  failed=1
fi

if [ "$failed" -ne 0 ]; then
  echo "memcheck: $runs runs, FAILED"
  exit 1
fi
echo "memcheck: $runs runs (${#good[@]} writer streams, real-world files, cut and damaged streams, replay and reset tests): no errors, no leaks"
