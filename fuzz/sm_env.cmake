zr_fuzz(NAME sm_env SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sm_env.cpp)
