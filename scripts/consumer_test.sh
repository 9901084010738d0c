#!/usr/bin/env bash
# Clean-room consumer test: build and install the project into a temporary
# prefix, then build the programs in examples/ against the installed package
# as a separate CMake project, with the source tree as a subproject, and with
# pkg-config flags alone, and check that they decode the sample file. Also
# builds the .deb and checks its contents. Needs cmake, ninja, a C++
# compiler, pkg-config, sha256sum and (for the package) dpkg.
#
#   scripts/consumer_test.sh            # work in a temporary directory
#   KEEP=1 scripts/consumer_test.sh     # keep it for inspection
#   JOBS=N                              # parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=${JOBS:-$(nproc)}

sample=tests/data/hostname-control.tar.xz
sample_sha256=a51f828906aa203aa3b9a38d07c30337459b0d817a4659e165aea9a9d3ff8570
sample_size=10240

work=$(mktemp -d "${TMPDIR:-/tmp}/unpack-consumer.XXXXXX")
if [[ -z ${KEEP:-} ]]; then trap 'rm -rf "$work"' EXIT; else echo "working in $work"; fi
prefix=$work/prefix

step() { echo "== $*"; }
fail() { echo "consumer_test: FAIL: $*" >&2; exit 1; }

for tool in cmake ninja pkg-config sha256sum "${CXX:-c++}"; do
  command -v "$tool" >/dev/null || fail "$tool is needed"
done
[[ -f $sample ]] || fail "$sample is missing"

# Checks that file $1 holds the sample's decompressed contents.
check_output() {
  local size sum
  size=$(stat -c %s "$1")
  sum=$(sha256sum < "$1" | cut -d' ' -f1)
  [[ $size == "$sample_size" && $sum == "$sample_sha256" ]] ||
    fail "$2: wrong output ($size bytes, sha256 $sum)"
  echo "$2: $size bytes, sha256 matches"
}

step "build and install into $prefix"
# Configured for the default prefix and installed elsewhere with --prefix:
# every installed file must follow the prefix given at install time.
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DUNPACK_BUILD_TESTS=OFF -DUNPACK_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null
(cd "$prefix" && find . -type f | sort)

step "installed files"
for f in bin/unpack bin/permit share/man/man1/unpack.1 share/man/man1/permit.1 \
         include/unpack_decoder.h share/doc/unpack/examples/decode_file.cpp; do
  [[ -f $prefix/$f ]] || fail "$f not installed"
done
headers=$(cd "$prefix/include" && find . -type f)
[[ $headers == ./unpack_decoder.h ]] || fail "headers other than unpack_decoder.h installed: $headers"
library=$(find "$prefix" -name libunpack_decoder.a)
config=$(find "$prefix" -name unpackConfig.cmake)
pc_file=$(find "$prefix" -name unpack.pc)
[[ -n $library && -n $config && -n $pc_file ]] || fail "library, CMake package or unpack.pc missing"
grep -q "^prefix=$prefix\$" "$pc_file" || fail "unpack.pc does not name $prefix"
echo ok

step "installed unpack decodes the sample"
"$prefix/bin/unpack" < "$sample" > "$work/out-unpack"
check_output "$work/out-unpack" "unpack"

step "examples against the CMake package"
cmake -S "$source_dir/examples" -B "$work/examples" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" -j"$jobs" >/dev/null
"$work/examples/decode_file" "$sample" "$work/out-file"
check_output "$work/out-file" "decode_file (multi-call, Dynamic)"
"$work/examples/decode_buffer" "$sample" "$work/out-buffer"
check_output "$work/out-buffer" "decode_buffer (SingleCall)"
# Errors reach the caller: a truncated stream fails in both disciplines.
head -c 300 "$sample" > "$work/truncated.xz"
for example in decode_file decode_buffer; do
  if "$work/examples/$example" "$work/truncated.xz" "$work/out-truncated" 2>"$work/err"; then
    fail "$example accepted a truncated stream"
  fi
  echo "$example on a truncated stream: $(cat "$work/err")"
done

step "examples with the source tree as a subproject"
cmake -S "$source_dir/examples" -B "$work/examples-subproject" -G Ninja \
  -DUNPACK_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$work/examples-subproject" -j"$jobs" >/dev/null
"$work/examples-subproject/decode_file" "$sample" "$work/out-subproject"
check_output "$work/out-subproject" "decode_file (subproject build)"

step "pkg-config"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc_file") pkg-config --cflags --libs unpack)
echo "pkg-config --cflags --libs unpack: $flags"
[[ $flags == *"-I$prefix/include"* && $flags == *-lunpack_decoder* ]] ||
  fail "unexpected pkg-config flags"
# Word splitting of $flags is intended.
# shellcheck disable=SC2086
"${CXX:-c++}" -std=c++11 -Wall -Wextra -Werror -o "$work/decode_buffer_pc" \
  "$source_dir/examples/decode_buffer.cpp" $flags
"$work/decode_buffer_pc" "$sample" "$work/out-pc"
check_output "$work/out-pc" "decode_buffer built with pkg-config flags"

if command -v dpkg >/dev/null; then
  step "Debian package"
  (cd "$work/build" && cpack >/dev/null)
  deb=$(find "$work/build" -maxdepth 1 -name 'unpack_*.deb')
  [[ -n $deb ]] || fail "cpack made no .deb"
  dpkg -I "$deb"
  # gzip members only: reading the package must not need an .xz decoder.
  [[ $(ar t "$deb" | tr '\n' ' ') == "debian-binary control.tar.gz data.tar.gz " ]] ||
    fail "unexpected .deb members: $(ar t "$deb" | tr '\n' ' ')"
  dpkg -c "$deb" > "$work/deb-contents"
  cat "$work/deb-contents"
  for f in ./usr/bin/unpack ./usr/bin/permit ./usr/share/man/man1/unpack.1 \
           ./usr/share/man/man1/permit.1 ./usr/include/unpack_decoder.h \
           /libunpack_decoder.a /unpackConfig.cmake /unpackTargets.cmake /unpack.pc; do
    grep -q -- "$f\$" "$work/deb-contents" || fail "$f missing from the .deb"
  done
  # The members are gzip-compressed (checked above): ar and tar read them.
  pc_in_deb=$(ar p "$deb" data.tar.gz | tar -xzO --wildcards './usr/lib*/pkgconfig/unpack.pc')
  [[ $pc_in_deb == prefix=/usr$'\n'* ]] || fail "unpack.pc in the .deb does not name /usr"
fi

echo "consumer_test: PASS"
