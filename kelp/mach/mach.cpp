/*
 * Answers questions about the process, its user and its computer, and keeps the table of data
 * representations that file readers convert between. MACH_init_module must run first for the
 * machine, type, alignment and stack queries, because it fills the static tables they read. The
 * identification queries do not depend on it; several work out their text on the first call, keep
 * it in a static buffer and treat a filled buffer as the answer from then on. Callers get pointers
 * into this static storage and must not free them. A single current conversion pair is shared by
 * the whole process.
 */
#include "kelp/mach/mach.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/str/str.h"

int MACH__checking_level = 0;
int MACH__checking_performance = 0;

namespace {

// The tag is four characters, padded with blanks, plus the terminating NUL.
struct machine_row {
  MACH_representation_s representation;
  char tag[5];
};

constexpr MACH_representation_s be_ieee = {MACH_big_endian, MACH_real_ieee, MACH_real_ieee,
                                           MACH_chars_ascii};
constexpr MACH_representation_s le_ieee = {MACH_little_endian, MACH_real_ieee, MACH_real_ieee,
                                           MACH_chars_ascii};
constexpr MACH_representation_s le_vax = {MACH_little_endian, MACH_real_vax, MACH_real_vax,
                                          MACH_chars_ascii};
constexpr MACH_representation_s be_ibm = {MACH_big_endian, MACH_real_ibm, MACH_real_ibm,
                                          MACH_chars_ascii};
// Differs from be_ibm in the character set alone, and only row 10 uses it.
constexpr MACH_representation_s be_ibm_ebcdic = {MACH_big_endian, MACH_real_ibm, MACH_real_ibm,
                                                 MACH_chars_ebcdic};

// Files store the row number, so the rows never move.
constexpr machine_row machine_table[MACH_machine_count] = {
    {be_ieee, "    "}, {be_ieee, "UNX "}, {le_vax, "DEC "},        {be_ieee, "UNX "},
    {be_ieee, "UNX "}, {be_ieee, "UNX "}, {be_ieee, "UNX "},       {le_ieee, "ULT "},
    {be_ieee, "UNX "}, {be_ibm, "DG  "},  {be_ibm_ebcdic, "IBM "}, {be_ieee, "UNX "},
    {le_ieee, "ULT "}, {le_ieee, "ULT "}, {le_ieee, "ULT "},       {le_ieee, "ULT "},
    {le_ieee, "ULT "}, {be_ieee, "UNX "}, {le_ieee, "ULT "},       {le_ieee, "ULT "},
};

// Counting from 0, row 15 ends the fourth line of the table: little-endian, IEEE reals and ASCII,
// which is how x86-64 holds data.
constexpr int local_machine_row = 15;

// Windows has an allocation granularity and Linux has none; the storage manager rounds its
// areas and grows in steps of this size, so keep the figure it was tuned for.
constexpr int allocation_size = 65536;

// Scope and stack tests look this far around a frame.
constexpr uintptr_t scope_window = 65536;
// In bytes, added to the frame address of MACH_init_module to get the outer limit of the stack
// test.
constexpr uintptr_t stack_reference_offset = 2000;

struct type_facts {
  int alignment;
  int size;
};

bool initialised = false;
int local_machine = local_machine_row;
const char* machine_name = "Intel x86/Windows NT";
// Environment files test this word in their #if lines, so it stays what they were written for.
const char* os_symbol = "ix86wnt";

// Filled from machine_table at module start. Until then the rows are all zero, which reads as
// big-endian, IEEE and ASCII, so a byte-order query made too early gets the wrong answer for this
// machine.
machine_row machines[MACH_machine_count];
MACH_representation_s conversion_source;
MACH_representation_s conversion_target;

bool stack_grows_up = false;
// While this is 0 no address lies below it, so MACH_is_address_on_stack answers false before
// module start.
uintptr_t stack_reference = 0;

type_facts basic_types[MACH_type_max + 1];
int min_alignment = 0;
int max_alignment = 0;

// An empty string means that no lookup has succeeded yet. There is room for 256 characters and the
// NUL.
char username[257];
char program_name[257] = "*** Program name not known ***";
// A Windows computer name fits 16 characters; a Linux host name may be up to HOST_NAME_MAX.
char nodename[HOST_NAME_MAX + 1];
char processor[256];
// Above 0 once processor holds its text; MACH_ask_machine tests this rather than the buffer.
int processor_length = 0;
// Sized from the utsname field so that a whole-field copy fits. The null pointer is never
// followed, since sizeof does not evaluate its operand.
char os_name[sizeof(((struct utsname*)nullptr)->sysname)];
char os_version[256];

// Scans the "key : value" lines of /proc/cpuinfo. A number that is absent, unreadable or above 255
// stays 0, as do all three when the file cannot be opened.
void read_cpu_identity(unsigned* family, unsigned* model, unsigned* stepping) {
  *family = *model = *stepping = 0;
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '\n') break;  // the first processor's block is enough
    char* colon = std::strchr(line, ':');
    // A line longer than the buffer arrives in pieces; a later piece without a colon is passed
    // over here.
    if (colon == nullptr) continue;
    // Drops the blanks and tabs before the colon, so "model\t\t: 151" yields the key "model".
    // Comparing the length as well keeps "model name" from matching it.
    char* end = colon;
    while (end > line && (end[-1] == ' ' || end[-1] == '\t')) --end;
    size_t key_length = static_cast<size_t>(end - line);
    unsigned* field = nullptr;
    if (key_length == 10 && std::memcmp(line, "cpu family", 10) == 0)
      field = family;
    else if (key_length == 5 && std::memcmp(line, "model", 5) == 0)
      field = model;
    else if (key_length == 8 && std::memcmp(line, "stepping", 8) == 0)
      field = stepping;
    if (field == nullptr) continue;
    char* number_end = nullptr;
    unsigned long value = std::strtoul(colon + 1, &number_end, 10);
    // An unmoved end pointer means no digits were found. The limit of 255 keeps the stepping
    // within the low two hex digits of the revision that MACH_ask_machine builds.
    if (number_end != colon + 1 && value <= 0xff) *field = static_cast<unsigned>(value);
  }
  std::fclose(f);
}

// The first three numbers of a kernel release such as "6.1.0-13-amd64"; missing ones are 0.
void release_numbers(const char* release, unsigned long numbers[3]) {
  numbers[0] = numbers[1] = numbers[2] = 0;
  int found = 0;
  const char* p = release;
  while (*p != '\0' && found < 3) {
    // Any non-digit separates numbers, so "6.1.0-13-amd64" gives 6, 1 and 0, and the scan ends
    // before 13. The cast is needed because isdigit is undefined for negative char values.
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      char* end = nullptr;
      numbers[found++] = std::strtoul(p, &end, 10);
      p = end;
    } else {
      ++p;
    }
  }
}

}  // namespace

/* ---- Checking level ---- */

void MACH_set_checking_from_env(const char* name) {
  // An unset variable, or a null name, turns checking off. A value other than exactly "0", "1" or
  // "2", such as "12" or an empty one, leaves the level as it was.
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) {
    MACH__checking_level = 0;
  } else if (value[0] >= '0' && value[0] <= '2' && value[1] == '\0') {
    MACH__checking_level = value[0] - '0';
  }
}

// Only the variable's presence counts: an empty value or "0" switches this on too.
void MACH_set_checking_performance_from_env(const char* name) {
  MACH__checking_performance = (name != nullptr && std::getenv(name) != nullptr) ? 1 : 0;
}

/* ---- Identification ---- */

const char* MACH_ask_username(void) {
  // Only a successful lookup is kept. The "Unknown User" answer is not stored, so the next call
  // tries again.
  if (username[0] != '\0') return username;
  // sysconf may give -1 for no fixed limit; the buffer then starts at 1024 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup is repeated. From
  // 1024 bytes, ten doublings reach 1 MiB, where the last attempt is made. The effective user id
  // is looked up, not the real one.
  while ((rc = getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (size_t{1} << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  // Like the login-name query it stands for, a name that does not fit counts as no answer.
  if (rc != 0 || found == nullptr || entry.pw_name == nullptr || entry.pw_name[0] == '\0' ||
      std::strlen(entry.pw_name) >= sizeof username) {
    return "Unknown User";
  }
  // The entry's strings point into scratch, which is freed on return, so the name must be copied
  // out. Its length was checked above.
  std::strcpy(username, entry.pw_name);
  return username;
}

const char* MACH_ask_program_name(void) { return program_name; }

// Keeps at most 256 characters and cuts the rest. A null name leaves the current one in place.
void MACH_set_program_name(const char* name) {
  if (name == nullptr) return;
  size_t length = strnlen(name, sizeof program_name - 1);
  std::memcpy(program_name, name, length);
  program_name[length] = '\0';
}

const char* MACH_ask_nodename(void) {
  if (nodename[0] != '\0') return nodename;
  char name[sizeof nodename];
  if (gethostname(name, sizeof name) != 0) {
    // glibc fails only when the name does not fit, which is what the check guards.
    if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "buflen < sizeof(nodename)");
    return nodename;
  }
  // POSIX does not promise a terminator when a name is truncated.
  name[sizeof name - 1] = '\0';
  // The NUL is not copied: nodename is still all zero here, so the byte after the last character
  // already ends the string.
  for (size_t i = 0; name[i] != '\0'; ++i) {
    nodename[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return nodename;
}

const char* MACH_ask_machine(void) {
  if (processor_length > 0) return processor;
  unsigned family, model, stepping;
  read_cpu_identity(&family, &model, &stepping);
  // Model and stepping share one hex number after a literal 0. Family 6, model 151 (0x97),
  // stepping 2 gives "Intel x86 Level 6 Revision 09702".
  int length = std::snprintf(processor, sizeof processor, "Intel x86 Level %d Revision 0%x",
                             static_cast<int>(family), (model << 8) | stepping);
  if (MACH__checking_level > 0 && length >= static_cast<int>(sizeof processor)) {
    ERROR_assertion_failed(ERROR_line, "buflen < sizeof(processor)");
  }
  // snprintf returns the length it wanted, which may exceed the buffer, so the stored text is
  // measured instead. After an output error the length stays 0 and the next call tries again.
  processor_length = length > 0 ? static_cast<int>(std::strlen(processor)) : 0;
  return processor;
}

// The running system's own name ("Linux"), not a fixed one: values that describe the machine
// come from the real machine.
const char* MACH_ask_os_name(void) {
  if (os_name[0] != '\0') return os_name;
  struct utsname system;
  if (uname(&system) == 0) {
    std::memcpy(os_name, system.sysname, sizeof os_name);
    os_name[sizeof os_name - 1] = '\0';
  }
  return os_name;
}

void MACH__format_suite_text(unsigned mask, char* text, size_t size) {
  static const struct {
    unsigned bit;
    const char* name;
  } suites[] = {
      {0x0004, " Backoffice"}, {0x0400, " Web"}, {0x0080, " Datacenter"}, {0x0002, " Enterprise"},
      {0x0200, " Home"},       {0x0001, " SBS"}, {0x0020, " SBSR"},       {0x0010, " Terminal"},
  };
  if (text == nullptr || size == 0) return;
  text[0] = '\0';
  size_t length = 0;
  // Names come out in the order of the table, not in the order of their bits.
  for (const auto& suite : suites) {
    if ((mask & suite.bit) == 0) continue;
    size_t add = std::strlen(suite.name);
    // The 1 is for the NUL, which is copied along with each name. With size 12 and mask 0x0402, "
    // Web" fits but " Enterprise" would need 16 bytes, so the leading blank is replaced and the
    // text is "?Web".
    if (length + add + 1 <= size) {
      std::memcpy(text + length, suite.name, add + 1);
      length += add;
    } else if (size >= 2) {
      text[0] = '?';
      if (length == 0) text[1] = '\0';
    }
  }
}

const char* MACH_ask_os_version(void) {
  if (os_version[0] != '\0') return os_version;
  struct utsname system;
  if (uname(&system) != 0) return os_version;
  system.release[sizeof system.release - 1] = '\0';
  system.version[sizeof system.version - 1] = '\0';
  unsigned long numbers[3];
  release_numbers(system.release, numbers);
  // Linux has no product type or suites; the kernel's build text stands where a service pack
  // would be named.
  const char* product = "";
  char suite[128];
  MACH__format_suite_text(0, suite, sizeof suite);
  const char* service_pack = system.version;
  const char* separator = service_pack[0] != '\0' ? ": " : "";
  // The third release number serves as the build. Release "6.1.0-13-amd64" with version "#1 SMP"
  // gives "6.1  (Build 0: #1 SMP) "; the double and trailing blanks surround the empty product and
  // suite.
  int needed =
      STR_snprintf(os_version, sizeof os_version, "%lu.%lu %s (Build %lu%s%s) %s", numbers[0],
                   numbers[1], product, numbers[2], separator, service_pack, suite);
  if (MACH__checking_level > 0 && needed >= static_cast<int>(sizeof os_version)) {
    ERROR_assertion_failed(ERROR_line, "buflen < sizeof(osVersion)");
  }
  return os_version;
}

const char* MACH_ask_os_symbol(void) { return os_symbol; }

const char* MACH_ask_machine_name(void) { return machine_name; }

/* ---- Sizes ---- */

int MACH_ask_number_of_processors(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int MACH_ask_page_size(void) {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<int>(n) : 4096;
}

int MACH_ask_allocation_size(void) { return allocation_size; }

unsigned long MACH_ask_physical_memory(void) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes, hence the product; the result is in kilobytes.
  return static_cast<unsigned long>(info.totalram) * info.mem_unit / 1024;
}

// Each pointer may be null when its value is not wanted. If the query fails both sizes are 0; the
// flag is false in either case.
void MACH_ask_swap_details(unsigned long* total_kb, unsigned long* free_kb, bool* flag) {
  struct sysinfo info;
  bool known = sysinfo(&info) == 0;
  if (total_kb != nullptr)
    *total_kb = known ? static_cast<unsigned long>(info.totalswap) * info.mem_unit / 1024 : 0;
  if (free_kb != nullptr)
    *free_kb = known ? static_cast<unsigned long>(info.freeswap) * info.mem_unit / 1024 : 0;
  if (flag != nullptr) *flag = false;
}

int MACH_ask_max_alignment(void) { return max_alignment; }

int MACH__ask_min_alignment(void) { return min_alignment; }

// Gives 0 for codes outside 0 to 11, and also for 10 and 11, whose rows are left empty.
int MACH__ask_type_alignment(int type) {
  return type >= 0 && type <= MACH_type_max ? basic_types[type].alignment : 0;
}

int MACH__ask_type_size(int type) {
  return type >= 0 && type <= MACH_type_max ? basic_types[type].size : 0;
}

/* ---- Machine table ---- */

int MACH_ask_local_machine(void) { return local_machine; }

int MACH_ask_local_byte_order(void) { return machines[local_machine].representation.byte_order; }

const MACH_representation_s* MACH_ask_local_representation(void) {
  return &machines[local_machine].representation;
}

const MACH_representation_s* MACH_ask_machine_representation(int machine) {
  if (machine < 0 || machine >= MACH_machine_count) return nullptr;
  return &machines[machine].representation;
}

const char* MACH__ask_machine_tag(int machine) {
  if (machine < 0 || machine >= MACH_machine_count) return nullptr;
  return machines[machine].tag;
}

bool MACH_set_conversion(const MACH_representation_s* source, const MACH_representation_s* target) {
  if (source == nullptr || target == nullptr) {
    ERROR_internal(ERROR_line, "MACH_set_conversion: no %s representation",
                   source == nullptr ? "source" : "target");
  }
  // Both structures are copied, so the caller's need not outlive the call. The pair is stored even
  // when nothing differs and the result is false.
  conversion_source = *source;
  conversion_target = *target;
  return source->byte_order != target->byte_order ||
         source->float_representation != target->float_representation ||
         source->double_representation != target->double_representation ||
         source->character_set != target->character_set;
}

void MACH_get_conversion(MACH_representation_s* source, MACH_representation_s* target) {
  if (source != nullptr) *source = conversion_source;
  if (target != nullptr) *target = conversion_target;
}

/* ---- Address utilities ---- */

unsigned MACH_hash_address_unbounded(const void* p) {
  // Cut to 32 bits before the product, so the hash is the same one-shift, one-multiply
  // whatever the width of an address.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 3) * 0x9E3779B7u;
}

unsigned MACH_hash_address(const void* p, unsigned n) {
  // Checked before the division, as a remainder by 0 is undefined. Results run from 0 to n - 1.
  if (n == 0) ERROR_internal(ERROR_line, "MACH_hash_address: modulus is 0");
  return MACH_hash_address_unbounded(p) % n;
}

bool MACH_test_alignment(const void* p, int alignment) {
  // Works only for powers of two, where alignment - 1 masks the low bits: for 8 the mask is 7, so
  // 0x1008 passes and 0x1004 does not.
  return (reinterpret_cast<uintptr_t>(p) & static_cast<uintptr_t>(alignment - 1)) == 0;
}

bool MACH_is_address_on_stack(const void* p) {
  // The reference lies on the main thread's stack; another thread's addresses say nothing.
  if (!CPUTHREAD_is_main_thread()) return false;
  // On a downward stack, live callers' frames lie between this frame and the reference; both ends
  // are excluded.
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  if (stack_grows_up) return stack_reference < address && address < here;
  return here < address && address < stack_reference;
}

// Tells whether p lies just beyond the given frame, where functions called from it keep their
// locals. With a downward stack, 16 bytes below the frame is true; 16 above, or exactly 65536
// below, is false. Comparing before subtracting keeps the unsigned difference from wrapping.
bool MACH_is_out_of_scope(const void* frame, const void* p) {
  uintptr_t f = reinterpret_cast<uintptr_t>(frame);
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  if (stack_grows_up) return address > f && address - f < scope_window;
  return address < f && f - address < scope_window;
}

/* ---- Module start ---- */

__attribute__((noinline)) void MACH_init_module(void) {
  // Later calls change nothing, so they do not reset the conversion pair or the checking levels.
  if (initialised) return;
  initialised = true;

  local_machine = local_machine_row;
  std::memcpy(machines, machine_table, sizeof machines);

  // x86-64 stacks grow downwards. The reference sits a little above this frame, inside the
  // caller's frames, so that everything called from there on counts as being on the stack.
  stack_grows_up = false;
  // The function is marked noinline so that this is its own frame address and not that of a caller
  // it was merged into.
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  stack_reference =
      stack_grows_up ? frame - stack_reference_offset : frame + stack_reference_offset;

  // Sizes and alignments come from the compiler, so a 64-bit build lays attributes out with
  // its own pointer. A tag is a 32-bit handle on every build.
  basic_types[MACH_type_logical] = {alignof(bool), sizeof(bool)};
  basic_types[MACH_type_char] = {alignof(char), sizeof(char)};
  basic_types[MACH_type_short] = {alignof(short), sizeof(short)};
  basic_types[MACH_type_int] = {alignof(int), sizeof(int)};
  basic_types[MACH_type_pointer] = {alignof(void*), sizeof(void*)};
  basic_types[MACH_type_float] = {alignof(float), sizeof(float)};
  basic_types[MACH_type_double] = {alignof(double), sizeof(double)};
  basic_types[MACH_type_byte] = {alignof(unsigned char), sizeof(unsigned char)};
  basic_types[MACH_type_date] = {alignof(date_s), sizeof(date_s)};
  basic_types[MACH_type_tag] = {alignof(uint32_t), sizeof(uint32_t)};
  basic_types[10] = {0, 0};
  basic_types[11] = {0, 0};
  // Set directly, because the empty rows 10 and 11 would drag a computed minimum down to 0. They
  // cannot affect the maximum below.
  min_alignment = 1;
  max_alignment = 0;
  for (const type_facts& t : basic_types) {
    if (t.alignment > max_alignment) max_alignment = t.alignment;
  }

  // Source and target are the same row, so conversion starts out as a no-op. This must follow the
  // copy into machines, or the pair would be stored as zeros.
  MACH_set_conversion(&machines[local_machine].representation,
                      &machines[local_machine].representation);

  // Overwrites any level set earlier, so the environment settings have to be read after module
  // start.
  MACH__checking_level = 0;
  MACH__checking_performance = 0;
}
