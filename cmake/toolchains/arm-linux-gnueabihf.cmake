# Cross-compiling for arm-linux-gnueabihf (little-endian, 32-bit ARMv7 with
# hardware floating point) with Debian's cross compiler, the programs run
# under qemu-arm: see debian-cross.cmake.
# scripts/cross_check.sh armhf builds and tests with it (the tests need
# GoogleTest built for the target, as the script builds it); the library and
# the programs alone:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake -DUNPACK_BUILD_TESTS=OFF
set(CMAKE_SYSTEM_PROCESSOR arm)
set(unpack_cross_triplet arm-linux-gnueabihf)
set(unpack_cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# No notes that std::vector's iterators are passed otherwise than GCC before
# 7.1 passed them: nothing here is linked with code that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
