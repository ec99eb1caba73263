// Classes and attributes: the world's dictionary (class index and table, attribute index and
// table), lookups by name and id, the superclass bit vectors behind OM_is_subclass, creation,
// inheritance and renaming, and the storable and tagged initialisers.

#include <climits>
#include <cstring>

#include "kelp/conv/conv.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om_class_private.h"
#include "kelp/om/om_object_private.h"
#include "kelp/om/om_private.h"
#include "kelp/om/om_set_private.h"
#include "kelp/om/om_undo.h"
#include "kelp/om/om_vla_private.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"

namespace {

constexpr int kClassIndexGrowth = 64;
constexpr int kAttributeIndexGrowth = 256;
constexpr int kVectorTableGrowth = 32;
// Class ids are held in an object's 16-bit isa.
constexpr int kMaxClasses = INT16_MAX + 1;

void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

OM_world_s* the_world() {
  OM_world_s* w = OM_ask_world();
  if (w == nullptr) ERROR_internal(ERROR_line, "The object manager has no world");
  return w;
}

const char* chars(const OM_string_s* s) {
  return s != nullptr && s->number_of_elements > 0 ? s->values : "?";
}

// The record of a current class id, null for an empty slot or an id outside the table.
OM_class_s* current_record(int class_id) { return OM__live_class(class_id); }

// The record of any class id; classes of old schemas are the converter's.
OM_class_s* class_record(int class_id) {
  if (class_id < 0) return CONV_valid_class_id(class_id) ? CONV_ask_class_p(class_id) : nullptr;
  return current_record(class_id);
}

[[noreturn]] void raise_invalid_class(const char* format, int class_id) {
  ERROR_raise(ERROR_line, OM__code_bad_class_id, format, class_id);
}

OM_class_s* valid_class(int class_id, const char* format) {
  OM_class_s* klass = OM_valid_class_id(class_id) ? class_record(class_id) : nullptr;
  if (klass == nullptr) raise_invalid_class(format, class_id);
  return klass;
}

OM_class_s* superclass_of(const OM_class_s* klass) {
  const OM_class_link_s* link = klass->superclass_links;
  return link != nullptr ? link->superclass : nullptr;
}

// Superclass links come from files: a walk longer than the class count is a loop.
void check_depth(int depth, const OM_class_s* klass) {
  if (depth > OM_number_of_classes + 1)
    ERROR_internal(ERROR_line, "Superclass links of class %s form a loop", OM__class_name(klass));
}

OM_2hash_set_s* table(OM_2hash_set_s* OM_world_s::*field, const char* what) {
  OM_2hash_set_s* t = the_world()->*field;
  if (t == nullptr) ERROR_internal(ERROR_line, "The world has no %s", what);
  return t;
}

// ---- Superclass bit vectors ----
//
// Two tables indexed by class id in the persistent area: the vector of superclass ids of each
// class, and the class count when it was built (0: not built). A vector is a cache: freeing it
// is always safe, the next question builds it again.

struct Vectors {
  uint32_t** vectors = nullptr;
  int* counts = nullptr;
  int length = 0;
};
Vectors sv;
SM__Hold sv_hold;

void sv_current() {
  // The tables went with a storage manager that has stopped.
  if (sv_hold.lapsed()) {
    sv = Vectors{};
    sv_hold.drop();
  }
}

void sv_grow(int n) {
  sv_current();
  if (n <= sv.length) return;
  int64_t length = sv.length;
  while (length < n) length += kVectorTableGrowth;
  auto* vectors = (uint32_t**)SM_calloc_persistent((size_t)length, sizeof(uint32_t*));
  int* counts = nullptr;
  try {
    counts = (int*)SM_calloc_persistent((size_t)length, sizeof(int));
  } catch (...) {
    SM_free(vectors);
    throw;
  }
  if (sv.length > 0) {
    std::memcpy(vectors, sv.vectors, sizeof(uint32_t*) * (size_t)sv.length);
    std::memcpy(counts, sv.counts, sizeof(int) * (size_t)sv.length);
    SM_free(sv.vectors);
    SM_free(sv.counts);
  }
  sv.vectors = vectors;
  sv.counts = counts;
  sv.length = (int)length;
  sv_hold.take();
}

void sv_free(int class_id) {
  sv_current();
  if (class_id < 0 || class_id >= sv.length || sv.vectors[class_id] == nullptr) return;
  SM_free(sv.vectors[class_id]);
  sv.vectors[class_id] = nullptr;
  sv.counts[class_id] = 0;
}

void undo_vector_build(void* data) { sv_free((int)(intptr_t)data); }

void set_superclass_bits(uint32_t* bits, int n, const OM_class_s* klass) {
  const int id = klass->id;
  if (id < 0 || id >= n) return;
  uint32_t& word = bits[id / 32];
  const uint32_t bit = 1u << (id % 32);
  // A class already set was reached before: this also ends a loop among the links.
  if ((word & bit) != 0) return;
  word |= bit;
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link)
    if (link->superclass != nullptr) set_superclass_bits(bits, n, link->superclass);
}

void build_vector(OM_class_s* klass, int class_id) {
  const int n = OM_number_of_classes;
  if (class_id < 0 || class_id >= n) return;
  sv_grow(n);
  sv_free(class_id);
  auto* bits = (uint32_t*)SM_calloc_persistent(((size_t)n + 31) / 32, sizeof(uint32_t));
  bits[class_id / 32] |= 1u << (class_id % 32);
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link)
    if (link->superclass != nullptr) set_superclass_bits(bits, n, link->superclass);
  sv.vectors[class_id] = bits;
  sv.counts[class_id] = n;
  UNDO_set_handler((void*)(intptr_t)class_id, undo_vector_build, nullptr);
}

// ---- The storable initialiser's debug watch ----

bool first_storable_init_done = false;
bool watch_storable_objects = false;

}  // namespace

// ---- Array replacement and ids ----

OM_variable_object_s* OM__replace_array(OM_object_s* holder, OM_variable_object_s** field,
                                        int class_id, int n, OM_object_s* owner) {
  OM_variable_object_s* old = *field;
  if (old != nullptr && class_id == 0) class_id = old->isa;
  if (n < 0) ERROR_internal(ERROR_line, "Bad element count %d for a replaced array", n);
  int fixed = 0, element = 0;
  if (!OM__ask_vla_layout(class_id, &fixed, &element))
    ERROR_internal(ERROR_line, "Class %d is no array class", class_id);
  const bool references = class_id != OM_int_vla_c;
  if (old != nullptr && !references && old->number_of_elements >= n) return old;
  if (MACH__checking_level > 0 && old != nullptr && references &&
      ((OM_reference_vla_s*)old)->reference_vla_owner != owner)
    ERROR_assertion_failed(ERROR_line,
                           "vla == NULL || (vla != NULL && vla->reference_vla_owner == owner)");
  OM_variable_object_s* fresh = OM__create_vla(class_id, n);
  const int64_t kept = old == nullptr ? 0 : old->number_of_elements < n ? old->number_of_elements : n;
  char* values = (char*)fresh + fixed;
  if (kept > 0) std::memcpy(values, (const char*)old + fixed, (size_t)(kept * element));
  std::memset(values + kept * element, 0, (size_t)(((int64_t)n - kept) * element));
  if (references) ((OM_reference_vla_s*)fresh)->reference_vla_owner = owner;
  log(holder);
  *field = fresh;
  if (old != nullptr) {
    log(old);
    OM__free_counted((OM_object_s*)old,
                     (int)((int64_t)fixed + (int64_t)OM__ask_vla_capacity(old) * element));
  }
  return fresh;
}

int OM__allocate_class_id(OM_class_s* klass) {
  OM_world_s* w = the_world();
  // Id 0 stands for an invalid class: the first class is 1.
  const int id = w->number_of_classes > 0 ? w->number_of_classes : 1;
  if (id >= kMaxClasses) ERROR_internal(ERROR_line, "No class id is left above %d", id - 1);
  // The bit-vector tables grow first: nothing of the world changes if they cannot.
  sv_grow(id + 1);
  if (w->class_index == nullptr || id >= w->class_index->number_of_elements) {
    const int64_t old_length = w->class_index != nullptr ? w->class_index->number_of_elements : 0;
    int64_t length = old_length + kClassIndexGrowth;
    if (length <= id) length = id + 1;
    if (length > kMaxClasses) length = kMaxClasses;
    OM__replace_array((OM_object_s*)w, (OM_variable_object_s**)&w->object_counts, OM_int_vla_c,
                      (int)length, nullptr);
    OM__replace_array((OM_object_s*)w, (OM_variable_object_s**)&w->class_index, OM_pointer_vla_c,
                      (int)length, (OM_object_s*)w);
  }
  log(w->class_index);
  w->class_index->values[id] = klass;
  log(w);
  w->number_of_classes = id + 1;
  log(klass);
  klass->id = id;
  OM__refresh_world_mirrors();
  return id;
}

int OM__allocate_attribute_id(OM_attribute_s* attribute) {
  OM_world_s* w = the_world();
  auto* set = (OM_set_s*)table(&OM_world_s::attribute_table, "attribute table");
  if (auto* named = (OM_attribute_s*)OM_2hash_set_insert(set, (OM_object_s*)attribute);
      named != nullptr && named != attribute) {
    log(attribute);
    attribute->id = named->id;
    return named->id;
  }
  // Id 0 answers an unknown name: the first attribute id is 1.
  const int id = w->number_of_attribute_ids > 0 ? w->number_of_attribute_ids : 1;
  if (id == INT_MAX) ERROR_internal(ERROR_line, "No attribute id is left");
  if (w->attribute_index == nullptr || id >= w->attribute_index->number_of_elements ||
      w->level_index == nullptr || id >= w->level_index->number_of_elements) {
    const int64_t old_length =
        w->attribute_index != nullptr ? w->attribute_index->number_of_elements : 0;
    int64_t length = old_length + kAttributeIndexGrowth;
    if (length <= id) length = (int64_t)id + 1;
    if (length > INT_MAX / (int64_t)sizeof(void*))
      ERROR_internal(ERROR_line, "No attribute id is left above %d", id - 1);
    OM__replace_array((OM_object_s*)w, (OM_variable_object_s**)&w->attribute_index,
                      OM_pointer_vla_c, (int)length, (OM_object_s*)w);
    OM__replace_array((OM_object_s*)w, (OM_variable_object_s**)&w->level_index, OM_pointer_vla_c,
                      (int)length, (OM_object_s*)w);
  }
  OM_string_s* name = attribute->name;
  if (name != nullptr && name->reference_count != OM_unshared_string_count) {
    log(name);
    ++name->reference_count;
  }
  log(w->attribute_index);
  w->attribute_index->values[id] = name;
  log(w);
  w->number_of_attribute_ids = id + 1;
  log(attribute);
  attribute->id = id;
  OM__refresh_world_mirrors();
  return id;
}

// ---- Superclass vectors ----

void OM__build_superclass_vector(OM_class_s* klass) { build_vector(klass, klass->id); }

void OM__free_superclass_vector(int class_id) { sv_free(class_id); }

void OM__free_superclass_vectors(void) {
  sv_current();
  for (int i = 0; i < sv.length; ++i)
    if (sv.vectors[i] != nullptr) SM_free(sv.vectors[i]);
  if (sv.vectors != nullptr) SM_free(sv.vectors);
  if (sv.counts != nullptr) SM_free(sv.counts);
  sv = Vectors{};
  sv_hold.drop();
}

int OM__superclass_vector_count(int class_id) {
  sv_current();
  return class_id >= 0 && class_id < sv.length ? sv.counts[class_id] : 0;
}

// ---- Lookups ----

int OM_lookup_class(const char* name) {
  const OM_world_s* w = OM_ask_world();
  if (name == nullptr || w == nullptr || w->class_table == nullptr) return -1;
  const auto* klass = (const OM_class_s*)OM_2hash_set_lookup((OM_set_s*)w->class_table, name);
  return klass != nullptr && klass->id != -1 ? klass->id : -1;
}

int OM_special_lookup_class(int* id_cell, const char* name) {
  const int id = OM_lookup_class(name);
  UNDO_save_bytes(id_cell, (int)sizeof *id_cell);
  *id_cell = id;
  return id;
}

int OM_lookup_attribute(const char* name) {
  const OM_world_s* w = OM_ask_world();
  if (name == nullptr || w == nullptr || w->attribute_table == nullptr) return 0;
  const auto* attribute =
      (const OM_attribute_s*)OM_2hash_set_lookup((OM_set_s*)w->attribute_table, name);
  return attribute != nullptr ? attribute->id : 0;
}

int OM_special_lookup_attribute(int* id_cell, const char* name) {
  const int id = OM_lookup_attribute(name);
  UNDO_save_bytes(id_cell, (int)sizeof *id_cell);
  *id_cell = id;
  return id;
}

bool OM_valid_class_id(int class_id) {
  if (class_id < 0) return CONV_valid_class_id(class_id);
  return current_record(class_id) != nullptr;
}

bool OM_valid_attribute_id(int attribute_id) {
  const OM_world_s* w = OM_ask_world();
  return w != nullptr && attribute_id >= 0 && attribute_id < w->number_of_attribute_ids &&
         w->attribute_index != nullptr &&
         attribute_id < w->attribute_index->number_of_elements &&
         w->attribute_index->values[attribute_id] != nullptr;
}

int OM_next_class_id(int class_id) {
  const int n = OM_ask_number_of_classes();
  for (int id = class_id < 0 ? 0 : class_id + 1; id < n; ++id) {
    if (OM__class_table[id] == nullptr) continue;
    if (!OM_valid_class_id(id))
      raise_invalid_class("Deleted or invalid class_id %d", id);
    return id;
  }
  return -1;
}

int OM_ask_num_att_ids(void) {
  const OM_world_s* w = OM_ask_world();
  return w != nullptr ? w->number_of_attribute_ids : 0;
}

// ---- Class records and names ----

OM_class_s* OM_ask_class_of_class_id(int class_id) {
  return valid_class(class_id, "OM_ask_class_of_class_id: bad class id %d");
}

const char* OM_ask_class_name(int class_id) {
  switch (class_id) {
    case OM_not_in_use:
      return "Bad Class Id (OM_not_in_use) [Deleted Object?]";
    case OM_null_class_id:
      return "Bad Class Id (OM_null)";
    case OM_invalid_class_id:
      return "Bad Class Id (OM_invalid)";
    default:
      break;
  }
  const OM_class_s* klass = class_record(class_id);
  if (klass == nullptr) raise_invalid_class("Class id %d is invalid", class_id);
  return chars(klass->name);
}

const char* OM_ask_attribute_name(int attribute_id) {
  const OM_world_s* w = OM_ask_world();
  const int n = w != nullptr ? w->number_of_attribute_ids : 0;
  if (attribute_id < 0 || attribute_id >= n || w->attribute_index == nullptr ||
      attribute_id >= w->attribute_index->number_of_elements)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_id, "Attempt to get name of bad attribute id %d",
                attribute_id);
  const auto* name = (const OM_string_s*)w->attribute_index->values[attribute_id];
  if (name == nullptr)
    ERROR_raise(ERROR_line, OM__code_deleted_attribute,
                "Attempt to get name of deleted attribute %d", attribute_id);
  return name->values;
}

OM_schema_s* OM__ask_class_schema(const OM_class_s* klass) {
  // The schema is the file head of the class's root object (or what a host's cache object
  // holds); root objects come with the boot of the object manager.
  if (klass->root_object != nullptr)
    ERROR_internal(ERROR_line, "root objects not available for class %s", OM__class_name(klass));
  ERROR_raise(ERROR_line, OM__code_inconsistent, "OM_ask_class_schema: can't find schema from class");
}

OM_schema_s* OM_ask_class_schema(int class_id) {
  return OM__ask_class_schema(valid_class(class_id, "Deleted or invalid class_id %d"));
}

// ---- Hierarchy ----

bool OM_is_subclass(int class_id, int superclass_id) {
  if (class_id < 0) {
    // Classes of old schemas answer by their links.
    if (class_id == superclass_id) return true;
    int depth = 0;
    for (const OM_class_s* c = class_record(class_id); c != nullptr; c = superclass_of(c)) {
      if (c->id == superclass_id) return true;
      check_depth(++depth, c);
    }
    return false;
  }
  const int n = OM_ask_number_of_classes();
  if (class_id >= n)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Class id %d is invalid (argument 1)", class_id);
  if (superclass_id < 0 || superclass_id >= n)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Superclass id %d is invalid (argument 2)",
                superclass_id);
  if (class_id == superclass_id) return true;
  // An empty slot has no superclasses, and gets no vector that a later class would outdate.
  OM_class_s* klass = OM__class_table[class_id];
  if (klass == nullptr) return false;
  sv_current();
  if (class_id >= sv.length || sv.counts[class_id] == 0) build_vector(klass, class_id);
  if (superclass_id >= sv.counts[class_id]) return false;
  return (sv.vectors[class_id][superclass_id / 32] & (1u << (superclass_id % 32))) != 0;
}

// ---- Storable and tagged objects ----

bool OM__meta_schema_complete(void) {
  // Complete once the meta schema's root object exists, which comes with root objects.
  return false;
}

void OM__reset_first_storable_init(void) {
  first_storable_init_done = false;
  watch_storable_objects = false;
}

namespace {

// The root object of the object's file. While the meta schema is not complete the field is
// taken as it is.
OM_root_object_s* root_object_of(const void* object_in_file) {
  if (object_in_file == nullptr) return nullptr;
  return ((const OM_storable_object_s*)object_in_file)->root_object;
}

bool derives_from_class(const OM_object_s* object, int class_id) {
  return class_id > 0 && OM_valid_class_id(object->isa) && OM_valid_class_id(class_id) &&
         OM_is_subclass(object->isa, class_id);
}

}  // namespace

void OM_init_storable_object(OM_storable_object_s* object, const void* object_in_file) {
  if (OM__meta_schema_complete() && !derives_from_class((OM_object_s*)object, OM_storable_object_c))
    ERROR_internal(ERROR_line, "object &%p is of class %s which is not storable", (void*)object,
                   OM_ask_class_name(object->isa));
  if (object_in_file == object && object->root_object == nullptr)
    ERROR_internal(ERROR_line, "can not use &%p as object_in_file during its own creation",
                   (void*)object);
  if (!first_storable_init_done) {
    first_storable_init_done = true;
    watch_storable_objects =
        MACH__checking_level > 0 && RDEBUG_ask_flag("JA_om_watch", 1) == RDEBUG_ON;
    if (watch_storable_objects) OM_set_watch_handler(OM__default_watch_handler());
  }
  OM_root_object_s* root = root_object_of(object_in_file);
  log(object);
  object->root_object = root;
  object->save_label = 0;
  if (watch_storable_objects) OM_watch_object((OM_object_s*)object);
}

void OM__init_tagged_object_unchecked(OM_tagged_object_s* object, const void* object_in_file) {
  // Object ids come with root objects; until then nothing is changed.
  if (root_object_of(object_in_file) != nullptr)
    ERROR_internal(ERROR_line, "object ids not available for &%p", (void*)object);
  OM_init_storable_object((OM_storable_object_s*)object, object_in_file);
  log(object);
  object->tag = 0;
}

void OM_init_tagged_object(OM_tagged_object_s* object, const void* object_in_file) {
  if ((object->om_flags & OM_owns_tag_flag) != 0)
    ERROR_internal(ERROR_line, "Attempt to reinitialise tagged object &%p", (void*)object);
  if (OM__meta_schema_complete() && !derives_from_class((OM_object_s*)object, OM_tagged_object_c))
    ERROR_internal(ERROR_line, "object &%p is of class %s which is not tagged", (void*)object,
                   OM_ask_class_name(object->isa));
  // An object of a file that hands out tags takes an object id and a tag at once; tags and
  // object ids come with root objects, and until then nothing is changed.
  if (root_object_of(object_in_file) != nullptr)
    ERROR_internal(ERROR_line, "object ids not available for &%p", (void*)object);
  OM_init_storable_object((OM_storable_object_s*)object, object_in_file);
  log(object);
  object->tag = 0;
}
