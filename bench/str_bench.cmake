zr_bench(NAME str_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/str_bench.cpp)
