zr_fuzz(NAME text_codeset SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_codeset.cpp)
