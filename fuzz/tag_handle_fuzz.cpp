// Tag handles and watch texts from outside: handle texts come from the reference tables of
// object files, TAG_WATCH_TAGS from the environment.
//
// Input: up to the first '|' the handle text (cut at a NUL, as a C caller's text would be),
// after it the watch text. The handle goes through the handle test, the decomposer and the
// tolerant lookup against a small world of two data managers ("OM" with tag files, "DB" a
// database) and three files, one with a name longer than the parser's local buffer. Each
// answer is checked against the handle's form read independently; a raised code must be the
// documented one. The watch text goes through the parser that TAG_init_module runs.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/tag/tag_private.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

int objects[4];

// Digits of either case, as the handle test admits them; anything else reads as 0.
unsigned reference_number(const std::string& digits) {
  unsigned v = 0;
  for (char c : digits) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : 0;
    v = v * 16 + unsigned(d);
  }
  return v;
}

const std::string& long_name() {
  static const std::string name(1100, 'L');
  return name;
}

void start_world() {
  static FILE* log = std::fopen("/dev/null", "w");
  ERROR__set_log_stream(log);
  ERROR_set_traceback(false);
  SM_init_module();
  TAG_init_module();
  const unsigned char om = TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
  const unsigned char db = TAG_register_data_manager("DB", TAG_database, TAG_id_type_b);
  TAG_file_s* part = TAG_create_file(om, "part");
  TAG_file_s* big = TAG_create_file(om, long_name().c_str());
  TAG_file_s* rec = TAG_create_file(db, "rec");
  TAG_create_tag_for_pointer(part, 0x1A, 0, &objects[0]);
  TAG_create_tag_for_pointer(part, 0x2B, 0, &objects[1]);
  TAG_create_tag_for_pointer(big, 7, 0, &objects[2]);
  TAG_create_tag_for_pointer(rec, 0, 0, &objects[3]);
}

int raised_code(void (*f)(const std::string&), const std::string& text) {
  try {
    f(text);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return code;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    start_world();
    return true;
  }();
  (void)started;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t bar = input.find('|');
  std::string handle = input.substr(0, bar);
  handle = handle.substr(0, handle.find('\0'));
  std::string watch = bar == std::string::npos ? std::string() : input.substr(bar + 1);
  watch = watch.substr(0, watch.find('\0'));

  // The form, read independently.
  const size_t n = handle.size();
  unsigned char dm_expected = 0;
  const bool long_enough = n >= 19;
  const bool known_dm = long_enough && TAG_ask_dm_of_name_tol(handle.substr(0, 2).c_str(), &dm_expected);
  bool digits = known_dm;
  for (size_t i = n >= 16 ? n - 16 : 0; digits && i < n; ++i)
    digits = std::isxdigit(static_cast<unsigned char>(handle[i])) != 0;
  const std::string name = long_enough ? handle.substr(2, n - 18) : std::string();
  const unsigned sub_file_id = long_enough ? reference_number(handle.substr(n - 16, 8)) : 0;
  const unsigned version = long_enough ? reference_number(handle.substr(n - 8, 8)) : 0;

  unsigned char dm = 0xFF;
  char* got_name = reinterpret_cast<char*>(&dm);
  const bool is_handle = TAG_string_is_handle_tol(handle.c_str(), &dm, &got_name);
  check(is_handle == digits);
  if (is_handle) {
    check(dm == dm_expected && got_name != nullptr && name == got_name);
    SM_free(got_name);
  } else {
    check(got_name == nullptr);
  }

  struct Parts {
    unsigned char dm;
    char* name;
    unsigned id, version;
  };
  static Parts parts;
  parts = Parts{0xFF, nullptr, 0, 0};
  const int code = raised_code(
      [](const std::string& h) {
        TAG_decompose_handle(h.c_str(), &parts.dm, &parts.name, &parts.id, &parts.version);
      },
      handle);
  if (!long_enough) {
    check(code == TAG__code_bad_handle && fuzz_support::documented(code, {590000}));
  } else if (!known_dm) {
    check(code == TAG__code_bad_dm && fuzz_support::documented(code, {590000}));
  } else {
    check(code == 0 && parts.dm == dm_expected && parts.name != nullptr && name == parts.name);
    check(parts.id == sub_file_id && parts.version == version);
  }
  if (parts.name != nullptr) SM_free(parts.name);

  unsigned tag = 0;
  check(raised_code([](const std::string& h) { (void)TAG_ask_tag_of_handle_tol(h.c_str()); },
                    handle) == 0);
  tag = TAG_ask_tag_of_handle_tol(handle.c_str());
  if (tag != NULL_TAG) {
    check(known_dm);
    TAG_file_s* file = TAG_ask_file_id_of_tag(tag);
    check(TAG_ask_dm_of_file_id(file) == dm_expected && name == TAG_ask_filename_of_file_id(file));
    if (TAG_ask_location_of_dm(dm_expected) == TAG_file)
      check(TAG_ask_sub_file_id_of_tag(tag) == sub_file_id);
  } else if (known_dm && handle.compare(0, 2, "OM") == 0 && name == "part") {
    check(sub_file_id != 0x1A && sub_file_id != 0x2B);
  }

  // The watch parser: what it sets is within the watch flags, always with the trace back.
  TAG__set_watches_from_text(watch.c_str());
  int count = 0;
  unsigned* tags = nullptr;
  int* flags = nullptr;
  TAG_list_watched_tags(&count, &tags, &flags);
  check(count >= 0 && size_t(count) <= watch.size());
  for (int i = 0; i < count; ++i) {
    check((flags[i] & TAG_WATCH_TRACEBACK) != 0 && (flags[i] & ~0x7F) == 0);
    TAG_unwatch_tag(tags[i]);
  }
  SM_free(tags);
  SM_free(flags);
  return 0;
}
