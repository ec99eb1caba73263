// What the object-file reader's fuzz targets set up once: a log that discards, no trace backs,
// faults left to the fuzzer, the meta world with the schema converter and the object manager's
// error table, checking level 1 with assertions that stop the process.
#ifndef FUZZ_OM_READER_START_H
#define FUZZ_OM_READER_START_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_errors.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world.h"
#include "testkit/om/record_schema.h"

#include "fuzz_support.h"
#include "read_internals.h"

namespace fuzz_support {

inline void start_om_reader() {
  static FILE* log = discarding_log();
  name_time_zone();
  ERROR__set_log_stream(log);
  ERROR_set_traceback(false);
  // A fault must reach the fuzzer, which keeps the input, not the error module.
  ERROR_set_signals_enabled(false);
  testkit::om::start_meta_world_once();
  CONV_init_module();
  OM__init_error_table();
  abort_on_assertions();
  allow_damage_assertions(
      {"index != OM_ALREADY_IN_LINK_SET", "link_set->n_deleted_entries == link_set->size"});
}

// 8-bit texts are taken as they stand.
inline char* copy_as_utf8(OM_root_object_s*, const char* text) { return SM_string_copy(text); }

// For the targets that read records: the record schema (testkit/om/record_schema.h), the kernel
// tag's read function and the string conversion.
inline testkit::om::RecordSchema start_record_reading() {
  testkit::om::RecordSchema schema = testkit::om::make_record_schema();
  OM_set_filing_fns_of_type(17, nullptr, testkit::om::read_kernel_tag);
  OM_set_string_conversion_fn(copy_as_utf8);
  return schema;
}

// Serves an input as the file "part": byte 0 is the mode (bit 0x02: reads of at most 7 bytes),
// the rest the file. Returns the mode.
inline uint8_t serve_part(testkit::om::MemoryIo* io, const uint8_t* data, size_t size) {
  const uint8_t mode = data[0];
  io->add("part", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  io->max_read = (mode & 0x2) != 0 ? 7 : 0;
  return mode;
}

// A read's documented end: a code of the object manager's, the tags' or the schema converter's
// tables, or an internal error the reader names for damage.
inline bool documented_read_end(const Kez::Error::Exception& ex) {
  if (ex.askCode() == ERROR_code_internal) {
    const bool named = named_internal(ex.askSyslogMessage(), read_internals());
    if (!named) std::fprintf(stderr, "internal error: %s\n", ex.askSyslogMessage());
    return named;
  }
  return documented(ex.askCode(), {580000, 590000, 780000});
}

// Storage-manager blocks live, once the classes' superclass vectors are dropped: a cache that any
// use of the class tree fills and a new class outdates, rebuilt on demand.
inline int64_t live_blocks_uncached() {
  OM__free_superclass_vectors();
  return live_blocks();
}

// Runs input(), one input, and checks that it keeps no storage-manager block. The object manager
// keeps caches between reads (the registry of automatic sets, the functions of a set's family and
// others) that the first input to use them fills, and that a later input may outdate and give
// back: an input that leaves more blocks than before it is run again, and the second run, which
// finds those caches filled, must leave the count as the first left it. A leak grows it again.
template <class F>
int keeping_no_blocks(F input) {
  const int64_t before = live_blocks_uncached();
  const int result = input();
  const int64_t after = live_blocks_uncached();
  if (after > before) {
    input();
    check(live_blocks_uncached() == after);
  }
  return result;
}

// Runs f, one round of reads, under a system markpoint, an object-manager mark and a tag mark, as
// a host reads a part, and checks what it leaves: a failure raised a documented code; the file was
// closed once per open; the marks undo; then after_undo runs; the read's transient storage is
// released, and the object heap, the tags and the back pointers are consistent. With trace, the code the round ends with goes to stderr.
template <class F, class After>
void checked_read_round(testkit::om::MemoryIo* io, bool trace, F f, After after_undo) {
  SM_statistics_s before, after;
  SM_ask_statistics(&before);
  const int opens = io->opens, closes = io->closes;
  const unsigned char dm = OM_ask_tag_data_manager_id();
  const int markpoint = UNDO_set_markpoint();
  const int tags = TAG_place_undo_mark(dm);
  const int objects = OM_place_undo_mark();
  try {
    f();
    if (trace) std::fprintf(stderr, "round read\n");
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    if (trace) std::fprintf(stderr, "round ends with %d: %s\n", code, ex.askSyslogMessage());
    const bool documented = documented_read_end(ex);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    check(documented);
  }
  check(io->closes - closes == io->opens - opens && io->open_handles() == 0);
  check(OM_undo(objects));
  check(TAG_undo(dm, tags) == 0);
  check(UNDO_to_markpoint(markpoint, nullptr, nullptr) == 0);
  after_undo();
  SM_ask_statistics(&after);
  check(after.transient_bytes_in_use == before.transient_bytes_in_use);
  check(OM_check_storage() == 0);
  TAG_validate_world(false);
  BPM_check_structures();
}

}  // namespace fuzz_support

#endif
