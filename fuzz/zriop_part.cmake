zr_fuzz(NAME zriop_part SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_part_fuzz.cpp LIBS zriop
  LABELS zriop zriop_parts TIMEOUT 60)

# The plain seeds, written from the test builder's part files, and a check that the committed
# ones are what it writes now (the compound seed, written once by gsf, is not rewritten).
if(ZR_TESTS)
  add_executable(make_zriop_part_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_zriop_part_seeds.cpp)
  target_include_directories(make_zriop_part_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(make_zriop_part_seeds PRIVATE kelp::testkit_partfile)
  add_test(NAME zriop_part.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && for f in \"$1\"/*; do cmp \"$f\" \"$3/\${f##*/}\" || exit 1; done"
      sh ${CMAKE_CURRENT_BINARY_DIR}/zriop_part_seeds
      $<TARGET_FILE:make_zriop_part_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zriop_part)
  set_tests_properties(zriop_part.seeds_current PROPERTIES LABELS "zriop;zriop_parts")
endif()
