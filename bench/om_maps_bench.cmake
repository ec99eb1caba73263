zr_bench(NAME om_maps_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/om_maps_bench.cpp LIBS kelp zr_testkit_om)
