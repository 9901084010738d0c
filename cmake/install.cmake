# Installation and packaging of the unpack programs and the decoding library.
#
#   cmake --install build [--prefix DIR]   everything below
#   cpack --config build/CPackConfig.cmake four .deb files, split as Debian
#                                          splits a library, from a build
#                                          configured with
#                                          -DCMAKE_INSTALL_PREFIX=/usr (which
#                                          gives the multiarch library folder):
#
#   component    package                what it holds
#   programs     unpack                 unpack, permit, unpack-seek, their
#                                       man pages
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
#   find_package(unpack) + target_link_libraries(app PRIVATE unpack::unpack)
#                          (static, every layer) or unpack::unpack_shared
#                          (shared)
# or
#   cc app.c $(pkg-config --cflags --libs unpack)                    (shared)
#   cc app.c $(pkg-config --cflags unpack) -Wl,-Bstatic $(pkg-config --static --libs unpack) -Wl,-Bdynamic
#                                                                    (static)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/exported_symbols.cmake)

# The packages' maintainer, written in one place: the signature of the
# changelog's latest entry (its first " -- " line), where Debian's tools
# read it too.
set(unpack_changelog ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unpack_changelog})
file(STRINGS ${unpack_changelog} unpack_signature REGEX "^ -- " LIMIT_COUNT 1)
if(NOT unpack_signature MATCHES "^ -- ([^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>)  ")
  message(FATAL_ERROR "${unpack_changelog}: the latest entry has no ' -- Name <address>  date' line")
endif()
set(unpack_maintainer "${CMAKE_MATCH_1}")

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

# The C interface's pages (section 3) go with the development files, with a
# link for every other function that a page's NAME line names, as man(1)
# finds them: unpack_decoder_run(3) is unpack_decoder_create(3).
file(GLOB unpack_man3_pages RELATIVE ${PROJECT_SOURCE_DIR}/man CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/man/*.3)
set(unpack_man3_links_dir ${PROJECT_BINARY_DIR}/man/links)
file(REMOVE_RECURSE ${unpack_man3_links_dir})
file(MAKE_DIRECTORY ${unpack_man3_links_dir})
foreach(page IN LISTS unpack_man3_pages)
  unpack_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  file(READ ${PROJECT_SOURCE_DIR}/man/${page} text)
  if(NOT text MATCHES "\n\\.SH NAME\n([^\n]+(\n[^.\n][^\n]*)*) \\\\- ")
    message(FATAL_ERROR "man/${page}: no NAME line of the form 'name, name \\- what'")
  endif()
  string(REGEX REPLACE "[ \n]*,[ \n]*" ";" names "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\\.3$" "" own ${page})
  list(REMOVE_ITEM names ${own})
  foreach(name IN LISTS names)
    file(CREATE_LINK ${page}.gz ${unpack_man3_links_dir}/${name}.3.gz SYMBOLIC)
    install(FILES ${unpack_man3_links_dir}/${name}.3.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  endforeach()
endforeach()

# unpack-seek and unpack-files, built with the random-access layer, go with
# the programs.
if(TARGET unpack-seek)
  install(TARGETS unpack-seek unpack-files RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  foreach(page unpack-seek.1 unpack-files.1)
    unpack_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page}.gz)
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  endforeach()
endif()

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
              ${PROJECT_BINARY_DIR}/decoder/include/unpack_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The layers above the decoder, when built: each a static archive of its own
# (unpack::NAME, which brings the layers below along) and its C++ header;
# their objects are in the shared library too (decoder/CMakeLists.txt), so
# the library package needs nothing more. The block-parallel layer brings
# the thread library; the random-access layer the block-parallel one.
function(unpack_install_layer name)
  if(TARGET unpack_${name})
    set_target_properties(unpack_${name} PROPERTIES EXPORT_NAME ${name})
    install(TARGETS unpack_${name} EXPORT unpackTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
      INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    install(FILES decoder/unpack_${name}.h
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  endif()
endfunction()
# The threads library below both: an archive alone (unpack::threads), no
# header.
if(TARGET unpack_threads)
  set_target_properties(unpack_threads PROPERTIES EXPORT_NAME threads)
  install(TARGETS unpack_threads EXPORT unpackTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
unpack_install_layer(parallel)
unpack_install_layer(seek)
unpack_install_layer(checkpoint)
# unpack::unpack and unpack::unpack_shared: every layer, static or shared.
set_target_properties(unpack_library PROPERTIES EXPORT_NAME unpack)
set_target_properties(unpack_library_shared PROPERTIES EXPORT_NAME unpack_shared)
install(TARGETS unpack_library unpack_library_shared EXPORT unpackTargets)

# The example programs, as a starting point for users of the library.
install(FILES examples/CMakeLists.txt examples/decode_file.cpp examples/decode_buffer.cpp
              examples/decode_file.c examples/decode_file.py examples/decode_parallel.cpp
              examples/read_range.c examples/verify_file.c examples/decode_memory.c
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
Upstream-Contact: ${unpack_maintainer}

Files: *
Copyright: ${unpack_copyright}
License: Expat
${unpack_license}
")
# And the changelog (a native package's: changelog.gz), whose first entry must
# be this version (the test debian_changelog_names_this_version).
unpack_gzip(${unpack_changelog} ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(component ${unpack_components})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${unpack_package_${component}}
    COMPONENT ${component})
endforeach()
add_custom_target(compressed_documents ALL DEPENDS ${unpack_compressed_files})

# What the installation takes from the build tree, built by one target;
# install_prerequisites.cmake builds it when any of these files is missing,
# so that cmake --install works after building only some targets. (Missing
# files alone: a full build, such as the one the install target makes
# first, never builds again from inside the installation.)
set(unpack_installed_targets unpack permit unpack_decoder unpack_decoder_shared)
foreach(target unpack-seek unpack-files unpack_parallel unpack_seek unpack_checkpoint)
  if(TARGET ${target})
    list(APPEND unpack_installed_targets ${target})
  endif()
endforeach()
set(unpack_installed_files ${unpack_compressed_files})
foreach(target IN LISTS unpack_installed_targets)
  list(APPEND unpack_installed_files $<TARGET_FILE:${target}>)
endforeach()
add_custom_target(install_prerequisites DEPENDS ${unpack_installed_targets} compressed_documents)
if(TARGET python_package)
  add_dependencies(install_prerequisites python_package)
  list(APPEND unpack_installed_files ${PROJECT_BINARY_DIR}/python/unpack/__init__.py)
endif()
list(JOIN unpack_installed_files "]]\n  [[" unpack_installed_lines)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/install_prerequisites.cmake CONTENT "\
# Made by cmake/install.cmake; the first step of the installation.
set(build_dir [[${PROJECT_BINARY_DIR}]])
set(missing)
foreach(file IN ITEMS
  [[${unpack_installed_lines}]])
  if(NOT EXISTS \"\${file}\")
    list(APPEND missing \"\${file}\")
  endif()
endforeach()
if(missing)
  message(STATUS \"Building what the installation needs first: cmake --build \${build_dir} --target install_prerequisites\")
  execute_process(COMMAND [[${CMAKE_COMMAND}]] --build \${build_dir} --target install_prerequisites
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"The build of what the installation needs failed\")
  endif()
endif()
")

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
# really land in (cmake --install --prefix, or /usr inside the .deb). A static
# link needs the parallel layer's archive (before the decoder's, which it
# uses) and the thread library as well, and the random-access layer's
# archive before both.
# The checkpoint layer's archive comes before the decoder's too.
if(TARGET unpack_seek)
  set(unpack_pc_libs_private "-lunpack_seek -lunpack_parallel -lunpack_threads -lunpack_checkpoint -lunpack_decoder -pthread")
elseif(TARGET unpack_parallel)
  set(unpack_pc_libs_private "-lunpack_parallel -lunpack_threads -lunpack_checkpoint -lunpack_decoder -pthread")
else()
  set(unpack_pc_libs_private "-lunpack_checkpoint -lunpack_decoder")
endif()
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
  set(UNPACK_PC_LIBS_PRIVATE [[${unpack_pc_libs_private}]])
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
set(CPACK_PACKAGE_CONTACT "${unpack_maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${unpack_maintainer}")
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
CPU), and permit, which sets a file's mode to 0777.

unpack-seek reads any byte range of a .xz file by decoding only the blocks
it touches, and lists a file's streams and blocks without decoding them.

unpack-files decompresses .xz files as the common decompressors do (FILE.xz
to FILE, every stream, SHA-256 verified, nothing lost on a failure), and
works with tar -I.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${unpack_package_library})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The runtime library's control files, made here rather than by CPack (which
# would add maintainer scripts that call ldconfig):
#   triggers  the loader's cache is refreshed through libc's ldconfig trigger
#             alone;
#   shlibs    tells dpkg-shlibdeps which package provides the soname;
#   symbols   the same per symbol, made from tests/install/exported_symbols.txt,
#             the list the shared_library_exports test holds the library to.
set(unpack_control_dir ${PROJECT_BINARY_DIR}/packaging/library-control)
get_target_property(unpack_soname_base unpack_decoder_shared OUTPUT_NAME)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/triggers ${unpack_control_dir}/triggers COPYONLY)
file(WRITE ${unpack_control_dir}/shlibs
  "lib${unpack_soname_base} ${unpack_soversion} ${unpack_package_library} (>= ${PROJECT_VERSION})\n")
set(unpack_exported_list ${PROJECT_SOURCE_DIR}/tests/install/exported_symbols.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unpack_exported_list})
if(TARGET unpack_parallel)
  set(unpack_without_parallel OFF)
else()
  set(unpack_without_parallel ON)
endif()
unpack_debian_symbols(${unpack_exported_list} ${unpack_without_parallel}
  lib${unpack_soname_base}.so.${unpack_soversion} ${unpack_package_library}
  ${unpack_package_development} ${unpack_control_dir}/symbols)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${unpack_control_dir}/triggers ${unpack_control_dir}/shlibs ${unpack_control_dir}/symbols)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)  # control files 0644
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "small streaming .xz decoding library
${unpack_about}

This package holds the shared library libunpack_decoder.so.${unpack_soversion}, with a C
and a C++ interface, block-parallel decoding on worker threads and random
access into .xz files. It needs nothing but the C library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${unpack_package_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "small streaming .xz decoding library - development files
${unpack_about}

This package holds what programs that use the library are built with: the
headers unpack_decoder_c.h (C), unpack_decoder.h, unpack_parallel.h and
unpack_seek.h (C++), the static libraries libunpack_decoder.a,
libunpack_parallel.a (block-parallel decoding), libunpack_seek.a (random
access) and libunpack_threads.a (their worker threads), the CMake package
(find_package(unpack), targets unpack::decoder, unpack::decoder_shared,
unpack::parallel and unpack::seek), the pkg-config file unpack.pc and
example programs in C, C++ and Python (ctypes).")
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
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)  # programs and shared object; the static library keeps its symbols
# gzip members: the package must not need an .xz decoder to be read.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# Install through DESTDIR so that CMAKE_INSTALL_PREFIX is /usr while the
# package is staged, and unpack.pc names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# Dependencies from dpkg-shlibdeps: for the programs through CPack; for the
# runtime library at packaging time (the file below), since CPack's own run
# would bring the ldconfig scripts back.
find_program(UNPACK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(UNPACK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6")
endif()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "libc6")
# Read by cpack before it builds the packages. Debian's packages put the
# libraries in the multiarch folder, which GNUInstallDirs chooses for the
# prefix /usr: a build configured for another prefix is refused.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  set(unpack_libdir_check "message(FATAL_ERROR \"The packages need the multiarch library folder \"
  \"lib/${CMAKE_LIBRARY_ARCHITECTURE}, not ${CMAKE_INSTALL_LIBDIR}: configure the build with \"
  \"-DCMAKE_INSTALL_PREFIX=/usr\")")
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake CONTENT "\
# Made by cmake/install.cmake; cpack reads it before making packages.
${unpack_libdir_check}
if(CPACK_GENERATOR STREQUAL \"DEB\" AND EXISTS \"${UNPACK_DPKG_SHLIBDEPS}\")
  # dpkg-shlibdeps reads debian/control (an empty one will do) and prints
  # shlibs:Depends=... for the shared library as built.
  set(work \"${PROJECT_BINARY_DIR}/packaging/shlibdeps\")
  file(WRITE \"\${work}/debian/control\" \"\")
  execute_process(COMMAND \"${UNPACK_DPKG_SHLIBDEPS}\" -O -e \"$<TARGET_FILE:unpack_decoder_shared>\"
    WORKING_DIRECTORY \"\${work}\" OUTPUT_VARIABLE substitution RESULT_VARIABLE failed)
  if(failed OR NOT substitution MATCHES \"shlibs:Depends=([^\\n]+)\")
    message(FATAL_ERROR \"dpkg-shlibdeps failed on the shared library\")
  endif()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS \"\${CMAKE_MATCH_1}\")
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake)
include(CPack)
