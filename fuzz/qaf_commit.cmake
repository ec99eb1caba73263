zr_fuzz(NAME qaf_commit SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qaf_commit_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/meta_world.cpp LABELS qaf qaf_commit TIMEOUT 60)
