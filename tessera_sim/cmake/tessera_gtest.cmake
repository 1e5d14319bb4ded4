# Test binaries of the tessera packages, for tessera_sim's own tests and,
# through find_package(tessera_sim), for those of the packages that test
# against the simulator.
#
#   tessera_gtest(<name> SOURCES <files...> [LIBRARIES <libs...>] [TIMEOUT <s>])
#
# The binary is built by the `tests` target only, and run_tests runs it under
# `timeout`, so a hang fails the run instead of stalling it; run_tests.py then
# records the missing result as a failure. The caller links its gtest main.

# Sanitizer builds (scripts/run-sanitized) run several times slower and set a
# factor for every binary's time limit, so the normal limits stay tight. One
# cache variable for the tests of tessera and of tessera_sim alike.
#catkin_lint: ignore_once global_var_collision
set(TESSERA_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test binary's time limit")
# The sanitizer builds name a file of test cases that only the plain build
# runs (tessera/test/sanitizers/plain-only.txt): one line
#   <binary> <gtest pattern>  # reason
# each, the patterns of a binary joined into one negative gtest filter, so
# that a test case that no pattern names runs under the sanitizers as well.
# Empty (as every other build has it): every binary runs whole.
#catkin_lint: ignore_once global_var_collision
set(TESSERA_TEST_PLAIN_ONLY "" CACHE FILEPATH "Test cases left out of this build's run, per binary")

# The negative gtest filter of binary `name` in TESSERA_TEST_PLAIN_ONLY, or
# nothing, into `out`.
function(tessera_gtest_plain_only name out)
  set(${out} "" PARENT_SCOPE)
  if(NOT TESSERA_TEST_PLAIN_ONLY)
    return()
  endif()
  if(NOT EXISTS "${TESSERA_TEST_PLAIN_ONLY}")
    message(FATAL_ERROR "TESSERA_TEST_PLAIN_ONLY names ${TESSERA_TEST_PLAIN_ONLY}, which does not exist")
  endif()
  # An edit of the file configures the build anew, and with it every test command.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSERA_TEST_PLAIN_ONLY}")
  file(STRINGS "${TESSERA_TEST_PLAIN_ONLY}" lines)
  set(patterns "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([A-Za-z0-9_]+)[ \t]+([^ \t]+)$")
      message(FATAL_ERROR "${TESSERA_TEST_PLAIN_ONLY}: '${line}' is not '<binary> <gtest pattern>  # reason'")
    endif()
    if(CMAKE_MATCH_1 STREQUAL name)
      list(APPEND patterns "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(patterns)
    string(REPLACE ";" ":" patterns "${patterns}")
    # Quoted: run_tests.py hands the command to a shell, which would expand the stars.
    set(${out} "'--gtest_filter=-${patterns}'" PARENT_SCOPE)
  endif()
endfunction()

function(tessera_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${TESSERA_TEST_TIMEOUT_SCALE}")
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  add_dependencies(tests ${name})
  target_link_libraries(${name} ${ARG_LIBRARIES})
  tessera_gtest_plain_only(${name} filter)
  catkin_run_tests_target("gtest" ${name} "gtest-${name}.xml"
    COMMAND "timeout -k 10 ${ARG_TIMEOUT} $<TARGET_FILE:${name}> --gtest_output=xml:${CATKIN_TEST_RESULTS_DIR}/${PROJECT_NAME}/gtest-${name}.xml ${filter}"
    DEPENDENCIES ${name})
endfunction()
