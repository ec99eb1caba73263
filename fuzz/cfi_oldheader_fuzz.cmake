zr_fuzz(NAME cfi_oldheader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfi_oldheader_fuzz.cpp)
# The seed replays belong to the file interface's own test run as well.
if(TARGET cfi_oldheader_fuzz_replay)
  file(GLOB cfi_oldheader_seeds CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cfi_oldheader_fuzz/*)
  foreach(seed IN LISTS cfi_oldheader_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.cfi_oldheader_fuzz.${seed_name} PROPERTIES
      LABELS "fuzz;cfi;cfi_files")
  endforeach()
endif()
