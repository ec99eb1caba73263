#ifndef KELP_UISTUBS_UISTUBS_H
#define KELP_UISTUBS_UISTUBS_H

/* Listing-device stubs: the system has no user interface of its own. These entry points
   forward to procedures a host registers, and otherwise write to the standard output or do
   nothing. */

#include <stdarg.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/text/text.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

typedef int (*UISTUBS_line_writer_t)(int length, const char* text);
typedef int (*UISTUBS_text_writer_t)(TEXT_s* text);
typedef void (*UISTUBS_void_fn_t)(void);
typedef void (*UISTUBS_open_fn_t)(void* a, void* b, void* c);
typedef int (*UISTUBS_save_listing_fn_t)(char* name);
typedef void (*UISTUBS_printf_fn_t)(const char* format, va_list args);
typedef void (*UISTUBS_layer_fn_t)(int layer);

/* Replaces all seven; null clears one. */
ZR_EXPORT void UISTUBS_set_list_device_procs(UISTUBS_line_writer_t line_writer,
                                             UISTUBS_text_writer_t text_writer,
                                             UISTUBS_void_fn_t close, UISTUBS_void_fn_t exit,
                                             UISTUBS_open_fn_t open,
                                             UISTUBS_save_listing_fn_t save_listing,
                                             UISTUBS_void_fn_t clear);
ZR_EXPORT void UISTUBS_set_bui_update_ui(UISTUBS_void_fn_t refresh,
                                         UISTUBS_layer_fn_t layer_refresh,
                                         UISTUBS_void_fn_t wcs_refresh);
ZR_EXPORT void listUIprintf_register(UISTUBS_printf_fn_t fn);
ZR_EXPORT void listUIprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* text holds *length characters (a Fortran-style character argument). */
ZR_EXPORT void g514(const int* length, const int* text, int* result);
ZR_EXPORT void LISTUI_add_iti_line(TEXT_s* text);
ZR_EXPORT void LISTUI_open(void* a, void* b, void* c);
ZR_EXPORT void LISTUI_close(void);
ZR_EXPORT void LISTUI_exit(void);
ZR_EXPORT void listUIclear(void);
ZR_EXPORT int listUIsaveListing(char* name);
ZR_EXPORT void bui_ftn_update_ui(void);
ZR_EXPORT void UISTUBS_bui_update_wcs(void);
ZR_EXPORT void bui_ftn_work_layer_update_ui(const int* layer);
ZR_EXPORT void LISTUI_set_uf_lwin_open(bool open);
ZR_EXPORT bool LISTUI_ask_uf_lwin_open(void);

/* The defaults a fresh process has: the standard-output line and text writers. */
ZR_EXPORT int UISTUBS_default_line_writer(int length, const char* text);
ZR_EXPORT int UISTUBS_default_text_writer(TEXT_s* text);

ZR_END_C

#endif
