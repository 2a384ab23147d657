# Helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)

# Warnings as errors on the project's own code only.
function(qvl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 reports -Wrestrict inside libstdc++'s std::string assignment at -O3 (GCC bug 105329).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # -Wmaybe-uninitialized misfires inside libstdc++ (std::function, <regex>) once -O2 inlines
  # across it, more so with the sanitizers: keep it visible but never fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# Includes name their folder: "drivers/IpFpgaHal.h" and "sim/SimBoard.h" from the top of the
# tree, "csf/COid.h" from platform/, "formats/IpmxCommon.h" from server/. No folder is an
# include root of bare names; tools/layer-check keeps the arrows between folders honest.
include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR}/server)

# The sanitizer builds spend two thirds of their time generating code for test and benchmark
# sources, and at -O1 UndefinedBehaviorSanitizer's checks cost the compiler most of it. Those
# sources only drive the libraries, which stay at -O1: compiled at -O0 they build about 40 %
# faster, still fully sanitized. -O0 comes after the build's -O1 on the command line and wins.
function(qvl_unoptimised_in_sanitizer_builds target)
  if(QVL_SANITIZE OR QVL_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# qvl_library(NAME SOURCES ... [DEPS ...])
function(qvl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  qvl_warnings(${name})
endfunction()

# qvl_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENVIRONMENT VAR=value]
#          [ENVIRONMENT_MODIFICATION VAR=op:value])
# A GoogleTest executable registered with ctest; tests are listed at test time so
# the build does not run every test binary once more. ENVIRONMENT and ENVIRONMENT_MODIFICATION
# (one entry each: the test list cannot carry a list inside a property) apply when the tests
# run, not when they are listed.
function(qvl_test name)
  cmake_parse_arguments(ARG "" "ENVIRONMENT;ENVIRONMENT_MODIFICATION" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qvl_unoptimised_in_sanitizer_builds(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  qvl_warnings(${name})
  # Property/value pairs for every ctest test of the executable, as the text of
  # set_tests_properties() arguments (a value may be a list: the labels).
  set(properties " LABELS [=[${ARG_LABELS}]=]")
  foreach(property ENVIRONMENT ENVIRONMENT_MODIFICATION)
    if(ARG_${property})
      string(APPEND properties " ${property} [=[${ARG_${property}}]=]")
    endif()
  endforeach()
  # A fresh build has no record of how long each test took, and ctest would start the tests in
  # the order they are listed. Tests that run a daemon last seconds each: started first, they
  # overlap the many short tests instead of trailing after them.
  if("process" IN_LIST ARG_LABELS)
    string(APPEND properties " COST 100")
  endif()
  # Listed when ctest runs (cmake/QvlListTests.cmake says how tests become ctest tests), again
  # only after the executable was built anew.
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS \"$<TARGET_FILE:${name}>\")
  if(NOT EXISTS \"${list_file}\" OR
     NOT \"${list_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${name}>\" OR
     NOT \"${list_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"${list_file}\" IS_NEWER_THAN \"${PROJECT_SOURCE_DIR}/cmake/QvlListTests.cmake\")
    set(QVL_EXE \"$<TARGET_FILE:${name}>\")
    set(QVL_WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\")
    set(QVL_LIST_FILE \"${list_file}\")
    set(QVL_PROPERTIES [==[${properties}]==])
    set(QVL_TEST_TIMEOUT 300)
    set(QVL_SUITE_TIMEOUT 900)
    include(\"${PROJECT_SOURCE_DIR}/cmake/QvlListTests.cmake\")
  endif()
  include(\"${list_file}\")
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# qvl_test_paths(TARGET NAME=path ...): compile definitions for paths a test or its support
# reads at run time. Each NAME expands to a call of testing/TestPaths.h (the target links
# qvl_testing) with the path relative to the top of the build tree or of the source tree, so the
# compile line reads the same in every clone of the tree and a clone in another folder hits the
# compiler cache. A generator expression is a path under the build tree ($<TARGET_FILE:...>); a
# path outside both trees stays absolute.
function(qvl_test_paths target)
  set(definitions)
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" equals)
    string(SUBSTRING "${pair}" 0 ${equals} name)
    math(EXPR start "${equals} + 1")
    string(SUBSTRING "${pair}" ${start} -1 path)
    if(path MATCHES "^\\$<")
      set(call "TestPaths::Build(\"$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>\")")
    else()
      cmake_path(SET path NORMALIZE "${path}")
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE in_build)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE in_source)
      if(in_build)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_BINARY_DIR})
        set(call "TestPaths::Build(\"${path}\")")
      else()
        if(in_source)
          cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
        endif()
        set(call "TestPaths::Source(\"${path}\")")
      endif()
    endif()
    list(APPEND definitions "${name}=${call}")
  endforeach()
  target_compile_definitions(${target} PRIVATE ${definitions})
  if(NOT target STREQUAL "qvl_testing")
    target_link_libraries(${target} PRIVATE qvl_testing)
  endif()
endfunction()

# qvl_benchmark(NAME SOURCES ... [DEPS ...]): a Google Benchmark under bench/. ctest runs each one
# once as a smoke test (label "bench"): the shortest measuring time, so a benchmark that no longer
# runs, or that a sanitizer objects to, fails the suite; its figures there mean nothing. A benchmark
# that fixes its own measuring time or passes reads QVL_BENCH_SMOKE (set there) to make one.
function(qvl_benchmark name)
  if(NOT QVL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qvl_unoptimised_in_sanitizer_builds(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  qvl_warnings(${name})
  add_test(NAME ${name}.smoke COMMAND ${name} --benchmark_min_time=0
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/bench/lsan-suppressions.txt;QVL_BENCH_SMOKE=1")
endfunction()

# qvl_fuzz_target(NAME SOURCE DEPS ...): a libFuzzer target, built only in the fuzz build
# (tools/fuzz.sh configures it with clang and QVL_FUZZ).
function(qvl_fuzz_target name source)
  if(NOT QVL_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Directory of the simulated board tree in the source; tests copy it.
set(QVL_SIM_BOARD_DIR ${CMAKE_SOURCE_DIR}/sim/board CACHE INTERNAL "")
# Lays a copy of that tree as ./run.sh does (the tests lay theirs with it too).
set(QVL_LAY_BOARD_SCRIPT ${CMAKE_SOURCE_DIR}/sim/lay-board.sh CACHE INTERNAL "")

# The firmware-signing test keys that sim/update-keys.sh makes in the build tree: the simulated
# board's trust store and the signer of the tests' packages. Never in the source tree.
set(QVL_UPDATE_KEYS_SCRIPT ${CMAKE_SOURCE_DIR}/sim/update-keys.sh CACHE INTERNAL "")
set(QVL_UPDATE_KEYS_DIR ${CMAKE_BINARY_DIR}/sim/update-keys CACHE INTERNAL "")
