zr_fuzz(NAME cgm_uncompress SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cgm_uncompress_fuzz.cpp
  LIBS kelp LABELS cgm)
