zr_bench(NAME om_sets_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_sets_bench.cpp LIBS kelp zr_testkit_om)
