zr_fuzz(NAME cfi_dirmap_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfi_dirmap_fuzz.cpp
  LABELS cfi cfi_files)
