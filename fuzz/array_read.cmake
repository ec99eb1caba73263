zr_fuzz(NAME array_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/array_read_fuzz.cpp)
# The seed replays belong to the arrays' own test run as well.
if(TARGET array_read_replay)
  file(GLOB array_read_seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/array_read/*)
  foreach(seed IN LISTS array_read_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.array_read.${seed_name} PROPERTIES LABELS "fuzz;array")
  endforeach()
endif()
