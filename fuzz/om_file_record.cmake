zr_fuzz(NAME om_file_record SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/om_file_record_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/memory_io.cpp ${PROJECT_SOURCE_DIR}/testkit/om/meta_world.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/record_schema.cpp
  LABELS om om_file_read TIMEOUT 60)

# The seeds, written by the test writer, and a check that the committed ones are what it makes
# now (the fuzzer findings kept beside them are not rewritten).
if(ZR_TESTS)
  add_executable(make_om_file_record_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_om_file_record_seeds.cpp)
  target_include_directories(make_om_file_record_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(make_om_file_record_seeds PRIVATE kelp::testkit_omfile)
  add_test(NAME om_file_record.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && for f in \"$1\"/*; do cmp \"$f\" \"$3/\${f##*/}\" || exit 1; done"
      sh ${CMAKE_CURRENT_BINARY_DIR}/om_file_record_seeds
      $<TARGET_FILE:make_om_file_record_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/om_file_record)
  set_tests_properties(om_file_record.seeds_current PROPERTIES LABELS "om;om_file_read")
endif()
