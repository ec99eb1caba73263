#include "kelp/rdebug/rdebug.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/rt_hash/rt_hash.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"

namespace {

constexpr const char* source = "kelp/rdebug/rdebug";

constexpr char performance_prefix[] = "performance";
constexpr size_t performance_prefix_length = sizeof performance_prefix - 1;

// The performance tokens, the only ones that exist under performance checking alone.
const char* const performance_tokens[] = {
    "performance_BLEND",      "performance_BOOLEAN",       "performance_CHAMFER",
    "performance_HOLLOW",     "performance_TRIMMED_SHEET", "performance_SUPPRESS",
    "performance_UNSUPPRESS",
};

// Under checking: the system's own tokens and those that its modules ask.
const char* const checking_tokens[] = {
    "arch_rdebug",
    "arch_env",
    "arch_env2",
    "structured_storage",
    "file_management",
    "Text_validate",
    "Text_memory_leak",
    "JA_om_watch",
    "MULTIREVS_resolve_rules",
    "BPM",
    "PFEDIT",
    "qaf",
    "qaf_timer",
};

// The table is sized for the full list of the interactive system's switches.
constexpr int checking_expected_keys = 140;
constexpr int performance_expected_keys = 7;

bool started = false;
SM__Hold tokens_hold;  // the storage manager's run the module started in
RT_HASH_table_s* tokens = nullptr;
char* saved_list = nullptr;  // persistent: every list handed over, joined with ","
size_t slot_width = 1;       // the longest name plus its terminator
bool arch_on = false;
bool some_token_on = false;
int hash_debug_answer = -1;  // unknown until asked

bool running() { return started && tokens_hold.current(); }

bool checking_on() { return MACH__checking_level >= 1 || MACH__checking_performance != 0; }

bool is_active(const char* name) {
  if (MACH__checking_level >= 1) return true;
  return MACH__checking_performance != 0 && name != nullptr &&
         std::strncmp(name, performance_prefix, performance_prefix_length) == 0;
}

// ZRII_DEBUG comes straight from the environment: the environment module reads the
// process's variables the same way, and it starts after this module.
const char* read_debug_variable() { return std::getenv("ZRII_DEBUG"); }

bool fits_key(const char* name) {
  return strnlen(name, RT_HASH_MAX_STRING_KEY + 1) <= RT_HASH_MAX_STRING_KEY;
}

void store_flag(const char* name, int value) {
  if (!running())
    ERROR_raise(source, __LINE__, RT_HASH_err_missing_key, "Asked to %s for %s %s", "change data",
                "missing key", name);
  RT_HASH_change_data(tokens, name, &value);
  if (std::strcmp(name, "arch_rdebug") == 0) arch_on = value == RDEBUG_ON;
  if (value == RDEBUG_ON) some_token_on = true;
}

void add_token(const char* name) {
  const int off = RDEBUG_OFF;
  RT_HASH_add_key(tokens, name, &off);
  slot_width = std::max(slot_width, std::strlen(name) + 1);
}

// Whether the kept lists name the token: its first occurrence there runs to the end or is
// followed by a blank or a comma.
bool saved_list_names(const char* name) {
  if (saved_list == nullptr) return false;
  const char* at = std::strstr(saved_list, name);
  if (at == nullptr) return false;
  const char after = at[std::strlen(name)];
  return after == '\0' || after == ' ' || after == ',';
}

struct TransientString {
  char* p = nullptr;
  ~TransientString() {
    if (p != nullptr) SM_free(p);
  }
};

}  // namespace

extern "C" {

void RDEBUG_init_module(void) {
  if (!checking_on() || running()) return;
  RT_HASH_init_module();
  // A new run of the storage manager took the table and the kept lists with the old areas.
  saved_list = nullptr;
  slot_width = 1;
  arch_on = false;
  some_token_on = false;
  const bool full = MACH__checking_level >= 1;
  tokens = RT_HASH_create_table(RT_HASH_key_string, RT_HASH_data_int, nullptr, nullptr, nullptr,
                                full ? checking_expected_keys : performance_expected_keys, 1);
  started = true;
  tokens_hold.take();
  if (full)
    for (const char* name : checking_tokens) RDEBUG_register_token(name);
  for (const char* name : performance_tokens) RDEBUG_register_token(name);
  const char* list = read_debug_variable();
  if (list != nullptr) RDEBUG_init_debug_flags(list);
}

void RDEBUG_init_debug_flags(const char* list) {
  if (list == nullptr || !running()) return;
  if (saved_list == nullptr) {
    saved_list = SM_string_copy_persistent(list);
  } else {
    saved_list = SM_string_append(saved_list, ",");
    saved_list = SM_string_append(saved_list, list);
  }
  TransientString words;
  words.p = SM_string_copy(list);
  if (words.p == nullptr) return;
  char* save = nullptr;
  for (char* word = STR_token_r(words.p, " ,", &save); word != nullptr;
       word = STR_token_r(nullptr, " ,", &save)) {
    // Two separators in a row leave an empty word, which names no token.
    if (*word == '\0' || !is_active(word)) continue;
    if (!fits_key(word)) {
      ERROR_note(source, __LINE__, "Debug token longer than %d characters ignored: %.40s...",
                 RT_HASH_MAX_STRING_KEY, word);
      continue;
    }
    if (!RT_HASH_is_key_present(tokens, word)) add_token(word);
    store_flag(word, RDEBUG_ON);
  }
}

void RDEBUG_register_token(const char* name) {
  if (name == nullptr || !is_active(name)) return;
  if (!running())
    ERROR_internal(source, __LINE__, "RDEBUG_register_token called prior to RDEBUG_init_module\n");
  if (RT_HASH_is_key_present(tokens, name)) return;
  add_token(name);
  if (saved_list_names(name)) store_flag(name, RDEBUG_ON);
}

void RDEBUG_set_flag(const char* name, int value) {
  if (name == nullptr || !is_active(name)) return;
  if (value != RDEBUG_ON && value != RDEBUG_OFF)
    ERROR_internal(source, __LINE__, "RDEBUG_set_flag passed invalid value %d for token %s", value,
                   name);
  store_flag(name, value);
}

int RDEBUG_ask_flag(const char* name, char quiet) {
  if (!is_active(name) || !some_token_on || name == nullptr || !running()) return RDEBUG_INACTIVE;
  int value = RDEBUG_INACTIVE;
  const bool registered = fits_key(name) && RT_HASH_find_key(tokens, name, &value) == 1;
  if (arch_on)
    ERROR_lprintf("++++ Debug Token %s is being used%s", name,
                  !registered          ? "but is not yet registered.\n"
                  : value == RDEBUG_ON ? " and has a value of RDEBUG_ON\n"
                                       : " and has a value of RDEBUG_OFF\n");
  if (registered) return value;
  if (quiet != 0) return RDEBUG_INACTIVE;
  ERROR_internal(source, __LINE__, "%s is not a registered debugging token", name);
}

int RDEBUG_get_list(char*** list, int value) {
  if (list == nullptr) ERROR_internal(source, __LINE__, "Null list passed to RDEBUG module\n");
  *list = nullptr;
  if (!checking_on() || !running() || RT_HASH_ask_number_of_keys(tokens) == 0) return 0;
  // The names are gathered in the table's order, then only their pointers are sorted.
  const int n_keys = RT_HASH_ask_number_of_keys(tokens);
  TransientString gathered;
  gathered.p = static_cast<char*>(SM_alloc(size_t(n_keys) * slot_width));
  if (gathered.p == nullptr) return 0;
  int count = 0;
  RT_HASH_rewind_table(tokens);
  char key[RT_HASH_MAX_STRING_KEY + 1];
  int data = 0;
  int end = 0;
  for (;;) {
    RT_HASH_get_next(tokens, key, &data, &end);
    if (end != 0 || count == n_keys) break;
    if (data != value) continue;
    std::memcpy(gathered.p + size_t(count) * slot_width, key, std::strlen(key) + 1);
    ++count;
  }
  // No name with that value still gives a block, so that NULL keeps meaning "no checking or no
  // token at all". The storage manager refuses an empty block, so it holds one null pointer.
  const size_t pointers = size_t(count) * sizeof(char*);
  const size_t size = count == 0 ? sizeof(char*) : pointers + size_t(count) * slot_width;
  auto* block = static_cast<char*>(SM_alloc(size));
  if (block == nullptr) return 0;
  if (count == 0) {
    *reinterpret_cast<char**>(block) = nullptr;
    *list = reinterpret_cast<char**>(block);
    return 0;
  }
  auto** names = reinterpret_cast<char**>(block);
  char* slots = block + pointers;
  std::memcpy(slots, gathered.p, size_t(count) * slot_width);
  for (int i = 0; i < count; ++i) names[i] = slots + size_t(i) * slot_width;
  std::sort(names, names + count,
            [](const char* a, const char* b) { return STR_compare_i(a, b) < 0; });
  *list = names;
  return count;
}

void RDEBUG_free_list(char*** list) {
  if (!checking_on() || list == nullptr || *list == nullptr) return;
  SM_free(*list);
  *list = nullptr;
}

int RDEBUG_ask_hash_debug(void) {
  if (!checking_on()) return hash_debug_answer;
  if (hash_debug_answer == -1) {
    const char* list = read_debug_variable();
    hash_debug_answer = list != nullptr && std::strstr(list, "RT_HASH") != nullptr ? 1 : 0;
  }
  return hash_debug_answer;
}

}  // extern "C"
