#!/usr/bin/env bash
# Clean-room consumer test: build and install the project into a temporary
# prefix, then build the programs in examples/ against the installed package
# (as a separate CMake project, with the source tree as a subproject, and
# with pkg-config flags alone), link the C example once statically and once
# with the shared library, load the shared library from Python through
# ctypes, and check that everything decodes the sample file and reports a
# truncated one; decode it with the Python package as installed and as pip
# installs it. Then build the four .deb files, check each one's contents
# and control data, unpack all four into an empty root and build and run
# the examples and the Python package against that root alone. Needs cmake,
# ninja, C and C++ compilers, pkg-config, python3 (and Debian's
# /usr/bin/python3 with venv and pip, for the pip step), readelf, sha256sum
# and (for the packages) dpkg's tools for cpack, ar and tar.
#
#   scripts/consumer_test.sh            # work in a temporary directory
#   KEEP=1 scripts/consumer_test.sh     # keep it for inspection
#   JOBS=N scripts/consumer_test.sh     # parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=${JOBS:-$(nproc)}

sample=$source_dir/tests/data/hostname-control.tar.xz
sample_sha256=a51f828906aa203aa3b9a38d07c30337459b0d817a4659e165aea9a9d3ff8570
sample_size=10240
version=$(sed -n 's/^project(unpack VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
soname=libunpack_decoder.so.0
realname=libunpack_decoder.so.$version

work=$(mktemp -d "${TMPDIR:-/tmp}/unpack-consumer.XXXXXX")
if [[ -z ${KEEP:-} ]]; then trap 'rm -rf "$work"' EXIT; else echo "working in $work"; fi
prefix=$work/prefix
truncated=$work/truncated.xz
head -c 300 "$sample" > "$truncated"

step() { echo "== $*"; }
fail() { echo "consumer_test: FAIL: $*" >&2; exit 1; }

for tool in cmake ninja pkg-config python3 readelf sha256sum "${CC:-cc}" "${CXX:-c++}"; do
  command -v "$tool" >/dev/null || fail "$tool is needed"
done
[[ -f $sample && -n $version ]] || fail "$sample or the project version is missing"

# Checks that file $1 holds the sample's decompressed contents.
check_output() {
  local size sum
  size=$(stat -c %s "$1")
  sum=$(sha256sum < "$1" | cut -d' ' -f1)
  [[ $size == "$sample_size" && $sum == "$sample_sha256" ]] ||
    fail "$2: wrong output ($size bytes, sha256 $sum)"
  echo "$2: $size bytes, sha256 matches"
}

# decodes NAME COMMAND...: COMMAND INPUT OUTPUT must decode the sample and
# fail (exit 1, with a message) on the truncated stream.
decodes() {
  local name=$1 status=0
  shift
  "$@" "$sample" "$work/out"
  check_output "$work/out" "$name"
  "$@" "$truncated" "$work/out-truncated" 2>"$work/err" || status=$?
  [[ $status == 1 && -s $work/err ]] || fail "$name on a truncated stream: exit status $status"
  echo "$name on a truncated stream: $(cat "$work/err")"
}

# needs BINARY LIBRARIES...: the NEEDED entries of BINARY are exactly these.
needs() {
  local binary=$1 found
  shift
  found=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
  [[ $found == "$*" ]] || fail "$(basename "$binary") needs '$found', expected '$*'"
  echo "$(basename "$binary") needs: $found"
}

step "build and install into $prefix"
# Configured for the default prefix and installed elsewhere with --prefix:
# every installed file must follow the prefix given at install time.
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DUNPACK_BUILD_TESTS=OFF -DUNPACK_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null
cmake --install "$work/build" --prefix "$prefix" >/dev/null
(cd "$prefix" && find . \( -type f -o -type l \) | sort)

step "installed files"
for f in bin/unpack bin/permit share/man/man1/unpack.1.gz share/man/man1/permit.1.gz \
         include/unpack_decoder.h include/unpack_decoder_c.h include/unpack_parallel.h \
         lib/libunpack_decoder.a lib/libunpack_parallel.a \
         lib/$soname lib/libunpack_decoder.so lib/cmake/unpack/unpackConfig.cmake \
         lib/pkgconfig/unpack.pc; do
  [[ -e $prefix/$f ]] || fail "$f not installed"
done
for package in unpack libunpack-decoder0 libunpack-decoder-dev; do
  for f in copyright changelog.gz; do
    [[ -f $prefix/share/doc/$package/$f ]] || fail "share/doc/$package/$f not installed"
  done
done
examples=$prefix/share/doc/libunpack-decoder-dev/examples
for f in CMakeLists.txt decode_file.cpp decode_buffer.cpp decode_file.c decode_file.py decode_parallel.cpp; do
  [[ -f $examples/$f ]] || fail "example $f not installed"
done
headers=$(cd "$prefix/include" && find . -type f | sort | paste -sd ' ')
[[ $headers == "./unpack_decoder.h ./unpack_decoder_c.h ./unpack_parallel.h" ]] || fail "unexpected headers: $headers"
[[ $(readlink "$prefix/lib/$soname") == "$realname" &&
   $(readlink "$prefix/lib/libunpack_decoder.so") == "$soname" ]] || fail "wrong library links"
readelf -d "$prefix/lib/$soname" | grep -q "(SONAME).*\[$soname\]" || fail "soname is not $soname"
needs "$prefix/lib/$soname" libc.so.6
grep -q "^prefix=$prefix\$" "$prefix/lib/pkgconfig/unpack.pc" || fail "unpack.pc does not name $prefix"
# Man pages as Debian compresses them: gzip without name and time stamp.
for page in unpack.1 permit.1; do
  gz=$prefix/share/man/man1/$page.gz
  gzip -dc "$gz" | cmp -s - "man/$page" || fail "$page.gz does not hold man/$page"
  [[ $(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ') == 0000000000 ]] || fail "$page.gz records a name or time"
done
python_dir=lib/python3/dist-packages/unpack
for f in __init__.py _binding.py _file.py _seekable.py _stream.py _version.py dask.py fsspec.py; do
  [[ -f $prefix/$python_dir/$f ]] || fail "$python_dir/$f not installed"
done
echo ok

step "installed unpack decodes the sample"
"$prefix/bin/unpack" < "$sample" > "$work/out-unpack"
check_output "$work/out-unpack" "unpack"

step "examples against the CMake package"
cmake -S "$examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" -j"$jobs" >/dev/null
decodes "decode_file (C++, multi-call, static)" "$work/examples/decode_file"
decodes "decode_buffer (C++, single call, static)" "$work/examples/decode_buffer"
decodes "decode_file_c (C99, static)" "$work/examples/decode_file_c"
decodes "decode_file_c_shared (C99, shared)" "$work/examples/decode_file_c_shared"
decodes "decode_parallel (C++, block-parallel, static)" "$work/examples/decode_parallel"
# The same contents in four blocks with their sizes: decoded on worker threads.
"$work/examples/decode_parallel" "$source_dir/tests/data/hostname-control-blocks.tar.xz" "$work/out"
check_output "$work/out" "decode_parallel on four blocks"
needs "$work/examples/decode_parallel" libc.so.6
needs "$work/examples/decode_file_c" libc.so.6
needs "$work/examples/decode_file_c_shared" $soname libc.so.6

step "examples with the source tree as a subproject"
cmake -S "$source_dir/examples" -B "$work/examples-subproject" -G Ninja \
  -DUNPACK_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$work/examples-subproject" -j"$jobs" >/dev/null
decodes "decode_file (subproject build)" "$work/examples-subproject/decode_file"
decodes "decode_file_c_shared (subproject build)" "$work/examples-subproject/decode_file_c_shared"

step "pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
echo "pkg-config --cflags --libs unpack: $(pkg-config --cflags --libs unpack)"
echo "pkg-config --static --libs unpack: $(pkg-config --static --libs unpack)"
c_flags=(-std=c99 -Wall -Wextra -Wpedantic -Werror)
# Word splitting of pkg-config's output is intended.
# shellcheck disable=SC2046
"${CC:-cc}" "${c_flags[@]}" -o "$work/c_static" "$source_dir/examples/decode_file.c" \
  $(pkg-config --cflags unpack) -Wl,-Bstatic $(pkg-config --static --libs unpack) -Wl,-Bdynamic
# shellcheck disable=SC2046
"${CC:-cc}" "${c_flags[@]}" -o "$work/c_shared" "$source_dir/examples/decode_file.c" \
  $(pkg-config --cflags --libs unpack)
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++11 -Wall -Wextra -Wpedantic -Werror -o "$work/cxx_shared" \
  "$source_dir/examples/decode_buffer.cpp" $(pkg-config --cflags --libs unpack)
needs "$work/c_static" libc.so.6
needs "$work/c_shared" $soname libc.so.6
needs "$work/cxx_shared" $soname libc.so.6
export LD_LIBRARY_PATH=$prefix/lib
decodes "decode_file.c, pkg-config --static" "$work/c_static"
decodes "decode_file.c, pkg-config (shared)" "$work/c_shared"
decodes "decode_buffer.cpp, pkg-config (shared)" "$work/cxx_shared"

step "Python ctypes"
# The script loads the soname, found through LD_LIBRARY_PATH.
decodes "decode_file.py (ctypes)" python3 "$examples/decode_file.py"

step "the Python package"
# python3 -c "$py_decode" INPUT OUTPUT decodes with the package unpack.
py_decode='import sys, unpack
try:
    with unpack.open(sys.argv[1]) as f, open(sys.argv[2], "wb") as out:
        out.write(f.read())
except unpack.UnpackError as e:
    sys.exit(f"{sys.argv[1]}: {e}")'
# As installed: its modules alone, the library found through LD_LIBRARY_PATH.
decodes "unpack (Python, installed)" env PYTHONPATH="$prefix/lib/python3/dist-packages" \
  python3 -c "$py_decode"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
# As pip installs it, offline, with the library copied beside it; nothing
# may be left in the source tree.
if /usr/bin/python3 -c 'import ensurepip, setuptools, wheel' 2>/dev/null; then
  /usr/bin/python3 -m venv --system-site-packages "$work/venv"
  UNPACK_LIBRARY=$work/build/lib/$soname "$work/venv/bin/pip" install --quiet --no-index \
    --no-build-isolation "$source_dir/python"
  [[ -f $("$work/venv/bin/python" -c 'import unpack, os; print(os.path.dirname(unpack.__file__))')/$soname ]] ||
    fail "pip did not put $soname beside the package"
  decodes "unpack (Python, pip install)" "$work/venv/bin/python" -c "$py_decode"
  leftovers=$(cd "$source_dir/python" && ls -d build ./*.egg-info 2>/dev/null || true)
  [[ -z $leftovers ]] || fail "pip install left $leftovers in python/"
else
  echo "skipped pip install: /usr/bin/python3 has no venv, setuptools or wheel"
fi

if command -v dpkg >/dev/null; then
  step "Debian packages"
  (cd "$work/build" && cpack >/dev/null)
  debs=$(cd "$work/build" && ls ./*.deb | sed 's|^\./||' | paste -sd ' ')
  expected="libunpack-decoder-dev_${version}_amd64.deb libunpack-decoder0_${version}_amd64.deb python3-unpack_${version}_all.deb unpack_${version}_amd64.deb"
  [[ $debs == "$expected" ]] || fail "cpack made '$debs', expected '$expected'"
  root=$work/root
  mkdir -p "$root"
  # The packages are read with ar and tar alone (their members are gzip
  # archives), not through the Debian package tools.
  control_of() { ar p "$1" control.tar.gz | tar -xzO ./control; }
  control_field() { control_of "$1" | sed -n "s/^$2: //p"; }
  for deb in $debs; do
    package=${deb%%_*}
    path=$work/build/$deb
    echo "-- $deb ($(stat -c %s "$path") bytes)"
    control_of "$path"
    # gzip members only: reading the package must not need an .xz decoder.
    [[ $(ar t "$path" | paste -sd ' ') == "debian-binary control.tar.gz data.tar.gz" ]] ||
      fail "$deb: unexpected members: $(ar t "$path" | paste -sd ' ')"
    ar p "$path" data.tar.gz | tar -tvz | tee "$work/$package.contents"
    awk '{ print $6 }' "$work/$package.contents" | grep -v '/$' | sort > "$work/$package.files"
    for f in copyright changelog.gz; do
      grep -qx "./usr/share/doc/$package/$f" "$work/$package.files" || fail "$deb lacks its $f"
    done
    ar p "$path" data.tar.gz | tar -xz -C "$root"
  done
  # What each package must hold, and no more than its share.
  expect_files() {
    local package=$1 listed
    shift
    listed=$(grep -v "^./usr/share/doc/$package/" "$work/$package.files" | paste -sd ' ')
    [[ $listed == "$*" ]] || fail "$package holds '$listed', expected '$*'"
  }
  expect_files unpack ./usr/bin/permit ./usr/bin/unpack \
    ./usr/share/man/man1/permit.1.gz ./usr/share/man/man1/unpack.1.gz
  expect_files libunpack-decoder0 ./usr/lib/$soname ./usr/lib/$realname
  python_files=()
  for f in __init__.py _binding.py _file.py _seekable.py _stream.py _version.py dask.py fsspec.py; do
    python_files+=("./usr/lib/python3/dist-packages/unpack/$f")
  done
  expect_files python3-unpack "${python_files[@]}"
  grep -q "^./usr/lib/libunpack_decoder.so$" "$work/libunpack-decoder-dev.files" ||
    fail "the development package lacks the libunpack_decoder.so link"
  if grep -q '\.so\.' "$work/libunpack-decoder-dev.files"; then
    fail "the development package holds the shared object or its soname link"
  fi
  # Control data: the runtime library names its soname, refreshes the loader
  # cache through the ldconfig trigger; the development files need exactly
  # this version of it; the programs need only libc.
  library_deb=$work/build/libunpack-decoder0_${version}_amd64.deb
  ar p "$library_deb" control.tar.gz | tar -xzO ./shlibs | grep -qx "libunpack_decoder 0 libunpack-decoder0 (>= $version)" ||
    fail "the library package has no shlibs entry for its soname"
  ar p "$library_deb" control.tar.gz | tar -xzO ./triggers | grep -qx "activate-noawait ldconfig" ||
    fail "the library package does not trigger ldconfig"
  [[ $(control_field "$work/build/libunpack-decoder-dev_${version}_amd64.deb" Depends) == "libunpack-decoder0 (= $version)" ]] ||
    fail "the development package does not depend on libunpack-decoder0 (= $version)"
  for package in unpack libunpack-decoder0; do
    control_field "$work/build/${package}_${version}_amd64.deb" Depends | grep -qxE 'libc6( \([^)]*\))?' ||
      fail "$package needs more than libc6"
  done
  # The Python package: pure Python, the library of this very version, and
  # Debian's byte-compilation on install and removal.
  python_deb=$work/build/python3-unpack_${version}_all.deb
  [[ $(control_field "$python_deb" Architecture) == all ]] || fail "python3-unpack is not Architecture: all"
  control_field "$python_deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qx "libunpack-decoder0 (= $version)" ||
    fail "python3-unpack does not depend on libunpack-decoder0 (= $version)"
  for script in postinst prerm; do
    ar p "$python_deb" control.tar.gz | tar -xzO "./$script" | grep -q py3 ||
      fail "python3-unpack has no $script that byte-compiles or cleans"
  done
  pc_in_deb=$(cat "$root"/usr/lib*/pkgconfig/unpack.pc)
  [[ $pc_in_deb == *$'\nprefix=/usr\n'* ]] || fail "unpack.pc in the package does not name /usr"
  if readelf -S "$root/usr/lib/$realname" | grep -q '\.debug_'; then
    fail "the packaged shared object is not stripped"
  fi

  step "the four packages unpacked into $root"
  decodes "unpack from the package" sh -c '"$0"/usr/bin/unpack < "$1" > "$2"' "$root"
  cmake -S "$root/usr/share/doc/libunpack-decoder-dev/examples" -B "$work/examples-root" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
  cmake --build "$work/examples-root" -j"$jobs" >/dev/null
  decodes "decode_file_c against the packages (static)" "$work/examples-root/decode_file_c"
  decodes "decode_file_c_shared against the packages" "$work/examples-root/decode_file_c_shared"
  needs "$work/examples-root/decode_file_c_shared" $soname libc.so.6
  decodes "decode_file.py with the packaged library" env LD_LIBRARY_PATH="$root/usr/lib" \
    python3 "$root/usr/share/doc/libunpack-decoder-dev/examples/decode_file.py"
  decodes "unpack (Python) from the packages" env LD_LIBRARY_PATH="$root/usr/lib" \
    PYTHONPATH="$root/usr/lib/python3/dist-packages" python3 -c "$py_decode"
fi

echo "consumer_test: PASS"
