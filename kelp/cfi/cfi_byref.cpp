/*
 * Offers CFI file operations through C-linkage entry points that take counted strings and, apart
 * from fm1930 and fm1940, report in an int status. An input string is first copied by given, and
 * an error there becomes the status without the operation being called. Otherwise
 * CFI__status_of_public turns the operation's public code into the status. Result names are
 * cleared before they are filled by hand_back, which happens only on success, and Owned releases
 * the operation's own copy.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/sm/sm.h"

namespace {

// Already in status form, so it is stored without conversion; the public code 1020121 converts to
// the same value.
constexpr int kBadParameter = -121;

// Returns 0 or an error that is already a status, so callers store it unconverted; a length beyond
// the type's room gives -37.
template <class Counted>
int given(const Counted* s, std::string* out) {
  return CFI__given_string(s, out);
}

// A result handed back, cut at the counted string's room; NULL gives length 0.
template <class Counted>
void hand_back(const char* text, Counted* out) {
  if (out == nullptr) return;
  // One byte of the room is kept for the terminator: with a text array of 8 bytes, a 10-character
  // result is stored as 7 characters, text[7] ends it and length is 7.
  const size_t n = text != nullptr ? std::min(strlen(text), sizeof out->text - 1) : 0;
  if (n > 0) memcpy(out->text, text, n);
  out->text[n] = '\0';
  out->length = static_cast<uint32_t>(n);
}

// Runs before the operation, so a failed call leaves an empty string and not the caller's old
// text.
template <class Counted>
void clear(Counted* out) {
  hand_back(nullptr, out);
}

void set_status(int* status, int value) {
  if (status != nullptr) *status = value;
}

// Lets callers pass null for an optional integer; the fallback given in this file is 0 throughout.
int value_or(const int* p, int fallback) { return p != nullptr ? *p : fallback; }

// Frees a string an operation handed out, whatever way the entry point leaves.
struct Owned {
  char* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p != nullptr) SM_free(p);
  }
};

// The shape shared by the entry points that take a name and a type and hand back one name.
using name_to_name_fn = int (*)(const char* name, int type, char** out);
// In and Out are deduced from the counted types, so one body serves FSPEC to FSPEC, FNAME to FSPEC
// and FSPEC to FNAME.
template <class In, class Out>
void name_to_name(name_to_name_fn op, const In* name, const int* type, Out* out, int* status) {
  std::string n;
  int ier = given(name, &n);
  // Comes after the name has been copied, so a caller may pass one variable as both name and out.
  clear(out);
  if (ier != 0) {
    set_status(status, ier);
    return;
  }
  Owned result;
  const int code = op(n.c_str(), value_or(type, 0), &result.p);
  if (code == 0) hand_back(result.p, out);
  set_status(status, CFI__status_of_public(code));
}

using validate_fn = int (*)(const char* spec, int type);
void validate(validate_fn op, const FSPEC* name, const int* type, int* status) {
  std::string n;
  int ier = given(name, &n);
  // The conditional keeps op from running on a name that could not be read.
  set_status(status, ier != 0 ? ier : CFI__status_of_public(op(n.c_str(), value_or(type, 0))));
}

}  // namespace

extern "C" {

// On success the status carries the new channel number, and 0 is a valid channel. Null flags count
// as 0 and so ask for no pattern.
void fm1060(const FSPEC* dir, const int* flags, const FSPEC* pattern, int* status) {
  const int f = value_or(flags, 0);
  std::string d, p;
  int ier = given(dir, &d);
  // The pattern is read only when the flags say one is given.
  if (ier == 0 && (f & CFI_LIST_PATTERN) != 0) ier = given(pattern, &p);
  if (ier != 0) {
    set_status(status, ier);
    return;
  }
  int chan = -1;
  const int code = CFI_open_directory(d.c_str(), f, p.c_str(), &chan);
  set_status(status, code == 0 ? chan : CFI__status_of_public(code));
}

void fm1061(int chan, const CFI_header_s* header, int* status) {
  int newchan = -1;
  const int code = CFI_open_subdirectory(chan, header, &newchan);
  set_status(status, code == 0 ? newchan : CFI__status_of_public(code));
}

void fm1530(const FSPEC* name, const int* unused, int* status) {
  (void)unused;
  std::string n;
  int ier = given(name, &n);
  set_status(status, ier != 0 ? ier : CFI__status_of_public(CFI_create_directory(n.c_str())));
}

void fm1552(const FSPEC* name, const int* type, int owner[2], int* status) {
  std::string n;
  int ier = given(name, &n);
  // The name's own error wins over a null owner, since this test counts only when the name was
  // read.
  if (ier == 0 && owner == nullptr) ier = kBadParameter;
  set_status(
      status,
      ier != 0 ? ier : CFI__status_of_public(CFI_ask_owner(n.c_str(), value_or(type, 0), owner)));
}

void fm1553(const FSPEC* name, const int* type, const int owner[2], int* status) {
  std::string n;
  int ier = given(name, &n);
  set_status(status, ier != 0 ? ier
                              : CFI__status_of_public(
                                    CFI_modify_owner(n.c_str(), value_or(type, 0), owner)));
}

void fm1554(const FSPEC* name, const int* type, int* protection, int* status) {
  std::string n;
  int ier = given(name, &n);
  if (ier == 0 && protection == nullptr) ier = kBadParameter;
  set_status(status, ier != 0 ? ier
                              : CFI__status_of_public(CFI_ask_file_protection(
                                    n.c_str(), value_or(type, 0), protection)));
}

// A null mask is passed on as 0, so a caller can give just the bits to set or just the bits to
// clear.
void fm1555(const FSPEC* name, const int* type, const int* set, const int* clear_bits,
            int* status) {
  std::string n;
  int ier = given(name, &n);
  set_status(status, ier != 0 ? ier
                              : CFI__status_of_public(CFI_modify_file_protection(
                                    n.c_str(), value_or(type, 0), value_or(set, 0),
                                    value_or(clear_bits, 0))));
}

void fm1555b(const FSPEC* name, const int* type, const int* which, int64_t* value, int* status) {
  std::string n;
  int ier = given(name, &n);
  const int w = value_or(which, 0);
  // Guards the index below: a null which becomes 0 and is refused just as 4 or -1 is.
  if (ier == 0 && (w < 1 || w > 3 || value == nullptr)) ier = kBadParameter;
  if (ier != 0) {
    set_status(status, ier);
    return;
  }
  // The operation works on a local array of all three dates, so *value stays untouched unless the
  // call succeeds. With which at 2, dates[1] is handed over.
  int64_t dates[3] = {};
  const int code = CFI_ask_file_dates(n.c_str(), value_or(type, 0), dates);
  if (code == 0) *value = dates[w - 1];
  set_status(status, CFI__status_of_public(code));
}

void fm1600(const int* which, FSPEC* dir, int* status) {
  clear(dir);
  Owned d;
  const int code = CFI_get_default_directory(value_or(which, 0), &d.p);
  if (code == 0) hand_back(d.p, dir);
  set_status(status, CFI__status_of_public(code));
}

void fm1610(const int* which, const FSPEC* dir, int* status) {
  std::string d;
  int ier = given(dir, &d);
  set_status(status, ier != 0 ? ier
                              : CFI__status_of_public(
                                    CFI_set_default_directory(value_or(which, 0), d.c_str())));
}

void fm1800(const FSPEC* name, const int* type, int* status) {
  validate(CFI_validate_file_specification, name, type, status);
}
void fm1801(const FSPEC* name, const int* type, int* status) {
  validate(CFI_validate_directory_specification, name, type, status);
}
void fm1802(const FSPEC* name, const int* type, int* status) {
  validate(CFI_validate_wildcard_specification, name, type, status);
}

void fm1820(const FSPEC* name, const int* type, FSPEC* out, int* status) {
  name_to_name(CFI_expand_filename, name, type, out, status);
}
void fm1821(const FSPEC* name, const int* type, FSPEC* out, int* status) {
  name_to_name(CFI_resolve_link, name, type, out, status);
}
void fm1830(const FSPEC* name, const int* type, FSPEC* out, int* status) {
  name_to_name(CFI_add_extension, name, type, out, status);
}
void fm1831(const FSPEC* name, const int* type, FSPEC* out, int* status) {
  name_to_name(CFI_remove_extension, name, type, out, status);
}
void fm1840(const FNAME* name, const int* type, FSPEC* out, int* status) {
  name_to_name(CFI_form_global_filespec, name, type, out, status);
}
void fm1850(const FSPEC* spec, const int* type, FNAME* name, int* status) {
  name_to_name(CFI_get_simple_name, spec, type, name, status);
}

void fm1860(const FSPEC* dir, const int* type, const FNAME* name, FSPEC* out, int* status) {
  std::string d, n;
  int ier = given(dir, &d);
  if (ier == 0) ier = given(name, &n);
  clear(out);
  if (ier != 0) {
    set_status(status, ier);
    return;
  }
  Owned spec;
  const int code = CFI_merge_filespec(d.c_str(), n.c_str(), value_or(type, 0), &spec.p);
  if (code == 0) hand_back(spec.p, out);
  set_status(status, CFI__status_of_public(code));
}

void fm1861(const FSPEC* spec, const int* type, FSPEC* dir, FNAME* name, int* status) {
  std::string s;
  int ier = given(spec, &s);
  clear(dir);
  clear(name);
  if (ier != 0) {
    set_status(status, ier);
    return;
  }
  Owned d, n;
  int code = CFI_split_filespec(s.c_str(), value_or(type, 0), &d.p, &n.p);
  if (code == 0) {
    hand_back(d.p, dir);
    hand_back(n.p, name);
  } else {
    // A name part that is refused (a wildcard, say) still leaves the caller its directory.
    Owned alone;
    // Its code replaces the one from the split, so a refused name with a good directory ends in
    // status 0 and an empty name.
    code = CFI_ask_directory(s.c_str(), value_or(type, 0), &alone.p);
    if (code == 0) hand_back(alone.p, dir);
  }
  set_status(status, CFI__status_of_public(code));
}

void fm1930(const int* code, C_LINE* text) {
  Owned t;
  // Takes a public code or its negative status alike; a null code leaves t.p null and the line
  // empty.
  if (code != nullptr) t.p = CFI_get_error_text(*code);
  hand_back(t.p, text);
}

// Each argument is optional on its own, so one value can be set while the other keeps what it had.
void fm1940(const int* number, const int* value) {
  CFI__start_state_s& st = CFI__start_state();
  if (number != nullptr) st.debug_number = *number;
  // Keeps the low 16 bits as a signed number: 0x12345 is stored as 0x2345.
  if (value != nullptr) st.second_debug_value = static_cast<int16_t>(*value);
}

}  // extern "C"
