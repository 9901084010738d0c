# cmake -DABIDW=abidw -DABIDIFF=abidiff -DLIBRARY=libunpack_decoder.so.0
#       -DBASELINE=libunpack_decoder.abi -DSOURCE_DIR=<source tree>
#       -DOUTPUT=<scratch file> [-DUPDATE=ON] -P check_abi.cmake
# Describes the binary interface of the shared library (its exported
# functions and every type they reach: records, enums, sizes, layouts) with
# abidw, from the library's debug information, and compares it with the
# baseline kept in the repository: any change, compatible or not, fails, so
# that the interface changes only on purpose. With UPDATE=ON, writes the
# description over the baseline instead.
cmake_policy(VERSION 3.21)
execute_process(COMMAND ${ABIDW} --no-corpus-path --no-comp-dir-path --no-show-locs
                        --exported-interfaces-only --type-id-style hash ${LIBRARY}
  OUTPUT_VARIABLE abi ERROR_VARIABLE errors RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "abidw could not describe ${LIBRARY}:\n${errors}")
endif()
# Paths of the translation units, relative to the source tree, so that the
# description does not depend on where the tree is checked out.
string(REPLACE "${SOURCE_DIR}/" "" abi "${abi}")
if(UPDATE)
  file(WRITE ${BASELINE} "${abi}")
  message(STATUS "wrote ${BASELINE}")
  return()
endif()
file(WRITE ${OUTPUT} "${abi}")
# --harmless: an added enumerator (a new status) counts as a change too.
execute_process(COMMAND ${ABIDIFF} --harmless ${BASELINE} ${OUTPUT}
  OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE changed)
if(changed)
  message(FATAL_ERROR "The binary interface of ${LIBRARY} differs from ${BASELINE} "
    "(abidiff exit status ${changed}):\n${report}${errors}\n"
    "If the change is meant: when it can break a program built against the old "
    "headers (a removed or retyped entry point, a record's size or layout, an "
    "enumerator's value), raise the soname's number (SOVERSION in "
    "decoder/CMakeLists.txt); in every case refresh the baseline with "
    "`cmake --build <build> --target abi_baseline` and commit it with the change.")
endif()
message(STATUS "${LIBRARY}: binary interface as in ${BASELINE}")
