/*
 * Turns local file names into file: URIs and back, and exports both directions to a host. Both
 * exports run through one shared wrapper, which records the call, runs the converter inside the
 * guard and then records the outcome. The converters build their strings with SM_alloc and pass
 * ownership to the caller, and a host gives them back through ZRIOP_free. A URI that names no
 * local file is answered with status 1, not with a raise.
 */
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/sm/sm.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"

namespace {

/* Copied into a URI as they are; '/' separates the path's parts and stays too. */
bool is_safe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminator, so NUL is ruled out first. '%' is not in the list, so a
  // literal one becomes "%25".
  return c != '\0' && std::strchr("$-_.+!*'(),?:@&=", c) != nullptr;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int kNotAFileUri = 1;

}  // namespace

int ZRIOP__local_file_to_uri(const char* file, char** uri) {
  *uri = nullptr;
  char* expanded = nullptr;
  const int status = CFI_expand_filename(file, 0, &expanded);
  if (status != 0) {
    if (expanded != nullptr) SM_free(expanded);
    return status;
  }
  const size_t n = std::strlen(expanded);
  char* out = nullptr;
  try {
    out = static_cast<char*>(SM_alloc(3 * n + 8));
  } catch (...) {
    SM_free(expanded);
    throw;
  }
  static const char hex[] = "0123456789abcdef";
  char* p = out;
  std::memcpy(p, "file://", 7);
  p += 7;
  // An expanded name is absolute, so its own leading '/' makes the third slash.
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(expanded[i]);
    if (is_safe(c) || c == '/') {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = '%';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 0xF];
    }
  }
  *p = '\0';
  SM_free(expanded);
  *uri = out;
  return 0;
}

int ZRIOP__uri_to_local_file(const char* uri, char** file) {
  *file = nullptr;
  if (std::strncmp(uri, "file:", 5) != 0) return kNotAFileUri;
  const char* rest = uri + 5;
  size_t slashes = 0;
  while (rest[slashes] == '/') ++slashes;
  const char* path = rest + slashes;
  if (slashes == 0) return kNotAFileUri;
  if (slashes == 2) {
    // An authority: only this machine's, by no name or by "localhost".
    const char* end = std::strchr(path, '/');
    if (end == nullptr) return kNotAFileUri;
    const size_t length = static_cast<size_t>(end - path);
    if (length != 0 && !(length == 9 && std::strncmp(path, "localhost", 9) == 0))
      return kNotAFileUri;
    path = end;
    while (*path == '/') ++path;
  }
  // Room for the leading '/' and the NUL; decoding never lengthens the path.
  char* out = static_cast<char*>(SM_alloc(std::strlen(path) + 2));
  char* p = out;
  *p++ = '/';
  // The '#' test sees undecoded text, so "%23" stays in the name.
  for (const char* s = path; *s != '\0' && *s != '#'; ++s) {
    if (*s != '%') {
      *p++ = *s;
      continue;
    }
    const int high = hex_value(static_cast<unsigned char>(s[1]));
    // The second digit is read only after a valid first, so a '%' at the end never reads past the
    // NUL.
    const int low = high < 0 ? -1 : hex_value(static_cast<unsigned char>(s[2]));
    // A NUL would cut the name short of what the URI says.
    if (low < 0 || (high == 0 && low == 0)) {
      SM_free(out);
      return kNotAFileUri;
    }
    *p++ = static_cast<char>(high * 16 + low);
    s += 2;
  }
  *p = '\0';
  *file = out;
  return 0;
}

namespace {

/* The two URI exports, which differ only in their converter and their name. */
int convert_export(const char* name, int (*convert)(const char*, char**), const char* in,
                   char** out) {
  ZRIOP__Call call("%s %s\n", name, in != nullptr ? in : "NULL");
  // Kept outside the guarded work so that the result line can still print it.
  char* made = nullptr;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    if (in == nullptr || out == nullptr) return ZRIOP_err_bad_argument;
    *out = nullptr;
    const int converted = convert(in, &made);
    *out = made;
    return converted;
  });
  call.result("%s => %d\n", made != nullptr ? made : "NULL", status);
  return status;
}

}  // namespace

int ZRIOP_local_file_to_uri(const char* file, char** uri) {
  return convert_export("ZRIOP_local_file_to_uri", ZRIOP__local_file_to_uri, file, uri);
}

int ZRIOP_uri_to_local_file(const char* uri, char** file) {
  return convert_export("ZRIOP_uri_to_local_file", ZRIOP__uri_to_local_file, uri, file);
}

void ZRIOP_free(void* p) {
  ZRIOP__Call call("ZRIOP_free %p\n", p);
  ZRIOP__guard_void(call, "ZRIOP_free", [&] {
    if (p != nullptr) SM_free(p);
  });
  call.result("=>\n");
}
