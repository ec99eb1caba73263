zr_bench(NAME sm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sm_bench.cpp)
