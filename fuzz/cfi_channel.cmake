zr_fuzz(NAME cfi_channel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cfi_channel_fuzz.cpp
  LABELS cfi cfi_channel)
