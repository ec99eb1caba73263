# A build of the libraries alone: configures with GoogleTest and Google Benchmark kept from being
# found, and checks that it would compile nothing but the libraries (no test kit, test, benchmark
# or fuzz source).
#
#   cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch> -DGENERATOR=Ninja -DCXX=<c++> -DCC=<cc>
#         -P library_only.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release
    -DZR_TESTS=OFF -DZR_BENCH=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a library-only configure failed:\n${out}\n${err}")
endif()

if(NOT GENERATOR STREQUAL "Ninja")
  return()
endif()
include(${SOURCE_DIR}/cmake/library_only_check.cmake)
zr_check_library_only(${WORK_DIR} "a library-only build")
