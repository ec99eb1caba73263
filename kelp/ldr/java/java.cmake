# Java programs. The sources compile against the JDK's own jni.h, found from javac's real path;
# libjvm is loaded at run time through the loader and never linked.
find_program(ZR_JAVAC javac)
if(NOT ZR_JAVAC)
  message(FATAL_ERROR "javac not found: install the Debian package openjdk-17-jdk-headless")
endif()
file(REAL_PATH "${ZR_JAVAC}" zr_javac_real)
get_filename_component(zr_java_bin "${zr_javac_real}" DIRECTORY)
get_filename_component(ZR_JAVA_HOME "${zr_java_bin}" DIRECTORY)
if(NOT EXISTS "${ZR_JAVA_HOME}/include/jni.h" OR NOT EXISTS "${ZR_JAVA_HOME}/include/linux/jni_md.h")
  message(FATAL_ERROR
    "jni.h not found under ${ZR_JAVA_HOME}: install the Debian package openjdk-17-jdk-headless")
endif()

target_sources(zr_ldr PRIVATE java/ldr_java.cpp java/ldr_java_options.cpp)
target_include_directories(zr_ldr SYSTEM PRIVATE
  "${ZR_JAVA_HOME}/include" "${ZR_JAVA_HOME}/include/linux")

zr_export_test(NAME ldr_java.exports LIB kelp LABELS ldr ldr_java PREFIXES LDR
  NAMES LDR_start_jvm LDR_get_jvm LDR_load_java_class LDR_run_java_method LDR_check_java_method
    LDR_unload_java_program LDR_ask_path_of_java_program_running LDR_check_zrii_jvm_library
    LDR_check_zrii_classpath LDR_check_zrii_jvm_options LDR_install_java_signal_handlers)

# One virtual machine per process: the Java tests are a program of their own.
zr_test(NAME ldr_java_test PROCESS_PER_TEST LABELS ldr ldr_java SOURCES java/ldr_java_test.cpp
  LIBS kelp zr_testkit)
if(ZR_TESTS)
  # The test classes are compiled, packed and laid out once per test run.
  set(zr_java_out "${CMAKE_CURRENT_BINARY_DIR}/java_test_classes")
  add_test(NAME ldr_java.classes
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/testdata/java -DOUT=${zr_java_out}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/java/build_test_classes.cmake)
  set_tests_properties(ldr_java.classes PROPERTIES LABELS "ldr;ldr_java"
    FIXTURES_SETUP ldr_java_classes)
  target_compile_definitions(ldr_java_test PRIVATE LDR_JAVA_CLASSES="${zr_java_out}")
  target_include_directories(ldr_java_test SYSTEM PRIVATE
    "${ZR_JAVA_HOME}/include" "${ZR_JAVA_HOME}/include/linux")

  # HotSpot takes SIGSEGV for its own use, and never frees what it allocates at its start.
  # LeakSanitizer's scan of thread-local storage faults on the virtual machine's threads, so
  # that one root set is left out; the leak check itself stays on.
  set(zr_java_supp "${CMAKE_CURRENT_SOURCE_DIR}/java/lsan_jvm.supp")
  set(zr_java_env
    "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1"
    "LSAN_OPTIONS=suppressions=${zr_java_supp}:use_tls=0")
  set(zr_java_props "${CMAKE_CURRENT_BINARY_DIR}/ldr_java_test_properties.cmake")
  file(WRITE "${zr_java_props}"
    "if(ldr_java_test_TESTS)\n"
    "  set_tests_properties(\${ldr_java_test_TESTS} PROPERTIES\n"
    "    ENVIRONMENT \"${zr_java_env}\" FIXTURES_REQUIRED ldr_java_classes)\n"
    "endif()\n"
    # This test unloads libjvm after its start-up allocations: they can no longer be told
    # apart from the program's own, so its leak check is off.
    "list(FIND ldr_java_test_TESTS JavaTest.RefusedOptionLeavesNoLibraryLoaded zr_at)\n"
    "if(NOT zr_at EQUAL -1)\n"
    "  set_tests_properties(JavaTest.RefusedOptionLeavesNoLibraryLoaded PROPERTIES\n"
    "    ENVIRONMENT \"ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${zr_java_props}")
endif()
