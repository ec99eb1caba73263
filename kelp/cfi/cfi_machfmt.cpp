/*
 * Lets a file from one kind of machine be used on another, in three separate ways. Opening or
 * closing a machine-dependent file type runs an external converter over the whole file when
 * ZRII_MACHINE_FORMAT names a machine with another representation; the open leaves a record in a
 * shared list, keyed by channel, and the close takes it out. Header calls probe the header for its
 * machine, set the current conversion to suit, move the fields, then put the channel position and
 * conversion back. The transfers whose names end in u convert the caller's buffer around an
 * ordinary read or write.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/cfi/cfi_spawn_private.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

/* The machine that the converting transfers exchange with: big-endian IEEE. */
constexpr int kExchangeMachine = 4;
// Bytes a header text occupies after its two-byte length, so the description at 32 ends at 32 + 2
// + 132 = 166, where the customer text begins.
constexpr int kTextRoom = 132;
constexpr int kMinimumHeaderLength = 269;

// What a close needs to finish the work of an open. For a read it owns a private directory and the
// copy in it, both to be deleted; for a write it names the user's own file, which is only
// converted.
struct Conversion {
  int chan;
  int type;
  int direction; /* 1 convert back at close, 0 delete the converted copy */
  int mode;
  std::string file; /* the file itself (direction 1) */
  std::string copy; /* the converted copy and its private directory (direction 0) */
  std::string copy_dir;
};
std::list<Conversion> conversions; /* newest first */

// The digit for the converter's FILET switch. 0 also marks a type that is never converted, so a
// new machine-dependent type has to be listed here.
int digit_of_type(int type) {
  switch (type) {
    case 21:
      return 1;
    case 86:
      return 2;
    case 26:
      return 3;
    case 95:
      return 4;
    case 97:
      return 5;
    default:
      return 0;
  }
}

// The first machine whose tag begins with name, compared over the shorter length; -182 for none.
int machine_of_tag(const char* name, size_t length) {
  // Comparing zero bytes would match the first tag, so an empty name is refused before the loop.
  if (length == 0) return -182;
  for (int m = 0; m < MACH_machine_count; ++m) {
    const char* tag = MACH__ask_machine_tag(m);
    if (tag == nullptr) continue;
    // A short name matches as a prefix and a long one counts only up to four characters: "IBM
    // EXTRA" is compared as "IBM ".
    const size_t n = std::min<size_t>(length, 4);
    if (memcmp(tag, name, n) == 0) return m;
  }
  return -182;
}

// Compares what shapes the bytes of a file, not the machine numbers, so two different machines
// with equal formats need no converter run.
bool same_representation(int machine) {
  const MACH_representation_s* a = MACH_ask_machine_representation(machine);
  const MACH_representation_s* b = MACH_ask_local_representation();
  return a->byte_order == b->byte_order && a->float_representation == b->float_representation &&
         a->double_representation == b->double_representation &&
         a->character_set == b->character_set;
}

// The tag as a switch value: its trailing blanks are no part of the name.
std::string local_tag() {
  std::string tag(MACH__ask_machine_tag(MACH_ask_local_machine()), 4);
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  return tag;
}

// As the start read it; a file interface used before its start reads it at the first open.
const char* machine_format() {
  const CFI__state_s& st = CFI__state();
  // The flag, not the string, tells whether the variable was read; an unset one leaves an empty
  // string, and testing that would translate it again at every open.
  if (!st.machine_format_read) return CFI__read_machine_format();
  return st.machine_format.empty() ? nullptr : st.machine_format.c_str();
}

// Runs the converter with the switches; each reaches it as one argument. Internal status.
int run_converter(const std::vector<std::pair<const char*, std::string>>& switches) {
  CFI__reset_arguments();
  for (const auto& [name, value] : switches) {
    if (value.empty())
      CFI_add_switch_argument(name, nullptr);
    else
      CFI_add_filename_switch_argument(name, value.c_str());
  }
  char* program = nullptr;
  int code = CFI_spawn_format_program_name("zr2mcon", 1, 0, &program);
  if (code != 0) {
    if (program != nullptr) SM_free(program);
    // Public codes and internal statuses mirror each other around the base, 1020000: code 1020096
    // becomes -96, and the same subtraction turns it back.
    return CFI_ERROR_BASE - code;
  }
  int pid = 0, result = 0;
  const int ier = CFI__spawn(program, nullptr, &pid, &result);
  SM_free(program);
  // Done before the spawn status is looked at, so a child that did start is dropped on the failure
  // path too.
  if (pid > 0) CFI__forget_child(pid);
  if (ier < 0) return ier;
  // Success is a result of exactly 1; with another value the command line is logged and the caller
  // gets -96.
  if (result != 1) {
    ERROR_lprintf("CFI: the machine-format converter failed: %s\n",
                  CFI__spawn_command_line().c_str());
    return -96;
  }
  return 0;
}

// The copy goes first because rmdir needs an empty directory. Empty names are skipped, so a
// half-built record can be cleaned up as well.
void remove_copy(const Conversion& c) {
  if (!c.copy.empty()) unlink(c.copy.c_str());
  if (!c.copy_dir.empty()) rmdir(c.copy_dir.c_str());
}

// The resolved name of a file as an open would form it, with the type's extension.
int form_name(const char* name, int type, std::string* out) {
  char* out1 = nullptr;
  char* out2 = nullptr;
  int ier =
      CFI_udsetspec(name != nullptr ? name : "", type,
                    CFI_SPEC_ABSOLUTE | CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX, &out1, &out2);
  if (out2 != nullptr) SM_free(out2);
  if (ier >= 0 && out1 == nullptr) ier = -5;
  if (ier >= 0) *out = out1;
  if (out1 != nullptr) SM_free(out1);
  return ier < 0 ? ier : 0;
}

int open_binary(const char* name, int mode, int type, int* chan, std::string* resolved) {
  CFI_header_s h{};
  int ier = CFI__open(name, mode, type, CFI__FMT_BINARY, &h, chan);
  if (h.h_nam != nullptr) {
    if (resolved != nullptr) *resolved = h.h_nam;
    SM_free(h.h_nam);
  }
  return ier;
}

// Reading a file written for another machine: the converter writes a copy in the local
// representation into a private directory, and the copy is what the channel reads.
int open_converted_copy(const char* name, int type, const char* format, int* chan) {
  // The source is first opened as an ordinary read. This resolves its name and reports a file that
  // cannot be opened with the open's own status, before a directory is made or the converter
  // started.
  int probe = -1;
  std::string file;
  int ier = open_binary(name, 1, type, &probe, &file);
  if (ier < 0) return ier;
  if (FM_file_control_s* cb = CFI__find_channel(probe)) CFI__close_channel(cb, 0);
  if (file.empty()) return -5;

  const char* tmp = CFI_ask_temporary_directory();
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zrconvXXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real directory name from here
  // on.
  if (mkdtemp(templ.data()) == nullptr) return CFI__ERRNO(errno);
  Conversion c{};
  c.type = type;
  c.direction = 0;
  c.mode = 1;
  c.copy_dir = templ;
  std::string leaf;
  // ier carries through the steps below: the first failure skips the rest and ends in the one
  // cleanup, which removes the directory and the copy, if there is one.
  ier = CFI__unique_leaf(&leaf);
  if (ier >= 0) ier = form_name((c.copy_dir + "/" + leaf).c_str(), type, &c.copy);
  if (ier >= 0) {
    ier = run_converter({{"FILET", std::to_string(digit_of_type(type))},
                         {"BATCH", ""},
                         {"SOURCE", format},
                         {"DEST", local_tag()},
                         {"IN", file},
                         {"OUT", c.copy}});
  }
  if (ier >= 0) ier = open_binary(c.copy.c_str(), 1, type, chan, nullptr);
  if (ier < 0) {
    remove_copy(c);
    return ier;
  }
  c.chan = *chan;
  conversions.push_front(std::move(c));
  return 0;
}

/* ---- old-style header ---- */

bool valid_code(unsigned code) {
  // Valid codes are 0, the single bits 1 to 16, and 64 plus a machine number from 0 to 19. They
  // are below 256, so a nonzero code read in the wrong byte order is a multiple of 256 and cannot
  // pass for another valid one.
  return code == 0 || code == 1 || code == 2 || code == 4 || code == 8 || code == 16 ||
         (code >= 64 && code <= 83);
}

// Expects a code that passed valid_code. The small codes map to fixed machines, 0 to the local
// one, and the rest are the number plus 64: 79 gives 15.
int machine_of_code(unsigned code) {
  switch (code) {
    case 0:
      return MACH_ask_local_machine();
    case 1:
      return 9;
    case 2:
      return 2;
    case 4:
      return 10;
    case 8:
      return 4;
    case 16:
      return 7;
    default:
      return static_cast<int>(code) - 64;
  }
}

// Moves header bytes at absolute file positions, which shifts the channel's own position. The u16
// calls also run the bytes through the current conversion, so the right direction must be set
// before they are used.
class HeaderFile {
 public:
  HeaderFile(int chan, const FM_file_control_s* cb) : chan_(chan), cb_(cb) {}

  // Positions past the end would leave the channel with a held failure: never go there.
  bool fits(int at, int n) const {
    // Widened so that the sum is not limited to an int. A range may end exactly at the file size:
    // 302 + 2 fits in 304 bytes.
    return static_cast<uint64_t>(at) + static_cast<uint64_t>(n) <= cb_->file_size;
  }
  bool read(int at, void* buffer, int n) {
    if (!fits(at, n)) return false;
    int st = 0;
    fm1311a(&chan_, &at, &st);
    if (st < 0) return false;
    fm1103(&chan_, &n, buffer, &st);
    return st == 0;
  }
  bool write(int at, const void* buffer, int n) {
    if (!fits(at, n)) return false;
    int st = 0;
    fm1311a(&chan_, &at, &st);
    if (st < 0) return false;
    fm1203(&chan_, &n, buffer, &st);
    return st == 0;
  }
  bool read_u16(int at, uint16_t* value) {
    unsigned char b[2];
    if (!read(at, b, 2)) return false;
    MACH_convert_short(b);
    memcpy(value, b, 2);
    return true;
  }
  bool write_u16(int at, uint16_t value) {
    unsigned char b[2];
    memcpy(b, &value, 2);
    MACH_convert_short(b);
    return write(at, b, 2);
  }

 private:
  int chan_;
  const FM_file_control_s* cb_;
};

struct Probe {
  int version = 0;
  int machine = 0;
};

// Steps shared by every header access: magic and version, then, unless only the version is
// wanted, the machine code and the header length. Leaves the conversion set from the header's
// machine to the local one. Internal status.
int probe_header(HeaderFile& f, bool version_only, Probe* out) {
  // Bytes 0 and 1 hold the header length, 2 to 5 the magic and 8 and 9 the version. The length
  // stays raw until the machine is known.
  unsigned char head[10];
  if (!f.read(0, head, sizeof head)) return -181;
  if (memcmp(head + 2, "ZRII", 4) != 0) return -150;
  uint16_t version = 0;
  memcpy(&version, head + 8, 2);
  // A version written in the other byte order reads as a multiple of 256.
  if (version >= 256) version = static_cast<uint16_t>(version / 256);
  if (version < 11) return -183;
  out->version = version;
  if (version_only) return 0;
  unsigned char b[2];
  if (!f.read(28, b, 2)) return -181;
  uint16_t code = 0;
  memcpy(&code, b, 2);
  // The code itself reveals the byte order: 00 08 reads as 2048 on a little-endian machine, which
  // is no valid code, and swapped it is 8, machine 4.
  if (!valid_code(code)) code = static_cast<uint16_t>((code >> 8) | (code << 8));
  // A code that names no machine in either byte order leaves nothing to convert with; it is
  // the same "illegal format" a machine name that matches no machine gives.
  if (!valid_code(code)) return -182;
  out->machine = machine_of_code(code);
  MACH_set_conversion(MACH_ask_machine_representation(out->machine),
                      MACH_ask_local_representation());
  // Convertible only now that the conversion is set. The length is signed, so FF FF becomes -1 and
  // fails the minimum.
  unsigned char len[2] = {head[0], head[1]};
  MACH_convert_short(len);
  int16_t length = 0;
  memcpy(&length, len, 2);
  if (length < kMinimumHeaderLength) return -150;
  return 0;
}

// Takes 64 bits so that a signed length from a file and an unsigned one from a caller both keep
// their value; a huge one cannot turn negative and then look small.
bool text_length_valid(int64_t length) { return length >= 0 && length <= kTextRoom; }

// The length is checked before it serves as a byte count, because the buffer holds 132 characters.
// The output is filled only after the whole text has been read, so a failure leaves it alone.
int read_text(HeaderFile& f, int at, LINE* out) {
  uint16_t raw = 0;
  if (!f.read_u16(at, &raw)) return -181;
  const int16_t length = static_cast<int16_t>(raw);
  if (!text_length_valid(length)) return -143;
  char text[kTextRoom];
  if (length > 0 && !f.read(at + 2, text, length)) return -181;
  MACH_convert_chars(length, reinterpret_cast<unsigned char*>(text));
  memcpy(out->text, text, static_cast<size_t>(length));
  out->text[length] = '\0';
  out->length = static_cast<uint32_t>(length);
  return 0;
}

// The length must have passed text_length_valid, since the copy does not check it. The full 132
// bytes are written with zeros after the text, so nothing of a longer earlier text remains.
int write_text(HeaderFile& f, int at, const LINE& in) {
  unsigned char text[kTextRoom] = {};
  memcpy(text, in.text, in.length);
  MACH_convert_chars(static_cast<int>(in.length), text);
  if (!f.write_u16(at, static_cast<uint16_t>(in.length))) return -181;
  return f.write(at + 2, text, kTextRoom) ? 0 : -181;
}

// Sets a flag only once its field is in place, so after a failure h_flg tells what was read. Flags
// already set on entry are kept, so the caller should start with 0.
int read_fields(HeaderFile& f, int mask, const Probe& p, CFI_header_s* h) {
  if ((mask & CFI_HDR_MACHINE) != 0) {
    h->h_mch = p.machine;
    h->h_flg |= CFI_HDR_MACHINE;
  }
  if ((mask & CFI_HDR_STATUS) != 0) {
    uint16_t v = 0;
    if (!f.read_u16(30, &v)) return -181;
    h->h_sts = static_cast<int16_t>(v);
    h->h_flg |= CFI_HDR_STATUS;
  }
  if ((mask & CFI_HDR_DESCRIPTION) != 0) {
    int ier = read_text(f, 32, &h->h_dsc);
    if (ier < 0) return ier;
    h->h_flg |= CFI_HDR_DESCRIPTION;
  }
  if ((mask & CFI_HDR_CUSTOMER) != 0) {
    int ier = read_text(f, 166, &h->h_cus);
    if (ier < 0) return ier;
    h->h_flg |= CFI_HDR_CUSTOMER;
  }
  if ((mask & CFI_HDR_DATES) != 0) {
    uint16_t date = 0, time = 0;
    if (!f.read_u16(300, &date) || !f.read_u16(302, &time)) return -181;
    // A date of 0 means that none is recorded: the call succeeds, but h_cdt stays as it was and
    // the flag is not set.
    if (date != 0) {
      h->h_cdt.date = date;
      h->h_cdt.time = time;
      h->h_flg |= CFI_HDR_DATES;
    }
  }
  return 0;
}

int write_fields(HeaderFile& f, int mask, const Probe& p, const CFI_header_s* h) {
  // Everything is checked before the first byte is written, so a refusal changes nothing.
  if ((mask & CFI_HDR_MACHINE) != 0) return -123;
  if ((mask & CFI_HDR_DESCRIPTION) != 0 && !text_length_valid(h->h_dsc.length)) return -143;
  if ((mask & CFI_HDR_CUSTOMER) != 0 && !text_length_valid(h->h_cus.length)) return -143;
  // Both signed and unsigned 16-bit statuses are accepted; 65535 is stored as FF FF and reads back
  // as -1.
  if ((mask & CFI_HDR_STATUS) != 0 && (h->h_sts < INT16_MIN || h->h_sts > UINT16_MAX)) return -143;
  if ((mask & CFI_HDR_DATES) != 0 && (h->h_cdt.date > UINT16_MAX || h->h_cdt.time > UINT16_MAX))
    return -143;
  // The fields lie in file order, so the last one asked for sets the end to check. Dates in a
  // 302-byte file fail here, before a status at 30 could be written.
  const int end = (mask & CFI_HDR_DATES) != 0         ? 304
                  : (mask & CFI_HDR_CUSTOMER) != 0    ? 300
                  : (mask & CFI_HDR_DESCRIPTION) != 0 ? 166
                  : (mask & CFI_HDR_STATUS) != 0      ? 32
                                                      : 0;
  if (!f.fits(0, end)) return -181;
  // The probe left the conversion from the header's machine to the local one; writing needs the
  // opposite direction.
  MACH_set_conversion(MACH_ask_local_representation(), MACH_ask_machine_representation(p.machine));
  if ((mask & CFI_HDR_STATUS) != 0 && !f.write_u16(30, static_cast<uint16_t>(h->h_sts)))
    return -181;
  if ((mask & CFI_HDR_DESCRIPTION) != 0) {
    int ier = write_text(f, 32, h->h_dsc);
    if (ier < 0) return ier;
  }
  if ((mask & CFI_HDR_CUSTOMER) != 0) {
    int ier = write_text(f, 166, h->h_cus);
    if (ier < 0) return ier;
  }
  if ((mask & CFI_HDR_DATES) != 0) {
    if (!f.write_u16(300, static_cast<uint16_t>(h->h_cdt.date)) ||
        !f.write_u16(302, static_cast<uint16_t>(h->h_cdt.time)))
      return -181;
  }
  return 0;
}

enum class HeaderJob { read, write, version };

// Runs one header access with the channel's position and the current conversion kept.
int header_access(int chan, HeaderJob job, int mask, CFI_header_s* read_into,
                  const CFI_header_s* write_from, Probe* probe) {
  FM_file_control_s* cb = CFI__find_channel(chan);
  if (cb == nullptr || cb->stream < 0 || cb->format != CFI__FMT_BINARY) return -14;
  int position = 0, st = 0;
  fm1310a(&chan, &position, &st);
  if (st < 0) return st;
  // Saved before the probe changes it. From here on there is a single way out, so position and
  // conversion are put back after failures too.
  MACH_representation_s source{}, target{};
  MACH_get_conversion(&source, &target);
  HeaderFile f(chan, cb);
  Probe p;
  int ier = probe_header(f, job == HeaderJob::version, &p);
  if (ier >= 0) {
    // Kept in the control block once the probe has succeeded. A version-only probe never reads the
    // machine code, so the stored machine is left alone.
    cb->version = p.version;
    if (job != HeaderJob::version) cb->machine = p.machine;
    if (job == HeaderJob::read) ier = read_fields(f, mask, p, read_into);
    if (job == HeaderJob::write) ier = write_fields(f, mask, p, write_from);
  }
  fm1311a(&chan, &position, &st);
  MACH_set_conversion(&source, &target);
  if (ier >= 0 && st < 0) ier = -181;
  if (probe != nullptr) *probe = p;
  return ier;
}

void assert_that(bool ok, const char* text) {
  if (!ok && MACH__checking_level >= 1) ERROR_assertion_failed(ERROR_line, "%s", text);
}

/* ---- converting transfers ---- */

using transfer_fn = void (*)(const int*, const int*, void*, int*);
using convert_fn = void (*)(int, unsigned char*);

// Restores the conversion when the scope ends, early returns included. It must be declared before
// the conversion is changed.
struct SavedConversion {
  SavedConversion() { MACH_get_conversion(&source, &target); }
  ~SavedConversion() { MACH_set_conversion(&source, &target); }
  MACH_representation_s source{}, target{};
};

void converting_read(const int* chan, const int* n, void* buffer, int* status, transfer_fn read,
                     convert_fn convert) {
  SavedConversion saved;
  read(chan, n, buffer, status);
  // A failed read leaves the buffer unconverted.
  if (*status < 0) return;
  if (MACH_set_conversion(MACH_ask_machine_representation(kExchangeMachine),
                          MACH_ask_local_representation()))
    convert(*n, static_cast<unsigned char*>(buffer));
}

// Converts in the caller's own buffer, which stays in exchange form: on a little-endian machine
// the int 1 is left as 0x01000000. A caller that needs the values again must keep a copy. The
// inner scope ends before the transfer, which therefore runs under the caller's conversion.
void converting_write(const int* chan, const int* n, void* buffer, int* status,
                      void (*write)(const int*, const int*, const void*, int*),
                      convert_fn convert) {
  {
    SavedConversion saved;
    if (MACH_set_conversion(MACH_ask_local_representation(),
                            MACH_ask_machine_representation(kExchangeMachine)))
      convert(*n, static_cast<unsigned char*>(buffer));
  }
  write(chan, n, buffer, status);
}

}  // namespace

/* ---- module-private ---- */

const char* CFI__read_machine_format() {
  CFI__state_s& st = CFI__state();
  const char* v = ENV_translate_variable("ZRII_MACHINE_FORMAT");
  st.machine_format = v != nullptr ? v : "";
  st.machine_format_read = true;
  return st.machine_format.empty() ? nullptr : st.machine_format.c_str();
}

// With *handled false nothing was opened here and the usual open is still to be done; with true
// the return value is the outcome, including -182 for a format that matches no machine. Mode 1
// reads through a converted copy; modes 2 to 6 open the file itself and leave a record for the
// close.
int CFI__converted_open(const char* name, int mode, int type, int* chan, bool* handled) {
  *handled = false;
  // Only the last three digits select the type, so 1021 counts as 21.
  type %= 1000;
  const int digit = digit_of_type(type);
  const char* format = machine_format();
  // A scratch file is gone once it is closed: there is never anything to convert back.
  if (digit == 0 || format == nullptr || mode < 1 || mode > 7 || mode == 7) return 0;
  *handled = true;
  const int machine = machine_of_tag(format, strlen(format));
  if (machine < 0) return machine;
  if (same_representation(machine)) {
    *handled = false;
    return 0;
  }
  if (mode == 1) return open_converted_copy(name, type, format, chan);
  std::string file;
  int ier = open_binary(name, mode, type, chan, &file);
  if (ier < 0) return ier;
  Conversion c{};
  c.chan = *chan;
  c.type = type;
  c.direction = 1;
  c.mode = mode;
  c.file = file;
  conversions.push_front(std::move(c));
  return 0;
}

int CFI__converted_close(int chan, int disposition, bool convert) {
  auto it = std::find_if(conversions.begin(), conversions.end(),
                         [chan](const Conversion& c) { return c.chan == chan; });
  if (it == conversions.end()) return 0;
  // Taken out before the work starts, so a converter failure leaves no record behind to match a
  // later open with the same channel number.
  Conversion c = std::move(*it);
  conversions.erase(it);
  if (c.direction == 0) {
    remove_copy(c);
    return 0;
  }
  if (!convert) return 0;
  // Discarded in modes 2 and 3, the file is gone or still the untouched original.
  if (disposition != 0 && (c.mode == 2 || c.mode == 3)) return 0;
  const char* format = machine_format();
  if (format == nullptr) return 0;
  const int machine = machine_of_tag(format, strlen(format));
  if (machine < 0) return machine;
  if (same_representation(machine)) return 0;
  // The reverse of the read case: SOURCE is the local machine, DEST the foreign one, and a single
  // name in TEMPLATE replaces IN and OUT.
  return run_converter({{"FILET", std::to_string(digit_of_type(c.type))},
                        {"BATCH", ""},
                        {"DEST", format},
                        {"SOURCE", local_tag()},
                        {"TEMPLATE", c.file}});
}

// On failure *machine is 0, which is also a real machine number (code 64), so only the status
// tells the two apart.
int CFI__part_file_machine(int chan, int* machine) {
  Probe p;
  CFI_header_s h{};
  const int ier = header_access(chan, HeaderJob::read, CFI_HDR_MACHINE, &h, nullptr, &p);
  *machine = ier < 0 ? 0 : p.machine;
  return ier;
}

// Stops after magic and version, so it also answers for a header whose machine code is not valid.
int CFI__part_file_version(int chan, int* version) {
  Probe p;
  const int ier = header_access(chan, HeaderJob::version, 0, nullptr, nullptr, &p);
  *version = ier < 0 ? 0 : p.version;
  return ier;
}

/* ---- public ---- */

namespace {

// The header given to a read or a write and the mask are checked before the channel is; a
// negative status comes back as an error code.
int header_call(int chan, HeaderJob job, int mask, const CFI_header_s* header, CFI_header_s* out,
                const CFI_header_s* in) {
  assert_that(header != nullptr, "header != NULL");
  assert_that(mask > 0, "mask > 0");
  if (header == nullptr || mask < 1) return CFI_err_bad_parameter;
  const int ier = header_access(chan, job, mask, out, in, nullptr);
  return ier < 0 ? CFI_ERROR_BASE - ier : 0;
}

}  // namespace

extern "C" {

int CFI_get_part_file_header(int chan, int mask, CFI_header_s* header) {
  return header_call(chan, HeaderJob::read, mask, header, header, nullptr);
}

int CFI_set_part_file_header(int chan, int mask, const CFI_header_s* header) {
  return header_call(chan, HeaderJob::write, mask, header, nullptr, header);
}

// The wrapped transfer and the convert function must agree on the item size, since the same n
// counts items for both.
void fm1101u(const int* chan, const int* n, void* buffer, int* status) {
  converting_read(chan, n, buffer, status, fm1101, MACH_convert_ints);
}
void fm1104u(const int* chan, const int* n, void* buffer, int* status) {
  converting_read(chan, n, buffer, status, fm1104, MACH_convert_ints);
}
void fm1106u(const int* chan, const int* n, void* buffer, int* status) {
  converting_read(chan, n, buffer, status, fm1106, MACH_convert_floats);
}
void fm1102u(const int* chan, const int* n, void* buffer, int* status) {
  converting_read(chan, n, buffer, status, fm1102, MACH_convert_doubles);
}
void fm1107u(const int* chan, const int* n, void* buffer, int* status) {
  converting_read(chan, n, buffer, status, fm1107, MACH_convert_shorts);
}
void fm1201u(const int* chan, const int* n, void* buffer, int* status) {
  converting_write(chan, n, buffer, status, fm1201, MACH_convert_ints);
}
void fm1204u(const int* chan, const int* n, void* buffer, int* status) {
  converting_write(chan, n, buffer, status, fm1204, MACH_convert_ints);
}
void fm1206u(const int* chan, const int* n, void* buffer, int* status) {
  converting_write(chan, n, buffer, status, fm1206, MACH_convert_floats);
}
void fm1202u(const int* chan, const int* n, void* buffer, int* status) {
  converting_write(chan, n, buffer, status, fm1202, MACH_convert_doubles);
}
void fm1207u(const int* chan, const int* n, void* buffer, int* status) {
  converting_write(chan, n, buffer, status, fm1207, MACH_convert_shorts);
}

// Writes exactly four characters and no terminator. A number without a tag is tried again as a
// header code, 64 above the machine: 74 gives the tag of machine 10, while 100 leads to 36, finds
// nothing and gives question marks.
void fm1873(const int* machine, char* name) {
  const char* tag = MACH__ask_machine_tag(*machine);
  // The bound keeps the subtraction from overflowing near INT32_MIN.
  if (tag == nullptr && *machine >= INT32_MIN + 64) tag = MACH__ask_machine_tag(*machine - 64);
  memcpy(name, tag != nullptr ? tag : "????", 4);
}

// *machine is set only on success; -37 and -182 leave it as it was.
void fm1874(const C_LINE* name, int* machine, int* status) {
  if (name->length > CFI_LINE_MAX_LENGTH) {
    *status = -37;
    return;
  }
  const size_t length = name->length;
  const int m = machine_of_tag(name->text, length);
  *status = m < 0 ? m : 0;
  if (m >= 0) *machine = m;
}

}  // extern "C"
