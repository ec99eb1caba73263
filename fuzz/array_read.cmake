zr_fuzz(NAME array_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/array_read_fuzz.cpp LABELS array)
