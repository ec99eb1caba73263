zr_fuzz(NAME error_raise SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/error_raise.cpp)
