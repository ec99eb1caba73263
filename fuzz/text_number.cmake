zr_fuzz(NAME text_number SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_number.cpp)
