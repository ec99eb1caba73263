// Schema "S" 1 of the object-record decoder's tests and fuzz target: one class per group of
// value kinds, made in the booted meta world.
//   S_nums under OM_object: one attribute of each number type, a fixed int array, a date;
//   S_part under OM_subobject: an int and a sub-object pointer to another S_part;
//   S_refs under OM_tagged_object: a function, a sub-object, plain, shared and UTF-8 strings,
//     int and pointer arrays, a pointer and a tag;
//   S_opt under OM_object: an int and optional int and pointer-array attributes;
//   S_more under OM_object: a kernel tag (a filing type) and a link set;
//   S_words under OM_object: an array of UTF-8 strings.
#ifndef TESTKIT_OM_RECORD_SCHEMA_H
#define TESTKIT_OM_RECORD_SCHEMA_H

#include <string>
#include <vector>

#include "kelp/om/dictionary/om_io.h"

namespace testkit::om {

struct RecordSchema {
  int nums = 0, part = 0, refs = 0, opt = 0, more = 0, words = 0;
};

// Makes the schema and initialises its classes.
RecordSchema make_record_schema();

// A read function for the kernel tag (type 17), as the part reader registers one: body and entity
// (ints), entity type (short) through the typed items; the entity goes into the field. Each value
// read is added to *kernel_tag_reads as "offset: body entity type" when it is set.
extern std::vector<std::string>* kernel_tag_reads;
void read_kernel_tag(const OM_object_s* object, int offset, void* field,
                     OM_read_typed_item_fn_t item, void* state);

// Schema "MF" 1 of the files that hold one set or map (testkit/omfile/collections.h): the class
// MF_thing under OM_tagged_object with one int "n", and the host functions "mf_lookup" (an int
// key against a thing) and "mf_object" (a thing against a thing) that order things by n, as a
// tree set of things names them.
struct CollectionThings {
  int thing = 0;  // class id
  int n = 0;      // attribute id
};
CollectionThings make_collection_things();

}  // namespace testkit::om

#endif
