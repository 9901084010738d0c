# Cross-compiling for i686-linux-gnu (little-endian, 32-bit) with Debian's cross compilers,
# programs run under qemu-i386: see debian-cross.cmake.
#   cmake -S . -B build-cross/i686-linux-gnu -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(unpack_cross_triplet i686-linux-gnu)
set(unpack_cross_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
