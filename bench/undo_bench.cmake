zr_bench(NAME undo_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/undo_bench.cpp)
