zr_fuzz(NAME pfedit_edit_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pfedit_edit_fuzz.cpp LIBS kelp LABELS pfedit pfedit_edit
  TIMEOUT 60)

# The seeds, written from the edit-copy's test part files, and a check that the committed ones
# are what the writer makes now.
if(ZR_TESTS)
  add_executable(make_pfedit_edit_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_pfedit_edit_seeds.cpp)
  target_include_directories(make_pfedit_edit_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(make_pfedit_edit_seeds PRIVATE kelp::testkit kelp::testkit_omfile kelp::testkit_partfile)
  add_test(NAME pfedit_edit_fuzz.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/pfedit_edit_seeds
      $<TARGET_FILE:make_pfedit_edit_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/pfedit_edit_fuzz)
  set_tests_properties(pfedit_edit_fuzz.seeds_current PROPERTIES LABELS "pfedit;pfedit_edit")
endif()
