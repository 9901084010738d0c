# cmake -DREADELF=readelf -DBINARY=path -P check_needed.cmake
# Fails unless the C library is the one NEEDED entry of BINARY (a binary
# linked statically, with no dynamic section, passes too). The C library's
# dynamic loader counts as the C library: every dynamically linked program
# has it mapped as its interpreter, and on some machines the C library
# defines symbols there (the stack protector's guard on 32-bit ARM).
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
list(FILTER libraries EXCLUDE REGEX "^ld(64|-linux(-[a-z0-9_-]+)?)?\\.so\\.[0-9]+$")
if(NOT libraries STREQUAL "libc.so.6")
  message(FATAL_ERROR "${BINARY} must need libc.so.6 alone, needs: ${libraries}")
endif()
