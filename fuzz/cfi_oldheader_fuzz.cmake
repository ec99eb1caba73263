zr_fuzz(NAME cfi_oldheader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfi_oldheader_fuzz.cpp
  LABELS cfi cfi_files)
