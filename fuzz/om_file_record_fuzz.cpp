// Object-manager files from outside: the object records, decoded into objects of the meta
// schema and of the record schema of testkit/om/record_schema.h.
//
// The object manager is started as a host starts it (OM_init_module, with its built-in schemas
// and the class-version builder).
// Input: byte 0 chooses the read (bit 0 bad pointers ignored, bit 1 reads of at most 7 bytes);
// the rest is the file, served through the memory I/O table. After the tables, every object
// whose class is read and fixed in size is made and its record decoded, in file order, under an
// undo markpoint and object-manager and tag marks that are rolled back afterwards, as a host
// rolls back a read; the read runs at checking level 1.
// Whatever the bytes: a failure raises one of the documented codes or an internal error that the
// reader names for damage; every reference reaches the loader's sink as an index inside the file or
// its external references, with its field still empty; the file is closed once, the read's storage
// is released, the input keeps no storage-manager block (keeping_no_blocks), and after the
// roll-back the object heap is consistent.
#include <cstdint>
#include <cstring>
#include <string>

#include "kelp/bpm/bpm.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/file/om_file_record_private.h"
#include "kelp/om/heap/om_errors.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world.h"
#include "testkit/om/record_schema.h"

#include "fuzz_support.h"
#include "om_reader_start.h"

namespace {

using fuzz_support::check;

testkit::om::MemoryIo* io = nullptr;
long n_indices = 0;  // N + X of the read

void pointer(void*, OM_object_s*, OM_object_s*, void** field, const OM_attribute_s*, long index) {
  check(*field == nullptr && index >= 0 && index < n_indices);
}

void tag(void*, OM_object_s*, OM_object_s*, uint32_t* field, const OM_attribute_s*, long index) {
  check(*field == 0 && index >= 0 && index < n_indices);
}

void tagged(void*, OM_object_s*, long id) { check(id == -1 || id > 0); }

void decode_records(OM_read_data_s* data) {
  n_indices = (long)data->n_objects + data->n_external;
  static const OM__record_sink_s sink{nullptr, pointer, tag, tagged, nullptr, nullptr, nullptr};
  for (long i = 0; i < data->n_objects; ++i) {
    const int k = OM__file_entry_of_object(data, i);
    const OM_class_s* klass = data->entries[k].current_class;
    if (klass == nullptr || klass->variable_attribute != nullptr) continue;
    OM__file_move(data, OM__main_buffer,
                  OM__file_object_offset(data, i) - OM__file_position(data, OM__main_buffer));
    OM_object_s* object = OM_create_object(klass->id);
    OM__read_object_record(data, k, object, i, &sink);
  }
}

int one_input(const uint8_t* data, size_t size) {
  static bool started = [] {
    fuzz_support::start_om_reader();
    // As a host starts it: a record of a class whose file parent is not its superclass needs
    // the class-version builder that only the start registers.
    BPM_init_module();
    OM_init_module();
    fuzz_support::start_record_reading();
    io = new testkit::om::MemoryIo();
    return true;
  }();
  if (!started || size == 0) return 0;
  const uint8_t mode = fuzz_support::serve_part(io, data, size);

  OM__file_tables_request_s request;
  request.name = "part";
  request.after_tables = [mode](OM_read_data_s* read) {
    read->ignore_bad_pointers = (mode & 0x1) != 0;
    decode_records(read);
  };
  SM_statistics_s before, after;
  SM_ask_statistics(&before);
  const int opens = io->opens, closes = io->closes;
  // Under a system markpoint, a tag mark and an object-manager mark, as a host reads: the class
  // versions a read makes are objects, and the converter's cache of them goes with the markpoint.
  const unsigned char dm = OM_ask_tag_data_manager_id();
  const int markpoint = UNDO_set_markpoint();
  const int tags = TAG_place_undo_mark(dm);
  const int mark = OM_place_undo_mark();
  OM__file_tables_dump_s dump;
  try {
    OM__read_file_tables(request, &dump);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const bool documented = fuzz_support::documented_read_end(ex);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    check(documented);
  }
  check(OM_undo(mark));
  check(TAG_undo(dm, tags) == 0);
  check(UNDO_to_markpoint(markpoint, nullptr, nullptr) == 0);
  SM_ask_statistics(&after);
  check(io->opens == opens + 1 && io->closes == closes + 1 && io->open_handles() == 0);
  check(after.transient_bytes_in_use == before.transient_bytes_in_use);
  check(OM_check_storage() == 0);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::keeping_no_blocks([&] { return one_input(data, size); });
}
