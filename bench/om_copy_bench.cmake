zr_bench(NAME om_copy_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_copy_bench.cpp LIBS kelp zr_testkit_om)
