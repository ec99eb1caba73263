zr_bench(NAME om_access_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_access_bench.cpp LIBS kelp zr_testkit_om)
