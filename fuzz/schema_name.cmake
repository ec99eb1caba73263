zr_fuzz(NAME schema_name SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/schema_name_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/meta_world.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/omfile.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/meta_order.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/schema_file.cpp
  LABELS om conv om_schema_conv TIMEOUT 60)

if(ZR_TESTS)
  # The seeds, written by their generator, and a check that the committed ones are what it makes
  # now (the fuzzer findings kept beside them are not rewritten).
  add_test(NAME schema_name.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && /usr/bin/python3 \"$2\" \"$1\" && for f in \"$1\"/*; do cmp \"$f\" \"$3/\${f##*/}\" || exit 1; done"
      sh ${CMAKE_CURRENT_BINARY_DIR}/schema_name_seeds
      ${CMAKE_CURRENT_SOURCE_DIR}/make_schema_name_seeds.py
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/schema_name)
  set_tests_properties(schema_name.seeds_current PROPERTIES LABELS "om;conv;om_schema_conv")
endif()
