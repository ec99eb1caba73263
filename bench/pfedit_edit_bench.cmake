zr_bench(NAME pfedit_edit_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pfedit_edit_bench.cpp
  LIBS kelp zr_testkit_partfile zr_testkit_omfile)
