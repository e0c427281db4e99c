# Writes the git commit that SOURCE_DIR is checked out at into OUTPUT
# (corvane/revision.h), or "unknown" outside a git checkout of its own, as in
# an unpacked source package. Run at every build; the file is rewritten only
# when the commit changed, so a commit rebuilds just the code that shows it.
set(CORVANE_REVISION unknown)
find_program(GIT_COMMAND git)
if(GIT_COMMAND)
  execute_process(COMMAND ${GIT_COMMAND} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
  endif()
  # A source tree unpacked inside some other repository is not that repository's commit.
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT_COMMAND} -C ${SOURCE_DIR} rev-parse HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(CORVANE_REVISION ${head})
    endif()
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/revision.h.in ${OUTPUT} @ONLY)
