zr_fuzz(NAME pfedit_container_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pfedit_container_fuzz.cpp LIBS kelp LABELS pfedit TIMEOUT 60)
