# cmake -DNM=nm -DLIBRARY=libunpack_decoder.a -P check_library_symbols.cmake
# The decoding library must link into a program without the C++ runtime:
# every symbol it takes from outside must be a C library one, none from
# libstdc++ (mangled names such as operator new or std::...), the C++ ABI
# (__cxa_*, __gxx_personality_*) or the unwinder (_Unwind_*).
cmake_policy(VERSION 3.21)
execute_process(COMMAND ${NM} -u ${LIBRARY} OUTPUT_VARIABLE undefined RESULT_VARIABLE failed)
execute_process(COMMAND ${NM} --defined-only ${LIBRARY} OUTPUT_VARIABLE defined
  RESULT_VARIABLE failed_defined)
if(failed OR failed_defined)
  message(FATAL_ERROR "nm could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^ \n]+\n" undefined_names "${undefined}")
string(REGEX MATCHALL " [A-Za-z] [^ \n]+\n" defined_names "${defined}")
list(TRANSFORM undefined_names STRIP)
list(TRANSFORM defined_names REPLACE "^ [A-Za-z] " "")
list(TRANSFORM defined_names STRIP)
list(FILTER undefined_names EXCLUDE REGEX ":$")  # "object.o:" headings
set(external)
foreach(name IN LISTS undefined_names)
  if(NOT name IN_LIST defined_names)
    list(APPEND external ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES external)
list(SORT external)
message(STATUS "${LIBRARY} takes from outside: ${external}")
set(cxx_runtime ${external})
list(FILTER cxx_runtime INCLUDE REGEX "^(_Z|__cxa_|__gxx_personality|_Unwind_)")
if(cxx_runtime)
  message(FATAL_ERROR "${LIBRARY} needs the C++ runtime: ${cxx_runtime}")
endif()
