# cmake -DLIB=<libkelp.so> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
# The storage managers' entry points are exported under plain C names; their private functions
# are not.
find_program(NM nm)
if(NOT NM)
  message(FATAL_ERROR "nm not found: install the Debian package binutils")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D --defined-only ${LIB} failed")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]* +[A-Za-z] +([^@ ]+)")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()

foreach(want
    SM_init SM_exit SM_init_module SM_exit_module SM_change_error_handler SM_ask_option
    SM_set_option SM_create_area SM_free_area SM_free_all_in_area SM_enable_general_free
    SM_ask_area_name SM_ask_bsm_pool SM_next_area SM_start_resource_tracking
    SM_stop_resource_tracking SM_ask_resource_tracking SM_ask_tracking_allowed
    SM_area_forbid_tracking SM_alloc SM_alloc_persistent SM_alloc_in_area SM_calloc
    SM_calloc_persistent SM_calloc_in_area SM_memalign SM_realloc SM_realloc_persistent
    SM_realloc_in_area SM_crealloc SM_crealloc_persistent SM_crealloc_in_area
    SM_copy_to_area SM_move_to_area SM_free SM_free_in_area SM_attach_to_same_mark SM_length
    SM_ask_type SM_ask_area SM_is_transient SM_validate SM_validate_all SM_set_check_on_free
    SM_ask_check_on_free SM_custom_print_statistics SM_lprint_top_allocators_in_area
    BSM_init_module BSM_exit_module BSM_create_pool BSM_free_pool BSM_ask_pool_name
    BSM_next_pool BSM_ask_pool_statistics BSM_ask_statistics BSM_reset_watermark BSM_alloc
    BSM_alloc_block BSM_pool_alloc BSM_pool_alloc_block BSM_free BSM_pool_locate
    BSM_valid_address BSM_pool_init_iterator BSM_pool_next_iterator BSM_pool_free_rest
    BSM_ask_block_size BSM_os_alloc BSM_os_free BSM_register_out_of_memory_handler
    BSM_unregister_out_of_memory_handler BSM_register_monitor BSM_set_low_memory_threshold
    BSM_register_low_memory_handler BSM_lock_low_memory_handling BSM_check_for_low_memory
    BSM_custom_print_statistics)
  if(NOT want IN_LIST names)
    message(SEND_ERROR "not exported: ${want}")
  endif()
endforeach()
foreach(name IN LISTS names)
  if(name MATCHES "^(SM__|BSM__)")
    message(SEND_ERROR "private name exported: ${name}")
  elseif(name MATCHES "^_ZL?[0-9]+(SM_|BSM_)")
    message(SEND_ERROR "decorated name exported: ${name}")
  endif()
endforeach()
