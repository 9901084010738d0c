#!/bin/sh
# Random access (unpack-seek, and the reader in unpack_seek.h): open and
# listing time, 1 MiB read from one block and at random offsets against a
# full serial decode, sequential reading against the streaming decoder on
# one CPU and against the block-parallel decoder on every CPU, peak memory.
#
#   bench/seek_speed.sh [build-dir] [work-dir]
#
# Content: 336 MiB (14 blocks of 24 MiB) of this machine's machine code (a
# tar of /usr/bin), made into two streams by the project's writer with size
# fields in every Block Header: 24 MiB blocks (14) and 1 MiB blocks (336).
# They are written once into the work folder (default
# /tmp/unpack-seek-bench) and reused; writing them takes minutes.
# In-process figures come from unpack_seek_bench (paired rounds, medians of
# the rounds and of the round-by-round ratios); whole-process ones from
# hyperfine (medians of ROUNDS runs after a warm-up, output to /dev/null).
# ONE_CPU (default 0) is the CPU of the one-CPU figures; ALL_CPUS (default:
# all of them) the CPU list of the others.
set -eu

build=${1:-build}
work=${2:-/tmp/unpack-seek-bench}
rounds=${ROUNDS:-5}
one_cpu=${ONE_CPU:-0}
all_cpus=${ALL_CPUS:-0-$(($(nproc) - 1))}
bench=$build/bin/unpack_seek_bench
make_stream=$build/bin/make_stream
unpack=$build/bin/unpack
seek=$build/bin/unpack-seek
for tool in hyperfine /usr/bin/time taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
for program in "$bench" "$make_stream" "$unpack" "$seek"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
done
mkdir -p "$work"

[ -s "$work/code.tar" ] || { tar cf - /usr/bin 2>/dev/null | head -c 336M > "$work/code.tar" || true; }
for block in 24M 1M; do
  stream=$work/code-$block.xz
  [ -s "$stream" ] || "$make_stream" --block-size "$block" --size-fields < "$work/code.tar" > "$stream"
done
big=$work/code-24M.xz
small=$work/code-1M.xz
one="taskset -c $one_cpu"
all="taskset -c $all_cpus"

echo "== listing (open, and open with every block's header) against a serial decode, one CPU"
for f in "$small" "$big"; do
  echo "-- $(basename "$f")"
  $one "$bench" list "$f" "$rounds"
done

echo "== 1 MiB from the middle of block 13 of 14 (24 MiB blocks), fresh reader, one CPU"
$one "$bench" block "$big" 13 1048576 "$rounds"
echo "== 1 MiB at random offsets, fresh reader, one CPU"
for f in "$big" "$small"; do
  echo "-- $(basename "$f")"
  $one "$bench" random "$f" 1048576 "$rounds"
done

echo "== sequential reading in 1 MiB reads against the streaming decoder, one CPU"
for f in "$big" "$small"; do
  echo "-- $(basename "$f")"
  $one "$bench" sequential "$f" 1048576 1 0 "$rounds"
done

echo "== sequential reading against the parallel decoder, CPUs $all_cpus: default budget, and 1 GiB"
for f in "$big" "$small"; do
  for budget in 0 1073741824; do
    echo "-- $(basename "$f"), budget $budget"
    $all "$bench" sequential "$f" 1048576 0 "$budget" "$rounds"
  done
done

echo "== whole process: unpack-seek FILE 0 against unpack < FILE"
for cpus in "$one_cpu" "$all_cpus"; do
  for f in "$big" "$small"; do
    hyperfine -w 1 -r "$rounds" "taskset -c $cpus $seek $f 0 > /dev/null" "taskset -c $cpus $unpack < $f > /dev/null"
  done
done
offset=$((12 * 25165824 + 11534336))
echo "== whole process: 1 MiB at $offset (block 13) against unpack < FILE, one CPU"
hyperfine -w 1 -r "$rounds" "$one $seek $big $offset 1048576 > /dev/null" "$one $unpack < $big > /dev/null"

echo "== peak resident memory (KiB): sequential, and 1 MiB from block 13"
for cpus in "$one_cpu" "$all_cpus"; do
  for f in "$big" "$small"; do
    printf '%s, CPUs %s: unpack-seek %s' "$(basename "$f")" "$cpus" \
      "$(/usr/bin/time -f %M taskset -c "$cpus" "$seek" "$f" 0 2>&1 >/dev/null)"
    printf ', unpack %s\n' "$(/usr/bin/time -f %M sh -c "taskset -c $cpus $unpack < $f > /dev/null" 2>&1)"
  done
done
printf 'block 13, one CPU: %s\n' "$(/usr/bin/time -f %M $one "$seek" "$big" "$offset" 1048576 2>&1 >/dev/null)"
