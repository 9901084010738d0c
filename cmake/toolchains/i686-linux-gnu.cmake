# Cross-compiling for i686-linux-gnu (little-endian, 32-bit) with Debian's
# cross compiler, the programs run under qemu-i386: see debian-cross.cmake.
# scripts/cross_check.sh i686 builds and tests with it (the tests need
# GoogleTest built for the target, as the script builds it); the library and
# the programs alone:
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake -DUNPACK_BUILD_TESTS=OFF
set(CMAKE_SYSTEM_PROCESSOR i686)
set(unpack_cross_triplet i686-linux-gnu)
set(unpack_cross_qemu qemu-i386)
# The 3 GiB of address space that a 32-bit kernel gives a process (-R), not
# the whole 4 GiB that a 64-bit one does.
set(unpack_cross_qemu_options -R 0xC0000000)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
