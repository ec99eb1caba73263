zr_fuzz(NAME elf_debuglink SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/elf_debuglink.cpp)
