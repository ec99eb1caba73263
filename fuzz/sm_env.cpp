// The storage managers' start-up settings from the environment: the letters of SM_OPTIONS and
// the number syntax of BSM_PSEUDO_VM_LIMIT and BSM_RESERVE (base from the prefix, M and K
// suffixes).
//
// Input: the first byte chooses what the rest is fed to (even: SM_OPTIONS, odd: a number,
// with suffixes when bit 1 is set); the rest is the text, cut at the first NUL.
#include <errno.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kelp/mach/mach.h"
#include "kelp/sm/bsm_private.h"
#include "kelp/sm/sm_private.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

bool is_digit_of(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10 < base;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10 < base;
  return false;
}

// strtoull with base 0 is the reference for plain unsigned numbers.
void check_number(const std::string& text, bool suffixes) {
  const uint64_t value = BSM__parse_number(text.c_str(), suffixes);
  if (text.empty() || !is_digit_of(text[0], 10)) return;
  errno = 0;
  char* end = nullptr;
  unsigned long long ref = std::strtoull(text.c_str(), &end, 0);
  if (errno == ERANGE) ref = UINT64_MAX;
  uint64_t factor = 1;
  if (suffixes && ref != UINT64_MAX) {
    if (*end == 'M' || *end == 'm') factor = 1048576;
    if (*end == 'K' || *end == 'k') factor = 1024;
  }
  const uint64_t expected = ref > UINT64_MAX / factor ? UINT64_MAX : ref * factor;
  check(value == expected);
}

void check_options(const std::string& text) {
  for (int start = 0; start < 8; ++start) {
    SM__options_s o{(start & 1) != 0, (start & 2) != 0, (start & 4) != 0, -1};
    if (!o.check) o.pad = o.fill = false;
    SM__parse_options(text.c_str(), &o);
    check(o.check || (!o.pad && !o.fill));
    check(o.tracking >= -1 && o.tracking <= 1);
    const bool has_t = text.find_first_of("Tt") != std::string::npos;
    check(has_t == (o.tracking != -1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(std::strlen(text.c_str()));
  if ((mode & 1) == 0) {
    check_options(text);
    // The same text through a real start, at both checking levels.
    setenv("SM_OPTIONS", text.c_str(), 1);
    for (int level = 0; level < 2; ++level) {
      MACH_init_module();
      MACH__checking_level = level;
      if (SM_init(nullptr)) {
        const bool c = SM_ask_option(SM_option_check);
        check(c || (!SM_ask_option(SM_option_pad) && !SM_ask_option(SM_option_fill)));
        // The second block stays to the stop, which releases it with its area: a free of the
        // chunk's last block would keep the chunk as one free block and, with fill on, fill a
        // fresh megabyte, several times the cost of everything else here.
        void* p = SM_alloc(24);
        void* kept = SM_alloc(8);
        check(p != nullptr && SM_length(p) == 24 && kept != nullptr);
        SM_free(p);
        check(SM_validate_all() == 0);
        SM_exit();
      }
      MACH__checking_level = 0;
    }
    unsetenv("SM_OPTIONS");
  } else {
    check_number(text, (mode & 2) != 0);
  }
  return 0;
}
