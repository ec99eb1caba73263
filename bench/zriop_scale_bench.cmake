# Kit parts and the stand-in kernel exist only in builds with the tests.
if(ZR_TESTS)
  zr_bench(NAME zriop_scale_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/zriop_scale_bench.cpp
    LIBS zriop zr_testkit_partdata zrtestkernel)
endif()
