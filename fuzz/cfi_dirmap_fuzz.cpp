// The directory map file's line parser and the prefix mapping over outside text.
//
// Input: the map file's text up to the first NUL, lines ending at "\n" and cut at 132
// characters as the loader reads them; after the NUL, the directory name to map.
//
// A parsed line gives two names without blanks that fit the line; a mapped name is the
// newest applying entry's replacement followed by the rest of the name, "/" or nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelp/cfi/cfi_files_private.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

bool has_blank(const std::string& s) {
  return s.find(' ') != std::string::npos || s.find('\t') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string text = input.substr(0, nul);
  const std::string name = nul == std::string::npos ? "/" : input.substr(nul + 1);

  std::vector<std::pair<std::string, std::string>> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, std::min<size_t>(end - start, 132));
    start = end + 1;
    std::string from, to;
    const int kind = CFI__parse_map_line(line.data(), line.size(), &from, &to);
    check(kind >= -1 && kind <= 1);
    if (kind != 1) continue;
    check(from.size() + to.size() < line.size());
    check(!has_blank(from) && !has_blank(to));
    entries.emplace_back(std::move(from), std::move(to));
  }

  const char* n = name.c_str();  // up to a second NUL, as a C caller would pass it
  const size_t length = strlen(n);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string mapped;
    if (!CFI__map_with_entry(it->first, it->second, n, &mapped)) continue;
    const size_t cut = it->first.size();
    check(cut <= length && (n[cut] == '\0' || n[cut] == '/'));
    check(mapped == it->second + std::string(n + cut));
    break;
  }
  return 0;
}
