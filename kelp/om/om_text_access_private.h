#ifndef KELP_OM_OM_TEXT_ACCESS_PRIVATE_H
#define KELP_OM_OM_TEXT_ACCESS_PRIVATE_H

/* Inside the library only: what the string and text families share. */

#include "kelp/om/om.h"

/* Refused: an attribute that is not of the family's string type. */
#define OM__code_not_string 580052

/* Attributes of this property hold strings shared through the world's tables. */
#define OM_interned_string_property 0x20000000

#endif
