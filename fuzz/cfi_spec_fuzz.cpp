// The file-name parser and URI recognition over outside names.
//
// Input: bytes 0-1 the flags (little-endian, 10 bits), byte 2 the file type (0-255, 250 and
// above taken as 500 + the value, so the keep-case path runs too), byte 3 bit 0 the checking
// switch and bit 1 the enhanced limits; then the name, and after a NUL, when present,
// the name a merge appends.
//
// A successful result fits the 256-character name limit and has no component over
// 260 characters; on failure the outputs hold nothing of the caller's (the merge name handed
// in must not come back to be freed); an unrecognised URI is raised and caught, nothing else
// is. The name is matched as a wildcard pattern against the merge name.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str_test_reference.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

void check_output(const char* s) {
  if (s == nullptr) return;
  const size_t n = std::strlen(s);
  check(n <= 256);
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    run = s[i] == '/' ? 0 : run + 1;
    check(run <= 260);
  }
}

// Short texts against the matcher written as the algorithm reads (exponential, hence short);
// any length for a pattern without wildcards, which matches only the same name up to case.
void check_match(const std::string& pattern, const std::string& name) {
  const bool matched = CFI__match_wildcard(pattern.c_str(), name.c_str());
  if (pattern.size() <= 12 && name.size() <= 12)
    check(matched ==
          strtest::reference_wildcard('\0', '*', '?', pattern.c_str(), name.c_str(), true));
  if (pattern.find_first_of("*?") == std::string::npos) {
    bool same = pattern.size() == name.size();
    for (size_t i = 0; same && i < name.size(); ++i)
      same = std::toupper(static_cast<unsigned char>(pattern[i])) ==
             std::toupper(static_cast<unsigned char>(name[i]));
    check(matched == same);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    MACH_init_module();
    SM_init_module();
    CFI__register_error_table();
    ERROR_set_traceback(false);
    return true;
  }();
  (void)started;
  if (size < 4) return 0;
  const int flags = (data[0] | (data[1] << 8)) & 0x3ff;
  const int type = data[2] >= 250 ? 500 + data[2] : data[2];
  CFI__reset_state();
  CFI__state().multibyte = 0;
  CFI__state().default_directory[1] = "/work/dir";
  CFI__state().default_directory[2] = "lib1";
  CFI__state().default_directory[3] = "/lib2/";
  CFI_enable_character_checking((data[3] & 1) != 0);
  if ((data[3] & 2) != 0) CFI_enhance_filelength_limits();

  std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t nul = rest.find('\0');
  const std::string spec = rest.substr(0, nul);
  const std::string merge = nul == std::string::npos ? "x" : rest.substr(nul + 1);
  const std::string merge_name = merge.substr(0, merge.find('\0'));

  char* out1 = nullptr;
  char* out2 = const_cast<char*>(merge_name.c_str());
  const int ier = CFI_udsetspec(spec.c_str(), type, flags, &out1, &out2);
  check(ier >= -188);
  const bool split = (flags & CFI_SPEC_SPLIT) != 0;
  check(split ? out2 != merge_name.c_str() : out2 == merge_name.c_str());
  if (ier >= 0) check_output(out1);
  if (out1 != nullptr) SM_free(out1);
  if (split && out2 != nullptr) {
    if (ier >= 0) check_output(out2);
    SM_free(out2);
  }

  try {
    int found = 0;
    CFI_get_file_type(spec.c_str(), &found);
    check(found >= 0 && found < CFI__NUM_FILE_TYPES);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    check(ex.askCode() == CFI_err_unrecognized_uri);
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  check_match(spec, merge_name);
  return 0;
}
