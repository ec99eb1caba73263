#ifndef KELP_NLM_NLM_H
#define KELP_NLM_NLM_H

/* The national language module: translates the system's message texts through translation
   files named by the environment (ZRII_LANGUAGE_FILE, or a file in the directory
   ZRII_LANGUAGE), counts how often each entry is used and, under checking with a test
   translation loaded, reports texts that have none. Files stay loaded for the process.

   A message text may start with a number prefix, "##" and two digits, which is never shown: it
   is dropped whenever a text comes back untranslated. At checking level 1 or more an
   untranslated text comes back marked with "#" in front. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/cfi/cfi.h" /* LINE, C_LINE */
#include "kelp/zr_export.h"

/* Longest result of the counted-line entry points. */
#define NLM_LINE_MAX 132

/* Debug values, asked and set at checking level 1 or more. */
#define NLM_debug_report 1  /* report untranslated texts (on) */
#define NLM_debug_syslog 2  /* ... to the system log (on) */
#define NLM_debug_term 3    /* ... to the standard output (on) */
#define NLM_debug_note 4    /* ... as notes (off) */
#define NLM_debug_listing 5 /* ... to the listing window (off) */

ZR_BEGIN_C

/* Reads ZRII_NLM_DETECT (checking level 1 or more: "off", "SYSLOG", "TERM", "INFO_WIN") and
   loads the translation file of the environment; file_name is the leaf looked for in
   ZRII_LANGUAGE when ZRII_LANGUAGE_FILE is not set. */
ZR_EXPORT void nat000(const char* file_name);
/* 0 loaded, 1 already loaded (the same path byte for byte), else the reader's negative status
   (-38 for a file that is not a translation file of version 0 to 4). */
ZR_EXPORT int NLM_load_translation_file(const char* path);
/* The translation, or the text itself (after its number prefix), or at checking level 1 or
   more a new persistent "#" followed by it. found may be NULL. */
ZR_EXPORT const char* NLM_translate_string(const char* text, bool* found);
ZR_EXPORT const char* nat110(const char* text);
/* 1 when translated, else 0. Lengths above 132 are taken as 132; out is never longer. */
ZR_EXPORT int nat111(const LINE* in, LINE* out);
ZR_EXPORT void nat100(const LINE* in, LINE* out);
/* length characters of text from offset start into out, at most maximum (at most 132)
   characters; *out_length their count. Negative numbers are taken as 0. */
ZR_EXPORT void nat101(const char* text, const int* start, const int* length, const int* maximum,
                      char* out, int* out_length);
/* The first loaded file's language, "ENGLISH" without one. */
ZR_EXPORT void nat004(C_LINE* out);
ZR_EXPORT void NLM_set_debug_value(int which, bool value);
ZR_EXPORT bool NLM_ask_debug_value(int which);
/* Writes "zrii.hits" in ZRII_LANGUAGE by the mode ZRII_NLMHITS names ("FILE", "TRANS",
   "COUNT", "ALL"). Runs at process exit once a file is loaded. */
ZR_EXPORT void nat060(void);

ZR_END_C

#endif
