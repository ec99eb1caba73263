zr_fuzz(NAME traceback_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/traceback_request.cpp)
