#ifndef KELP_OM_FILE_OM_FILE_RECORD_PRIVATE_H
#define KELP_OM_FILE_OM_FILE_RECORD_PRIVATE_H

/* Inside the library only: the object-record decoder of the object-file reader.

   The loader positions the main buffer at an object's record (base + its offset-table value),
   makes the object in the class its entry chose, and hands both to OM__read_object_record. The
   decoder walks the entry's record plan and fills the object's fields: numbers, logicals,
   characters, dates and functions at once; strings, arrays, sub-objects and optional-attribute
   holders by making them, nested to any depth through a stack of frames in the heap, so that
   the C++ stack does not grow with the nesting; filing-type values through the registered read
   functions.

   References are not bound here. A field that refers to another object, by pointer or by tag,
   is left NULL (0 for a tag) and handed to the loader through the sink with its object index:
   0 to N-1 an object of this file, N to N+X-1 external reference index - N. The loader binds
   such a field later through its waiting-field chain, once the object it names exists (or a
   stub for it). Null (-1) and the tombstone (-2) are stored here; a bad index raises, or under
   OM_IGNORE_BAD_POINTERS prints the object, writes a note and leaves the field NULL (0). The
   field addresses handed over stay valid as long as the object, holder or array holding them:
   the decoder never moves what it made.

   What the loader must do with this layer:
     - seek the main buffer to the record and set nothing else: data->current_object is set
       here from the number given (relative compact indices count from it, also inside
       sub-objects and arrays);
     - for each sink->pointer and sink->tag call, bind the field once the target is known;
     - for each sink->tagged call, tag the object after its record: sub_file_id -1 means "from
       the sub-file-id table" (formats other than 3), a positive value is format 3's stored id;
       a format-3 record ending in 0 gives no call, so the object stays untagged;
     - queue every OM_link_set_vla made here for rehashing at the end of the read: they are
       made unhashed (OM__mark_link_set_unhashed) and the sink->link_set call hands each over;
     - on any error, clear every field it has not bound yet: the decoder has already left them
       NULL, so only the loader's own chains need it.

   The texts that the string-conversion and Korean conversion functions give back are
   storage-manager blocks (SM_alloc, SM_string_copy); the decoder frees them with SM_free.

   Record plans live in the entries' record_plan slots, in the read's storage mark. An entry
   whose saved class is not its current one is planned from the schema converter's comparison:
   each saved value lands in the current attribute it was paired with, converted when its type
   changed (numbers, characters and dates only: every other kind raises 580113); a value whose
   attribute is gone is read and dropped, leaving nothing behind; a value whose attribute
   became optional goes into a new holder at the head of the object's holder chain, and the
   holders the record itself holds are chained behind it.

   Formats 2 to 6 code the records of OM_class, OM_attribute and OM_constrained_attribute (and
   their subclasses) by hand, and format 4 those of the root object and its save audit trails and
   entries; the decoder reads them without a plan, from the fields of the object's class, and a
   subclass's own attributes after them as a planned record would hold them. Their indices go to
   the sink with the attribute record of the field they fill (none of them is two-way). A format-4
   save-audit index fills a field that the current schema holds as a sub-object pointer: it must
   name a record of this file of the field's class that no other field owns, else 580044; the
   shared attribute records are never changed for it. */

#include <stdbool.h>
#include <stdint.h>

#include "kelp/om/file/om_file_private.h"

/* Codes the record decoder raises. */
#define OM__code_class_not_known 580063
#define OM__code_function_too_long 580081
#define OM__code_subobject_index 580114
#define OM__code_handle_index 580115
#define OM__code_tagged_subobject 580136
#define OM__code_zero_block 580137
#define OM__code_bad_pointer 580143
#define OM__code_bad_vla_code 580504
#define OM__code_cannot_convert 580113

/* Plan kinds beyond the attribute type codes 0 to 19. */
#define OM__kind_filing -1
#define OM__kind_compact_int 20
#define OM__kind_compact_short 21
#define OM__kind_compact_real 22
#define OM__kind_by_reference 23
#define OM__kind_subobject 24
#define OM__kind_skip 25
#define OM__kind_block_copy 26
#define OM__kind_new_optional 27
#define OM__kind_opt_handle 28

ZR_BEGIN_C

/* Where the references of a record go. Every function may be NULL (the reference is then
   dropped, its field staying NULL or 0). object is the top-level object being read; holder the
   object, holder or array whose field it is; attribute the attribute whose value it is (for
   array elements, the attribute that holds the array). */
typedef struct OM__record_sink_s {
  void* data;
  void (*pointer)(void* data, OM_object_s* object, OM_object_s* holder, void** field,
                  const OM_attribute_s* attribute, long index);
  void (*tag)(void* data, OM_object_s* object, OM_object_s* holder, uint32_t* field,
              const OM_attribute_s* attribute, long index);
  void (*tagged)(void* data, OM_object_s* object, long sub_file_id);
  void (*link_set)(void* data, OM_link_set_vla_s* set);
  /* While an error leaves the record: once for each object, sub-object, holder or array being
     filled, innermost first, with the address of the value that was being read (the values
     from there to the end of holder are not read). */
  void (*failed)(void* data, OM_object_s* holder, char* destination);
  /* Just before the error for a string array of a UTF-8 attribute that holds an array. */
  void (*utf8_corruption)(void* data);
} OM__record_sink_s;

/* One entry of a record plan. */
typedef struct OM__plan_entry_s {
  int kind;
  int offset;      /* of the field in an object of the current class */
  long byte_count; /* block-read kinds: the bytes of the run */
  int count;       /* elements */
  int element_size; /* bytes of one element in the object */
  const OM_attribute_s* attribute;
  bool own_tag; /* the tag of OM_tagged_object: nothing stored */
  /* The saved class's attribute, whose type and properties decide what the file holds. The
     value is read and dropped when offset is -1; when converted it passes through convert (the
     schema converter's function from the saved type to the current one, NULL when the types
     are the same). */
  const OM_attribute_s* file_attribute;
  void (*convert)(int n, const void* old_values, void* new_values);
  bool converted;
} OM__plan_entry_s;

typedef struct OM__record_plan_s {
  int n;
  OM__plan_entry_s entries[];
} OM__record_plan_s;

/* The plan of class entry k (built on first use). 580063 for an entry without a saved class. */
const OM__record_plan_s* OM__plan_class_record(OM_read_data_s* data, int k);

/* Reads the record at the main buffer's position into object, an object of entry k's current
   class numbered object_number in the file. */
void OM__read_object_record(OM_read_data_s* data, int k, OM_object_s* object, long object_number,
                            const OM__record_sink_s* sink);

/* The compact decoders and the reads the filing functions are given. */
int OM__read_compact_int(OM_read_data_s* data);
int OM__read_compact_short(OM_read_data_s* data);
double OM__read_compact_real(OM_read_data_s* data);
/* Plain int32 or the compact form; 64-bit so that a too large index is seen. */
long OM__read_object_index(OM_read_data_s* data, bool opt_handle);
void OM__read_typed_item(void* reader_state, int type, void* destination);

ZR_END_C

#endif
