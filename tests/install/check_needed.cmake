# cmake -DREADELF=readelf -DBINARY=path -P check_needed.cmake
# Fails unless the C library is the one NEEDED entry of BINARY (a binary
# linked statically, with no dynamic section, passes too).
execute_process(COMMAND ${READELF} -d ${BINARY}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf -d ${BINARY} failed")
endif()
if(dynamic MATCHES "no dynamic section")
  message(STATUS "${BINARY} is linked statically: it loads nothing")
  return()
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
set(libraries)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  list(APPEND libraries ${library})
endforeach()
message(STATUS "${BINARY} needs: ${libraries}")
if(NOT libraries STREQUAL "libc.so.6")
  message(FATAL_ERROR "${BINARY} must need libc.so.6 alone, needs: ${libraries}")
endif()
