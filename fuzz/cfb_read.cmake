zr_fuzz(NAME cfb_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfb_read_fuzz.cpp LIBS kelp)
# The seed replays belong to the engine's own test run as well.
if(TARGET cfb_read_replay)
  file(GLOB cfb_read_seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cfb_read/*)
  foreach(seed IN LISTS cfb_read_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.cfb_read.${seed_name} PROPERTIES LABELS "fuzz;cfb")
  endforeach()
endif()
