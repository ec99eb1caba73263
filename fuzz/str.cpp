// The string helpers that take outside text: wildcard matching of short inputs against the
// matcher written as the algorithm reads, the tokeniser, and the debug-token lists of
// ZRII_DEBUG.
//
// Input: the first byte chooses the target (by its value modulo 3).
//   0 wildcards: bytes 1-3 are the escape, any-sequence and any-one characters, bit 0 of byte 4
//     the case-folding form; then the pattern, a NUL and the string (each cut to 12 bytes).
//   1 tokens: byte 1 holds the number of delimiter bytes (modulo 5) that follow, then the text.
//   2 debug lists: the rest is a list for RDEBUG_init_debug_flags, cut at the first NUL.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/str/str_test_reference.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

void fuzz_wildcard(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const char escape = char(data[0]);
  const char any_sequence = char(data[1]);
  const char any_one = char(data[2]);
  const bool fold = (data[3] & 1) != 0;
  const char* text = reinterpret_cast<const char*>(data + 4);
  const size_t length = size - 4;
  const char* cut = static_cast<const char*>(std::memchr(text, '\0', length));
  const size_t pattern_length = cut != nullptr ? size_t(cut - text) : length;
  std::string pattern(text, pattern_length < 12 ? pattern_length : 12);
  std::string string;
  if (cut != nullptr) {
    const size_t rest = length - pattern_length - 1;
    string.assign(cut + 1, rest < 12 ? rest : 12);
  }
  // NULs end both texts, as they would in the caller's strings.
  pattern.resize(std::strlen(pattern.c_str()));
  string.resize(std::strlen(string.c_str()));
  const bool ours =
      fold ? STR_compare_wildcard_i(escape, any_sequence, any_one, pattern.c_str(), string.c_str())
           : STR_compare_wildcard(escape, any_sequence, any_one, pattern.c_str(), string.c_str());
  check(ours == strtest::reference_wildcard(escape, any_sequence, any_one, pattern.c_str(),
                                            string.c_str(), fold));
}

void fuzz_tokens(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t n_delimiters = data[0] % 5 < size - 1 ? data[0] % 5 : size - 1;
  std::string delimiters(reinterpret_cast<const char*>(data + 1), n_delimiters);
  delimiters.resize(std::strlen(delimiters.c_str()));
  std::string text(reinterpret_cast<const char*>(data + 1 + n_delimiters), size - 1 - n_delimiters);
  text.resize(std::strlen(text.c_str()));
  // The tokens joined again with the delimiters that cut them give the text back.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  std::string joined;
  char* save = nullptr;
  int tokens = 0;
  for (char* t = STR_token_r(buffer.data(), delimiters.c_str(), &save); t != nullptr;
       t = STR_token_r(nullptr, delimiters.c_str(), &save)) {
    check(t >= buffer.data() && t < buffer.data() + buffer.size());
    if (tokens++ > 0) joined += text[joined.size()];
    joined += t;
    check(std::strpbrk(t, delimiters.c_str()) == nullptr);
  }
  check(joined == text);
  check(tokens >= 1);
}

int inputs_in_this_run = 0;

// The kept lists grow with every list; a new run of the storage manager now and then starts
// them afresh.
void start_run() {
  static bool started = false;
  if (started && ++inputs_in_this_run < 256) return;
  if (started) SM_exit_module();
  MACH_init_module();
  MACH__checking_level = 1;
  SM_init_module();
  RDEBUG_init_module();
  started = true;
  inputs_in_this_run = 0;
}

void fuzz_debug_list(const uint8_t* data, size_t size) {
  std::string list(reinterpret_cast<const char*>(data), size);
  list.resize(std::strlen(list.c_str()));
  start_run();
  try {
    RDEBUG_init_debug_flags(list.c_str());
    // Every word that can be a token is one now, and on.
    std::string word;
    for (size_t i = 0; i <= list.size(); ++i) {
      if (i < list.size() && list[i] != ' ' && list[i] != ',') {
        word += list[i];
        continue;
      }
      if (!word.empty() && word.size() <= 255) check(RDEBUG_ask_flag(word.c_str(), 1) == RDEBUG_ON);
      word.clear();
    }
    char** names = nullptr;
    const int count = RDEBUG_get_list(&names, RDEBUG_ON);
    for (int i = 1; i < count; ++i) check(STR_compare_i(names[i - 1], names[i]) <= 0);
    RDEBUG_free_list(&names);
  } catch (Kez::Error::Exception&) {
    check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      fuzz_wildcard(data + 1, size - 1);
      break;
    case 1:
      fuzz_tokens(data + 1, size - 1);
      break;
    default:
      fuzz_debug_list(data + 1, size - 1);
      break;
  }
  return 0;
}
