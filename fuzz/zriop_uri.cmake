zr_fuzz(NAME zriop_uri SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_uri_fuzz.cpp LIBS zriop
  LABELS zriop zriop_startup)
