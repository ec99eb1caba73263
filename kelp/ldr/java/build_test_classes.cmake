# Compiles the Java test classes of the loader and lays them out as the tests expect:
#   root/HtOpen.jar   the interface class htopen/BaseSession_impl
#   prog/*.class      the programs, loaded through the interface from their own directory
#   extra/*.class     classes the programs find through ZRII_CLASSPATH
#   app.jar           a program with its Main-Class in the manifest
# Usage: cmake -DSOURCE=<testdata/java> -DOUT=<dir> -P build_test_classes.cmake
set(package openjdk-17-jdk-headless)
find_program(javac_path javac)
if(NOT javac_path)
  message(FATAL_ERROR "javac not found: install the Debian package ${package}")
endif()
file(REAL_PATH "${javac_path}" javac_real)
get_filename_component(bin "${javac_real}" DIRECTORY)
foreach(tool javac jar)
  if(NOT EXISTS "${bin}/${tool}")
    message(FATAL_ERROR "${tool} not found in ${bin}: install the Debian package ${package}")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/all" "${OUT}/root" "${OUT}/prog" "${OUT}/extra" "${OUT}/app")
# One compiler run (it is the slow step), then each class where the tests want it.
run("${bin}/javac" -d "${OUT}/all" "${SOURCE}/htopen/BaseSession_impl.java"
  "${SOURCE}/extra/Helper.java" "${SOURCE}/Prog.java" "${SOURCE}/IntMain.java"
  "${SOURCE}/JarProg.java")
file(RENAME "${OUT}/all" "${OUT}/interface")
file(RENAME "${OUT}/interface/Helper.class" "${OUT}/extra/Helper.class")
file(RENAME "${OUT}/interface/Prog.class" "${OUT}/prog/Prog.class")
file(RENAME "${OUT}/interface/IntMain.class" "${OUT}/prog/IntMain.class")
file(RENAME "${OUT}/interface/JarProg.class" "${OUT}/app/JarProg.class")
run("${bin}/jar" cf "${OUT}/root/HtOpen.jar" -C "${OUT}/interface" htopen)
run("${bin}/jar" cfe "${OUT}/app.jar" JarProg -C "${OUT}/app" .)
