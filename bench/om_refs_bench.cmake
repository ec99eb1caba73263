zr_bench(NAME om_refs_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_refs_bench.cpp LIBS kelp zr_testkit_om)
