zr_fuzz(NAME qaf_metadata SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qaf_metadata_fuzz.cpp
  LABELS qaf qaf_folders TIMEOUT 60)
# The XML library is loaded at run time from the build's library directory.
foreach(target IN ITEMS qaf_metadata_fuzz qaf_metadata_replay)
  if(TARGET ${target})
    add_dependencies(${target} zrxml)
    target_compile_definitions(${target} PRIVATE ZRXML_LIB_DIR="$<TARGET_FILE_DIR:zrxml>")
  endif()
endforeach()

# The seeds, written out by hand by a script, and a check that the committed ones are what it
# writes now.
if(ZR_TESTS)
  add_test(NAME qaf_metadata.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && /usr/bin/python3 \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/qaf_metadata_seeds
      ${CMAKE_CURRENT_SOURCE_DIR}/make_qaf_metadata_seeds.py
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/qaf_metadata)
  set_tests_properties(qaf_metadata.seeds_current PROPERTIES LABELS "qaf;qaf_folders")
endif()
