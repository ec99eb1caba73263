zr_fuzz(NAME opl_load SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/opl_load_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/schemas/opl_schemas.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/omfile.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/meta_order.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/hand_coded.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/schema_file.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/collections.cpp ${PROJECT_SOURCE_DIR}/testkit/partfile/partfile.cpp
  LABELS opl TIMEOUT 60)

# The seeds, written from the test builders, and a check that the committed ones are what the
# generator writes now (the compound seed, written once by gsf, is not rewritten).
if(ZR_TESTS)
  add_executable(make_opl_load_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_opl_load_seeds.cpp)
  target_include_directories(make_opl_load_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(make_opl_load_seeds PRIVATE kelp::testkit_schemas kelp::testkit_partfile)
  add_test(NAME opl_load.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && for f in \"$1\"/*; do cmp \"$f\" \"$3/\${f##*/}\" || exit 1; done"
      sh ${CMAKE_CURRENT_BINARY_DIR}/opl_load_seeds
      $<TARGET_FILE:make_opl_load_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/opl_load)
  set_tests_properties(opl_load.seeds_current PROPERTIES LABELS "opl")
endif()
