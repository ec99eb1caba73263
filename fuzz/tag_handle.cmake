zr_fuzz(NAME tag_handle SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tag_handle_fuzz.cpp
  LABELS tag om tag_core)
