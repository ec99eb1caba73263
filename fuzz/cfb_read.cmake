zr_fuzz(NAME cfb_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfb_read_fuzz.cpp LIBS kelp LABELS cfb)
