zr_fuzz(NAME pfedit_container_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pfedit_container_fuzz.cpp
  LIBS kelp)
# The seed replays belong to the part-file reader's own test run as well.
if(TARGET pfedit_container_fuzz_replay)
  file(GLOB pfedit_container_seeds CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/corpus/pfedit_container_fuzz/*)
  foreach(seed IN LISTS pfedit_container_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.pfedit_container_fuzz.${seed_name} PROPERTIES
      LABELS "fuzz;pfedit" TIMEOUT 60)
  endforeach()
endif()
