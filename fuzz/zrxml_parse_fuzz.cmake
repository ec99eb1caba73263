zr_fuzz(NAME zrxml_parse_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zrxml_parse_fuzz.cpp LIBS zrxml
  LABELS zrxml)
