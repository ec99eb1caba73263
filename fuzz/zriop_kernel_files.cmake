zr_fuzz(NAME zriop_kernel_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_kernel_files_fuzz.cpp
  LIBS zriop LABELS zriop zriop_kernel TIMEOUT 60)

if(ZR_TESTS)
  # The seeds, written by their generator from the header script, and a check that the
  # committed ones are what it makes now.
  add_test(NAME zriop_kernel_files.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && /usr/bin/python3 \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/zriop_kernel_files_seeds
      ${CMAKE_CURRENT_SOURCE_DIR}/make_zriop_kernel_files_seeds.py
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zriop_kernel_files)
  set_tests_properties(zriop_kernel_files.seeds_current PROPERTIES LABELS "zriop;zriop_kernel")
endif()
