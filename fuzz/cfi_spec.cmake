zr_fuzz(NAME cfi_spec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfi_spec_fuzz.cpp LABELS cfi cfi_spec)
