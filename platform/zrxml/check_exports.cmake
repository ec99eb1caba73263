# cmake -DLIB=<libzrxml.so> -DHEADER=<kelp/zrxml/zrxml.h> -P check_exports.cmake
#
# libzrxml.so exports exactly the entry points of the binder's slot list (slots 0 to 127 in
# order) and XERCES_set_allocator, each under the library's version, and nothing else.
cmake_minimum_required(VERSION 3.25)

file(READ ${HEADER} header)
string(REGEX MATCHALL "X\\(([0-9]+), (XERCES_[A-Za-z0-9_]+)," slots "${header}")
set(WANT_NAMES XERCES_set_allocator)
set(expected_slot 0)
foreach(slot IN LISTS slots)
  string(REGEX MATCH "X\\(([0-9]+), (XERCES_[A-Za-z0-9_]+)," _ "${slot}")
  if(NOT CMAKE_MATCH_1 EQUAL expected_slot)
    message(SEND_ERROR "slot ${expected_slot} expected, found ${CMAKE_MATCH_1} (${CMAKE_MATCH_2})")
  endif()
  list(APPEND WANT_NAMES ${CMAKE_MATCH_2})
  math(EXPR expected_slot "${expected_slot} + 1")
endforeach()
if(NOT expected_slot EQUAL 128)
  message(SEND_ERROR "the slot list has ${expected_slot} entries, not 128")
endif()

set(VERSION ZRXML_1)
set(EXACT ON)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/check_exports.cmake)
list(LENGTH names count)
message(STATUS "${count} names exported")
