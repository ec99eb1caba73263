zr_bench(NAME om_boot_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_boot_bench.cpp LIBS kelp zr_testkit_om)
