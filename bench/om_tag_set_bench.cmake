zr_bench(NAME om_tag_set_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_tag_set_bench.cpp LIBS kelp zr_testkit_om)
