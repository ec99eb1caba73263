// Reading a part's object data through the object manager: undo marks around a read, the
// object manager's I/O and filing functions while a read runs, the kernel tags captured into the
// part's solid records, and the colours, drawings flag and save time copied out of the objects.
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <unordered_set>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/om/dictionary/om_schema_conversion_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_ref_handlers.h"
#include "kelp/om/refs/om_save_audit.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/opl/opl.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_part_schema.h"
#include "zriop/zriop_private.h"

namespace {

// Raised when data that was read does not have the expected form: a stub that stays a stub, a
// looping chain or a wrong top object.
constexpr int kCorrupt = 580044;
// Returned by ZRIOP__undo when the object manager refused its own mark.
constexpr int kNoSuchMark = 580046;

// Set only while a read runs.
CSTREAM_s* g_stream = nullptr;
// May be null during a read, since om_read_data and om_read_file_data read for no part.
ZRIOP_part_s* g_part = nullptr;
// Id caches of other modules, saved by every mark.
struct IdCache {
  // Borrowed from the module that registered it. The array must stay valid as long as marks are
  // set, since each mark saves its bytes.
  int* ids;
  int n;
};
IdCache g_id_caches[4];
int g_n_id_caches = 0;

// Set by om_undo when the object manager refused its mark.
bool g_om_undo_failed = false;

// Indexed by the ZRIOP__ID_ values, so the order must match theirs. The class names come first and
// end with the complex area, which is_class_id relies on to choose the kind of lookup.
const char* const kIdNames[ZRIOP__ID_COUNT] = {
    ZRIOP_CLASS_SOLID_BODY,
    ZRIOP_CLASS_DISPLAYABLE_ENTITY,
    ZRIOP_CLASS_SOLID_FACE,
    ZRIOP_CLASS_OCC_ENTITY_OCCURRENCE,
    ZRIOP_CLASS_ONE_LINK_AREA,
    ZRIOP_CLASS_COMPLEX_AREA,
    ZRIOP_ATT_TITLE,
    ZRIOP_ATT_VALUE,
    ZRIOP_ATT_FIRST_RECORD_AREA,
    ZRIOP_ATT_ENTITY_TYPE_CHAINS,
    ZRIOP_ATT_NEXT,
    ZRIOP_ATT_TYPE_CODE,
    ZRIOP_ATT_RECORDS,
    ZRIOP_ATT_RED,
    ZRIOP_ATT_GREEN,
    ZRIOP_ATT_BLUE,
};

// Which entries are classes; the others are attributes.
bool is_class_id(int which) { return which <= ZRIOP__ID_complex_area; }

// 0 means not looked up yet, so each id is found again at its next use.
void clear_ids() {
  for (int& id : ZRIOP__part_ids) id = 0;
}

// ---- The object manager's I/O functions over the current stream ----

int stream_open(const char*, OM_io_direction_t) { return 0; }

// Returns the number of bytes read, 0 at the end of the stream and -1 on failure or when no read
// is running.
int stream_read(int, void* buffer, unsigned count) {
  if (g_stream == nullptr) return -1;
  // The stream takes an int count, so a larger request is cut to INT_MAX and the caller gets a
  // short read.
  const int n = count > (unsigned)INT_MAX ? INT_MAX : (int)count;
  int got = 0;
  const int status = ZRIOP_stream_read(g_stream, n, buffer, &got);
  if (status == 0) return got;
  if (status == ZRIOP_err_end_of_stream) return 0;
  return -1;
}

// Returns the new position, or -1. An offset that does not fit an int is refused, because the cast
// below would change it.
long stream_seek(int, long offset, int whence) {
  if (g_stream == nullptr || offset < INT_MIN || offset > INT_MAX) return -1;
  int position = 0;
  if (ZRIOP_stream_seek(g_stream, (int)offset, whence, &position) != 0) return -1;
  return position;
}

// The stream belongs to the caller of the read, which goes on using it and closes it itself, so
// nothing is closed here.
int stream_close(int) { return 0; }

// Reads one kernel tag as body, entity and type, and leaves in the object the index of the part's
// solid record made for it. An index stays valid when the record array grows and moves, where a
// pointer would not. -1 stands for no record.
void read_ki_tag(const OM_object_s* object, int, void* in_mem_form, OM_read_typed_item_fn_t read_fn,
                 void* io_data) {
  int32_t body = 0, entity = 0;
  int16_t type = 0;
  // The three items are read in stored order and before any early return, so the stream stands
  // behind the tag whether or not it is kept.
  read_fn(io_data, 3, &body);
  read_fn(io_data, 3, &entity);
  read_fn(io_data, 2, &type);
  if (type == 0) {
    if (in_mem_form != nullptr) *static_cast<int32_t*>(in_mem_form) = -1;
    return;
  }
  // A read for no part (none current) keeps no records.
  if (g_part == nullptr) {
    if (in_mem_form != nullptr) *static_cast<int32_t*>(in_mem_form) = -1;
    return;
  }
  // Appending can raise when the part has too many records. The object's slot is written after the
  // record is filled.
  ZRIOP_solid_info_s* r = ZRIOP__append_solid_info(g_part);
#ifndef ZRIOP_THIN
  r->status = ZRIOP_SOLID_FLAG;
#endif
  // A plain reference to the object that holds the tag. An undo of the read removes the object,
  // which is why ZRIOP__read_rm drops its new records on failure.
  r->object = const_cast<OM_object_s*>(object);
  r->body = body;
  r->entity = entity;
  r->type = type;
  // The new record is the last one, so the first in a part gets index 0 and cannot be mistaken for
  // -1.
  if (in_mem_form != nullptr)
    *static_cast<int32_t*>(in_mem_form) = g_part->solid_info_count - 1;
#ifndef ZRIOP_THIN
  else
    ERROR_note(ERROR_line, "Found NULL in_mem_form when reading body %d, entity %d, entity_type %d",
               body, entity, type);
#endif
}

// What a read replaces, put back however it ends.
class ReadSettings {
 public:
  // The current functions are asked for before they are replaced, so the destructor has them to
  // put back. Two of these must not overlap: the end of the inner one clears the current stream
  // and part for the outer one as well.
  ReadSettings(CSTREAM_s* stream, ZRIOP_part_s* part) {
    OM_ask_io_functions(&io_.open, &io_.read, &io_.write, &io_.close, &io_.seek);
    OM_ask_ref_handlers(&handlers_);
    OM_ask_filing_fns_of_type(17, &write_, &read_);
    OM_set_ref_handlers(nullptr);
    // Type 17 items go to read_ki_tag for the length of the read. No write function is set, as
    // nothing is filed meanwhile.
    OM_set_filing_fns_of_type(17, nullptr, read_ki_tag);
    g_stream = stream;
    g_part = part;
    OM_set_io_functions(stream_open, stream_read, nullptr, stream_close, stream_seek);
  }
  // Runs on normal and failed ends alike, because ZRIOP__protect is called within the lifetime of
  // the object.
  ~ReadSettings() {
    OM_set_filing_fns_of_type(17, write_, read_);
    OM_set_io_functions(io_.open, io_.read, io_.write, io_.close, io_.seek);
    OM_set_ref_handlers(&handlers_);
    g_stream = nullptr;
    g_part = nullptr;
  }
  ReadSettings(const ReadSettings&) = delete;
  ReadSettings& operator=(const ReadSettings&) = delete;

 private:
  OM_io_functions_s io_{};
  OM_ref_handlers_s handlers_{};
  OM_filing_write_fn_t write_ = nullptr;
  OM_filing_read_fn_t read_ = nullptr;
};

}  // namespace

/* "<leaf> <suffix><number>". A second open part with the same leaf name, from another
   directory, gets "~<its number>" after that: the data read for each part go into tag files of
   their own, never into another part's live one. The part of the name that follows the last
   blank never holds a blank, so the leaf is still found by cutting there. */
extern "C" char* ZRIOP__tag_file_name(const ZRIOP_part_s* part, const char* suffix, int number) {
  const char* leaf = part->leaf_name != nullptr ? part->leaf_name : "";
  char digits[16] = "";
  // INT_MIN stands for no number. Part "a.prt" gives "a.prt R" without one and "a.prt F3" with
  // suffix F and number 3. As the second open part of that leaf name, with leaf number 1, it gives
  // "a.prt F3~1".
  if (number != INT_MIN) std::snprintf(digits, sizeof digits, "%d", number);
  char which[16] = "";
  const int leaf_number = ZRIOP__ask_leaf_number(part);
  if (leaf_number > 0) std::snprintf(which, sizeof which, "~%d", leaf_number);
  // The two added ones are for the blank and the terminator.
  const size_t n =
      std::strlen(leaf) + 1 + std::strlen(suffix) + std::strlen(digits) + std::strlen(which) + 1;
  // The caller owns the name and frees it with SM_free.
  auto* name = static_cast<char*>(SM_alloc(n));
  std::snprintf(name, n, "%s %s%s%s", leaf, suffix, digits, which);
  return name;
}

// Pointers of objects read by class lead to stubs of objects of other classes; those are read
// as the walks reach them.
namespace zriop {

// Returns the object a pointer attribute leads to and reads it first if it is still a stub. A
// negative index means a single pointer, otherwise an element of an array. Null is returned as
// null, and a failed read is raised.
void* Loader::ask(void* object, int attribute, int index) {
  auto get = [&]() {
    return index < 0 ? OM_ask_pointer(object, attribute)
                     : OM_ask_pointer_elem(object, attribute, 1, &index);
  };
  void* p = get();
  if (p == nullptr || !OM_is_stub(p)) return p;
  unsigned tag = ((OM_stub_s*)p)->tag;
  int position = 0;
  // Earlier reads have moved the stream, so it goes back to the start before the object manager
  // reads from it again.
  int status = ZRIOP_stream_seek(stream_, 0, 0, &position);
  if (status == 0)
    status = ZRIOP__om_read_data_for(part_, 0, name_, stream_, root_, nullptr, 1, &tag, nullptr);
  if (status != 0) ERROR_raise(ERROR_line, status, "Reading object %u of %s failed", tag, name_);
  // The pointer got before the read was the stub's, so the attribute is asked again. If it still
  // leads to a stub, the read did not bring in the object.
  p = get();
  if (p != nullptr && OM_is_stub(p))
    ERROR_raise(ERROR_line, kCorrupt, "Corrupt data found when loading an OM file: object %u",
                tag);
  return p;
}

// Loads the stubs among the first n elements in one read, so that later calls to ask need not
// start a read for each. It changes no result, since ask still loads whatever remains a stub.
void Loader::read_all(void* object, int attribute, int n) {
  std::vector<unsigned> tags;
  std::unordered_set<unsigned> seen;
  for (int i = 0; i < n; ++i) {
    int index = i;
    void* p = OM_ask_pointer_elem(object, attribute, 1, &index);
    if (p == nullptr || !OM_is_stub(p)) continue;
    const unsigned tag = ((OM_stub_s*)p)->tag;
    // Elements may name the same object more than once: tags 5, 9, 5 are read as 5, 9.
    if (seen.insert(tag).second) tags.push_back(tag);
  }
  // A lone stub is read by ask as it always was.
  if (tags.size() < 2) return;
  int position = 0;
  int status = ZRIOP_stream_seek(stream_, 0, 0, &position);
  if (status == 0)
    status = ZRIOP__om_read_data_for(part_, 0, name_, stream_, root_, nullptr, (int)tags.size(),
                                     tags.data(), nullptr);
  if (status != 0)
    ERROR_raise(ERROR_line, status, "Reading %zu objects of %s failed", tags.size(), name_);
}

// Follows the next pointer, loading stubs on the way, and returns null at the end of the chain. A
// chain may end in null or lead back to its first element.
void* Walk::next(void* current) {
  void* n = loader_.ask(current, ZRIOP__part_id(ZRIOP__ID_next));
  if (n == nullptr || n == first_) return nullptr;
  // A chain that leads back to a later element would not end. In A, B, C, B the second B is
  // already in the set, so the walk raises, while A, B, A ends normally.
  if (!seen_.insert(n).second)
    ERROR_raise(ERROR_line, kCorrupt, "Corrupt data found when loading an OM file: a chain loops");
  return n;
}

}  // namespace zriop

namespace {

using zriop::Loader;
using zriop::Walk;

char* tag_file_name(const ZRIOP_part_s* part, const char* suffix, int number = INT_MIN) {
  return ZRIOP__tag_file_name(part, suffix, number);
}

// Walks the record areas of the table and copies the colours of the first area of the colour type.
// Without a table or such an area the part's colours stay as they are.
void get_color_data(ZRIOP_part_s* part, Loader& loader, void* table) {
  if (table == nullptr) return;
  const int first = ZRIOP__part_id(ZRIOP__ID_first_record_area);
  void* area = loader.ask(table, first);
  Walk walk(loader, area);
  for (; area != nullptr; area = walk.next(area)) {
    if (OM_ask_int(area, ZRIOP__part_id(ZRIOP__ID_type_code)) != ZRIOP_AREA_COLORS) continue;
    const int records = ZRIOP__part_id(ZRIOP__ID_records);
    const int n = OM_ask_array_length(area, records, 0, nullptr);
    // The definitions are loaded together here. The loop below then finds most or all of them in
    // memory.
    loader.read_all(area, records, n);
    // The memory is zeroed, so a null definition leaves 0, 0, 0 in its place and the colours after
    // it keep their index.
    auto* colors =
        n > 0 ? static_cast<ZRIOP_color_s*>(SM_calloc_persistent((size_t)n, sizeof(ZRIOP_color_s)))
              : nullptr;
    try {
      for (int i = 0; i < n; ++i) {
        void* def = loader.ask(area, records, i);
        if (def == nullptr) {
          ERROR_note(ERROR_line, "Null colour definition %d in part %s", i, part->leaf_name);
          continue;
        }
        colors[i].red = OM_ask_real(def, ZRIOP__part_id(ZRIOP__ID_red));
        colors[i].green = OM_ask_real(def, ZRIOP__part_id(ZRIOP__ID_green));
        colors[i].blue = OM_ask_real(def, ZRIOP__part_id(ZRIOP__ID_blue));
      }
    } catch (...) {
      // A definition that cannot be read ends the read; the table made for it is not kept.
      if (colors != nullptr) SM_free(colors);
      throw;
    }
    // The old table is freed once the new one is complete, so a failure while reading leaves the
    // part with its earlier colours.
    if (part->colors != nullptr) SM_free(part->colors);
    part->colors = colors;
    part->n_colors = n;
    return;
  }
}

// Carries state between the calls of save_audit_fn, which sees one entry at a time.
struct SaveTime {
  bool first_seen = false;
  int time = 0;
};

// Skips the first entry and then takes the first time that is not 0. For times 50, 0, 70 it passes
// over 50 and 0, keeps 70 and returns true.
bool save_audit_fn(const char*, const char*, int save_time, int, unsigned, int, void* data) {
  auto* s = static_cast<SaveTime*>(data);
  if (!s->first_seen) {
    s->first_seen = true;
    return false;
  }
  if (save_time == 0) return false;
  s->time = save_time;
  return true;
}

// Gives 0 when there is no root or when no entry after the first has a time.
int get_last_save_time(OM_root_object_s* root) {
  SaveTime s;
  if (root != nullptr) OM_for_all_save_audit_entries(root, save_audit_fn, &s);
  return s.time;
}

#ifdef ZRIOP_THIN
// The order rule is the same as for the longer list: part class first, reference set last.
const char* const kRmClasses[] = {ZRIOP_CLASS_RM_PART, ZRIOP_CLASS_SOLID_BODY,
                                  ZRIOP_CLASS_SOLID_FACE, ZRIOP_CLASS_REFERENCE_SET};
#else
// ZRIOP__read_rm relies on the order. It checks the top object against the first class, and it
// drops the last one when reference sets are not wanted.
const char* const kRmClasses[] = {ZRIOP_CLASS_RM_PART,      ZRIOP_CLASS_SOLID_BODY,
                                  ZRIOP_CLASS_SOLID_FACE,   ZRIOP_CLASS_PART_ATTRIBUTE,
                                  ZRIOP_CLASS_FACET_MODEL,  ZRIOP_CLASS_FACET_TOPOLOGY,
                                  ZRIOP_CLASS_REFERENCE_SET};
#endif
constexpr int kNumRmClasses = sizeof kRmClasses / sizeof kRmClasses[0];
// The occurrence classes, and the record areas and box records that hold the boxes of
// occurrences, so that those are in memory with the occurrences that name them.
const char* const kOccClasses[] = {ZRIOP_CLASS_OCC_PART,
                                   ZRIOP_CLASS_OCC_INSTANCE,
                                   ZRIOP_CLASS_OCC_PART_OCCURRENCE,
                                   ZRIOP_CLASS_OCC_PART_REFERENCE,
                                   ZRIOP_CLASS_OCC_ENTITY_OCCURRENCE,
                                   ZRIOP_CLASS_RECORD_AREA,
                                   ZRIOP_CLASS_BOX};
constexpr int kNumOccClasses = sizeof kOccClasses / sizeof kOccClasses[0];

// Called before the part's classes are looked up by name, so that the current schemas have been
// read by then.
void make_current_schemas() {
#ifdef ZRIOP_THIN
  CONV_read_current_schema("ES_solids", 10);
  CONV_read_current_schema("SOLID", 4);
#else
  CONV_read_current_schema("ES_solids", 10);
  CONV_read_current_schema("REFSET", 2);
  CONV_read_current_schema("ASSY", 1);
  CONV_read_current_schema("SOLID", 4);
  CONV_read_current_schema("FACET", 23);
  CONV_read_current_schema("COLOR", 1);
  // Each declaration is kept, so a part read after another declares nothing new.
  if (OM__lookup_moved_class_by_names("ES_base", 11, "ES_base_reference_set") == nullptr)
    OM_declare_class_moved("ES_base", 11, "ES_base_reference_set", "REFSET", 1,
                           "ES_base_reference_set", 0, nullptr);
#endif
}

}  // namespace

// Gives callers outside this unit the same schema set-up that ZRIOP__read_rm uses.
extern "C" void ZRIOP__make_current_schemas(void) { make_current_schemas(); }

// Gives the first entity of a chain, or null if the part has no such chain. The result may still
// be a stub, so it serves to test for presence; Loader::ask is needed to get at the contents.
extern "C" void* ZRIOP__chain_head(void* rm_part, int chain) {
  const int id = ZRIOP__part_id(ZRIOP__ID_entity_type_chains);
  // The array length comes from the data, so a chain number that is valid in general may lie past
  // its end.
  if (chain < 0 || chain >= OM_ask_array_length(rm_part, id, 0, nullptr)) return nullptr;
  return OM_ask_pointer_elem(rm_part, id, 1, &chain);
}

namespace {
void* chain_head(void* rm_part, int chain) { return ZRIOP__chain_head(rm_part, chain); }
}  // namespace

extern "C" {

// The solid record array of the part, grown when full: 256 records, then twice as many.
ZRIOP_solid_info_s* ZRIOP__append_solid_info(ZRIOP_part_s* part) {
  if (part->solid_info_count >= part->max_solid_info_count) {
    // Above this limit the doubling would overflow an int, so the read is ended as corrupt.
    if (part->max_solid_info_count > INT_MAX / 2)
      ERROR_raise(ERROR_line, kCorrupt, "Too many solids in part %s", part->leaf_name);
    const int capacity = part->max_solid_info_count == 0 ? 256 : part->max_solid_info_count * 2;
    // Growing may move the array, so a record pointer from an earlier call must not be used after
    // another append.
    auto* grown = static_cast<ZRIOP_solid_info_s*>(
        SM_realloc_persistent(part->solid_info, (size_t)capacity * sizeof(ZRIOP_solid_info_s)));
    part->solid_info = grown;
    part->max_solid_info_count = capacity;
  }
  ZRIOP_solid_info_s* r = &part->solid_info[part->solid_info_count++];
  // Grown memory is not cleared, and a slot may hold the data of a failed read whose records were
  // dropped by putting the count back.
  std::memset(r, 0, sizeof *r);
  return r;
}

// Cached class and attribute ids, 0 until first used. Marks save them and clear_ids sets them back
// to 0.
int ZRIOP__part_ids[ZRIOP__ID_COUNT];

// Looks an id up on first use and keeps it. A number outside the table is a programming error and
// is reported as internal.
int ZRIOP__part_id(int which) {
  if (which < 0 || which >= ZRIOP__ID_COUNT)
    ERROR_internal(ERROR_line, "no part-data id %d", which);
  // The exit work is registered once, at the first request. It clears the ids so that they are not
  // carried over from one run of the library to the next.
  static bool registered = false;
  if (!registered) {
    ZRIOP__register_exit_work(ZRIOP__exit_clear_caches, clear_ids);
    registered = true;
  }
  int& id = ZRIOP__part_ids[which];
  // A lookup that gives 0 is not remembered as a failure; the next call tries again.
  if (id == 0)
    id = is_class_id(which) ? OM_lookup_class(kIdNames[which])
                            : OM_lookup_attribute(kIdNames[which]);
  return id;
}

void ZRIOP__register_id_cache(int* ids, int n) {
  // Registering the same array again does nothing, so a module may call this each time it starts.
  for (int c = 0; c < g_n_id_caches; ++c)
    if (g_id_caches[c].ids == ids) return;
  // There is room for four caches. A further one stops with an internal error, since a mark would
  // otherwise leave it unsaved.
  if (g_n_id_caches == (int)(sizeof g_id_caches / sizeof g_id_caches[0]))
    ERROR_internal(ERROR_line, "too many id caches");
  g_id_caches[g_n_id_caches++] = {ids, n};
}

// Called by the undo system with the block that ZRIOP__set_mark gave it. It has no result to
// return, so a refused mark is passed to ZRIOP__undo through the flag.
void om_undo(void* data) {
  const int mark = *static_cast<int*>(data);
  if (!OM_undo(mark)) {
    ERROR_lprintf("OM undo %d failed\n", mark);
    g_om_undo_failed = true;
  }
}

// A C++ helper inside the file's C-linkage block.
extern "C++" {
namespace {
/* The object manager's mark of each markpoint set here: an undo to it may take the maps of parts
   opened since, and those parts are told. */
std::map<int, int>& om_marks() {
  // A local static is made at its first use, so it does not depend on the order in which units are
  // initialised.
  static std::map<int, int> marks;
  return marks;
}
}  // namespace
}

// Ties a system markpoint to an object manager mark, so that undoing to the first also undoes the
// objects. The tag data managers and the id caches are brought in too. Returns the markpoint,
// which ZRIOP__undo and ZRIOP__forget_markpoint take.
int ZRIOP__set_mark(void) {
  const int markpoint = UNDO_set_markpoint();
  const int om_mark = OM_place_undo_mark();
  om_marks()[markpoint] = om_mark;
  OM_set_undo_mark_importance(om_mark, true);
  const int n = TAG_ask_registered_data_mgrs();
  // The handler needs the mark after this function has returned, so it lives in a block of its
  // own. The undo system gets SM_free along with it to release the block.
  auto* block = static_cast<int*>(SM_alloc_persistent(sizeof(int)));
  *block = om_mark;
  UNDO_set_handler(block, om_undo, SM_free);
  for (int i = 0; i < n; ++i) TAG_undo_mark_set((unsigned char)i);
  // An undo puts back the ids as they were here. One that was first looked up after the mark
  // becomes 0 again and is looked up anew. The 4 is the size of an int.
  for (int& id : ZRIOP__part_ids) UNDO_save_bytes(&id, 4);
  for (int c = 0; c < g_n_id_caches; ++c)
    UNDO_save_bytes(g_id_caches[c].ids, g_id_caches[c].n * (int)sizeof(int));
  return markpoint;
}

// Returns 0 when the undo went through, otherwise the raised error, the status of the undo system
// or kNoSuchMark, in that order.
int ZRIOP__undo(int mark) {
  // Cleared first, as om_undo sets it during the call below and a value from an earlier undo would
  // be taken for this one.
  g_om_undo_failed = false;
  int status = 0;
  const int failed = ZRIOP__protect([&] { status = UNDO_to_markpoint(mark, nullptr, nullptr); });
  if (failed != 0) return failed;
  // A markpoint the system undo refused undid nothing.
  if (status != 0) return status;
  // The objects read are still there: the caller must not believe them gone.
  if (g_om_undo_failed) return kNoSuchMark;
  // The mark is looked up before the entries are erased. A markpoint that was not set here has no
  // entry, and 0 is passed on for it.
  const auto set = om_marks().find(mark);
  const int om_mark = set != om_marks().end() ? set->second : 0;
  // Drops this mark and those with higher numbers. With marks 3, 5 and 8, undoing to 5 erases 5
  // and 8 and keeps 3.
  om_marks().erase(om_marks().lower_bound(mark), om_marks().end());
  return ZRIOP__protect([&] { ZRIOP__renew_part_maps(om_mark); });
}

// Drops the one entry and leaves the data alone. Other marks stay valid, unlike after an undo.
int ZRIOP__forget_markpoint(int mark) {
  om_marks().erase(mark);
  int status = 0;
  const int failed = ZRIOP__protect([&] { status = UNDO_forget_markpoint(mark); });
  return failed != 0 ? failed : status;
}

// The same read without a part: read_ki_tag then keeps no solid records and stores -1 in the
// objects.
int om_read_data(int n_classes, const char* filename, CSTREAM_s* stream,
                 OM_root_object_s* root_object, const int* classes, int n_objects,
                 const unsigned* objects, void** result) {
  return ZRIOP__om_read_data_for(nullptr, n_classes, filename, stream, root_object, classes,
                                 n_objects, objects, result);
}

// With classes it reads the objects of those classes and stores the top object in result, which
// must not be null then. With none it reads the listed objects into the data of root_object and
// leaves result alone, so the loaders pass null.
int ZRIOP__om_read_data_for(ZRIOP_part_s* part, int n_classes, const char* filename,
                            CSTREAM_s* stream, OM_root_object_s* root_object, const int* classes,
                            int n_objects, const unsigned* objects, void** result) {
  // Made outside the guard, so the previous settings return after a raised error has been turned
  // into a status.
  ReadSettings settings(stream, part);
  return ZRIOP__protect([&] {
    TAG_file_s* file = TAG_establish_file(0, filename);
    if (n_classes > 0) {
      int n = 0;
      OM_object_s** read = nullptr;
#ifdef ZRIOP_THIN
      void* top = OM_read_file_by_class(nullptr, file, "ZRIOP", -n_classes, classes, 0, &n, &read);
#else
      void* top =
          OM_read_file_by_class(nullptr, file, filename, -n_classes, classes, 25, &n, &read);
#endif
      // Frees the list of objects read, not the objects, which stay with the object manager.
      if (read != nullptr) SM_free(read);
      *result = top;
    } else {
#ifdef ZRIOP_THIN
      OM_selective_read_objects(root_object, file, n_objects, objects, nullptr, nullptr);
#else
      OM_selective_read_objects_with_option(root_object, file, n_objects, objects, nullptr, nullptr,
                                            24);
#endif
    }
  });
}

int om_read_file_data(const char* filename, CSTREAM_s* stream) {
  return ZRIOP__om_read_file_data_for(nullptr, filename, stream);
}

// Reads the whole stream instead of chosen classes, under the same temporary settings.
int ZRIOP__om_read_file_data_for(ZRIOP_part_s* part, const char* filename, CSTREAM_s* stream) {
  ReadSettings settings(stream, part);
  return ZRIOP__protect([&] { OM_read_file(TAG_establish_file(0, filename), filename); });
}

// Reads the part data partition: opens it, reads the chosen classes, checks the top object, then
// copies out the drawings flag, colours and save time. Returns 0 or the first error, and closes
// the stream and frees the name in both cases.
int ZRIOP__read_rm(ZRIOP_part_s* part) {
  // Kept so that the records added by a failed read can be dropped while those of earlier reads
  // stay.
  const int records_before = part->solid_info_count;
  char* name = tag_file_name(part, "R");
  CSTREAM_s* stream = nullptr;
  int status = 0;
  const int failed =
      ZRIOP__protect([&] { status = ZRIOP__open_partition(part, PART_PARTITION_PART_DATA, &stream); });
  if (failed != 0) status = failed;
  if (status == 0) {
    const int read_failed = ZRIOP__protect([&] {
      // The schemas come before the lookups below, which ask for classes by name.
      make_current_schemas();
      int classes[kNumRmClasses];
      // The reference-set class is the last.
      const int n = part->process_refsets ? kNumRmClasses : kNumRmClasses - 1;
      for (int i = 0; i < n; ++i) classes[i] = OM_lookup_class(kRmClasses[i]);
      void* top = nullptr;
      status = ZRIOP__om_read_data_for(part, n, name, stream, nullptr, classes, 0, nullptr, &top);
      // The top object is cast to the part type further down, so it is checked first: not null, a
      // valid pointer and of the part class or a subclass.
      if (status == 0 && (top == nullptr || !OM_valid_pointer(top) ||
                          !OM_is_subclass(((OM_object_s*)top)->isa, classes[0])))
        ERROR_raise(ERROR_line, kCorrupt,
                    "Corrupt data found when loading an OM file: its top object is not an %s",
                    ZRIOP_CLASS_RM_PART);
      if (status == 0) {
        // Testing for null is enough here, so the drawing itself need not be loaded.
        part->has_drawings = chain_head(top, ZRIOP_CHAIN_DRAWINGS) != nullptr;
        Loader loader(part, name, stream, OM_ask_root_object(top));
        const int chains = ZRIOP__part_id(ZRIOP__ID_entity_type_chains);
        // The colour chain is asked for through chain_head first, because that checks the chain
        // number against the array length and Loader::ask does not.
        void* table = chain_head(top, ZRIOP_CHAIN_COLORS) != nullptr
                          ? loader.ask(top, chains, ZRIOP_CHAIN_COLORS)
                          : nullptr;
        if (status == 0) {
          get_color_data(part, loader, table);
          part->last_save_time = get_last_save_time(OM_ask_root_object(top));
          // Set last, so an error raised while the colours are read leaves the part without the
          // new top object.
          part->rm_part = static_cast<RM_part_s*>(top);
        }
      }
    });
    // A raised error takes the place of status, which may still be 0 from the steps before it.
    if (read_failed != 0) status = read_failed;
    ZRIOP_stream_close(stream);
  }
  SM_free(name);
  // The records of a failed read would name objects that its undo takes away; a later read
  // appends its own.
  if (status != 0) part->solid_info_count = records_before;
  return status;
}

// Takes over the stream and closes it whether or not the read succeeds, so the caller must not use
// it afterwards. The result is written on success and otherwise left as it was.
int ZRIOP__read_part_occurrences(ZRIOP_part_s* part, CSTREAM_s* stream, OCC_part_s** result) {
  char* name = tag_file_name(part, "O");
  int status = 0;
  const int failed = ZRIOP__protect([&] {
    int classes[kNumOccClasses];
    for (int i = 0; i < kNumOccClasses; ++i) classes[i] = OM_lookup_class(kOccClasses[i]);
    void* top = nullptr;
    status = ZRIOP__om_read_data_for(part, kNumOccClasses, name, stream, nullptr, classes, 0,
                                     nullptr, &top);
    if (status == 0) *result = static_cast<OCC_part_s*>(top);
  });
  if (failed != 0) status = failed;
  ZRIOP_stream_close(stream);
  SM_free(name);
  return status;
}

// Reads one facet partition and gives the tag of the object with the given sub-file id. The
// partition number is part of the tag file name, so two partitions of a part do not share a file.
int ZRIOP__read_facet_partition(ZRIOP_part_s* part, int partition_id, unsigned sub_file_id,
                                unsigned* facet_tag) {
  char* name = tag_file_name(part, "F", partition_id);
  CSTREAM_s* stream = nullptr;
  int status = 0;
  const int failed = ZRIOP__protect([&] {
    status = ZRIOP__open_partition_of_id(part, partition_id, &stream);
    if (status == 0) status = ZRIOP__om_read_file_data_for(part, name, stream);
    if (status == 0) {
      // The file is found under the same name the read has just established it with, so this must
      // follow the read.
      TAG_file_s* file = TAG_ask_file_id_of_filename(0, name);
      *facet_tag = TAG_ask_tag_of_handle_info_tol(file, sub_file_id, 0);
    }
  });
  if (failed != 0) status = failed;
  SM_free(name);
  // The stream is still null if the partition could not be opened.
  if (stream != nullptr) ZRIOP_stream_close(stream);
  return status;
}

// Sets where schemas are looked for and declares the renamed solid classes. Errors raised inside
// come back as the status.
int ZRIOP_set_zr_schema_directory(const char* directory) {
  return ZRIOP__protect([&] {
#ifdef ZRIOP_THIN
    OPL_init_with_schema_dir(directory);
#else
    int channel = -1;
    // The directory is opened just to learn that it can be, and is closed at once.
    if (directory != nullptr && CFI_open_directory(directory, 8192, "", &channel) == 0) {
      CFI_close_file(&channel, 0);
      char* spec = nullptr;
      const int merged = CFI_merge_filespec(directory, "om_schemas.schs", 0, &spec);
      if (merged != 0) {
        if (spec != nullptr) SM_free(spec);
        ERROR_raise(ERROR_line, merged, "Error processing directory_name %s", directory);
      }
      // If the directory holds om_schemas.schs, that file is given to the schema reader; otherwise
      // the directory itself is.
      OPL_init_with_schema_dir(CFI_ask_file_exist(spec) == 0 ? spec : directory);
      SM_free(spec);
    } else {
      // A null name or one that does not open as a directory is passed on as it came.
      OPL_init_with_schema_dir(directory);
    }
#endif
    // Pairs of old and new class names. The loop declares each as moved from ES_solids to SOLID,
    // so data filed under the old names finds the present classes.
    static const char* const kMoves[][2] = {{"ES_korvadine", "SOLID"},
                                            {"ES_solid_element", "SOLID_subbody"},
                                            {"ES_solid_edge", "SOLID_edge"},
                                            {"ES_solid_face", "SOLID_face"},
                                            {"ES_solid_body", "SOLID_body"}};
    for (const auto& m : kMoves)
      OM_declare_class_moved("ES_solids", 8, m[0], "SOLID", 1, m[1], 0, nullptr);
#ifndef ZRIOP_THIN
    // Run after the schema directory is set and the moves are declared, so that lookups made by
    // the hook can use both.
    if (ZRIOP__facet_lookups != nullptr) ZRIOP__facet_lookups();
#endif
  });
}

// A hook for the facet code. While it is null, setting the schema directory skips that step.
void (*ZRIOP__facet_lookups)(void) = nullptr;

}  // extern "C"
