// Schema files from outside, read through OM_read_schema_file over the memory I/O table, at
// checking level 1 with assertions that stop the process, into the meta schema.
//
// Input: byte 0 chooses the input layer (bit 1: reads of at most 7 bytes); the rest is the file,
// served as the transmit name of schema "TS" version 1. Two rounds, each under a system markpoint,
// an object-manager mark and a tag mark that are undone afterwards: the file read as the current
// version of its schema, then as an old one, whose classes noted for initialising are forgotten
// with the undo.
// Whatever the bytes: a failure raises one of the documented codes or an internal error that the
// reader names for damage (read_internals.h); a read that ends hands out an OM_schema, marked for
// evolution exactly when it was read as old, and entered in the schema table under its name and
// version; the file is closed once per open, the read's storage is released, the input keeps no
// storage-manager block (keeping_no_blocks), and after each undo the schema is gone from the table
// and the object heap, the tags and the back pointers are consistent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/heap/om_errors.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/om/memory_io.h"

#include "fuzz_support.h"
#include "om_reader_start.h"

namespace {

using fuzz_support::check;

testkit::om::MemoryIo* io = nullptr;

// Set OM_SCHEMA_FILE_TRACE to see which code each round of a replay ends with.
const bool trace = std::getenv("OM_SCHEMA_FILE_TRACE") != nullptr;

constexpr const char* kName = "ts_1.om_sch";

void round(bool as_current) {
  std::string name;
  int version = 0;
  auto read = [&] {
    TAG_file_s* file = OM__establish_schema_file("TS", 1);
    OM_schema_s* schema = OM_read_schema_file(file, kName, as_current, 0, nullptr);
    check(schema != nullptr && OM_valid_pointer(schema) && schema->isa == OM_schema_c);
    check(schema->doing_schema_evolution == !as_current);
    name = OM_ask_string_chars(schema->name);
    version = schema->version;
    check(OM_lookup_schema(name.c_str(), version) == schema);
    if (trace) std::fprintf(stderr, "read schema %s %d\n", name.c_str(), version);
  };
  // A schema read as old leaves its classes noted for the caller to initialise; undone unused,
  // as the schema search undoes a read it refuses, the notes go with it.
  const uint64_t noted = OM__loaded_classes_noted();
  fuzz_support::checked_read_round(io, trace, read, [&] {
    OM__forget_loaded_classes_since(noted);
    if (!name.empty()) check(OM_lookup_schema(name.c_str(), version) == nullptr);
  });
}

int one_input(const uint8_t* data, size_t size) {
  static bool started = [] {
    fuzz_support::start_om_reader();
    if (trace) ERROR__set_log_stream(stderr);
    BPM_init_module();
    io = new testkit::om::MemoryIo();
    return true;
  }();
  if (!started || size == 0) return 0;
  const uint8_t mode = data[0];
  io->add(kName, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  io->max_read = (mode & 0x2) != 0 ? 7 : 0;
  round(true);
  round(false);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::keeping_no_blocks([&] { return one_input(data, size); });
}
