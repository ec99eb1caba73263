// The world's name sets, and the build of the meta schema.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/om_object_private.h"
#include "kelp/om/om_schema_private.h"
#include "kelp/om/om_set_private.h"
#include "kelp/om/om_undo.h"
#include "kelp/str/str.h"

namespace {

// ---- Name sets: class, attribute and schema objects, keyed by the characters of their name ----

const char* chars(const OM_string_s* name) {
  // A null string and one with zero elements both read as "", so a record without a name can be
  // hashed and compared like any other.
  return name != nullptr && name->number_of_elements > 0 ? name->values : "";
}

template <class R>
const char* name_of(const void* record) {
  return chars(((const R*)record)->name);
}

// The first argument is bare key characters here but a whole record in object_compare. Handing one
// to the other would read name characters as a record.
template <class R>
int lookup_compare(const void* key, const void* member) {
  return STR_compare_leaf_i((const char*)key, name_of<R>(member));
}
template <class R>
int object_compare(const void* object, const void* member) {
  return STR_compare_leaf_i(name_of<R>(object), name_of<R>(member));
}
uint32_t key_hash(const void* key) { return OM_hash_string_i((const char*)key); }
template <class R>
uint32_t object_hash(const void* object) {
  return OM_hash_string_i(name_of<R>(object));
}

struct NameSetFunctions {
  OM_function_s lookup_compare, object_compare, key_hash, object_hash;
};

OM_function_s declared(const char* name, void (*fn)(void)) {
  const auto f = (OM_function_fn_t)fn;
  return OM_function_s{OM_declare_function(name, f), f};
}

// Each set's functions stand under names of their own, so each kind gets its own key hash
// even though the three hash a key alike.
template <class R>
NameSetFunctions name_set_functions(const char* kind) {
  // The longest name made now, "attribute_object_compare", takes 24 characters and its terminator.
  // A kind of up to 16 characters fits: 16 + 1 + 14 + 1 = 32.
  char name[4][32];
  static const char* const suffix[4] = {"lookup_compare", "object_compare", "key_hash",
                                        "object_hash"};
  for (int i = 0; i < 4; ++i) STR_snprintf(name[i], sizeof name[i], "%s_%s", kind, suffix[i]);
  // The order must follow the fields of NameSetFunctions. All four have the same type, so the
  // compiler would accept a swapped pair.
  return {declared(name[0], (void (*)(void))lookup_compare<R>),
          declared(name[1], (void (*)(void))object_compare<R>),
          declared(name[2], (void (*)(void))key_hash),
          declared(name[3], (void (*)(void))object_hash<R>)};
}

OM_2hash_set_s* make_name_set(const NameSetFunctions& f, int size) {
  return (OM_2hash_set_s*)OM_create_2hash_set(nullptr, f.lookup_compare, f.object_compare,
                                              f.key_hash, f.object_hash, size);
}

}  // namespace

void OM__create_world_name_sets(OM_world_s* world) {
  if (world == nullptr) ERROR_internal(ERROR_line, "No world to hold the name sets");
  // The sets are first held in locals; the world's table fields change only after the log call
  // below.
  OM_2hash_set_s* classes =
      make_name_set(name_set_functions<OM_class_s>("class"), OM__class_table_size);
  OM_2hash_set_s* attributes =
      make_name_set(name_set_functions<OM_attribute_s>("attribute"), OM__attribute_table_size);
  OM_2hash_set_s* schemas =
      make_name_set(name_set_functions<OM_schema_s>("schema"), OM__schema_table_size);
  // Logging has to come before the three assignments, so that an undo to an earlier mark can put
  // the former table pointers back.
  OM__log_if_unlogged((OM_object_s*)world);
  world->class_table = classes;
  world->attribute_table = attributes;
  // This field has the general set type, unlike the other two, so code that needs the two-hash
  // layout must cast it back.
  world->schema_table = (OM_set_s*)schemas;
}
