zr_bench(NAME zriop_kernel_files_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_kernel_files_bench.cpp
  LIBS zriop)
