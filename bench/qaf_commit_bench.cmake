zr_bench(NAME qaf_commit_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/qaf_commit_bench.cpp LIBS kelp zr_testkit_om)
