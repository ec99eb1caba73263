zr_fuzz(NAME zriop_partdata SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_partdata_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/partdata/partdata.cpp
  ${PROJECT_SOURCE_DIR}/testkit/schemas/opl_schemas.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/omfile.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/meta_order.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/hand_coded.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/schema_file.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/collections.cpp ${PROJECT_SOURCE_DIR}/testkit/partfile/partfile.cpp
  LIBS zriop LABELS zriop zriop_partdata TIMEOUT 60)

# The seeds, written from the kit's descriptions behind the target's mode bytes, and a check that
# the committed ones are what the generator writes now (the fuzzer's findings beside them are not
# rewritten).
if(ZR_TESTS)
  add_executable(make_zriop_partdata_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_zriop_partdata_seeds.cpp)
  target_include_directories(make_zriop_partdata_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(make_zriop_partdata_seeds PRIVATE kelp::testkit_partdata)
  add_test(NAME zriop_partdata.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" --mode-bytes && for f in \"$1\"/*; do cmp \"$f\" \"$3/\${f##*/}\" || exit 1; done"
      sh ${CMAKE_CURRENT_BINARY_DIR}/zriop_partdata_seeds
      $<TARGET_FILE:make_zriop_partdata_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zriop_partdata)
  set_tests_properties(zriop_partdata.seeds_current PROPERTIES LABELS "zriop;zriop_partdata")
endif()
