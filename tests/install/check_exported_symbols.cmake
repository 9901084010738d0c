# cmake -DNM=nm -DLIBRARY=libunpack_decoder.so -DEXPECTED=exported_symbols.txt
#       [-DWITHOUT_PARALLEL=ON] [-DPOINTER_SIZE=4] -P check_exported_symbols.cmake
# The shared library must export exactly the expected entry points, each with
# its version node: nothing internal, nothing from libgcc, none missing.
# WITHOUT_PARALLEL: the library was built without the parallel layer, whose
# entry points end the list.
# POINTER_SIZE 4: a library for a 32-bit target. The list spells the C++
# names as 64-bit Linux mangles them, where uint64_t and size_t are both
# unsigned long ("m"); a 32-bit target has unsigned long long ("y") and
# unsigned int ("j") there. Such names are compared with those three letters
# taken for one, which still finds any entry point too many or missing; the
# exact names are checked on 64-bit builds.
cmake_policy(VERSION 3.21)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm -D could not read ${LIBRARY}")
endif()
# Lines are "value type name"; the version node itself is an absolute (A)
# symbol, not an entry point.
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(exported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]* +([A-Za-z]) +([^ ]+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
    list(APPEND exported ${CMAKE_MATCH_2})
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/exported_symbols.cmake)
unpack_exported_symbols(${EXPECTED} "${WITHOUT_PARALLEL}" expected)
if(POINTER_SIZE EQUAL 4)
  list(TRANSFORM exported REPLACE "[jmy]" "?")
  list(TRANSFORM expected REPLACE "[jmy]" "?")
endif()
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  set(unexpected ${exported})
  list(REMOVE_ITEM unexpected ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  string(REPLACE ";" "\n  " unexpected "${unexpected}")
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "${LIBRARY} does not export what ${EXPECTED} lists.\n"
    "Exported but not listed:\n  ${unexpected}\nListed but not exported:\n  ${missing}")
endif()
list(LENGTH exported count)
message(STATUS "${LIBRARY} exports the ${count} expected symbols")
