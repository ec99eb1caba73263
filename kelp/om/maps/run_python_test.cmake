# cmake -DSCRIPT=<python test> "-DARGS=<arg|arg>" -P run_python_test.cmake
# Runs a test written in Python with Debian's interpreter; a missing interpreter fails naming its
# package.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS /usr/bin/python3)
  message(FATAL_ERROR "/usr/bin/python3 is missing: install the Debian package python3")
endif()
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND /usr/bin/python3 ${SCRIPT} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} failed:\n${err}")
endif()
