# What the three toolchain files beside this one share: Debian 12's cross
# compilers for the target named by unpack_cross_triplet (packages
# g++-<triplet>, whose headers and libraries live in /usr/<triplet>), and
# qemu-user to run the target's programs on this machine, which CTest and
# gtest_discover_tests prefix to every test program through
# CMAKE_CROSSCOMPILING_EMULATOR. -L: the target's dynamic loader comes from
# its folder; LD_LIBRARY_PATH: so do its libraries, which the loader would
# otherwise look up in this machine's /etc/ld.so.cache, where it finds, for
# i686, the C library of Debian's own 32-bit x86 packages (/lib32), of
# another build than the loader (a fork then never returns in the child).
# A toolchain file may add qemu options in unpack_cross_qemu_options.
# scripts/cross_check.sh builds and runs the suite this way.
#
# CMAKE_FIND_ROOT_PATH may name further folders laid out as a root, such as
# the one holding GoogleTest built for the target: everything the build
# finds (headers, libraries, CMake packages) comes from those and the
# target's folder alone, never from this machine's own /usr; programs (nm,
# readelf, python3) come from this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(unpack_cross_root /usr/${unpack_cross_triplet})
set(CMAKE_C_COMPILER ${unpack_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${unpack_cross_triplet}-g++)
list(APPEND CMAKE_FIND_ROOT_PATH ${unpack_cross_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(unpack_cross_qemu_path ${unpack_cross_qemu})
if(unpack_cross_qemu_path)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${unpack_cross_qemu_path} ${unpack_cross_qemu_options}
      -L ${unpack_cross_root} -E LD_LIBRARY_PATH=${unpack_cross_root}/lib)
endif()
