zr_bench(NAME cfb_read_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfb_read_bench.cpp LIBS kelp)
