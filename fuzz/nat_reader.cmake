zr_fuzz(NAME nat_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nat_reader_fuzz.cpp LABELS nat)
