# Build helpers shared by every module.
#
# A module is an OBJECT library compiled once. Its objects go into the shared library
# of its deliverable (libkelp.so, libzrmath.so, ...) and into a static archive of that
# deliverable (zr_<lib>_static) that the tests link, so tests can reach module-private
# functions that the shared library hides. The system-service modules call each other
# in cycles (error <-> mach <-> str), which one archive resolves without ordering.

set(ZR_DELIVERABLES kelp zrmath cfb zriop)

# zr_link_names(<variable> <name>...): the targets that a LIBS list names. A deliverable
# stands for its static archive, any other library of the project for its kelp:: alias
# (zr_testkit_om: kelp::testkit_om), and no names at all for libkelp's archive; names with a
# namespace and the system's dl library pass unchanged. Linked only by kelp:: names, a
# library that a configuration does not build stops CMake with an error instead of becoming a
# -l flag the linker trips over.
function(zr_link_names out)
  set(libs)
  foreach(l IN LISTS ARGN)
    if(l IN_LIST ZR_DELIVERABLES)
      list(APPEND libs kelp::${l}_static)
    elseif(l MATCHES "::" OR l IN_LIST CMAKE_DL_LIBS)
      list(APPEND libs ${l})
    else()
      string(REGEX REPLACE "^zr_" "" l ${l})
      list(APPEND libs kelp::${l})
    endif()
  endforeach()
  if(NOT ARGN)
    set(libs kelp::kelp_static)
  endif()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# zr_alias(<target>): its kelp:: name (zr_testkit: kelp::testkit, zrxml: kelp::zrxml).
function(zr_alias target)
  string(REGEX REPLACE "^zr_" "" name ${target})
  add_library(kelp::${name} ALIAS ${target})
endfunction()

# zr_module(NAME <name> LIB <deliverable> SOURCES ... [LINKS <system libs>...] [COMPILE_OPTIONS ...])
function(zr_module)
  cmake_parse_arguments(M "" "NAME;LIB" "SOURCES;LINKS;COMPILE_OPTIONS" ${ARGN})
  if(NOT M_LIB)
    set(M_LIB kelp)
  endif()
  add_library(zr_${M_NAME} OBJECT ${M_SOURCES})
  target_compile_definitions(zr_${M_NAME} PRIVATE ZR_BUILDING_${M_LIB})
  if(M_COMPILE_OPTIONS)
    target_compile_options(zr_${M_NAME} PRIVATE ${M_COMPILE_OPTIONS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZR_${M_LIB}_MODULES zr_${M_NAME})
  if(M_LINKS)
    set_property(GLOBAL APPEND PROPERTY ZR_${M_LIB}_LINKS ${M_LINKS})
  endif()
endfunction()

# zr_deliverable_depends(<lib> <other lib>...): <lib>'s shared library links the others.
function(zr_deliverable_depends lib)
  set_property(GLOBAL APPEND PROPERTY ZR_${lib}_USES ${ARGN})
endfunction()

# zr_deliverable_embeds(<lib> <other lib>...): <lib>'s shared library holds what it needs of the
# others' objects itself and exports only its own interface, so that a host loads it alone.
function(zr_deliverable_embeds lib)
  set_property(GLOBAL APPEND PROPERTY ZR_${lib}_EMBEDS ${ARGN})
endfunction()

# The SONAME carries the major version, as the symbol versions (KELP_1, ZRMATH_1) do; a
# program linking the library links its public headers' directory and, in a sanitizer build,
# the sanitizer runtimes the library needs.
function(zr_shared_library_properties lib)
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_options(${lib} INTERFACE ${ZR_SANITIZER_LINK_OPTIONS})
endfunction()

# Called once, after every module folder has been read.
function(zr_assemble_libraries)
  foreach(lib IN LISTS ZR_DELIVERABLES)
    get_property(mods GLOBAL PROPERTY ZR_${lib}_MODULES)
    if(NOT mods)
      continue()
    endif()
    get_property(links GLOBAL PROPERTY ZR_${lib}_LINKS)
    get_property(uses GLOBAL PROPERTY ZR_${lib}_USES)
    get_property(embeds GLOBAL PROPERTY ZR_${lib}_EMBEDS)
    set(objs)
    foreach(m IN LISTS mods)
      list(APPEND objs $<TARGET_OBJECTS:${m}>)
    endforeach()
    add_library(zr_${lib}_static STATIC ${objs})
    add_library(kelp::${lib}_static ALIAS zr_${lib}_static)
    target_link_libraries(zr_${lib}_static PUBLIC ${links})
    foreach(u IN LISTS uses embeds)
      target_link_libraries(zr_${lib}_static PUBLIC kelp::${u}_static)
    endforeach()

    set(vscript ${PROJECT_SOURCE_DIR}/cmake/${lib}.map)
    add_library(${lib} SHARED ${objs})
    zr_alias(${lib})
    set_target_properties(${lib} PROPERTIES OUTPUT_NAME ${lib}
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
      LINK_DEPENDS ${vscript})
    zr_shared_library_properties(${lib})
    if(uses)
      # Installed side by side, a library finds the others it needs beside itself.
      set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
    list(TRANSFORM uses PREPEND kelp::)
    target_link_libraries(${lib} PRIVATE ${links} ${uses})
    foreach(e IN LISTS embeds)
      target_link_libraries(${lib} PRIVATE kelp::${e}_static)
    endforeach()
    target_link_options(${lib} PRIVATE -Wl,-Bsymbolic-functions
      -Wl,--version-script=${vscript})
    if(NOT ZR_SANITIZE AND NOT ZR_FUZZ)
      target_link_options(${lib} PRIVATE -Wl,--no-undefined)
    endif()
  endforeach()
endfunction()

# zr_test_code(<target>...): code that only tests run (test programs, test-kit helpers, seed
# writers) takes ZR_TEST_CODE_OPTIONS on top of the build's own.
function(zr_test_code)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${ZR_TEST_CODE_OPTIONS})
  endforeach()
endfunction()

# zr_test(NAME <exe> LABELS <label>... SOURCES ... [LIBS <deliverable or target>...]
#         [PROCESS_PER_TEST])
# A program's tests run in one process, as one CTest test named after the program, so that what
# they build once (worlds, kit parts, schema directories) serves them all and the sanitizers'
# start is paid once. With PROCESS_PER_TEST every test case is a CTest test in a process of its
# own, for programs whose tests need process-wide module state to start fresh.
# The precompiled test-framework header, made once by a tiny program built with exactly the
# flags of the test programs (same definitions, same -O0, an executable's -fPIE).
function(zr_test_pch)
  if(TARGET zr_test_pch OR NOT ZR_TEST_PCH)
    return()
  endif()
  add_executable(zr_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(zr_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(zr_test_pch PRIVATE
    ZR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(zr_test_pch PRIVATE -O0)
  zr_test_code(zr_test_pch)
  target_precompile_headers(zr_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

function(zr_test)
  if(NOT ZR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "PROCESS_PER_TEST" "NAME" "LABELS;SOURCES;LIBS" ${ARGN})
  if(T_PROCESS_PER_TEST)
    set(T_ONE_PROCESS OFF)
  else()
    set(T_ONE_PROCESS ON)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  zr_link_names(libs ${T_LIBS})
  target_link_libraries(${T_NAME} PRIVATE ${libs} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    ZR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Test bodies are large macro expansions that gain nothing from optimisation; built at -O0
  # in every build they compile in half the time, while the code under test keeps its own level.
  target_compile_options(${T_NAME} PRIVATE -O0)
  zr_test_code(${T_NAME})
  # Every test source parses the test framework's header; one precompiled copy serves them all.
  # A program whose flags do not fit it fails with -Winvalid-pch rather than silently slowing.
  zr_test_pch()
  if(TARGET zr_test_pch)
    target_precompile_headers(${T_NAME} REUSE_FROM zr_test_pch)
  endif()
  foreach(src IN LISTS T_SOURCES)
    if(src MATCHES "\\.c$")  # C callers of the C interfaces stay plain C
      set_source_files_properties(${src} PROPERTIES
        SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # A program's sources compile as one unit: the test framework's templates and the library's
  # inline code they instantiate are compiled once a program instead of once a source, which
  # takes about a third off such a program's compile time. The sources of one program therefore
  # keep their helpers' names apart. A file seen through an include warns of fixtures in an anonymous namespace;
  # a test program is one unit of its own, so the warning says nothing there.
  list(LENGTH T_SOURCES source_count)
  if(ZR_UNITY_TESTS AND source_count GREATER 1)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${T_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  set_property(TARGET ${T_NAME} PROPERTY ZR_TEST_LABELS "${T_LABELS}")
  set_property(TARGET ${T_NAME} PROPERTY ZR_ONE_PROCESS ${T_ONE_PROCESS})
  if(T_ONE_PROCESS)
    # Tests that zr_test_labels() moves to a test of their own are left out here.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME}
      "--gtest_filter=-$<JOIN:$<TARGET_PROPERTY:${T_NAME},ZR_TESTS_RUN_APART>,:>")
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${ZR_PROGRAM_TIMEOUT})
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests() cannot hand a list to LABELS, so the labels are put on the
  # discovered tests by a file CTest reads after the discovery.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${label_file}
    "if(${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# zr_refusing_storage(<test program>): routes the program's calls of the storage manager's
# allocation functions through testkit/refusing_storage.h, which one of its sources includes.
function(zr_refusing_storage target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(fn SM_alloc SM_alloc_persistent SM_alloc_in_area SM_calloc_in_area SM_realloc_persistent
      SM_realloc_in_area SM_string_copy SM_string_copy_persistent SM_string_append)
    target_link_options(${target} PRIVATE "LINKER:--wrap=${fn}")
  endforeach()
endfunction()

# zr_test_labels(TARGET <test program> TESTS <test>... LABELS <label>...): puts labels of another
# issue on some of a zr_test program's tests, on top of the program's own, so that a label names
# every test of its issue without the tests leaving the program that shares their fixtures.
function(zr_test_labels)
  if(NOT ZR_TESTS)
    return()
  endif()
  cmake_parse_arguments(L "" "TARGET" "TESTS;LABELS" ${ARGN})
  get_property(own TARGET ${L_TARGET} PROPERTY ZR_TEST_LABELS)
  set(labels ${own} ${L_LABELS})
  get_property(one_process TARGET ${L_TARGET} PROPERTY ZR_ONE_PROCESS)
  if(one_process)
    # The labelled tests run in a process of their own, and the program's test runs the rest.
    string(REPLACE ";" "_" suffix "${L_LABELS}")
    string(REPLACE ";" ":" filter "${L_TESTS}")
    add_test(NAME ${L_TARGET}.${suffix} COMMAND ${L_TARGET} --gtest_filter=${filter})
    set_tests_properties(${L_TARGET}.${suffix} PROPERTIES LABELS "${labels}"
      TIMEOUT ${ZR_PROGRAM_TIMEOUT})
    set_property(TARGET ${L_TARGET} APPEND PROPERTY ZR_TESTS_RUN_APART ${L_TESTS})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${L_TARGET}_${L_LABELS}" stem)
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${stem}_extra_labels.cmake)
  set(text "")
  foreach(t IN LISTS L_TESTS)
    # CTest reads this file without policies, so no if(IN_LIST).
    string(APPEND text
      "list(FIND ${L_TARGET}_TESTS \"${t}\" at)\n"
      "if(at LESS 0)\n"
      "  message(WARNING \"${L_TARGET} has no test ${t} to label ${L_LABELS}\")\n"
      "else()\n"
      "  set_tests_properties(\"${t}\" PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
  endforeach()
  file(WRITE ${label_file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# zr_long_test(NAME <test> TARGET <test program> FILTER <gtest filter> [TIMEOUT <seconds>]): the
# long seeded sweep of the filtered tests of a zr_test program, run with ZR_LONG_TESTS=1 under the
# label long only (see testkit/long_run.h); the test preset excludes that label.
function(zr_long_test)
  if(NOT ZR_TESTS)
    return()
  endif()
  cmake_parse_arguments(L "" "NAME;TARGET;FILTER;TIMEOUT" "" ${ARGN})
  add_test(NAME ${L_NAME} COMMAND ${L_TARGET} --gtest_filter=${L_FILTER})
  if(NOT L_TIMEOUT)
    set(L_TIMEOUT 1800)
  endif()
  set_tests_properties(${L_NAME} PROPERTIES LABELS long ENVIRONMENT ZR_LONG_TESTS=1
    TIMEOUT ${L_TIMEOUT})
endfunction()

# zr_fuzz(NAME <target> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT <seconds>]): the replay
# program always, and the libFuzzer binary (<target>_fuzz, <target> when it ends in _fuzz) in a
# ZR_FUZZ tree. The replay of the seeds in
# fuzz/corpus/<target>/ is the CTest test fuzz.<target>, labelled fuzz and LABELS (so that it runs
# with those modules' tests too); TIMEOUT is what one seed may take.
function(zr_fuzz)
  cmake_parse_arguments(F "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  zr_link_names(libs ${F_LIBS})
  if(NOT ZR_FUZZ AND NOT ZR_TESTS)
    return()
  endif()
  # Helper sources from outside fuzz/ (test-kit writers and readers) serve several targets:
  # each is compiled once. The libraries carry no compile definitions of their own, so a helper
  # compiles alike whichever of them the first target names; each target links its own.
  set(sources)
  foreach(src IN LISTS F_SOURCES)
    get_filename_component(src_dir ${src} DIRECTORY)
    if(src_dir STREQUAL "${PROJECT_SOURCE_DIR}/fuzz" OR src_dir STREQUAL "")
      list(APPEND sources ${src})
      continue()
    endif()
    string(MD5 key "${src}")
    string(SUBSTRING ${key} 0 12 key)
    get_filename_component(src_name ${src} NAME_WE)
    set(objects zr_fuzz_${src_name}_${key})
    if(NOT TARGET ${objects})
      add_library(${objects} OBJECT ${src})
      target_link_libraries(${objects} PRIVATE ${libs})
      zr_test_code(${objects})
    endif()
    list(APPEND sources $<TARGET_OBJECTS:${objects}>)
  endforeach()
  if(ZR_FUZZ)
    # The binary is <target>_fuzz, with one "_fuzz" also for a target whose name ends in it.
    string(REGEX REPLACE "_fuzz$" "" stem ${F_NAME})
    add_executable(${stem}_fuzz ${sources})
    target_link_libraries(${stem}_fuzz PRIVATE ${libs})
    target_link_options(${stem}_fuzz PRIVATE -fsanitize=fuzzer)
    add_dependencies(zr_fuzzers ${stem}_fuzz)
    return()
  endif()
  if(NOT TARGET zr_fuzz_replay_main)
    add_library(zr_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  endif()
  add_executable(${F_NAME}_replay ${sources} $<TARGET_OBJECTS:zr_fuzz_replay_main>)
  target_link_libraries(${F_NAME}_replay PRIVATE ${libs})
  zr_test_code(${F_NAME}_replay)
  set(labels fuzz ${F_LABELS})
  file(GLOB seeds CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME}/*)
  if(NOT seeds)
    return()
  endif()
  # One process replays every seed, as the fuzzer itself runs input after input; the replay
  # names each seed before it runs it, so a failure points at its seed.
  list(LENGTH seeds count)
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 60)
  endif()
  math(EXPR timeout "${F_TIMEOUT} + ${count} * ${F_TIMEOUT} / 4")
  add_test(NAME fuzz.${F_NAME} COMMAND ${F_NAME}_replay ${seeds})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endfunction()

# zr_bench(NAME <exe> SOURCES ... [LIBS ...])
function(zr_bench)
  if(NOT ZR_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  zr_link_names(libs ${B_LIBS})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${libs} benchmark::benchmark)
  # A debug build only checks that the benchmarks build and link (their figures mean something
  # only from an optimised build), so their own code is compiled as cheaply as the tests'.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${B_NAME} PRIVATE -O0)
    zr_test_code(${B_NAME})
  endif()
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

find_package(Threads REQUIRED)
# A whole test program may run for minutes under the sanitizers on a busy two-core machine.
set(ZR_PROGRAM_TIMEOUT 1500)
if(ZR_FUZZ)
  add_custom_target(zr_fuzzers)
endif()

# zr_export_test(NAME <test> LIB <shared library target> LABELS ... PREFIXES ERROR STR ...
#                NAMES <symbol>... [EXACT] [VERSION <version>]): a test that the shared library
# exports NAMES and hides the PREFIXES' private names; with EXACT nothing else, with VERSION
# every name under that symbol version.
function(zr_export_test)
  if(NOT ZR_TESTS)
    return()
  endif()
  cmake_parse_arguments(E "EXACT" "NAME;LIB;VERSION" "LABELS;PREFIXES;NAMES" ${ARGN})
  set(want_file ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_wanted.txt)
  string(REPLACE ";" "\n" want_text "${E_NAMES}")
  file(WRITE ${want_file} "${want_text}\n")
  string(REPLACE ";" "\\;" prefixes "${E_PREFIXES}")
  set(extra)
  if(E_EXACT)
    list(APPEND extra -DEXACT=ON)
  endif()
  if(E_VERSION)
    list(APPEND extra -DVERSION=${E_VERSION})
  endif()
  add_test(NAME ${E_NAME}
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${E_LIB}> -DWANT=${want_file}
      "-DPREFIXES=${prefixes}" ${extra} -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
  set_tests_properties(${E_NAME} PROPERTIES LABELS "${E_LABELS}")
endfunction()
