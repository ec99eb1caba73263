zr_fuzz(NAME cfi_spec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfi_spec_fuzz.cpp)
# The seed replays belong to the file interface's own test run as well.
if(TARGET cfi_spec_replay)
  file(GLOB cfi_spec_seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cfi_spec/*)
  foreach(seed IN LISTS cfi_spec_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.cfi_spec.${seed_name} PROPERTIES LABELS "fuzz;cfi;cfi_spec")
  endforeach()
endif()
