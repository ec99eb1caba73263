zr_fuzz(NAME qaf_folders SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qaf_folders_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/meta_world.cpp LABELS qaf qaf_folders TIMEOUT 60)
# The XML library of the metadata is loaded at run time from the build's library directory.
foreach(target IN ITEMS qaf_folders_fuzz qaf_folders_replay)
  if(TARGET ${target})
    add_dependencies(${target} zrxml)
    target_compile_definitions(${target} PRIVATE ZRXML_LIB_DIR="$<TARGET_FILE_DIR:zrxml>")
  endif()
endforeach()

# The seeds, compound files laid out by hand, and a check that the committed ones are what the
# generator writes now.
if(ZR_TESTS)
  add_executable(make_qaf_folders_seeds ${CMAKE_CURRENT_SOURCE_DIR}/make_qaf_folders_seeds.cpp
    ${PROJECT_SOURCE_DIR}/testkit/cfb_builder.cpp)
  target_include_directories(make_qaf_folders_seeds PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME qaf_folders.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/qaf_folders_seeds
      $<TARGET_FILE:make_qaf_folders_seeds>
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/qaf_folders)
  set_tests_properties(qaf_folders.seeds_current PROPERTIES LABELS "qaf;qaf_folders")
endif()
