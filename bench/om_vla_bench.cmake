zr_bench(NAME om_vla_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_vla_bench.cpp LIBS kelp zr_testkit_om)
