zr_fuzz(NAME cgm_uncompress SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cgm_uncompress_fuzz.cpp
  LIBS kelp LABELS cgm)

if(ZR_TESTS)
  # The committed seeds are what the Python writer makes now.
  add_test(NAME cgm_uncompress.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && /usr/bin/python3 \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/cgm_uncompress_seeds
      ${CMAKE_CURRENT_SOURCE_DIR}/make_cgm_uncompress_seeds.py
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cgm_uncompress)
  set_tests_properties(cgm_uncompress.seeds_current PROPERTIES LABELS "cgm;fuzz")
endif()
