zr_fuzz(NAME zriop_xt_uri SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zriop_xt_uri_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/testkit/partdata/partdata.cpp
  ${PROJECT_SOURCE_DIR}/testkit/schemas/opl_schemas.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/omfile.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/meta_order.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/hand_coded.cpp ${PROJECT_SOURCE_DIR}/testkit/omfile/schema_file.cpp
  ${PROJECT_SOURCE_DIR}/testkit/omfile/collections.cpp ${PROJECT_SOURCE_DIR}/testkit/partfile/partfile.cpp
  LIBS zriop LABELS zriop zriop_plmxml TIMEOUT 60)
