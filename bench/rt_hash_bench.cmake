zr_bench(NAME rt_hash_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt_hash_bench.cpp)
