zr_fuzz(NAME zrxml_parse_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zrxml_parse_fuzz.cpp LIBS zrxml)
# The seed replays belong to the XML library's own test run as well.
if(TARGET zrxml_parse_fuzz_replay)
  file(GLOB zrxml_parse_seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/zrxml_parse_fuzz/*)
  foreach(seed IN LISTS zrxml_parse_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.zrxml_parse_fuzz.${seed_name} PROPERTIES LABELS "fuzz;zrxml")
  endforeach()
endif()
