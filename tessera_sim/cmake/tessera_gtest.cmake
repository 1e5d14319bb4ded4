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

function(tessera_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${TESSERA_TEST_TIMEOUT_SCALE}")
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  add_dependencies(tests ${name})
  target_link_libraries(${name} ${ARG_LIBRARIES})
  catkin_run_tests_target("gtest" ${name} "gtest-${name}.xml"
    COMMAND "timeout -k 10 ${ARG_TIMEOUT} $<TARGET_FILE:${name}> --gtest_output=xml:${CATKIN_TEST_RESULTS_DIR}/${PROJECT_NAME}/gtest-${name}.xml"
    DEPENDENCIES ${name})
endfunction()
