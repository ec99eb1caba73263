/*
 * Looks message texts up in a list of loaded translation files and hands back the translation, or
 * the original text, marked with "#" under checking. nat000 picks a file from the environment,
 * NLM__read_file turns its offsets into pointers, and the entry points all search through lookup,
 * which takes the files in load order. Each match raises the entry's hit count, which nat060 later
 * writes out. The list lives in the persistent area and can lapse with it, so code reaches it
 * through loaded_files. Misses go to report, which speaks up only when a test translation is
 * loaded.
 */
#include "kelp/nlm/nlm.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/nat/nat.h"
#include "kelp/nlm/nlm_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/text/text.h"
#include "kelp/uistubs/uistubs.h"

namespace {

// One character in front of a text. Not written as "#" + text: g++ 12 at -O3 warns falsely
// (-Wrestrict) on that form.
std::string prefixed(char c, std::string text) {
  text.insert(text.begin(), c);
  return text;
}

constexpr int kInvalidFileFormat = -38;
constexpr int kBadParameter = -121;
constexpr size_t kLineMax = NLM_LINE_MAX;

NLM__file_s* loaded_head = nullptr;  // in the persistent area, under loaded_hold
// Taken after each load and asked before each use of the list.
SM__Hold loaded_hold;
// Stays true when the list lapses and is loaded again, so the exit routine is registered once per
// process.
bool exit_registered = false;

// The files went with the storage manager's run they were read in (also when the process ends
// after the last stop): a later run reads them again on demand.
NLM__file_s* loaded_files() {
  if (loaded_hold.lapsed()) {
    // The entries are forgotten, not freed, because their memory has already gone.
    loaded_head = nullptr;
    loaded_hold.drop();
  }
  return loaded_head;
}
// Indexed by the NLM_debug_ numbers 1 to 5; element 0 only fills the place.
bool debug_values[6] = {false, true, true, true, false, false};
// The first report that gets past the switches settles whether a test translation is in use, and
// the answer is kept for later ones.
bool test_pending = true;
bool test_translation = false;

// Texts that are never reported: colours, layer and view names, and a version string that a
// test translation leaves alone on purpose.
const char* const kExceptions[] = {"TFR-ISO",
                                   "TFR-TRI",
                                   "L1",
                                   "L2",
                                   "L4",
                                   "L6",
                                   "L9",
                                   "Blue",
                                   "Green",
                                   "Cyan",
                                   "Red",
                                   "Magenta",
                                   "Yellow",
                                   "White",
                                   "Olive",
                                   "Pink",
                                   "Brown",
                                   "Orange",
                                   "Purple",
                                   "Dark-Red",
                                   "Aquamarine",
                                   "Gray",
                                   "Calvermoore V12.0",
                                   " -"};

bool has_number_prefix(const char* text, size_t n) {
  // The length is tested first because counted text need not end in a NUL. "##12Save" has a
  // prefix, "#12Save" has none.
  return n >= 4 && text[0] == '#' && text[1] == '#' && std::isdigit((unsigned char)text[2]) &&
         std::isdigit((unsigned char)text[3]);
}

/* Without trailing white space; a line end stops the trimming and stays. */
size_t trimmed_length(const char* text, size_t n) {
  while (n > 0 && text[n - 1] != '\n' && std::isspace((unsigned char)text[n - 1])) --n;
  // "Save" with two blanks after it gives 4, "Save\n" with a blank after it gives 5, and a text of
  // blanks gives 0.
  return n;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The measuring call uses up args, so the writing call needs its own copy.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // An output error or an empty result both give an empty string.
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, again);
  va_end(again);
  return s;
}

/* A version-4 translation into the session code set, in place when it fits. */
void to_session_code_set(NLM__entry_s& entry) {
  char* local = nullptr;
  bool ok = false;
  try {
    TEXT_s* t = nullptr;
    if (TEXT_create_string_quiet(&t, entry.translation) && t != nullptr) {
      ok = TEXT_to_locale(&local, t) == 1 && local != nullptr;
      TEXT_free(t);
    }
  } catch (Kez::Error::Exception& ex) {
    // An unsupported session code set: the text cannot be shown, as with any other failure.
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    ok = false;
  }
  // A text that cannot be converted is shown as a lone "#".
  const char* result = ok ? local : "#";
  // The old text's length is the room in the shared text area. A result no longer than that
  // overwrites it; a longer one gets its own persistent block, which NLM__free_file recognises by
  // its address.
  const size_t room = std::strlen(entry.translation);
  if (std::strlen(result) <= room)
    std::memmove(entry.translation, result, std::strlen(result) + 1);
  else
    entry.translation = SM_string_copy_persistent(result);
  if (local != nullptr) TEXT_free_locale(local);
}

/* The translation of the first n characters of text in the loaded files, or NULL. */
const char* lookup(const char* text, size_t n) {
  // The file loaded first wins when several have the text. The result stays owned by its file, so
  // callers must not free it.
  for (NLM__file_s* f = loaded_files(); f != nullptr; f = f->next) {
    const char* r = NLM__lookup_in(f, text, int(n));
    if (r != nullptr) return r;
  }
  return nullptr;
}

bool is_exception(const std::string& text) {
  for (const char* e : kExceptions)
    if (text == e) return true;
  return false;
}

void report(const char* text, size_t n) {
  if (MACH__checking_level < 1 || !debug_values[NLM_debug_report] || n == 0) return;
  if (test_pending) {
    test_pending = false;
    // A test translation is known by its entry for "OK" starting with "#". This goes through the
    // normal lookup, so it adds a hit to that entry.
    const char* ok = lookup("OK", 2);
    test_translation = ok != nullptr && ok[0] == '#';
  }
  if (!test_translation) return;
  const std::string s(text, n);
  // A leading "#" means a text that is already marked or still has its number prefix.
  if (s[0] == '#' || is_exception(s)) return;
  static const char kFormat[] = "NLM FAILURE: \"%s\"\n";
  // The destinations are independent switches, so one text can go to several of them.
  if (debug_values[NLM_debug_note]) ERROR_note(ERROR_line, kFormat, s.c_str());
  if (debug_values[NLM_debug_syslog]) ERROR_lprintf(kFormat, s.c_str());
  if (debug_values[NLM_debug_term]) {
    std::printf(kFormat, s.c_str());
    std::fflush(stdout);
  }
  if (debug_values[NLM_debug_listing]) listUIprintf(kFormat, s.c_str());
}

void report(const std::string& s) { report(s.data(), trimmed_length(s.data(), s.size())); }

void set_line(LINE* out, const std::string& s) {
  // Longer texts are cut to 132 characters. The NUL then lands at index 132, so the line's buffer
  // must hold 133.
  const size_t n = s.size() < kLineMax ? s.size() : kLineMax;
  std::memcpy(out->text, s.data(), n);
  out->text[n] = '\0';
  out->length = uint32_t(n);
}

// -5 becomes 0 and 200 becomes 132.
int clamp(int v) { return v < 0 ? 0 : v > int(kLineMax) ? int(kLineMax) : v; }

std::string drop_number_prefix(const std::string& s) {
  return has_number_prefix(s.data(), s.size()) ? s.substr(4) : s;
}

const char* environment(const char* name) { return ENV_translate_variable(name); }

}  // namespace

NLM__file_s* NLM__ask_loaded_files() { return loaded_files(); }

const char* const* NLM__ask_exceptions(int* count) {
  *count = int(sizeof kExceptions / sizeof kExceptions[0]);
  return kExceptions;
}

// Binary search, which relies on the entries being in strcmp order; loading does not sort them.
// Among the sources Cancel, File, OK, Open-, Part Files, Save, the key "Save" is compared with
// entries 2, 4 and 5.
const char* NLM__lookup_in(NLM__file_s* file, const char* key, int n) {
  // The copy supplies the NUL strcmp needs, as key may be part of a longer text. A negative length
  // counts as an empty key.
  const std::string k(key, n < 0 ? 0 : size_t(n));
  // With no entries high is -1 and the loop does not run.
  int low = 0, high = file->count - 1;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    NLM__entry_s& e = file->entries[mid];
    const int cmp = std::strcmp(k.c_str(), e.source);
    if (cmp < 0) {
      high = mid - 1;
    } else if (cmp > 0) {
      low = mid + 1;
    } else {
      // Zero hits means not yet converted. The conversion must come before the count goes up and
      // must happen once, or converted text would be taken as input again.
      if (e.hits == 0 && file->version == 4) to_session_code_set(e);
      // Stopping at INT_MAX keeps the count from overflowing, and so from returning to zero and
      // starting a second conversion.
      if (e.hits < INT_MAX) ++e.hits;
      return e.translation;
    }
  }
  return nullptr;
}

// Returns a file the caller owns with *status 0, or NULL with a negative status and nothing left
// allocated or open.
NLM__file_s* NLM__read_file(const char* path, int* status) {
  int chan = -1;
  int st = NAT_open_file(path, CFI_MODE_READ, &chan);
  if (st < 0) {
    *status = st;
    return nullptr;
  }
  // Both start as the machine's own because an old-form header leaves the pair alone, and the
  // index and text readers use it afterwards.
  MACH_representation_s representation[2] = {*MACH_ask_local_representation(),
                                             *MACH_ask_local_representation()};
  NAT_file_header_s header;
  NAT_indextable_s* index = nullptr;
  char* texts = nullptr;
  st = NAT_read_header(chan, representation, &header);
  if (st == 0 && (header.file_type != NAT_FILE_TYPE || header.version < 0 || header.version > 4))
    st = kInvalidFileFormat;
  if (st == 0) st = NAT_read_indextable(chan, representation, &header, &index);
  if (st == 0) st = NAT_read_text(chan, representation, &header, index, &texts);
  // Either pointer is still NULL if its reader was not reached.
  if (st < 0) {
    SM_free(index);
    SM_free(texts);
    CFI_close_file(&chan, 0);
    *status = st;
    return nullptr;
  }
  auto* f = static_cast<NLM__file_s*>(SM_alloc_persistent(sizeof(NLM__file_s)));
  // Clears next and entries too, so a file without entries has a NULL table and ends the list.
  std::memset(f, 0, sizeof *f);
  f->path = SM_string_copy_persistent(path);
  f->version = header.version;
  // The text block now belongs to the file; the entries point into it.
  f->texts = texts;
  f->text_size = header.text_size;
  f->count = header.entries;
  // Copied by length, since a 20-character name has no NUL.
  std::memcpy(f->language, header.language, NAT_NAME_LENGTH);
  if (f->count > 0) {
    f->entries =
        static_cast<NLM__entry_s*>(SM_alloc_persistent(sizeof(NLM__entry_s) * size_t(f->count)));
    // The index reader has checked the offsets and the text area ends in a NUL, so each pointer
    // made here starts a terminated string.
    for (int i = 0; i < f->count; ++i)
      f->entries[i] = {texts + index[i].source, texts + index[i].translation, 0};
  }
  SM_free(index);
  CFI_close_file(&chan, 0);
  *status = 0;
  return f;
}

// Takes apart what NLM__read_file built. The caller must have unlinked the file first.
void NLM__free_file(NLM__file_s* file) {
  if (file == nullptr) return;
  for (int i = 0; i < file->count; ++i) {
    char* t = file->entries[i].translation;
    // A translation outside the text area was replaced during conversion and has its own block.
    // The test needs the area's bounds, so it comes before texts is freed.
    if (t < file->texts || t >= file->texts + file->text_size) SM_free(t);
  }
  SM_free(file->entries);
  SM_free(file->texts);
  SM_free(file->path);
  SM_free(file);
}

void nat000(const char* file_name) {
  if (MACH__checking_level >= 1) {
    if (const char* detect = environment("ZRII_NLM_DETECT")) {
      const std::string d = detect;
      // Values are compared exactly, case included; an unknown one leaves the settings as they
      // were.
      if (d == "off") {
        debug_values[NLM_debug_report] = false;
      } else if (d == "SYSLOG") {
        debug_values[NLM_debug_syslog] = true;
        // Naming one destination turns off the other two; the switch for notes is not touched.
        debug_values[NLM_debug_term] = debug_values[NLM_debug_listing] = false;
      } else if (d == "TERM") {
        debug_values[NLM_debug_term] = true;
        debug_values[NLM_debug_syslog] = debug_values[NLM_debug_listing] = false;
      } else if (d == "INFO_WIN") {
        debug_values[NLM_debug_listing] = true;
        debug_values[NLM_debug_syslog] = debug_values[NLM_debug_term] = false;
      }
    }
  }
  // A file named outright wins over the directory. The load status is dropped, so a file that
  // fails to load leaves the program running with untranslated texts.
  if (const char* path = environment("ZRII_LANGUAGE_FILE")) {
    NLM_load_translation_file(path);
    return;
  }
  const char* dir = environment("ZRII_LANGUAGE");
  if (dir == nullptr || file_name == nullptr) return;
  char* spec = nullptr;
  if (CFI_merge_filespec(dir, file_name, NAT_FILE_TYPE, &spec) == 0 && spec != nullptr)
    NLM_load_translation_file(spec);
  // The loaded file keeps its own copy of the path.
  SM_free(spec);
}

int NLM_load_translation_file(const char* path) {
  if (path == nullptr) return kBadParameter;
  // Called for its effect: the walk below uses loaded_head directly, and a lapsed list must be
  // emptied first.
  loaded_files();
  // Ends at the last NULL link, where the new file is hung. Appending keeps the search order and
  // leaves the first file as the one nat004 names.
  NLM__file_s** tail = &loaded_head;
  for (; *tail != nullptr; tail = &(*tail)->next)
    if (std::strcmp((*tail)->path, path) == 0) return 1;
  int status = 0;
  // Read before it is linked, so a failure leaves the list as it was.
  NLM__file_s* f = NLM__read_file(path, &status);
  if (f == nullptr) return status;
  *tail = f;
  loaded_hold.take();
  if (!exit_registered) {
    exit_registered = true;
    std::atexit(nat060);
  }
  return 0;
}

const char* NLM_translate_string(const char* text, bool* found) {
  if (found != nullptr) *found = false;
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  // Without a file nothing is marked, at whatever checking level; the result points into the
  // caller's text.
  if (loaded_files() == nullptr) return has_number_prefix(text, n) ? text + 4 : text;
  if (n == 0) return text;
  // The search key keeps its number prefix and loses only trailing white space.
  if (const char* r = lookup(text, trimmed_length(text, n))) {
    if (found != nullptr) *found = true;
    return r;
  }
  const char* rest = has_number_prefix(text, n) ? text + 4 : text;
  if (MACH__checking_level < 1) return rest;
  report(rest, trimmed_length(rest, std::strlen(rest)));
  // With no entry, "##12Save" comes back as "#Save". Each such call allocates a new block, while
  // the other results are not new memory, so a caller cannot free results without telling them
  // apart.
  return SM_sprintf_persistent("#%s", rest);
}

const char* nat110(const char* text) { return NLM_translate_string(text, nullptr); }

int nat111(const LINE* in, LINE* out) {
  if (in == nullptr || out == nullptr) return 0;
  // in and out may be the same line.
  const std::string s(in->text, in->length < kLineMax ? in->length : kLineMax);
  set_line(out, s);
  if (loaded_files() == nullptr) {
    set_line(out, drop_number_prefix(s));
    return 0;
  }
  if (const char* r = lookup(s.data(), trimmed_length(s.data(), s.size()))) {
    set_line(out, r);
    return 1;
  }
  // Texts with a "*" are neither reported nor marked.
  if (MACH__checking_level >= 1 && s.find('*') == std::string::npos) {
    report(s);
    // The mark takes one place, so a text of 132 characters without a prefix loses its last one.
    set_line(out, prefixed('#', drop_number_prefix(s)));
  }
  return 0;
}

// Tries the whole text first, then the parts on either side of the first dash. The text must
// really hold start plus length characters, as no NUL is looked for.
void nat101(const char* text, const int* start, const int* length, const int* maximum, char* out,
            int* out_length) {
  const int from = start != nullptr && *start > 0 ? *start : 0;
  const size_t len = length != nullptr && *length > 0 ? size_t(*length) : 0;
  const size_t max = size_t(clamp(maximum != nullptr ? *maximum : 0));
  // A copy, so out may overlap text.
  const std::string t = text != nullptr ? std::string(text + from, len) : std::string();
  auto finish = [&](const std::string& r) {
    const size_t k = r.size() < max ? r.size() : max;
    // No NUL is written: out needs room for maximum characters only, and *out_length is the sole
    // sign of where the result ends.
    std::memcpy(out, r.data(), k);
    *out_length = int(k);
  };
  const size_t n = t.size() < max ? t.size() : max;
  const std::string first =
      MACH__checking_level >= 1 ? prefixed('#', t.substr(0, n)) : t.substr(0, n);  // cut by finish
  if (loaded_files() == nullptr) {
    finish(drop_number_prefix(t));
    return;
  }
  if (const char* r = lookup(t.data(), trimmed_length(t.data(), t.size()))) {
    finish(r);
    return;
  }
  // The whole-text search used all of t, but the split sees only its first maximum characters.
  std::string a = t.substr(0, n);
  const size_t dash = a.find('-');
  if (dash == std::string::npos) {
    if (MACH__checking_level >= 1) report(t);
    finish(first);
    return;
  }
  const std::string rest = a.substr(dash + 1);
  std::string suffix, b;
  if (rest.empty() || rest[0] != ' ') {
    // b is what follows the dash when the suffix has no translation.
    suffix = b = rest;
  } else {
    // Blanks after the dash are not part of the key. For a rest of two blanks and "File", suffix
    // is "File" and b keeps a single blank before it; a rest of blanks alone gives an empty
    // suffix.
    suffix =
        rest.substr(rest.find_first_not_of(' ') == std::string::npos ? rest.size()
                                                                     : rest.find_first_not_of(' '));
    b = prefixed(' ', suffix);
  }
  const char* s = lookup(suffix.data(), trimmed_length(suffix.data(), suffix.size()));
  const std::string s_text = s != nullptr ? s : "";
  if (s == nullptr && MACH__checking_level >= 1) report(suffix);
  // The dash belongs to the first part's key, as in the entry "Open-".
  a.resize(dash + 1);
  const char* p = lookup(a.data(), a.size());
  std::string r;
  if (p != nullptr) {
    r = p;
  } else {
    if (MACH__checking_level >= 1) report(a);
    // Neither part is known, so the text comes back whole, marked under checking.
    if (s == nullptr) {
      finish(first);
      return;
    }
    // Only the suffix is known, so the first part stays as it was, without a mark.
    r = a;
  }
  // With the entries "Open-" = "Ouvrir-" and "File" = "Fichier", "Open-File" gives
  // "Ouvrir-Fichier" and "Open-Xyz" gives "Ouvrir-Xyz".
  finish(r + (s != nullptr ? s_text : b));
}

void nat100(const LINE* in, LINE* out) {
  if (in == nullptr || out == nullptr) return;
  // Needs no NUL, because nat101 goes by the length it is given.
  char in_text[kLineMax];
  const int length = int(in->length < kLineMax ? in->length : kLineMax);
  std::memcpy(in_text, in->text, size_t(length));
  const int start = 0, maximum = int(kLineMax);
  char result[kLineMax];
  int result_length = 0;
  nat101(in_text, &start, &length, &maximum, result, &result_length);
  std::memcpy(out->text, result, size_t(result_length));
  // nat101 leaves its result unterminated, so the NUL is added here, at index 132 at the latest.
  out->text[result_length] = '\0';
  out->length = uint32_t(result_length);
}

void nat004(C_LINE* out) {
  if (out == nullptr) return;
  const NLM__file_s* first = loaded_files();
  if (first == nullptr) {
    set_line(out, "ENGLISH");
    return;
  }
  // The name may fill all 20 bytes without a NUL, so the length is bounded.
  set_line(out, std::string(first->language, strnlen(first->language, NAT_NAME_LENGTH)));
}

void NLM_set_debug_value(int which, bool value) {
  // The range check also keeps the index inside the six-element array.
  if (MACH__checking_level < 1 || which < 1 || which > 5) return;
  debug_values[which] = value;
}

bool NLM_ask_debug_value(int which) {
  if (MACH__checking_level < 1 || which < 1 || which > 5) return false;
  return debug_values[which];
}

void nat060(void) {
  // Also runs at process exit: nothing may escape from it.
  try {
    const char* mode_name = environment("ZRII_NLMHITS");
    if (mode_name == nullptr) return;
    const std::string m = mode_name;
    const int mode = m == "FILE" ? 0 : m == "TRANS" ? 1 : m == "COUNT" ? 2 : m == "ALL" ? 3 : -1;
    // An unknown mode writes nothing, and so does an unset one.
    if (mode < 0) return;
    const char* dir = environment("ZRII_LANGUAGE");
    if (dir == nullptr || std::strlen(dir) > 256) return;
    char* spec = nullptr;
    if (CFI_merge_filespec(dir, "zrii.hits", 0, &spec) != 0 || spec == nullptr) {
      SM_free(spec);
      return;
    }
    int chan = -1;
    const int code = CFI_open_file(spec, CFI_MODE_WRITE, 0, 2, &chan);
    SM_free(spec);
    if (code != 0) return;
    // If the storage manager's run has ended by now the list is empty, and the file is left
    // without lines.
    for (NLM__file_s* f = loaded_files(); f != nullptr; f = f->next) {
      for (int i = 0; i < f->count; ++i) {
        const NLM__entry_s& e = f->entries[i];
        // Entries never looked up are left out.
        if (e.hits <= 0) continue;
        // An entry translated by itself, such as "Save" = "Save", is written once, without the
        // equals sign.
        const bool differs = std::strcmp(e.source, e.translation) != 0;
        std::string line;
        switch (mode) {
          case 0:
            line = format("'%s'", e.source);
            break;
          case 1:
            line =
                differs ? format("'%s' = '%s'", e.source, e.translation) : format("'%s'", e.source);
            break;
          case 2:
            line = format("%6d '%s'", e.hits, e.source);
            break;
          default:
            // An entry used 12 times gives "    12 'File' = 'Fichier'", the count filling six
            // places.
            line = differs ? format("%6d '%s' = '%s'", e.hits, e.source, e.translation)
                           : format("%6d '%s'", e.hits, e.source);
            break;
        }
        CFI_write_line(chan, line.c_str());
      }
    }
    CFI_close_file(&chan, 0);
  } catch (Kez::Error::Exception& ex) {
    // An exception leaving an exit handler would end the process through std::terminate, so it is
    // dealt with here.
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
  }
}
