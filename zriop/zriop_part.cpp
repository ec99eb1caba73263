#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_map.h"
#include "kelp/om/om.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "kelp/udrel/udrel.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"

namespace {

constexpr ZRIOP__on_raise kTranslate = ZRIOP__on_raise::translate;

int partition_count_reads = 0;
unsigned parts_run = 0;

/* The records open now, on the C++ heap: a close after the stop must find out that its record
   went with the storage manager's memory without reading it. */
std::unordered_set<ZRIOP_part_s*>& open_parts() {
  static std::unordered_set<ZRIOP_part_s*> parts;
  return parts;
}

/* Compound-file failures of an open, as the file layer raises them. */
constexpr int kStorageObjectNotFound = CFI_ERROR_BASE + 1002;
constexpr int kStoragePathNotFound = CFI_ERROR_BASE + 1003;
constexpr int kStorageInvalid = CFI_ERROR_BASE + 1251;
constexpr int kStorageBadVersion = CFI_ERROR_BASE + 1260;
constexpr int kStorageCorrupt = CFI_ERROR_BASE + 1265;

/* Bit 3 of the header's content hints. */
constexpr int kHint8 = 8;

const char* text_or_null(const char* text) { return text != nullptr ? text : "(null)"; }

void free_if(void* p) {
  if (p != nullptr) SM_free(p);
}

void free_groups(ZRIOP_part_s* part) {
  for (int i = 0; i < part->n_groups; ++i) {
    ZRIOP_group_s& g = part->groups[i];
    free_if(g.name);
    free_if(g.bodies);
#ifndef ZRIOP_THIN
    free_if(g.solid_info_indices);
    free_if(g.partition_body_indices);
    free_if(g.facet_info_indices);
#endif
  }
  free_if(part->groups);
  part->groups = nullptr;
  part->n_groups = 0;
}

void free_solids(ZRIOP_part_s* part) {
#ifndef ZRIOP_THIN
  for (int i = 0; i < part->solid_info_count; ++i)
    free_if(part->solid_info[i].face_color_indices);
#endif
  free_if(part->solid_info);
  part->solid_info = nullptr;
  free_if(part->solid_info_order);
  part->solid_info_order = nullptr;
  part->solid_info_sorted = false;
  part->solid_info_count = part->max_solid_info_count = 0;
}

#ifndef ZRIOP_THIN
/* The object manager's newest undo mark when each open part's maps were made. The maps are
   objects like any other, so an undo to a mark that was set before the part was opened (the
   facet data's, for one) would take them from a part that lives on. */
std::unordered_map<ZRIOP_part_s*, int>& maps_marks() {
  static std::unordered_map<ZRIOP_part_s*, int> marks;
  return marks;
}

void make_maps(ZRIOP_part_s* part) {
  part->solid_info_map = nullptr;
  part->facet_info_map = nullptr;
  maps_marks()[part] = OM_ask_latest_undo_mark();
  part->solid_info_map = OM_create_int_map();
  part->facet_info_map = OM_create_int_map();
}
#endif

/* Of the open parts with one leaf name, each has its own number, 0 for the first: the tag
   files of the data read for a part are named after its leaf, and two parts in different
   directories must not share them. */
std::unordered_map<const ZRIOP_part_s*, int>& leaf_numbers() {
  static std::unordered_map<const ZRIOP_part_s*, int> numbers;
  return numbers;
}

void number_leaf(const ZRIOP_part_s* part) {
  std::vector<int> taken;
  for (const ZRIOP_part_s* other : open_parts())
    if (other != part && std::strcmp(other->leaf_name, part->leaf_name) == 0)
      taken.push_back(leaf_numbers()[other]);
  int n = 0;
  while (std::find(taken.begin(), taken.end(), n) != taken.end()) ++n;
  leaf_numbers()[part] = n;
}

/* Frees what the record owns and the record, but for its file. */
void free_record(ZRIOP_part_s* part) {
  leaf_numbers().erase(part);
#ifdef ZRIOP_THIN
  delete static_cast<ZRIOP__record_map*>(part->solid_info_map);
  free_if(part->ignore);
#else
  maps_marks().erase(part);
  if (part->solid_info_map != nullptr) OM_delete_object(part->solid_info_map);
  if (part->facet_info_map != nullptr) OM_delete_object(part->facet_info_map);
  free_if(part->partition_flags);
  free_if(part->filename);
#endif
  ZRIOP__free_partition_index(part);
  free_groups(part);
  free_solids(part);
  free_if(part->colors);
  free_if(part->leaf_name);
  SM_free(part);
}

/* The file name without its directory: the file interface's split, or what follows the last
   '/' of a name the file interface cannot split. */
char* leaf_of(const char* filename) {
  char* dir = nullptr;
  char* name = nullptr;
  const int status = CFI_split_filespec(filename, 2, &dir, &name);
  free_if(dir);
  if (status == 0 && name != nullptr) return name;
  free_if(name);
  const char* slash = std::strrchr(filename, '/');
  return SM_string_copy_persistent(slash != nullptr ? slash + 1 : filename);
}

ZRIOP_part_s* make_record(PFEDIT_stream_s* file, const char* filename) {
  auto* part = static_cast<ZRIOP_part_s*>(SM_calloc_persistent(1, sizeof(ZRIOP_part_s)));
  try {
    part->stream = file;
    part->max_solid_info_count = 0;
    part->solid_info_count = 0;
    part->solid_info = nullptr;
    part->solid_info_sorted = false;
#ifdef ZRIOP_THIN
    part->solid_info_map = new ZRIOP__record_map();
#else
    make_maps(part);
#endif
    ++partition_count_reads;
    part->n_partitions = PFEDIT_ask_partition_count(file);
#ifdef ZRIOP_THIN
    part->ignore = static_cast<char*>(
        SM_calloc_persistent(static_cast<size_t>(std::max(part->n_partitions, 1)), 1));
#else
    part->partition_flags = static_cast<int*>(
        SM_calloc_persistent(static_cast<size_t>(std::max(part->n_partitions, 1)), sizeof(int)));
#endif
    part->options = ZRIOP_option_face_colors | ZRIOP_option_monikers;
    part->has_drawings = false;
    part->process_refsets = true;
    part->rm_part = nullptr;
    part->last_save_time = 0;
    part->keep_read_data = false;
#ifndef ZRIOP_THIN
    part->filename = SM_string_copy_persistent(filename);
#endif
    part->leaf_name = leaf_of(filename);
    number_leaf(part);
    open_parts().insert(part);
  } catch (...) {
    // The maps as well as the flags: a failed open leaves nothing behind.
    part->stream = nullptr;
    free_record(part);
    throw;
  }
  return part;
}

/* The record goes first, so that a failing close of the file cannot keep it. */
void close_record(ZRIOP_part_s* part) {
  open_parts().erase(part);
  PFEDIT_stream_s* file = part->stream;
  part->stream = nullptr;
  free_record(part);
  if (file != nullptr) ZRIOP__close_quietly(file);
}

#ifndef ZRIOP_THIN
/* A failure caught by the open: what it says, and the exception ended. */
int end_open_failure(Kez::Error::Exception& ex) {
  if (ex.askType() != ERROR_exception_error) return ZRIOP__end_at_boundary(ex, ZRIOP__on_raise::raw);
  ERROR_CATCH_START(ex, ERROR_recover_default);
  const int code = ex.askCode();
  ex.acknowledge();
  return code;
}
#endif

/* What a failed open tells the host. A file that was read and proved damaged or foreign must
   not read as one that could not be opened, nor as a stream that ended. */
int open_failure_code(int code, bool opened) {
  switch (code) {
    case CFI_err_end_of_file:  // a header whose partition table is cut off
    case kStorageCorrupt:
    case kStorageInvalid:
    case kStorageBadVersion:
      return ZRIOP_err_damaged_part_file;
    case kStorageObjectNotFound:  // a compound file without the part's storage
    case kStoragePathNotFound:
      return ZRIOP_err_not_a_part_file;
    default:
      break;
  }
  if (opened) return ZRIOP__translate_error(code);
  if (code == CFI_err_file_not_found) return ZRIOP_err_file_not_found;
  // The part-file layer's own verdicts on what it read.
  if (code == PFEDIT_err_not_a_part_file) return ZRIOP_err_not_a_part_file;
  if (code == PFEDIT_err_corrupt || code == PFEDIT_err_too_old) return code;
  return ZRIOP_err_cannot_open;
}

int open_part(const char* filename, ZRIOP_part_s** made) {
  // The file layer opens a directory for reading, and only its first read fails, with a code
  // that does not say why.
  struct stat st {};
  if (stat(filename, &st) == 0 && S_ISDIR(st.st_mode)) return ZRIOP_err_cannot_open;
  PFEDIT_stream_s* file = nullptr;
  int code = 0;
#ifdef ZRIOP_THIN
  // What is not the system's own goes on to the export's boundary, as in the full library.
  std::exception_ptr foreign;
  try {
    code = ZRIOP__protect([&] {
      try {
        file = PFEDIT_open_part(filename);
        *made = make_record(file, filename);
      } catch (Kez::Error::Exception&) {
        throw;
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        foreign = std::current_exception();
      }
    });
  } catch (Kez::Error::Exception& ex) {
    // An escape goes on from its acknowledgement: it ends here, as the full library's does.
    code = ZRIOP__end_at_boundary(ex, ZRIOP__on_raise::raw);
  } catch (...) {
    if (file != nullptr) ZRIOP__close_quietly(file);
    throw;
  }
  if (foreign) {
    if (file != nullptr) ZRIOP__close_quietly(file);
    std::rethrow_exception(foreign);
  }
  if (code == 0) return 0;
#else
  try {
    file = PFEDIT_open_part(filename);
    *made = make_record(file, filename);
    return 0;
  } catch (Kez::Error::Exception& ex) {
    code = end_open_failure(ex);
  } catch (...) {
    // The heap gave out while the record was made: the file it opened goes with it.
    if (file != nullptr) ZRIOP__close_quietly(file);
    throw;
  }
#endif
  if (file != nullptr) ZRIOP__close_quietly(file);
  return open_failure_code(code, file != nullptr);
}

/* The header summary of the part's file, reopened when needed; freed with SM_free. */
PFEDIT_header_info_s* header_of(ZRIOP_part_s* part) {
  return PFEDIT_ask_header_info(ZRIOP__part_file(part));
}

}  // namespace

/* ---- module-private ---- */

PFEDIT_stream_s* ZRIOP__part_file(ZRIOP_part_s* part) {
#ifdef ZRIOP_THIN
  // The thin record keeps no file name: its file stays open until the part is closed.
  if (part->stream == nullptr)
    ERROR_raise(ERROR_line, ZRIOP_err_cannot_open, "The file of part %s is closed",
                part->leaf_name != nullptr ? part->leaf_name : "");
#else
  if (part->stream == nullptr) part->stream = PFEDIT_open_part(part->filename);
#endif
  return part->stream;
}

void ZRIOP__close_open_parts(void) {
  ++parts_run;
  // Out of the set first: a record whose close fails is gone with the stop all the same.
  std::unordered_set<ZRIOP_part_s*> parts;
  parts.swap(open_parts());
  for (ZRIOP_part_s* part : parts) {
    try {
      close_record(part);
    } catch (Kez::Error::Exception& ex) {
      ZRIOP__log_ended("ZRIOP_close_part", ZRIOP__end_at_boundary(ex, ZRIOP__on_raise::raw));
    } catch (std::bad_alloc&) {
      ZRIOP__log_ended("ZRIOP_close_part", ZRIOP__foreign_code(true));
    }
  }
}

unsigned ZRIOP__ask_parts_run(void) { return parts_run; }

int ZRIOP__ask_leaf_number(const ZRIOP_part_s* part) {
  const auto found = leaf_numbers().find(part);
  return found != leaf_numbers().end() ? found->second : 0;
}

void ZRIOP__renew_part_maps(int om_mark) {
#ifndef ZRIOP_THIN
  if (om_mark < 1) return;
  for (ZRIOP_part_s* part : open_parts()) {
    const auto made = maps_marks().find(part);
    if (made == maps_marks().end() || made->second < om_mark) continue;
    // The undo has freed them; the part is open until its close, and so are its maps.
    make_maps(part);
  }
#else
  (void)om_mark;
#endif
}

void ZRIOP__close_quietly(PFEDIT_stream_s* file) {
  ZRIOP__detach_partition_streams(file);
  try {
    PFEDIT_close_stream(file);
  } catch (Kez::Error::Exception& ex) {
    // The stream is freed before a failed close raises; nothing is left to undo.
    ERROR_CATCH_START(ex, ERROR_recover_default);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_default);
    ZRIOP__log_ended("PFEDIT_close_stream", code);
  }
}

void ZRIOP__close_part_file(ZRIOP_part_s* part) {
  PFEDIT_stream_s* file = part->stream;
  part->stream = nullptr;
  if (file == nullptr) return;
  ZRIOP__detach_partition_streams(file);
  PFEDIT_close_stream(file);
}

void ZRIOP__set_keep_read_data(ZRIOP_part_s* part, bool keep) { part->keep_read_data = keep; }

int ZRIOP__ask_partition_count_reads(void) { return partition_count_reads; }

void ZRIOP__copy_release_name(const char* text, size_t length, char name[ZRIOP_RELEASE_NAME_SIZE]) {
  const size_t n = std::min<size_t>(length, ZRIOP_RELEASE_NAME_SIZE - 1);
  std::memcpy(name, text, n);
  name[n] = '\0';
}

/* ---- exports ---- */

int ZRIOP_open_part(const char* filename, ZRIOP_part_s** part) {
  ZRIOP__Call call("ZRIOP_open_part %s", text_or_null(filename));
  ZRIOP_part_s* made = nullptr;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    if (part == nullptr) return ZRIOP_err_bad_argument;
    *part = nullptr;
    if (filename == nullptr) return ZRIOP_err_bad_argument;
    const int status = open_part(filename, &made);
    *part = made;
    return status;
  });
  call.result("%p => %d", static_cast<void*>(made), status);
  return status;
}

int ZRIOP_close_part(ZRIOP_part_s* part) {
  ZRIOP__Call call("ZRIOP_close_part %p", static_cast<void*>(part));
  int status = 0;
  ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    if (part == nullptr) return 0;
    // Closed already, by the host or by the stop: the record is gone.
    if (open_parts().count(part) == 0) {
      status = ZRIOP_err_bad_argument;
      return 0;
    }
    close_record(part);
    return 0;
  });
  call.result("=> %d", status);
  return status;
}

int ZRIOP_set_options(ZRIOP_part_s* part, int options) {
  ZRIOP__Call call("ZRIOP_set_options %p %d", static_cast<void*>(part), options);
  const int status = part == nullptr ? ZRIOP_err_bad_argument : 0;
  if (part != nullptr) part->options = options;
  call.result("=> %d", status);
  return status;
}

int ZRIOP_ask_options(ZRIOP_part_s* part, int* options) {
  ZRIOP__Call call("ZRIOP_ask_options %p", static_cast<void*>(part));
  const int status = part == nullptr || options == nullptr ? ZRIOP_err_bad_argument : 0;
  if (status == 0) *options = part->options;
  call.result("%d => %d", status == 0 ? part->options : 0, status);
  return status;
}

int ZRIOP_ask_part_format(ZRIOP_part_s* part, int* release, char* name) {
  ZRIOP__Call call("ZRIOP_ask_part_format %p", static_cast<void*>(part));
  int number = 0;
  char text[ZRIOP_RELEASE_NAME_SIZE] = "";
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (part == nullptr || release == nullptr || name == nullptr) return ZRIOP_err_bad_argument;
    *release = 0;
    name[0] = '\0';
    PFEDIT_header_info_s* info = header_of(part);
    number = info->release;
    SM_free(info);
    FSPEC spec;
    udrel(&number, &spec);
    ZRIOP__copy_release_name(spec.text, std::min<size_t>(spec.length, CFI_FSPEC_MAX_LENGTH),
                             text);
    *release = number;
    std::memcpy(name, text, sizeof text);
    return 0;
  });
  call.result("%d %s => %d", status == 0 ? number : 0, status == 0 ? text : "", status);
  return status;
}

int ZRIOP_ask_int_property(ZRIOP_part_s* part, int property, int* value) {
  ZRIOP__Call call("ZRIOP_ask_int_property %p %d", static_cast<void*>(part), property);
  int answer = 0;
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (part == nullptr || value == nullptr) return ZRIOP_err_bad_argument;
    switch (property) {
      case 1:
      case 3: {
        PFEDIT_header_info_s* info = header_of(part);
        answer = property == 1 ? ((info->file_contents_hints & kHint8) == 0 ? 1 : 0)
                               : (info->units == PART_UNITS_MM ? 1 : 2);
        SM_free(info);
        break;
      }
      case 2: {
        const int collected = ZRIOP__get_rm_data(part);
        if (collected != 0) return ZRIOP__translate_error(collected);
        answer = part->has_drawings ? 1 : 0;
        break;
      }
      default:
        return ZRIOP_err_unknown_property;
    }
    *value = answer;
    return 0;
  });
  call.result("%d => %d", status == 0 ? answer : (value != nullptr ? *value : 0), status);
  return status;
}
