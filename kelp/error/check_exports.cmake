# cmake -DLIB=<libkelp.so> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
# The error module's entry points are exported under plain C names, its private functions
# are not, and the exception classes' type information is there for hosts to catch.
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

foreach(want ERROR_raise ERROR_vraise ERROR_exception ERROR_severe ERROR_internal
    ERROR_user_abort ERROR_escape ERROR_set_error_suppressor ERROR_set_raise_handler
    ERROR_cancel_raise_handler ERROR_set_debug_handler ERROR_ask_last_error
    ERROR_ask_last_error_sized ERROR_ask_statistics ERROR_reraise_fn ERROR_lprintf
    ERROR_collapse ERROR_assertion_failed ERROR_trace_back CPUTHREAD_init_module
    CPUTHREAD_is_main_thread STR_snprintf STR_vsnprintf
    ERROR_register_decoder_fn ERROR_unregister_decoder_fn ERROR_reset_all_decoder_fns
    ERROR_decode ERROR_decode_in_table ERROR_ask_base ERROR_register_out_of_memory_code
    ERROR_init_module_no_log_file ERROR_init_module ERROR_exit_module ERROR_set_system_log
    ERROR_set_log_file_status ERROR_note ERROR_vnote ERROR_note_traceback
    ERROR_set_assertion_handler ERROR_set_collapse_routine ERROR_log_file_to_stream
    CALLBACK_init CALLBACK_exit CALLBACK_add_reason CALLBACK_add_function CALLBACK_call_list
    CALLBACK_remove_function CALLBACK_remove_function_udata CALLBACK_remove_reason
    _ZTIN3Kez5Error9ExceptionE _ZTIN3Kez5Error8StandardE _ZTIN3Kez5Error6SevereE
    _ZTIN3Kez5Error6SignalE _ZTIN3Kez5Error6EscapeE)
  if(NOT want IN_LIST names)
    message(SEND_ERROR "not exported: ${want}")
  endif()
endforeach()
foreach(name IN LISTS names)
  if(name MATCHES "^(ERROR__|STR__|CALLBACK__)")
    message(SEND_ERROR "private name exported: ${name}")
  elseif(name MATCHES "^_ZL?[0-9]+(ERROR_|CPUTHREAD_|STR_|CALLBACK_)")
    # A C++-mangled free function: its declaration lost extern "C".
    message(SEND_ERROR "decorated name exported: ${name}")
  endif()
endforeach()
