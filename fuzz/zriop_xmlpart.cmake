zr_fuzz(NAME zriop_xmlpart SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_xmlpart_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/partdata/partdata.cpp
  ${PROJECT_SOURCE_DIR}/testkit/partdata/xml_assembly.cpp
  ${PROJECT_SOURCE_DIR}/testkit/schemas/opl_schemas.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/omfile.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/meta_order.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/hand_coded.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/schema_file.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/collections.cpp ${PROJECT_SOURCE_DIR}/testkit/partfile/partfile.cpp
  LIBS zriop LABELS zriop zriop_xmlpart TIMEOUT 60)

# The seeds, written from the kit's assemblies, and a check that the committed ones are what
# the generator writes now (the findings kept beside them are not written).
if(ZR_TESTS)
  add_executable(make_zriop_xmlpart_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_zriop_xmlpart_seeds.cpp)
  target_include_directories(make_zriop_xmlpart_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(make_zriop_xmlpart_seeds PRIVATE kelp::testkit_partdata)
  add_test(NAME zriop_xmlpart.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && for f in \"$1\"/*; do cmp \"$f\" \"$3/\${f##*/}\" || exit 1; done"
      sh ${CMAKE_CURRENT_BINARY_DIR}/zriop_xmlpart_seeds
      $<TARGET_FILE:make_zriop_xmlpart_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zriop_xmlpart)
  set_tests_properties(zriop_xmlpart.seeds_current PROPERTIES LABELS "zriop;zriop_xmlpart")
endif()
