// The object-file reader's entry points, its read sequence up to the object records, the header
// checks, the body tables and the recovery.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/error/error.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/file/om_file_load_private.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/file/om_file_refs_private.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/dictionary/om_io_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/refs/om_save_audit.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"

namespace {

// Each of the three small getters asks the I/O table at the moment of use and passes null for the
// four entries it does not want, so a read goes through the functions that are registered then.
OM_io_open_fn_t io_open() {
  OM_io_open_fn_t fn = nullptr;
  OM_ask_io_functions(&fn, nullptr, nullptr, nullptr, nullptr);
  return fn;
}

OM_io_close_fn_t io_close() {
  OM_io_close_fn_t fn = nullptr;
  OM_ask_io_functions(nullptr, nullptr, nullptr, &fn, nullptr);
  return fn;
}

OM_io_seek_fn_t io_seek() {
  OM_io_seek_fn_t fn = nullptr;
  OM_ask_io_functions(nullptr, nullptr, nullptr, nullptr, &fn);
  return fn;
}

// Returns the array with room for at least needed elements. The storage may move, so the caller
// must store the result and take references into the array afterwards.
template <typename T>
T* grow(T* array, int* capacity, int needed) {
  if (needed <= *capacity) return array;
  // The first growth gives 8 elements and later ones double: asking for a 9th gives 16. Above 1 <<
  // 29 the needed size is taken instead, because doubling 1 << 30 would overflow an int.
  const int next = *capacity < 8 ? 8 : (*capacity > (1 << 29) ? needed : *capacity * 2);
  *capacity = next < needed ? needed : next;
  return (T*)SM_realloc(array, (size_t)*capacity * sizeof(T));
}

// ---- Header ----

// The leaf of a saved file name: after the last "]" or else ":" for VMS names, after the last
// "/" otherwise.
const char* leaf_of(const char* name, bool vms) {
  // The bracket is tried before the colon because a VMS name can hold both: "DISK:[DIR]PART.PRT"
  // and "DISK:PART.PRT" both give "PART.PRT". The result points into name, so it is valid as long
  // as name is.
  if (vms) {
    const char* bracket = std::strrchr(name, ']');
    if (bracket != nullptr) return bracket + 1;
    const char* colon = std::strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
  }
  const char* slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// Reads the header fields in the order they lie in the file, so no read may be moved or left out.
// current_name must be set beforehand, since the saved name is compared with it.
void read_header(OM_read_data_s* data) {
  unsigned char magic[3];
  OM__file_read_bytes(data, OM__main_buffer, magic, 2);
  if (magic[0] != 'O' || magic[1] != 'M')
    ERROR_raise(ERROR_line, OM__code_not_om_file, "File %s is not saved by the object manager",
                data->name);
  // The third byte is read apart from the first two, so that a short foreign file is refused as
  // not being an object-manager file and not for ending early.
  OM__file_read_bytes(data, OM__main_buffer, magic + 2, 1);
  if (magic[2] != 1) ERROR_raise(ERROR_line, OM__code_bad_format, "Can not cope with old file formats");

  unsigned char representation[4];
  // These four bytes say how the numbers after them are stored. The conversion has to be set from
  // them before the first integer, the format, is read. It outlives this function; run_read puts
  // the earlier one back on success and on failure.
  OM__file_read_bytes(data, OM__main_buffer, representation, 4);
  data->representation = {representation[0], representation[1], representation[2],
                          representation[3]};
  data->conversion_needed =
      MACH_set_conversion(&data->representation, MACH_ask_local_representation());

  data->format = OM__file_read_int32(data);
  if (data->format < 2 || data->format > 7)
    ERROR_raise(ERROR_line, OM__code_bad_format, "Can not cope with file format %d", data->format);
  // selects_classes is set for by-class reads and not for whole reads or reads by tag, so those
  // two still accept formats 2 and 3.
  if (data->selects_classes && data->format < 4)
    ERROR_raise(ERROR_line, OM__code_bad_format, "Can not do selective load from file format %d",
                data->format);
  data->flags = OM__file_read_int32(data);
  OM__file_skip_int32(data);

  // Only the kind of file system is kept of the machine name; compared as a C string, so a
  // longer name does not match.
  char* machine = OM__file_read_counted_chars(data, "the machine name's length");
  data->vms_names =
      std::strcmp(machine, "DEC VAX") == 0 || std::strcmp(machine, "DEC Alpha/VMS") == 0;
  SM_free(machine);

  char* saved = OM__file_read_counted_chars(data, "the saved file name's length");
  const char* leaf = data->pim_hookup ? saved : leaf_of(saved, data->vms_names);
  // A null saved_leaf means that the file still has the name it was saved under. Otherwise the
  // leaf is copied, because it points into saved, which is freed next.
  data->saved_leaf = std::strcmp(leaf, data->current_name) == 0 ? nullptr : SM_string_copy(leaf);
  SM_free(saved);

  // The instance counts of the class table must later add up to this number. It is not used to
  // size anything before read_body has got past the offset table.
  data->n_objects = OM__file_check_count(OM__file_read_int32(data), "the number of objects");
  data->returned_object = OM__file_read_int32(data);
  const int root_label = OM__file_read_int32(data);
  if (root_label != 0) ERROR_internal(ERROR_line, "root object label wasn't 0 but %d", root_label);
  data->n_entries = OM__file_check_count(OM__file_read_int32(data), "the number of classes");
}

// ---- Body ----

void check_name_length(int length, int minimum, int limit, const char* field, int entry) {
  // Both bounds are inclusive. The minimum is 0 or 1 in the calls here, so a negative length is
  // refused too.
  if (length < minimum || length > limit)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: %s of entry %d has %d characters",
                field, entry, length);
}

// into must have room for limit + 1 characters: a name of exactly limit characters puts its
// terminator at into[limit]. The length is checked before any character is read, so corrupt data
// cannot write past the buffer.
void read_table_name(OM_read_data_s* data, char* into, int minimum, int limit, const char* field,
                     int entry) {
  const int length = OM__file_read_int16(data);
  check_name_length(length, minimum, limit, field, entry);
  OM__file_read_chars(data, into, length);
  into[length] = '\0';
}

// Fills data->entries from the file, with the fields that later steps work out set to their "not
// known yet" values. If an entry is refused, the arrays go with the storage mark that run_read
// set.
void read_class_table(OM_read_data_s* data) {
  int capacity = 0;
  const int c = data->n_entries;
  // Parents come first in format 7; the entries grow as they are read, so a count that the data
  // does not back ends at its end.
  short* parents = nullptr;
  int parents_capacity = 0;
  // In format 7 the parents of all entries stand together ahead of the entries, so they are kept
  // aside until the loop below hands each one to its entry.
  if (data->format == 7) {
    for (int i = 0; i < c; ++i) {
      parents = grow(parents, &parents_capacity, i + 1);
      parents[i] = (short)OM__file_read_int16(data);
    }
  }
  for (int i = 0; i < c; ++i) {
    // Growing may move the array, so the reference to the entry is taken after it and must not be
    // kept into the next round.
    data->entries = grow(data->entries, &capacity, i + 1);
    OM__file_class_entry_s& entry = data->entries[i];
    entry = OM__file_class_entry_s{};
    // The mask undoes sign extension: a byte 0xFE that reads as -2 becomes 254, and the kind can
    // be compared as an unsigned value.
    entry.kind = OM__file_read_int8(data) & 0xFF;
    // The kind decides whether a sub-file id follows the class name, so with an unknown kind the
    // start of the next entry could not be found.
    if (entry.kind != 2 && entry.kind != 6)
      ERROR_raise(ERROR_line, OM__code_bad_class_entry, "Unknown type for class table entry %d", i);
    read_table_name(data, entry.schema_name, 1, OM__max_schema_name, "the schema name", i);
    // The adjusted version is what is stored, so the class resolution that follows works with it
    // and not with the number in the file.
    entry.schema_version = OM__adjust_schema_version(entry.schema_name, OM__file_read_int32(data));
    read_table_name(data, entry.class_name, 1, OM__max_class_name, "the class name", i);
    // An entry of kind 2 has no id in the file and keeps the 0 from the reset above.
    if (entry.kind == 6) entry.sub_file_id = OM__file_read_int32(data);
    // Older formats carry no parents; -2 marks that, apart from any number a format 7 file
    // supplies.
    entry.parent = data->format == 7 ? parents[i] : -2;
    // -1 stands for "no position yet", since 0 is the number of a real object or index.
    entry.first_object = -1;
    entry.first_sub_file_id_index = -1;
    entry.first_untagged_index = -1;
    entry.class_id_cache = OM_empty_c;
  }
  SM_free(parents);
}

// Called when bit 0x100 of the header flags is set. The table lies between the class table and the
// instance counts, so it has to be consumed exactly for the counts to be read from the right
// place.
void read_opt_att_table(OM_read_data_s* data) {
  OM__file_read_bytes(data, OM__main_buffer, nullptr, 7);  // "opt_att", not checked
  const int h = OM__file_check_count(OM__file_read_int32(data),
                                     "the number of optional attributes");
  int capacity = 0;
  for (int i = 0; i < h; ++i) {
    data->opt_atts = grow(data->opt_atts, &capacity, i + 1);
    OM__file_opt_att_entry_s& entry = data->opt_atts[i];
    entry = OM__file_opt_att_entry_s{};
    // Any byte other than 7 is taken as kind 3, which has no sub-file id after its names.
    entry.kind = (OM__file_read_int8(data) & 0xFF) == 7 ? 7 : 3;
    // The three names may be empty here, unlike those of the class table, so the minimum is 0.
    read_table_name(data, entry.schema_name, 0, OM__max_schema_name,
                    "the optional attribute's schema name", i);
    entry.schema_version = OM__file_read_int32(data);
    read_table_name(data, entry.class_name, 0, OM__max_class_name,
                    "the optional attribute's class name", i);
    read_table_name(data, entry.attribute_name, 0, OM__max_class_name,
                    "the optional attribute's name", i);
    if (entry.kind == 7) entry.sub_file_id = OM__file_read_int32(data);
    // The entry is counted before it is resolved, so that n_opt_atts already covers it while
    // OM__resolve_opt_att_entry runs.
    data->n_opt_atts = i + 1;
    OM__resolve_opt_att_entry(data, &entry);
  }
}

// Reads one count for each class entry and holds their total against the header: counts of 3, 0
// and 5 need n_objects to be 8. Objects are walked entry by entry while data->objects is sized by
// n_objects, so the two must agree.
void read_instance_counts(OM_read_data_s* data) {
  long sum = 0;
  for (int i = 0; i < data->n_entries; ++i) {
    const int count = OM__file_read_int32(data);
    // Negative counts are refused one by one, as they could otherwise cancel out in the total: 10
    // and -2 also add up to 8.
    if (count < 0)
      ERROR_raise(ERROR_line, OM__code_corrupt,
                  "Corrupt data found when loading an OM file: instance count %d of class entry %d",
                  count, i);
    data->entries[i].instance_count = count;
    sum += count;
  }
  if (sum != data->n_objects)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: instance counts add up to %ld, not %d",
                sum, data->n_objects);
}

// Old schemas of an older file are compared with the current ones of their names; each needs
// one, unless the read allows non-current schemas.
void check_old_schemas(OM_read_data_s* data) {
  if (data->format >= 7) return;
  for (int i = 0; i < data->n_old_schemas; ++i) {
    const char* name = OM_ask_string_chars(data->old_schemas[i]->name);
    OM_schema_s* current = OM_lookup_current_schema(name);
    if (current == nullptr) {
      // With non-current schemas allowed, an old schema without a current one of its name is left
      // uncompared and the read goes on.
      if (!data->non_current_schemas)
        ERROR_internal(ERROR_line, "No current schema loaded for %s", name);
      continue;
    }
    // Format 7 compares class by class as each class version is looked up; an older file
    // names classes only, so every class of the old schema is compared with its current one.
    CONV_compare_schemas(data->old_schemas[i], current);
  }
}

// Reads the tables between the header and the object records, in file order, and works out what
// the later ones need in between. Classes are resolved before the optional attributes, and the
// instance counts must be in place before the objects are laid out.
void read_body(OM_read_data_s* data) {
  data->n_external = OM__file_check_count(OM__file_read_int32(data), "the number of external references");
  data->n_files = OM__file_check_count(OM__file_read_int32(data), "the number of file references");
  data->files_offset = OM__file_check_count(OM__file_read_int32(data), "the file reference table's offset");
  OM__file_skip_int32(data);
  read_class_table(data);
  OM__resolve_file_classes(data);
  if (!data->schema_file) CONV_schemas_loaded(data->format == 7);
  check_old_schemas(data);
  OM__choose_current_classes(data);
  if ((data->flags & 0x100) != 0) read_opt_att_table(data);
  read_instance_counts(data);
  // The layout works from the instance counts just read. Its result is the number of slots that
  // the array for OM_read_file_by_class needs, which is allocated at the end of this function.
  data->n_returned_size = OM__lay_out_file_objects(data);
  OM__file_start_offsets(data);
  OM__file_read_sub_file_ids(data);
  // Only now, with the offset table passed and the data shown to hold it, is anything sized by
  // N.
  const size_t n = data->n_objects > 0 ? (size_t)data->n_objects : 1;
  data->objects = (OM_object_s**)SM_calloc(n, sizeof(OM_object_s*));
  // One bit for each object, rounded up to whole bytes: 8 objects take 1 byte and 9 take 2. With
  // no objects n is 1, so neither allocation asks for a size of zero.
  data->referenced = (unsigned char*)SM_calloc((n + 7) / 8, 1);
  // When the caller wants no array, or there is nothing to put in it, returned stays null, and
  // run_read hands that null back.
  if (data->returned_array != nullptr && data->n_returned_size > 0)
    data->returned =
        (OM_object_s**)SM_calloc((size_t)data->n_returned_size, sizeof(OM_object_s*));
}

// ---- The read ----

struct Request {
  // Carries an entry point's arguments to start. The name, class and tag pointers are not copied,
  // so what they point to must last until the read is over.
  Request(OM_root_object_s* root_object, TAG_file_s* tag_file, const char* file_name)
      : name(file_name), file(tag_file), root(root_object) {}
  const char* name = nullptr;
  TAG_file_s* file = nullptr;
  OM_root_object_s* root = nullptr;
  bool selects_classes = false;
  int n_classes = 0;
  const int* classes = nullptr;
  int options = 0;
  // Whole reads keep this default; the by-class and by-tag entry points clear it. start derives
  // from it the load state that the tag file gets.
  bool full_load = true;
  bool schema_file = false;
  bool as_current = false;
  int* returned_count = nullptr;
  OM_object_s*** returned_array = nullptr;
  int n_tags = 0;
  const unsigned* tags = nullptr;
  OM_read_object_fn_t fn = nullptr;
  void* fn_data = nullptr;
  // Set for OM_read_remaining_objects, which leaves full_load true as well. It makes read_objects
  // drop the root's vector of untagged objects.
  bool read_remaining = false;
};

// Resets the whole reader state and then copies the request into it. Anything an entry point sets
// directly on the state, such as the old schemas, has to come after this call.
void start(OM_read_data_s* data, const Request& request) {
  *data = OM_read_data_s{};
  OM__file_init_input(data);
  data->file = request.file;
  data->root_object = request.root;
  // A root from an earlier partial read already has its vector of untagged objects, and this read
  // goes on with the same one.
  if (request.root != nullptr) data->untagged_objects = (OM_object_s*)request.root->untagged_objects;
  data->name = request.name;
  data->classes = request.classes;
  // The sign is split off here: a count of -3 becomes 3 classes with negative_count set, so loops
  // over the classes can use n_classes as it is.
  data->n_classes = request.n_classes < 0 ? -request.n_classes : request.n_classes;
  data->negative_count = request.n_classes < 0;
  data->selects_classes = request.selects_classes;
  data->subclasses = (request.options & OM__option_subclasses) != 0;
  data->invert = (request.options & OM__option_invert) != 0;
  data->preprocess_stubs = (request.options & OM__option_preprocess_stubs) != 0;
  data->load_classes_pre_v7 = (request.options & OM__option_load_classes_pre_v7) != 0;
  data->non_current_schemas = (request.options & OM__option_non_current_schemas) != 0;
  data->requested_tags = request.tags;
  data->n_requested_tags = request.n_tags;
  data->n_requested = request.n_tags;
  data->per_object_fn = request.fn;
  data->per_object_data = request.fn_data;
  data->returned_count = request.returned_count;
  data->returned_array = request.returned_array;
  data->full_load = request.full_load;
  data->read_remaining = request.read_remaining;
  data->schema_file = request.schema_file;
  data->as_current = request.as_current;
  // The state is only chosen here. It is put on the tag file once the header has been accepted, or
  // in read_objects when the tag file is made there.
  data->load_state = request.full_load ? TAG_file_fully_loaded : TAG_file_partially_loaded;
  // The setting is taken once, at the start, and read_header works with this copy.
  data->pim_hookup = OM__ask_pim_hookup_active();
  data->ignore_bad_pointers = OM__ask_ignore_bad_pointers();
}

// Closes the handle once; false when the close failed.
bool close_file(OM_read_data_s* data) {
  // No open handle counts as success, so the function may be called again after a close.
  if (data->handle < 0) return true;
  const int handle = data->handle;
  // The handle is given up before the close is tried. If the close fails and its caller raises,
  // the recovery in run_read finds no handle and does not close a second time.
  data->handle = -1;
  // errno is cleared so that the number the callers report comes from this close and is not left
  // over from an earlier call.
  errno = 0;
  return io_close()(handle) >= 0;
}

// Copies the tables into the dump's own strings and vectors, because run_read frees the reader's
// memory when the read ends. It runs while the file is still open.
void fill_dump(OM_read_data_s* data, const OM__file_tables_request_s& request,
               OM__file_tables_dump_s* dump) {
  dump->opened = true;
  dump->format = data->format;
  dump->flags = data->flags;
  dump->conversion_needed = data->conversion_needed;
  dump->vms_names = data->vms_names;
  dump->current_name = data->current_name;
  dump->has_saved_leaf = data->saved_leaf != nullptr;
  dump->saved_leaf = data->saved_leaf != nullptr ? data->saved_leaf : "";
  dump->n_objects = data->n_objects;
  dump->returned_object = data->returned_object;
  dump->n_entries = data->n_entries;
  dump->n_external = data->n_external;
  dump->n_files = data->n_files;
  dump->files_offset = data->files_offset;
  dump->entries.assign(data->entries, data->entries + data->n_entries);
  dump->opt_atts.assign(data->opt_atts, data->opt_atts + data->n_opt_atts);
  dump->offset_buffer_size = data->buffers[OM__offset_buffer].size;
  dump->n_sub_file_ids = data->n_sub_file_ids;
  dump->n_sub_file_ids_in_memory = data->n_sub_file_ids_in_memory;
  dump->n_pages = data->n_pages;
  dump->returned_size = data->n_returned_size;
  if (request.all_offsets) {
    for (long i = 0; i < data->n_objects; ++i) dump->offsets.push_back(OM__file_object_offset(data, i));
  } else {
    // The offsets come out in the order of the request, not by object number, so a caller can pair
    // them with its lookups. The sub-file ids below work the same way.
    for (long i : request.offset_lookups) dump->offsets.push_back(OM__file_object_offset(data, i));
  }
  if (request.all_sub_file_ids) {
    for (long k = 0; k < data->n_sub_file_ids; ++k)
      dump->sub_file_ids.push_back(OM__file_sub_file_id(data, k));
  } else {
    for (long k : request.sub_file_id_lookups)
      dump->sub_file_ids.push_back(OM__file_sub_file_id(data, k));
  }
}

// Compares the name of the object's own class, so an object of a subclass does not match;
// is_schema, in contrast, accepts subclasses.
bool of_class_named(const void* object, const char* name) {
  if (object == nullptr) return false;
  const OM_class_s* klass = OM_ask_class_of_class_id(((const OM_object_s*)object)->isa);
  return klass != nullptr && klass->name != nullptr &&
         std::strcmp(OM_ask_string_chars(klass->name), name) == 0;
}

bool is_schema(const void* object) {
  // The class id is tested first because the schema class may not have been set up yet.
  return object != nullptr && OM_schema_c > 0 &&
         OM_is_subclass(((const OM_object_s*)object)->isa, OM_schema_c);
}

// The highest object id that the root's newest save recorded.
bool newest_save(const char*, const char*, int, int, unsigned max_object_id, int, void* data) {
  *(long*)data = (long)max_object_id;
  return true;
}

// Step 23: whether stubs that stand for objects of this file are settled now.
bool settle_stubs_of_file(OM_read_data_s* data) {
  if (data->preprocessed_stubs) return true;
  // After a partial read a stub may stand for an object that a later read will bring in, so it is
  // left alone.
  if (!data->full_load) return false;
  OM_root_object_s* root = data->root_object;
  if (root->save_audit == nullptr) return false;
  long highest = -1;
  OM_for_all_save_audit_entries(root, newest_save, &highest);
  // Suppose the highest recorded id is 120. With next_object_id 125 the stubs are settled at once.
  // With 121 the ids agree, and they are settled only if the file has a different number of tags
  // than this read has tagged objects.
  return (long)root->next_object_id - 1 != highest ||
         TAG_ask_num_tags_in_file(data->file) != OM__count_tagged_objects_read(data);
}

// Fits the reader to the converter's callback: read_objects passes data along as the state, and it
// comes back here untyped.
void mark_for_convertor(void* reader_state, int object_number) {
  OM__mark_object_referenced((OM_read_data_s*)reader_state, object_number);
}

// Step 27: the stubs of this file that the read did not replace hand their references to the
// handlers.
void settle_stubs(OM_read_data_s* data) {
  // settle_stubs_of_file answers false for a partial read without preprocessed stubs, so this
  // state is not reached by way of read_objects.
  if (MACH__checking_level > 0 && !data->full_load && !data->preprocessed_stubs)
    ERROR_assertion_failed(ERROR_line, "data->full_load || data->preprocessed_stubs");
  try {
    for (OM_stub_s* stub = OM__first_inter_file_stub(); stub != nullptr;
         stub = OM__next_inter_file_stub()) {
      // The walk covers the stubs of every file; those without a tag and those that belong to
      // another file are passed over.
      if (stub->tag == 0 || TAG_ask_file_id_of_tag(stub->tag) != data->file) continue;
      // After preprocessing, a live stub still stands for an object that can be read later, so its
      // references must stay.
      if (data->preprocessed_stubs && OM__is_stub_alive(stub)) continue;
      OM__resolve_stub_references(stub, nullptr, true);
    }
  } catch (...) {
    // The walk keeps its position outside this function, so it has to be ended when a handler
    // raises in the middle of it.
    OM__end_inter_file_stub_walk();
    throw;
  }
}

// Called when a read made no objects, to log what was asked for. n_classes is 0 unless classes
// were selected, and then nothing is printed; an id without a usable class shows as "?".
void print_selected_classes(const OM_read_data_s* data) {
  for (int j = 0; j < data->n_classes; ++j) {
    const OM_class_s* klass =
        data->classes[j] > 0 ? OM_ask_class_of_class_id(data->classes[j]) : nullptr;
    ERROR_lprintf("%s\n", klass != nullptr && klass->name != nullptr
                               ? OM_ask_string_chars(klass->name)
                               : "?");
  }
}

void mark_new_stub_alive(OM_stub_s* stub, void*) {
  if (MACH__checking_level > 0 && OM__is_stub_alive(stub))
    ERROR_assertion_failed(ERROR_line, "!OM__is_stub_alive(ifp_stub)");
  OM__set_stub_alive(stub);
}

// Step 12: the stubs that stand for objects of the file now, and those made while it is read,
// are kept alive.
void preprocess_stubs(OM_read_data_s* data) {
  for (int k = 0; k < data->n_entries; ++k) {
    const OM__file_class_entry_s& entry = data->entries[k];
    // An entry a selective read left unresolved holds objects a later read may read: their
    // stubs are kept too. Only an entry resolved to no class can never be read.
    if (!entry.tagged || (entry.current_class == nullptr && entry.resolved)) continue;
    // The objects of an entry have consecutive numbers: first_object 10 and instance_count 3 cover
    // 10, 11 and 12.
    for (long i = entry.first_object; i < entry.first_object + entry.instance_count; ++i) {
      const unsigned s = OM__file_sub_file_id(data, OM__sub_file_id_index_of_object(data, i));
      const unsigned tag = TAG_ask_tag_of_handle_info_tol(data->file, s, 0);
      // Without a tag nothing refers to the object through this tag file, so there is no stub to
      // keep.
      if (tag == 0) continue;
      auto* object = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
      // The tag may already lead to the real object, which needs no mark.
      if (OM__is_stub(object)) OM__set_stub_alive(object);
    }
  }
  // The loop above dealt with the stubs that exist now, and from here the callback marks each new
  // one. The flag set next tells both the normal end and the recovery to unregister it.
  OM__register_stub_created_event(data->file, mark_new_stub_alive, nullptr);
  data->preprocessed_stubs = true;
}

// Steps 10 to 28: the objects, and what follows them.
void read_objects(OM_read_data_s* data) {
  if (data->file == nullptr) {
    // A whole read without a tag file reads into the tag file of the name opened.
    data->file = TAG_establish_file(OM_ask_tag_data_manager_id(), data->current_name);
    // Step 8 in read_tables was skipped because there was no tag file then, so its load state is
    // set here.
    TAG_set_load_state_of_file_id(data->file, (TAG_file_load_state_t)data->load_state);
  }
  OM__start_loading(data);
  // Steps 10 to 12.
  if (data->preprocess_stubs) preprocess_stubs(data);
  OM__load_objects(data);
  // Step 13.
  OM__read_file_references(data);
  // A partial read that happens to make every object of the file counts as a full one, and later
  // reads of this tag file then return at once.
  if (data->n_created == data->n_objects)
    TAG_set_load_state_of_file_id(data->file, TAG_file_fully_loaded);
  // This is logged and not raised; the read carries on with the root it was given and stops below
  // if there is none.
  if (data->n_created == 0) {
    print_selected_classes(data);
    ERROR_lprintf("no objects loaded! %s\n", data->name);
  }
  // Step 14.
  OM_root_object_s* root = data->root_object;
  // OM_read_file and OM_read_schema_file pass no root, so for them it has to come from the file's
  // own objects.
  if (root == nullptr) ERROR_raise(ERROR_line, OM__code_no_root, "No root object found in file");
  // Step 15.
  OM_set_root_object_being_loaded(root, true);
  // Step 16.
  const bool root_read = OM__made_by_this_read(data, (OM_object_s*)root);
  // A root that was there before this read keeps its version, save audit and file. The root is
  // logged before its version is changed, so that an undo can bring the old state back.
  if (root_read) {
    OM__log_if_unlogged((OM_object_s*)root);
    ++root->version;
    OM_add_save_audit_entry(root);
    OM_set_root_object_file_id(root, data->file);
  }
  // Step 17.
  if (data->read_remaining) {
    if (root->untagged_objects != nullptr) {
      OM_object_s* vector = (OM_object_s*)root->untagged_objects;
      OM__log_if_unlogged((OM_object_s*)root);
      // The field is cleared before the vector is deleted, so that the root does not refer to a
      // deleted object.
      root->untagged_objects = nullptr;
      OM_delete_object(vector);
    }
    // start copied this pointer from the root, so it would otherwise still lead to the deleted
    // vector.
    data->untagged_objects = nullptr;
  } else if (data->untagged_objects != nullptr && root->untagged_objects == nullptr) {
    // The root owns the vector from now on, as every holder of a reference array does.
    OM__store_vla((OM_object_s*)root, (OM_variable_object_s**)&root->untagged_objects,
                  (OM_variable_object_s*)data->untagged_objects);
  }
  // Steps 18 to 20.
  OM__read_external_references(data);
  OM__rehash_read_link_sets(data);
  OM__complete_external_references(data);
  // Step 21.
  void* result = OM__object_read(data, data->returned_object);
  // When the file's returned object was not selected, or just a stub stands for it, the caller
  // gets the root's file head instead.
  if (result == nullptr || OM__is_stub(result)) result = root->file_head;
  data->result = result;
  // Step 22.
  if (!is_schema(result) && !of_class_named(result, "DDS_cache")) OM__clean_up_file_references(data);
  // Step 23.
  const bool settle = settle_stubs_of_file(data);
  // Step 24.
  OM_convert_objects_fn_t convert = OM__ask_convert_objects_fn();
  // Conversion runs when old schemas came with the file, a converter is registered and the file
  // does not itself hold a schema. It comes before OM__finish_read_objects, and it can mark
  // further objects as referenced through mark_for_convertor.
  if (data->n_old_schemas >= 1 && convert != nullptr && !is_schema(root->file_head))
    convert(root, data->n_objects, data->objects, data->n_old_schemas, data->old_schemas,
            mark_for_convertor, data);
  // Step 25.
  OM__finish_read_objects(data);
  // Step 26.
  if (!close_file(data))
    ERROR_raise(ERROR_line, OM__code_close_failed, "failed to close file properly - errno %d", errno);
  // Step 27.
  if (settle) settle_stubs(data);
  // Step 28.
  OM__delete_unreferenced_inter_file_stubs();
  OM_set_root_object_being_loaded(root, false);
  // This is skipped in one case, a schema file read as an old schema: its classes are not going to
  // be the current ones.
  if (!(data->schema_file && !data->as_current)) OM__initialise_loaded_classes();
  if (data->preprocessed_stubs) {
    OM__unregister_stub_created_event(data->file);
    data->preprocessed_stubs = false;
  }
}

// Steps 4 to 9, and the end of the read: the dump's, or the seam where the object records
// begin.
void read_tables(OM_read_data_s* data, const OM__file_tables_request_s* dump_request,
                 OM__file_tables_dump_s* dump) {
  // Step 4.
  const int handle = io_open()(data->name, OM_io_read);
  if (handle < 0) {
    // The handle is not stored yet at this point, so the recovery neither writes diagnostics nor
    // closes anything.
    if (data->schema_file)
      ERROR_exception(ERROR_line, OM__code_open_failed, "Could not open file %s", data->name);
    ERROR_raise(ERROR_line, OM__code_open_failed, "Could not open file %s", data->name);
  }
  // From here on a failure makes run_read close the file.
  data->handle = handle;
  OM__init_builtin_entries(data);
  // A seek by 0 from the current position moves nothing and gives the position. The base is thus
  // wherever the open function left the file, which need not be its beginning.
  data->base = io_seek()(handle, 0, 1);
  if (data->base < 0)
    ERROR_raise(ERROR_line, OM__code_seek_failed, "seek to buffer %d failed", OM__main_buffer);

  // Steps 5 to 7.
  data->current_name = OM_get_leafname_of_handle_name(data->name);
  // read_header compares the saved name with current_name, so the line above has to come first.
  read_header(data);
  // Step 8.
  if (data->file != nullptr) TAG_set_load_state_of_file_id(data->file, (TAG_file_load_state_t)data->load_state);
  // Step 9.
  read_body(data);

  // Ordinary reads pass no dump and go on to the objects; with a dump the read stops after the
  // tables and makes no objects from the records.
  if (dump == nullptr) {
    read_objects(data);
    return;
  }
  // The hook sees the reader's state with the tables complete and the file still open, before the
  // dump is taken.
  if (dump_request->after_tables) dump_request->after_tables(data);
  fill_dump(data, *dump_request, dump);
  // Step 26.
  if (!close_file(data))
    ERROR_raise(ERROR_line, OM__code_close_failed, "failed to close file properly - errno %d", errno);
}

// The read sequence with its recovery. Steps 1 to 3 are the caller's.
void* run_read(OM_read_data_s* data, const OM__file_tables_request_s* dump_request,
               OM__file_tables_dump_s* dump) {
  // Step 2.
  MACH_representation_s source, target;
  // The conversion in force is noted before the header can replace it, since both ways out of the
  // read have to restore it.
  MACH_get_conversion(&source, &target);
  // Storage allocated after this mark is released with it, which is why the read's own arrays are
  // not freed one by one when it fails.
  const int mark = SM_set_mark();
  if (mark < 0) ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to read file %s", data->name);
  const uint64_t classes_noted = OM__loaded_classes_noted();
  try {
    // This comes before the file is opened: when no requested object is left to read, NULL is
    // returned without touching the file.
    if (data->requested_tags != nullptr && !OM__prepare_object_list(data)) {
      // Step 3: every object asked for is loaded already.
      SM_free_to_mark(mark);
      return nullptr;
    }
    read_tables(data, dump_request, dump);
  } catch (...) {
    // No field may be left holding the address of another field, and no class this read made
    // may wait to be laid out: undoing the read takes it away.
    OM__forget_loaded_classes_since(classes_noted);
    OM__abandon_loading(data);
    OM__clear_external_waiting_fields(data);
    if (data->preprocessed_stubs) {
      OM__unregister_stub_created_event(data->file);
      data->preprocessed_stubs = false;
    }
    if (data->root_object != nullptr && data->load != nullptr &&
        OM_valid_pointer(data->root_object))
      OM_set_root_object_being_loaded(data->root_object, false);
    MACH_set_conversion(&source, &target);
    bool close_failed = false;
    int close_errno = 0;
    if (data->handle >= 0) {
      // The diagnostics are written before the close, while the handle is still valid.
      OM__file_write_diagnostics(data);
      if (!close_file(data)) {
        close_failed = true;
        // errno is saved at once, because the logging and freeing below may change it before it is
        // reported.
        close_errno = errno;
      }
    }
    // The caller's outputs are cleared before the storage goes, so that they do not point to an
    // array freed with the mark.
    if (data->returned_count != nullptr) *data->returned_count = 0;
    if (data->returned_array != nullptr) *data->returned_array = nullptr;
    SM_free_to_mark(mark);
    if (close_failed) {
      // A failing close is the error the caller hears of; the first failure stays in the
      // system log.
      try {
        // The failure being handled is thrown again just to learn its type. The inner handlers log
        // it and end it there, which leaves the way free for the close failure.
        throw;
      } catch (Kez::Error::Exception& ex) {
        ERROR_lprintf("%s\n", ex.askSyslogMessage() != nullptr ? ex.askSyslogMessage() : "");
        ERROR_CATCH_START(ex, ERROR_recover_default);
        ex.doDefaultEndAction(ERROR_recover_default);
      } catch (...) {
        ERROR_lprintf("read of %s failed\n", data->name);
      }
      ERROR_raise(ERROR_line, OM__code_close_failed, "failed to close file properly - errno %d",
                  close_errno);
    }
    // With the file closed properly, or not open at all, the first failure goes on to the caller
    // unchanged.
    throw;
  }
  MACH_set_conversion(&source, &target);
  // Step 29: the returned array belongs to the caller and survives the mark.
  if (data->returned != nullptr) SM_attach_to_previous_mark(data->returned, mark);
  // The count is the number of slots filled, which can be smaller than the size allocated for the
  // array.
  if (data->returned_count != nullptr) *data->returned_count = (int)data->n_returned_filled;
  if (data->returned_array != nullptr) *data->returned_array = data->returned;
  void* result = data->result;
  SM_free_to_mark(mark);
  return result;
}

// The common path for whole, by-class and remaining reads. A file that is fully loaded gives NULL
// without being opened, so NULL does not mean failure.
void* read(const Request& request) {
  // Step 1.
  if (request.file != nullptr &&
      TAG_ask_load_state_of_file_id(request.file) == TAG_file_fully_loaded)
    return nullptr;
  OM_read_data_s data;
  start(&data, request);
  return run_read(&data, nullptr, nullptr);
}

void* selective_front(Request& request, int n_classes, const int* classes, int options) {
  // The outputs are cleared before the arguments are checked, so that a call refused for its
  // classes leaves 0 and NULL behind as well.
  if (request.returned_count != nullptr) *request.returned_count = 0;
  if (request.returned_array != nullptr) *request.returned_array = nullptr;
  if (n_classes == 0) ERROR_internal(ERROR_line, "no classes specified for OM_selective_read_file");
  if (classes == nullptr) ERROR_internal(ERROR_line, "no class ids for OM_selective_read_file");
  request.selects_classes = true;
  request.n_classes = n_classes;
  request.classes = classes;
  request.options = options;
  request.full_load = false;
  // A partial read reads the file its tag file was made for; the name is used only without one.
  if (request.file != nullptr) request.name = TAG_ask_filename_of_file_id(request.file);
  return read(request);
}

const char* name_of(TAG_file_s* file) {
  // The check comes first because the name is taken from the tag file, and there is no other name
  // to fall back on.
  if (file == nullptr) ERROR_internal(ERROR_line, "no tag file to read");
  return TAG_ask_filename_of_file_id(file);
}

}  // namespace

std::string OM__file_tables_dump_s::text() const {
  std::string out;
  char line[400];
  // Formats one line at a time into the shared buffer and appends it; snprintf keeps each line
  // within the 400 bytes, terminator included.
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    out += line;
  };
  add("format %d flags 0x%x vms %d\n", format, flags, vms_names ? 1 : 0);
  add("current %s saved leaf %s\n", current_name.c_str(), has_saved_leaf ? saved_leaf.c_str() : "(none)");
  add("N %d returned %d C %d X %d F %d files at %ld\n", n_objects, returned_object, n_entries,
      n_external, n_files, files_offset);
  for (size_t i = 0; i < entries.size(); ++i) {
    const OM__file_class_entry_s& e = entries[i];
    add("class %zu kind %d %s %d %s id %d parent %d count %d first %ld tagged %d sfi %ld ui %ld "
        "resolved %d selected %d explicit %d\n",
        i, e.kind, e.schema_name, e.schema_version, e.class_name, e.sub_file_id, e.parent,
        e.instance_count, e.first_object, e.tagged ? 1 : 0, e.first_sub_file_id_index,
        e.first_untagged_index, e.resolved ? 1 : 0, e.selected ? 1 : 0,
        e.explicitly_selected ? 1 : 0);
  }
  for (size_t i = 0; i < opt_atts.size(); ++i) {
    const OM__file_opt_att_entry_s& a = opt_atts[i];
    add("opt_att %zu kind %d %s %d %s %s id %d\n", i, a.kind, a.schema_name, a.schema_version,
        a.class_name, a.attribute_name, a.sub_file_id);
  }
  add("offset buffer %ld\n", offset_buffer_size);
  for (long offset : offsets) add("offset %ld\n", offset);
  add("sub-file ids %d in memory %d pages %d\n", n_sub_file_ids, n_sub_file_ids_in_memory, n_pages);
  for (unsigned id : sub_file_ids) add("sub-file id %u\n", id);
  add("returned size %ld\n", returned_size);
  return out;
}

// Runs the normal read sequence up to the end of the tables and hands back copies of them. The
// by-class settings follow selective_front, except that the name given is used even when there is
// a tag file.
void OM__read_file_tables(const OM__file_tables_request_s& request, OM__file_tables_dump_s* dump) {
  *dump = OM__file_tables_dump_s{};
  Request r(request.root, request.file, request.name);
  if (request.by_class) {
    if (request.n_classes == 0)
      ERROR_internal(ERROR_line, "no classes specified for OM_selective_read_file");
    r.selects_classes = true;
    r.n_classes = request.n_classes;
    r.classes = request.classes;
    r.options = request.options;
    r.full_load = false;
  }
  int count = 0;
  OM_object_s** array = nullptr;
  if (request.returned_array) {
    // Asking for the array makes read_body allocate it, so that the dump run takes the same path
    // as OM_read_file_by_class.
    r.returned_count = &count;
    r.returned_array = &array;
  }
  // For a fully loaded file the dump stays as it was reset above.
  if (r.file != nullptr && TAG_ask_load_state_of_file_id(r.file) == TAG_file_fully_loaded) return;
  OM_read_data_s data;
  start(&data, r);
  run_read(&data, &request, dump);
  // The dump holds what it needs of the returned array; the array itself outlives the read.
  if (array != nullptr) SM_free(array);
}

void* OM_read_file(TAG_file_s* file, const char* name) {
  // No root is passed, so the one read from the file is used.
  Request request(nullptr, file, name);
  return read(request);
}

void* OM_selective_read_file(OM_root_object_s* root, TAG_file_s* file, const char* name,
                             int n_classes, const int* classes, int options) {
  Request request(root, file, name);
  return selective_front(request, n_classes, classes, options);
}

void* OM_read_file_by_class(OM_root_object_s* root, TAG_file_s* file, const char* name,
                            int n_classes, const int* classes, int options, int* n_objects,
                            OM_object_s*** objects) {
  Request request(root, file, name);
  // The outputs go into the request before selective_front runs, because it clears them and
  // run_read fills them.
  request.returned_count = n_objects;
  request.returned_array = objects;
  return selective_front(request, n_classes, classes, options);
}

void* OM_selective_read_file_with_fn(OM_root_object_s* root, TAG_file_s* file, const char* name,
                                     int n_classes, const int* classes, OM_read_object_fn_t fn,
                                     void* fn_data, int options) {
  Request request(root, file, name);
  request.fn = fn;
  request.fn_data = fn_data;
  return selective_front(request, n_classes, classes, options);
}

void* OM_selective_read_objects_with_option(OM_root_object_s* root, TAG_file_s* file, int n_tags,
                                            const unsigned* tags, OM_read_object_fn_t fn,
                                            void* fn_data, int options) {
  if (n_tags < 1)
    ERROR_raise(ERROR_line, OM__code_bad_n_objects,
                "bad n_objects (%d) for OM_selective_read_objects", n_tags);
  if (tags == nullptr) ERROR_internal(ERROR_line, "no tags for OM_selective_read_objects");
  if (file != nullptr && TAG_ask_load_state_of_file_id(file) == TAG_file_fully_loaded)
    return nullptr;
  // Step 3: only stubs still stand for objects of the file; loaded objects are not read again.
  int stubs = 0;
  // Looks for at least one requested tag that still leads to a stub. With two of three objects
  // loaded the read goes ahead; with all three loaded it returns NULL here. Tags that lead to no
  // object do not count.
  for (int i = 0; i < n_tags; ++i) {
    const auto* object = (const OM_object_s*)TAG_ask_pointer_of_tag(tags[i]);
    if (object != nullptr && OM_valid_class_id(object->isa) && OM_stub_c > 0 &&
        OM_is_subclass(object->isa, OM_stub_c))
      ++stubs;
  }
  if (stubs == 0) return nullptr;
  Request request(root, file, name_of(file));
  // The whole list is passed on, loaded objects included; OM__prepare_object_list decides in
  // run_read what is left to read.
  request.n_tags = n_tags;
  request.tags = tags;
  request.fn = fn;
  request.fn_data = fn_data;
  // The subclass, invert and preprocess bits have no meaning for a list of tags and are dropped:
  // 0x1f becomes 0x18.
  request.options = options & (OM__option_load_classes_pre_v7 | OM__option_non_current_schemas);
  request.full_load = false;
  OM_read_data_s data;
  start(&data, request);
  return run_read(&data, nullptr, nullptr);
}

void* OM_selective_read_objects(OM_root_object_s* root, TAG_file_s* file, int n_tags,
                                const unsigned* tags, OM_read_object_fn_t fn, void* fn_data) {
  return OM_selective_read_objects_with_option(root, file, n_tags, tags, fn, fn_data, 0);
}

void* OM_read_remaining_objects(OM_root_object_s* root, TAG_file_s* file) {
  Request request(root, file, name_of(file));
  // full_load keeps its default, so the tag file is marked fully loaded and a second call returns
  // NULL.
  request.read_remaining = true;
  return read(request);
}

OM_schema_s* OM_read_schema_file(TAG_file_s* file, const char* name, bool as_current,
                                 int n_old_schemas, OM_schema_s** old_schemas) {
  Request request(nullptr, file, name);
  request.schema_file = true;
  request.as_current = as_current;
  if (file != nullptr && TAG_ask_load_state_of_file_id(file) == TAG_file_fully_loaded)
    return nullptr;
  OM_read_data_s data;
  start(&data, request);
  // These are set after start, which resets the whole state and would wipe them.
  data.old_schemas = old_schemas;
  data.n_old_schemas = n_old_schemas;
  // A cache of schemas names its schema through its root.
  auto* top = (OM_object_s*)OM__through_schema_cache(run_read(&data, nullptr, nullptr));
  // Any other top is not a schema to hand out, nor one to mark as old. The top comes from the
  // file, so it is refused at every checking level, never asserted.
  if (!is_schema(top))
    ERROR_raise(ERROR_line, OM__code_bad_class_entry,
                "OM_ask_class_schema: can't find schema from file head");
  auto* schema = (OM_schema_s*)top;
  // The schema's classes are walked from here; the file may have put anything there.
  const auto* first = (const OM_object_s*)schema->first_class;
  // A schema without a first class is accepted. If there is one, its class is checked before a
  // caller can follow the pointer as a class.
  if (first != nullptr && !OM_is_subclass(first->isa, OM_class_c))
    ERROR_raise(ERROR_line, OM__code_bad_class_entry,
                "The first class of a schema read from file %s is not a class", data.name);
  // Read as an old schema: class resolution takes it for one.
  if (!as_current) {
    // The schema is logged before it is changed, so that an undo restores the flag.
    OM__log_if_unlogged((OM_object_s*)schema);
    schema->doing_schema_evolution = true;
  }
  return schema;
}
