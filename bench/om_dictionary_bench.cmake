zr_bench(NAME om_dictionary_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_dictionary_bench.cpp LIBS kelp zr_testkit_om)
