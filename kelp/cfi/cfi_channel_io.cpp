/*
 * Moves data between callers' memory and open channels: binary channels through a write-back
 * buffer that starts on a 512-byte boundary, text lines and counted records through a C stream,
 * and record channels by direct transfers at multiples of 512. An entry point finds the channel's
 * control block, checks its format and hands over to a helper for that kind of transfer. The
 * control block is the shared state: position, file_size, the buffer pointers, and last_status,
 * where a failure is held and returned by later transfers. A position call lifts a held end of
 * file but no other failure, while fm1441 can overwrite the held value.
 */
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/cfi/cfi_spawn_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"

namespace {

// Stored as the underlying position after a failed pread or pwrite. It is not a multiple of 512,
// so it cannot be taken for the place an aligned transfer ended.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
// Given for an unknown channel, one without a stream and one of the wrong format alike. The
// functions with public codes report the same case as CFI_ERROR_BASE + 14.
constexpr int kNotOpen = -14;

// Adding 511 before clearing the low nine bits rounds up: 1 gives 512, 512 stays 512 and 513 gives
// 1024.
uint64_t round_up_512(uint64_t n) { return (n + 511) & ~uint64_t{511}; }
uint64_t round_down_512(uint64_t n) { return n & ~uint64_t{511}; }

CFI__stream_s* stream_of(FM_file_control_s* cb) { return CFI__ask_stream(cb->stream); }

// A format of 0 accepts a channel of any format; callers that pass 0 must check cb->format
// themselves where it matters.
FM_file_control_s* open_channel(int chan, int format) {
  FM_file_control_s* cb = CFI__find_channel(chan);
  if (cb == nullptr || cb->stream < 0 || stream_of(cb) == nullptr) return nullptr;
  if (format != 0 && cb->format != format) return nullptr;
  return cb;
}

uint64_t valid_bytes(const FM_file_control_s* cb) {
  return static_cast<uint64_t>(cb->buffer_end - cb->buffer_start);
}
// This can exceed valid_bytes: after empty_buffer_at the cursor keeps its distance from the block
// start although the buffer holds nothing.
uint64_t cursor_of(const FM_file_control_s* cb) {
  return static_cast<uint64_t>(cb->buffer_cursor - cb->buffer_start);
}

// Transfers must start on a 512-byte boundary; this is tested only when the checking level is at
// least 1.
void check_offset(uint64_t at) {
  if ((at & 511) != 0) ERROR_assertion_failed(ERROR_line, "rec == (rec & ~511)");
}

// One transfer from the underlying file (or its structured-storage bridge). Returns an ier.
int transfer_read(FM_file_control_s* cb, uint64_t at, char* dst, size_t n, size_t* got) {
  CFI__stream_s* s = stream_of(cb);
  *got = 0;
  if (MACH__checking_level >= 1) check_offset(at);
  if (s->bridge != nullptr) {
    int code = s->bridge->set_position(s->bridge_node, static_cast<uint32_t>(at));
    uint32_t done = 0;
    if (code == 0) code = s->bridge->read(s->bridge_node, dst, static_cast<uint32_t>(n), &done);
    if (code != 0) return CFI__bridge_ier(code);
    *got = done;
  } else {
    // pread may deliver less than asked, so the loop goes on until n bytes or the end of the file.
    // A short count is not an error here: callers compare got with what they wanted.
    while (*got < n) {
      ssize_t r = pread(s->fd, dst + *got, n - *got, static_cast<off_t>(at + *got));
      // An interrupted call moved nothing, so it is simply repeated.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        cb->underlying_position = kUnknown;
        return CFI__ERRNO(errno);
      }
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
  }
  // The position is kept in whole blocks: 700 bytes read at 512 leave it at 512 + 1024 = 1536.
  cb->underlying_position = static_cast<uint32_t>(at + round_up_512(*got));
  return 0;
}

// Writes all n bytes or fails; there is no partial count to report, so after a failure the caller
// cannot tell how much reached the file.
int transfer_write(FM_file_control_s* cb, uint64_t at, const char* src, size_t n) {
  CFI__stream_s* s = stream_of(cb);
  if (MACH__checking_level >= 1) check_offset(at);
  if (s->bridge != nullptr) {
    int code = s->bridge->set_position(s->bridge_node, static_cast<uint32_t>(at));
    if (code == 0) code = s->bridge->write(s->bridge_node, src, static_cast<uint32_t>(n));
    if (code != 0) return CFI__bridge_ier(code);
  } else {
    size_t done = 0;
    while (done < n) {
      ssize_t r = pwrite(s->fd, src + done, n - done, static_cast<off_t>(at + done));
      if (r < 0 && errno == EINTR) continue;
      // A zero return would make the loop spin without progress, so it ends the transfer and is
      // reported as a full device.
      if (r <= 0) {
        cb->underlying_position = kUnknown;
        return CFI__ERRNO(r < 0 ? errno : ENOSPC);
      }
      done += static_cast<size_t>(r);
    }
  }
  cb->underlying_position = static_cast<uint32_t>(at + round_up_512(n));
  return 0;
}

// Keeps the first failure: a later one is returned to its caller but does not replace what
// last_status already holds.
int fail(FM_file_control_s* cb, int ier) {
  if (cb->last_status == 0) cb->last_status = ier;
  return ier;
}

// Drops the buffered bytes without writing them, so callers flush first. For pos 700 the buffer
// offset becomes 512, the valid count 0 and the cursor stands 188 bytes in.
void empty_buffer_at(FM_file_control_s* cb, uint64_t pos) {
  cb->buffer_offset = static_cast<uint32_t>(round_down_512(pos));
  cb->buffer_end = cb->buffer_start;
  cb->buffer_cursor = cb->buffer_start + (pos - cb->buffer_offset);
}

// Writes every valid byte from the buffer's start, not just the changed ones; that is why a partly
// overwritten block must have been loaded beforehand.
int flush(FM_file_control_s* cb) {
  if ((cb->flags & CFI__CHAN_UNWRITTEN) == 0) return 0;
  // Cleared before the transfer, so a write that fails is not tried again by the next flush; the
  // failure is held in last_status instead.
  cb->flags &= ~CFI__CHAN_UNWRITTEN;
  uint64_t valid = valid_bytes(cb);
  if (valid > static_cast<uint64_t>(cb->buffer_size)) {
    ERROR_lprintf("***CFI Setting buffer size smaller from %d to %d\n", static_cast<int>(valid),
                  cb->buffer_size);
    valid = static_cast<uint64_t>(cb->buffer_size);
  }
  if (valid == 0) return 0;
  int ier = transfer_write(cb, cb->buffer_offset, cb->buffer_start, valid);
  return ier < 0 ? fail(cb, ier) : 0;
}

// The buffer holds the file's bytes from pos rounded down to 512; the cursor is at pos.
int load(FM_file_control_s* cb, uint64_t pos) {
  // The buffer is about to be overwritten, so unwritten bytes have to reach the file first.
  int ier = flush(cb);
  if (ier < 0) return ier;
  const uint64_t off = round_down_512(pos);
  // Asks for no more than the file has from the block start. With file_size 1300, pos 1100 and a
  // 512-byte buffer, off is 1024 and want is 276.
  const uint64_t want =
      std::min<uint64_t>(cb->file_size > off ? cb->file_size - off : 0, cb->buffer_size);
  size_t got = 0;
  ier = transfer_read(cb, off, cb->buffer_start, want, &got);
  if (ier < 0) return fail(cb, ier);
  cb->buffer_offset = static_cast<uint32_t>(off);
  cb->buffer_end = cb->buffer_start + got;
  cb->buffer_cursor = cb->buffer_start + (pos - off);
  // Fewer bytes than wanted means the file is shorter than file_size says. The second test refuses
  // a cursor beyond the loaded bytes; a cursor exactly at their end is allowed, which is what
  // appending needs.
  if (got < want || pos - off > got) return fail(cb, CFI__IER_UNEXPECTED_EOF);
  return 0;
}

// The end is included, so a position just after the last valid byte counts as held and a write can
// append there. A reader must also test that pos lies before the end.
bool holds(const FM_file_control_s* cb, uint64_t pos) {
  return pos >= cb->buffer_offset && pos <= cb->buffer_offset + valid_bytes(cb);
}

// Delivers all n bytes or fails. With 1600 bytes wanted at position 500, an even destination and
// block 0 in a 512-byte buffer, 12 bytes come from the buffer, 1536 go straight to the
// destination, and the last 52 come from a fresh load at 2048.
int binary_read(FM_file_control_s* cb, int64_t n, char* dst) {
  // A held end of file stops the read too, unlike on text channels; it stays until the channel is
  // repositioned or the status is overwritten.
  if (cb->last_status < 0) return cb->last_status;
  if (n <= 0) return 0;
  uint64_t pos = cb->position;
  // The whole request is checked before anything is copied: 200 bytes at position 900 of a
  // 1000-byte file give end of file and leave both the position and dst alone. The sum is 64-bit,
  // so it cannot wrap.
  if (pos + static_cast<uint64_t>(n) > cb->file_size) {
    cb->last_status = CFI__IER_EOF;
    return CFI__IER_EOF;
  }
  uint64_t rem = static_cast<uint64_t>(n);
  while (rem > 0) {
    const uint64_t end = cb->buffer_offset + valid_bytes(cb);
    if (holds(cb, pos) && pos < end) {
      uint64_t k = std::min(rem, end - pos);
      memcpy(dst, cb->buffer_start + (pos - cb->buffer_offset), k);
      dst += k;
      pos += k;
      rem -= k;
      cb->buffer_cursor = cb->buffer_start + (pos - cb->buffer_offset);
      // The position advances with each piece, so after a later failure it still matches what was
      // delivered.
      cb->position = static_cast<uint32_t>(pos);
      continue;
    }
    // Unwritten bytes must be in the file before it is read, because the direct read below
    // bypasses the buffer.
    int ier = flush(cb);
    if (ier < 0) return ier;
    // A direct read needs at least one whole block, an even destination address and a position on
    // a block boundary. Otherwise the block is loaded and the next pass copies from it.
    if (rem < 512 || (reinterpret_cast<uintptr_t>(dst) & 1) != 0 || (pos & 511) != 0) {
      ier = load(cb, pos);
      if (ier < 0) return ier;
      continue;
    }
    const uint64_t k = round_down_512(rem);
    size_t got = 0;
    ier = transfer_read(cb, pos, dst, k, &got);
    if (ier < 0) return fail(cb, ier);
    if (got < k) return fail(cb, CFI__IER_UNEXPECTED_EOF);
    dst += k;
    pos += k;
    rem -= k;
    // The data went past the buffer, so it is emptied at the new position to keep the cursor and
    // the position in agreement.
    empty_buffer_at(cb, pos);
    cb->position = static_cast<uint32_t>(pos);
  }
  return 0;
}

// Copies into the buffer where it can and writes whole blocks directly where it cannot. Bytes left
// in the buffer reach the file at a later flush, so a write error may be returned by a later call.
int binary_write(FM_file_control_s* cb, int64_t n, const char* src) {
  if (cb->last_status < 0) return cb->last_status;
  if (n <= 0) return 0;
  uint64_t pos = cb->position;
  // Positions and file_size are 32-bit, so a write whose end would not fit is refused before any
  // byte is stored.
  if (pos + static_cast<uint64_t>(n) > UINT32_MAX) return fail(cb, -143);
  uint64_t rem = static_cast<uint64_t>(n);
  while (rem > 0) {
    // The position may equal the end of the valid bytes, which appends, but must lie before the
    // buffer's capacity. Right after a read that filled the buffer, the position is held yet has
    // no room, so this is false.
    const bool in_buffer = holds(cb, pos) && pos < cb->buffer_offset + cb->buffer_size &&
                           (valid_bytes(cb) > 0 || pos == cb->buffer_offset);
    if (!in_buffer && rem >= 512 && (reinterpret_cast<uintptr_t>(src) & 1) == 0 &&
        (pos & 511) == 0) {
      // Earlier buffered bytes go out before the direct write, because the buffer is emptied
      // afterwards and would lose them.
      int ier = flush(cb);
      if (ier < 0) return ier;
      const uint64_t k = round_down_512(rem);
      ier = transfer_write(cb, pos, src, k);
      if (ier < 0) return fail(cb, ier);
      src += k;
      pos += k;
      rem -= k;
      empty_buffer_at(cb, pos);
    } else {
      if (!in_buffer) {
        // Loading the block first keeps the bytes before pos. Appending at 1300 loads 1024 to
        // 1299, so the flush from 1024 writes them back unchanged.
        int ier = load(cb, pos);
        if (ier < 0) return ier;
      }
      const uint64_t cur = pos - cb->buffer_offset;
      const uint64_t k = std::min<uint64_t>(rem, cb->buffer_size - cur);
      memcpy(cb->buffer_start + cur, src, k);
      cb->flags |= CFI__CHAN_UNWRITTEN;
      // The end only grows. With 300 valid bytes, 50 written at 100 leave it at 300, while 50
      // written at 280 move it to 330.
      if (cur + k > valid_bytes(cb)) cb->buffer_end = cb->buffer_start + cur + k;
      src += k;
      pos += k;
      rem -= k;
      cb->buffer_cursor = cb->buffer_start + cur + k;
      // A full buffer is written at once and restarted at pos, so the next pass has room and k
      // cannot be zero.
      if (cur + k == static_cast<uint64_t>(cb->buffer_size)) {
        int ier = flush(cb);
        if (ier < 0) return ier;
        empty_buffer_at(cb, pos);
      }
    }
    cb->position = static_cast<uint32_t>(pos);
    // file_size follows the writes as they are accepted, so buffered bytes count as part of the
    // file before they are flushed.
    if (pos > cb->file_size) cb->file_size = static_cast<uint32_t>(pos);
  }
  return 0;
}

// Moves to p, which may equal file_size so that writing can append; one byte further is refused
// and held as an unexpected end of file.
int binary_set_position(FM_file_control_s* cb, uint64_t p) {
  if (cb->last_status < 0 && cb->last_status != CFI__IER_EOF) return cb->last_status;
  cb->last_status = 0;
  if (p > cb->file_size) {
    cb->last_status = CFI__IER_UNEXPECTED_EOF;
    return CFI__IER_UNEXPECTED_EOF;
  }
  // Moving within the valid bytes shifts only the cursor, so unwritten bytes stay buffered and
  // nothing is transferred.
  if (holds(cb, p) && (valid_bytes(cb) > 0 || p == cb->buffer_offset)) {
    cb->buffer_cursor = cb->buffer_start + (p - cb->buffer_offset);
  } else {
    // Outside the buffer nothing is read yet: the buffer is emptied at p, and a later read or
    // write loads the block if it needs it.
    int ier = flush(cb);
    if (ier < 0) return ier;
    empty_buffer_at(cb, p);
  }
  cb->position = static_cast<uint32_t>(p);
  return 0;
}

// Widened before multiplying, so an item count near INT_MAX times 8 does not overflow.
int64_t times(int n, int size) { return static_cast<int64_t>(n) * size; }
// Rounds up to a multiple of step: 5 with step 4 gives 8. Zero and negative counts pass through
// unchanged, so the callee still sees the sign and treats them in its own way.
int64_t round_to(int n, int step) {
  return n <= 0 ? n : (static_cast<int64_t>(n) + step - 1) / step * step;
}

int read_bytes(int chan, int64_t n, void* buffer) {
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_BINARY);
  if (cb == nullptr) return kNotOpen;
  return binary_read(cb, n, static_cast<char*>(buffer));
}
int write_bytes(int chan, int64_t n, const void* buffer) {
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_BINARY);
  if (cb == nullptr) return kNotOpen;
  return binary_write(cb, n, static_cast<const char*>(buffer));
}
int skip_bytes(int chan, int64_t n) {
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_BINARY);
  if (cb == nullptr) return kNotOpen;
  // Tested here because binary_set_position would clear a held end of file; a skip must not do
  // that.
  if (cb->last_status < 0) return cb->last_status;
  // Skipping only goes forward. The refusal is returned without being held, so the channel stays
  // usable.
  if (n < 0) return -121;
  return binary_set_position(cb, static_cast<uint64_t>(cb->position) + static_cast<uint64_t>(n));
}

/* ---- text lines ---- */

// A line of a C stream without its line end; NULs dropped, a CR before the end removed.
int read_raw_line(FILE* fp, std::string* line) {
  line->clear();
  int c;
  // Tells an empty line from the end of the file: a lone newline gives an empty line and 0, no
  // character at all gives end of file. A last line without a newline is still returned.
  bool any = false;
  while ((c = getc(fp)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c != '\0') line->push_back(static_cast<char>(c));
  }
  if (c == EOF && ferror(fp)) return CFI__ERRNO(errno);
  if (!any) return CFI__IER_EOF;
  // Only a CR directly before the newline goes: "ab\r\n" gives "ab", but a file that ends in
  // "ab\r" keeps its CR.
  if (c == '\n' && !line->empty() && line->back() == '\r') line->pop_back();
  return 0;
}

// The user's character locale, as the environment names it now. Making one loads the locale's
// files, which for a file read line by line cost more than the reading: it is kept for the
// settings of the variables that choose it and made again when any of them changes. Null when
// not even the C locale can be made.
locale_t user_locale() {
  static locale_t made = static_cast<locale_t>(0);
  static std::string made_for;
  std::string key;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LOCPATH"}) {
    const char* value = std::getenv(name);
    key += value != nullptr ? '=' : '-';  // unset differs from empty
    if (value != nullptr) key += value;
    // An environment value cannot contain a NUL, so using it as separator keeps different settings
    // from building the same key.
    key += '\0';
  }
  if (made != static_cast<locale_t>(0) && key == made_for) return made;
  // An empty locale name makes newlocale consult the environment; the C locale is the fallback
  // when the named one cannot be loaded.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0))
    loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return loc;
  // The old locale goes only after its replacement exists. A UserLocale still in force would be
  // left with a freed handle, so these scopes must not be nested across a change of the
  // environment.
  if (made != static_cast<locale_t>(0)) freelocale(made);
  made = loc;
  made_for = std::move(key);
  return made;
}

// The user's locale, for format 6 only; the process's locale is never changed.
class UserLocale {
 public:
  // uselocale acts on the calling thread only. If user_locale gives null, the call changes nothing
  // and just returns the current locale, which the destructor then sets again.
  UserLocale() : old_(uselocale(user_locale())) {}
  ~UserLocale() { uselocale(old_); }
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;

 private:
  locale_t old_;
};

// Keeps the characters of text that convert in the user's locale; false at the first that
// does not (text is cut there).
bool locale_valid_prefix(std::string* text) {
  UserLocale scope;
  mbstate_t st{};
  size_t i = 0;
  while (i < text->size()) {
    wchar_t wc;
    size_t r = mbrtowc(&wc, text->data() + i, text->size() - i, &st);
    // The two values stand for an invalid sequence and for one that breaks off at the end of the
    // text; both cut the text before that character.
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
      text->resize(i);
      return false;
    }
    // mbrtowc returns 0 for a NUL character, so one byte is stepped over by hand; otherwise the
    // loop would not advance.
    i += r == 0 ? 1 : r;
  }
  return true;
}

// A failure held on the channel, which every transfer returns first.
int held_failure(const FM_file_control_s* cb) {
  // End of file is left out, so a text or counted read after it asks the stream again instead of
  // failing at once.
  return cb->last_status < 0 && cb->last_status != CFI__IER_EOF ? cb->last_status : 0;
}

int read_text_line(FM_file_control_s* cb, std::string* line) {
  CFI__stream_s* s = stream_of(cb);
  if (s->fp == nullptr) return kNotOpen;
  if (int held = held_failure(cb)) return held;
  int ier = read_raw_line(s->fp, line);
  // End of file is returned without being held; other stream errors are held on the channel.
  if (ier < 0) return ier == CFI__IER_EOF ? ier : fail(cb, ier);
  // The line keeps its convertible part when -2 is returned, so a caller may still deliver it, as
  // fm1110 does.
  if (cb->format == CFI__FMT_LOCALE_TEXT && !locale_valid_prefix(line)) return -2;
  return 0;
}

// For a page break, text and n are not looked at, so callers may pass null and 0.
int write_text(FM_file_control_s* cb, const char* text, size_t n, bool page_break) {
  CFI__stream_s* s = stream_of(cb);
  if (s->fp == nullptr) return kNotOpen;
  if (int held = held_failure(cb)) return held;
  std::string out;
  if (page_break) {
    out = "\f\n";
  } else {
    out.reserve(n + 1);
    for (size_t i = 0; i < n; ++i)
      if (text[i] != '\0') out.push_back(text[i]);
    // The result is ignored on purpose of the call's contract here: a line with a character the
    // locale cannot convert is written up to that character and still succeeds.
    if (cb->format == CFI__FMT_LOCALE_TEXT) locale_valid_prefix(&out);
    out.push_back('\n');
  }
  if (fwrite(out.data(), 1, out.size(), s->fp) != out.size()) return fail(cb, CFI__ERRNO(errno));
  return 0;
}

// A locale line as the code points a text holds; false when a character does not convert or
// lies beyond the basic plane, which texts cannot hold.
bool locale_to_codes(const std::string& line, std::vector<unsigned>* codes) {
  UserLocale scope;
  mbstate_t st{};
  size_t i = 0;
  while (i < line.size()) {
    wchar_t wc;
    const size_t r = mbrtowc(&wc, line.data() + i, line.size() - i, &st);
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) return false;
    if (r == 0) {
      ++i;
      continue;
    }
    if (static_cast<uint32_t>(wc) > 0xFFFF) return false;
    codes->push_back(static_cast<unsigned>(wc));
    i += r;
  }
  // The array is handed on without a length, so this zero marks its end; it also makes data()
  // valid for an empty line.
  codes->push_back(0);
  return true;
}

// A text's characters in the user's locale, up to the first one the locale lacks. False when
// no UTF-8 conversion is available to read the text.
bool text_to_locale(const char* utf8, std::string* out) {
  // Goes through wide characters because only one locale can be in force at a time: UTF-8 is
  // decoded under this one, then the result is encoded under the user's.
  locale_t u8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (u8 == static_cast<locale_t>(0)) return false;
  std::vector<wchar_t> wide;
  {
    const locale_t old = uselocale(u8);
    mbstate_t st{};
    const size_t len = strlen(utf8);
    size_t i = 0;
    while (i < len) {
      wchar_t wc;
      const size_t r = mbrtowc(&wc, utf8 + i, len - i, &st);
      // Malformed UTF-8 ends the decoding quietly; the characters before it are still converted
      // and the function returns true.
      if (r == 0 || r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) break;
      wide.push_back(wc);
      i += r;
    }
    // The previous locale is set again before u8 is freed, since a locale in use must not be
    // freed.
    uselocale(old);
  }
  freelocale(u8);
  UserLocale scope;
  mbstate_t st{};
  char mb[MB_LEN_MAX];
  for (wchar_t wc : wide) {
    const size_t r = wcrtomb(mb, wc, &st);
    if (r == static_cast<size_t>(-1)) break;
    out->append(mb, r);
  }
  return true;
}

bool text_format(int format) { return format == CFI__FMT_TEXT || format == CFI__FMT_LOCALE_TEXT; }

/* ---- counted records ---- */

int read_counted(FM_file_control_s* cb, int* length, char* buffer) {
  CFI__stream_s* s = stream_of(cb);
  if (s->fp == nullptr) return kNotOpen;
  if (int held = held_failure(cb)) return held;
  // With a fixed record length there is no prefix. No bytes at all mean end of file, some but not
  // enough mean an unexpected one.
  if (s->record_length > 0) {
    size_t got = fread(buffer, 1, static_cast<size_t>(s->record_length), s->fp);
    if (got == 0) return ferror(s->fp) ? fail(cb, CFI__ERRNO(errno)) : CFI__IER_EOF;
    if (got < static_cast<size_t>(s->record_length)) return CFI__IER_UNEXPECTED_EOF;
    *length = s->record_length;
    return 0;
  }
  // Otherwise a record starts with its length as four decimal digits: "0012" is followed by 12
  // bytes. Fewer than four characters, or one that is not a digit, gives -38.
  char digits[4];
  size_t got = fread(digits, 1, 4, s->fp);
  if (got == 0) return ferror(s->fp) ? fail(cb, CFI__ERRNO(errno)) : CFI__IER_EOF;
  if (got < 4) return -38;
  int len = 0;
  for (char d : digits) {
    if (d < '0' || d > '9') return -38;
    len = len * 10 + (d - '0');
  }
  // A negative text_record_length means no limit, while zero takes no bytes at all.
  const int limit = cb->text_record_length >= 0 ? cb->text_record_length : len;
  const int take = std::min(len, limit);
  if (take > 0 && fread(buffer, 1, static_cast<size_t>(take), s->fp) != static_cast<size_t>(take))
    return CFI__IER_UNEXPECTED_EOF;
  // The part beyond the limit is read and dropped so the stream stands at the next prefix. A
  // record of 100 with a limit of 80 delivers 80 and discards 20.
  for (int rest = len - take; rest > 0; --rest)
    if (getc(s->fp) == EOF) return CFI__IER_UNEXPECTED_EOF;
  *length = take;
  return 0;
}

int write_counted(FM_file_control_s* cb, const char* record, int n) {
  CFI__stream_s* s = stream_of(cb);
  if (s->fp == nullptr) return kNotOpen;
  if (int held = held_failure(cb)) return held;
  if (n < 0) return -121;
  if (s->record_length > 0) {
    // A fixed record has its full size whatever n is: with a length of 80, 50 bytes are followed
    // by 30 zeros and 100 bytes are cut to 80.
    std::string out(static_cast<size_t>(s->record_length), '\0');
    memcpy(out.data(), record, std::min(n, s->record_length));
    if (fwrite(out.data(), 1, out.size(), s->fp) != out.size()) return fail(cb, CFI__ERRNO(errno));
    return 0;
  }
  // Four digits cannot express a longer record. The fifth array element is for snprintf's NUL,
  // which is not written to the file.
  if (n > 9999) return -121;
  char digits[5];
  snprintf(digits, sizeof digits, "%04d", n);
  if (fwrite(digits, 1, 4, s->fp) != 4) return fail(cb, CFI__ERRNO(errno));
  if (n > 0 && fwrite(record, 1, static_cast<size_t>(n), s->fp) != static_cast<size_t>(n))
    return fail(cb, CFI__ERRNO(errno));
  return 0;
}

/* ---- record channels ---- */

int record_transfer(int chan, int record, int n, void* buffer, bool writing) {
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_RECORD);
  if (cb == nullptr) return kNotOpen;
  // Unlike binary reads, a held end of file does not stop a record transfer, as each call names
  // its own place.
  if (cb->last_status < 0 && cb->last_status != CFI__IER_EOF) return cb->last_status;
  if (record < 0 || n < 0) return -121;
  // Records are 512 bytes apart, but n may span several: record 3 with n 700 covers bytes 1536 to
  // 2235. The multiple of 512 is what transfer_write and transfer_read require.
  const uint64_t at = static_cast<uint64_t>(record) * 512;
  if (at + static_cast<uint64_t>(n) > UINT32_MAX) return -143;
  if (writing) {
    int ier = transfer_write(cb, at, static_cast<const char*>(buffer), static_cast<size_t>(n));
    if (ier < 0) return fail(cb, ier);
    if (at + n > cb->file_size) cb->file_size = static_cast<uint32_t>(at + n);
    cb->position = static_cast<uint32_t>(at + n);
    // Success is the byte count here, not 0.
    return n;
  }
  size_t got = 0;
  int ier = transfer_read(cb, at, static_cast<char*>(buffer), static_cast<size_t>(n), &got);
  if (ier < 0) return fail(cb, ier);
  cb->position = static_cast<uint32_t>(at + got);
  // Only a read that gets nothing is an end of file; one that gets less than n returns the smaller
  // count. Neither is held on the channel.
  if (got == 0 && n > 0) return CFI__IER_EOF;
  return static_cast<int>(got);
}

// The status carries both results: the channel number on success, a status converted from the
// public code on failure.
void open_by_reference(const FSPEC* name, int mode, int type, int format, int reclen, int* status) {
  std::string n;
  const int ier = CFI__given_string(name, &n);
  if (ier != 0) {
    *status = ier;
    return;
  }
  int chan = -1;
  // Only counted files use reclen; for the other formats it is ignored.
  int code = format == CFI__FMT_COUNTED ? CFI_open_record_file(n.c_str(), mode, type, reclen, &chan)
                                        : CFI_open_file(n.c_str(), mode, type, format, &chan);
  *status = code == 0 ? chan : CFI__status_of_public(code);
}

}  // namespace

int CFI__flush(FM_file_control_s* cb) {
  // The other formats do not go through the write-back buffer, so there is nothing to write for
  // them.
  if (cb->format != CFI__FMT_BINARY) return 0;
  return flush(cb);
}

extern "C" {

/* ---- binary transfers ---- */

void fm1103(const int* chan, const int* n, void* buffer, int* status) {
  *status = read_bytes(*chan, *n, buffer);
}
// The count is rounded up to a multiple of 4, so the caller's buffer needs room for the rounded
// size: a count of 5 stores 8 bytes.
void fm1100(const int* chan, const int* n, void* buffer, int* status) {
  *status = read_bytes(*chan, round_to(*n, 4), buffer);
}
void fm1100a(const int* chan, const int* n, void* buffer, int* status) {
  *status = read_bytes(*chan, round_to(*n, 2), buffer);
}
// The count is in four-byte items, so 10 moves 40 bytes. The variants below differ only in the
// item size.
void fm1101(const int* chan, const int* n, void* buffer, int* status) {
  *status = read_bytes(*chan, times(*n, 4), buffer);
}
void fm1104(const int* chan, const int* n, void* buffer, int* status) {
  *status = read_bytes(*chan, times(*n, 4), buffer);
}
void fm1106(const int* chan, const int* n, void* buffer, int* status) {
  *status = read_bytes(*chan, times(*n, 4), buffer);
}
void fm1102(const int* chan, const int* n, void* buffer, int* status) {
  *status = read_bytes(*chan, times(*n, 8), buffer);
}
void fm1107(const int* chan, const int* n, void* buffer, int* status) {
  *status = read_bytes(*chan, times(*n, 2), buffer);
}

// Reads up to n bytes and returns the number read. At position 900 of a 1000-byte file, a request
// for 200 gives 100, and the next one gives end of file.
void fm1109(const int* chan, const int* n, void* buffer, int* status) {
  FM_file_control_s* cb = open_channel(*chan, CFI__FMT_BINARY);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  if (cb->last_status < 0) {
    *status = cb->last_status;
    return;
  }
  int64_t want = *n;
  const int64_t left = static_cast<int64_t>(cb->file_size) - cb->position;
  if (want > left) {
    // Nothing is left, so the end of file is held as binary_read would hold it; a request for zero
    // bytes still succeeds.
    if (left <= 0 && want > 0) {
      cb->last_status = CFI__IER_EOF;
      *status = CFI__IER_EOF;
      return;
    }
    want = left;
  }
  int ier = binary_read(cb, want, static_cast<char*>(buffer));
  *status = ier < 0 ? ier : static_cast<int>(std::max<int64_t>(want, 0));
}

void fm1105a(const int* chan, FSPEC* string, int* status) {
  // The length on entry is the room the caller has; one the type cannot have would let the
  // characters run past the string, so nothing is read.
  if (string == nullptr || string->length > CFI_FSPEC_MAX_LENGTH) {
    *status = string == nullptr ? -121 : -37;
    return;
  }
  FM_file_control_s* cb = open_channel(*chan, CFI__FMT_BINARY);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  int32_t len = 0;
  // The string is stored as a four-byte length in the machine's own byte order, followed by its
  // characters.
  int ier = binary_read(cb, 4, reinterpret_cast<char*>(&len));
  if (ier < 0) {
    *status = ier;
    return;
  }
  if (len < 0) {
    *status = -162;
    return;
  }
  // A longer stored string is cut to the caller's room, and the position is left right after the
  // characters taken: with 100 stored and room for 40, it stands after the 40th.
  const uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(len), string->length);
  ier = binary_read(cb, take, string->text);
  if (ier == CFI__IER_EOF) {
    // The length promised characters the file does not have, so this is more than a plain end of
    // file. It is assigned directly because binary_read has already set last_status and fail would
    // keep that value.
    cb->last_status = CFI__IER_UNEXPECTED_EOF;
    *status = CFI__IER_UNEXPECTED_EOF;
    return;
  }
  if (ier < 0) {
    *status = ier;
    return;
  }
  string->length = take;
  // A string that fills the text array has no terminator, so callers must go by length.
  if (take < sizeof string->text) string->text[take] = '\0';
  *status = 0;
}

void fm1203(const int* chan, const int* n, const void* buffer, int* status) {
  *status = write_bytes(*chan, *n, buffer);
}
// Rounding up also reads past n in the caller's buffer: a count of 5 writes 8 bytes, which must
// all be readable.
void fm1200(const int* chan, const int* n, const void* buffer, int* status) {
  *status = write_bytes(*chan, round_to(*n, 4), buffer);
}
void fm1200a(const int* chan, const int* n, const void* buffer, int* status) {
  *status = write_bytes(*chan, round_to(*n, 2), buffer);
}
void fm1201(const int* chan, const int* n, const void* buffer, int* status) {
  *status = write_bytes(*chan, times(*n, 4), buffer);
}
void fm1204(const int* chan, const int* n, const void* buffer, int* status) {
  *status = write_bytes(*chan, times(*n, 4), buffer);
}
void fm1206(const int* chan, const int* n, const void* buffer, int* status) {
  *status = write_bytes(*chan, times(*n, 4), buffer);
}
void fm1202(const int* chan, const int* n, const void* buffer, int* status) {
  *status = write_bytes(*chan, times(*n, 8), buffer);
}
void fm1207(const int* chan, const int* n, const void* buffer, int* status) {
  *status = write_bytes(*chan, times(*n, 2), buffer);
}

void fm1205(const int* chan, const FSPEC* string, int* status) {
  std::string text;
  const int ier = CFI__given_string(string, &text);
  if (ier != 0) {
    *status = ier;
    return;
  }
  const uint32_t len = static_cast<uint32_t>(text.size());
  // Starts as zeros, which supply the padding: "abcde" is written as 4 bytes of length, 5
  // characters and 3 zeros, 12 bytes in all. The last 4 bytes leave room to round up the longest
  // string.
  char out[4 + CFI_FSPEC_MAX_LENGTH + 4] = {};
  memcpy(out, &len, 4);
  memcpy(out + 4, text.data(), len);
  *status = write_bytes(*chan, 4 + round_to(static_cast<int>(len), 4), out);
}

void fm1303(const int* chan, const int* n, int* status) { *status = skip_bytes(*chan, *n); }
// Rounds as fm1100 and fm1200 do, so a skip passes over the same number of bytes that they
// transfer for the same count.
void fm1300(const int* chan, const int* n, int* status) {
  *status = skip_bytes(*chan, round_to(*n, 4));
}
void fm1300a(const int* chan, const int* n, int* status) {
  *status = skip_bytes(*chan, round_to(*n, 2));
}
void fm1301(const int* chan, const int* n, int* status) {
  *status = skip_bytes(*chan, times(*n, 4));
}
void fm1302(const int* chan, const int* n, int* status) {
  *status = skip_bytes(*chan, times(*n, 8));
}
void fm1307(const int* chan, const int* n, int* status) {
  *status = skip_bytes(*chan, times(*n, 2));
}

/* ---- positions ---- */

void fm1310a(const int* chan, int* position, int* status) {
  FM_file_control_s* cb = open_channel(*chan, 0);
  *position = 0;
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  // A held end of file also makes this fail, with the position given as 0.
  if (cb->last_status < 0) {
    *status = cb->last_status;
    return;
  }
  CFI__stream_s* s = stream_of(cb);
  switch (cb->format) {
    case CFI__FMT_BINARY:
    case CFI__FMT_RECORD:
      *position = static_cast<int>(cb->position);
      *status = 0;
      return;
    case CFI__FMT_DIRECTORY:
      *status = kNotOpen;
      return;
    default: {
      long at = s->fp != nullptr ? ftell(s->fp) : -1;
      if (at < 0) {
        *status = s->fp != nullptr ? CFI__ERRNO(errno) : kNotOpen;
        return;
      }
      // For fixed-length records the position is a record number: byte 240 with a length of 80 is
      // record 3. fm1311a multiplies it back.
      if (cb->format == CFI__FMT_COUNTED && s->record_length > 0) at /= s->record_length;
      *position = static_cast<int>(at);
      *status = 0;
    }
  }
}

void fm1311a(const int* chan, const int* position, int* status) {
  FM_file_control_s* cb = open_channel(*chan, 0);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  // A held end of file is let through, because repositioning is how it is cleared.
  if (cb->last_status < 0 && cb->last_status != CFI__IER_EOF) {
    *status = cb->last_status;
    return;
  }
  // A refused argument fails this call alone: only the file's own failures are held.
  if (*position < 0) {
    *status = -121;
    return;
  }
  CFI__stream_s* s = stream_of(cb);
  int ier;
  if (cb->format == CFI__FMT_BINARY) {
    ier = binary_set_position(cb, static_cast<uint32_t>(*position));
  } else if (cb->format == CFI__FMT_RECORD || cb->format == CFI__FMT_DIRECTORY) {
    ier = kNotOpen;
  } else {
    int64_t at = *position;
    if (cb->format == CFI__FMT_COUNTED && s->record_length > 0) at *= s->record_length;
    ier = s->fp != nullptr && fseek(s->fp, static_cast<long>(at), SEEK_SET) == 0
              ? 0
              : CFI__ERRNO(errno);
  }
  // Success clears a held end of file, so reading can go on from the new place.
  cb->last_status = ier < 0 ? ier : 0;
  *status = ier;
}

// Splits the position into block and byte: 1300 becomes 2 and 276. On failure fm1310a leaves 0, so
// both parts are 0.
void fm1310(const int* chan, int pair[2], int* status) {
  int position = 0;
  fm1310a(chan, &position, status);
  pair[0] = position / 512;
  pair[1] = position % 512;
}

void fm1311(const int* chan, const int pair[2], int* status) {
  // Only the 64-bit sum is checked, so 2 and 276 or 3 and -236 both give 1300.
  const int64_t p = static_cast<int64_t>(pair[0]) * 512 + pair[1];
  if (p < 0 || p > INT_MAX) {
    *status = -121;
    return;
  }
  const int position = static_cast<int>(p);
  fm1311a(chan, &position, status);
}

void fm1320(const int* chan, int* status) {
  // When the call is disabled, *status keeps whatever the caller had in it.
  if (CFI__debug_disables(1320)) return;
  FM_file_control_s* cb = open_channel(*chan, 0);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  // Refused here with a code of its own, before fm1311a could record a failure on the channel.
  if (cb->format == CFI__FMT_RECORD || cb->format == CFI__FMT_DIRECTORY) {
    *status = -123;
    return;
  }
  const int zero = 0;
  fm1311a(chan, &zero, status);
}

/* ---- text ---- */

void fm1110(const int* chan, int* length, char* buffer, int* status) {
  FM_file_control_s* cb = open_channel(*chan, 0);
  if (cb == nullptr || !text_format(cb->format)) {
    *status = kNotOpen;
    return;
  }
  std::string line;
  int ier = read_text_line(cb, &line);
  // A locale line that was cut at a bad character is not treated as lost: its convertible part is
  // delivered together with status -2.
  if (ier < 0 && !(ier == -2 && cb->format == CFI__FMT_LOCALE_TEXT)) {
    *length = 0;
    buffer[0] = '\0';
    *status = ier;
    return;
  }
  // The buffer must hold one byte more than this limit for the NUL. The rest of a longer line is
  // dropped, and the next read starts on the next line.
  const size_t limit =
      cb->text_record_length > 0 ? static_cast<size_t>(cb->text_record_length) : 132;
  if (line.size() > limit) line.resize(limit);
  memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = '\0';
  *length = static_cast<int>(line.size());
  *status = ier;
}

void fm1210(const int* chan, const int* n, const char* text, int* status) {
  FM_file_control_s* cb = open_channel(*chan, 0);
  if (cb == nullptr || !text_format(cb->format)) {
    *status = kNotOpen;
    return;
  }
  // A count of -1 asks for a page break, as fm1211 does; other negative counts are refused.
  if (*n == -1) {
    *status = write_text(cb, nullptr, 0, true);
    return;
  }
  *status = *n < 0 ? -121 : write_text(cb, text, static_cast<size_t>(*n), false);
}

void fm1211(const int* chan, int* status) {
  FM_file_control_s* cb = open_channel(*chan, 0);
  if (cb == nullptr || !text_format(cb->format)) {
    *status = kNotOpen;
    return;
  }
  *status = write_text(cb, nullptr, 0, true);
}

int CFI_read_line(int chan, char** line) {
  if (line == nullptr) return CFI_err_bad_parameter;
  *line = nullptr;
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_TEXT);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  std::string text;
  int ier = read_text_line(cb, &text);
  // *line stays null on failure. Unlike fm1110, this sets no limit on the length of the line.
  if (ier < 0) return CFI__PUBLIC(ier);
  *line = SM_string_ncopy(text.data(), static_cast<int>(text.size()));
  return 0;
}

int CFI_write_line(int chan, const char* line) {
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_TEXT);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  if (line == nullptr) line = "";
  return CFI__PUBLIC(write_text(cb, line, strlen(line), false));
}

/* ---- texts ---- */

int CFI_read_iti_line(int chan, TEXT_s** text) {
  if (text == nullptr) return CFI_err_bad_parameter;
  *text = nullptr;
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_LOCALE_TEXT);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  std::string line;
  const int ier = read_text_line(cb, &line);
  // A line with an unconvertible character is refused as a whole here, not returned cut.
  if (ier == -2) return CFI_ERROR_BASE + 198;
  if (ier < 0) return CFI__PUBLIC(ier);
  std::vector<unsigned> codes;
  if (!locale_to_codes(line, &codes)) return CFI_ERROR_BASE + 198;
  TEXT_cs_unicode_to_utf8(codes.data(), text);
  return 0;
}

int CFI_write_iti_line(int chan, TEXT_s* text) {
  if (text == nullptr) return CFI_err_bad_parameter;
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_LOCALE_TEXT);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  std::string out;
  // Characters from the first one the locale lacks are left out and the shortened line is still
  // written; only a missing UTF-8 locale gives this error.
  if (!text_to_locale(TEXT_to_utf8(text), &out)) return CFI_ERROR_BASE + 198;
  return CFI__PUBLIC(write_text(cb, out.data(), out.size(), false));
}

int CFI_read_iti_chars(int chan, int n, TEXT_s** text, int* count) {
  if (text == nullptr || count == nullptr) return CFI_err_bad_parameter;
  *text = nullptr;
  if (n < 0) return CFI_err_bad_parameter;
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_BINARY);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  // n counts UTF-8 bytes, stored padded to a multiple of 4: for n 5, 8 bytes are read and the last
  // 3 dropped. The text also ends at the first NUL, because it is made from a C string.
  const int64_t padded = round_to(n, 4);
  std::string bytes(static_cast<size_t>(padded) + 1, '\0');
  const int ier = binary_read(cb, padded, bytes.data());
  if (ier < 0) return CFI__PUBLIC(ier);
  bytes.resize(static_cast<size_t>(n));
  TEXT_s* made = nullptr;
  if (!TEXT_create_string_quiet(&made, bytes.c_str()) || made == nullptr)
    return CFI_ERROR_BASE + 198;
  *text = made;
  *count = 0;
  return 0;
}

int CFI_write_iti_chars(int chan, int n, TEXT_s* text) {
  if (text == nullptr || n < 0) return CFI_err_bad_parameter;
  FM_file_control_s* cb = open_channel(chan, CFI__FMT_BINARY);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  const char* utf8 = TEXT_to_utf8(text);
  // Bytes past the text's end are written as zeros, never read from beyond it.
  std::string bytes(static_cast<size_t>(round_to(n, 4)), '\0');
  // Copies up to the padded size: "abc" with n 10 gives 3 characters and 9 zeros. If the text is
  // longer than n, the padding holds its next bytes, which CFI_read_iti_chars drops.
  memcpy(bytes.data(), utf8, std::min(bytes.size(), strlen(utf8)));
  return CFI__PUBLIC(binary_write(cb, static_cast<int64_t>(bytes.size()), bytes.data()));
}

/* ---- record and counted-record channels ---- */

void fm1120(const int* chan, const int* record, const int* n, void* buffer, int* status) {
  *status = record_transfer(*chan, *record, *n, buffer, false);
}
// The const is cast away only to share record_transfer, which just reads the buffer when writing
// is true.
void fm1220(const int* chan, const int* record, const int* n, const void* buffer, int* status) {
  *status = record_transfer(*chan, *record, *n, const_cast<void*>(buffer), true);
}
void fm1221(const int* chan, const int* record, const int* n, const void* buffer, int* status) {
  *status = record_transfer(*chan, *record, *n, const_cast<void*>(buffer), true);
}

void fm1130(const int* chan, int* length, void* buffer, int* status) {
  FM_file_control_s* cb = open_channel(*chan, CFI__FMT_COUNTED);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  *length = 0;
  *status = read_counted(cb, length, static_cast<char*>(buffer));
}

void fm1230(const int* chan, const void* record, const int* n, int* status) {
  FM_file_control_s* cb = open_channel(*chan, CFI__FMT_COUNTED);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  *status = write_counted(cb, static_cast<const char*>(record), *n);
}

/* ---- opens and closes by reference ---- */

void fm1000(const FSPEC* name, const int* mode, const int* type, int* status) {
  open_by_reference(name, *mode, *type, 1, 0, status);
}
void fm1010(const FSPEC* name, const int* mode, const int* type, int* status) {
  open_by_reference(name, *mode, *type, 2, 0, status);
}
void fm1020(const FSPEC* name, const int* mode, const int* type, int* status) {
  open_by_reference(name, *mode, *type, 3, 0, status);
}
void fm1030(const FSPEC* name, const int* mode, const int* type, const int* reclen, int* status) {
  open_by_reference(name, *mode, *type, CFI__FMT_COUNTED, *reclen, status);
}

void fm1400(int* chan, const int* disposition, int* status) {
  *status = CFI__status_of_public(CFI_close_file(chan, *disposition));
}

/* ---- channel-wide operations ---- */

void fm1410(void) {
  for (int i = 0; i < CFI__channel_count(); ++i) {
    FM_file_control_s* cb = CFI__find_channel(i);
    // Channels marked by fm1420 are passed over and stay open; numbers without a channel give
    // null.
    if (cb != nullptr && (cb->flags & CFI__CHAN_MARKED) == 0) {
      CFI__close_channel(cb, 1);
      CFI__converted_close(i, 1, false);
    }
  }
}

void fm1420(const int* chan, int* status) {
  if (CFI__debug_disables(1420)) return;
  FM_file_control_s* cb = open_channel(*chan, 0);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  cb->flags |= CFI__CHAN_MARKED;
  *status = 0;
}

void fm1430(const int* chan, const int* records, int* status) {
  if (CFI__debug_disables(1430)) return;
  FM_file_control_s* cb = open_channel(*chan, CFI__FMT_BINARY);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  // The buffer can be enlarged only while the file itself stands at 0, so a channel whose last
  // transfer failed with an unknown position is refused too.
  if (cb->underlying_position != 0) {
    *status = -123;
    return;
  }
  // From 1 to 16 blocks of 512 bytes, so the buffer is at most 8192 bytes.
  if (*records < 1 || *records > 8192 / 512) {
    *status = -121;
    return;
  }
  const int size = *records * 512;
  *status = 0;
  // The buffer only grows; asking for the present size or less succeeds and changes nothing.
  if (size <= cb->buffer_size) return;
  int ier = flush(cb);
  if (ier < 0) {
    *status = ier;
    return;
  }
  char* fresh = static_cast<char*>(SM_alloc_persistent(static_cast<size_t>(size)));
  // Taken as distances before the old buffer is freed, because the pointers behind them become
  // invalid. The pointers and the size below must all be changed together.
  const uint64_t valid = valid_bytes(cb);
  const uint64_t cur = cursor_of(cb);
  memcpy(fresh, cb->buffer_start, valid);
  SM_free(cb->buffer_start);
  cb->buffer_start = fresh;
  cb->buffer_end = fresh + valid;
  cb->buffer_cursor = fresh + cur;
  cb->buffer_limit = fresh + size;
  cb->buffer_size = size;
}

// The room needed at value depends on the code: one int for most, six ints for code 9 and a whole
// FSPEC for code 10.
void fm1440(const int* chan, const int* code, int* value, int* status) {
  FM_file_control_s* cb = open_channel(*chan, 0);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  *status = 0;
  switch (*code) {
    case 1:
      *value = cb->file_type;
      break;
    case 2:
      *value = cb->organisation;
      break;
    // Reading the held status does not clear it, and this call works even while a failure is held.
    case 5:
      *value = cb->last_status;
      break;
    case 6:
      *value = static_cast<int>(cb->file_size);
      break;
    case 7:
      *value = cb->record_length;
      break;
    case 8:
      *value = cb->text_record_length;
      break;
    case 9: {
      // Fills date and time in pairs: value[0] and value[1] for created, the next two for
      // modified, the last two for accessed.
      const CFI_date_t d[3] = {cb->created, cb->modified, cb->accessed};
      for (int i = 0; i < 3; ++i) {
        value[2 * i] = static_cast<int>(d[i].date);
        value[2 * i + 1] = static_cast<int>(d[i].time);
      }
      break;
    }
    case 10: {
      auto* out = reinterpret_cast<FSPEC*>(value);
      const char* name = cb->name != nullptr ? cb->name : "";
      const size_t n = std::min<size_t>(strlen(name), CFI_FSPEC_MAX_LENGTH);
      memcpy(out->text, name, n);
      out->text[n] = '\0';
      out->length = static_cast<uint32_t>(n);
      break;
    }
    case 13:
      *status = CFI__part_file_machine(*chan, value);
      break;
    case 14:
      *status = CFI__part_file_version(*chan, value);
      break;
    default:
      *status = -121;
      break;
  }
}

void fm1441(const int* chan, const int* code, const int* value, int* status) {
  if (CFI__debug_disables(1441)) return;
  FM_file_control_s* cb = open_channel(*chan, 0);
  if (cb == nullptr) {
    *status = kNotOpen;
    return;
  }
  *status = 0;
  switch (*code) {
    case 5:
      // Writing 0 lifts a held failure so that transfers run again; a negative value makes the
      // following ones return it.
      cb->last_status = *value;
      break;
    case 8:
      // Zero and negative values differ by format: fm1110 falls back to 132 for both, while a
      // counted read takes negative as no limit and zero as no bytes.
      cb->text_record_length = *value;
      break;
    default:
      *status = -121;
      break;
  }
}

}  // extern "C"
