# The part files of the kit compress partitions with zlib, which the static library brings
# along and the shared ones do not pass on.
find_package(ZLIB REQUIRED)
# Linked against the thin library and the shared libraries beneath it, as a host of the thin
# library is.
zr_fuzz(NAME zriop_thin SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_thin_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/partdata/partdata.cpp
  ${PROJECT_SOURCE_DIR}/testkit/schemas/opl_schemas.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/omfile.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/meta_order.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/hand_coded.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/schema_file.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/collections.cpp ${PROJECT_SOURCE_DIR}/testkit/partfile/partfile.cpp
  LIBS zriop_thin kelp::kelp kelp::zrmath ZLIB::ZLIB LABELS zriop zriop_thin TIMEOUT 60)

# The written seeds are those of zriop_partdata, by its generator: the check is that the
# committed copies are what it writes now (the fuzzer's findings beside them are not rewritten).
if(ZR_TESTS)
  add_test(NAME zriop_thin.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && for f in \"$1\"/*; do cmp \"$f\" \"$3/\${f##*/}\" || exit 1; done"
      sh ${CMAKE_CURRENT_BINARY_DIR}/zriop_thin_seeds
      $<TARGET_FILE:make_zriop_partdata_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zriop_thin)
  set_tests_properties(zriop_thin.seeds_current PROPERTIES LABELS "zriop;zriop_thin")
endif()
