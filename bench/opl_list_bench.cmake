zr_bench(NAME opl_list_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/opl_list_bench.cpp
  LIBS kelp zr_testkit zr_testkit_om zr_testkit_partfile zr_testkit_schemas)
