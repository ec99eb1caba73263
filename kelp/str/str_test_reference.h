#ifndef KELP_STR_STR_TEST_REFERENCE_H
#define KELP_STR_STR_TEST_REFERENCE_H

// Tests and fuzz targets only: wildcard matching written exactly as the algorithm reads, by
// recursion at every split, to check the library's matcher against.

#include <cctype>

namespace strtest {

inline bool reference_same(char a, char b, bool fold) {
  if (!fold) return a == b;
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

inline bool reference_wildcard(char escape, char any_sequence, char any_one, const char* pattern,
                               const char* string, bool fold) {
  const char* p = pattern;
  const char* s = string;
  while (*s != '\0') {
    if (*p == '\0') return false;
    if (*p == any_sequence) {
      if (p[1] == '\0') return true;
      for (const char* t = s; *t != '\0'; ++t)
        if (reference_wildcard(escape, any_sequence, any_one, p + 1, t, fold)) return true;
      return false;
    }
    if (*p != any_one) {
      if (escape != '\0' && *p == escape) {
        ++p;
        if (*p == '\0') return false;
      }
      if (!reference_same(*p, *s, fold)) return false;
    }
    ++p;
    ++s;
  }
  while (*p != '\0' && *p == any_sequence) ++p;
  return *p == '\0';
}

}  // namespace strtest

#endif
