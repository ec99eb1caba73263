# Configures every configure preset of CMakePresets.json into a scratch directory of its own, so
# that a preset nobody builds day to day still configures, and checks that no link line of any of
# them names a library of the project as a bare "-l" flag (a target that configuration does not
# build, which only the linker would notice).
#
#   cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<scratch> -P check_presets.cmake
cmake_minimum_required(VERSION 3.25)

file(READ ${SOURCE_DIR}/CMakePresets.json presets)
string(JSON count LENGTH "${presets}" configurePresets)
if(count EQUAL 0)
  message(FATAL_ERROR "CMakePresets.json has no configure presets: the check reads the wrong file")
endif()
math(EXPR last "${count} - 1")
set(failures)
foreach(i RANGE ${last})
  string(JSON name GET "${presets}" configurePresets ${i} name)
  string(JSON hidden ERROR_VARIABLE no_hidden GET "${presets}" configurePresets ${i} hidden)
  if(hidden)
    continue()
  endif()
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} --preset ${name} -B ${dir}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(APPEND failures "preset ${name} does not configure:\n${err}")
    continue()
  endif()
  file(STRINGS ${dir}/build.ninja lines REGEX "^  LINK_LIBRARIES = ")
  set(strays)
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "(^| )-l(zr_[A-Za-z0-9_]+|kelp|zrmath|zrxml|zriop[A-Za-z0-9_]*|zrtestkernel|cfb)( |$)"
      found "${line}")
    list(APPEND strays ${found})
  endforeach()
  list(LENGTH lines linked)
  if(linked EQUAL 0)
    list(APPEND failures "preset ${name}: no link lines in build.ninja; the check reads the wrong file")
  elseif(strays)
    list(REMOVE_DUPLICATES strays)
    list(APPEND failures "preset ${name} links libraries of the project as -l flags:${strays}")
  endif()
endforeach()
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
