zr_bench(NAME mach_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mach_bench.cpp)
