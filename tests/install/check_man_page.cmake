# cmake -DGROFF=groff -DPAGE=man/unpack.1 -P check_man_page.cmake
# The page must format without a single groff warning.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
  ERROR_VARIABLE warnings RESULT_VARIABLE failed)
if(failed OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "${PAGE} does not format cleanly:\n${warnings}")
endif()
