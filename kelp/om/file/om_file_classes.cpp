// The class side of the object-file reader: which class each class-table entry was saved as and
// which class its objects are made in, what a selective read reads, and how the saved objects
// are numbered.
//
// Parent indices come from the file. They are walked with loops, never by recursion, and a
// table whose parent indices run in a circle is refused as corrupt before any walk.

#include <strings.h>

#include <climits>
#include <cstring>

#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_opt_att_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/om/dictionary/om_schema_conversion_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kNumberOfTypes = 20;

bool checking() { return MACH__checking_level > 0; }

const char* text_of(const OM_string_s* s) {
  return s != nullptr && s->number_of_elements > 0 ? s->values : "?";
}

void copy_name(char* to, size_t size, const char* from) {
  std::strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

// ---- Registries of moved classes and change-class functions ----

OM_class_s* moved_class(const char* schema, int version, const char* name) {
  return OM__lookup_moved_class_by_names(schema, (unsigned)version, name);
}
void* change_class_fn_of(OM_class_s* klass) {
  return reinterpret_cast<void*>(OM__change_obj_class_fn_of(klass));
}

int id_of(const OM_class_s* klass) { return klass != nullptr ? klass->id : OM_null_class_id; }

// ---- Selection ----

bool listed(const OM_read_data_s* data, int class_id) {
  if (class_id == OM_null_class_id) return false;
  for (int i = 0; i < data->n_classes; ++i)
    if (data->classes[i] == class_id) return true;
  return false;
}

bool under_listed(const OM_read_data_s* data, int class_id) {
  if (class_id == OM_null_class_id || class_id == OM_invalid_class_id) return false;
  for (int i = 0; i < data->n_classes; ++i)
    if (OM_valid_class_id(data->classes[i]) && OM_is_subclass(class_id, data->classes[i]))
      return true;
  return false;
}

// Whether the request reads a class (or its moved class): listed, or with subclasses a
// subclass of a listed class; inverted on request.
bool selection_test(const OM_read_data_s* data, int class_id, int moved_id) {
  bool selected = listed(data, class_id) || listed(data, moved_id);
  if (!selected && data->subclasses)
    selected = under_listed(data, class_id) || under_listed(data, moved_id);
  return data->invert ? !selected : selected;
}

// ---- Schemas ----

bool is_meta_schema(const OM_schema_s* schema) {
  return schema != nullptr && schema == OM__ask_meta_schema();
}

void add_old_schema(OM_read_data_s* data, OM_schema_s* schema) {
  for (int i = 0; i < data->n_old_schemas; ++i)
    if (data->old_schemas[i] == schema) return;
  if (data->n_old_schemas >= data->old_schemas_capacity) {
    // The list may be the caller's own array: a new one is taken and the old left as it is.
    const int capacity = data->old_schemas_capacity < 4 ? 8 : data->old_schemas_capacity * 2;
    auto* grown = (OM_schema_s**)SM_alloc(sizeof(OM_schema_s*) * (size_t)capacity);
    if (data->n_old_schemas > 0)
      std::memcpy(grown, data->old_schemas, sizeof(OM_schema_s*) * (size_t)data->n_old_schemas);
    data->old_schemas = grown;
    data->old_schemas_capacity = capacity;
  }
  data->old_schemas[data->n_old_schemas++] = schema;
}

OM_schema_s* read_schema(OM_read_data_s* data, const char* name, int version, bool non_current) {
  OM_schema_s* schema =
      non_current
          ? CONV_read_non_current_schema(name, version, data->n_old_schemas, data->old_schemas)
          : CONV_read_schema(name, version, data->n_old_schemas, data->old_schemas);
  if (schema == nullptr) ERROR_internal(ERROR_line, "Failed to load schema %s %d", name, version);
  OM__initialise_loaded_classes();
  return schema;
}

// ---- Parent indices ----

// Refuses parent indices outside the table and parent chains that come back on themselves.
void check_parents(const OM_read_data_s* data) {
  const int n = data->n_entries;
  if (data->format != 7 || n <= 0) return;
  for (int i = 0; i < n; ++i) {
    const int p = data->entries[i].parent;
    if (p < -1 || p >= n)
      ERROR_raise(ERROR_line, OM__code_corrupt,
                  "Corrupt data found when loading an OM file: class entry %d has parent index "
                  "%d outside the class table of %d entries",
                  i, p, n);
  }
  // 0 not walked, 1 on the walk from the current entry, 2 known to end without a circle.
  auto* state = (unsigned char*)SM_calloc((size_t)n, 1);
  for (int i = 0; i < n; ++i) {
    int j = i;
    while (j >= 0 && state[j] == 0) {
      state[j] = 1;
      j = data->entries[j].parent;
    }
    if (j >= 0 && state[j] == 1) {
      SM_free(state);
      ERROR_raise(ERROR_line, OM__code_corrupt,
                  "Corrupt data found when loading an OM file: the parent indices of class entry "
                  "%d run in a circle",
                  j);
    }
    for (j = i; j >= 0 && state[j] == 1; j = data->entries[j].parent) state[j] = 2;
  }
  SM_free(state);
}

// ---- Resolution, format 7 ----

void resolve_file_class_v7(OM_read_data_s* data, OM__file_class_entry_s* e) {
  OM_schema_s* schema = OM_lookup_schema(e->schema_name, e->schema_version);
  if (is_meta_schema(schema)) {
    const int id = OM_lookup_class(e->class_name);
    if (!OM_valid_class_id(id)) {
      if (checking()) ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", id);
      e->file_class = nullptr;
      return;
    }
    e->file_class = OM__live_class(id);
    return;
  }
  if (schema == nullptr) schema = read_schema(data, e->schema_name, e->schema_version, false);
  if (schema->doing_schema_evolution) add_old_schema(data, schema);
  OM_class_s* superclass = e->parent >= 0 ? data->entries[e->parent].file_class : nullptr;
  e->file_class = CONV_lookup_class_version(e->class_name, schema, superclass);
}

void resolve_entry_v7(OM_read_data_s* data, int index, int* chain) {
  OM__file_class_entry_s* e = &data->entries[index];
  if (e->resolved) return;
  if (data->negative_count &&
      !is_meta_schema(OM_lookup_schema(e->schema_name, e->schema_version))) {
    // A class renamed since the file was saved has no current class of its old name: its
    // declared move alone can select it.
    const int id = OM_lookup_class(e->class_name);
    const int moved = id_of(moved_class(e->schema_name, e->schema_version, e->class_name));
    if (id <= 0 && moved == OM_null_class_id) return;
    if (!selection_test(data, id > 0 ? id : OM_null_class_id, moved)) return;
  }
  // The entry and its unresolved ancestors are marked, then resolved from the top down: each
  // is read below its parent's file class.
  int n = 0;
  for (int i = index; i >= 0 && !data->entries[i].resolved; i = data->entries[i].parent) {
    data->entries[i].resolved = true;
    chain[n++] = i;
  }
  while (n > 0) resolve_file_class_v7(data, &data->entries[chain[--n]]);
}

// ---- Resolution, formats 2 to 6 ----

void resolve_entry_old(OM_read_data_s* data, OM__file_class_entry_s* e) {
  e->resolved = true;
  e->file_class = nullptr;
  const int id = OM_lookup_class(e->class_name);
  OM_class_s* klass = id > 0 ? OM__live_class(id) : nullptr;
  OM_schema_s* schema = OM_lookup_schema(e->schema_name, e->schema_version);
  if (klass != nullptr && schema != nullptr && OM__ask_class_schema(klass) == schema) {
    e->file_class = klass;
    return;
  }
  if (schema != nullptr) {
    e->file_class = OM_find_class_in_schema(schema, e->class_name);
    add_old_schema(data, schema);
    return;
  }
  if (data->negative_count && !data->load_classes_pre_v7) {
    OM_class_s* moved = moved_class(e->schema_name, e->schema_version, e->class_name);
    OM_class_s* target = klass != nullptr ? klass : moved;
    if (target == nullptr) return;
    if (!OM_is_subclass(target->id, OM_subobject_c) &&
        !selection_test(data, id_of(klass), id_of(moved)))
      return;
  }
  schema = read_schema(data, e->schema_name, e->schema_version, data->non_current_schemas);
  e->file_class = OM_find_class_in_schema(schema, e->class_name);
  add_old_schema(data, schema);
}

// ---- Layout ----

// Tagged-ness of entries without a current class in a format-7 file: the parent chain reaches
// an entry decided tagged before the entry (entries are decided in table order), or one named
// OM_tagged_object. An entry decided tagged without a current class was so decided by an
// ancestor of its own, which is an ancestor of the entry too; so the chain reaches an entry
// decided tagged before it exactly when it reaches, before it, an entry whose current class is
// tagged. For every entry, two facts of its chain from it upward are worked out once:
// whether it holds a name OM_tagged_object, and the lowest index on it of an entry whose
// current class is tagged. The walk is then O(C) however long the chains.
struct ChainFacts {
  unsigned char* named;  // 0 not worked out, 1 no, 2 yes
  int* lowest_tagged;    // INT_MAX: none
};

ChainFacts chain_facts(const OM_read_data_s* data) {
  const int n = data->n_entries;
  ChainFacts f{(unsigned char*)SM_calloc((size_t)n, 1), (int*)SM_alloc(sizeof(int) * (size_t)n)};
  auto* path = (int*)SM_alloc(sizeof(int) * (size_t)n);
  for (int i = 0; i < n; ++i) {
    int depth = 0;
    int j = i;
    for (; j >= 0 && f.named[j] == 0; j = data->entries[j].parent) path[depth++] = j;
    bool named = j >= 0 && f.named[j] == 2;
    int lowest = j >= 0 ? f.lowest_tagged[j] : INT_MAX;
    while (depth > 0) {
      const int k = path[--depth];
      const OM__file_class_entry_s& e = data->entries[k];
      named = named || std::strcmp(e.class_name, "OM_tagged_object") == 0;
      if (e.current_class != nullptr && k < lowest &&
          OM_is_subclass(e.current_class->id, OM_tagged_object_c))
        lowest = k;
      f.named[k] = named ? 2 : 1;
      f.lowest_tagged[k] = lowest;
    }
  }
  SM_free(path);
  return f;
}

bool tagged_by_parents(const OM_read_data_s* data, const ChainFacts& f, int index) {
  const int p = data->entries[index].parent;
  return p >= 0 && (f.named[p] == 2 || f.lowest_tagged[p] < index);
}

bool is_root_or_audit_class(int class_id) {
  if (class_id == OM_null_class_id || class_id == OM_invalid_class_id) return false;
  return OM_is_subclass(class_id, OM_root_object_c) ||
         OM_is_subclass(class_id, OM_save_audit_trail_c) ||
         OM_is_subclass(class_id, OM_save_audit_trail_entry_c);
}

int entry_class_id(OM__file_class_entry_s* e) {
  if (e->current_class != nullptr) return e->current_class->id;
  if (e->class_id_cache == OM_invalid_class_id || e->class_id_cache == OM_empty_c)
    e->class_id_cache = OM_lookup_class(e->class_name);
  if (e->class_id_cache > 0) return e->class_id_cache;
  return id_of(moved_class(e->schema_name, e->schema_version, e->class_name));
}

const OM__file_class_entry_s& entry_at(const OM_read_data_s* data, long object) {
  if (object < 0 || object >= data->n_objects || data->n_entries <= 0)
    ERROR_internal(ERROR_line, "object index %ld outside of file", object);
  // The last entry whose first object is not above the object holds it.
  int low = 0;
  int high = data->n_entries - 1;
  while (low < high) {
    const int mid = low + (high - low + 1) / 2;
    if (data->entries[mid].first_object <= object)
      low = mid;
    else
      high = mid - 1;
  }
  return data->entries[low];
}

// ---- Optional attributes ----

}  // namespace

OM_attribute_s* OM__find_attribute_ignoring_case(const OM_class_s* klass, const char* name) {
  for (const OM_class_s* c = klass; c != nullptr;
       c = c->superclass_links != nullptr ? c->superclass_links->superclass : nullptr) {
    for (OM_attribute_s* a = c->attributes; a != nullptr; a = a->next_attribute)
      if (a->name != nullptr && a->name->number_of_elements > 0 &&
          strcasecmp(a->name->values, name) == 0)
        return a;
  }
  return nullptr;
}

OM_schema_s* OM__schema_for_reference(OM_read_data_s* data, const char* name, int version) {
  // While a schema file is read as current, the current schema of the name; else the loaded one
  // of the name and version; else it is read.
  const bool as_current = data->schema_file && data->as_current;
  OM_schema_s* schema = as_current ? OM_lookup_current_schema(name) : nullptr;
  if (schema == nullptr) schema = OM_lookup_schema(name, version);
  if (schema == nullptr) {
    schema = CONV_read_schema(name, version, data->n_old_schemas, data->old_schemas);
    if (schema != nullptr && !(data->schema_file && !as_current)) OM__initialise_loaded_classes();
  }
  return schema;
}

// ---- Built-in entries ----

void OM__init_builtin_entries(OM_read_data_s* data) {
  for (int type = 0; type < kNumberOfTypes; ++type) {
    for (int form = 0; form < 2; ++form) {
      OM__file_class_entry_s* e = &data->builtin_entries[2 * type + form];
      std::memset(e, 0, sizeof *e);
      e->parent = -1;
      e->first_sub_file_id_index = -1;
      e->first_untagged_index = -1;
      const int id = OM__opt_att_value_class(type, form == 1);
      OM_class_s* klass = id > 0 ? OM__live_class(id) : nullptr;
      e->class_id_cache = klass != nullptr ? id : OM_null_class_id;
      if (klass == nullptr) continue;
      copy_name(e->schema_name, sizeof e->schema_name, "OM");
      e->schema_version = 1;
      copy_name(e->class_name, sizeof e->class_name, text_of(klass->name));
      e->resolved = true;
      e->file_class = klass;
      e->current_class = klass;
    }
  }
}

OM__file_class_entry_s* OM__builtin_entry(OM_read_data_s* data, int type, bool is_array) {
  if (type < 0 || type >= kNumberOfTypes) return nullptr;
  OM__file_class_entry_s* e = &data->builtin_entries[2 * type + (is_array ? 1 : 0)];
  return e->current_class != nullptr ? e : nullptr;
}

// ---- Resolution ----

void OM__resolve_file_classes(OM_read_data_s* data) {
  const int n = data->n_entries;
  if (n <= 0) return;
  if (data->format == 7) {
    check_parents(data);
    auto* chain = (int*)SM_alloc(sizeof(int) * (size_t)n);
    for (int i = 0; i < n; ++i) resolve_entry_v7(data, i, chain);
    SM_free(chain);
  } else {
    for (int i = 0; i < n; ++i) resolve_entry_old(data, &data->entries[i]);
  }
}

namespace {

// The moved class declared for an old class, when the class has a schema version to name it by.
OM_class_s* moved_class_of(OM_class_s* klass) {
  if (klass->root_object == nullptr || klass->name == nullptr) return nullptr;
  OM_schema_s* schema = CONV_schema_of_class_version(klass);
  if (schema == nullptr) return nullptr;
  int n_mappings = 0;
  const OM_attribute_mapping_s* mappings = nullptr;
  return OM_lookup_moved_class_with_atts(klass, schema, &n_mappings, &mappings);
}

void choose_current_class(OM_read_data_s* data, OM__file_class_entry_s* e) {
  OM_class_s* f = e->file_class;
  e->change_class_fn = nullptr;
  if (f == nullptr || f->id >= 0) {
    e->current_class = f;
    return;
  }
  // A class of an old schema.
  if (void* fn = change_class_fn_of(f)) {
    if (OM_is_subclass(f->id, OM_subobject_c))
      ERROR_internal(ERROR_line, "change object class functions do not work for subobjects yet");
    e->change_class_fn = fn;
  }
  // A moved class declared for f is compared with it, so that the converter knows where its
  // objects go even when f's schema has no current version to be compared with.
  if (OM_class_s* moved = moved_class_of(f)) CONV_compare_classes(f->id, moved->id);
  bool identical = false;
  OM_class_s* current = CONV_ask_new_class_p(f, &identical);
  if (current == nullptr) {
    e->current_class = data->non_current_schemas ? f : nullptr;
  } else if (identical) {
    e->file_class = current;
    e->current_class = current;
  } else {
    e->current_class = current;
  }
}

}  // namespace

void OM__choose_current_classes(OM_read_data_s* data) {
  for (int i = 0; i < data->n_entries; ++i) choose_current_class(data, &data->entries[i]);
}

void OM__resolve_entry_now(OM_read_data_s* data, int k) {
  if (data->format != 7 || k < 0 || k >= data->n_entries || data->entries[k].resolved) return;
  // A record of a class that was read names it, so its schema is needed whatever the
  // selection said.
  auto* chain = (int*)SM_alloc(sizeof(int) * (size_t)data->n_entries);
  int n = 0;
  for (int i = k; i >= 0 && !data->entries[i].resolved; i = data->entries[i].parent) {
    data->entries[i].resolved = true;
    chain[n++] = i;
  }
  const int resolved = n;
  try {
    while (n > 0) resolve_file_class_v7(data, &data->entries[chain[--n]]);
    for (int i = 0; i < resolved; ++i) choose_current_class(data, &data->entries[chain[i]]);
  } catch (...) {
    SM_free(chain);
    throw;
  }
  SM_free(chain);
}

void OM__refuse_uninstantiable_entry(const OM__file_class_entry_s* entry) {
  const OM_class_s* klass = entry->current_class;
  // An OM_set made from a file would answer every set call with an internal error.
  if ((klass->properties & OM_uninstantiable_class_property) != 0 || klass->id == OM_set_c)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: a record of class %s, which cannot "
                "be instantiated",
                entry->class_name);
}

void OM__resolve_opt_att_entry(OM_read_data_s* data, OM__file_opt_att_entry_s* entry) {
  entry->old_attribute = nullptr;
  entry->current_attribute = nullptr;
  // The schema for a reference: while a schema file is read as current, the current schema of
  // the name; else the loaded one of the name and version; else it is read.
  OM_schema_s* schema = OM__schema_for_reference(data, entry->schema_name, entry->schema_version);
  const int class_id = OM_lookup_class(entry->class_name);
  OM_class_s* current_class = class_id > 0 ? OM__live_class(class_id) : nullptr;
  if (current_class != nullptr) {
    const int attribute_id = OM_lookup_attribute(entry->attribute_name);
    entry->current_attribute =
        attribute_id != 0 ? OM_ask_attribute_p_ne(class_id, attribute_id) : nullptr;
    if (schema != nullptr && OM__ask_class_schema(current_class) == schema)
      entry->old_attribute = entry->current_attribute;
  }
  if (entry->old_attribute == nullptr) {
    if (schema == nullptr)
      ERROR_raise(ERROR_line, OM__code_opt_att_schema_missing,
                  "Attribute \"%s\" referred to schema \"%s %d\" which can't be found",
                  entry->attribute_name, entry->schema_name, entry->schema_version);
    OM_class_s* old_class = OM_find_class_in_schema(schema, entry->class_name);
    entry->old_attribute = OM__find_attribute_ignoring_case(old_class, entry->attribute_name);
    if (entry->old_attribute != nullptr && old_class != current_class) {
      bool identical = false;
      OM_class_s* new_class = CONV_ask_new_class_p(old_class, &identical);
      if (new_class != nullptr && new_class != old_class && !identical) {
        bool changed = false;
        int offset = 0;
        int properties = 0;
        OM_attribute_s* new_attribute = nullptr;
        CONV_conversion_fn_t conversion = nullptr;
        CONV_ask_attribute_info(old_class, entry->old_attribute, &changed, &offset, &properties,
                                &new_attribute, &conversion);
        if (changed)
          ERROR_internal(ERROR_line, "Can not handle changing types of optional attributes yet");
      }
    }
  }
  if (entry->old_attribute == nullptr)
    ERROR_raise(ERROR_line, OM__code_opt_att_missing, "Old attribute \"%s\" not found",
                entry->attribute_name);
  if (entry->current_attribute == nullptr)
    ERROR_raise(ERROR_line, OM__code_opt_att_missing, "Current attribute for \"%s\" not found",
                entry->attribute_name);
}

// ---- Layout and lookups ----

long OM__lay_out_file_objects(OM_read_data_s* data) {
  check_parents(data);
  const bool by_parents = data->format == 7 && data->n_entries > 0;
  ChainFacts facts{nullptr, nullptr};
  if (by_parents) facts = chain_facts(data);
  long running = 0;
  long n_tagged = 0;
  long n_untagged = 0;
  long returned = 0;
  for (int i = 0; i < data->n_entries; ++i) {
    OM__file_class_entry_s* e = &data->entries[i];
    const long count = e->instance_count > 0 ? e->instance_count : 0;
    e->first_object = running;
    running += count;

    if (e->current_class != nullptr) {
      e->tagged = OM_is_subclass(e->current_class->id, OM_tagged_object_c);
      e->root_object_class = OM_is_subclass(e->current_class->id, OM_root_object_c);
    } else {
      e->tagged = by_parents ? tagged_by_parents(data, facts, i) : true;
      e->root_object_class = false;
    }

    e->selected = false;
    e->explicitly_selected = false;
    // Only objects that have a class to be made in can be read.
    if (data->selects_classes && e->current_class != nullptr) {
      const int id = entry_class_id(e);
      if (data->root_object == nullptr && is_root_or_audit_class(id)) {
        // Read for the root while none is known; never counted, never inverted.
        e->selected = true;
      } else if (count > 0) {
        e->explicitly_selected = listed(data, id);
        bool selected = e->explicitly_selected || (data->subclasses && under_listed(data, id));
        if (data->invert) selected = !selected;
        e->selected = selected;
        if (e->selected && e->explicitly_selected) returned += count;
      }
    }

    if (e->tagged) {
      e->first_sub_file_id_index = n_tagged;
      e->first_untagged_index = -1;
      n_tagged += count;
    } else {
      e->first_untagged_index = n_untagged;
      e->first_sub_file_id_index = -1;
      n_untagged += count;
    }
  }
  if (by_parents) {
    SM_free(facts.named);
    SM_free(facts.lowest_tagged);
  }
  return returned;
}

int OM__file_entry_of_object(const OM_read_data_s* data, long object) {
  return (int)(&entry_at(data, object) - data->entries);
}

long OM__sub_file_id_index_of_object(const OM_read_data_s* data, long object) {
  const OM__file_class_entry_s& e = entry_at(data, object);
  if (!e.tagged)
    ERROR_internal(ERROR_line, "asking sub file id index of non-tagged object %ld", object);
  return e.first_sub_file_id_index + (object - e.first_object);
}

long OM__untagged_index_of_object(const OM_read_data_s* data, long object) {
  const OM__file_class_entry_s& e = entry_at(data, object);
  if (e.tagged) ERROR_internal(ERROR_line, "asking untagged index of tagged object %ld", object);
  return e.first_untagged_index + (object - e.first_object);
}

int OM__class_id_of_file_object(OM_read_data_s* data, long object) {
  const int index = OM__file_entry_of_object(data, object);
  return entry_class_id(&data->entries[index]);
}
