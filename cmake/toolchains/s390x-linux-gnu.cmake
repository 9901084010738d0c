# Cross-compiling for s390x-linux-gnu (big-endian, 64-bit) with Debian's
# cross compiler, the programs run under qemu-s390x: see debian-cross.cmake.
# scripts/cross_check.sh s390x builds and tests with it (the tests need
# GoogleTest built for the target, as the script builds it); the library and
# the programs alone:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake -DUNPACK_BUILD_TESTS=OFF
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(unpack_cross_triplet s390x-linux-gnu)
set(unpack_cross_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
