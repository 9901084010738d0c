# The shared library's expected dynamic symbols, read from
# tests/install/exported_symbols.txt (one "name@@NODE" a line; # starts a
# comment): the list that the shared_library_exports test holds the library
# to and from which the Debian symbols file is made. Usable from a project
# and from a cmake -P script.
#
#   unpack_exported_symbols(LIST_FILE WITHOUT_PARALLEL OUTPUT_VARIABLE)
# WITHOUT_PARALLEL true: the library is built without the block-parallel
# layer, whose entry points it then lacks, and those of the random-access
# layer built on it (salvage included).
function(unpack_exported_symbols list_file without_parallel output)
  file(STRINGS ${list_file} symbols REGEX "^[^#]")
  if(without_parallel)
    list(FILTER symbols EXCLUDE REGEX "parallel|Parallel|available_cpus|default_memory_budget|seek|Seek|salvage|Salvage|decoded_size")
  endif()
  set(${output} ${symbols} PARENT_SCOPE)
endfunction()

# The release that first had each version node of decoder/libunpack_decoder.map:
# a program that uses a symbol of that node needs at least that release. A
# new node needs its line here.
set(unpack_release_of_node_UNPACK_0 0.1.0)

#   unpack_debian_symbols(LIST_FILE WITHOUT_PARALLEL LIBRARY PACKAGE DEV_PACKAGE OUTPUT_FILE)
# Writes the Debian symbols control file of the runtime package PACKAGE,
# which holds LIBRARY (the soname): every expected symbol with the release
# that introduced its node, and the nodes themselves, as dpkg-gensymbols
# lists them.
function(unpack_debian_symbols list_file without_parallel library package dev_package output_file)
  unpack_exported_symbols(${list_file} "${without_parallel}" symbols)
  set(lines)
  set(nodes)
  foreach(entry IN LISTS symbols)
    if(NOT entry MATCHES "^([^@]+)@@(.+)$")
      message(FATAL_ERROR "${list_file}: '${entry}' is not name@@NODE")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(node ${CMAKE_MATCH_2})
    if(NOT DEFINED unpack_release_of_node_${node})
      message(FATAL_ERROR "cmake/exported_symbols.cmake: name the release that introduced ${node}")
    endif()
    list(APPEND nodes ${node})
    list(APPEND lines " ${name}@${node} ${unpack_release_of_node_${node}}")
  endforeach()
  list(REMOVE_DUPLICATES nodes)
  foreach(node IN LISTS nodes)
    list(APPEND lines " ${node}@${node} ${unpack_release_of_node_${node}}")
  endforeach()
  list(SORT lines)
  list(JOIN lines "\n" body)
  file(WRITE ${output_file} "${library} ${package} #MINVER#\n* Build-Depends-Package: ${dev_package}\n${body}\n")
endfunction()
