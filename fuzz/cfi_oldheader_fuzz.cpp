// Old-style part-file headers from outside bytes: the input is the file, read through a binary
// channel with CFI_get_part_file_header under every mask, then the machine and version probes.
// Every answer is a documented code, texts stay inside their room, and the channel's position is
// where it was.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

fuzz_support::InputFile* input = nullptr;  // for the whole run
std::string file_path;

bool documented(int code) {
  switch (code) {
    case 0:
    case 1020023:  // a read past the end held by the channel
    case 1020143:
    case 1020150:
    case 1020181:
    case 1020182:
    case 1020183:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    MACH_init_module();
    SM_init_module();
    input = new fuzz_support::InputFile("cfioldhdr", "in.prt");
    file_path = input->path();
    if (file_path.empty()) return false;
    return CFI_initialize() == 0;
  }();
  if (!started) return 0;
  if (!input->write(data, size)) return 0;
  int chan = -1;
  check(CFI_open_file(file_path.c_str(), 101, 0, 1, &chan) == 0);
  const int start = static_cast<int>(size / 2);
  int status = 0;
  fm1311a(&chan, &start, &status);
  check(status == 0);
  for (int mask = 1; mask <= 0xFF; ++mask) {
    CFI_header_s h{};
    const int code = CFI_get_part_file_header(chan, mask, &h);
    check(documented(code));
    check(h.h_dsc.length <= CFI_LINE_MAX_LENGTH && h.h_cus.length <= CFI_LINE_MAX_LENGTH);
    check((h.h_flg & ~mask) == 0);
    int position = -1;
    fm1310a(&chan, &position, &status);
    check(status == 0 && position == start);
  }
  for (int code = 13; code <= 14; ++code) {
    int value = -1;
    fm1440(&chan, &code, &value, &status);
    check(status <= 0);
    check(status < 0 || code == 14 || (value >= 0 && value < MACH_machine_count));
    check(status < 0 || code == 13 || value >= 11);
  }
  check(CFI_close_file(&chan, 0) == 0);
  return 0;
}
