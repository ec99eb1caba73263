/* The code sets of 8-bit strings in object-manager files: the session's and the file's, and the
   translation of 8-bit strings between them for the two pairs the object manager knows,
   Cyrillic (file ISO 8859-5, session Windows 1251) and Greek (file ISO 8859-7 of 1987, session
   Windows 1253). Code sets are the values of TEXT_cs_codeset_t. */
#ifndef KELP_OM_OM_CODESET_H
#define KELP_OM_OM_CODESET_H

#include "kelp/text/text.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The session's code set starts not initialised (TEXT_CODESET_NOT_INITIALIZED); asking while it
   is, with checking on, is an assertion failure. */
ZR_EXPORT void OM_set_session_codeset(TEXT_cs_codeset_t codeset);
ZR_EXPORT TEXT_cs_codeset_t OM_ask_session_codeset(void);
/* The code set of the file being read or written; it starts as ASCII. */
ZR_EXPORT void OM_set_file_codeset(TEXT_cs_codeset_t codeset);
ZR_EXPORT TEXT_cs_codeset_t OM_ask_file_codeset(void);

/* Translates the length bytes of chars in place from the file's code set to the session's
   when the pair is one the object manager knows; leaves them alone otherwise. */
ZR_EXPORT void OM_convert_8bit_string_read(char* chars, int length);
/* For a known pair, a new transient block of length + 1 bytes holding the bytes translated from
   the session's code set to the file's and a NUL, which the caller frees; for any other pair
   chars itself, which the caller must not free. */
ZR_EXPORT char* OM_convert_8bit_string_write(char* chars, int length);

ZR_END_C

#endif
