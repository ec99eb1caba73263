zr_fuzz(NAME zrtestkernel_data SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zrtestkernel_data_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/platform/kernel/zrtestkernel_format.cpp
  LABELS zrtestkernel)

if(ZR_TESTS)
  # The seeds, written by the stand-in kernel's own builder, and a check that the committed ones
  # are what it makes now.
  add_executable(make_zrtestkernel_data_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_zrtestkernel_data_seeds.cpp)
  target_link_libraries(make_zrtestkernel_data_seeds PRIVATE kelp::zrtestkernel)
  add_test(NAME zrtestkernel_data.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/zrtestkernel_data_seeds
      $<TARGET_FILE:make_zrtestkernel_data_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zrtestkernel_data)
  set_tests_properties(zrtestkernel_data.seeds_current PROPERTIES LABELS zrtestkernel)
endif()
