zr_fuzz(NAME om_schema_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/om_schema_file_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/memory_io.cpp ${PROJECT_SOURCE_DIR}/testkit/om/meta_world.cpp
  LABELS om conv om_schema_conv TIMEOUT 60)

if(ZR_TESTS)
  # The seeds, written by the schema-file writer, and a check that the committed ones are what
  # it makes now (the fuzzer findings kept beside them are not rewritten).
  add_executable(make_om_schema_file_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_om_schema_file_seeds.cpp)
  target_include_directories(make_om_schema_file_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(make_om_schema_file_seeds PRIVATE kelp::testkit_omfile)
  add_test(NAME om_schema_file.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && for f in \"$1\"/*; do cmp \"$f\" \"$3/\${f##*/}\" || exit 1; done"
      sh ${CMAKE_CURRENT_BINARY_DIR}/om_schema_file_seeds
      $<TARGET_FILE:make_om_schema_file_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/om_schema_file)
  set_tests_properties(om_schema_file.seeds_current PROPERTIES LABELS "om;conv;om_schema_conv")
endif()
