#!/bin/sh
# Block-parallel decoding: unpack's speed-up over one CPU at 1, 2, 4 and 8
# CPUs (taskset -c 0..N-1; one CPU is the serial decoder), against gzip -d on
# the same content (gzip -6, one CPU), and peak resident memory per CPU count.
#
#   bench/parallel_speedup.sh [build-dir] [work-dir]
#
# Content: valgrind-data.tar.xz from the corpus (../shared/corpus beside the
# source tree, or the folder UNPACK_CORPUS names; four blocks with
# sizes, as a multi-threaded encoder writes them), and 300 MiB of this
# machine's files, made into streams by the project's writer with 24 MiB and
# 1 MiB blocks (sizes in every Block Header): machine code (/usr/bin) and
# text (/usr/include, /usr/share/doc, /usr/share/perl, /usr/share/man).
# The streams are written once into the work folder (default
# /tmp/unpack-parallel-bench) and reused; writing them takes minutes.
# Timing: hyperfine medians (ROUNDS runs, default 5, after a warm-up),
# standard output to /dev/null. CPUS (default "1 2 4 8") picks the counts.
set -eu

build=${1:-build}
work=${2:-/tmp/unpack-parallel-bench}
rounds=${ROUNDS:-5}
cpus_list=${CPUS:-1 2 4 8}
root=$(cd "$(dirname "$0")/.." && pwd)
unpack=$build/bin/unpack
make_stream=$build/bin/make_stream
corpus=${UNPACK_CORPUS:-$root/../shared/corpus}
for tool in hyperfine gzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
[ -x "$unpack" ] && [ -x "$make_stream" ] || { echo "build $unpack and $make_stream first" >&2; exit 1; }
mkdir -p "$work"

make_content() {  # name, then folders
  name=$1
  shift
  [ -s "$work/$name.tar" ] && return
  tar cf - "$@" 2>/dev/null | head -c 300M > "$work/$name.tar" || true
}
make_content code /usr/bin
make_content text /usr/include /usr/share/doc /usr/share/perl /usr/share/man

files=""
if [ -s "$corpus/valgrind-data.tar.xz" ]; then
  [ -s "$work/valgrind-data.tar" ] || "$unpack" < "$corpus/valgrind-data.tar.xz" > "$work/valgrind-data.tar"
  cp "$corpus/valgrind-data.tar.xz" "$work/valgrind-data.xz"
  files="valgrind-data"
fi
for name in code text; do
  for block in 24M 1M; do
    stream=$work/$name-$block.xz
    [ -s "$stream" ] || "$make_stream" --block-size "$block" --size-fields < "$work/$name.tar" > "$stream"
    ln -sf "$name.tar" "$work/$name-$block.tar"
    files="$files $name-$block"
  done
done
for f in $files; do
  [ -s "$work/$f.tar.gz" ] || gzip -6 -c "$work/$f.tar" > "$work/$f.tar.gz"
done

highest() {  # CPU list for the first N CPUs: 0-(N-1)
  echo "0-$(($1 - 1))"
}

median() {  # hyperfine median in seconds of the command
  hyperfine -N --warmup 1 --runs "$rounds" --export-json "$work/h.json" "$1" >/dev/null 2>&1
  python3 -c "import json;print(json.load(open('$work/h.json'))['results'][0]['median'])"
}

printf '%-16s %10s %6s %10s %10s %9s %10s\n' file MiB-out cpus seconds MB/s speed-up peak-MiB
for f in $files; do
  size=$(stat -L -c %s "$work/$f.tar")
  one=""
  for n in $cpus_list; do
    cmd="taskset -c $(highest "$n") $unpack"
    t=$(median "sh -c '$cmd < $work/$f.xz > /dev/null'")
    [ -n "$one" ] || one=$t
    peak=$(/usr/bin/time -f %M sh -c "$cmd < $work/$f.xz > /dev/null" 2>&1 | tail -n 1)
    python3 -c "s=$size;t=$t;o=$one;print('%-16s %10.1f %6d %10.3f %10.1f %8.2fx %10.1f' % ('$f', s/1048576, $n, t, s/t/1e6, o/t, $peak/1024))"
  done
  g=$(median "sh -c 'gzip -dc < $work/$f.tar.gz > /dev/null'")
  python3 -c "s=$size;g=$g;print('%-16s %10.1f %6s %10.3f %10.1f   (gzip -d)' % ('$f', s/1048576, 'gzip', g, s/g/1e6))"
done
