zr_fuzz(NAME qaf_sequence SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qaf_sequence_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/meta_world.cpp LABELS qaf qaf_folders TIMEOUT 60)
# The XML library of the metadata is loaded at run time from the build's library directory.
foreach(target IN ITEMS qaf_sequence_fuzz qaf_sequence_replay)
  if(TARGET ${target})
    add_dependencies(${target} zrxml)
    target_compile_definitions(${target} PRIVATE ZRXML_LIB_DIR="$<TARGET_FILE_DIR:zrxml>")
  endif()
endforeach()
