// Finding and reading schema files: the special schema directory first, then the places of the
// schema directory in order, each a directory or a schema storage file. A file is read under
// undo, object-manager, tag and storage marks, so that a read that fails leaves nothing behind
// before the next place is tried.
//
// The comparison list lives in persistent storage of the storage manager; a run of the
// storage manager that has ended takes it with it.

#include <strings.h>

#include <cstring>
#include <string>

#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/conv/conv_private.h"
#include "kelp/conv/conv_storage_input.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/refs/om_ref_handlers.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"

namespace {

constexpr int kCodeMissingFile = 580027;
constexpr int kCodeNonSpecific = 580504;
constexpr int kCodeUndoFailed = 780009;
constexpr int kCodeRollbackFailed = 780010;
constexpr int kCodeSameSchemas = 780011;
constexpr int kCodeNoSchemaDirectory = 780012;
constexpr int kCodeNoSchemaFile = 780013;
constexpr int kCodeNullSchema = 780016;

// A pair of schemas waiting for comparison.
struct Pair {
  OM_schema_s* old_schema;
  OM_schema_s* current_schema;
  Pair* next;
};

struct State {
  Pair* pairs = nullptr;
};

CONV__Kept<State> kept;

State& current() { return kept.current(); }

void free_pair(void* pair) { SM_free(pair); }

const char* text_of(const OM_string_s* s) {
  return s != nullptr && s->number_of_elements > 0 ? s->values : "";
}

const char* shown(const char* text) { return text != nullptr ? text : ""; }

// Puts back the I/O table and the reference handlers of the caller, whatever way the search
// ends.
class SavedInput {
 public:
  SavedInput() {
    OM_ask_io_functions(&open_, &read_, &write_, &close_, &seek_);
    OM_ask_ref_handlers(&handlers_);
    OM_set_ref_handlers(nullptr);
    OM_set_default_io_functions();
  }
  ~SavedInput() {
    OM_set_ref_handlers(&handlers_);
    OM_set_io_functions(open_, read_, write_, close_, seek_);
  }
  SavedInput(const SavedInput&) = delete;
  SavedInput& operator=(const SavedInput&) = delete;

 private:
  OM_io_open_fn_t open_ = nullptr;
  OM_io_read_fn_t read_ = nullptr;
  OM_io_write_fn_t write_ = nullptr;
  OM_io_close_fn_t close_ = nullptr;
  OM_io_seek_fn_t seek_ = nullptr;
  OM_ref_handlers_s handlers_{};
};

// A transient string of the storage manager, freed on every way out.
class Transient {
 public:
  explicit Transient(char* text) : text_(text) {}
  ~Transient() { SM_free(text_); }
  Transient(const Transient&) = delete;
  Transient& operator=(const Transient&) = delete;
  const char* get() const { return text_; }

 private:
  char* text_;
};

struct Request {
  const char* name;
  int version;
  const char* transmit_name;
  bool as_current;
  int n_old_schemas;
  OM_schema_s** old_schemas;
};

// The marks a file is read under.
struct Marks {
  int markpoint;
  int om_mark;
  int storage_mark;
};

Marks set_marks() {
  Marks m{};
  m.markpoint = UNDO_set_markpoint();
  m.om_mark = OM_place_undo_mark();
  OM_set_undo_mark_importance(m.om_mark, true);
  TAG_undo_mark_set(OM_ask_tag_data_manager_id());
  m.storage_mark = SM_set_mark();
  return m;
}

void release_storage_mark(const Marks& m) {
  if (m.storage_mark > 0) SM_free_to_mark(m.storage_mark);
}

void keep_changes(const Marks& m) {
  release_storage_mark(m);
  OM_remove_undo_mark(m.om_mark);
  UNDO_forget_markpoint(m.markpoint);
}

void roll_back(const Marks& m) {
  if (!OM_undo(m.om_mark))
    ERROR_raise(ERROR_line, kCodeRollbackFailed, "Couldn't roll back over bad retrieval");
  const int status = UNDO_to_markpoint(m.markpoint, nullptr, nullptr);
  if (status != 0)
    ERROR_raise(ERROR_line, kCodeUndoFailed, "Couldn't UNDO over bad retrieval, status = %d",
                status);
  release_storage_mark(m);
}

// The schema the read gave, checked against the request.
OM_schema_s* checked_schema(OM_schema_s* schema, const Request& r, const char* path) {
  if (schema == nullptr || !OM_valid_class_id(((OM_object_s*)schema)->isa) ||
      !OM_is_subclass(((OM_object_s*)schema)->isa, OM_schema_c))
    ERROR_raise(ERROR_line, kCodeNonSpecific,
                "OM_ask_class_schema: can't find schema from file head");
  if (schema->version != r.version || strcasecmp(text_of(schema->name), r.name) != 0)
    ERROR_internal(ERROR_line, "incorrect schema found in file %s", path);
  return schema;
}

// Reads the schema file of the request at the path through the installed input functions.
// NULL with *status the failure's code when it cannot be read; everything the read made is
// undone then.
OM_schema_s* read_file(const Request& r, const char* path, int* status) {
  const uint64_t noted = OM__loaded_classes_noted();
  const Marks marks = set_marks();
  // The tag file is made under the marks, so that a failed read takes it away again.
  bool loading = false;
  try {
    TAG_file_s* file = OM__establish_schema_file(r.name, r.version);
    CONV__start_loading(r.name);
    loading = true;
    OM_schema_s* schema =
        OM_read_schema_file(file, path, r.as_current, r.n_old_schemas, r.old_schemas);
    loading = false;
    CONV__end_loading(r.name);
    schema = checked_schema(schema, r, path);
    keep_changes(marks);
    ERROR_lprintf("  Read in schema transmit file \"%s\"\n", path);
    return schema;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    *status = ex.askCode();
    if (loading) CONV__end_loading(r.name);
    // The classes the read noted for initialising are undone with it.
    OM__forget_loaded_classes_since(noted);
    roll_back(marks);
    ERROR_lprintf("  Failed to read in schema transmit file \"%s\"\n", path);
    // Escapes go on to the caller; errors end here.
    ex.doDefaultEndAction(ERROR_recover_default);
    return nullptr;
  }
}

// Reads from one place: a directory (joined to the transmit name), or NULL for the storage
// file whose input functions are installed.
OM_schema_s* read_from_place(const Request& r, const char* directory, int* status) {
  if (directory == nullptr) return read_file(r, r.transmit_name, status);
  std::string path = directory;
  path += '/';
  path += r.transmit_name;
  if (CONV__ss_file_absent(path.c_str())) {
    *status = kCodeMissingFile;
    return nullptr;
  }
  return read_file(r, path.c_str(), status);
}

// Goes through the ";"-separated places in order, skipping empty ones.
OM_schema_s* read_from_places(const Request& r, const char* places, int* status) {
  std::string rest = places;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(';', start);
    if (end == std::string::npos) end = rest.size();
    const std::string place = rest.substr(start, end - start);
    start = end + 1;
    if (place.empty()) continue;
    OM_schema_s* schema = nullptr;
    if (CONV__ss_is_directory(place.c_str())) {
      CONV__ss_restore_io();
      schema = read_from_place(r, place.c_str(), status);
    } else {
      CONV__ss_set_storage_file(place.c_str());
      schema = read_from_place(r, nullptr, status);
    }
    if (schema != nullptr) return schema;
  }
  return nullptr;
}

enum class Mode { current, general, old, non_current };

void add_pair(OM_schema_s* old_schema, OM_schema_s* current_schema);

OM_schema_s* search(const char* name, int version, Mode mode, int n_old_schemas,
                    OM_schema_s** old_schemas) {
  // The name becomes a file or storage name: refused before anything is opened for it.
  CONV__check_schema_name(name, nullptr);
  const Transient transmit(OM_ask_schema_transmit_name(name, version));
  CONV__check_schema_name(name, transmit.get() != nullptr ? transmit.get() : "");
  // A request made while the schema's own file is being read is no request for a file.
  if (CONV__is_loading(name)) return nullptr;

  OM_schema_s* current_schema = OM_lookup_current_schema(name);
  const bool as_current =
      (mode == Mode::current || mode == Mode::general) && current_schema == nullptr;
  const Request r{name, version, transmit.get(), as_current, n_old_schemas, old_schemas};
  const char* special = CONV__ask_special_schema_dir();
  int status = kCodeMissingFile;
  OM_schema_s* schema = nullptr;
  {
    const SavedInput saved;
    if (special != nullptr) schema = read_from_place(r, special, &status);
    if (schema == nullptr && status == kCodeMissingFile) {
      const char* places = CONV__ask_schema_directory();
      if (places == nullptr)
        ERROR_raise(ERROR_line, kCodeNoSchemaDirectory,
                    "schema directory is not found - is $ZRII_SCHEMA defined?");
      schema = read_from_places(r, places, &status);
    }
  }
  if (schema == nullptr) {
    const char* places = shown(CONV__ask_schema_directory());
    // The name comes from a file and may be of any length.
    const std::string quoted = ERROR__text_in_message(name);
    if (status != kCodeMissingFile)
      ERROR_raise(ERROR_line, status,
                  "Failed to read version %d of schema \"%s\" in directory \"%s\"", version,
                  quoted.c_str(), places);
    if (special != nullptr)
      ERROR_raise(ERROR_line, kCodeNoSchemaFile,
                  "Could not find schema transmit file for version %d of schema \"%s\" in "
                  "directory \"%s\" or in \"%s\"",
                  version, quoted.c_str(), special, places);
    ERROR_raise(ERROR_line, kCodeNoSchemaFile,
                "Could not find schema transmit file for version %d of schema \"%s\" in "
                "directory \"%s\"",
                version, quoted.c_str(), places);
  }
  if (!as_current) {
    current_schema = OM_lookup_current_schema(name);
    if (current_schema != nullptr) add_pair(schema, current_schema);
  }
  return schema;
}

void add_pair(OM_schema_s* old_schema, OM_schema_s* current_schema) {
  if (old_schema == nullptr || current_schema == nullptr)
    ERROR_raise(ERROR_line, kCodeNullSchema, "schema is NULL");
  State& s = current();
  auto* pair = (Pair*)SM_alloc_persistent(sizeof(Pair));
  kept.take_storage();
  *pair = Pair{old_schema, current_schema, s.pairs};
  // Registered before the head is saved: an undo puts the head back, then frees the pair.
  UNDO_set_handler(pair, free_pair, nullptr);
  UNDO_save_bytes(&s.pairs, (int)sizeof s.pairs);
  s.pairs = pair;
}

}  // namespace

OM_schema_s* CONV_read_current_schema(const char* name, int version) {
  if (name != nullptr) {
    OM_schema_s* loaded = OM_lookup_current_schema(name);
    if (loaded != nullptr && loaded->version == version) return loaded;
  }
  return search(name, version, Mode::current, 0, nullptr);
}

OM_schema_s* CONV_read_old_schema(const char* name, int version) {
  return search(name, version, Mode::old, 0, nullptr);
}

OM_schema_s* CONV_read_schema(const char* name, int version, int n_old_schemas,
                              OM_schema_s** old_schemas) {
  return search(name, version, Mode::general, n_old_schemas, old_schemas);
}

OM_schema_s* CONV_read_non_current_schema(const char* name, int version, int n_old_schemas,
                                          OM_schema_s** old_schemas) {
  return search(name, version, Mode::non_current, n_old_schemas, old_schemas);
}

void CONV_schemas_loaded(bool skip_comparison) {
  State& s = current();
  while (s.pairs != nullptr) {
    Pair* pair = s.pairs;
    if (pair->old_schema == pair->current_schema)
      ERROR_raise(ERROR_line, kCodeSameSchemas, "Schemas %s are the same",
                  text_of(pair->old_schema->name));
    if (!skip_comparison) CONV_compare_schemas(pair->old_schema, pair->current_schema);
    // The record goes once no undo can want the pair back on the list.
    UNDO_save_bytes(&s.pairs, (int)sizeof s.pairs);
    s.pairs = pair->next;
    UNDO_set_delayed_call(pair, free_pair, nullptr);
  }
}

int CONV__count_schema_pairs() {
  int n = 0;
  for (const Pair* p = current().pairs; p != nullptr; p = p->next) ++n;
  return n;
}

void CONV__add_schema_pair(OM_schema_s* old_schema, OM_schema_s* current_schema) {
  add_pair(old_schema, current_schema);
}
