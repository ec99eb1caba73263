zr_fuzz(NAME mach_convert SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mach_convert.cpp)
