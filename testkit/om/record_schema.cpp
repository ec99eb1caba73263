/*
 * Makes two small schemas through the dictionary's creation calls, one that spreads value kinds
 * over several classes and one with a single class of numbered things. In both, a class gets its
 * attributes first and is initialised afterwards, and the ids are handed back for tests to use.
 * The kernel-tag reader reports what it reads through a list that the caller owns. The two
 * comparison functions share the attribute id that make_collection_things stores, so that function
 * has to run before they are called.
 */
#include "testkit/om/record_schema.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "kelp/om/access/om_access.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_schema.h"

namespace testkit::om {

RecordSchema make_record_schema() {
  RecordSchema s;
  OM_schema_s* schema = OM_create_schema("S", 1);
  const int three[] = {3};
  const int variable[] = {-1};
  s.nums = OM_create_class(schema, OM_object_c, "S_nums");
  for (auto [name, type] : std::vector<std::pair<const char*, int>>{
           {"l", OM_logical_type}, {"c", OM_char_type}, {"s", OM_short_type}, {"i", OM_int_type},
           {"f", OM_float_type}, {"d", OM_double_type}, {"b", OM_byte_type}, {"dt", OM_date_type}})
    OM_create_attribute(s.nums, name, type, 0, nullptr, 0, -1);
  OM_create_attribute(s.nums, "trio", OM_int_type, 1, three, 0, -1);

  s.part = OM_create_class(schema, OM_subobject_c, "S_part");
  OM_create_attribute(s.part, "x", OM_int_type, 0, nullptr, 0, -1);
  // S_part refers to itself, which works because its id exists as soon as the class is created.
  // S_refs uses the same id below, so S_part has to be made before it.
  OM_create_attribute(s.part, "inner", OM_pointer_type, 0, nullptr, OM_subobject_property, s.part);

  s.refs = OM_create_class(schema, OM_tagged_object_c, "S_refs");
  OM_create_attribute(s.refs, "p", OM_pointer_type, 0, nullptr, 0, -1);
  OM_create_attribute(s.refs, "t", OM_tag_type, 0, nullptr, 0, -1);
  OM_create_attribute(s.refs, "sub", OM_pointer_type, 0, nullptr, OM_subobject_property, s.part);
  OM_create_attribute(s.refs, "name", OM_string_type, 0, nullptr, 0, -1);
  OM_create_attribute(s.refs, "shared", OM_string_type, 0, nullptr, 0x20000000, -1);
  OM_create_attribute(s.refs, "wide", OM_string_type, 0, nullptr, OM_utf8_string_property, -1);
  OM_create_attribute(s.refs, "ints", OM_int_type, 1, variable, 0, -1);
  OM_create_attribute(s.refs, "ptrs", OM_pointer_type, 1, variable, 0, -1);
  OM_create_attribute(s.refs, "fn", OM_function_type, 0, nullptr, 0, -1);

  s.opt = OM_create_class(schema, OM_object_c, "S_opt");
  OM_create_attribute(s.opt, "n", OM_int_type, 0, nullptr, 0, -1);
  OM_create_attribute(s.opt, "extra", OM_int_type, 0, nullptr, OM_optional_property, -1);
  OM_create_attribute(s.opt, "many", OM_pointer_type, 1, variable, OM_optional_property, -1);

  s.more = OM_create_class(schema, OM_object_c, "S_more");
  OM_create_attribute(s.more, "kt", OM_ki_tag_type, 0, nullptr, 0, -1);
  OM_create_attribute(s.more, "links", OM_relation_type, 0, nullptr, 0, -1);

  s.words = OM_create_class(schema, OM_object_c, "S_words");
  OM_create_attribute(s.words, "words", OM_string_type, 1, variable, OM_utf8_string_property, -1);
  // Initialising waits until all attributes of all classes are in place.
  for (int id : {s.nums, s.part, s.refs, s.opt, s.more, s.words}) OM_initialise_class(id);
  return s;
}

// Null turns the recording off; the list must outlive the reads while this is set.
std::vector<std::string>* kernel_tag_reads = nullptr;

void read_kernel_tag(const OM_object_s*, int offset, void* field, OM_read_typed_item_fn_t item,
                     void* state) {
  // The widths must fit the item types asked for below: 3 fills an int, 2 a short. The order of
  // the calls is the order of the values in the record.
  int32_t body = 0, entity = 0;
  int16_t type = 0;
  item(state, 3, &body);
  item(state, 3, &entity);
  item(state, 2, &type);
  // Body 5, entity 42 and type 7 read at offset 8 are recorded as "8: 5 42 7".
  if (kernel_tag_reads != nullptr)
    kernel_tag_reads->push_back(std::to_string(offset) + ": " + std::to_string(body) + " " +
                                std::to_string(entity) + " " + std::to_string(type));
  // With a null field the three values are still read and recorded, but not stored.
  if (field != nullptr) std::memcpy(field, &entity, sizeof entity);
}

namespace {

// Attribute id of "n", kept here because the comparison functions have no parameter to receive it.
int thing_n = 0;
int thing_number(const void* thing) { return OM_ask_int(thing, thing_n); }
// Compares rather than subtracts, so that distant values cannot overflow: key 3 against a thing
// with n 5 gives -1. The key is a bare int, not an object.
int mf_lookup(const void* key, const void* member) {
  const int a = *(const int*)key, b = thing_number(member);
  return a < b ? -1 : a > b ? 1 : 0;
}
// Must order things by the same number as mf_lookup, or a search by key would miss members placed
// by this function.
int mf_object(const void* object, const void* member) {
  const int a = thing_number(object), b = thing_number(member);
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

CollectionThings make_collection_things() {
  CollectionThings t;
  OM_schema_s* schema = OM_create_schema("MF", 1);
  t.thing = OM_create_class(schema, OM_tagged_object_c, "MF_thing");
  t.n = OM_create_attribute(t.thing, "n", OM_int_type, 0, nullptr, 0, -1);
  OM_initialise_class(t.thing);
  // Set before the functions are declared, so they find the right attribute from their first call.
  thing_n = t.n;
  OM_declare_function("mf_lookup", (OM_function_fn_t)(void (*)(void))mf_lookup);
  OM_declare_function("mf_object", (OM_function_fn_t)(void (*)(void))mf_object);
  return t;
}

}  // namespace testkit::om
