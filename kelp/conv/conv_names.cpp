// Schema names become file names (and, in a schema storage file, storage names): they come
// from the class, option and external-reference tables of files that anyone may have written,
// so a name that could reach outside the schema places is refused before any file is opened.

#include <cstring>
#include <string>

#include "kelp/conv/conv_private.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"

namespace {

constexpr int kCodeNoSchemaFile = 780013;

bool non_printing(unsigned char c) { return c < 0x20 || c >= 0x7F; }

bool bad_name(const char* name) {
  if (name[0] == '\0') return true;
  if (std::strstr(name, "..") != nullptr) return true;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = (unsigned char)*p;
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool bad_transmit_name(const char* name) {
  return name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
         std::strcmp(name, "..") == 0;
}

// The text shown in the message: bytes that do not print are written \xNN. A name from a file
// may be of any length and each such byte takes four in the message, so a shown text longer than
// a message quotes is cut after a whole byte and noted with the name's length.
std::string shown(const char* text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  size_t head = 0;  // the shown bytes that fit before the note of a cut
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = (unsigned char)*p;
    if (non_printing(c)) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xF];
    } else {
      out += (char)c;
    }
    if (out.size() <= ERROR__message_text_limit - 32) head = out.size();
  }
  if (out.size() > ERROR__message_text_limit) {
    out.resize(head);
    out += ERROR__note_of_cut(std::strlen(text));
  }
  return out;
}

[[noreturn]] void refuse(const char* text) {
  ERROR_raise(ERROR_line, kCodeNoSchemaFile, "Schema name \"%s\" cannot name a schema transmit file",
              shown(text).c_str());
}

}  // namespace

void CONV__check_schema_name(const char* name, const char* transmit_name) {
  if (name == nullptr) refuse("");
  if (bad_name(name)) refuse(name);
  if (transmit_name != nullptr && bad_transmit_name(transmit_name)) refuse(transmit_name);
}
