zr_bench(NAME om_btree_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_btree_bench.cpp LIBS kelp zr_testkit_om)
