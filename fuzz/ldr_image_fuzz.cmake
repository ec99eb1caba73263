zr_fuzz(NAME ldr_image SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ldr_image_fuzz.cpp LABELS ldr)
