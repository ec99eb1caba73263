zr_bench(NAME om_oset_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_oset_bench.cpp LIBS kelp zr_testkit_om)
