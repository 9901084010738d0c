#!/usr/bin/env bash
# Clean-room consumer test. In a fresh copy of the source tree (the files git
# tracks, or would, as a fresh clone has them), run the README's recipes as
# written: every ```sh block that the README marks with
# <!-- run by scripts/consumer_test.sh -->, in order. They build, install
# into build-install/prefix, build the examples against the installed
# package (CMake package, pkg-config shared, pkg-config static with the
# parallel layer), run the Python example, and make the Debian packages in
# build-deb/, and try the Python package (a program of the README's, and pip
# install into a virtual environment). Then check what they made: every
# output decoded, nothing left outside the build folders, the installed files
# and their run-time dependencies; build the examples again with the source
# tree as a subproject and the C example with pkg-config alone, check that
# the Python example reports a missing library in words; decode with the
# Python package as installed and as pip installed it; check each package's
# files, control data and symbols file, run lintian (when installed: any
# error or warning fails), unpack all four into an empty root and build and
# run the examples and the Python package against that alone. Needs cmake,
# ninja, C and C++ compilers, pkg-config, python3, Debian's /usr/bin/python3
# with Dask, distributed, venv and pip (scripts/install_deps.sh), readelf,
# sha256sum, git and (for the packages) dpkg's tools for cpack, ar and tar.
#
#   scripts/consumer_test.sh            # work in a temporary directory
#   KEEP=1 scripts/consumer_test.sh     # keep it for inspection
#   JOBS=N scripts/consumer_test.sh     # parallel build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=${JOBS:-$(nproc)}
# The recipes' own cmake --build calls take their job count from here.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

sample=$source_dir/tests/data/hostname-control.tar.xz
sample_sha256=a51f828906aa203aa3b9a38d07c30337459b0d817a4659e165aea9a9d3ff8570
sample_size=10240
version=$(sed -n 's/^project(unpack VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
soname=libunpack_decoder.so.0
realname=libunpack_decoder.so.$version
multiarch=$(${CC:-cc} -print-multiarch 2>/dev/null || true)

work=$(mktemp -d "${TMPDIR:-/tmp}/unpack-consumer.XXXXXX")
if [[ -z ${KEEP:-} ]]; then trap 'rm -rf "$work"' EXIT; else echo "working in $work"; fi
clone=$work/clone
truncated=$work/truncated.xz
head -c 300 "$sample" > "$truncated"

# The example programs (examples/CMakeLists.txt builds each as NAME and
# NAME_shared) and the section-3 pages.
example_programs=(decode_file.cpp decode_buffer.cpp decode_file.c decode_parallel.cpp read_range.c verify_file.c
                  decode_memory.c)
example_targets=(decode_file decode_buffer decode_file_c decode_parallel read_range verify_file decode_memory)
man3_pages=()
for page in man/*.3; do man3_pages+=("${page#man/}"); done
# Every function the C header declares.
mapfile -t c_functions < <(sed -n 's/^UNPACK_API [^(]*[ *]\(unpack_[a-z0-9_]*\)(.*/\1/p' decoder/unpack_decoder_c.h)

step() { echo "== $*"; }
fail() { echo "consumer_test: FAIL: $*" >&2; exit 1; }

for tool in cmake ninja pkg-config python3 readelf sha256sum git "${CC:-cc}" "${CXX:-c++}"; do
  command -v "$tool" >/dev/null || fail "$tool is needed"
done
[[ -f $sample && -n $version ]] || fail "$sample or the project version is missing"

# Checks that file $1 holds the sample's decompressed contents.
check_output() {
  local size sum
  [[ -f $1 ]] || fail "$2: no output $1"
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

# The files of the copy outside its build folders, one a line.
tree_files() {
  (cd "$clone" && find . -path './build*' -prune -o \( -type f -o -type l \) -print | sort)
}

step "a fresh copy of the source tree in $clone"
mkdir -p "$clone"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  (cd "$source_dir" && xargs -0 tar -cf - --no-recursion --) | tar -xf - -C "$clone"
tree_files > "$work/tree-before"
echo "$(wc -l < "$work/tree-before") files"

step "the README's recipes"
mkdir -p "$work/recipes"
# Each marked block runs as a script of its own, in the copy's top folder.
awk -v dir="$work/recipes" '
  /^<!-- run by scripts\/consumer_test\.sh -->$/ { marked = 1; next }
  marked && /^```sh$/ { n++; file = sprintf("%s/%02d.sh", dir, n); inside = 1; marked = 0; next }
  inside && /^```$/ { inside = 0; close(file); next }
  inside { print > file; next }
  { marked = 0 }' "$source_dir/README.md"
recipes=("$work"/recipes/*.sh)
[[ -f ${recipes[0]} ]] || fail "README.md marks no recipe"
for recipe in "${recipes[@]}"; do
  echo "-- README recipe $(basename "$recipe" .sh):"
  sed 's/^/   $ /' "$recipe"
  (cd "$clone" && bash -euo pipefail "$recipe") > "$recipe.log" 2>&1 ||
    { tail -n 40 "$recipe.log"; fail "README recipe $(basename "$recipe" .sh) failed"; }
done
# What the recipes say they print and write.
grep -qx "$sample_sha256  -" "$work"/recipes/*.log || fail "the first recipe did not print the sample's digest"
for name in decode_file decode_buffer decode_parallel decode_file_py; do
  check_output "$clone/build-install/$name.tar" "README recipe: $name"
done
tail -c +4097 "$clone/build-install/decode_parallel.tar" | cmp -s - "$clone/build-install/read_range.tar" ||
  fail "README recipe: read_range did not write the decoded bytes from offset 4096 on"
echo "README recipe: read_range wrote the bytes from offset 4096 on"
# The Python package's program prints what the README says it prints.
for line in "b'Package: hostname\\n'" "35149 bytes decoded" "cut short: TruncatedError Unexpected end of input" \
            "5 partitions, 674 lines, 14 about warranty"; do
  grep -qxF "$line" "$work"/recipes/*.log || fail "the Python recipe did not print: $line"
done
tree_files > "$work/tree-after"
if ! cmp -s "$work/tree-before" "$work/tree-after"; then
  diff "$work/tree-before" "$work/tree-after" || true
  fail "the README's recipes left files in the source tree, outside build folders"
fi
echo "the recipes left nothing outside the build folders"

step "cmake --install after the README's first build"
# build/ holds what the recipes built there (unpack, the Python package,
# make_stream): the installation builds the rest of what it installs first.
cmake --install "$clone/build" --prefix "$work/first-prefix" > "$work/first-install.log" 2>&1 ||
  { tail -n 40 "$work/first-install.log"; fail "cmake --install after the README's first build failed"; }
for f in bin/unpack bin/unpack-seek lib/libunpack_seek.a lib/$soname share/man/man3/unpack.3.gz \
         lib/python3/dist-packages/unpack/__init__.py; do
  [[ -e $work/first-prefix/$f ]] || fail "cmake --install after the README's first build did not install $f"
done
grep -q 'Building what the installation needs first' "$work/first-install.log" ||
  fail "cmake --install after the README's first build built nothing first"
echo "it built what was missing and installed $(grep -c 'Installing:' "$work/first-install.log") files"

prefix=$clone/build-install/prefix
libdir=$prefix/lib
step "installed files in $prefix"
(cd "$prefix" && find . \( -type f -o -type l \) | sort)
for f in bin/unpack bin/permit share/man/man1/unpack.1.gz share/man/man1/permit.1.gz \
         bin/unpack-seek share/man/man1/unpack-seek.1.gz include/unpack_seek.h lib/libunpack_seek.a \
         bin/unpack-files share/man/man1/unpack-files.1.gz \
         include/unpack_decoder.h include/unpack_decoder_c.h include/unpack_parallel.h \
         include/unpack_version.h lib/libunpack_decoder.a lib/libunpack_parallel.a lib/libunpack_threads.a \
         include/unpack_checkpoint.h lib/libunpack_checkpoint.a \
         lib/$soname lib/libunpack_decoder.so lib/cmake/unpack/unpackConfig.cmake \
         lib/pkgconfig/unpack.pc; do
  [[ -e $prefix/$f ]] || fail "$f not installed"
done
for package in unpack libunpack-decoder0 libunpack-decoder-dev python3-unpack; do
  for f in copyright changelog.gz; do
    [[ -f $prefix/share/doc/$package/$f ]] || fail "share/doc/$package/$f not installed"
  done
done
python_modules=(__init__.py _binding.py _file.py _salvage.py _seekable.py _stream.py _version.py dask.py fsspec.py
                py.typed)
for f in "${python_modules[@]}"; do
  [[ -f $prefix/lib/python3/dist-packages/unpack/$f ]] || fail "lib/python3/dist-packages/unpack/$f not installed"
done
examples=$prefix/share/doc/libunpack-decoder-dev/examples
for f in CMakeLists.txt decode_file.py "${example_programs[@]}"; do
  [[ -f $examples/$f ]] || fail "example $f not installed"
done
# The C interface's pages, and a link for every function they name.
for page in "${man3_pages[@]}"; do
  gz=$prefix/share/man/man3/$page.gz
  gzip -dc "$gz" | cmp -s - "man/$page" || fail "$page.gz does not hold man/$page"
  [[ $(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ') == 0000000000 ]] || fail "$page.gz records a name or time"
done
for function in "${c_functions[@]}"; do
  [[ -f $prefix/share/man/man3/$function.3.gz ]] || fail "no man page for $function"
done
echo "section 3: ${#man3_pages[@]} pages; each of the header's ${#c_functions[@]} functions has one"
headers=$(cd "$prefix/include" && find . -type f | sort | paste -sd ' ')
[[ $headers == "./unpack_checkpoint.h ./unpack_decoder.h ./unpack_decoder_c.h ./unpack_parallel.h ./unpack_seek.h ./unpack_version.h" ]] ||
  fail "unexpected headers: $headers"
grep -q "^#define UNPACK_VERSION_STRING \"$version\"\$" "$prefix/include/unpack_version.h" ||
  fail "unpack_version.h does not carry version $version"
[[ $(readlink "$libdir/$soname") == "$realname" &&
   $(readlink "$libdir/libunpack_decoder.so") == "$soname" ]] || fail "wrong library links"
readelf -d "$libdir/$soname" | grep -q "(SONAME).*\[$soname\]" || fail "soname is not $soname"
needs "$libdir/$soname" libc.so.6
grep -q "^prefix=$prefix\$" "$libdir/pkgconfig/unpack.pc" || fail "unpack.pc does not name $prefix"
# Man pages as Debian compresses them: gzip without name and time stamp.
for page in unpack.1 permit.1 unpack-seek.1 unpack-files.1; do
  gz=$prefix/share/man/man1/$page.gz
  gzip -dc "$gz" | cmp -s - "man/$page" || fail "$page.gz does not hold man/$page"
  [[ $(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ') == 0000000000 ]] || fail "$page.gz records a name or time"
done
# What the recipes built: static programs need libc alone.
needs "$clone/build-install/examples/decode_file_c" libc.so.6
needs "$clone/build-install/examples/decode_parallel" libc.so.6
needs "$clone/build-install/examples/read_range" libc.so.6
needs "$clone/build-install/read_range" libc.so.6
echo ok

step "installed unpack decodes the sample"
"$prefix/bin/unpack" < "$sample" > "$work/out-unpack"
check_output "$work/out-unpack" "unpack"

step "installed unpack-seek reads the sample at random and lists it"
"$prefix/bin/unpack-seek" "$source_dir/tests/data/hostname-control-blocks.tar.xz" 0 > "$work/out-seek"
check_output "$work/out-seek" "unpack-seek"
"$prefix/bin/unpack-seek" --list "$source_dir/tests/data/hostname-control-blocks.tar.xz" | grep -q 'Total: 1 stream, 4 blocks' ||
  fail "unpack-seek --list does not show the sample's four blocks"
needs "$prefix/bin/unpack-seek" libc.so.6

step "installed unpack-files decodes the sample to standard output"
"$prefix/bin/unpack-files" -c "$source_dir/tests/data/hostname-control-blocks.tar.xz" > "$work/out-files"
check_output "$work/out-files" "unpack-files"
needs "$prefix/bin/unpack-files" libc.so.6

step "examples against the CMake package"
# Each linked with unpack::unpack (static) and unpack::unpack_shared.
built=$clone/build-install/examples
for name in "${example_targets[@]}"; do
  needs "$built/$name" libc.so.6
  needs "$built/${name}_shared" $soname libc.so.6
  decodes "$name (unpack::unpack, static)" "$built/$name"
  decodes "${name}_shared (unpack::unpack_shared)" env LD_LIBRARY_PATH="$libdir" "$built/${name}_shared"
done
# The same contents in four blocks with their sizes: decoded on worker threads.
"$built/decode_parallel" "$source_dir/tests/data/hostname-control-blocks.tar.xz" "$work/out"
check_output "$work/out" "decode_parallel on four blocks"
# A range across the sample's block boundaries, blocks decoded on workers.
"$built/read_range" "$source_dir/tests/data/hostname-control-blocks.tar.xz" "$work/out" 1000 8000
# Compared without a pipe: under pipefail, tail killed by SIGPIPE once head
# has its 8000 bytes would fail the comparison of equal bytes.
[[ $(stat -c %s "$work/out") == 8000 ]] &&
  cmp -s -i 1000:0 -n 8000 "$clone/build-install/decode_parallel.tar" "$work/out" ||
  fail "read_range: bytes 1000 to 9000 of four blocks differ"
echo "read_range: 8000 bytes at offset 1000 of four blocks match"

step "examples with the source tree as a subproject"
cmake -S "$source_dir/examples" -B "$work/examples-subproject" -G Ninja \
  -DUNPACK_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$work/examples-subproject" >/dev/null
decodes "decode_file (subproject build)" "$work/examples-subproject/decode_file"
decodes "decode_file_c_shared (subproject build)" "$work/examples-subproject/decode_file_c_shared"

step "pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
echo "pkg-config --cflags --libs unpack: $(pkg-config --cflags --libs unpack)"
echo "pkg-config --static --libs unpack: $(pkg-config --static --libs unpack)"
# Every example, whatever layer it calls, with the one line the headers
# give for each linkage: shared, and static.
export LD_LIBRARY_PATH=$libdir
for source in "${example_programs[@]}"; do
  if [[ $source == *.c ]]; then
    compile=("${CC:-cc}" -std=c99)
  else
    compile=("${CXX:-c++}" -std=c++11)
  fi
  compile+=(-Wall -Wextra -Wpedantic -Werror)
  program=$work/pkg-${source//./_}
  # Word splitting of pkg-config's output is intended.
  # shellcheck disable=SC2046
  "${compile[@]}" -o "$program-shared" "$source_dir/examples/$source" $(pkg-config --cflags --libs unpack)
  # shellcheck disable=SC2046
  "${compile[@]}" -o "$program-static" "$source_dir/examples/$source" \
    $(pkg-config --cflags unpack) -Wl,-Bstatic $(pkg-config --static --libs unpack) -Wl,-Bdynamic
  needs "$program-shared" $soname libc.so.6
  needs "$program-static" libc.so.6
  decodes "$source, pkg-config (shared)" "$program-shared"
  decodes "$source, pkg-config --static" "$program-static"
done
decodes "decode_buffer.cpp, pkg-config (shared), from the README" "$clone/build-install/decode_buffer"
decodes "decode_parallel.cpp, pkg-config --static, from the README" "$clone/build-install/decode_parallel"
decodes "read_range.c, pkg-config --static, from the README" "$clone/build-install/read_range"

step "Python ctypes"
# The script loads the soname, found through LD_LIBRARY_PATH.
decodes "decode_file.py (ctypes)" python3 "$examples/decode_file.py"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
# Without the library: a message that says what to do, not a traceback.
status=0
python3 "$examples/decode_file.py" "$sample" "$work/out" "$work/no/$soname" 2>"$work/err" || status=$?
[[ $status == 1 ]] && grep -q 'cannot load the unpack library' "$work/err" && ! grep -q Traceback "$work/err" ||
  { cat "$work/err"; fail "decode_file.py without the library: exit status $status"; }
echo "decode_file.py without the library: $(cat "$work/err")"

step "the Python package"
# python3 -c "$py_decode" INPUT OUTPUT decodes with the package unpack.
py_decode='import sys, unpack
try:
    with unpack.open(sys.argv[1]) as f, open(sys.argv[2], "wb") as out:
        out.write(f.read())
except unpack.UnpackError as e:
    sys.exit(f"{sys.argv[1]}: {e}")'
# As installed: its modules alone, the library found through LD_LIBRARY_PATH.
decodes "unpack (Python, installed)" env LD_LIBRARY_PATH="$libdir" \
  PYTHONPATH="$prefix/lib/python3/dist-packages" python3 -c "$py_decode"
# As the README's recipe installed it with pip: the library copied beside it.
venv_python=$clone/build/venv/bin/python
[[ -f $("$venv_python" -c 'import unpack, os; print(os.path.dirname(unpack.__file__))')/$soname ]] ||
  fail "pip did not put $soname beside the package"
decodes "unpack (Python, pip install)" "$venv_python" -c "$py_decode"

if command -v dpkg >/dev/null; then
  step "Debian packages"
  build_deb=$clone/build-deb
  debs=$(cd "$build_deb" && ls ./*.deb | sed 's|^\./||' | paste -sd ' ')
  expected="libunpack-decoder-dev_${version}_amd64.deb libunpack-decoder0_${version}_amd64.deb python3-unpack_${version}_all.deb unpack_${version}_amd64.deb"
  [[ $debs == "$expected" ]] || fail "cpack made '$debs', expected '$expected'"
  [[ -n $multiarch ]] || fail "the compiler names no multiarch folder"
  debian_libdir=./usr/lib/$multiarch
  root=$work/root
  mkdir -p "$root"
  # The packages are read with ar and tar alone (their members are gzip
  # archives), not through the Debian package tools.
  control_of() { ar p "$1" control.tar.gz | tar -xzO "./${2:-control}"; }
  control_field() { control_of "$1" | sed -n "s/^$2: //p"; }
  for deb in $debs; do
    package=${deb%%_*}
    path=$build_deb/$deb
    echo "-- $deb ($(stat -c %s "$path") bytes)"
    control_of "$path"
    # gzip members only: reading the package must not need an .xz decoder.
    [[ $(ar t "$path" | paste -sd ' ') == "debian-binary control.tar.gz data.tar.gz" ]] ||
      fail "$deb: unexpected members: $(ar t "$path" | paste -sd ' ')"
    ar p "$path" control.tar.gz | tar -tz | sort > "$work/$package.control-files"
    ar p "$path" data.tar.gz | tar -tvz | tee "$work/$package.contents"
    awk '{ print $6 }' "$work/$package.contents" | grep -v '/$' | LC_ALL=C sort > "$work/$package.files"
    for f in copyright changelog.gz; do
      grep -qx "./usr/share/doc/$package/$f" "$work/$package.files" || fail "$deb lacks its $f"
    done
    # No maintainer scripts: the loader's cache follows the ldconfig trigger.
    # The Python package's two byte-compile its modules and clean up.
    if [[ $package == python3-unpack ]]; then
      [[ $(grep -E '^\./(preinst|postinst|prerm|postrm)$' "$work/$package.control-files" | paste -sd ' ') == "./postinst ./prerm" ]] ||
        fail "$deb has maintainer scripts other than postinst and prerm"
      control_of "$path" postinst | grep -q 'py3compile -p python3-unpack' || fail "$deb: postinst does not byte-compile"
      control_of "$path" prerm | grep -q 'py3clean -p python3-unpack' || fail "$deb: prerm does not clean"
    elif grep -qE '^\./(preinst|postinst|prerm|postrm)$' "$work/$package.control-files"; then
      fail "$deb has maintainer scripts: $(paste -sd ' ' "$work/$package.control-files")"
    fi
    ar p "$path" data.tar.gz | tar -xz -C "$root"
  done
  # What each package must hold, and no more than its share.
  expect_files() {
    local package=$1 listed
    shift
    listed=$(grep -v "^./usr/share/doc/$package/" "$work/$package.files" | paste -sd ' ')
    [[ $listed == "$*" ]] || fail "$package holds '$listed', expected '$*'"
  }
  expect_files unpack ./usr/bin/permit ./usr/bin/unpack ./usr/bin/unpack-files ./usr/bin/unpack-seek \
    ./usr/share/man/man1/permit.1.gz ./usr/share/man/man1/unpack-files.1.gz \
    ./usr/share/man/man1/unpack-seek.1.gz ./usr/share/man/man1/unpack.1.gz
  expect_files libunpack-decoder0 "$debian_libdir/$soname" "$debian_libdir/$realname"
  expect_files python3-unpack "${python_modules[@]/#/./usr/lib/python3/dist-packages/unpack/}"
  grep -qx "$debian_libdir/libunpack_decoder.so" "$work/libunpack-decoder-dev.files" ||
    fail "the development package lacks the libunpack_decoder.so link"
  grep -qx "$debian_libdir/pkgconfig/unpack.pc" "$work/libunpack-decoder-dev.files" ||
    fail "the development package lacks $debian_libdir/pkgconfig/unpack.pc"
  for function in "${c_functions[@]}"; do
    grep -qx "./usr/share/man/man3/$function.3.gz" "$work/libunpack-decoder-dev.files" ||
      fail "the development package has no man page for $function"
  done
  if grep -q '\.so\.' "$work/libunpack-decoder-dev.files"; then
    fail "the development package holds the shared object or its soname link"
  fi
  # Control data: the runtime library names its soname (shlibs, and symbols
  # that match the library), refreshes the loader cache through the ldconfig
  # trigger; the development files need exactly this version of it; the
  # programs and the library need only libc.
  library_deb=$build_deb/libunpack-decoder0_${version}_amd64.deb
  control_of "$library_deb" shlibs | grep -qx "libunpack_decoder 0 libunpack-decoder0 (>= $version)" ||
    fail "the library package has no shlibs entry for its soname"
  [[ $(control_of "$library_deb" triggers) == "activate-noawait ldconfig" ]] ||
    fail "the library package does not trigger ldconfig"
  control_of "$library_deb" symbols > "$work/symbols"
  echo "symbols: $(grep -c '^ ' "$work/symbols") entries"
  if command -v dpkg-gensymbols >/dev/null; then
    # -c4: any difference between the symbols file and the library fails.
    mkdir -p "$work/gensymbols/debian" && : > "$work/gensymbols/debian/control"
    (cd "$work/gensymbols" && dpkg-gensymbols -plibunpack-decoder0 -v"$version" \
       -e"$root/usr/lib/$multiarch/$realname" -I"$work/symbols" -O"$work/symbols.made" -c4) ||
      fail "the symbols file does not match the packaged library"
    echo "dpkg-gensymbols -c4: the symbols file matches the library"
  fi
  [[ $(control_field "$build_deb/libunpack-decoder-dev_${version}_amd64.deb" Depends) == "libunpack-decoder0 (= $version)" ]] ||
    fail "the development package does not depend on libunpack-decoder0 (= $version)"
  for package in unpack libunpack-decoder0; do
    control_field "$build_deb/${package}_${version}_amd64.deb" Depends | grep -qxE 'libc6( \([^)]*\))?' ||
      fail "$package needs more than libc6"
  done
  # The Python package: pure Python, and the library of this very version.
  python_deb=$build_deb/python3-unpack_${version}_all.deb
  [[ $(control_field "$python_deb" Architecture) == all ]] || fail "python3-unpack is not Architecture: all"
  control_field "$python_deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qx "libunpack-decoder0 (= $version)" ||
    fail "python3-unpack does not depend on libunpack-decoder0 (= $version)"
  pc_in_deb=$(cat "$root/usr/lib/$multiarch/pkgconfig/unpack.pc")
  [[ $pc_in_deb == *$'\nprefix=/usr\n'* ]] || fail "unpack.pc in the package does not name /usr"
  for binary in "$root/usr/lib/$multiarch/$realname" "$root/usr/bin/unpack" "$root/usr/bin/permit"; do
    if readelf -S "$binary" | grep -qE '\.debug_|\.comment'; then
      fail "$(basename "$binary") in the package keeps debug or .comment sections"
    fi
    readelf -d "$binary" | grep -qE '\(FLAGS\).*BIND_NOW' || fail "$(basename "$binary") is not linked with -z now"
    readelf -lW "$binary" | grep -q GNU_RELRO || fail "$(basename "$binary") has no RELRO segment"
  done

  if command -v lintian >/dev/null; then
    step "lintian -I --pedantic"
    # shellcheck disable=SC2086
    (cd "$build_deb" && lintian -I --pedantic $debs) 2>&1 | grep -v 'running with root privileges' |
      tee "$work/lintian" || true
    if grep -qE '^[EW]: ' "$work/lintian"; then
      fail "lintian reports errors or warnings"
    fi
    echo "lintian: no error, no warning"
  else
    echo "lintian is not installed: the packages are not linted"
  fi

  step "the four packages unpacked into $root"
  decodes "unpack from the package" sh -c '"$0"/usr/bin/unpack < "$1" > "$2"' "$root"
  cmake -S "$root/usr/share/doc/libunpack-decoder-dev/examples" -B "$work/examples-root" -G Ninja \
    -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
  cmake --build "$work/examples-root" >/dev/null
  decodes "decode_file_c against the packages (static)" "$work/examples-root/decode_file_c"
  decodes "decode_file_c_shared against the packages" "$work/examples-root/decode_file_c_shared"
  needs "$work/examples-root/decode_file_c_shared" $soname libc.so.6
  decodes "decode_file.py with the packaged library" env LD_LIBRARY_PATH="$root/usr/lib/$multiarch" \
    python3 "$root/usr/share/doc/libunpack-decoder-dev/examples/decode_file.py"
  decodes "unpack (Python) from the packages" env LD_LIBRARY_PATH="$root/usr/lib/$multiarch" \
    PYTHONPATH="$root/usr/lib/python3/dist-packages" python3 -c "$py_decode"
fi

echo "consumer_test: PASS"
