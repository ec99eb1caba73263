// File and external references of the object-file reader: the other files a file's objects
// point into, the objects, classes and attributes of those references, and the fields of this
// file's objects that wait for them.
//
// File names and handle texts come from the file and are untrusted. They are only handed on
// (to the install-filename and post-read functions and to TAG_establish_file): nothing is opened
// by them here.

#include "kelp/om/file/om_file_refs_private.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/file/om_file_record_private.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_rog.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_reference_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

constexpr int kCodeNotFoundClass = 580063;
constexpr int kCodeSchemaMissing = 580064;
constexpr int kCodeAttributeMissing = 580067;
constexpr int kCodeHandleVersion = 580103;
constexpr int kCodeHandleIndex = 580115;
constexpr int kCodeBadClassId = 580039;

// Bits of a file reference's status.
constexpr int kTagCreated = 0x1;
constexpr int kHistoryUsed = 0x2;  // an external reference of the file ended on a stub
constexpr int kDuplicateHistory = 0x4;

constexpr int kWaitingBlock = 128;

// A field read with an external reference's index.
struct Waiting {
  OM_object_s* holder;
  const OM_attribute_s* attribute;
  long offset;
  long index;  // of the external reference
  Waiting* next;
};

struct WaitingBlock {
  WaitingBlock* previous;
  int used;
  Waiting fields[kWaitingBlock];
};

struct ExternalRecord {
  Waiting* waiting;  // newest first
  OM_file_history_s* history;
  unsigned tag;
  void* target;
  int version;
  OM_ref_state_t state;
  bool resolved;  // bound to its target
  bool is_stub;
  bool missing;   // the target's file is fully loaded, yet the target was not read
};

struct FileRef {
  char* handle_name;
  unsigned char dm;
  char* handle_text;
  OM_file_history_s* history;
  TAG_file_s* file;
  int status;
};

}  // namespace

struct OM__file_refs_s {
  ExternalRecord* records;  // made as the table is read (record_at)
  int n_records;
  // Fields entered while the records are read, newest first, and the largest index among them:
  // they join their references' chains when the table is read.
  Waiting* entered;
  long largest_entered;
  FileRef* files;
  int n_files;
  WaitingBlock* blocks;
};

namespace {

// ---- State ----

OM__file_refs_s* refs_of(OM_read_data_s* data) {
  if (data->refs == nullptr) {
    auto* refs = (OM__file_refs_s*)SM_calloc(1, sizeof(OM__file_refs_s));
    refs->largest_entered = -1;
    data->refs = refs;
  }
  return data->refs;
}

// The record of external reference i (0 to X-1). Records are made as the table is read,
// doubling, so that a count of references the file does not back is never allocated at once:
// each record takes a byte of the table at least.
ExternalRecord* record_at(OM_read_data_s* data, OM__file_refs_s* refs, int i) {
  if (i >= refs->n_records) {
    const long wanted = std::max<long>({16, 2L * refs->n_records, (long)i + 1});
    const int grown = (int)std::min<long>(wanted, data->n_external);
    auto* records = (ExternalRecord*)SM_calloc((size_t)grown, sizeof(ExternalRecord));
    if (refs->n_records > 0) {
      std::memcpy(records, refs->records, sizeof(ExternalRecord) * (size_t)refs->n_records);
      SM_free(refs->records);
    }
    refs->records = records;
    refs->n_records = grown;
  }
  return &refs->records[i];
}

Waiting* new_waiting(OM__file_refs_s* refs) {
  if (refs->blocks == nullptr || refs->blocks->used == kWaitingBlock) {
    auto* block = (WaitingBlock*)SM_alloc(sizeof(WaitingBlock));
    block->previous = refs->blocks;
    block->used = 0;
    refs->blocks = block;
  }
  return &refs->blocks->fields[refs->blocks->used++];
}

const char* name_of(const OM_attribute_s* a) {
  return a != nullptr && a->name != nullptr ? OM_ask_string_chars(a->name) : "(none)";
}

const char* class_name_of(int class_id) {
  const OM_class_s* k = OM_valid_class_id(class_id) ? OM_ask_class_of_class_id(class_id) : nullptr;
  return k != nullptr && k->name != nullptr ? OM_ask_string_chars(k->name) : "(unknown class)";
}

bool is_a(const void* object, int class_id) { return OM__is_of_class(object, class_id); }

bool is_tag_attribute(const OM_attribute_s* a) { return a->type == OM_tag_type; }

void* field_of(const Waiting* w) { return (char*)w->holder + w->offset; }

// Sets the fields of a chain to NULL (0 for a tag).
void clear_fields(const Waiting* chain) {
  for (const Waiting* w = chain; w != nullptr; w = w->next) {
    void* field = field_of(w);
    if (is_tag_attribute(w->attribute)) std::memset(field, 0, sizeof(uint32_t));
    else std::memset(field, 0, sizeof(void*));
  }
}

// A stub standing for the object of the tag until it is read; the tag resolves to it.
OM_stub_s* new_stub(unsigned tag) {
  OM_stub_s* stub = OM__create_inter_file_stub(tag);
  TAG_set_tag_pointer(tag, stub);
  return stub;
}

// ---- Input ----

bool compact_file(const OM_read_data_s* data) { return (data->flags & 0x4) != 0; }

int read_int(OM_read_data_s* data) {
  return compact_file(data) ? OM__read_compact_int(data) : OM__file_read_int32(data);
}

// A counted text of section 10: int32 length, refused when negative or beyond the data before
// anything is allocated for it.
char* read_counted(OM_read_data_s* data, const char* field, int* length_out, int entry) {
  const int length = OM__file_read_int32(data);
  if (length < 0)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: %s of file reference %d is %d", field,
                entry, length);
  OM__file_check_available(data, length, field);
  auto* text = (char*)SM_alloc((size_t)length + 1);
  OM__file_read_chars(data, text, length);
  text[length] = '\0';
  if (length_out != nullptr) *length_out = length;
  return text;
}

// A name of section 11: int16 length, at most limit characters.
void read_name(OM_read_data_s* data, char* into, int limit, const char* field,
               const char* too_long, int entry) {
  const int length = OM__file_read_int16(data);
  if (length < 0)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: %s of external reference %d has "
                "length %d",
                field, entry, length);
  if (length > limit) ERROR_raise(ERROR_line, OM__code_corrupt, too_long, length);
  OM__file_check_available(data, length, field);
  OM__file_read_chars(data, into, length);
  into[length] = '\0';
}

// The part of a name before its last blank, as a new string; the whole name without a blank.
char* leaf_of(const char* name) {
  const char* blank = std::strrchr(name, ' ');
  const size_t n = blank != nullptr ? (size_t)(blank - name) : std::strlen(name);
  auto* leaf = (char*)SM_alloc(n + 1);
  std::memcpy(leaf, name, n);
  leaf[n] = '\0';
  return leaf;
}

char* copy_of(const char* text) {
  const size_t n = std::strlen(text);
  auto* copy = (char*)SM_alloc(n + 1);
  std::memcpy(copy, text, n + 1);
  return copy;
}

bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// ---- File references ----

OM_file_history_s* read_history(OM_read_data_s* data, int entry) {
  OM_root_object_s* root = data->root_object;
  // Only a damaged file leaves the read without a root object here, and the read refuses such a
  // file once its references are read; the history has nowhere to go, so the refusal comes now,
  // at every checking level alike.
  if (root == nullptr) ERROR_raise(ERROR_line, OM__code_no_root, "No root object found in file");
  const int n = OM__file_read_int32(data);
  if (n < 0)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: history count of file reference %d "
                "is %d",
                entry, n);
  OM__file_check_available(data, 8L * (long)n, "the history of a file reference");
  if (root != nullptr && root->referenced_save_histories == nullptr) {
    OM_set_s* set = OM__create_file_history_set();
    OM__log_if_unlogged((OM_object_s*)root);
    root->referenced_save_histories = set;
  }
  auto* h = (OM_file_history_s*)OM_create_object(OM_file_history_c);
  if (n > 0) {
    OM_set_array_length(h, ATT_save_time, n, 0, nullptr);
    OM_set_array_length(h, ATT_magic_cookie, n, 0, nullptr);
    OM__log_if_unlogged((OM_object_s*)h->save_time);
    OM__log_if_unlogged((OM_object_s*)h->magic_cookie);
    for (int i = 0; i < n; ++i) {
      h->save_time->values[i] = OM__file_read_int32(data);
      h->magic_cookie->values[i] = OM__file_read_int32(data);
    }
  }
  return h;
}

void read_file_entry(OM_read_data_s* data, FileRef* f, int entry) {
  int length = 0;
  char* field = read_counted(data, "the file name field", &length, entry);
  const bool versioned = length > 0 && field[0] >= '0' && field[0] <= '9';
  if (length < (versioned ? 3 : 2))
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: file name field of file reference %d "
                "has %d characters",
                entry, length);
  const char* rest = field;
  if (versioned) {
    if (field[0] != '1' && field[0] != '2')
      ERROR_raise(ERROR_line, kCodeHandleVersion, "unrecognised handle format version '%c'",
                  field[0]);
    f->handle_text = read_counted(data, "the handle text", nullptr, entry);
    rest = field + 1;
  }
  const char manager[3] = {rest[0], rest[1], '\0'};
  f->dm = TAG_ask_dm_of_name(manager);
  f->handle_name = copy_of(rest + 2);
  if (versioned && field[0] == '2') f->history = read_history(data, entry);

  // A file saved under another name refers to itself by that name: such references follow the
  // rename, keeping their own suffix.
  if (data->saved_leaf != nullptr && data->current_name != nullptr) {
    char* leaf = leaf_of(f->handle_name);
    if (std::strcmp(leaf, data->saved_leaf) == 0) {
      const char* blank = std::strrchr(f->handle_name, ' ');
      const size_t n = std::strlen(data->current_name);
      const size_t m = blank != nullptr ? std::strlen(blank) : 0;
      auto* renamed = (char*)SM_alloc(n + m + 1);
      std::memcpy(renamed, data->current_name, n);
      if (m > 0) std::memcpy(renamed + n, blank, m);
      renamed[n + m] = '\0';
      f->handle_name = renamed;
    }
    SM_free(leaf);
  }
}

bool dm_registered(const char* name, unsigned char* dm) { return TAG_ask_dm_of_name_tol(name, dm); }

// The stripped leaf of an "RM" entry with handle text, and the entry.
struct LeafEntry {
  char* leaf;
  int index;
};

bool leaf_before(const LeafEntry& a, const LeafEntry& b) {
  const int c = std::strcmp(a.leaf, b.leaf);
  return c < 0 || (c == 0 && a.index < b.index);
}

void post_read(OM_read_data_s* data, OM__file_refs_s* refs) {
  const OM_tag_file_post_read_fn_t fn = OM__ask_tag_file_post_read();
  if (fn == nullptr) return;
  const char* current = data->current_name != nullptr ? data->current_name : "";
  for (int i = 0; i < refs->n_files; ++i) {
    FileRef& f = refs->files[i];
    if (!empty(f.handle_text)) fn(current, &f.handle_name, &f.handle_text);
  }

  // Under multiple revisions, "CM" and "ES" entries without handle text share the text of the
  // "RM" entry of the same stripped leaf.
  unsigned char rm = 0, cm = 0, es = 0;
  const bool has_cm = dm_registered("CM", &cm);
  const bool has_es = dm_registered("ES", &es);
  // Sorted by leaf, the first entry of a leaf first, so that the first entry wins.
  LeafEntry* by_leaf = nullptr;
  int n_leaves = 0;
  bool mapped = false;
  if (OM_ask_multiple_revisions_supported() && dm_registered("RM", &rm) && (has_cm || has_es)) {
    mapped = true;
    by_leaf = (LeafEntry*)SM_alloc(sizeof(LeafEntry) * (size_t)(refs->n_files > 0 ? refs->n_files : 1));
    for (int i = 0; i < refs->n_files; ++i) {
      const FileRef& f = refs->files[i];
      if (f.dm != rm || empty(f.handle_text) || f.handle_name == nullptr) continue;
      char* stripped = OM_ask_stripped_leaf_and_revision(f.handle_name, nullptr);
      if (stripped != nullptr) by_leaf[n_leaves++] = LeafEntry{stripped, i};
    }
    std::sort(by_leaf, by_leaf + n_leaves, leaf_before);
  }
  for (int i = 0; i < refs->n_files; ++i) {
    FileRef& f = refs->files[i];
    if (!empty(f.handle_text)) continue;
    if (mapped && f.handle_name != nullptr && ((has_cm && f.dm == cm) || (has_es && f.dm == es)) &&
        !OM_has_mr_revision(f.handle_name)) {
      char* leaf = leaf_of(f.handle_name);
      const LeafEntry key{leaf, -1};
      const LeafEntry* found = std::lower_bound(by_leaf, by_leaf + n_leaves, key, leaf_before);
      const bool match = found != by_leaf + n_leaves && std::strcmp(found->leaf, leaf) == 0;
      SM_free(leaf);
      if (match) {
        f.handle_text = copy_of(refs->files[found->index].handle_text);
        fn(current, &f.handle_name, &f.handle_text);
      }
    }
    if (empty(f.handle_text)) fn(current, &f.handle_name, &f.handle_text);
  }
  for (int i = 0; i < n_leaves; ++i) SM_free(by_leaf[i].leaf);
  if (by_leaf != nullptr) SM_free(by_leaf);
}

void establish_file(OM_read_data_s* data, FileRef* f) {
  if (f->handle_name == nullptr)
    ERROR_internal(ERROR_line, "File reference without a name after its post-read function");
  const OM_install_filename_fn_t install = OM_ask_install_filename_fn();
  const char* blank = std::strrchr(f->handle_name, ' ');
  f->file = nullptr;
  if (!data->schema_file && install != nullptr && blank != nullptr) {
    char* leaf = leaf_of(f->handle_name);
    if (data->current_name == nullptr || std::strcmp(leaf, data->current_name) != 0)
      f->file = install(f->dm, leaf, f->handle_text, blank);
    SM_free(leaf);
  }
  if (f->file == nullptr) {
    f->file = TAG_establish_file(f->dm, f->handle_name);
    if (!empty(f->handle_text) && TAG_ask_user_string_of_file_id(f->file) == nullptr)
      TAG_set_user_string_of_file_id(f->file, f->handle_text);
  }
  if (f->history != nullptr) {
    OM__log_if_unlogged((OM_object_s*)f->history);
    f->history->file_id = f->file;
    OM_root_object_s* root = data->root_object;
    if (root == nullptr) {
      // Nothing could ever hold it.
      OM_delete_object(f->history);
      f->history = nullptr;
      return;
    }
    OM_file_history_s* present = OM__add_referenced_save_history(root, f->history);
    if (present != nullptr) {
      if (MACH__checking_level > 0 && present == f->history)
        ERROR_assertion_failed(ERROR_line, "tmp != (OM_object_p_t)file_ref_history");
      OM_delete_object(f->history);
      f->history = nullptr;
      f->status |= kDuplicateHistory;
    }
  }
}

// ---- Schemas, classes and attributes ----

struct Names {
  char schema[OM__max_schema_name + 1];
  int version;
  char class_name[OM__max_class_name + 1];
  char attribute[OM__max_class_name + 1];
  int sub_file_id;
};

void read_names(OM_read_data_s* data, int kind, int entry, Names* n) {
  read_name(data, n->schema, OM__max_schema_name, "the schema name", "Schema name too long %d",
            entry);
  n->version = OM__file_read_int32(data);
  read_name(data, n->class_name, OM__max_class_name, "the class name", "Class name too long %d",
            entry);
  n->attribute[0] = '\0';
  if (kind == 3 || kind == 7) {
    read_name(data, n->attribute, OM__max_class_name, "the attribute name",
              "Attribute name too long %d", entry);
    if (data->format >= 2 && data->format <= 5 && std::strcmp(n->schema, "OM") == 0) {
      if (std::strcmp(n->attribute, "flags") == 0) std::strcpy(n->attribute, "om_flags");
      else if (std::strcmp(n->attribute, "dimension") == 0)
        std::strcpy(n->attribute, "number_of_elements");
    }
  }
  n->sub_file_id = kind == 6 || kind == 7 ? OM__file_read_int32(data) : 0;
}

OM_attribute_s* resolve_attribute(OM_read_data_s* data, const Names& n) {
  const int class_id = OM_lookup_class(n.class_name);
  OM_class_s* current = class_id > 0 ? OM__live_class(class_id) : nullptr;
  if (current != nullptr) {
    const OM_schema_s* schema = OM__ask_class_schema(current);
    if (schema != nullptr && schema->version == n.version && schema->name != nullptr &&
        std::strcmp(OM_ask_string_chars(schema->name), n.schema) == 0) {
      const int attribute_id = OM_lookup_attribute(n.attribute);
      OM_attribute_s* a = attribute_id != 0 ? OM_ask_attribute_p_ne(class_id, attribute_id) : nullptr;
      if (a == nullptr)
        ERROR_raise(ERROR_line, kCodeAttributeMissing, "Attribute \"%s\" not found", n.attribute);
      return a;
    }
  }
  OM_schema_s* schema = OM__schema_for_reference(data, n.schema, n.version);
  if (schema == nullptr)
    ERROR_raise(ERROR_line, kCodeSchemaMissing,
                "Attribute \"%s\" referred to schema \"%s %d\" which can't be found", n.attribute,
                n.schema, n.version);
  OM_class_s* klass = OM_find_class_in_schema(schema, n.class_name);
  if (klass == nullptr)
    ERROR_raise(ERROR_line, kCodeNotFoundClass,
                "Class \"%s\" not found in version %d of schema \"%s\"", n.class_name, n.version,
                n.schema);
  OM_attribute_s* a = OM__find_attribute_ignoring_case(klass, n.attribute);
  if (a == nullptr)
    ERROR_raise(ERROR_line, kCodeAttributeMissing, "Attribute \"%s\" not found", n.attribute);
  return a;
}

// Every field waiting for the reference lies in an array of pointers held by an attribute
// object, and none of them is a tag field: such references name classes of the current schema.
bool attribute_rule(const ExternalRecord* r) {
  for (const Waiting* w = r->waiting; w != nullptr; w = w->next) {
    if (is_tag_attribute(w->attribute) || !is_a(w->holder, OM_pointer_vla_c)) return false;
    if (!is_a(OM_ask_top_object(w->holder), OM_attribute_c)) return false;
  }
  return true;
}

void* resolve_class(OM_read_data_s* data, int kind, const Names& n, const ExternalRecord* r,
                    bool* is_stub) {
  OM_schema_s* current_schema = OM_lookup_current_schema(n.schema);
  const bool in_current = r->waiting == nullptr || attribute_rule(r);
  if (in_current) {
    if (current_schema == nullptr) return nullptr;
    // Only the attribute rule leads here (an unused reference keeps it too): a class the
    // current schema no longer has is read as OM_object.
    int class_id = OM_lookup_class(n.class_name);
    if (class_id <= 0) class_id = OM_object_c;
    if (MACH__checking_level > 0 && !OM_valid_class_id(class_id))
      ERROR_raise(ERROR_line, kCodeBadClassId, "Bad class id %d", class_id);
    return OM__live_class(class_id);
  }
  OM_schema_s* schema = n.version == 0 ? current_schema
                                       : OM__schema_for_reference(data, n.schema, n.version);
  if (schema != nullptr) {
    OM_class_s* klass = OM_find_class_in_schema(schema, n.class_name);
    if (klass == nullptr)
      ERROR_raise(ERROR_line, kCodeNotFoundClass,
                  "Class \"%s\" not found in version %d of schema \"%s\"", n.class_name,
                  n.version, n.schema);
    return klass;
  }
  if (current_schema == nullptr) return nullptr;
  if (kind == 2) ERROR_internal(ERROR_line, "old class handle - can't cope");
  // The class object of that version, by its id in the version's schema file.
  TAG_file_s* file = OM__establish_schema_file(n.schema, n.version);
  unsigned tag = TAG_ask_tag_of_handle_info_tol(file, (unsigned)n.sub_file_id, 0);
  if (tag != 0) {
    void* object = TAG_ask_pointer_of_tag(tag);
    if (object != nullptr) {
      *is_stub = OM__is_stub(object);
      return object;
    }
  } else {
    tag = TAG_create_tag_for_pointer(file, (unsigned)n.sub_file_id, 0, nullptr);
  }
  *is_stub = true;
  return new_stub(tag);
}

// ---- Binding ----

void bind(OM_read_data_s* data, ExternalRecord* r, void* target, int version, bool by_callback,
          OM_ref_state_t callback_state) {
  r->resolved = true;
  r->target = target;
  r->version = version;
  r->is_stub = OM__is_stub(target);
  r->tag = target != nullptr ? OM_ask_object_tag(target) : 0;
  r->history = nullptr;
  OM_root_object_s* root = data->root_object;
  if (r->tag != 0 && root != nullptr && root->referenced_save_histories != nullptr) {
    TAG_file_s* file = TAG_ask_file_id_of_tag(r->tag);
    if (file != nullptr)
      r->history =
          (OM_file_history_s*)OM_2hash_set_lookup(root->referenced_save_histories, file);
  }
  r->state = by_callback ? callback_state
                         : OM__evaluate_ref_state(root, r->history, version, target);

  int back_pointers = 0;
  OM_object_s* last_owner = nullptr;
  for (Waiting* w = r->waiting; w != nullptr; w = w->next) {
    OM__log_if_unlogged(w->holder);
    void* field = field_of(w);
    if (is_tag_attribute(w->attribute)) {
      const uint32_t tag = r->tag;
      std::memcpy(field, &tag, sizeof tag);
    } else {
      std::memcpy(field, &target, sizeof target);
    }
    if (target == nullptr) continue;
    if (r->is_stub) {
      OM__create_stub_reference(w->holder, (int)w->offset, (OM_stub_s*)target, (uint32_t)version,
                                w->attribute, r->history, false);
    } else if (r->history != nullptr) {
      OM__add_file_history_reference(r->history);
    }
    // A stub target gets its back pointer too, as typed access gives one: the stub's tag
    // keeps it, so that clearing the field or resolving the stub finds it to take away.
    if ((w->attribute->properties & OM_two_way_property) == 0) continue;
    OM_object_s* owner = OM__back_pointer_owner(w->holder);
    OM_object_s* top = owner != nullptr ? OM_ask_top_object(owner) : nullptr;
    if (top != nullptr && is_a(top, OM_storable_object_c)) {
      BPM_add_reference_no_rog_ref(owner, (OM_object_s*)target, w->attribute);
      ++back_pointers;
      last_owner = owner;
    } else {
      // An owner that nothing holds is named itself.
      const OM_object_s* named = top != nullptr ? top : owner;
      ERROR_lprintf("OM_read_file: unexpected inter file reference from %s %p\n",
                    named != nullptr ? class_name_of(named->isa) : "(none)", (const void*)named);
    }
  }
  // The back pointers count as references between the groups at once: the owners all belong
  // to the file being read, so one of them stands for its group. Nothing is counted within one
  // group or for a target in none.
  if (back_pointers > 0) OM__add_rog_reference(last_owner, target, back_pointers, false);
}

void resolve_object_reference(OM_read_data_s* data, OM__file_refs_s* refs, ExternalRecord* r,
                              int file_index, unsigned sub_file_id, unsigned version) {
  if (file_index < 0 || file_index >= refs->n_files)
    ERROR_internal(ERROR_line, "File index %d is out of range for %d", file_index, refs->n_files);
  FileRef& f = refs->files[file_index];
  TAG_file_s* file = f.file;
  OM_ref_state_t state = 0;
  unsigned tag = 0;
  const OM_resolve_ref_callback_fn_t callback = OM__ask_resolve_ref_callback();
  if (callback != nullptr) tag = callback(file, sub_file_id, version, &state);
  const bool by_callback = tag != 0;
  if (!by_callback) tag = TAG_ask_tag_of_handle_info_tol(file, sub_file_id, version);
  void* target = tag != 0 ? TAG_ask_pointer_of_tag(tag) : nullptr;
  if (target != nullptr) {
    if (OM__is_stub(target)) f.status |= kHistoryUsed;
  } else {
    if (tag == 0) {
      tag = TAG_create_tag_for_pointer(file, sub_file_id, version, nullptr);
      f.status |= kTagCreated;
    }
    target = new_stub(tag);
    f.status |= kHistoryUsed;
    if (TAG_ask_load_state_of_file_id(TAG_ask_file_id_of_tag(tag)) == 0) r->missing = true;
  }
  bind(data, r, target, (int)version, by_callback, state);
}

}  // namespace

// ---- Entry points ----

void OM__wait_for_external_reference(OM_read_data_s* data, long x, OM_object_s* object,
                                     OM_object_s* holder, void* field,
                                     const OM_attribute_s* attribute) {
  if (x < 0 || x >= data->n_external) {
    char message[400];
    std::snprintf(message, sizeof message,
                  "Handle index %ld (%08lx in file) is out of range from offset %ld (att %s) of "
                  "%s &%p",
                  x, (unsigned long)(uint32_t)(x + data->n_objects),
                  (long)((char*)field - (char*)holder), name_of(attribute),
                  object != nullptr ? class_name_of(object->isa) : "(none)", (void*)object);
    if (!data->ignore_bad_pointers) ERROR_raise(ERROR_line, kCodeHandleIndex, "%s", message);
    OM_error_print_object(holder);
    ERROR_note(ERROR_line, "%s", message);
    return;
  }
  OM__file_refs_s* refs = refs_of(data);
  Waiting* w = new_waiting(refs);
  w->holder = holder;
  w->attribute = attribute;
  w->offset = (long)((char*)field - (char*)holder);
  w->index = x;
  w->next = refs->entered;
  refs->entered = w;
  refs->largest_entered = std::max(refs->largest_entered, x);
}

void OM__read_file_references(OM_read_data_s* data) {
  OM__file_refs_s* refs = refs_of(data);
  const int n = OM__file_check_count(data->n_files, "the number of file references");
  OM__file_move(data, OM__main_buffer,
                data->files_offset - OM__file_position(data, OM__main_buffer));
  // Entries are taken as they are read, so that a count the data does not back ends at its end
  // rather than in one allocation of its size.
  int capacity = 0;
  refs->files = nullptr;
  refs->n_files = 0;
  for (int i = 0; i < n; ++i) {
    if (i == capacity) {
      const int grown = capacity < 8 ? 8 : (capacity > n / 2 ? n : capacity * 2);
      auto* files = (FileRef*)SM_calloc((size_t)grown, sizeof(FileRef));
      if (refs->n_files > 0) {
        std::memcpy(files, refs->files, sizeof(FileRef) * (size_t)refs->n_files);
        SM_free(refs->files);
      }
      refs->files = files;
      capacity = grown;
    }
    read_file_entry(data, &refs->files[i], i);
    refs->n_files = i + 1;
  }
  post_read(data, refs);
  for (int i = 0; i < refs->n_files; ++i) establish_file(data, &refs->files[i]);
}

void OM__read_external_references(OM_read_data_s* data) {
  OM__file_refs_s* refs = refs_of(data);
  const int x = data->n_external;
  if (refs->largest_entered >= 0) {
    // The table must hold the largest index entered before its records are made.
    OM__file_check_available(data, refs->largest_entered + 1, "the external reference table");
    record_at(data, refs, (int)refs->largest_entered);
    // Oldest first, so that each chain ends newest first.
    Waiting* oldest_first = nullptr;
    while (refs->entered != nullptr) {
      Waiting* w = refs->entered;
      refs->entered = w->next;
      w->next = oldest_first;
      oldest_first = w;
    }
    while (oldest_first != nullptr) {
      Waiting* w = oldest_first;
      oldest_first = w->next;
      ExternalRecord& r = refs->records[w->index];
      w->next = r.waiting;
      r.waiting = w;
    }
  }
  for (int i = 0; i < x; ++i) {
    ExternalRecord* r = record_at(data, refs, i);
    const int kind = OM__file_read_int8(data);
    switch (kind) {
      case 5: {
        const int file_index = read_int(data);
        const auto sub_file_id = (unsigned)read_int(data);
        const auto version = (unsigned)read_int(data);
        if (r->waiting != nullptr)
          resolve_object_reference(data, refs, r, file_index, sub_file_id, version);
        break;
      }
      case 3:
      case 7: {
        Names n;
        read_names(data, kind, i, &n);
        bind(data, r, resolve_attribute(data, n), n.version, false, 0);
        break;
      }
      case 2:
      case 6: {
        Names n;
        read_names(data, kind, i, &n);
        bool is_stub = false;
        void* target = resolve_class(data, kind, n, r, &is_stub);
        bind(data, r, target, n.version, false, 0);
        break;
      }
      default:
        ERROR_raise(ERROR_line, OM__code_bad_class_entry, "Unknown type for external reference %d",
                    kind);
    }
  }
}

void OM__complete_external_references(OM_read_data_s* data) {
  OM__file_refs_s* refs = data->refs;
  if (refs == nullptr || refs->records == nullptr) return;
  for (int i = 0; i < refs->n_records; ++i) {
    ExternalRecord& r = refs->records[i];
    if (!r.resolved || !r.missing || r.waiting == nullptr) continue;
    auto* stub = (OM_object_s*)r.target;
    if (MACH__checking_level > 0 && !OM__is_stub(stub))
      ERROR_assertion_failed(ERROR_line,
                             "OM_IS_STUB ((OM_stub_p_t)(hr_data->referenced_object))");
    OM_unlock_object(stub);
    OM__log_if_unlogged(stub);
    stub->om_flags |= 0x80;
    OM_lock_object(stub);
  }
  for (int i = 0; i < refs->n_records; ++i) {
    ExternalRecord& r = refs->records[i];
    if (!r.resolved || r.waiting == nullptr) continue;
    for (Waiting* w = r.waiting; w != nullptr;) {
      Waiting* next = w->next;
      const int attribute_id = w->attribute->id;
      if (r.state != OM_ref_state_other_object) {
        if (!r.is_stub)
          OM__ref_resolution_done(w->holder, attribute_id, r.target, r.state, r.version,
                                  r.history);
      } else {
        const int action = OM__ref_deleted(OM__ref_deleted_object(w->holder), attribute_id, r.tag);
        switch (action) {
          case OM_REF_KEEP:
            break;
          case OM_REF_SET_NULL:
            OM__set_reference_target(w->holder, (int)w->offset, w->attribute, nullptr);
            break;
          case OM_REF_TOMBSTONE:
            OM__set_reference_target(w->holder, (int)w->offset, w->attribute,
                                     (OM_object_s*)OM_ask_tombstone());
            break;
          default:
            ERROR_internal(ERROR_line, "Unknown state %d returned from OM__ref_deleted", action);
        }
      }
      if (!r.is_stub && r.history != nullptr) OM__release_file_history(r.history);
      w = next;
    }
    // The fields are settled: none waits any longer.
    r.waiting = nullptr;
    if (r.missing) OM__resolve_stub_references((OM_stub_s*)r.target, nullptr, true);
  }
}

void OM__clean_up_file_references(OM_read_data_s* data) {
  OM__file_refs_s* refs = data->refs;
  if (refs == nullptr) return;
  OM_root_object_s* root = data->root_object;
  for (int i = 0; i < refs->n_files; ++i) {
    FileRef& f = refs->files[i];
    if (f.file == nullptr) continue;
    if (root != nullptr && root->referenced_save_histories != nullptr &&
        (f.status & (kHistoryUsed | kDuplicateHistory)) == 0) {
      auto* h = (OM_file_history_s*)OM_2hash_set_lookup(root->referenced_save_histories, f.file);
      if (h != nullptr) {
        if (MACH__checking_level > 0 && h->reference_count != 0)
          ERROR_assertion_failed(ERROR_line, "file_history->reference_count == 0");
        OM__remove_referenced_save_history(root, h);
        OM_delete_object(h);
      }
    }
    if ((f.status & kTagCreated) != 0) continue;
    bool handled = false;
    for (int j = 0; j < i && !handled; ++j) handled = refs->files[j].file == f.file;
    if (handled) continue;
    if (TAG_ask_num_tags_in_file(f.file) == 0) {
      if (MACH__checking_level > 0 && (f.status & kHistoryUsed) != 0)
        ERROR_assertion_failed(ERROR_line,
                               "(data->file_id_status[i] & FILE_ID_FILE_HISTORY_USED) == 0");
      TAG_delete_file(f.file);
    }
  }
}

void OM__clear_external_waiting_fields(OM_read_data_s* data) {
  OM__file_refs_s* refs = data->refs;
  if (refs == nullptr) return;
  clear_fields(refs->entered);
  refs->entered = nullptr;
  if (refs->records == nullptr) return;
  for (int i = 0; i < refs->n_records; ++i) {
    ExternalRecord& r = refs->records[i];
    if (r.resolved) continue;  // bound fields hold their targets
    clear_fields(r.waiting);
    r.waiting = nullptr;
  }
}

const void* OM__external_waits_mark(const OM_read_data_s* data) {
  return data->refs != nullptr ? data->refs->entered : nullptr;
}

void OM__move_external_waits(OM_read_data_s* data, const void* mark, OM_object_s* from,
                             OM_object_s* to) {
  OM__file_refs_s* refs = data->refs;
  if (refs == nullptr) return;
  for (Waiting* w = refs->entered; w != nullptr && w != mark; w = w->next)
    if (w->holder == from) w->holder = to;
}
