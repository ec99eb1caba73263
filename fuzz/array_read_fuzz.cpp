// Growable arrays read back from outside file bytes.
//
// Input: byte 0 gives the element size (value modulo 17); the remaining bytes are the file,
// read as arrays one after the other until a read fails. Every array read must be one that a
// resize could have made: length within capacity, capacity a multiple of a positive chunk,
// elements allocated for the whole capacity. Growing it further may only be refused as a bad
// size or for want of memory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "kelp/array/array.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

fuzz_support::InputFile* input = nullptr;  // for the whole run
std::string file_path;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    MACH_init_module();
    SM_init_module();
    ERROR_set_traceback(false);
    input = new fuzz_support::InputFile("arrayfuzz", "in.dat");
    file_path = input->path();
    if (file_path.empty()) return false;
    return CFI_initialize() == 0;
  }();
  if (!started || size == 0) return 0;
  const int element_size = data[0] % 17;
  if (!input->write(data + 1, size - 1)) return 0;
  int chan = -1;
  if (CFI_open_file(file_path.c_str(), 1, 0, 1, &chan) != 0) return 0;
  for (size_t i = 0; i < size; ++i) {
    ARRAY_char_t a = {0, 0, 0, nullptr};
    const int status = ARRAY_read_area(ARRAY_persistent_area, &a, element_size, chan);
    if (status < 0) {
      check(a.data == nullptr && a.capacity == 0);
      break;
    }
    check(a.chunk > 0 && a.length >= 0 && a.length <= a.capacity && a.capacity % a.chunk == 0);
    check((a.data == nullptr) == (a.capacity == 0));
    if (a.data != nullptr) check(SM_length(a.data) == a.capacity * element_size);
    // The array must take a resize like any other; one past 2^31 bytes is refused (902), and a
    // chunk the file gave may ask more memory than there is, as any allocation may.
    try {
      ARRAY_chg_siz_area(ARRAY_persistent_area, &a, a.length + 1,
                         element_size == 0 ? 1 : element_size);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      check(ex.askCode() == SM_err_bad_size || ex.askCode() == SM_err_out_of_memory);
      ex.doDefaultEndAction(ERROR_recover_quiet);
    }
    ARRAY_chg_siz_area(ARRAY_persistent_area, &a, 0, 1);
  }
  CFI_close_file(&chan, 0);
  return 0;
}
