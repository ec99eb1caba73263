zr_bench(NAME om_schema_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_schema_bench.cpp LIBS kelp zr_testkit zr_testkit_om zr_testkit_omfile zr_testkit_partfile)
