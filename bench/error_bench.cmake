zr_bench(NAME error_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/error_bench.cpp)
