# The stand-in kernel is compiled into the target and bound as the host's kernel table.
zr_fuzz(NAME zriop_refile SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_refile_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/platform/kernel/zrtestkernel.cpp
  ${PROJECT_SOURCE_DIR}/platform/kernel/zrtestkernel_format.cpp
  ${PROJECT_SOURCE_DIR}/testkit/partdata/partdata.cpp
  ${PROJECT_SOURCE_DIR}/testkit/schemas/opl_schemas.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/omfile.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/meta_order.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/hand_coded.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/schema_file.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/collections.cpp ${PROJECT_SOURCE_DIR}/testkit/partfile/partfile.cpp
  LIBS zriop LABELS zriop zriop_bodystream TIMEOUT 60)

if(ZR_TESTS)
  # The seeds, written by the stand-in kernel's own builder, and a check that the committed ones
  # are what it makes now.
  add_executable(make_zriop_refile_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_zriop_refile_seeds.cpp)
  target_link_libraries(make_zriop_refile_seeds PRIVATE kelp::zrtestkernel)
  add_test(NAME zriop_refile.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/zriop_refile_seeds
      $<TARGET_FILE:make_zriop_refile_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zriop_refile)
  set_tests_properties(zriop_refile.seeds_current PROPERTIES LABELS "zriop;zriop_bodystream")
endif()
