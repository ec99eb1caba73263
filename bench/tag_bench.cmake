zr_bench(NAME tag_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tag_bench.cpp)
