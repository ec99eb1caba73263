zr_bench(NAME cfi_channel_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfi_channel_bench.cpp LIBS kelp)
