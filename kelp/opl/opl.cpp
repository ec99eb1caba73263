// The occurrence loader: its start, its header check, the search for the occurrence partition
// and the read of its objects, and the listing and use test built on the load.

#include "kelp/opl/opl.h"

#include <cstdint>
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/file/om_codeset.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_ref_handlers.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/opl/opl_private.h"
#include "kelp/rm/rm.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"
#include "kelp/udrel/udrel.h"
#include "kelp/undo/undo.h"

namespace {

constexpr int kInternal = ERROR_code_internal;
// The code the object-file reader gives corrupt object data; a loop of instances is that.
constexpr int kCorrupt = 580044;

// File types the loader keeps; any other name is read as a part file.
constexpr int kPartType = 2;
constexpr int kHeaderWords = 269;
constexpr int kFirstSupportedRelease = 16;
constexpr int kObsoleteRelease = 15;
constexpr int kMaxDirectoryCount = 100;

const ERROR_code_message_s kMessages[] = {
    {870001, "Read Error on part Ht file"},
    {870002, "Open Error on part Ht file"},
    {870003, "Close Error on part Ht file"},
    {870004, "Attempt to read pre-v10 file"},
    {870005, "Attempt to read non-Ht file"},
    {870006, "CFI initialisation Error"},
    {870007, "OPL module not initialised"},
    {870008, "Ht part file has no assembly structure"},
    {870009, "Ht part file has obsoleted data format"},
    {870010, "A component of the part was not found by the current search rules"},
    {870011, "The BomViewRevision for this part is not synchronised with Ht"},
    {870012, "The Item for the part exists but there is no dataset"},
    {870013, "Attempt to read part from newer version of Ht"},
    {870014, "Part is a family member"},
    {0, nullptr}};

// The classes a read keeps, in this order (an unknown one is named by its index).
const char* const kClassNames[] = {"OCC_part",
                                   "OCC_instance",
                                   "CONFG_manager",
                                   "CONFG_configuration",
                                   "CONFG_component_data",
                                   "CONFG_position_cache",
                                   "CONFG_instance_position_set",
                                   "OM_tag_object_map",
                                   "OM_tag_int_map"};
constexpr int kNumClasses = (int)(sizeof kClassNames / sizeof kClassNames[0]);

// Fields of the occurrence classes, looked up by name at the start.
struct Attributes {
  int children = 0;
  int next_child = 0;
  int child = 0;
  int transform = 0;
  int name = 0;
  int reference_set_name = 0;
  int configuration_manager = 0;
};

// Module state. The flag is recorded for undo, so an undo past the start forgets it; the ids
// belong to the object world of one storage-manager run, which the hold tells apart.
bool g_initialised = false;
SM__Hold g_hold;
Attributes g_att;
OPL__position_set_fn_t g_position_set = nullptr;
OPL__instance_transform_fn_t g_instance_transform = nullptr;

bool started() {
  return g_initialised && g_hold.current() && OM__ask_boot_state() == 2 &&
         OM_lookup_schema("OCC", 74) != nullptr;
}

int attribute(const char* name) {
  const int id = OM_lookup_attribute(name);
  if (id == 0) ERROR_internal(ERROR_line, "Failed to find attribute %s", name);
  return id;
}

char* transient_copy(OM_root_object_s*, const char* text) { return SM_string_copy(text); }

// ---- Reading the header and the directory ----

[[noreturn]] void read_failed(int status) { ERROR_raise(ERROR_line, status, "File Read error"); }
[[noreturn]] void move_failed(int status) { ERROR_raise(ERROR_line, status, "File move error"); }

int16_t read_word(int channel) {
  unsigned char b[2];
  const int n = 1;
  int status = 0;
  fm1107(&channel, &n, b, &status);
  if (status != 0) read_failed(status);
  MACH_convert_short(b);
  int16_t w;
  std::memcpy(&w, b, 2);
  return w;
}

void read_ints(int channel, int n, int32_t* out) {
  int status = 0;
  fm1101(&channel, &n, out, &status);
  if (status != 0) read_failed(status);
  MACH_convert_ints(n, (unsigned char*)out);
}

void move_to(int channel, int64_t position) {
  const int at = (int)(uint32_t)position;
  int status = 0;
  fm1311a(&channel, &at, &status);
  if (status != 0) move_failed(status);
}

bool table_find_partition(int channel, PART_partition_type_t type) {
  int32_t head[3];
  read_ints(channel, 3, head);
  if (head[0] != 1) ERROR_internal(ERROR_line, "can not cope with index format %d", head[0]);
  for (int32_t i = 0; i < head[1]; ++i) {
    int32_t entry[4];
    read_ints(channel, 4, entry);
    if (entry[1] == (int32_t)type) {
      move_to(channel, (uint32_t)entry[2]);
      return true;
    }
  }
  return false;
}

// ---- Reading the objects ----

// The object manager's I/O functions and reference handlers as they were, put back however the
// read ends.
class SavedReaderSettings {
 public:
  SavedReaderSettings() {
    OM_ask_io_functions(&io_.open, &io_.read, &io_.write, &io_.close, &io_.seek);
    OM_ask_ref_handlers(&handlers_);
    channel_ = RM_ask_cfi_file();
  }
  ~SavedReaderSettings() {
    OM_set_io_functions(io_.open, io_.read, io_.write, io_.close, io_.seek);
    OM_set_ref_handlers(&handlers_);
    RM_set_cfi_file(channel_);
  }
  SavedReaderSettings(const SavedReaderSettings&) = delete;
  SavedReaderSettings& operator=(const SavedReaderSettings&) = delete;

 private:
  OM_io_functions_s io_{};
  OM_ref_handlers_s handlers_{};
  int channel_ = -1;
};

OCC_part_s* read_occurrence_objects(int channel) {
  int classes[kNumClasses];
  for (int i = 0; i < kNumClasses; ++i) {
    classes[i] = OM_lookup_class(kClassNames[i]);
    if (classes[i] < 0) ERROR_internal(ERROR_line, "Failed to find class at index %d", i);
  }
  SavedReaderSettings saved;
  OM_set_ref_handlers(nullptr);
  RM_set_cfi_file(channel);
  RM_set_om_io_functions();
  TAG_file_s* file = TAG_establish_file(0, "OPL");
  void* top = OM_selective_read_file(nullptr, file, "OPL", -kNumClasses, classes, 0);
  // The file names its top object: in a damaged file that may be an object of another class,
  // or one the read did not keep.
  if (top != nullptr &&
      (!OM_valid_pointer(top) || !OM_is_subclass(((OM_object_s*)top)->isa, classes[0])))
    ERROR_raise(ERROR_line, kCorrupt,
                "Corrupt data found when loading an OM file: its top object is not an %s",
                kClassNames[0]);
  return (OCC_part_s*)top;
}

// ---- Names and specifications of components ----

// The file name cut at the blank that starts its last word; a name whose blanks are all
// trailing, or that has none, stays whole.
char* cut_at_last_word(const char* name) {
  size_t end = std::strlen(name);
  while (end > 0 && name[end - 1] == ' ') --end;
  size_t blank = end;
  while (blank > 0 && name[blank - 1] != ' ') --blank;
  if (blank == 0) return SM_string_copy(name);
  // name[blank - 1] is the blank before the last word.
  const size_t n = blank - 1;
  auto* out = (char*)SM_alloc(n + 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
  return out;
}

char* part_name_of(const char* cut) {
  char* stripped = nullptr;
  if (CFI_remove_extension(cut, kPartType, &stripped) == 0 && stripped != nullptr) return stripped;
  if (stripped != nullptr) SM_free(stripped);
  return SM_string_copy(cut);
}

char* specification_of(const char* user_text, const char* cut, const char* assembly) {
  if (user_text != nullptr && std::strncmp(user_text, "%ZRMGR", 6) == 0)
    return SM_string_copy(user_text);
  char* directory = nullptr;
  if (user_text != nullptr) {
    directory = CFI_map_directory_name(user_text);
    if (directory == nullptr) directory = SM_string_copy(user_text);
  }
  // A component named without a handle text (a plain file reference) has no user text: it is
  // looked for beside the assembly, as for a text that names no directory.
  if (directory == nullptr || CFI_validate_directory_specification(directory, 100) != 0) {
    if (directory != nullptr) SM_free(directory);
    directory = nullptr;
    if (CFI_ask_directory(assembly, kPartType, &directory) != 0 && directory != nullptr) {
      SM_free(directory);
      directory = nullptr;
    }
  }
  char* spec = nullptr;
  if (directory != nullptr) {
    if (CFI_merge_filespec(directory, cut, kPartType, &spec) != 0 && spec != nullptr) {
      SM_free(spec);
      spec = nullptr;
    }
    SM_free(directory);
  }
  return spec != nullptr ? spec : SM_string_copy(cut);
}

unsigned tag_of(void* object) {
  if (object == nullptr) return 0;
  if (OM_is_stub(object)) return ((OM_stub_s*)object)->tag;
  return OM_ask_object_tag(object);
}

// ---- Walking the instances ----

// The instances of the root in sibling order. The file gives next_child, so a chain may come
// back to an instance already passed: that is corrupt data, found by a second walker going
// twice as fast, which meets the first only on a loop.
struct Instances {
  void** items = nullptr;
  int n = 0;
  Instances() = default;
  Instances(const Instances&) = delete;
  Instances& operator=(const Instances&) = delete;
  ~Instances() {
    if (items != nullptr) SM_free(items);
  }
};

void* next_of(void* instance) { return OM_ask_pointer(instance, g_att.next_child); }

void collect_instances(OCC_part_s* root, Instances* out) {
  void* const first = OM_ask_pointer(root, g_att.children);
  int n = 0;
  for (void *slow = first, *fast = first; fast != nullptr;) {
    fast = next_of(fast);
    ++n;
    if (fast == nullptr) break;
    fast = next_of(fast);
    ++n;
    slow = next_of(slow);
    if (fast != nullptr && fast == slow)
      ERROR_raise(ERROR_line, kCorrupt,
                  "Corrupt data found when loading an OM file: the instances of the assembly "
                  "form a loop");
  }
  if (first == nullptr) return;
  out->items = (void**)SM_alloc(sizeof(void*) * (size_t)n);
  for (void* i = first; i != nullptr && out->n < n; i = next_of(i)) out->items[out->n++] = i;
}

// The component's part name and, when asked, the file name to look for it under; false for an
// instance without a component.
bool component_of(void* instance, const char* assembly, char** part_name, char** spec) {
  void* child = OM_ask_pointer(instance, g_att.child);
  const unsigned tag = tag_of(child);
  TAG_file_s* file = tag != 0 ? TAG_ask_file_id_of_tag(tag) : nullptr;
  if (file == nullptr) return false;
  const char* file_name = TAG_ask_filename_of_file_id(file);
  char* cut = cut_at_last_word(file_name != nullptr ? file_name : "");
  *part_name = part_name_of(cut);
  if (spec != nullptr) {
    const char* user = TAG_ask_user_string_of_file_id(file);
    char* user_text = user != nullptr ? SM_string_copy(user) : nullptr;
    *spec = specification_of(user_text, cut, assembly);
    if (user_text != nullptr) SM_free(user_text);
  }
  SM_free(cut);
  return true;
}

char* string_copy_of(void* object, int attribute_id) {
  const char* text = OM_ask_string(object, attribute_id);
  return text != nullptr ? SM_string_copy(text) : nullptr;
}

void fill_instance_data(OCC_part_s* root, void* instance, OPL_instance_data_s* d) {
  const unsigned tag = tag_of(instance);
  char* handle = tag != 0 ? TAG_ask_handle_of_tag(tag) : nullptr;
  d->handle = handle != nullptr ? SM_string_copy(handle) : nullptr;
  if (handle != nullptr) SM_free(handle);
  d->name = string_copy_of(instance, g_att.name);
  d->reference_set_name = string_copy_of(instance, g_att.reference_set_name);
  void* manager = OM_ask_pointer(root, g_att.configuration_manager);
  void* set = manager != nullptr && g_position_set != nullptr && g_instance_transform != nullptr
                  ? g_position_set(manager)
                  : nullptr;
  if (set != nullptr) {
    for (double& v : d->transform) v = 0.0;
    g_instance_transform(set, tag, d->transform);
  } else {
    OM_ask_reals(instance, g_att.transform, 0, 16, d->transform);
  }
}

template <class T>
T* zeroed(size_t n) {
  auto* p = (T*)SM_alloc(sizeof(T) * n);
  std::memset((void*)p, 0, sizeof(T) * n);
  return p;
}

void free_instance_data(OPL_instance_data_s* d, int n) {
  for (int i = 0; i < n; ++i) {
    if (d[i].handle != nullptr) SM_free(d[i].handle);
    if (d[i].name != nullptr) SM_free(d[i].name);
    if (d[i].reference_set_name != nullptr) SM_free(d[i].reference_set_name);
  }
  SM_free(d);
}

void free_texts(const char** texts, int n) {
  for (int i = 0; i < n; ++i)
    if (texts[i] != nullptr) SM_free((void*)texts[i]);
  SM_free((void*)texts);
}

// ---- Undo marks ----

// A system markpoint, an object-manager mark and a tag mark per data manager: what the
// listing and the use test read is undone before they return.
struct Marks {
  int markpoint = 0;
  int om_mark = 0;
  uint64_t noted = 0;  // classes noted for initialising before the marks
};

Marks set_marks() {
  Marks m;
  m.noted = OM__loaded_classes_noted();
  m.markpoint = UNDO_set_markpoint();
  m.om_mark = OM_place_undo_mark();
  const int n = TAG_ask_registered_data_mgrs();
  for (int dm = 0; dm < n; ++dm) TAG_undo_mark_set((unsigned char)dm);
  return m;
}

void undo_to(const Marks& m) {
  // The classes the read noted go with it. The object manager goes back first: its roll-back
  // still needs the tags the system undo takes away.
  OM__forget_loaded_classes_since(m.noted);
  OM_undo(m.om_mark);
  UNDO_to_markpoint(m.markpoint, nullptr, nullptr);
}

// The expanded name of a part file, or the expansion's status.
int expand(const char* file, char** expanded) {
  int type = 0;
  CFI_get_file_type(file, &type);
  if (type != 190 && type != 199) type = kPartType;
  *expanded = nullptr;
  const int status = CFI_expand_filename(file, type, expanded);
  if (status != 0 && *expanded != nullptr) {
    SM_free(*expanded);
    *expanded = nullptr;
  }
  return status;
}

// The code of a raised error, the error ended here.
int code_of(Kez::Error::Exception& ex) {
  ERROR_CATCH_START(ex, ERROR_recover_default);
  const int code = ex.askCode();
  ex.doDefaultEndAction(ERROR_recover_default);
  return code;
}

int load(const char* file, OCC_part_s** root, PART_units* units);

}  // namespace

extern "C" {

void OPL_init_error_table(void) {
  ERROR_unregister_decoder_fn(OPL_ERROR_BASE, OPL_ERROR_COUNT);
  ERROR_register_decoder_fn(OPL_ERROR_BASE, OPL_ERROR_COUNT, ERROR_decode_in_table, kMessages);
}

void OPL_init_with_schema_dir(const char* directory) {
  if (started()) return;
  g_initialised = false;
  OM_init_module();
  const char* dir = directory != nullptr ? directory : ENV_translate_variable("ZRII_SCHEMA");
  CONV_set_schema_directory(dir);
  CONV_read_current_schema("RM", 30);
  CONV_read_current_schema("OCC", 74);
  CONV_read_current_schema("RM_complex", 1);
  CONV_read_current_schema("CONFG", 17);
  // Registrations outlive an undo of the start; a start that runs again keeps them.
  unsigned char dm = 0;
  if (!TAG_ask_dm_of_name_tol("CM", &dm)) TAG_register_data_manager("CM", TAG_file, TAG_id_type_b);
  if (!TAG_ask_dm_of_name_tol("ES", &dm)) TAG_register_data_manager("ES", TAG_file, TAG_id_type_b);
  OPL_init_error_table();
  OM_set_string_conversion_fn(transient_copy);
  g_att.children = attribute("children");
  g_att.next_child = attribute("next_child");
  g_att.child = attribute("child");
  g_att.transform = attribute("transform");
  g_att.name = attribute("name");
  g_att.reference_set_name = attribute("reference_set_name");
  g_att.configuration_manager = attribute("configuration_manager");
  g_hold.take();
  UNDO_save_bytes(&g_initialised, (int)sizeof g_initialised);
  g_initialised = true;
}

void OPL_init(void) { OPL_init_with_schema_dir(nullptr); }

int OPL__validate_part_file_hdr(int channel, int* first_directory, bool* has_table,
                                PART_units* units) {
  const MACH_representation_s* local = MACH_ask_local_representation();
  MACH_set_conversion(local, local);
  unsigned char header[2 * (kHeaderWords + 1)];
  const int one = 1;
  int status = 0;
  fm1107(&channel, &one, header, &status);
  if (status != 0) return OPL_err_read;
  uint16_t count;
  std::memcpy(&count, header, 2);
  if (count >= 2048) {
    count = (uint16_t)((count >> 8) | (count << 8));
    if (count >= 2048) return OPL_err_pre_v10;
    MACH_representation_s other = *local;
    other.byte_order =
        local->byte_order == MACH_big_endian ? MACH_little_endian : MACH_big_endian;
    MACH_set_conversion(&other, local);
  }
  if (count != kHeaderWords) return OPL_err_pre_v10;
  const int rest = kHeaderWords;
  fm1107(&channel, &rest, header + 2, &status);
  if (status != 0) return OPL_err_read;
  MACH_convert_shorts(rest, header + 2);
  auto word_at = [&](int offset) {
    uint16_t w;
    std::memcpy(&w, header + offset, 2);
    return w;
  };
  if (std::memcmp(header + 2, "ZRII", 4) != 0 && std::memcmp(header + 2, "RZII", 4) != 0)
    return OPL_err_not_part;
  const int release = (int16_t)word_at(8);
  if (release == kObsoleteRelease) return OPL_err_obsolete;
  if (release < kFirstSupportedRelease) return OPL_err_pre_v10;
  if (release > ZR_ask_current_part_revision()) return OPL_err_newer_version;
  if (first_directory != nullptr)
    *first_directory = (int)(((uint32_t)word_at(16) << 16) | (uint32_t)word_at(18));
  const int unit_word = (int16_t)word_at(408);
  if (has_table != nullptr) *has_table = unit_word != 0;
  if (units != nullptr)
    *units = unit_word == 1 ? PART_UNITS_MM : unit_word == 2 ? PART_UNITS_INCH : PART_UNITS_UNKNOWN;
  // The word comes from the file: a value that names no code set is one we cannot translate.
  const int codeset = (int16_t)word_at(410);
  OM_set_file_codeset(codeset >= TEXT_CODESET_ASCII && codeset <= TEXT_CODESET_UTF8
                          ? (TEXT_cs_codeset_t)codeset
                          : TEXT_CODESET_UNSUPPORTED);
  return 0;
}

bool OPL__old_find_partition(int channel, int first_directory, PART_partition_type_t type) {
  int64_t block = (uint32_t)first_directory;
  if (type != PART_PARTITION_PART_DATA) {
    move_to(channel, block);
  } else {
    int at = 0, status = 0;
    fm1310a(&channel, &at, &status);
    if (status != 0) move_failed(status);
    block = (uint32_t)at;
  }
  for (;;) {
    const int count = read_word(channel);
    if (count < 1 || count > kMaxDirectoryCount)
      ERROR_internal(ERROR_line, "Part file directory with illegal count : %d", count);
    // Words a short block lacks read as 0, which ends in the offset check below.
    int16_t words[kMaxDirectoryCount] = {};
    int status = 0;
    fm1107(&channel, &count, words, &status);
    if (status != 0) read_failed(status);
    MACH_convert_shorts(count, (unsigned char*)words);
    if (words[0] == (int16_t)type) return true;
    const int32_t next = (int32_t)(((uint32_t)(uint16_t)words[1] << 16) | (uint16_t)words[2]);
    // A block that leads back to itself or to an earlier one would be walked for ever.
    const int64_t end_of_block = block + 2 + 2 * (int64_t)count;
    if (next <= 0 || next < end_of_block)
      ERROR_internal(ERROR_line, "Illegal directory offset : = %d", next);
    move_to(channel, next);
    block = next;
  }
}

void OPL__set_configuration_fns(OPL__position_set_fn_t position_set_of_manager,
                                OPL__instance_transform_fn_t transform_of_instance) {
  g_position_set = position_set_of_manager;
  g_instance_transform = transform_of_instance;
}

int OPL_load_occurrence_data(const char* file, OCC_part_s** root, PART_units* units) {
  if (file == nullptr || root == nullptr) {
    if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "file && root");
    return OPL_err_open;
  }
  return load(file, root, units);
}

int OPL_list_instances(const char* file, int* n_instances, const char*** part_names,
                       const char*** part_specs, OPL_instance_data_s** instance_data) {
  if (n_instances != nullptr) *n_instances = 0;
  if (part_names != nullptr) *part_names = nullptr;
  if (part_specs != nullptr) *part_specs = nullptr;
  if (file == nullptr) return OPL_err_open;
  char* expanded = nullptr;
  int status = expand(file, &expanded);
  if (status != 0) return status;

  const Marks marks = set_marks();
  const char** names = nullptr;
  const char** specs = nullptr;
  OPL_instance_data_s* data = nullptr;
  int slots = 0;  // the arrays' length; the slots not filled stay NULL
  int filled = 0;
  try {
    OCC_part_s* root = nullptr;
    status = load(expanded, &root, nullptr);
    if (status == 0 && root != nullptr) {
      Instances instances;
      collect_instances(root, &instances);
      if (instances.n == 0) {
        status = OPL_err_no_assembly;
      } else {
        const size_t n = (size_t)instances.n;
        if (part_names != nullptr) names = zeroed<const char*>(n);
        if (part_specs != nullptr) specs = zeroed<const char*>(n);
        if (instance_data != nullptr) data = zeroed<OPL_instance_data_s>(n);
        slots = instances.n;
        for (int i = 0; i < instances.n; ++i) {
          void* instance = instances.items[i];
          char* name = nullptr;
          char* spec = nullptr;
          if (!component_of(instance, expanded, &name, specs != nullptr ? &spec : nullptr))
            continue;
          if (names != nullptr) {
            names[filled] = name;
          } else {
            SM_free(name);
          }
          if (specs != nullptr) specs[filled] = spec;
          // A failure below leaves this slot's texts to the clean-up.
          if (data != nullptr) fill_instance_data(root, instance, &data[filled]);
          ++filled;
        }
      }
    }
  } catch (Kez::Error::Exception& ex) {
    status = code_of(ex);
    if (names != nullptr) free_texts(names, slots);
    if (specs != nullptr) free_texts(specs, slots);
    if (data != nullptr) free_instance_data(data, slots);
    names = specs = nullptr;
    data = nullptr;
    filled = 0;
  }
  SM_free(expanded);
  undo_to(marks);
  if (n_instances != nullptr) *n_instances = filled;
  if (part_names != nullptr) *part_names = names;
  if (part_specs != nullptr) *part_specs = specs;
  if (instance_data != nullptr && data != nullptr) *instance_data = data;
  return status;
}

int OPL_is_used(const char* assembly, const char* part_name, bool count_all, int* status) {
  int ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = 0;
  if (part_name == nullptr) ERROR_internal(ERROR_line, "NULL part to match passed to OPL_is_used");
  char* expanded = nullptr;
  *status = assembly != nullptr ? CFI_expand_filename(assembly, kPartType, &expanded) : OPL_err_open;
  if (*status != 0) {
    if (expanded != nullptr) SM_free(expanded);
    return -1;
  }
  const Marks marks = set_marks();
  int result = 0;
  try {
    OCC_part_s* root = nullptr;
    *status = load(expanded, &root, nullptr);
    SM_free(expanded);
    expanded = nullptr;
    if (root == nullptr) {
      result = -1;
    } else {
      Instances instances;
      collect_instances(root, &instances);
      for (int i = 0; i < instances.n; ++i) {
        char* name = nullptr;
        if (!component_of(instances.items[i], nullptr, &name, nullptr)) continue;
        const bool match = std::strcmp(name, part_name) == 0;
        SM_free(name);
        if (!match) continue;
        ++result;
        if (!count_all) break;
      }
    }
  } catch (Kez::Error::Exception& ex) {
    *status = code_of(ex);
    result = -1;
  }
  if (expanded != nullptr) SM_free(expanded);
  undo_to(marks);
  return result;
}

}  // extern "C"

namespace {

int load(const char* file, OCC_part_s** root, PART_units* units) {
  // The header check sets the conversion for the file's byte order; callers get theirs back.
  MACH_representation_s source, target;
  MACH_get_conversion(&source, &target);
  struct Restore {
    MACH_representation_s* source;
    MACH_representation_s* target;
    ~Restore() { MACH_set_conversion(source, target); }
  } restore{&source, &target};
  char* expanded = nullptr;
  int status = expand(file, &expanded);
  if (status != 0) return status;
  int type = 0;
  CFI_get_file_type(expanded, &type);
  if (type != 190 && type != 199) type = kPartType;

  PFEDIT_storage_s* storage = nullptr;
  int channel = -1;
  try {
    if (CFI_is_storage_file(expanded)) {
      storage = PFEDIT_open_storage_file(expanded, type, 1);
      channel = PFEDIT_ask_storage_file_id(storage);
    } else if (CFI_open_file(expanded, 1, type, 1, &channel) != 0) {
      channel = -1;
    }
  } catch (Kez::Error::Exception& ex) {
    code_of(ex);
    if (storage != nullptr) PFEDIT_close_storage_file(storage, false);
    storage = nullptr;
    channel = -1;
  }
  SM_free(expanded);
  if (channel < 0) return OPL_err_open;

  int first_directory = 0;
  bool has_table = false;
  status = OPL__validate_part_file_hdr(channel, &first_directory, &has_table, units);
  if (status == 0 && (has_table || first_directory != 0)) {
    try {
      const bool found = has_table ? table_find_partition(channel, PART_PARTITION_OCCURRENCES)
                                   : OPL__old_find_partition(channel, first_directory,
                                                             PART_PARTITION_OCCURRENCES);
      if (found) {
        *root = read_occurrence_objects(channel);
      } else {
        *root = nullptr;
        status = kInternal;
      }
    } catch (Kez::Error::Exception& ex) {
      *root = nullptr;
      status = code_of(ex);
    }
  }
  if (storage != nullptr) {
    // Nothing was written: how the close went does not change what was read.
    PFEDIT_close_storage_file(storage, false);
  } else if (CFI_close_file(&channel, 0) != 0) {
    status = OPL_err_close;
  }
  return status;
}

}  // namespace
