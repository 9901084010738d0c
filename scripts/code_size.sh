#!/usr/bin/env bash
# Code size of the decoding library: the .text bytes of libunpack_decoder.a,
# summed over its objects with `size -A` (every .text* section: .text,
# .text.unlikely, .text.startup and the sections of inline functions), built
#   - at -O2 (Release with -O2),
#   - at -O3 (CMake's default Release flags),
#   - small: -DUNPACK_SMALL=ON, which compiles the library at -Os.
# Also shown: Berkeley `size` text (code plus read-only data and unwind
# tables) and data+bss, the C library functions the library calls, and the
# .text of each layer above the decoder (libunpack_threads.a,
# libunpack_parallel.a, libunpack_seek.a) at -O3; the parallel layer's goal
# is at most 16 KiB. Prints Markdown tables.
#
#   scripts/code_size.sh [CXX compiler]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
work=$(mktemp -d "${TMPDIR:-/tmp}/unpack-size.XXXXXX")
trap 'rm -rf "$work"' EXIT
cxx=${1:-${CXX:-c++}}

# build NAME CMAKE-ARGS... : configures and builds the library alone.
build() {
  local name=$1
  shift
  cmake -S "$source_dir" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DUNPACK_BUILD_TESTS=OFF -DUNPACK_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$work/$name" --target unpack_decoder -j4 >/dev/null
}

# text ARCHIVE : the .text bytes of a static library.
text() {
  size -A "$1" | awk '$1 ~ /^\.text/ { sum += $2 } END { print sum + 0 }'
}

# row LABEL NAME : one table row for the library built in $work/NAME.
row() {
  local library=$work/$2/lib/libunpack_decoder.a text berkeley data_bss
  text=$(text "$library")
  read -r berkeley data_bss < <(size "$library" |
    awk 'NR > 1 { t += $1; d += $2 + $3 } END { print t + 0, d + 0 }')
  awk -v label="$1" -v text="$text" -v berkeley="$berkeley" -v data_bss="$data_bss" \
    'BEGIN { printf "| %s | %d (%.1f KiB) | %d | %d |\n", label, text, text / 1024, berkeley, data_bss }'
}

build o2 -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
build o3
build small -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DUNPACK_SMALL=ON

echo "Compiler: $("$cxx" --version | head -n 1), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo
echo '| Build | .text bytes | size "text" (code, read-only data, unwind tables) | data + bss |'
echo '|---|---|---|---|'
row "-O2 (Release, -O2)" o2
row "-O3 (CMake's default Release)" o3
row "-Os, small variant (-DUNPACK_SMALL=ON)" small
echo
library=$work/o2/lib/libunpack_decoder.a
external=$(comm -23 <(nm -u "$library" | awk 'NF == 2 { print $2 }' | sort -u) \
                    <(nm --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u) | paste -sd ' ')
echo "Functions the library takes from outside: $external"
echo
cmake --build "$work/o3" --target unpack_threads unpack_parallel unpack_seek -j4 >/dev/null
echo '| Layer (-O3) | .text bytes |'
echo '|---|---|'
for layer in threads parallel seek; do
  bytes=$(text "$work/o3/lib/libunpack_$layer.a")
  awk -v layer="$layer" -v bytes="$bytes" \
    'BEGIN { printf "| libunpack_%s.a | %d (%.1f KiB) |\n", layer, bytes, bytes / 1024 }'
done
