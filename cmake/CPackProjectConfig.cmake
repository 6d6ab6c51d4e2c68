# Read by cpack before it builds the package. The package records a date in its ar members and
# tar entries, which cpack takes from SOURCE_DATE_EPOCH; unless the caller chose one, that is
# the time of the last commit, so that every build of one commit gives the same bytes, wherever
# and whenever it runs.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_TOLVA_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE tolva_epoch ERROR_VARIABLE tolva_git_error
                  RESULT_VARIABLE tolva_git_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT tolva_git_status EQUAL 0 OR NOT tolva_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the package's date is the last commit's, but git cannot tell it for "
                        "${CPACK_TOLVA_SOURCE_DIR} (${tolva_git_error}): set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${tolva_epoch}")
endif()
