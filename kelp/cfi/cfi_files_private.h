#ifndef KELP_CFI_CFI_FILES_PRIVATE_H
#define KELP_CFI_CFI_FILES_PRIVATE_H

/* Attributes, listings, whole-file operations, the directory map and the by-reference entry
   points: inside the file interface only. */

#include <cstddef>
#include <string>

#include "kelp/sm/sm.h"

/* Owns the names CFI_udsetspec hands out, so they are freed whatever way the caller leaves. */
struct CFI__formed_s {
  char* first = nullptr;
  char* second = nullptr;
  CFI__formed_s() = default;
  CFI__formed_s(const CFI__formed_s&) = delete;
  CFI__formed_s& operator=(const CFI__formed_s&) = delete;
  ~CFI__formed_s() {
    if (first != nullptr) SM_free(first);
    if (second != nullptr) SM_free(second);
  }
};

/* The protection word of mode bits, and back: a mode bit is given when any of its protection
   bits is set, so write and delete stand for each other. */
unsigned CFI__protection_of_mode(unsigned mode);
unsigned CFI__mode_of_protection(unsigned protection);

/* One line of a directory map file (length characters, no terminator needed): 1 and the two
   names, 0 for a comment or blank line, -1 for a line of bad format. */
int CFI__parse_map_line(const char* line, size_t length, std::string* from, std::string* to);
/* True, with the mapped name, when name begins with from (letter case aside) followed by "/"
   or its end. */
bool CFI__map_with_entry(const std::string& from, const std::string& to, const char* name,
                         std::string* mapped);
/* Drops the map and lets the next call load it again (tests). */
void CFI__forget_directory_map();

/* A counted string handed to a by-reference entry point, as a terminated string: 0, -121 for
   none, or -37 when its length passes the type's room (nothing is copied then, since the
   caller's characters end before it). */
template <class Counted>
int CFI__given_string(const Counted* s, std::string* out) {
  if (s == nullptr) return -121;
  if (s->length > sizeof s->text - 1) return -37;
  out->assign(s->text, s->length);
  return 0;
}

#endif
