zr_bench(NAME om_file_read_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_file_read_bench.cpp LIBS kelp zr_testkit_om zr_testkit_omfile)
