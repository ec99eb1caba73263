#ifndef KELP_OM_OM_IO_PRIVATE_H
#define KELP_OM_OM_IO_PRIVATE_H

/* Inside the library only: the object manager's own use of the filing-function table and of the
   reader settings. */

#include "kelp/om/dictionary/om_io.h"

/* Code of a filing call for a type that has no function of that kind. */
#define OM__code_no_filing_function 580095
/* Code of a filing operation on a type outside 12 to 19. */
#define OM__code_bad_filing_type 580029
/* The object manager's non-specific code, raised for a direction OM_unix_open does not know. */
#define OM__code_bad_io_option 580504

ZR_BEGIN_C

/* Empties all sixteen slots; part of the object manager's boot. */
void OM__clear_filing_fns(void);
/* Call the type's write or read function. With checking on, a type outside 12 to 19 and an
   empty slot are assertion failures; either always raises (580029, 580095) rather than call
   through an empty slot. */
void OM__call_filing_write_fn(int type, const void* value, OM_filing_put_fn_t put,
                              void* put_data);
void OM__call_filing_read_fn(int type, const OM_object_s* object, int offset, void* field,
                             OM_read_typed_item_fn_t read_item, void* reader_state);

/* The installed convert-objects function, or NULL. */
OM_convert_objects_fn_t OM__ask_convert_objects_fn(void);

ZR_END_C

#endif
