/*
 * Starts and ends a session of the file interface, keeps its default directories and makes unique
 * leaf names. CFI_initialize applies the option text before it sets the directories, because the
 * case options alter how directory names are resolved. Slot 1 is the process's working directory
 * and the fallback for slots 2 to 4, so it is filled first. fm1901 ends the session but keeps the
 * unique-name prefix and the temporary directory for the next one. Negative internal codes become
 * public ones through CFI__PUBLIC, though fm1811 hands its code back raw.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/cfi/cfi_spawn_private.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kOptionLimit = 132;
constexpr int kPatternLimit = 260;
constexpr int kBase36Span = 36 * 36 * 36 * 36;
constexpr unsigned kCaseOptions =
    CFI_OPTION_UPPER | CFI_OPTION_LOWER | CFI_OPTION_HIGHNM | CFI_OPTION_LOWNAM;

bool temporary_cached = false;
std::string temporary_directory;

const char* env(const char* name) {
  const char* v = ENV_translate_variable(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

bool prefix_usable(unsigned char c) { return c >= 0x21 && c <= 0x7E && !isalnum(c) && c != '/'; }

int set_directories() {
  CFI__state_s& st = CFI__state();
  st.directories_set_up = true;
  // Starts as a failure so that an unset cwd variable and one that cannot be used both lead to
  // getcwd.
  int code = 1;
  if (const char* cwd = env("cwd")) code = CFI_set_default_directory(1, cwd);
  if (code != 0) {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) return CFI__PUBLIC(CFI__ERRNO(errno));
    if (static_cast<int>(strlen(here)) > st.spec_limit) return CFI_err_name_too_long;
    code = CFI_set_default_directory(1, here);
    if (code != 0) return code;
  }
  struct {
    int slot;
    const char* variable;
  } const slots[] = {{2, "ZRII_LIB1"}, {3, "ZRII_LIB2"}};
  for (const auto& s : slots) {
    const char* v = env(s.variable);
    // A library directory that is unset or unusable is no error: the slot takes slot 1's path.
    if (v == nullptr || CFI_set_default_directory(s.slot, v) != 0)
      st.default_directory[s.slot] = st.default_directory[1];
  }
  const char* util = env("ZRII_UTIL");
  st.default_directory[4] = util != nullptr ? util : st.default_directory[1];
  const char* printer = env("ZRII_PRINTER");
  st.default_directory[5] = printer != nullptr ? printer : "";
  return 0;
}

}  // namespace

CFI__start_state_s& CFI__start_state() {
  static CFI__start_state_s state;
  return state;
}

bool CFI__debug_disables(int number) { return CFI__start_state().debug_number == number; }

// Splits the text at dashes into KEY or KEY=value, so a value cannot contain a dash:
// -UPPER-PREFIX=%& gives UPPER, then PREFIX with %&. Case options are only added to the state, so
// null or empty text leaves earlier ones in force.
void CFI__apply_options(const char* text) {
  CFI__state_s& st = CFI__state();
  std::string line = text != nullptr ? text : "";
  if (line.size() > kOptionLimit) line.resize(kOptionLimit);
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == '-') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != '-' && line[i] != '=') ++i;
    std::string key = line.substr(start, i - start);
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string value;
    if (i < line.size() && line[i] == '=') {
      size_t v = ++i;
      while (i < line.size() && line[i] != '-') ++i;
      value = line.substr(v, i - v);
    }
    if (key == "DBUG") {
      // Non-digits are skipped, so 1x4y2z0 reads as 1420. The limit stops the number at six
      // digits, and a long run cannot overflow.
      long number = 0;
      for (char c : value)
        if (isdigit(static_cast<unsigned char>(c)) && number < 100000)
          number = number * 10 + (c - '0');
      if (number >= 1000 && number <= 2999)
        CFI__start_state().debug_number = static_cast<int>(number);
    } else if (key == "PREFIX") {
      for (size_t k = 0; k < 2 && k < value.size(); ++k)
        if (prefix_usable(static_cast<unsigned char>(value[k]))) st.prefix_char[k] = value[k];
    } else if (key == "UPPER") {
      st.options |= CFI_OPTION_UPPER;
    } else if (key == "LOWER") {
      st.options |= CFI_OPTION_LOWER;
    } else if (key == "HIGHNM") {
      st.options |= CFI_OPTION_HIGHNM;
    } else if (key == "LOWNAM") {
      st.options |= CFI_OPTION_LOWNAM;
    }
    /* EDITOS and PURGEFILE are accepted without effect; unknown keywords are ignored. */
  }
}

// For a request other than w, existence is enough. A file is tested by opening it for writing
// without truncating it, a directory by creating and removing a file in it, which asks the file
// system itself and not just the mode bits.
int CFI__probe_access(const char* path, char request) {
  struct stat st {};
  if (stat(path, &st) != 0) return CFI__ERRNO(errno);
  if (request != 'w') return 0;
  if (!S_ISDIR(st.st_mode)) {
    int fd;
    do {
      // O_NONBLOCK keeps a FIFO with no reader from blocking the probe.
      fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CFI__ERRNO(EACCES);
    close(fd);
    return 0;
  }
  for (int seqno = 0;; ++seqno) {
    if (seqno >= 256) {
      ERROR_assertion_failed(ERROR_line, "seqno < 256");
      return CFI__ERRNO(EACCES);
    }
    struct timespec now {};
    // The low 32 bits of the nanosecond clock fit the eight hex digits of the name. Should the
    // clock fail, the pass number still gives each try a new name.
    unsigned long number =
        clock_gettime(CLOCK_MONOTONIC, &now) == 0
            ? static_cast<unsigned long>((static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                                          static_cast<uint64_t>(now.tv_nsec)) &
                                         0xFFFFFFFFu)
            : static_cast<unsigned long>(seqno);
    char name[4096 + 32];
    int len = snprintf(name, sizeof name, "%s/.pyr%08lxtmp", path, number);
    if (len < 0 || static_cast<size_t>(len) >= sizeof name) {
      ERROR_assertion_failed(ERROR_line, "len != -1");
      return -1;
    }
    // O_EXCL guarantees that the file unlinked next is the one made here. Only a name clash earns
    // another pass; a different failure is the answer.
    int fd = open(name, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlink(name);
      close(fd);
      return 0;
    }
    if (errno != EEXIST) return CFI__ERRNO(errno);
  }
}

// Joins a user prefix, four hex digits and a four-digit base-36 counter. The first two parts are
// built once and kept, so successive names differ in the counter.
int CFI__unique_leaf(std::string* name) {
  CFI__start_state_s& us = CFI__start_state();
  if (!us.prefix_built) {
    const char* user = MACH_ask_username();
    std::string user_name = user != nullptr ? user : "";
    std::string prefix;
    auto ascii_valid = [](unsigned char c) {
      return c < 0x80 && CFI_ask_character_valid(c) == CFI_char_valid;
    };
    for (unsigned char c : user_name) {
      if (prefix.size() == 4) break;
      if (ascii_valid(c)) prefix.push_back(static_cast<char>(c));
    }
    // Too few valid characters: start again and spell invalid ones as %x and their hex code, cut
    // at four in all. If j and o are valid, the bytes j, o, C3, A9 give jo%x.
    if (prefix.size() < 4) {
      prefix.clear();
      for (unsigned char c : user_name) {
        if (prefix.size() >= 4) break;
        if (ascii_valid(c)) {
          prefix.push_back(static_cast<char>(c));
        } else if (c != '*' && c != '?' && c != '\\' && c != ':') {
          char code[16];
          snprintf(code, sizeof code, "%cx%x", '%', c);
          for (const char* p = code; *p != '\0' && prefix.size() < 4; ++p) prefix.push_back(*p);
        }
      }
    }
    if (us.stamp == 0) {
      struct timespec now {};
      if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        // 100-ns units since 1601, as a file time counts them.
        const uint64_t ticks = (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
                               static_cast<uint64_t>(now.tv_nsec) / 100;
        // The shift drops the lowest four bits, so the stamp moves every 16 units, or 1.6
        // microseconds. The name uses its low 16 bits.
        us.stamp = static_cast<uint32_t>(ticks & 0xFFFFFFFFu) >> 4;
      } else {
        us.stamp = static_cast<uint32_t>(getpid());
      }
    }
    char hex[8];
    snprintf(hex, sizeof hex, "%04x", us.stamp & 0xFFFFu);
    us.unique_prefix = prefix + hex;
    us.counter = static_cast<int>(time(nullptr) % kBase36Span);
    us.prefix_built = true;
  }
  // Stepped before use and wrapped to 1, so the value stays within four base-36 digits, whose
  // greatest is 1679615. The loop below fills them from the right: 37 becomes 0011.
  if (++us.counter >= kBase36Span) us.counter = 1;
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char tail[5];
  int v = us.counter;
  for (int k = 3; k >= 0; --k) {
    tail[k] = digits[v % 36];
    v /= 36;
  }
  tail[4] = '\0';
  std::string leaf = us.unique_prefix + tail;
  char* out1 = nullptr;
  char* out2 = nullptr;
  int ier = CFI_udsetspec(leaf.c_str(), 0, CFI_SPEC_REMOVE_EXTENSION, &out1, &out2);
  if (out2 != nullptr) SM_free(out2);
  if (ier < 0) {
    if (out1 != nullptr) SM_free(out1);
    return ier;
  }
  *name = out1 != nullptr ? out1 : leaf;
  if (out1 != nullptr) SM_free(out1);
  return 0;
}

extern "C" {

// May be called again during a session: the one-time part is skipped, but options and directories
// are read afresh. The session counts as initialised even when a failure is returned, so fm1901
// can still end it.
int CFI_initialize(void) {
  CFI__start_state_s& us = CFI__start_state();
  CFI__state_s& st = CFI__state();
  if (!us.initialised) {
    MACH_init_module();
    // These defaults must go in before the options are applied, or they would overwrite a PREFIX
    // option.
    st.prefix_char[0] = '$';
    st.prefix_char[1] = '!';
    CFI__empty_channel_table();
    CFI__build_extension_index();
    CFI__reset_arguments();
  }
  CFI__read_machine_format();
  const char* option = ENV_translate_variable("ZRII_OPTION");
  std::string option_text = option != nullptr ? option : "";
  if (option_text.size() > kOptionLimit) option_text.resize(kOptionLimit);
  CFI__apply_options(option_text.c_str());
  int code = set_directories();
  // Case folding can turn the spelling of an existing directory into one that does not exist. One
  // more attempt is made without the case options; the prefix and debug settings stay.
  if (code != 0 && (st.options & kCaseOptions) != 0) {
    st.options &= ~kCaseOptions;
    code = set_directories();
    if (code == 0) {
      ERROR_lprintf("************************************************\n");
      ERROR_lprintf("Disabled use of ZRII_OPTION to start Calvermoore\n");
      ERROR_lprintf("  ZRII_OPTION:       %s\n", option_text.c_str());
      ERROR_lprintf("  Current Directory: %s\n", st.default_directory[1].c_str());
      ERROR_lprintf("************************************************\n");
    }
  }
  if (!us.initialised) CFI__register_error_table();
  us.initialised = true;
  st.options |= CFI_OPTION_INITIALISED;
  return code;
}

void fm1900(int* status) {
  const int code = CFI_initialize();
  *status = CFI__status_of_public(code);
}

// When no session is open, *status is left untouched. A failure to close channels is reported but
// does not stop the rest of the teardown.
void fm1901(int* status) {
  CFI__start_state_s& us = CFI__start_state();
  if (!us.initialised) return;
  const int converted = CFI__close_all_channels();
  CFI__state_s& st = CFI__state();
  for (int i = 1; i <= 5; ++i) st.default_directory[i].clear();
  st.directories_set_up = false;
  st.machine_format_read = false;
  st.options &= ~CFI_OPTION_INITIALISED;
  us.initialised = false;
  *status = converted < 0 ? CFI__status_of_public(CFI__PUBLIC(converted)) : 0;
}

int CFI_get_default_directory(int n, char** dir) {
  if (dir == nullptr || n < 1 || n > 3) return CFI_err_bad_parameter;
  *dir = SM_string_copy_persistent(CFI__state().default_directory[n].c_str());
  return 0;
}

// Only the last three digits of n count: 1002 means slot 2. The path is stored after the checks
// have passed, so a failure leaves the slot as it was. Setting slot 1 also changes the working
// directory of the whole process.
int CFI_set_default_directory(int n, const char* dir) {
  n %= 1000;
  if (n < 0 || n > 3 || dir == nullptr) return CFI_err_bad_parameter;
  char* out1 = nullptr;
  char* out2 = nullptr;
  int ier =
      CFI_udsetspec(dir, 0, CFI_SPEC_ABSOLUTE | CFI_SPEC_DIRECTORY | CFI_SPEC_PREFIX, &out1, &out2);
  if (out2 != nullptr) SM_free(out2);
  if (ier < 0 || out1 == nullptr) {
    if (out1 != nullptr) SM_free(out1);
    return CFI__PUBLIC(ier < 0 ? ier : -5);
  }
  std::string path = out1;
  SM_free(out1);
  if (n == 1) {
    if (chdir(path.c_str()) != 0) return CFI__PUBLIC(CFI__ERRNO(errno));
  } else {
    if (path.size() + 2 > static_cast<size_t>(kPatternLimit)) return CFI__PUBLIC(-1);
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return CFI__PUBLIC(CFI__ERRNO(errno));
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // saved before closedir can change it.
    errno = 0;
    (void)readdir(d);
    const int e = errno;
    closedir(d);
    if (e != 0) return CFI__PUBLIC(CFI__ERRNO(e));
  }
  CFI__state().default_directory[n] = path;
  if (n == 0) {
    temporary_directory = path;
    temporary_cached = true;
  }
  return 0;
}

// The string stays owned here, and the pointer is good only until slot 0 is next set. A missing
// variable is not remembered, so a later call asks again.
const char* CFI_ask_temporary_directory(void) {
  if (!temporary_cached) {
    const char* v = ENV_translate_variable("ZRII_TMP_DIR");
    if (v == nullptr) return nullptr;
    temporary_directory = v;
    CFI__state().default_directory[0] = temporary_directory;
    temporary_cached = true;
  }
  return temporary_directory.c_str();
}

int CFI_create_unique_filename(char** name) {
  if (name == nullptr) return CFI_err_bad_parameter;
  std::string leaf;
  int ier = CFI__unique_leaf(&leaf);
  if (ier < 0) {
    *name = nullptr;
    return CFI__PUBLIC(ier);
  }
  *name = SM_string_copy_persistent(leaf.c_str());
  return 0;
}

void fm1811(FNAME* name, int* status) {
  std::string leaf;
  int ier = CFI__unique_leaf(&leaf);
  if (ier < 0) {
    name->length = 0;
    *status = ier;
    return;
  }
  const size_t n = std::min<size_t>(leaf.size(), CFI_FNAME_MAX_LENGTH);
  memcpy(name->text, leaf.data(), n);
  name->text[n] = '\0';
  name->length = static_cast<uint32_t>(n);
  *status = 0;
}

}  // extern "C"
