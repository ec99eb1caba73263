zr_bench(NAME om_undo_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_undo_bench.cpp)
