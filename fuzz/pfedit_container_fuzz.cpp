// Part files from outside bytes: the input is written to a temporary ".prt" and opened as a
// part file at checking level 0. The target asks the header summary and the uid, every type, id
// and key, opens and reads each partition in mixed request sizes with forward, backward and
// absolute seeks, looks every key and id up, validates the file and closes it.
//
// Every failure must be one of the documented codes: a row of the part-file module's table or of
// the file layer's (channels and structured storage, 1020000 and up), or an internal error that
// the part-file layer names for damage.
// A file that does not open gives such a code and ends the input. Nothing may crash, hang, deliver
// more than asked or more than the partition's size, or leave storage-manager blocks behind.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"

#include "fuzz_support.h"
#include "read_internals.h"

namespace {

using fuzz_support::check;
using fuzz_support::live_blocks;

// The internal errors of damage, and those the probes below are answered with: a partition
// outside the table, a seek from the end.
const std::vector<const char*>& internals() {
  static const std::vector<const char*> texts = [] {
    std::vector<const char*> t = fuzz_support::read_internals();
    t.push_back("partition index %d outside the table of %d");
    t.push_back("bad whence %d");
    return t;
  }();
  return texts;
}

// The part-file module's codes and those of the file layer below it (channels and structured
// storage), as their tables hold them, and the internal errors named for damage.
bool documented(int code) {
  return fuzz_support::documented(code, {PFEDIT_ERROR_BASE, CFI_ERROR_BASE}) ||
         (code == ERROR_code_internal &&
          fuzz_support::last_named_internal(ERROR_code_internal, internals()));
}

// Runs f; a raised error must carry a documented code. True when nothing was raised.
template <class F>
bool attempt(F f) {
  return fuzz_support::attempt(f, documented);
}

// Bounds that keep one input quick: a small file may claim huge partitions.
constexpr int kMaxPartitions = 64;
constexpr int64_t kReadBudget = 4 << 20;

const int kRequests[] = {1, 7, 100, 4096, 8191, 8192, 8193, 65536};

void read_partition(PFEDIT_stream_s* stream, int index, int64_t* budget) {
  PFEDIT_partition_stream_s* p = nullptr;
  if (!attempt([&] { p = PFEDIT_partition_open(stream, index); }) || p == nullptr) return;
  const int size = PFEDIT_partition_size(p);
  check(size >= 0);
  // Exactly the largest request, so that the sanitizer sees a byte delivered past it; not
  // cleared, as the reader only writes into it.
  const std::unique_ptr<char[]> room(new char[65536]);
  char* const buffer = room.get();
  int64_t delivered = 0;
  int k = index;
  // Read through, with a forward skip now and then.
  while (*budget > 0) {
    const int n = kRequests[k++ % 8];
    int got = -1;
    if (k % 5 == 0) {
      if (!attempt([&] { got = PFEDIT_partition_seek(p, n, 1); })) break;
      check(got >= delivered && got <= size);
      delivered = got;
      *budget -= n;
      continue;
    }
    if (!attempt([&] { got = PFEDIT_partition_read(p, n, buffer); })) break;
    check(got >= 0 && got <= n);
    delivered += got;
    check(delivered <= size);
    *budget -= got;
    if (got == 0) break;
  }
  // Back to the middle and to the start (compressed data refuses with an internal error),
  // and whence 2 (refused).
  int at = -1;
  if (attempt([&] { at = PFEDIT_partition_seek(p, size / 2, 0); })) check(at >= 0 && at <= size);
  int got = -1;
  if (attempt([&] { got = PFEDIT_partition_read(p, 100, buffer); })) check(got >= 0 && got <= 100);
  attempt([&] { PFEDIT_partition_seek(p, 0, 0); });
  attempt([&] { PFEDIT_partition_seek(p, 0, 2); });
  if (attempt([&] { got = PFEDIT_partition_read(p, 8193, nullptr); }))
    check(got >= 0 && got <= 8193);
  PFEDIT_partition_close(p);
}

void query(PFEDIT_stream_s* stream) {
  attempt([&] {
    const char* uid = PFEDIT_ask_uid(stream);
    check(uid != nullptr && std::strlen(uid) <= PFEDIT_UID_SIZE);
  });
  attempt([&] {
    PFEDIT_header_info_s* info = PFEDIT_ask_header_info(stream);
    check(info != nullptr && std::strlen(info->description) <= PFEDIT_TEXT_MAX &&
          std::strlen(info->customer_area) <= PFEDIT_TEXT_MAX);
    check(info->units >= PART_UNITS_MM && info->units <= PART_UNITS_UNKNOWN);
    SM_free(info);
  });
  int count = 0;
  if (!attempt([&] { count = PFEDIT_ask_partition_count(stream); })) return;
  check(count >= 0);

  // Outside the table: -1, null, or an internal error.
  check(PFEDIT_ask_partition_id(stream, -1) == -1);
  check(PFEDIT_ask_partition_id(stream, count) == -1);
  check(PFEDIT_partition_open(stream, count) == nullptr);
  check(!attempt([&] { PFEDIT_ask_partition_type(stream, count); }));
  check(!attempt([&] { SM_free(PFEDIT_ask_partition_key(stream, -1)); }));

  const int n = count < kMaxPartitions ? count : kMaxPartitions;
  for (int i = 0; i < n; ++i) {
    attempt([&] { PFEDIT_ask_partition_type(stream, i); });
    const int id = PFEDIT_ask_partition_id(stream, i);
    const int by_id = PFEDIT_partition_lookup_by_id(stream, id);
    check(by_id >= 0 && by_id <= i);
    attempt([&] {
      char* key = PFEDIT_ask_partition_key(stream, i);
      check(key != nullptr && std::strlen(key) < 64);
      if (key[0] != '\0') {
        const int found = PFEDIT_partition_lookup(stream, key);
        check(found >= 0 && found <= i);
      }
      SM_free(key);
    });
  }
  // A key is at most 64 characters, so no file holds this one.
  check(PFEDIT_partition_lookup(stream, std::string(80, 'k').c_str()) == -1);
  int64_t budget = kReadBudget;
  for (int i = 0; i < n && budget > 0; ++i) read_partition(stream, i, &budget);
}

// Starts what the target needs, once; gives the file the input goes to.
fuzz_support::InputFile& start() {
  MACH_init_module();
  SM_init_module();
  ERROR_set_traceback(false);
  fuzz_support::name_time_zone();
  ERROR__set_log_stream(fuzz_support::discarding_log());
  RDEBUG_init_module();
  check(CFI_initialize() == 0);
  PFEDIT_init_module();
  MACH__checking_level = 0;
  fuzz_support::note_raises();
  static fuzz_support::InputFile input("pfedit_fuzz_", "input.prt");
  check(!input.path().empty());
  return input;
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
  static fuzz_support::InputFile& input = start();
  const std::string& part_path = input.path();
  check(input.write(data, size));

  const int64_t before = live_blocks();
  PFEDIT_stream_s* stream = nullptr;
  if (!attempt([&] { stream = PFEDIT_open_part(part_path.c_str()); })) {
    fuzz_support::check_blocks(before);
    return 0;
  }
  check(stream != nullptr);
  query(stream);
  check(attempt([&] { PFEDIT_close_stream(stream); }));
  check(attempt([&] { PFEDIT_validate_file(part_path.c_str()); }));  // raises nothing
  fuzz_support::check_blocks(before);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::first_input_twice([&] { return one_input(data, size); });
}
