# Builds TARGETS in the configured tree TREE and fails when the compiler or the linker warns, so
# that a build with the warnings not turned into errors (the release preset) stays as clean as
# the CI builds that turn them into errors.
#
#   cmake -DTREE=<build tree> -DTARGETS=<target;...> -P build_without_warnings.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} --target ${TARGETS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the build of ${TARGETS} in ${TREE} failed:\n${out}\n${err}")
endif()
string(REGEX MATCHALL "[^\n]*warning:[^\n]*" warnings "${out}\n${err}")
if(warnings)
  string(REPLACE ";" "\n" warnings "${warnings}")
  message(FATAL_ERROR "the build of ${TARGETS} in ${TREE} warns:\n${warnings}")
endif()
