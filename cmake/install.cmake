# Installation and packaging of the unpack programs and the decoding library.
#
#   cmake --install build [--prefix DIR]   everything below
#   cpack --config build/CPackConfig.cmake four .deb files, split as Debian
#                                          splits a library:
#
#   component    package                what it holds
#   programs     unpack                 unpack, permit, their man pages
#   library      libunpack-decoder0     libunpack_decoder.so.0 (the soname
#                                       link and the file it names)
#   development  libunpack-decoder-dev  the headers, libunpack_decoder.a, the
#                                       libunpack_decoder.so link, the CMake
#                                       package, unpack.pc, the examples
#   python       python3-unpack         the Python package unpack (its modules
#                                       alone: it loads libunpack_decoder.so.0
#                                       from libunpack-decoder0); built where
#                                       CMake finds a Python interpreter
# Each package has its copyright file and changelog.gz in
# /usr/share/doc/<package>/.
#
# Consumers then use either
#   find_package(unpack) + target_link_libraries(app PRIVATE unpack::decoder)
#                          (static) or unpack::decoder_shared (shared)
# or
#   pkg-config --cflags --libs unpack
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(unpack_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/unpack)

# Debian package names: the runtime library's carries the soname's number.
get_target_property(unpack_soversion unpack_decoder_shared SOVERSION)
set(unpack_package_programs unpack)
set(unpack_package_library libunpack-decoder${unpack_soversion})
set(unpack_package_development libunpack-decoder-dev)
set(unpack_package_python python3-unpack)
set(unpack_components programs library development)
if(TARGET python_package)
  list(APPEND unpack_components python)
endif()

# Installed as unpack::decoder and unpack::decoder_shared, the same names as
# the in-tree aliases.
set_target_properties(unpack_decoder PROPERTIES EXPORT_NAME decoder)
set_target_properties(unpack_decoder_shared PROPERTIES EXPORT_NAME decoder_shared)

# Files compressed as Debian does: gzip -9n, without name or time stamp, so
# that every build gives the same bytes. unpack_gzip(SOURCE OUTPUT) makes
# OUTPUT (a path in the build tree) at build time.
find_program(UNPACK_GZIP gzip REQUIRED)
set(unpack_compressed_files)
function(unpack_gzip source output)
  get_filename_component(dir ${output} DIRECTORY)
  string(REGEX REPLACE "\\.gz$" "" plain ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${UNPACK_GZIP} -9nf ${plain}
    DEPENDS ${source} VERBATIM)
  set(unpack_compressed_files ${unpack_compressed_files} ${output} PARENT_SCOPE)
endfunction()

# Programs and their man pages.
install(TARGETS unpack permit
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
foreach(page unpack.1 permit.1)
  unpack_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
endforeach()

# The library. The shared object and its soname link are the runtime
# package; the link without a number, which only the linker uses, belongs
# with the development files.
install(TARGETS unpack_decoder_shared EXPORT unpackTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    NAMELINK_COMPONENT development)
install(TARGETS unpack_decoder EXPORT unpackTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES decoder/unpack_decoder.h decoder/unpack_decoder_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The block-parallel layer: a static archive of its own (unpack::parallel,
# which brings unpack::decoder and the thread library along) and its C++
# header; its objects are in the shared library too (decoder/CMakeLists.txt),
# so the library package needs nothing more.
if(TARGET unpack_parallel)
  set_target_properties(unpack_parallel PROPERTIES EXPORT_NAME parallel)
  install(TARGETS unpack_parallel EXPORT unpackTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES decoder/unpack_parallel.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
endif()

# The example programs, as a starting point for users of the library.
install(FILES examples/CMakeLists.txt examples/decode_file.cpp examples/decode_buffer.cpp
              examples/decode_file.c examples/decode_file.py examples/decode_parallel.cpp
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${unpack_package_development}/examples
  COMPONENT development)

# The copyright file Debian expects in every package's documentation folder,
# in the machine-readable format, made from LICENSE.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE unpack_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" unpack_copyright_line "${unpack_license}")
set(unpack_copyright "${CMAKE_MATCH_1}")
# The licence's terms alone: its title and copyright line are fields here.
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n\n" "" unpack_license "${unpack_license}")
string(REGEX REPLACE "\n+$" "" unpack_license "${unpack_license}")
string(REGEX REPLACE "\n\n" "\n.\n" unpack_license "${unpack_license}")
string(REGEX REPLACE "\n" "\n " unpack_license " ${unpack_license}")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/copyright "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: unpack
Upstream-Contact: unpack developers <unpack@localhost>

Files: *
Copyright: ${unpack_copyright}
License: Expat
${unpack_license}
")
# And the changelog (a native package's: changelog.gz), whose first entry must
# be this version (the test debian_changelog_names_this_version).
unpack_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
            ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(component ${unpack_components})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${unpack_package_${component}}
    COMPONENT ${component})
endforeach()
add_custom_target(compressed_documents ALL DEPENDS ${unpack_compressed_files})

install(EXPORT unpackTargets NAMESPACE unpack::
  DESTINATION ${unpack_cmake_dir} COMPONENT development)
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
  DESTINATION ${unpack_cmake_dir} COMPONENT development)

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
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/unpack.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# One .deb file per component.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${unpack_components})
set(CPACK_PACKAGE_NAME unpack)
set(CPACK_PACKAGE_VENDOR "unpack developers")
set(CPACK_PACKAGE_CONTACT "unpack developers <unpack@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# Each package's description below starts with its own synopsis line. CPack
# would put CPACK_PACKAGE_DESCRIPTION_SUMMARY before every one of them unless
# it has CPack's default value, so it keeps that value.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(unpack_about "\
unpack decodes .xz streams in bounded memory: LZMA2, the x86, PowerPC,
IA-64, ARM, ARM-Thumb and SPARC branch converters, CRC32 and CRC64 checks.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${unpack_package_programs})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "small streaming .xz decompressor
${unpack_about}

This package holds the unpack program, which decompresses one .xz stream
from standard input to standard output (linked statically with the
decoding library; blocks that declare their sizes are decoded on every
CPU), and permit, which sets a file's mode to 0777.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${unpack_package_library})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The loader's cache is refreshed through libc's ldconfig trigger. (CPack
# adds postinst and postrm scripts that call ldconfig as well: redundant,
# harmless.)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "small streaming .xz decoding library
${unpack_about}

This package holds the shared library libunpack_decoder.so.${unpack_soversion}, with a C
and a C++ interface, and block-parallel decoding on worker threads. It
needs nothing but the C library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${unpack_package_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "small streaming .xz decoding library - development files
${unpack_about}

This package holds what programs that use the library are built with: the
headers unpack_decoder_c.h (C), unpack_decoder.h and unpack_parallel.h
(C++), the static libraries libunpack_decoder.a and libunpack_parallel.a
(block-parallel decoding), the CMake package (find_package(unpack),
targets unpack::decoder, unpack::decoder_shared and unpack::parallel), the
pkg-config file unpack.pc and example programs in C, C++ and Python
(ctypes).")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
# The Python package: pure Python, for every architecture; it loads the
# library of exactly this version. Its modules are byte-compiled on
# installation and the compiled files removed on removal, by Debian's own
# tools (py3compile, py3clean), as for any Python package.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${unpack_package_python})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.8~)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-fsspec, python3-dask, python3-distributed")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/python/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/python/prerm)
set(CPACK_COMPONENT_PYTHON_DEPENDS library)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "fast .xz decoding for Python 3
${unpack_about}

This package holds the Python module unpack: open() for a .xz file as a
binary or text file object, decompress(), an incremental Decompressor and
info(), with blocks decoded in parallel on every CPU and random access
through the files' indexes, plus adapters for fsspec (unpack.fsspec) and
Dask (unpack.dask, one partition per block). It uses the shared library
through ctypes and needs no module of its own for the format.")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)  # Depends: the same version
# The shlibs file tells dpkg-shlibdeps which package provides the soname, so
# that programs linked with the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)  # programs and shared object; the static library keeps its symbols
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
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libc6")
endif()
include(CPack)
