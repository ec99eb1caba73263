# What `cmake --install` gives a host: the shared libraries (versioned, with their links), the
# example program zriop-dump in bin/, the public headers under include/ on the paths the sources
# use, a CMake package (kelp::kelp, kelp::zrmath, kelp::zrxml, kelp::zriop, kelp::zriop_thin)
# and pkg-config files. Every path in the package and the pkg-config files is relative to where
# they lie, so an installed tree can be moved.
include(CMakePackageConfigHelpers)
file(RELATIVE_PATH zr_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

set(zr_installed_libraries)
foreach(lib IN LISTS ZR_DELIVERABLES ITEMS zrxml zriop_thin)
  if(TARGET ${lib})
    list(APPEND zr_installed_libraries ${lib})
  endif()
endforeach()

install(TARGETS ${zr_installed_libraries} EXPORT kelpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The example host, beside the libraries: bin/zriop-dump finds lib/libzriop.so.1 wherever the
# tree is moved.
set(zr_installed_programs)
if(TARGET zriop-dump)
  set_target_properties(zriop-dump PROPERTIES
    INSTALL_RPATH "$ORIGIN/${zr_bin_to_lib}")
  install(TARGETS zriop-dump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND zr_installed_programs zriop-dump)
endif()
# What `cmake --install` needs built, and no more: scripts/example builds it.
add_custom_target(zr_installed DEPENDS ${zr_installed_libraries} ${zr_installed_programs})

# A module's public header is the one named after its folder (kelp/sm/sm.h, zrmath/zrmath.h);
# the others that declare exported functions are listed (the host test checks that every
# exported function is declared in one). Private headers, test helpers and generated tables stay
# in the source tree.
set(zr_public_headers kelp/zr_export.h kelp/sm/bsm.h kelp/sm/smarea.h kelp/om/dictionary/om_meta.h
  kelp/tag/tag_groups.h
  kelp/om/dictionary/om_class.h
  kelp/om/dictionary/om_schema.h
  kelp/om/dictionary/om_layout.h kelp/om/heap/om_delete.h kelp/om/access/om_opt_att.h kelp/om/access/om_pointer.h
  kelp/om/methods/om_methodic.h
  kelp/om/methods/om_descriptor.h kelp/om/dictionary/om_io.h kelp/om/file/om_read.h kelp/conv/conv_convert.h
  kelp/conv/conv_classes.h kelp/om/dictionary/om_boot.h
  kelp/om/access/om_access.h kelp/om/dictionary/om_class_queries.h
  kelp/om/refs/om_stub.h kelp/om/refs/om_file_history.h kelp/om/refs/om_link_set.h kelp/om/access/om_tag_access.h
  kelp/om/maps/om_init.h kelp/om/maps/om_class_init.h kelp/om/maps/om_maps_schema.h
  kelp/om/maps/om_basic_schema.h kelp/om/maps/om_resolve_rule_schema.h kelp/om/maps/om_map.h
  kelp/om/refs/om_reference.h kelp/om/refs/om_ref_handlers.h kelp/om/check/om_print.h kelp/om/refs/om_special_tag.h
  kelp/om/dictionary/om_schema_conversion.h kelp/conv/conv_compare.h
  zriop/zriop_qb.h zriop/zriop_context.h zriop/thin/zriop_thin.h
  kelp/qaf/classes/qaf_schema.h kelp/qaf/qaf_classes.h
  kelp/om/check/om_reports.h
  kelp/om/sets/om_set.h kelp/om/sets/om_oset.h kelp/om/access/om_value_limits.h kelp/om/sets/om_hash_set.h
  kelp/om/sets/om_b2tree_set.h kelp/om/refs/om_copy.h kelp/om/sets/om_tag_set.h kelp/om/file/om_codeset.h
  kelp/om/refs/om_xfer.h kelp/om/dictionary/om_root.h kelp/om/refs/om_save_audit.h
  kelp/om/maps/om_rog.h kelp/om/maps/om_auto_set.h kelp/om/maps/om_one2many.h
  kelp/om/maps/om_tag_set_class.h kelp/om/maps/om_resolve_rule.h)
foreach(top IN ITEMS kelp zrmath zriop)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${top}/${top}.h)
    list(APPEND zr_public_headers ${top}/${top}.h)
  endif()
  file(GLOB module_dirs LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${top}
    ${PROJECT_SOURCE_DIR}/${top}/*)
  foreach(dir IN LISTS module_dirs)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${top}/${dir}/${dir}.h)
      list(APPEND zr_public_headers ${top}/${dir}/${dir}.h)
    endif()
  endforeach()
endforeach()
list(SORT zr_public_headers)
foreach(header IN LISTS zr_public_headers)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
endforeach()
# The host test checks the installed headers against this list.
string(REPLACE ";" "\n" zr_public_header_text "${zr_public_headers}")
file(WRITE ${PROJECT_BINARY_DIR}/public_headers.txt "${zr_public_header_text}\n")

set(zr_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kelp)
install(EXPORT kelpTargets NAMESPACE kelp:: DESTINATION ${zr_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelpConfig.cmake INSTALL_DESTINATION ${zr_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelpConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelpConfig.cmake ${PROJECT_BINARY_DIR}/kelpConfigVersion.cmake
  DESTINATION ${zr_cmake_dir})

# pkg-config files: kelp.pc, and one per library a host links besides (zrmath.pc requires
# kelp). libzrxml is loaded at run time by ZRXML_init and is never linked, so it has none.
file(RELATIVE_PATH zr_pc_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" zr_pc_prefix "${zr_pc_prefix}")
string(REPLACE ";" " " zr_pc_link_options "${ZR_SANITIZER_LINK_OPTIONS}")
function(zr_pkg_config lib description requires)
  set(PC_NAME ${lib})
  set(PC_DESCRIPTION "${description}")
  if(requires)
    set(PC_REQUIRES "Requires: ${requires}\n")
  endif()
  string(STRIP "-L\${libdir} -l${lib} ${zr_pc_link_options}" PC_LIBS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kelp.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
zr_pkg_config(kelp "Reader of native CAD part files: system services, file interface, part files" "")
if(TARGET zrmath)
  zr_pkg_config(zrmath "Math library of the part-file reader" "kelp = ${PROJECT_VERSION}")
endif()
# libzriop holds everything it needs itself: a host links it alone.
if(TARGET zriop)
  zr_pkg_config(zriop "Part reader's interface for a host (full build)" "")
endif()
# The thin build takes the lower subsystems and the matrices from the libraries beside it.
if(TARGET zriop_thin)
  zr_pkg_config(zriop_thin "Part reader's interface for a host (thin build)"
    "kelp = ${PROJECT_VERSION}, zrmath = ${PROJECT_VERSION}")
endif()
