/*
 * Turns failures of the file interface into numbers and texts. Inside, a failure is a negative
 * ier; callers outside see a positive public code, CFI_ERROR_BASE minus the ier, so -5 becomes
 * 1020005. An errno goes through CFI__errno_to_ier to an ier and through CFI__public_code to the
 * public code, and CFI_decode_error takes either form and asks the error registry for the text.
 * The registry knows these texts only once CFI__register_error_table has run. An errno without a
 * row becomes -59, and its number is kept so that CFI_decode_error can still give its text.
 */
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

struct Row {
  int code;
  const char* message;
};

// Texts exactly as users know them, blanks included.
constexpr Row kMessages[] = {
    {1020001, "File not found"},
    {1020002, "Open for read access"},
    {1020003, "Open for write access"},
    {1020004, "File already exists"},
    {1020005, "Invalid file name"},
    {1020006, "Invalid path name"},
    {1020007, "Cannot set current directory"},
    {1020009, "No read access"},
    {1020010, "No write access"},
    {1020011, "No supervisor access"},
    {1020013, "Privilege violation"},
    {1020014, "File not open"},
    {1020015, "Directory not empty"},
    {1020016, "File in use"},
    {1020020, "Directory not open"},
    {1020021, "File is not a directory"},
    {1020022, "Too many files open"},
    {1020023, "End of file on read"},
    {1020029, "Disk I/O system error"},
    {1020037, "Invalid string length"},
    {1020038, "Invalid file format"},
    {1020039, "Already initialized"},
    {1020042, "Directory not found. Check ZRII_OPTION setting."},
    {1020044, "Level too deep"},
    {1020059, "Unknown System Error"},
    {1020070, "Stale NFS handle"},
    {1020071, "Network timed out"},
    {1020096, "Conversion error"},
    {1020120, "Disk full or disk quota exceeded"},
    {1020121, "Bad parameter"},
    {1020122, "Out of memory"},
    {1020123, "Invalid request"},
    {1020142, "Not initialized"},
    {1020143, "Parameter too big"},
    {1020149, "Not a text file"},
    {1020150, "Not a part file"},
    {1020151, "No write access"},
    {1020153, "Editor file not initialized."},
    {1020157, "Unexpected end of file"},
    {1020158, "No more records"},
    {1020171, "Filename out of range"},
    {1020172, "Filespec out of range"},
    {1020174, "Invalid open mode"},
    {1020177, "Invalid copy mode"},
    {1020178, "Cannot get process id"},
    {1020179, "Cannot set return status"},
    {1020180, "Cannot get return status"},
    {1020181, "Operation failed"},
    {1020182, "Illegal format"},
    {1020183, "Part file is a pre-V9 file"},
    {1020184, "Could not set to file position"},
    {1020185, "Incorrect call used to close file"},
    {1020186, "Structured Storage not available"},
    {1020187,
     "Too many symbolic links trying to resolve filename.  ZRII_OPTION setting may cause this."},
    {1020188,
     "A sub-directory or filename of the file specification exceeds the allowed maximum length."},
    {1020189, "Library has invalid version"},
    {1020190, "Library symbol not found"},
    {1020198, "File is not in the users current locale"},
    {1020199, "Unrecognized operating system error see syslog"},
    {1020200, "An unexpected network error occurred"},
    {1020201, "The URI references an unrecognized file type."},
    {1020202, "ZRII_TMP_DIR was set to a directory with an invalid (non-ASCII) character."},
    {1021001, "Unable to perform requested operation"},
    {1021002, "Structured Storage Error: Object not found in file"},
    {1021003, "Structured Storage Error: Path could not be found"},
    {1021004, "There are insufficient resources to open another file"},
    {1021005, "Access denied, check the permissions on the file."},
    {1021006, "Structured Storage Error: Operation on invalid object"},
    {1021008, "Out of memory"},
    {1021009, "Structured Storage Error: Invalid pointer"},
    {1021018, "There are no more entries to return"},
    {1021019, "Structured Storage Error: Write-protected"},
    {1021025, "An error occurred during a seek operation"},
    {1021029, "A disk error occurred during a write operation"},
    {1021030, "A disk error occurred during a read operation"},
    {1021032, "Structured Storage Error: A share violation occurred"},
    {1021033, "Structured Storage Error: A lock violation occurred"},
    {1021080, "Structured Storage Error: File already exists"},
    {1021087, "Structured Storage Error: Invalid parameter"},
    {1021112, "There is insufficient disk space to complete operation"},
    {1021121, "Structured Storage Error: I/O timeout"},
    {1021250, "Structured Storage Error: Abnormal exit from API"},
    {1021251, "Structured Storage Error: Not a valid compound file"},
    {1021252, "Structured Storage Error: Name is not valid"},
    {1021253, "Structured Storage Error: Unexpected error"},
    {1021254, "Structured Storage Error: Function not implemented"},
    {1021255, "Structured Storage Error: Invalid flag"},
    {1021256, "Structured Storage Error: Object is busy"},
    {1021257, "The storage has been changed since last commit"},
    {1021258, "Attempted to use an object that has ceased to exist"},
    {1021259, "Structured Storage Error: Can not save"},
    {1021260, "Structured Storage Error: File has invalid version"},
    {1021261, "Structured Storage Error: File was created by newer version"},
    {1021262, "Share.exe or equivalent required for operation"},
    {1021263, "Illegal operation called on non-file based storage"},
    {1021265, "Structured Storage Error: File is corrupt"},
    {1021273, "Structured Storage Error: File size is too large"},
    {1021512, "Structured Storage Info: CONVERTED 0x200"},
    {1021513, "Structured Storage Info: BUFFER OVERFLOW 0x201"},
    {1021514, "Structured Storage Info: TRY OVERWRITE 0x202"},
};

constexpr int kFirstOwn = 1020001;
constexpr int kLastOwn = 1020202;

/* The table the decoder searches: every code of 1020001 to 1020202 (those without a text of their
   own read "CFI error: -<ier>"), then the structured-storage codes; a zero row ends it. */
const ERROR_code_message_s* code_table() {
  // Holds the generated texts, one slot for each own code. The table's rows point into it, so it
  // is sized once and never grown: a resize would leave those pointers dangling.
  static std::vector<std::array<char, 24>> fallback(kLastOwn - kFirstOwn + 1);
  static std::vector<ERROR_code_message_s> table = [] {
    std::vector<ERROR_code_message_s> rows;
    for (int code = kFirstOwn; code <= kLastOwn; ++code) {
      const char* text = nullptr;
      for (const Row& row : kMessages)
        if (row.code == code) text = row.message;
      if (text == nullptr) {
        char* slot = fallback[static_cast<size_t>(code - kFirstOwn)].data();
        // For 1020008 this writes "CFI error: -8": the difference is positive and the minus sign
        // belongs to the format. The longest result, for -202, takes 16 of the 24 bytes,
        // terminator included.
        std::snprintf(slot, 24, "CFI error: -%d", code - CFI_ERROR_BASE);
        text = slot;
      }
      rows.push_back({code, text});
    }
    // These rows keep the order they have in kMessages, so a new structured-storage row must be
    // put there in ascending order for the whole table to stay sorted.
    for (const Row& row : kMessages)
      if (row.code > kLastOwn) rows.push_back({row.code, row.message});
    rows.push_back({0, nullptr});
    return rows;
  }();
  return table.data();
}

struct SystemError {
  int number;
  int ier;
};

// Searched in order.
constexpr SystemError kSystemErrors[] = {
    {EPERM, -13},   {ENOENT, -1},  {ENOMEM, -122}, {EEXIST, -4}, {ENOTDIR, -21}, {EFBIG, -120},
    {ENOSPC, -120}, {EACCES, -10}, {EROFS, -10},   {EILSEQ, -2}, {EINVAL, -123},
};

// The limit holds for the whole process, as nothing sets the counter back.
constexpr int kNotesBeforePlainLines = 6;

// Stored only for an errno that kSystemErrors lacks. 0 means that none has come yet, and a mapped
// errno leaves the older number in place.
int last_system_error = 0;
int unknown_system_errors = 0;

// Takes 64 bits so that a caller can offset or negate INT_MIN without overflow. A value that does
// not fit an int gives null, like a code without a text.
const char* decode_public(int64_t code) {
  if (code < INT_MIN || code > INT_MAX) return nullptr;
  return ERROR_decode(static_cast<int>(code));
}

}  // namespace

// Success, 0 or any positive value, becomes 0. The range check only reports, and only when
// checking is on: at level 0 an ier of -189 simply becomes 1020189. The variable argument is the
// caller's expression as text, quoted in the assertion message.
int CFI__public_code(const char* file, int line, const char* variable, int ier) {
  if (ier >= 0) return 0;
  // FIRST is the bound nearer to zero, so the range runs downwards from it to LAST.
  const bool structured_storage = ier <= CFI__SS_IER_FIRST && ier >= CFI__SS_IER_LAST;
  if (ier < CFI_ERRLST && !structured_storage && MACH__checking_level >= 1)
    ERROR_assertion_failed(file, line, "((%s) < 0) && ((%s) >= ERRLST)", variable, variable);
  // An ier so low that the code would not be an int keeps the lowest failure's code.
  if (static_cast<int64_t>(CFI_ERROR_BASE) - ier > INT_MAX) return CFI_ERROR_BASE - CFI_ERRLST;
  return CFI_ERROR_BASE - ier;
}

// Undoes CFI__public_code for the own range, so 1020005 gives -5. Any other value, a
// structured-storage code such as 1021001 included, comes back unchanged.
int CFI__status_of_public(int code) {
  if (code > CFI_ERROR_BASE && code <= CFI_ERROR_BASE - CFI_ERRLST) return CFI_ERROR_BASE - code;
  return code;
}

int CFI__errno_to_ier(const char* file, int line, int error) {
  // 0 is no failure and a negative value is already an ier.
  if (error <= 0) return error;
  for (const SystemError& e : kSystemErrors)
    if (e.number == error) return e.ier;
  // Must be stored before -59 is returned, because -59 alone no longer tells which errno it was.
  last_system_error = error;
  ++unknown_system_errors;
  if (unknown_system_errors <= kNotesBeforePlainLines)
    ERROR_note(file, line, "CFI -59 - system error %d", error);
  else
    ERROR_lprintf("CFI -59 - system error %d\n", error);
  return -59;
}

int CFI__ask_last_system_error() { return last_system_error; }

// May be called repeatedly: once the base is registered, later calls return at once. The registry
// is given a pointer to the table, which is static and so stays valid.
void CFI__register_error_table() {
  if (ERROR_ask_base(CFI_ERROR_BASE) == CFI_ERROR_BASE) return;
  ERROR_register_decoder_fn(CFI_ERROR_BASE, CFI_ERROR_COUNT, ERROR_decode_in_table, code_table());
  ERROR_register_out_of_memory_code(CFI_err_out_of_memory);
  // The structured-storage code with the text "Out of memory", which must count as out of memory
  // just as the own code does.
  ERROR_register_out_of_memory_code(1021008);
}

const ERROR_code_message_s* CFI__ask_error_table() { return code_table(); }

const char* CFI_decode_error(int code) {
  // Small non-negative numbers are not codes of this interface, so null tells the caller to look
  // elsewhere. The last unmapped errno is the exception and goes on to the registry.
  if (code >= 0 && code < CFI_ERROR_BASE && code != last_system_error) return nullptr;
  // Without a remembered errno, -59 falls through and reads "Unknown System Error" from the table.
  if (code == -59 && last_system_error > 0) return std::strerror(last_system_error);
  const char* text = nullptr;
  if (code < 0) {
    // An ier is tried first: -5 looks up 1020005. Only if that has no text is the plain negation
    // tried, so -901 looks up 1020901 and then 901, a code of another module. For INT_MIN neither
    // value fits an int, and the fallback text is returned.
    text = decode_public(static_cast<int64_t>(CFI_ERROR_BASE) - code);
    if (text == nullptr) text = decode_public(-static_cast<int64_t>(code));
  } else {
    text = ERROR_decode(code);
  }
  if (text != nullptr) return text;
  ERROR_note(ERROR_line, "Unknown CFI error code %d", code);
  return "CFI error: unknown error code";
}

// The result is a copy that the caller frees with SM_free, or null where CFI_decode_error gives
// null.
char* CFI_get_error_text(int code) {
  const char* text = CFI_decode_error(code);
  return text == nullptr ? nullptr : SM_string_copy(text);
}
