zr_bench(NAME om_stubs_bpm_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_stubs_bpm_bench.cpp LIBS kelp zr_testkit_om)
