// The session's and the file's code sets and the translation of 8-bit strings between them.

#include "kelp/om/file/om_codeset.h"

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/file/om_codeset_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/sm/sm.h"

namespace {

// Plain values, no storage: nothing here depends on a storage-manager session.
TEXT_cs_codeset_t session_codeset = TEXT_CODESET_NOT_INITIALIZED;
TEXT_cs_codeset_t file_codeset = TEXT_CODESET_ASCII;

enum class Direction { read, write };

// The table that takes the file's bytes to the session's (or back), or NULL for a pair that is
// not translated.
const unsigned char* table_of(Direction direction) {
  if (file_codeset == TEXT_CODESET_ISO8859_5 && session_codeset == TEXT_CODESET_CP1251)
    return direction == Direction::read ? OM__codeset_iso8859_5_to_cp1251
                                        : OM__codeset_cp1251_to_iso8859_5;
  if (file_codeset == TEXT_CODESET_ISO8859_7 && session_codeset == TEXT_CODESET_CP1253)
    return direction == Direction::read ? OM__codeset_iso8859_7_to_cp1253
                                        : OM__codeset_cp1253_to_iso8859_7;
  return nullptr;
}

}  // namespace

void OM_set_session_codeset(TEXT_cs_codeset_t codeset) { session_codeset = codeset; }

TEXT_cs_codeset_t OM_ask_session_codeset(void) {
  if (MACH__checking_level > 0 && session_codeset == TEXT_CODESET_NOT_INITIALIZED)
    ERROR_assertion_failed(ERROR_line, "session_codeset != TEXT_CODESET_NOT_INITIALIZED");
  return session_codeset;
}

void OM_set_file_codeset(TEXT_cs_codeset_t codeset) { file_codeset = codeset; }

TEXT_cs_codeset_t OM_ask_file_codeset(void) {
  if (MACH__checking_level > 0 && file_codeset == TEXT_CODESET_NOT_INITIALIZED)
    ERROR_assertion_failed(ERROR_line, "part_codeset != TEXT_CODESET_NOT_INITIALIZED");
  return file_codeset;
}

void OM_convert_8bit_string_read(char* chars, int length) {
  const unsigned char* table = table_of(Direction::read);
  if (table == nullptr || chars == nullptr) return;
  for (int i = 0; i < length; ++i) chars[i] = (char)table[(unsigned char)chars[i]];
}

char* OM_convert_8bit_string_write(char* chars, int length) {
  const unsigned char* table = table_of(Direction::write);
  if (table == nullptr || chars == nullptr || length < 0) return chars;
  auto* out = (char*)SM_alloc((size_t)length + 1);
  if (out == nullptr)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to translate a string of %d bytes",
                length);
  for (int i = 0; i < length; ++i) out[i] = (char)table[(unsigned char)chars[i]];
  out[length] = '\0';
  return out;
}
