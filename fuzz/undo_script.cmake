zr_fuzz(NAME undo_script SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/undo_script.cpp
  ${PROJECT_SOURCE_DIR}/kelp/undo/undo_model.cpp)
