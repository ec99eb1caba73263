# cmake -DLIB=<libzrmath.so> -DHOST=<zrmath_c_host> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
# libzrmath.so exports its operations under plain C names and the four data blocks as data,
# hides its private functions, needs libkelp.so.1, and a position-dependent host takes the data
# blocks by copy relocation.
foreach(tool nm readelf)
  find_program(${tool}_exe ${tool})
  if(NOT ${tool}_exe)
    message(FATAL_ERROR "${tool} not found: install the Debian package binutils")
  endif()
endforeach()

execute_process(COMMAND ${nm_exe} -D --defined-only ${LIB} OUTPUT_VARIABLE out
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D --defined-only ${LIB} failed")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(functions)
set(data)
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]* +([A-Za-z]) +([^@ ]+)")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    list(APPEND names ${name})
    if(kind STREQUAL "T")
      list(APPEND functions ${name})
    elseif(kind STREQUAL "B" OR kind STREQUAL "D")
      list(APPEND data ${name})
    endif()
  endif()
endforeach()

foreach(want
    VEC3_unitize VEC3_is_parallel VEC3_is_perpendicular VEC3_ask_perpendicular
    VEC3_angle_between VEC3_make_trihedral
    MTX3_is_ortho_normal MTX3_is_equal MTX3_is_identity MTX3_init MTX3_init_y_z MTX3_init_x_y_z
    MTX3_init_x MTX3_init_z MTX3_init_no_check MTX3_init_roll_pitch_yaw MTX3_rot_about_axis
    MTX3_ask_roll_pitch_yaw MTX3_ask_all_roll_pitch_yaw MTX3_ortho_normalize MTX3_multiply
    MTX3_multiply_t
    sys10 sys21 sys22 b120a EQ_ask_number_tolerance EQ_ask_length_tolerance
    EQ_ask_length_squared_tolerance ACOM_ask_MEC ACOM_ask_MESW ACOM_ask_application
    ACOM_set_application ACOM_ask_name_display_char_size ACOM_set_name_display_char_size
    ACOM_ask_ever_any_hatching ACOM_set_ever_any_hatching DISPLAY_ask_system_color
    DISPLAY_set_system_color DISPLAY_ask_view_of_last_cursor DISPLAY_set_view_of_last_cursor
    PX_ask_default_face_grid_counts PX_set_default_face_grid_counts VARN_in_batch invarn cu0007
    cu0008 pxsfac_read_psug v6051 mapvaw map11 mapvwa map10 mappaw map13 m511 mappwa map12
    map22 map23 h053 MCS_register_display_fn d7390 d7391 d7392 a406
    MTX4_multiply MTX4_multiply_t MTX4_fixup MTX4_is_ortho_normal MTX4_ortho_normalize
    MTX4_invert MTX4_is_equal MTX4_is_equal_transform MTX4_is_identity MTX4_scaling
    MTX4_rotation MTX4_mirror MTX4_csys_to_csys ludcmp_a lubksb_a
    h014 h016 h015 h015a h017 h018
    h805 h806 h809 h804 h000 h002 h006 h0062 h0063 h0065 h0005 h010 h009 h012
    h003 h004 h013 h099 h100 h110 h200 h206 h301 h923 h924)
  if(NOT want IN_LIST functions)
    message(SEND_ERROR "not exported as a function: ${want}")
  endif()
endforeach()
foreach(want acom pxsfac spint srfc1)
  if(NOT want IN_LIST data)
    message(SEND_ERROR "not exported as a data object: ${want}")
  endif()
endforeach()
foreach(name IN LISTS names)
  if(name STREQUAL "MTX3_fixup" OR name MATCHES "^(MTX3__|MTX4__|VEC3__|ACOM__)")
    message(SEND_ERROR "private name exported: ${name}")
  elseif(name MATCHES "^_Z")
    # A C++-mangled name: a declaration lost extern "C", or a helper lost its hiding.
    message(SEND_ERROR "decorated name exported: ${name}")
  endif()
endforeach()

execute_process(COMMAND ${readelf_exe} -d ${LIB} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dyn MATCHES "\\(NEEDED\\)[^\n]*\\[libkelp\\.so\\.1\\]")
  message(SEND_ERROR "readelf -d ${LIB}: libkelp.so.1 is not needed")
endif()
if(dyn MATCHES "\\(FLAGS\\)[^\n]*SYMBOLIC")
  message(SEND_ERROR "${LIB} is linked -Bsymbolic: a host's copy of acom would not be used")
endif()

if(HOST)
  execute_process(COMMAND ${readelf_exe} -r -W ${HOST} OUTPUT_VARIABLE rel RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT rel MATCHES "R_X86_64_COPY[^\n]* acom")
    message(SEND_ERROR "readelf -r ${HOST}: no copy relocation of acom")
  endif()
endif()
