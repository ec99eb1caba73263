zr_fuzz(NAME nat_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nat_reader_fuzz.cpp)
# The seed replays belong to the translation files' own test run as well.
if(TARGET nat_reader_replay)
  file(GLOB nat_reader_seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/nat_reader/*)
  foreach(seed IN LISTS nat_reader_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.nat_reader.${seed_name} PROPERTIES LABELS "fuzz;nat")
  endforeach()
endif()
