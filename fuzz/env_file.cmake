zr_fuzz(NAME env_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/env_file.cpp)
# The seeds include each other through $ENV_FUZZ_CORPUS, the seed directory's absolute path.
foreach(target env_file_replay env_file_fuzz)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE
      ENV_FILE_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/corpus/env_file")
  endif()
endforeach()
