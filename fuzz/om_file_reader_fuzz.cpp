// Object-manager files from outside, read end to end through the reader's entry points, over the
// memory I/O table, at checking level 1 with assertions that stop the process, into the meta
// schema, the built-in schemas of the object-manager start (hash sets and maps), the record schema
// of testkit/om/record_schema.h and the things that files of one set or map hold
// (testkit/omfile/collections.h).
//
// Input: byte 0 chooses the input layer (bit 1: reads of at most 7 bytes); the rest is the file.
// Two rounds, each under a system markpoint, an object-manager mark and a tag mark that are undone
// afterwards:
//   1. a whole read (OM_read_file);
//   2. the part reader's reads: by class with a negative count and options 0x19, returning the
//      objects; then, as a list read with options 0x18, the objects of the file that the first
//      read left as stubs; then the remaining objects.
// After each read that succeeds, every object of the file is printed as the error reports print
// them (options 0x19) and every set of it is walked through the set calls: a walk over all members
// and a step from member to member present the same members, each of which the set contains (a
// tree set that its own check finds out of order is only walked); auto sets the same through
// their calls by tag.
// Then the world checker checks the file's objects from its root object: its findings and their
// codes are allowed, a traversal mark or the world's being-checked flag left behind is not.
// Whatever the bytes: a failure raises one of the documented codes or an internal error that the
// reader names for damage (read_internals.h); the file is closed once per open, the read's storage
// is released, the input keeps no storage-manager block (keeping_no_blocks), and after each undo
// the object heap, the tags and the back pointers are consistent. Whether bad pointers are ignored is the environment's choice
// (OM_IGNORE_BAD_POINTERS); the target om_file_reader_ignore sets it.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/om/maps/om_auto_set.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/heap/om_errors.h"
#include "kelp/om/check/om_print_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/sets/om_b2tree_set.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/record_schema.h"

#include "fuzz_support.h"
#include "om_reader_start.h"

namespace {

using fuzz_support::check;

testkit::om::MemoryIo* io = nullptr;
testkit::om::RecordSchema schema;

// Set OM_FILE_READER_TRACE to see which code each round of a replay ends with.
const bool trace = std::getenv("OM_FILE_READER_TRACE") != nullptr;

// Runs one round under marks, and checks what it leaves behind once they are undone.
template <class F>
void round(F f) {
  fuzz_support::checked_read_round(io, trace, f, [] {});
}

OM_root_object_s* root_of(TAG_file_s* file) {
  for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr; r = OM_next_root_object(r))
    if (OM_ask_root_object_file_id(r) == file) return r;
  return nullptr;
}

// The tags of the file's objects that are stubs still.
std::vector<unsigned> stubs_of(TAG_file_s* file) {
  std::vector<unsigned> tags;
  for (OM_stub_s* s = OM__first_inter_file_stub(); s != nullptr; s = OM__next_inter_file_stub())
    if (s->tag != 0 && TAG_ask_file_id_of_tag(s->tag) == file) tags.push_back(s->tag);
  return tags;
}

int discard(void*, const char*, ...) { return 0; }
int discard_v(void*, const char*, va_list) { return 0; }

bool collect(OM_object_s* member, void* members) {
  static_cast<std::vector<OM_object_s*>*>(members)->push_back(member);
  return false;  // go on
}

// Through the set calls, which each set class answers in its own way.
void walk(OM_set_s* set) {
  std::vector<OM_object_s*> all;
  OM_for_all_in_set(set, collect, &all);
  // A member the read could not make is left null, and a step from null starts again: such a
  // set is only walked.
  for (OM_object_s* m : all)
    if (m == nullptr) return;
  // A step through a balanced tree finds its place by comparing members: a tree whose nodes the
  // file left out of order or out of balance, as its own check finds, is only walked.
  if (OM_is_subclass(set->isa, OM_b2tree_set_c)) {
    OM_check_control_s quiet{nullptr, discard, discard_v, 0};
    if (OM_b2tree_set_check(set, &quiet) != 0) return;
  }
  size_t stepped = 0;
  for (OM_object_s* m = OM_next_member_of_set_obj(set, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(set, m)) {
    check(stepped < all.size() && all[stepped] == m);
    ++stepped;
  }
  check(stepped == all.size());
  for (OM_object_s* m : all) check(OM_valid_pointer(m) && OM_is_member_of_set(set, m));
}

bool collect_tag(unsigned tag, void* tags) {
  static_cast<std::vector<unsigned>*>(tags)->push_back(tag);
  return false;  // go on
}

// An auto set by its tags: the walk and the steps agree, and each member is one. (The count of a
// link set read from a damaged file may disagree with its members; that is the link set's own
// matter and not checked here.)
void walk(OM_auto_set_s* set) {
  std::vector<unsigned> all;
  OM_for_all_in_auto_set(set, collect_tag, &all);
  // A linked object without a tag has no place in the calls by tag: such a set is only walked.
  for (unsigned t : all)
    if (t == 0) return;
  size_t stepped = 0;
  for (unsigned t = OM_next_member_of_auto_set(set, 0); t != 0; t = OM_next_member_of_auto_set(set, t)) {
    check(stepped < all.size() && all[stepped] == t);
    ++stepped;
  }
  check(stepped == all.size());
  int n = -1;
  unsigned* tags = nullptr;
  OM_flatten_auto_set(set, &n, &tags);
  SM_free(tags);
  for (unsigned t : all) check(OM_is_member_of_auto_set(set, t));
}

// Prints and walks what a read left of the file.
void visit(TAG_file_s* file) {
  OM_root_object_s* root = root_of(file);
  if (root == nullptr) return;
  OM_object_s** objects = nullptr;
  const int n = OM_ask_objects_in_file(root, &objects);
  try {
    for (int i = 0; i < n; ++i) {
      if (!OM_valid_pointer(objects[i]) || OM_is_stub(objects[i])) continue;
      OM__print_object_with_options(nullptr, discard, objects[i], 0x19);
      if (OM_is_subclass(objects[i]->isa, OM_set_c)) walk((OM_set_s*)objects[i]);
      if (OM_auto_set_c > 0 && OM_is_subclass(objects[i]->isa, OM_auto_set_c))
        walk((OM_auto_set_s*)objects[i]);
    }
  } catch (...) {
    SM_free(objects);
    throw;
  }
  SM_free(objects);
}

// Checks the objects of the file reachable from its root object.
void check_structure(TAG_file_s* file) {
  OM_root_object_s* root = root_of(file);
  if (root == nullptr) return;
  try {
    OM_check_file_structure((OM_object_s*)root);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    if (trace) std::fprintf(stderr, "check ends with %d: %s\n", code, ex.askSyslogMessage());
    const bool documented = fuzz_support::documented_read_end(ex);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    check(documented);
  }
  check(OM__number_of_traversal_marks == 0 && OM_validate_traversal());
  check(!OM_world_being_checked());
}

int one_input(const uint8_t* data, size_t size) {
  static bool started = [] {
    fuzz_support::start_om_reader();
    if (trace) ERROR__set_log_stream(stderr);
    BPM_init_module();
    OM_init_module();
    schema = fuzz_support::start_record_reading();
    testkit::om::make_collection_things();
    io = new testkit::om::MemoryIo();
    return true;
  }();
  if (!started || size == 0) return 0;
  fuzz_support::serve_part(io, data, size);
  const unsigned char dm = OM_ask_tag_data_manager_id();

  round([&] {
    TAG_file_s* file = TAG_create_file(dm, "part");
    OM_read_file(file, "part");
    visit(file);
    check_structure(file);
  });

  round([&] {
    TAG_file_s* file = TAG_create_file(dm, "part");
    const int classes[] = {schema.refs, schema.opt};
    int n = 0;
    OM_object_s** objects = nullptr;
    OM_read_file_by_class(nullptr, file, "part", -2, classes, 0x19, &n, &objects);
    check(n >= 0 && (n == 0) == (objects == nullptr));
    for (int i = 0; i < n; ++i) check(OM_valid_pointer(objects[i]));
    SM_free(objects);
    OM_root_object_s* root = root_of(file);
    const std::vector<unsigned> tags = stubs_of(file);
    if (!tags.empty())
      OM_selective_read_objects_with_option(root, file, (int)tags.size(), tags.data(), nullptr,
                                            nullptr, 0x18);
    if (root != nullptr) OM_read_remaining_objects(root, file);
    visit(file);
    check_structure(file);
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::keeping_no_blocks([&] { return one_input(data, size); });
}
