# Cross-compiling for s390x-linux-gnu (big-endian, 64-bit) with Debian's cross compilers,
# programs run under qemu-s390x: see debian-cross.cmake.
#   cmake -S . -B build-cross/s390x-linux-gnu -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(unpack_cross_triplet s390x-linux-gnu)
set(unpack_cross_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
