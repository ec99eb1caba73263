// Part files from outside bytes through the part reader's interface: the input is written to a
// temporary ".prt" and opened as a part record. The target asks the format and properties 1
// and 3, reads every partition through its id in mixed request sizes with seeks, size requests
// and a refused write, closes the file under the record and asks again (the file reopens), and
// closes the record.
//
// Every status must be 0 or a documented code: an interface code, a row of the part-file
// module's or the file layer's table, or an internal error named for damage, as the interface
// returns them; a failure raised by the partition opener below the interface is checked the
// same way. A failed open gives a null record. Nothing may crash, hang, deliver more than asked
// or more than the partition's size, leave the call depth raised or leave storage-manager
// blocks behind.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "read_internals.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_map.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"
#include "zriop_scratch.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

constexpr int kInterfaceBase = 400000;

bool documented(int code) {
  return fuzz_support::documented(code, {kInterfaceBase, PFEDIT_ERROR_BASE, CFI_ERROR_BASE}) ||
         (code == ERROR_code_internal &&
          fuzz_support::last_named_internal(ERROR_code_internal, fuzz_support::read_internals()));
}

bool status_ok(int status) { return status == 0 || documented(status); }

// Bounds that keep one input quick: a small file may claim huge partitions.
constexpr int kMaxPartitions = 64;
constexpr int64_t kReadBudget = 4 << 20;

const int kRequests[] = {1, 7, 100, 4096, 8191, 8192, 8193, 65536};

void read_partition(ZRIOP_part_s* part, int index, int64_t* budget) {
  int id = -1;
  if (!fuzz_support::attempt([&] { id = PFEDIT_ask_partition_id(ZRIOP__part_file(part), index); },
                             documented))
    return;
  CSTREAM_s* stream = nullptr;
  int opened = -1;
  if (!fuzz_support::attempt([&] { opened = ZRIOP__open_partition_of_id(part, id, &stream); },
                             documented))
    return;
  check(status_ok(opened));
  check((opened == 0) == (stream != nullptr));
  if (opened != 0) return;

  int size = -1;
  const int asked = ZRIOP_stream_size(stream, &size);
  check(status_ok(asked));
  const std::unique_ptr<char[]> room(new char[65536]);
  char* const buffer = room.get();
  int64_t delivered = 0;
  int k = index;
  while (*budget > 0) {
    const int n = kRequests[k++ % 8];
    int got = -1;
    if (k % 5 == 0) {
      int position = -1;
      const int sought = ZRIOP_stream_seek(stream, n, 1, &position);
      check(status_ok(sought));
      if (sought != 0) break;
      check(position >= delivered && (asked != 0 || position <= size));
      delivered = position;
      *budget -= n;
      continue;
    }
    const int status = ZRIOP_stream_read(stream, n, buffer, &got);
    check(status_ok(status));
    check(got >= 0 && got <= n);
    if (status == ZRIOP_err_end_of_stream) check(got == 0);
    if (status == 0) check(got > 0);
    delivered += got;
    if (asked == 0) check(delivered <= size);
    *budget -= got;
    if (status != 0) break;
  }
  // Nothing is asked for: no bytes and no end.
  int got = -1;
  const int none = ZRIOP_stream_read(stream, 0, buffer, &got);
  check(none == 0 && got == 0);
  // A refused origin leaves the position; back to the start (refused on compressed data).
  int before = -1;
  const int here = ZRIOP_stream_seek(stream, 0, 1, &before);
  check(status_ok(here));
  int position = -2;
  check(ZRIOP_stream_seek(stream, 0, 2, &position) == ZRIOP_err_bad_argument && position == -2);
  int after = -1;
  if (here == 0 && ZRIOP_stream_seek(stream, 0, 1, &after) == 0) check(after == before);
  check(status_ok(ZRIOP_stream_seek(stream, 0, 0, &position)));
  int written = -1;
  check(ZRIOP_stream_write(stream, 1, "x", &written) == ZRIOP_err_no_write);
  check(ZRIOP_stream_control(stream, 5, 0, &position) == ZRIOP_err_control_not_supported);
  int again = -1;
  if (asked == 0) check(ZRIOP_stream_size(stream, &again) == 0 && again == size);
  check(ZRIOP_stream_close(stream) == 0);
}

void query(ZRIOP_part_s* part) {
  int release = -1;
  char name[40];
  std::memset(name, 'x', sizeof name);
  const int format = ZRIOP_ask_part_format(part, &release, name);
  check(status_ok(format));
  check(std::memchr(name, '\0', 32) != nullptr);
  if (format != 0) check(release == 0 && name[0] == '\0');
  for (int property : {1, 3}) {
    int value = -7;
    const int status = ZRIOP_ask_int_property(part, property, &value);
    check(status_ok(status));
    if (status == 0) check(property == 1 ? value == 0 || value == 1 : value == 1 || value == 2);
    if (status != 0) check(value == -7);
  }
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
  static fuzz_support::InputFile& input = [] () -> fuzz_support::InputFile& {
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    ERROR__set_log_stream(fuzz_support::discarding_log());
    MACH__checking_level = 0;
    fuzz_support::note_raises();
    static fuzz_support::InputFile file("zriop_part_fuzz_", "input.prt");
    check(!file.path().empty());
    // The object manager's heap keeps what its first use takes.
    OM_delete_object(OM_create_int_map());
    OM_delete_object(OM_create_int_map());
    return file;
  }();
  check(input.write(data, size));

  const int64_t before = live_blocks();
  ZRIOP_part_s* part = reinterpret_cast<ZRIOP_part_s*>(&input);
  const int opened = ZRIOP_open_part(input.path().c_str(), &part);
  check(status_ok(opened));
  check((opened == 0) == (part != nullptr));
  check(ZRIOP__ask_depth() == 0);
  if (opened != 0) {
    fuzz_support::check_blocks(before);
    return 0;
  }
  check(part->n_partitions >= 0);
  query(part);
  int64_t budget = kReadBudget;
  const int n = part->n_partitions < kMaxPartitions ? part->n_partitions : kMaxPartitions;
  for (int i = 0; i < n && budget > 0; ++i) read_partition(part, i, &budget);
  // Under a closed file the record answers again, the file reopened.
  if (fuzz_support::attempt([&] { ZRIOP__close_part_file(part); }, documented)) query(part);
  check(ZRIOP_close_part(part) == 0);
  check(ZRIOP__ask_depth() == 0);
  fuzz_support::check_blocks(before);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::first_input_twice([&] { return one_input(data, size); });
}
