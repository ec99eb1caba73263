#ifndef KELP_OM_FILE_OM_CODESET_PRIVATE_H
#define KELP_OM_FILE_OM_CODESET_PRIVATE_H

/* Inside the library only: the translation tables of 8-bit strings between a file's code set
   and the session's, generated into om_codeset_tables.cpp by gen_om_codeset_tables.py. Bytes
   below 0x80 map to themselves; a character the other code set lacks becomes a blank. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

extern const unsigned char OM__codeset_iso8859_5_to_cp1251[256];
extern const unsigned char OM__codeset_cp1251_to_iso8859_5[256];
extern const unsigned char OM__codeset_iso8859_7_to_cp1253[256];
extern const unsigned char OM__codeset_cp1253_to_iso8859_7[256];

ZR_END_C

#endif
