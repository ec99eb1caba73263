// What the object-file reader's fuzz targets set up once: a log that discards, no trace backs,
// faults left to the fuzzer, the meta world with the schema converter and the object manager's
// error table, checking level 0.
#ifndef FUZZ_OM_READER_START_H
#define FUZZ_OM_READER_START_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelp/conv/conv_convert.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om_errors.h"
#include "kelp/om/om_io.h"
#include "kelp/sm/sm.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world.h"
#include "testkit/om/record_schema.h"

#include "fuzz_support.h"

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
  MACH__checking_level = 0;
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

}  // namespace fuzz_support

#endif
