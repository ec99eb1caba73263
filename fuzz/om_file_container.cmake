zr_fuzz(NAME om_file_container SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/om_file_container_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/om/memory_io.cpp ${PROJECT_SOURCE_DIR}/testkit/om/meta_world.cpp
  LABELS om om_file_container TIMEOUT 60)
