// The reader's questions to the schema converter: class versions with their cache, the current
// class of a saved class and attribute placement. Schemas are read in conv_search.cpp.
//
// The cache and the special conversion schema belong to one start of the converter: its last
// stop frees the cache and forgets the schema, which went with the object manager's world. A run
// of the storage manager that ends first takes the cache with it unread.

#include <cstring>

#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/conv/conv_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"

namespace {

constexpr int kBuckets = 512;
constexpr const char* kSpecialSchemaName = "Special conversion schema";

// A class version made for (schema, name) under a superclass.
struct Version {
  OM_schema_s* schema;
  char* name;
  OM_class_s* superclass;
  OM_class_s* version;
  Version* next;
};

struct State {
  Version** buckets = nullptr;
  OM_schema_s* special_schema = nullptr;
};

CONV__Kept<State> kept;

State& current() { return kept.current(); }

void take_storage() { kept.take_storage(); }

int bucket_of(const OM_schema_s* schema, const OM_class_s* superclass, const char* name) {
  return (int)((MACH_hash_address_unbounded(schema) + MACH_hash_address_unbounded(superclass) +
                OM_hash_string(name)) &
               (unsigned)(kBuckets - 1));
}

Version* find_version(State& s, const OM_schema_s* schema, const OM_class_s* superclass,
                      const char* name) {
  if (s.buckets == nullptr) return nullptr;
  for (Version* v = s.buckets[bucket_of(schema, superclass, name)]; v != nullptr; v = v->next)
    if (v->schema == schema && v->superclass == superclass && std::strcmp(v->name, name) == 0)
      return v;
  return nullptr;
}

void free_version(void* data) {
  auto* v = static_cast<Version*>(data);
  SM_free(v->name);
  SM_free(v);
}

void add_version(State& s, OM_schema_s* schema, OM_class_s* superclass, const char* name,
                 OM_class_s* version) {
  if (s.buckets == nullptr) {
    // The empty cache itself is no change an undo takes back.
    s.buckets = (Version**)SM_calloc_persistent(kBuckets, sizeof(Version*));
    take_storage();
  }
  const size_t length = std::strlen(name);
  auto* copy = (char*)SM_alloc_persistent(length + 1);
  std::memcpy(copy, name, length + 1);
  auto* v = (Version*)SM_alloc_persistent(sizeof(Version));
  Version** head = &s.buckets[bucket_of(schema, superclass, name)];
  *v = Version{schema, copy, superclass, version, *head};
  // Registered before the head is saved: an undo, running newest first, puts the head back
  // and then frees the entry.
  UNDO_set_handler(v, free_version, nullptr);
  UNDO_save_bytes(head, (int)sizeof *head);
  *head = v;
}

// The schema class versions are made in; made on first need, the pointer saved for undo.
OM_schema_s* special_schema(State& s) {
  if (s.special_schema != nullptr) return s.special_schema;
  OM_schema_s* schema = OM_lookup_schema(kSpecialSchemaName, 1);
  if (schema == nullptr) {
    schema = OM_create_schema(kSpecialSchemaName, 1);
    // Class versions of many schemas share its file, whose sub-file ids come from theirs.
    if (schema->root_object != nullptr)
      TAG_allow_duplicate_sub_file_ids(OM_ask_root_object_file_id(schema->root_object));
  }
  take_storage();
  UNDO_save_bytes(&s.special_schema, (int)sizeof s.special_schema);
  s.special_schema = schema;
  return schema;
}

// The class's direct superclass, or NULL.
OM_class_s* superclass_of(const OM_class_s* klass) {
  return klass->superclass_links != nullptr ? klass->superclass_links->superclass : nullptr;
}


// A class read under an old schema or as a version is compared with the class it now is: its
// declared moved class, else the current class of its name.
void compare_with_current(const char* name, OM_class_s* klass) {
  OM_class_s* moved = OM_lookup_moved_class(klass);
  if (moved != nullptr) {
    CONV_compare_classes(klass->id, moved->id);
    return;
  }
  const int current_id = OM_lookup_class(name);
  if (current_id > 0) CONV_compare_classes(klass->id, current_id);
}

}  // namespace

void CONV__free_class_versions() {
  CONV__free_chains(current().buckets, kBuckets, free_version);
  kept.forget();
}

OM_class_s* CONV_lookup_class_version(const char* name, OM_schema_s* schema,
                                      OM_class_s* superclass) {
  State& s = current();
  if (Version* v = find_version(s, schema, superclass, name)) return v->version;
  OM_class_s* klass = OM__lookup_class_in_schema(schema, name);
  if (klass == nullptr) return nullptr;
  if (superclass_of(klass) == superclass) {
    compare_with_current(name, klass);
    return klass;
  }
  // The special schema is made only when a version is needed, not on every lookup.
  OM_class_s* version = OM_create_class_version(special_schema(s), klass, superclass);
  add_version(s, schema, superclass, name, version);
  compare_with_current(name, version);
  return version;
}

OM_schema_s* CONV_schema_of_class_version(OM_class_s* klass) {
  OM_schema_s* schema = OM__ask_class_schema(klass);
  State& s = current();
  if (schema == nullptr || schema != s.special_schema || s.buckets == nullptr) return schema;
  for (int b = 0; b < kBuckets; ++b)
    for (const Version* v = s.buckets[b]; v != nullptr; v = v->next)
      if (v->version == klass) return v->schema;
  return schema;
}
