// The schema registry: schema objects, the world's schema table with its version chains,
// current-schema lookup, class search and transmit names; and the property bits of classes and
// attributes.

#include <climits>
#include <cstring>

#include "kelp/conv/conv.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"

namespace {

// Makes schema objects and keeps them in the world's schema table, which has one entry per name;
// further versions of that name hang off the entry by their next links. Creation checks name and
// version before it allocates, then fills the record, adds it to the table and last gives it a
// root object and a tag file. Lookups hash the name to the head of its chain and walk on from
// there. Existing records are logged for undo before they are changed, and new code here must keep
// to that order. The transmit name function is the one piece of state held outside the world.
constexpr int kMaxVersion = 999;
// The first two ids in a schema's own file. make_schema_file starts the root's counter just after
// them, so a change to either must keep them adjacent.
constexpr uint32_t kSchemaRootObjectId = 1000000;
constexpr uint32_t kSchemaObjectId = 1000001;

// Never null, since registration swaps null for the default; OM_ask_schema_transmit_name calls it
// without a check.
OM_schema_transmit_name_fn_t transmit_name_fn = OM__default_schema_transmit_name;

// Call this before the write, not after: undo can only restore the state that the record had when
// it was logged.
void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

OM_set_s* schema_table() {
  OM_world_s* world = OM_ask_world();
  return world != nullptr ? world->schema_table : nullptr;
}

// Null and zero-length strings both give "", so the result can go straight to strcmp or %s.
const char* chars(const OM_string_s* s) {
  return s != nullptr && s->number_of_elements > 0 ? s->values : "";
}

// The head of the name's chain, null when the name is new.
OM_schema_s* chain_of(const char* name) {
  // Without a world or a table the answer is null, just as for a new name. Callers that must tell
  // the two apart ask for schema_table themselves.
  OM_set_s* table = schema_table();
  return table != nullptr ? (OM_schema_s*)OM_2hash_set_lookup(table, name) : nullptr;
}

// The chain is not sorted by version, so the walk can stop only at a match or at the end.
OM_schema_s* version_in_chain(OM_schema_s* head, int version) {
  for (OM_schema_s* s = head; s != nullptr; s = s->next)
    if (s->version == version) return s;
  return nullptr;
}

// The checks that come before anything is made or changed.
void check_no_duplicate(const char* name, int version) {
  if (name == nullptr) ERROR_internal(ERROR_line, "attempt to create schema without a name");
  // Tested before the chain lookup, which would find no duplicate without a table and let the
  // creation go on.
  if (OM_ask_world() == nullptr || schema_table() == nullptr)
    ERROR_internal(ERROR_line, "No world to hold schema \"%s\"", name);
  if (version_in_chain(chain_of(name), version) != nullptr)
    ERROR_raise(ERROR_line, OM__code_duplicate_name,
                "attempt to create duplicate schema name \"%s\" version %d", name, version);
}

// Holds a schema to versions 0 to 999: 999 passes and 1000 raises. OM_create_foreign_schema skips
// this and calls check_no_duplicate alone.
void check_new_schema(const char* name, int version) {
  check_no_duplicate(name, version);
  if (version < 0 || version > kMaxVersion)
    ERROR_raise(ERROR_line, OM__code_bad_schema_version,
                "attempt to create schema with invalid version %d", version);
}

// The fields of a new schema, and its place in the world's schema table.
void fill_and_add(OM_schema_s* schema, OM_string_s* name, int version) {
  log(schema);
  schema->name = name;
  schema->version = version;
  schema->first_class = nullptr;
  schema->next = nullptr;
  schema->doing_schema_evolution = false;
  // Must come last: the table is searched by the schema's name, and joining a chain sets next,
  // which the lines above clear.
  OM__add_schema_to_table(schema);
}

void init_checked(OM_schema_s* schema, const char* name, int version) {
  OM_init_tagged_object((OM_tagged_object_s*)schema, nullptr);
  OM_string_s* interned = OM__intern_string(name);
  log(interned);
  // The name is shared with other users of the same string, so the schema counts itself as one
  // more holder.
  ++interned->reference_count;
  fill_and_add(schema, interned, version);
}

void take_class_descriptor(OM_schema_s* schema) {
  log(schema);
  schema->om_method_descriptor = (OM_method_descriptor_s*)OM_ask_class_descriptor(OM_schema_c);
}

// Every schema but the meta schema is a file of its own, whose objects take ids above those
// of the schema and its root; the meta schema's file comes with its build.
void make_schema_file(OM_schema_s* schema, const char* name, int version) {
  // The name is compared without regard to case, so "om" is left out as well. Until the meta
  // schema is complete, no schema gets a file here.
  if (STR_compare_i(name, "OM") == 0 || !OM__meta_schema_complete()) return;
  TAG_file_s* file = OM__establish_schema_file(name, version);
  // The root is made without its file on purpose. With a file it would take a tag at once,
  // carrying the counter's first id, and the fixed ids below could no longer be put in.
  OM_root_object_s* root = OM_create_root_object(schema, nullptr);
  log(schema);
  // Until a real tag is taken, the tag field holds the bare object id.
  schema->tag = kSchemaObjectId;
  log(root);
  root->tag = kSchemaRootObjectId;
  root->next_object_id = kSchemaRootObjectId + 2;
  // Attached only after the ids and the counter are in place, so that tags taken from this file
  // carry the fixed ids.
  OM_set_root_object_file_id(root, file);
  take_class_descriptor(schema);
}

// The class record a property function works on: a converter class for a negative id, else a
// live class of the world. An id outside the class table is never read, whatever the checking
// level.
OM_class_s* property_class(int class_id) {
  if (class_id < 0) return CONV_ask_class_p(class_id);
  return OM__ask_class(class_id);
}

}  // namespace

// ---- Schemas ----

OM_schema_s* OM_create_schema(const char* name, int version) {
  // Raises before anything is allocated, so a refused name or version leaves no object and no
  // table entry.
  check_new_schema(name, version);
  // The meta schema's own schema object is made before its class exists.
  OM_class_s* klass = OM__live_class(OM_schema_c);
  // Called only for its check: once the class of classes is live and the meta schema is no longer
  // being built, a missing schema class is an error.
  if (MACH__checking_level > 0 && OM__live_class(OM_class_c) != nullptr &&
      !OM__meta_schema_building())
    OM__ask_class(OM_schema_c);
  const int size = (int)sizeof(OM_schema_s);
  auto* schema = (OM_schema_s*)OM__alloc_in_main_area(size);
  // Clears what follows the common object header and leaves the header as the allocator set it;
  // isa is filled in next.
  std::memset((char*)schema + sizeof(OM_object_s), 0, (size_t)size - sizeof(OM_object_s));
  schema->isa = (int16_t)OM_schema_c;
  // The record does not come from OM_create_object, so leak tracking and the instance count are
  // done here. klass is null while the schema class does not exist yet.
  if (MACH__checking_level > 0 && klass != nullptr && (klass->state & OM_class_leak_tracked) != 0)
    OM__track_object((OM_object_s*)schema, klass, 1);
  OM__count_instance(OM_schema_c, 1);
  init_checked(schema, name, version);
  make_schema_file(schema, name, version);
  return schema;
}

// For a record the caller has already allocated: the same checks and steps as OM_create_schema,
// without the allocation, tracking and count.
void OM_init_schema(OM_schema_s* schema, const char* name, int version) {
  check_new_schema(name, version);
  init_checked(schema, name, version);
  make_schema_file(schema, name, version);
}

OM_schema_s* OM_create_foreign_schema(const char* name, int version, TAG_file_s* file) {
  check_no_duplicate(name, version);
  if (MACH__checking_level > 0) OM__ask_class(OM_schema_c);
  auto* schema = (OM_schema_s*)OM_create_object(OM_schema_c);
  OM_init_tagged_object((OM_tagged_object_s*)schema, nullptr);
  take_class_descriptor(schema);
  // A foreign schema's name is its own, not shared with the world's names.
  OM_string_s* own = OM_create_string(name);
  fill_and_add(schema, own, version);
  // The file, which may be null, is passed straight in, so the fixed ids are not used: the root
  // takes 1 and the schema 2.
  OM_create_root_object(schema, file);
  return schema;
}

// Does not look for duplicates; each caller checks name and version first.
void OM__add_schema_to_table(OM_schema_s* schema) {
  OM_set_s* table = schema_table();
  if (table == nullptr) ERROR_internal(ERROR_line, "No world to hold schema &%p", (void*)schema);
  OM_schema_s* head = chain_of(chars(schema->name));
  if (head == nullptr) {
    OM_2hash_set_insert(table, (OM_object_s*)schema);
    return;
  }
  log(schema);
  log(head);
  // A new version goes in right behind the head, so the table entry stays as it is. Adding
  // versions 3, 5 and 7 in that order gives the chain 3, 7, 5.
  schema->next = head->next;
  head->next = schema;
}

// For a schema whose name and version are already in its record. Only duplicates are refused; the
// 0 to 999 range is not applied.
void OM__add_read_schema(OM_schema_s* schema) {
  const char* name = chars(schema->name);
  if (version_in_chain(chain_of(name), schema->version) != nullptr)
    ERROR_raise(ERROR_line, OM__code_duplicate_name,
                "attempt to load duplicate schema name \"%s\" version %d", name, schema->version);
  OM__add_schema_to_table(schema);
}

void OM__remove_schema_from_table(OM_schema_s* schema) {
  OM_set_s* table = schema_table();
  OM_schema_s* head = chain_of(chars(schema->name));
  if (table == nullptr || head == nullptr)
    ERROR_raise(ERROR_line, OM__code_inconsistent, "Schema name not found in table");
  if (head == schema) {
    // The head is itself the table entry, so it must leave before the next version goes in under
    // the same name. With the chain 3, 7, 5, removing 3 makes 7 the entry.
    OM_2hash_set_remove(table, (OM_object_s*)schema);
    OM_schema_s* next = schema->next;
    if (next != nullptr) {
      log(schema);
      schema->next = nullptr;
      OM_2hash_set_insert(table, (OM_object_s*)next);
    }
    return;
  }
  int n = 0;
  for (OM_schema_s* s = head; s->next != nullptr; s = s->next) {
    // A sound chain cannot have more links than the heap has allocations, so passing that count
    // means a loop, and raising ends a walk that would never finish.
    if ((uint64_t)++n > OM__heap.n_allocs + 1)
      ERROR_internal(ERROR_line, "The chain of schema \"%s\" forms a loop", chars(schema->name));
    if (s->next != schema) continue;
    log(s);
    s->next = schema->next;
    log(schema);
    schema->next = nullptr;
    return;
  }
  // Reached when the name has a chain but this very object is not on it.
  ERROR_raise(ERROR_line, OM__code_inconsistent, "Schema not hanging off world");
}

OM_schema_s* OM_lookup_schema(const char* name, int version) {
  if (name == nullptr) return nullptr;
  return version_in_chain(chain_of(name), version);
}

OM_schema_s* OM_lookup_current_schema(const char* name) {
  if (name == nullptr) return nullptr;
  // The first version in chain order whose first class has a positive id wins; versions without
  // such a class are passed over. In the chain 3, 7, 5 with live classes in 7 and 5 only, the
  // answer is 7.
  for (OM_schema_s* s = chain_of(name); s != nullptr; s = s->next)
    if (s->first_class != nullptr && s->first_class->id > 0) return s;
  return nullptr;
}

int OM_ask_version_of_schema(const OM_schema_s* schema) { return schema->version; }

void OM_set_version_of_schema(OM_schema_s* schema, int version) {
  log(schema);
  // A schema's place in the table depends on its name alone, so nothing has to be relinked.
  schema->version = version;
}

// Class names must match in case, unlike schema names.
OM_class_s* OM__lookup_class_in_schema(const OM_schema_s* schema, const char* class_name) {
  if (class_name == nullptr) return nullptr;
  for (OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema)
    if (std::strcmp(chars(c->name), class_name) == 0) return c;
  return nullptr;
}

OM_class_s* OM_find_class_in_schema(const OM_schema_s* schema, const char* class_name) {
  OM_class_s* klass = OM__lookup_class_in_schema(schema, class_name);
  if (klass == nullptr)
    ERROR_raise(
        ERROR_line, OM__code_class_not_in_table, "Class \"%s\" not found in old schema \"%s %d\"",
        class_name != nullptr ? class_name : "(null)", chars(schema->name), schema->version);
  return klass;
}

// ---- Files and transmit names ----

TAG_file_s* OM__establish_schema_file(const char* name, int version) {
  // The first call only measures, and its result leaves out the closing zero. "QAF" and 3 give "OM
  // schema QAF 3": 15 characters, so 16 bytes.
  const int n = STR_snprintf(nullptr, 0, "OM schema %s %d", name, version);
  auto* file_name = (char*)SM_alloc((size_t)n + 1);
  STR_snprintf(file_name, (size_t)n + 1, "OM schema %s %d", name, version);
  // TAG_establish_file may raise, so the name buffer is freed on both ways out and the error is
  // passed on.
  try {
    TAG_file_s* file = TAG_establish_file(OM_ask_tag_data_manager_id(), file_name);
    SM_free(file_name);
    return file;
  } catch (...) {
    SM_free(file_name);
    throw;
  }
}

char* OM__default_schema_transmit_name(const char* name, int version) {
  if (name == nullptr) ERROR_internal(ERROR_line, "No schema name to make a transmit name of");
  const int n = STR_snprintf(nullptr, 0, "%s_%d.om_sch", name, version);
  auto* text = (char*)SM_alloc((size_t)n + 1);
  STR_snprintf(text, (size_t)n + 1, "%s_%d.om_sch", name, version);
  // Lowers only the name part: "QAF" and 3 give "qaf_3.om_sch". The cast keeps characters above
  // 127 from reaching STR_tolower as negative values. The caller owns the text.
  for (size_t i = 0, length = std::strlen(name); i < length; ++i)
    text[i] = (char)STR_tolower((unsigned char)text[i]);
  return text;
}

char* OM_ask_schema_transmit_name(const char* name, int version) {
  return transmit_name_fn(name, version);
}

void OM_register_transmit_name_fn(OM_schema_transmit_name_fn_t fn) {
  // A null function would leave every later ask to call through null.
  transmit_name_fn = fn != nullptr ? fn : OM__default_schema_transmit_name;
}

OM_schema_transmit_name_fn_t OM_ask_transmit_name_fn(void) { return transmit_name_fn; }

// ---- Properties ----

void OM_set_class_property(int class_id, int bits) {
  OM_class_s* klass = property_class(class_id);
  log(klass);
  klass->properties |= bits;
}

void OM_clear_class_property(int class_id, int bits) {
  OM_class_s* klass = property_class(class_id);
  log(klass);
  klass->properties &= ~bits;
}

bool OM_has_class_property(int class_id, int bits) {
  // True when one of the bits is set, not only when all are: properties 0x4 asked with 0x6 gives
  // true.
  return (property_class(class_id)->properties & bits) != 0;
}

void OM_set_attribute_property(int class_id, int attribute_id, int bits) {
  OM_attribute_s* attribute = CONV_ask_attribute_p(class_id, attribute_id);
  log(attribute);
  attribute->properties |= bits;
}

void OM_clear_attribute_property(int class_id, int attribute_id, int bits) {
  OM_attribute_s* attribute = CONV_ask_attribute_p(class_id, attribute_id);
  log(attribute);
  // Only the given bits go: 0x7 cleared with 0x2 leaves 0x5.
  attribute->properties &= ~bits;
}

bool OM_has_attribute_property(int class_id, int attribute_id, int bits) {
  return (CONV_ask_attribute_p(class_id, attribute_id)->properties & bits) != 0;
}
