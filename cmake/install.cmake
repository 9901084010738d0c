# Installation and packaging of the unpack programs and the decoding library.
#
#   cmake --install build [--prefix DIR]   programs, man pages, library, header,
#                                          CMake package files, unpack.pc and
#                                          the example programs' sources
#   cpack --config build/CPackConfig.cmake a .deb of all of it
#
# Consumers then use either
#   find_package(unpack) + target_link_libraries(app PRIVATE unpack::decoder)
# or
#   pkg-config --cflags --libs unpack
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(unpack_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/unpack)

# Installed as unpack::decoder, the same name as the in-tree alias.
set_target_properties(unpack_decoder PROPERTIES EXPORT_NAME decoder)

install(TARGETS unpack permit
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES man/unpack.1 man/permit.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

install(TARGETS unpack_decoder EXPORT unpackTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES decoder/unpack_decoder.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

# The example programs, as a starting point for users of the library.
install(FILES examples/CMakeLists.txt examples/decode_file.cpp examples/decode_buffer.cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT devel)

install(EXPORT unpackTargets NAMESPACE unpack::
  DESTINATION ${unpack_cmake_dir} COMPONENT devel)
configure_package_config_file(cmake/unpackConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/unpackConfig.cmake
  INSTALL_DESTINATION ${unpack_cmake_dir})
# Before 1.0 a minor release may change the interface.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(unpack_compatibility SameMinorVersion)
else()
  set(unpack_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/unpackConfigVersion.cmake
  COMPATIBILITY ${unpack_compatibility})
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/unpackConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/unpackConfigVersion.cmake
  DESTINATION ${unpack_cmake_dir} COMPONENT devel)

# unpack.pc is written at install time, so that it names the prefix the files
# really land in (cmake --install --prefix, or /usr inside the .deb).
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(unpack_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(unpack_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(UNPACK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(UNPACK_PC_LIBDIR [[${unpack_pc_LIBDIR}]])
  set(UNPACK_PC_INCLUDEDIR [[${unpack_pc_INCLUDEDIR}]])
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/unpack.pc.in]]
                 [[${PROJECT_BINARY_DIR}/pkgconfig/unpack.pc]] @ONLY)
" COMPONENT devel)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/unpack.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

# One .deb with the programs, the library and the header.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME unpack)
set(CPACK_PACKAGE_VENDOR "unpack developers")
set(CPACK_PACKAGE_CONTACT "unpack developers <unpack@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small streaming .xz decompressor and decoding library")
set(CPACK_PACKAGE_DESCRIPTION "\
unpack decompresses one .xz stream from standard input to standard output in
bounded memory (LZMA2, the x86, PowerPC, IA-64, ARM, ARM-Thumb and SPARC
branch converters, CRC32 and CRC64 checks). permit sets a file's mode to 0777.
The package also holds the static decoding library libunpack_decoder.a, its
header unpack_decoder.h, a CMake package (find_package(unpack), target
unpack::decoder) and a pkg-config file (unpack.pc).")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)  # the programs; the static library keeps its symbols
# gzip members: the package must not need an .xz decoder to be read.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# Install through DESTDIR so that CMAKE_INSTALL_PREFIX is /usr while the
# package is staged, and unpack.pc names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
find_program(UNPACK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(UNPACK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()
include(CPack)
