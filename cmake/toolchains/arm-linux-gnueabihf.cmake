# Cross-compiling for arm-linux-gnueabihf (little-endian, 32-bit, hard-float ARMv7) with Debian's cross compilers,
# programs run under qemu-arm: see debian-cross.cmake.
#   cmake -S . -B build-cross/arm-linux-gnueabihf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(unpack_cross_triplet arm-linux-gnueabihf)
set(unpack_cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
