// Object-manager files from outside: the header, the body tables and the class resolution of
// the object-file reader, up to where the object records begin.
//
// Input: byte 0 chooses the read (bit 0 by class, bit 1 with a negative class count, bit 2
// subclasses too, bit 3 inversion, bit 4 the older files' classes loaded, bit 5 a stream whose
// data starts 4096 bytes into it, bit 6 reads of at most 7 bytes); the rest is the file, served
// through the memory I/O table. The read runs at checking level 1 over the meta world. Whatever
// the bytes, the file is closed exactly once, the machine-data conversion is put back, the
// read's storage is released, and a failure raises one of the object manager's or the schema
// converter's documented codes. A read that passes gives tables that agree with each other:
// counts adding up to N, objects numbered in table order, one offset per object, at most N
// sub-file ids, names within their lengths, a returned size that counts the objects of the
// entries both read and listed.
#include <cstdint>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/heap/om_errors.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/sm/sm.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world.h"

#include "fuzz_support.h"
#include "om_reader_start.h"

namespace {

using fuzz_support::check;

testkit::om::MemoryIo* io = nullptr;

bool same(const MACH_representation_s& a, const MACH_representation_s& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_dump(const OM__file_tables_dump_s& d, bool whole) {
  check(d.format >= 2 && d.format <= 7);
  check(d.n_objects >= 0 && d.n_entries >= 0 && d.n_external >= 0 && d.n_files >= 0);
  check(d.files_offset >= 0);
  check((int)d.entries.size() == d.n_entries);
  long next = 0, returned = 0;
  for (const OM__file_class_entry_s& e : d.entries) {
    check(e.kind == 2 || e.kind == 6);
    const size_t schema = std::strlen(e.schema_name), name = std::strlen(e.class_name);
    // Stored lengths are 1 or more; a name may still hold a NUL, which ends it here.
    check(schema <= OM__max_schema_name && name <= OM__max_class_name);
    check(e.instance_count >= 0 && e.first_object == next);
    next += e.instance_count;
    check(d.format == 7 ? e.parent >= -1 && e.parent < d.n_entries : e.parent == -2);
    check(e.tagged ? e.first_untagged_index == -1 : e.first_sub_file_id_index == -1);
    // The returned array holds what is both read and listed, so count and array agree.
    if (e.selected && e.explicitly_selected) returned += e.instance_count;
  }
  check(next == d.n_objects);
  check((long)d.offsets.size() == d.n_objects);
  check(d.n_sub_file_ids >= 0 && d.n_sub_file_ids <= d.n_objects);
  check((int)d.sub_file_ids.size() == d.n_sub_file_ids);
  check(d.n_sub_file_ids_in_memory <= d.n_sub_file_ids);
  check(whole ? d.n_pages == 0 && d.n_sub_file_ids_in_memory == d.n_sub_file_ids : true);
  check(d.returned_size == returned && returned <= d.n_objects);
  check(d.offset_buffer_size >= 4 && d.offset_buffer_size <= OM__buffer_size);
  for (const OM__file_opt_att_entry_s& a : d.opt_atts) {
    check(a.kind == 3 || a.kind == 7);
    check(std::strlen(a.schema_name) <= OM__max_schema_name);
    check(std::strlen(a.attribute_name) <= OM__max_class_name);
    check(a.old_attribute != nullptr && a.current_attribute != nullptr);
  }
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
  static bool started = [] {
    fuzz_support::start_om_reader();
    io = new testkit::om::MemoryIo();
    return true;
  }();
  if (!started || size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  io->add("part", file, (mode & 0x20) != 0 ? 4096 : 0);
  io->max_read = (mode & 0x40) != 0 ? 7 : 0;

  static const int classes[] = {OM_root_object_c, OM_tagged_object_c, OM_schema_c};
  OM__file_tables_request_s request;
  request.name = "part";
  request.returned_array = true;
  if ((mode & 0x1) != 0) {
    request.by_class = true;
    request.classes = classes;
    request.n_classes = (mode & 0x2) != 0 ? -3 : 3;
    request.options = ((mode & 0x4) != 0 ? OM__option_subclasses : 0) |
                      ((mode & 0x8) != 0 ? OM__option_invert : 0) |
                      ((mode & 0x10) != 0 ? OM__option_load_classes_pre_v7 : 0);
  }

  MACH_representation_s source_before, target_before, source_after, target_after;
  MACH_get_conversion(&source_before, &target_before);
  SM_statistics_s before, after;
  SM_ask_statistics(&before);
  const int64_t blocks = fuzz_support::live_blocks();
  const int opens = io->opens, closes = io->closes;
  OM__file_tables_dump_s dump;
  try {
    OM__read_file_tables(request, &dump);
    check_dump(dump, !request.by_class);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const bool documented = fuzz_support::documented_read_end(ex);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    check(documented);
  }
  MACH_get_conversion(&source_after, &target_after);
  SM_ask_statistics(&after);
  check(io->opens == opens + 1 && io->closes == closes + 1 && io->open_handles() == 0);
  check(same(source_before, source_after) && same(target_before, target_after));
  check(after.transient_bytes_in_use == before.transient_bytes_in_use);
  fuzz_support::check_blocks(blocks);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::first_input_twice([&] { return one_input(data, size); });
}
