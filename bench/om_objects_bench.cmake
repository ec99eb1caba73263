zr_bench(NAME om_objects_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_objects_bench.cpp LIBS kelp zr_testkit_om)
