zr_fuzz(NAME cgm_drawing SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cgm_drawing_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/meta_world.cpp ${PROJECT_SOURCE_DIR}/testkit/cfb_builder.cpp
  LABELS cgm qaf TIMEOUT 60)
# The XML library of the folders' metadata is loaded at run time from the build's library
# directory.
foreach(target IN ITEMS cgm_drawing_fuzz cgm_drawing_replay)
  if(TARGET ${target})
    add_dependencies(${target} zrxml)
    target_compile_definitions(${target} PRIVATE ZRXML_LIB_DIR="$<TARGET_FILE_DIR:zrxml>")
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endforeach()

# The seeds, written by Python's zlib, and a check that the committed ones are what the script
# writes now.
if(ZR_TESTS)
  add_test(NAME cgm_drawing.seeds_current
    COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && /usr/bin/python3 \"$2\" \"$1\" && diff -r \"$1\" \"$3\""
      sh ${CMAKE_CURRENT_BINARY_DIR}/cgm_drawing_seeds
      ${CMAKE_CURRENT_SOURCE_DIR}/make_cgm_drawing_seeds.py
      ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cgm_drawing)
  set_tests_properties(cgm_drawing.seeds_current PROPERTIES LABELS "cgm;qaf")
endif()
