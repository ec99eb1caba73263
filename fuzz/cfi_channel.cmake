zr_fuzz(NAME cfi_channel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfi_channel_fuzz.cpp)
# The seed replays belong to the file interface's own test run as well.
if(TARGET cfi_channel_replay)
  file(GLOB cfi_channel_seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cfi_channel/*)
  foreach(seed IN LISTS cfi_channel_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.cfi_channel.${seed_name} PROPERTIES LABELS "fuzz;cfi;cfi_channel")
  endforeach()
endif()
