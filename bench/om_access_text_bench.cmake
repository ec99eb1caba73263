zr_bench(NAME om_access_text_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_access_text_bench.cpp LIBS kelp zr_testkit_om)
