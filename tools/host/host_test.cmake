# The out-of-tree host test: installs the build tree into a fresh prefix, moves the prefix (so
# that nothing may depend on where it was installed), checks what was installed, then builds
# the example host twice, once through the CMake package and once through pkg-config, and runs
# them on part files. The hosts' system logs go into a directory of the test's own.
#
#   cmake -DBUILD_DIR=<build tree> -DSOURCE_DIR=<tools/host> -DWORK_DIR=<scratch>
#         -DCXX=<c++ compiler> -DCC=<c compiler> -DGENERATOR=<generator> -DFIXTURE=<part file>
#         -DSAMPLE=<directory of sample.prt and its schemas> -DPUBLIC_HEADERS=<list file>
#         -P host_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  cmake_parse_arguments(R "" "OUTPUT;ERROR;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY ${WORK_DIR})
  endif()
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY ${R_WORKING_DIRECTORY}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${R_COMMAND}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
  if(R_ERROR)
    set(${R_ERROR} "${err}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_equal what got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}:\n--- got\n${got}\n--- wanted\n${want}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR} ${WORK_DIR}/tmp)
set(ENV{TMPDIR} ${WORK_DIR}/tmp)
set(staged ${WORK_DIR}/staged)
set(prefix ${WORK_DIR}/prefix)
run(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged})
file(RENAME ${staged} ${prefix})

# What was installed: the libraries with their links, the example program, the public headers
# and nothing else under include/, the package and the pkg-config files.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
set(want)
foreach(lib IN ITEMS kelp zrmath zrxml zriop zriop_thin)
  list(APPEND want lib/lib${lib}.so lib/lib${lib}.so.1 lib/lib${lib}.so.1.0.0)
endforeach()
list(APPEND want bin/zriop-dump lib/cmake/kelp/kelpConfig.cmake lib/cmake/kelp/kelpConfigVersion.cmake
  lib/cmake/kelp/kelpTargets.cmake lib/pkgconfig/kelp.pc lib/pkgconfig/zrmath.pc
  lib/pkgconfig/zriop.pc lib/pkgconfig/zriop_thin.pc)
file(STRINGS ${PUBLIC_HEADERS} headers)
foreach(header IN LISTS headers)
  list(APPEND want include/${header})
endforeach()
list(FILTER installed EXCLUDE REGEX "^lib/cmake/kelp/kelpTargets-.*\\.cmake$")
list(SORT want)
string(REPLACE ";" "\n" installed_text "${installed}")
string(REPLACE ";" "\n" want_text "${want}")
expect_equal("installed files" "${installed_text}" "${want_text}")
foreach(header IN LISTS headers)
  if(header MATCHES "_private\\.h$|test|_tables\\.h$|model\\.h$")
    message(FATAL_ERROR "a private or test-only header is installed: ${header}")
  endif()
endforeach()

# The dynamic section, read by binutils: the versioned SONAME, and a library that needs another
# finds it beside itself; libzriop needs none of the others.
foreach(lib IN ITEMS kelp zrmath zrxml zriop)
  run(COMMAND readelf -d ${prefix}/lib/lib${lib}.so.1.0.0 OUTPUT dynamic)
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[lib${lib}\\.so\\.1\\]")
    message(FATAL_ERROR "lib${lib}: no SONAME lib${lib}.so.1\n${dynamic}")
  endif()
  if(lib STREQUAL "zrmath")
    if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libkelp\\.so\\.1\\]" OR
       NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]")
      message(FATAL_ERROR "libzrmath: wants libkelp.so.1 and RUNPATH $ORIGIN\n${dynamic}")
    endif()
  elseif(dynamic MATCHES "\\((RUNPATH|RPATH)\\)" OR
         dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[lib(kelp|zrmath|zrxml)\\.so")
    message(FATAL_ERROR "lib${lib}: a run path from the build, or a library of ours, is needed\n${dynamic}")
  endif()
endforeach()

# Every function a library exports is declared in an installed header, so that a host can call
# it: a name of the dynamic symbol table must be an identifier of some installed header.
set(identifiers)
foreach(header IN LISTS headers)
  file(READ ${prefix}/include/${header} text)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${text}")
  list(APPEND identifiers ${words})
endforeach()
list(REMOVE_DUPLICATES identifiers)
set(undeclared)
foreach(lib IN ITEMS kelp zrmath zrxml zriop zriop_thin)
  run(COMMAND nm -D --defined-only ${prefix}/lib/lib${lib}.so.1.0.0 OUTPUT symbols)
  string(REGEX MATCHALL "[0-9a-f]+ [TW] [A-Za-z_][A-Za-z0-9_]*" functions "${symbols}")
  foreach(f IN LISTS functions)
    string(REGEX REPLACE "^[0-9a-f]+ [TW] " "" name "${f}")
    if(name MATCHES "^_Z|^_init$|^_fini$")  # C++ type information; the loader's own
      continue()
    endif()
    list(FIND identifiers ${name} at)
    if(at LESS 0)
      list(APPEND undeclared "lib${lib}: ${name}")
    endif()
  endforeach()
endforeach()
if(undeclared)
  list(LENGTH undeclared n)
  string(REPLACE ";" "\n" undeclared "${undeclared}")
  message(FATAL_ERROR "${n} exported functions are declared in no installed header:\n${undeclared}")
endif()

# The example program finds its library from bin/ through a run path relative to itself.
run(COMMAND readelf -d ${prefix}/bin/zriop-dump OUTPUT dynamic)
if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN/\\.\\./lib\\]")
  message(FATAL_ERROR "bin/zriop-dump: wants RUNPATH $ORIGIN/../lib\n${dynamic}")
endif()
run(COMMAND ${prefix}/bin/zriop-dump --help OUTPUT out)
if(NOT out MATCHES "^usage: zriop-dump")
  message(FATAL_ERROR "bin/zriop-dump --help:\n${out}")
endif()

# Every public header compiles on its own with only the installed include directory, as C++
# and, but for the C++ classes of the storage manager's areas, as C.
foreach(header IN LISTS headers)
  file(WRITE ${WORK_DIR}/header_check.cpp "#include \"${header}\"\n")
  run(COMMAND ${CXX} -fsyntax-only -Wall -Wextra -Werror -I${prefix}/include
    ${WORK_DIR}/header_check.cpp)
  if(NOT header STREQUAL "kelp/sm/smarea.h")
    file(WRITE ${WORK_DIR}/header_check.c "#include \"${header}\"\n")
    run(COMMAND ${CC} -std=c11 -fsyntax-only -Wall -Wextra -Werror -I${prefix}/include
      ${WORK_DIR}/header_check.c)
  endif()
endforeach()

# The fixture's table and partition lengths as testdata/README.md gives them: part data and
# occurrences 48 bytes after their length words, a body with a 45-byte '+' header (44 delivered)
# and 604 data bytes, a sheet that reuses that header before 300 inflated bytes, an assembly of
# 3 + 149 bytes, 10 bytes of other data, a tool of a 1-byte header and no data.
set(expected_output "md5(\"abc\") = 900150983cd24fb0d6963f7d28e17f72
unit(3, 4, 0) = (0.6, 0.8, 0), length 5
table_mixed.prt: 7 partitions
  0: id 0, type 1, key \"\", 48 bytes
  1: id 7, type 10, key \"BODY7\", 648 bytes
  2: id 3, type 13, key \"SHEET3\", 344 bytes
  3: id 0, type 2, key \"KDASSY\", 152 bytes
  4: id 0, type 5, key \"\", 10 bytes
  5: id 9, type 6, key \"\", 48 bytes
  6: id 1, type 14, key \"TOOL1\", 1 bytes
missing.prt: error 1020001 (File not found)
")
# The host starts the modules in the order the README gives and catches a failure with the
# recovery pattern: nothing of it may reach standard error.
function(run_host program)
  run(COMMAND ${program} ${FIXTURE} OUTPUT out ERROR err)
  expect_equal("output of ${program}" "${out}" "${expected_output}")
  expect_equal("standard error of ${program}" "${err}" "")
endfunction()

# Through the CMake package.
run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake_host -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_host)
run_host(${WORK_DIR}/cmake_host/host)

# Through pkg-config, with the run path its libdir gives.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(COMMAND pkg-config --cflags --libs kelp zrmath OUTPUT flags)
run(COMMAND pkg-config --variable=libdir kelp OUTPUT libdir)
string(STRIP "${flags}" flags)
string(STRIP "${libdir}" libdir)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(COMMAND ${CXX} -o ${WORK_DIR}/pkg_config_host ${SOURCE_DIR}/host.cpp ${flags}
  -Wl,-rpath,${libdir})
run_host(${WORK_DIR}/pkg_config_host)

# The part reader's interface from a C host, linked with libzriop alone, both ways.
set(expected_zriop_output "start 0
file:///w/a%20b%7e -> /w/a b~
http://x: 1
line 1: \"one\\n\" 0
line 2: \"two\" 0
line 3: \"\" 400001
missing: 400005
journal lines 43
")
function(run_zriop_host program)
  run(COMMAND ${program} ${WORK_DIR}/zriop_journal.txt OUTPUT out)
  expect_equal("output of ${program}" "${out}" "${expected_zriop_output}")
endfunction()
run_zriop_host(${WORK_DIR}/cmake_host/zriop_host)
run(COMMAND pkg-config --cflags --libs zriop OUTPUT flags)
string(STRIP "${flags}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror -o ${WORK_DIR}/pkg_config_zriop_host
  ${SOURCE_DIR}/zriop_host.c ${flags} -Wl,-rpath,${libdir})
run(COMMAND readelf -d ${WORK_DIR}/pkg_config_zriop_host OUTPUT dynamic)
if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libkelp")
  message(FATAL_ERROR "a host of libzriop links libkelp too\n${dynamic}")
endif()
run_zriop_host(${WORK_DIR}/pkg_config_zriop_host)

# The C host that reads a part, both ways: the sample's format and bodies, the first body's
# kernel data as stored (568 bytes, as scripts/example writes it), and nothing left in $TMPDIR;
# then a part that is not there: the function, its code and the system log it kept.
function(run_part_host program)
  file(REMOVE_RECURSE ${WORK_DIR}/tmp)
  file(MAKE_DIRECTORY ${WORK_DIR}/tmp)
  set(body ${WORK_DIR}/body0.xt)
  file(REMOVE ${body})
  run(COMMAND ${program} ${SAMPLE}/sample.prt ${SAMPLE}/schemas ${body} OUTPUT out ERROR err)
  expect_equal("output of ${program}" "${out}" "format 44 (Release 44), 3 bodies
body 0: key BODY10, type 2
body 1: key BODY20, type 2
body 2: key SHEET30, type 1
wrote body 0 to ${body}: 568 bytes
")
  expect_equal("standard error of ${program}" "${err}" "")
  file(SIZE ${body} size)
  file(READ ${body} head LIMIT 3 HEX)
  expect_equal("the body written by ${program}" "${size} ${head}" "568 2a2a41")  # "**A"
  file(GLOB left ${WORK_DIR}/tmp/*)
  expect_equal("left in TMPDIR by ${program}" "${left}" "")

  execute_process(COMMAND ${program} ${WORK_DIR}/missing.prt ${SAMPLE}/schemas ${body}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect_equal("exit status of ${program} on a missing part" "${rc}" "1")
  expect_equal("standard error of ${program} on a missing part" "${err}"
    "ZRIOP_open_part failed: 400012\nthe system log, zriopXXXXXX, is kept in ${WORK_DIR}/tmp\n")
  file(GLOB left RELATIVE ${WORK_DIR}/tmp ${WORK_DIR}/tmp/zriop*)
  list(LENGTH left kept)
  expect_equal("system logs kept by ${program} after a failure" "${kept}" "1")
endfunction()
run_part_host(${WORK_DIR}/cmake_host/zriop_part_host)
run(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror -o ${WORK_DIR}/pkg_config_zriop_part_host
  ${SOURCE_DIR}/zriop_part_host.c ${flags} -Wl,-rpath,${libdir})
run_part_host(${WORK_DIR}/pkg_config_zriop_part_host)
