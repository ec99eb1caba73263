zr_bench(NAME om_check_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_check_bench.cpp LIBS kelp zr_testkit_om)
