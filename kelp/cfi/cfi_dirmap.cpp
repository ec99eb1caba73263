#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"

namespace {

// The longest map-file name the variable may give, and the longest line read from the file.
constexpr size_t kNameLimit = 256;
constexpr size_t kLineLimit = 132;

struct MapEntry {
  std::string from;
  std::string to;
};

struct MapState {
  bool tried = false;
  std::vector<MapEntry> entries; /* oldest first; consulted from the back */
};

MapState& map_state() {
  static MapState state;
  return state;
}

// Tabs count as blanks: map files are edited by hand, and a tab between the two names would
// otherwise end up inside the first one.
bool blank(char c) { return c == ' ' || c == '\t'; }

// One name from position *i; false for a missing name or a quoted name without its closing
// quote (a blank ends a quoted name too early).
bool take_name(const char* line, size_t length, size_t* i, std::string* name) {
  while (*i < length && blank(line[*i])) ++*i;
  if (*i == length) return false;
  const char quote = line[*i];
  if (quote == '"' || quote == '\'') {
    const size_t start = ++*i;
    while (*i < length && line[*i] != quote && !blank(line[*i])) ++*i;
    if (*i == length || line[*i] != quote) return false;
    name->assign(line + start, *i - start);
    ++*i;
    return true;
  }
  const size_t start = *i;
  while (*i < length && !blank(line[*i])) ++*i;
  name->assign(line + start, *i - start);
  return true;
}

void close_quietly(int* chan) {
  if (*chan >= 0) CFI_close_file(chan, 0);
}

// Reads the whole file into entries; raises on any failure, after closing the channel.
void load_file(const char* file, std::vector<MapEntry>* entries) {
  int chan = -1;
  int code = CFI_open_file(file, CFI_MODE_READ, 0, 2, &chan);
  if (code != 0) ERROR_raise(ERROR_line, code, "trouble opening \"%s\"", file);
  for (int number = 1;; ++number) {
    char* line = nullptr;
    code = CFI_read_line(chan, &line);
    if (code == CFI_err_end_of_file) break;
    if (code != 0) {
      close_quietly(&chan);
      ERROR_raise(ERROR_line, code, "Trouble reading \"%s\"", file);
    }
    const size_t length = std::min(strlen(line), kLineLimit);
    MapEntry entry;
    const int kind = CFI__parse_map_line(line, length, &entry.from, &entry.to);
    SM_free(line);
    if (kind < 0) {
      close_quietly(&chan);
      ERROR_raise(ERROR_line, 0, "bad line format on line %d of \"%s\"", number, file);
    }
    if (kind > 0) entries->push_back(std::move(entry));
  }
  code = CFI_close_file(&chan, 0);
  if (code != 0) ERROR_raise(ERROR_line, code, "Trouble closing \"%s\"", file);
}

// Once per process, whatever the outcome. A map that fails part-way keeps none of its lines,
// so a broken file never maps some names and not others.
void load_map() {
  MapState& state = map_state();
  if (state.tried) return;
  state.tried = true;
  const char* file = ENV_translate_variable("ZRII_DIRECTORY_MAP_FILE");
  if (file == nullptr) return;
  if (strlen(file) > kNameLimit)
    ERROR_raise(ERROR_line, 0, "map file name \"%s\" is too long", file);
  std::vector<MapEntry> entries;
  load_file(file, &entries);
  state.entries = std::move(entries);
}

}  // namespace

int CFI__parse_map_line(const char* line, size_t length, std::string* from, std::string* to) {
  if (length == 0 || line[0] == '!' || line[0] == '#') return 0;
  size_t i = 0;
  while (i < length && blank(line[i])) ++i;
  if (i == length) return 0;
  i = 0;
  if (!take_name(line, length, &i, from)) return -1;
  if (i == length || !blank(line[i])) return -1;
  if (!take_name(line, length, &i, to)) return -1;
  while (i < length && blank(line[i])) ++i;
  return i == length ? 1 : -1;
}

bool CFI__map_with_entry(const std::string& from, const std::string& to, const char* name,
                         std::string* mapped) {
  const size_t n = from.size();
  if (strlen(name) < n) return false;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char a = static_cast<unsigned char>(from[k]);
    const unsigned char b = static_cast<unsigned char>(name[k]);
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a) != lower(b)) return false;
  }
  if (name[n] != '\0' && name[n] != '/') return false;
  *mapped = to + (name + n);
  return true;
}

void CFI__forget_directory_map() { map_state() = MapState(); }

extern "C" {

char* CFI_map_directory_name(const char* name) {
  load_map();
  if (name == nullptr) return nullptr;
  const std::vector<MapEntry>& entries = map_state().entries;
  std::string mapped;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (CFI__map_with_entry(it->from, it->to, name, &mapped)) return SM_string_copy(mapped.c_str());
  return nullptr;
}

}  // extern "C"
