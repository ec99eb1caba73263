zr_fuzz(NAME ldr_image SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ldr_image_fuzz.cpp)
# The seed replays belong to the loader's own test run as well.
if(TARGET ldr_image_replay)
  file(GLOB ldr_image_seeds CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/ldr_image/*)
  foreach(seed IN LISTS ldr_image_seeds)
    get_filename_component(seed_name ${seed} NAME)
    set_tests_properties(fuzz.ldr_image.${seed_name} PROPERTIES LABELS "fuzz;ldr")
  endforeach()
endif()
