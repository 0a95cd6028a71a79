# Prints the record of skipped tests (RECORD), when a test left one, after CTest's summary.
if(EXISTS "${RECORD}")
  file(READ "${RECORD}" lines)
  if(NOT lines STREQUAL "")
    string(REGEX REPLACE "\n$" "" lines "${lines}")
    string(REPLACE "\n" "\n  " lines "${lines}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "Why the tests that did not run skipped:\n  ${lines}")
  endif()
endif()
