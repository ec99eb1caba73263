zr_fuzz(NAME zriop_saved_version SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_saved_version_fuzz.cpp
  LIBS zriop LABELS zriop zriop_bodystream)

if(ZR_TESTS)
  # The seeds, written by the stand-in kernel's own builder, and a check that the committed ones
  # are what it makes now.
  add_executable(make_zriop_saved_version_seeds
    ${CMAKE_CURRENT_SOURCE_DIR}/make_zriop_saved_version_seeds.cpp)
  target_link_libraries(make_zriop_saved_version_seeds PRIVATE kelp::zrtestkernel)
  add_test(NAME zriop_saved_version.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/zriop_saved_version_seeds
      $<TARGET_FILE:make_zriop_saved_version_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zriop_saved_version)
  set_tests_properties(zriop_saved_version.seeds_current PROPERTIES LABELS "zriop;zriop_bodystream")
endif()
