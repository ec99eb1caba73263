# The 4x4 inverse, with the one scratch block of the decomposition per call, against Eigen's.
find_package(Eigen3 3.3 NO_MODULE QUIET)
if(Eigen3_FOUND)
  zr_bench(NAME zrmath_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/zrmath_bench.cpp
    LIBS zrmath Eigen3::Eigen)
else()
  message(WARNING "Eigen3 not found: install the Debian package libeigen3-dev; "
    "zrmath_bench is not built")
endif()
