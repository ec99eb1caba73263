zr_bench(NAME cgm_compress_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cgm_compress_bench.cpp
  LIBS kelp)
