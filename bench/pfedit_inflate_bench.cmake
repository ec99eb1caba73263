zr_bench(NAME pfedit_inflate_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pfedit_inflate_bench.cpp
  LIBS kelp zr_testkit_partfile)
