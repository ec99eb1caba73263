#ifndef KELP_ZRXML_ZRXML_PRIVATE_H
#define KELP_ZRXML_ZRXML_PRIVATE_H

#include "kelp/error/error.h"
#include "kelp/zrxml/zrxml.h"

/* The entry-point names in slot order. */
extern const char* const ZRXML__slot_names[ZRXML_SLOT_COUNT];
/* The XML error table, ended by a row of code 0. */
const ERROR_code_message_s* ZRXML__ask_error_table(void);

#endif
