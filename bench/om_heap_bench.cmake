zr_bench(NAME om_heap_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_heap_bench.cpp)
