#!/usr/bin/env bash
# The suite on other architectures: cross-builds the library, the programs
# and the unit tests with Debian's cross compilers and runs them under
# qemu-user, so that faults of byte order, of 32-bit size arithmetic and of
# alignment show on this machine. Targets:
#   s390x   big-endian, 64-bit (s390x-linux-gnu)
#   i686    little-endian, 32-bit (i686-linux-gnu)
#   armhf   little-endian, 32-bit ARMv7 with hardware floating point
#           (arm-linux-gnueabihf): unsigned char, and stricter alignment
# None of them has the x86-64 assembly or the carry-less-multiply CRCs, so
# their builds run the plain C++ paths.
#
# For each target, in build-cross/TARGET/: GoogleTest built from Debian's
# source package (/usr/src/googletest) with the target's compiler and laid
# out as a root in googletest/; then the project configured with
# cmake/toolchains/TRIPLET.cmake in build/ (Release, as users build it;
# without the benchmarks, which need Google Benchmark for the target),
# built, and its suite run by CTest, which starts every test program through
# qemu (CMAKE_CROSSCOMPILING_EMULATOR), as the tests start the programs.
# The Python package's tests stay native (scripts/check.sh).
#
# What it needs (the cross compilers, googletest, qemu-user) it installs
# with apt-get when missing, through scripts/install_deps.sh; they are not
# in that script's own list, which holds what the README's commands use.
#
#   scripts/cross_check.sh [TARGET ...]                 # default: s390x i686 armhf
#   scripts/cross_check.sh --install-only [TARGET ...]  # only install what they need
#   JOBS=N scripts/cross_check.sh ...                   # parallel jobs (default: all cores)
#
# Each target's CTest report is left in build-cross/TARGET/build/check-junit.xml
# (scripts/check.sh reads it). Exits 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
install_only=0
if [ "${1:-}" = --install-only ]; then
  install_only=1
  shift
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(s390x i686 armhf)

triplet_of() {
  case $1 in
    s390x) echo s390x-linux-gnu ;;
    i686) echo i686-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) echo "cross_check: unknown target '$1' (s390x, i686 or armhf)" >&2; return 1 ;;
  esac
}

packages=(googletest qemu-user)
for target in "${targets[@]}"; do
  triplet=$(triplet_of "$target")
  packages+=("g++-$triplet")
done
scripts/install_deps.sh "${packages[@]}"
[ "$install_only" -eq 0 ] || exit 0

# cross_suite TARGET: GoogleTest, then the project, for the target; its suite.
cross_suite() {
  local dir=$PWD/build-cross/$1
  local toolchain=$PWD/cmake/toolchains/$(triplet_of "$1").cmake
  rm -f "$dir/build/check-junit.xml"
  cmake -S /usr/src/googletest -B "$dir/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null &&
    cmake --build "$dir/googletest-build" -j"$jobs" >/dev/null &&
    DESTDIR=$dir/googletest cmake --install "$dir/googletest-build" >/dev/null &&
    cmake -S . -B "$dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_FIND_ROOT_PATH="$dir/googletest" -DUNPACK_BUILD_BENCH=OFF &&
    cmake --build "$dir/build" -j"$jobs" &&
    ctest --test-dir "$dir/build" --output-on-failure -j"$jobs" \
      --output-junit "$dir/build/check-junit.xml"
}

failed=()
for target in "${targets[@]}"; do
  echo "== $target ($(triplet_of "$target")) in build-cross/$target"
  cross_suite "$target" || failed+=("$target")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "cross_check: FAILED on ${failed[*]}"
  exit 1
fi
echo "cross_check: the suite passed on ${targets[*]}"
