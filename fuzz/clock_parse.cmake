zr_fuzz(NAME clock_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clock_parse.cpp)
