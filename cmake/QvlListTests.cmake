# Lists a GoogleTest executable's tests for ctest, at test time (included from the ctest file
# qvl_test() generates; the list is made again only when the executable is newer than it).
#
# A suite of in-process tests becomes one ctest test: its tests run in one process, as the
# executable runs them by itself, which saves a sanitized process start and exit (about a third
# of a second of CPU each) for every test after the first. Suites whose name ends in
# "ProcessTest" start daemons and run for seconds each: every test stays a ctest test of its own,
# so they spread over the cores and each keeps its own time limit.
#
# Variables: QVL_EXE, QVL_WORKDIR, QVL_LIST_FILE (the generated add_test lines), QVL_PROPERTIES
# (property/value pairs for every test, as set_tests_properties() arguments), QVL_TEST_TIMEOUT
# (per test), QVL_SUITE_TIMEOUT.

function(qvl_quote out value)
  set(guard "=")
  while(value MATCHES "]${guard}]")
    string(APPEND guard "=")
  endwhile()
  set(${out} "[${guard}[${value}]${guard}]" PARENT_SCOPE)
endfunction()

function(qvl_list_tests)
  execute_process(COMMAND "${QVL_EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${QVL_WORKDIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${QVL_EXE} --gtest_list_tests failed (${result}):\n${output}\n${errors}")
  endif()

  qvl_quote(exe "${QVL_EXE}")
  qvl_quote(workdir "${QVL_WORKDIR}")

  set(script "")
  set(suite "")
  set(suite_enabled 0)
  set(suite_size 0)
  # One line more than the output has, so the last suite is closed like the others.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output};EOF.")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.( .*)?$")
      # Kept now: the matches below overwrite CMAKE_MATCH_1.
      set(next_suite "${CMAKE_MATCH_1}")
      # A suite line closes the suite before it.
      if(NOT suite STREQUAL "" AND NOT suite MATCHES "ProcessTest$" AND suite_enabled GREATER 0)
        qvl_quote(name "${suite}")
        qvl_quote(filter "--gtest_filter=${suite}.*")
        string(APPEND script "add_test(${name} ${exe} ${filter})\n"
          "set_tests_properties(${name} PROPERTIES${QVL_PROPERTIES} WORKING_DIRECTORY ${workdir}"
          " TIMEOUT ${QVL_SUITE_TIMEOUT} COST ${suite_size})\n")
      endif()
      set(suite "${next_suite}")
      set(suite_enabled 0)
      set(suite_size 0)
    elseif(line MATCHES "^  ([^ #]+)")
      set(test "${CMAKE_MATCH_1}")
      set(disabled OFF)
      if(test MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
        set(disabled ON)
      else()
        math(EXPR suite_enabled "${suite_enabled} + 1")
      endif()
      math(EXPR suite_size "${suite_size} + 1")
      if(suite MATCHES "ProcessTest$")
        qvl_quote(name "${suite}.${test}")
        qvl_quote(filter "--gtest_filter=${suite}.${test}")
        string(APPEND script "add_test(${name} ${exe} ${filter} --gtest_also_run_disabled_tests)\n"
          "set_tests_properties(${name} PROPERTIES${QVL_PROPERTIES} WORKING_DIRECTORY ${workdir}"
          " TIMEOUT ${QVL_TEST_TIMEOUT} DISABLED ${disabled})\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${QVL_LIST_FILE}" "${script}")
endfunction()

qvl_list_tests()
