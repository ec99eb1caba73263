#ifndef KELP_CFI_CFI_PRIVATE_H
#define KELP_CFI_CFI_PRIVATE_H

/* Inside the file interface only. */

#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"

#define CFI__NUM_FILE_TYPES 213
/* A component is never longer than this, whatever the limit. */
#define CFI__MAX_COMPONENT 260
/* Structured-storage failures: public 1021001 to 1021514, ier -1001 to -1514. */
#define CFI__SS_IER_FIRST (-1001)
#define CFI__SS_IER_LAST (-1514)

/* A row of the file-type table; the texts are NUL-padded. */
struct CFI__file_type_s {
  char code[10];
  char extension[12]; /* upper case, without the dot */
  unsigned char kind; /* CFI_file_kind_t */
  char full_extension[12];
  char description[33];
};
extern const CFI__file_type_s CFI__file_types[CFI__NUM_FILE_TYPES];

/* The part of the file interface's process-wide state that file specifications read. The start
   of the file interface fills it from the environment. */
struct CFI__state_s {
  std::string default_directory[6]; /* 0 temporary directory, 1 current, 2 and 3 the prefix
                                       directories, 4 global, 5 printer */
  char prefix_char[2] = {'$', '!'};
  unsigned options = CFI_OPTION_INITIALISED;
  int component_limit = 128;
  int spec_limit = 256;
  bool character_checking = true;
  int multibyte = -1; /* -1 until the first parse looks at MB_CHARS */
  /* ZRII_MACHINE_FORMAT as the start read it (empty: none), so that the opens and closes of
     machine-dependent files, every part file among them, do not translate it each time. */
  std::string machine_format;
  bool machine_format_read = false;
  bool directories_set_up = false;
  CFI_udsetspec_fn_t replacement = nullptr;
};
CFI__state_s& CFI__state();
/* Back to the state of a fresh process (tests). */
void CFI__reset_state();
/* Decides the multibyte setting on first use; true when MB_CHARS was set. */
bool CFI__multibyte();
/* Reads ZRII_MACHINE_FORMAT again (the start does); the value kept, NULL when unset or empty. */
const char* CFI__read_machine_format();

/* Status conversions. */
/* The public code of an ier: 0 for 0 or above, else 1020000 - ier. Under checking an ier below
   -188 outside the structured-storage range is an assertion naming the variable. */
int CFI__public_code(const char* file, int line, const char* variable, int ier);
#define CFI__PUBLIC(ier) CFI__public_code(__FILE__, __LINE__, "ier", (ier))
/* The ier of a system error number; an unknown one is -59, remembered and logged (a note with
   file and line the first six times, then a plain log line). Non-negative input unchanged. */
int CFI__errno_to_ier(const char* file, int line, int error);
#define CFI__ERRNO(error) CFI__errno_to_ier(__FILE__, __LINE__, (error))
int CFI__ask_last_system_error();
/* The status of a by-reference entry point for a public code: 1020001 to 1020188 become
   1020000 - code, anything else (0, and the codes of 1020189 and above) passes unchanged. */
int CFI__status_of_public(int code);
/* Registers the code table for 1020000 to 1024999 and the out-of-memory codes, once. Called
   by the start of the file interface. */
void CFI__register_error_table();
/* The table the decoder searches, ended by a row whose code is 0. */
const ERROR_code_message_s* CFI__ask_error_table();

/* File types. */
/* Builds the sorted extension index (once; lookups build it when needed). */
void CFI__build_extension_index();
/* The index entries in order, and their count. */
const int* CFI__ask_extension_index(int* count);
/* The type a URI names, 0 when name is no URI; raises 1020201 for an unrecognised one. */
int CFI__file_type_of_uri(const char* name);

/* Wildcard matching of directory listings: "*" any run, "?" one character, other characters
   without regard to case. */
bool CFI__match_wildcard(const char* pattern, const char* name);

#endif
