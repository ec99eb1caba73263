zr_bench(NAME sm_marks_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sm_marks_bench.cpp)
