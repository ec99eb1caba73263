/*
 * Turns file names as callers give them into checked, normalised ones, and builds splitting,
 * merging, validation and extension handling on that. Most public operations pass through run to
 * CFI_udsetspec, which calls either an installed replacement or parse; run then frees the outputs
 * after a failure and converts the internal code to a public one. Limits, options, default
 * directories and switches live in the one object behind CFI__state, which parse reads anew on
 * each call. Larger limits have to be requested before the directories are set up.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

enum class Class { invalid, valid, wildcard, separator };

/* "\" is no separator on this platform: inside a component it is refused like any character
   that cannot be part of a name, and ":" is an ordinary character. */
Class class_of(unsigned char c) {
  // The parameter is unsigned so that bytes from 0x80 up are caught here instead of comparing as
  // negative; DEL is refused with them.
  if (c < 0x20 || c >= 0x7f) return Class::invalid;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case '|':
    case '\\':
      return Class::invalid;
    case '*':
    case '?':
      return Class::wildcard;
    case '/':
      return Class::separator;
    default:
      return Class::valid;
  }
}

constexpr unsigned kCaseOptions =
    CFI_OPTION_UPPER | CFI_OPTION_LOWER | CFI_OPTION_HIGHNM | CFI_OPTION_LOWNAM;

void fold(std::string& s, bool to_upper) {
  for (char& c : s) c = static_cast<char>(to_upper ? STR_toupper(c) : STR_tolower(c));
}

std::string lowered(const char* s) {
  std::string out(s);
  fold(out, false);
  return out;
}

void trim_trailing_blanks(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

bool ends_with_i(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         STR_compare_i(s.c_str() + (s.size() - tail.size()), tail.c_str()) == 0;
}

/* Whether the output ends in a ".." component that an earlier ".." kept. */
bool ends_with_parent(const std::string& out) {
  std::string s = out;
  if (!s.empty() && s.back() == '/') s.pop_back();
  const size_t slash = s.rfind('/');
  return s.substr(slash == std::string::npos ? 0 : slash + 1) == "..";
}

char* persistent_copy(const std::string& s) { return SM_string_copy_persistent(s.c_str()); }

// Builds the result in out, component by component, first from spec and then from the merge name
// if there is one. Returns 0, or 1 when the file name holds a wildcard, or a file type on request;
// failures are negative. After a failure *out1 may still hold a directory that the split had
// already stored.
int parse(const char* spec, int type, int flags, char** out1, char** out2) {
  CFI__state_s& st = CFI__state();
  if (out1 == nullptr) return -5;
  if ((flags & (CFI_SPEC_SPLIT | CFI_SPEC_MERGE)) != 0 && out2 == nullptr) return -5;
  const size_t component_limit =
      static_cast<size_t>(std::clamp(st.component_limit, 1, CFI__MAX_COMPONENT));
  // The outputs are cleared before any failure, so that a caller freeing them after a failure
  // never frees what it handed in (with split and merge, *out2 is both).
  *out1 = nullptr;
  std::string merge_name;
  bool merge_too_long = false;
  if ((flags & CFI_SPEC_MERGE) != 0) {
    // A null merge name is treated like one that is too long. Trailing blanks count towards the
    // length, as they are trimmed afterwards.
    merge_too_long = *out2 == nullptr || std::strlen(*out2) > component_limit;
    if (!merge_too_long) merge_name = *out2;
    trim_trailing_blanks(merge_name);
  }
  // Only now that the merge name has been copied, since with both bits *out2 is input as well as
  // output.
  if ((flags & CFI_SPEC_SPLIT) != 0) *out2 = nullptr;
  if (merge_too_long) return -188;
  if (spec == nullptr) return -5;

  // Types from 500 up are the ordinary ones with case kept: 600 becomes 100 and skips the folding
  // below.
  if (type >= 500) {
    flags |= CFI_SPEC_KEEP_CASE;
    type -= 500;
  }
  if (type < 0 || type >= CFI__NUM_FILE_TYPES) type = 0;
  if (type == CFI_FILE_TYPE_DIRECTORY) flags |= CFI_SPEC_DIRECTORY;

  // Asked before st.options is read, because the first call may clear the case options.
  const bool multibyte = CFI__multibyte();
  const bool checking = !multibyte && st.character_checking;
  std::string in(spec);
  trim_trailing_blanks(in);
  const char first = in.empty() ? ' ' : in[0];
  const int prefix = first == st.prefix_char[0] ? 1 : first == st.prefix_char[1] ? 2 : 0;

  size_t limit = static_cast<size_t>(std::max(st.spec_limit, 1));
  std::string out;
  size_t i = 0;
  // Without either bit a prefix character is not expanded but copied to the result, so \"$abc\"
  // stays \"$abc\".
  const bool absolute =
      (flags & CFI_SPEC_ABSOLUTE) != 0 || ((flags & CFI_SPEC_PREFIX) != 0 && prefix != 0);
  if (!in.empty() && in[0] == '/') {
    // The root, once: further leading slashes are empty components and vanish.
    out = "/";
    i = 1;
  } else if (!absolute) {
    if (prefix != 0) {
      out += in[0];
      i = 1;
    }
  } else {
    // The directory is taken as stored: neither the character check nor the case options are
    // applied to it.
    out = st.default_directory[prefix == 1 ? 2 : prefix == 2 ? 3 : 1];
    // Without a default directory the name stays relative rather than landing in the root.
    if (!out.empty() && out.back() != '/') out += '/';
    if (prefix != 0) i = 1;
    if (out.size() > limit) return -5;
  }

  // Nothing follows the start. A merge name then becomes the input at once, and with the bit
  // cleared its last component counts as the file name; otherwise only a directory may be this
  // short.
  if (i >= in.size()) {
    if ((flags & CFI_SPEC_MERGE) != 0) {
      in = merge_name;
      i = 0;
      flags &= ~CFI_SPEC_MERGE;
    } else if ((flags & CFI_SPEC_DIRECTORY) == 0) {
      return -5;
    }
  }

  int result = 0;
  bool split_done = false;
  const bool keep_case = (flags & CFI_SPEC_KEEP_CASE) != 0;
  // A directory may be the start alone; anything else needs at least one component.
  if (i < in.size() || (flags & CFI_SPEC_DIRECTORY) == 0) {
    while (i <= in.size()) {
      size_t j = in.find('/', i);
      if (j == std::string::npos) j = in.size();
      std::string comp = in.substr(i, j - i);
      // One closing slash belongs to the component before it, so \"/work/sub/\" ends at \"sub\".
      // In \"a//\" an empty component is left over and becomes the last.
      const bool last = j >= in.size() || j + 1 == in.size();
      // The file name is the last component once no merge name follows it.
      const bool final = last && (flags & CFI_SPEC_MERGE) == 0;

      bool wildcard = false;
      if (checking) {
        for (char c : comp) {
          const Class k = class_of(static_cast<unsigned char>(c));
          if (k == Class::wildcard) {
            wildcard = true;
            if ((flags & CFI_SPEC_WILDCARDS) == 0) return -5;
          } else if (k != Class::valid) {
            return -5;
          }
        }
      }
      if (comp.size() > CFI__MAX_COMPONENT || comp.size() > component_limit) return -188;
      // While a merge is pending no component is final, so \"/d*r\" merged with \"x\" is refused,
      // but \"/dir\" merged with \"x*\" gives 1.
      if (wildcard && !final) return -5;
      if (wildcard) result = 1;

      bool dropped = false;
      // Dots are resolved in the text, without looking at the disk. For \"/a/./b/../c\" out goes
      // from \"/a/\" to \"/a/b/\", back to \"/a/\" and ends as \"/a/c\".
      if ((flags & CFI_SPEC_ABSOLUTE) != 0) {
        if (comp == ".") {
          dropped = true;
        } else if (comp == "..") {
          if (out.size() == 1) {
            dropped = true;
          } else if (!out.empty() && !ends_with_parent(out)) {
            // Removes the last component but keeps the slash before it: \"/a/b/\" becomes \"/a/\".
            // When out is empty or ends in a kept \"..\", the new \"..\" is appended like a name
            // instead.
            if (out.back() == '/') out.pop_back();
            const size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash + 1);
            dropped = true;
          }
        }
      }

      // Placed after the dots are resolved, so the directory is complete, and before the
      // empty-name test, so \"/dir//\" still delivers \"/dir\" to CFI_ask_directory although the
      // parse fails.
      if (last && (flags & CFI_SPEC_SPLIT) != 0) {
        if (out.size() > 1 && out.back() == '/') out.pop_back();
        *out1 = persistent_copy(out);
        out.clear();
        limit = component_limit;
        flags &= ~CFI_SPEC_SPLIT;
        split_done = true;
      }

      if (!dropped) {
        // An empty component in the middle adds neither text nor slash, which turns \"/a//b\" into
        // \"/a/b\"; at the end it would mean a missing file name.
        if (comp.empty() && last && (flags & (CFI_SPEC_MERGE | CFI_SPEC_DIRECTORY)) == 0) return -5;
        if (out.size() + comp.size() > limit) return -5;
        if (!keep_case) {
          // UPPER wins over LOWER when both are set. The two name options are applied afterwards
          // and so override them for the file name.
          if ((st.options & CFI_OPTION_UPPER) != 0)
            fold(comp, true);
          else if ((st.options & CFI_OPTION_LOWER) != 0)
            fold(comp, false);
          if (final && (flags & (CFI_SPEC_MERGE | CFI_SPEC_DIRECTORY)) == 0) {
            if ((st.options & CFI_OPTION_HIGHNM) != 0)
              fold(comp, true);
            else if ((st.options & CFI_OPTION_LOWNAM) != 0)
              fold(comp, false);
          }
        }
        out += comp;
        if (!last && !comp.empty()) {
          if (out.size() + 1 > limit) return -5;
          out += '/';
        }
      }

      // Restarts the loop on the merge name, which passes the same checks as the directory. The
      // bit is cleared first, or its last component would restart the loop again.
      if (last && (flags & CFI_SPEC_MERGE) != 0) {
        flags &= ~CFI_SPEC_MERGE;
        in = merge_name;
        i = 0;
        if (!out.empty() && out.back() != '/') {
          if (out.size() + 1 > limit) return -5;
          out += '/';
        }
        continue;
      }
      if (last) break;
      i = j + 1;
    }
  }

  if (out.size() > 1 && out.back() == '/') out.pop_back();

  if ((flags & (CFI_SPEC_ADD_EXTENSION | CFI_SPEC_REMOVE_EXTENSION | CFI_SPEC_RETURN_TYPE)) != 0) {
    const std::string ext = CFI__file_types[type].extension;
    const size_t e = ext.size();
    // The strict size comparison guarantees a character in front of the extension to test for the
    // dot. Case is ignored, so \"name.PRT\" already has it.
    const bool has_ext =
        e > 0 && out.size() > e && out[out.size() - e - 1] == '.' && ends_with_i(out, ext);
    if ((flags & CFI_SPEC_ADD_EXTENSION) != 0 && e > 0) {
      if (!has_ext) {
        // Only the text after the last dot or slash is measured against the room. A leaf with an
        // earlier dot can therefore pass while being longer, and is then cut to room + 1
        // characters.
        const size_t name_start = [&] {
          const size_t at = out.find_last_of("./");
          return at == std::string::npos ? 0 : at + 1;
        }();
        const size_t room = component_limit >= e ? component_limit - e : 0;
        if (out.size() - name_start > room) return -188;
        const size_t slash = out.rfind('/');
        const size_t leaf_start = slash == std::string::npos ? 0 : slash + 1;
        if (out.size() - leaf_start > room + 1) out.resize(leaf_start + room + 1);
        const bool as_stored = (st.options & (CFI_OPTION_UPPER | CFI_OPTION_HIGHNM)) != 0;
        const std::string add = "." + (as_stored ? ext : lowered(ext.c_str()));
        if (out.size() - leaf_start + add.size() > CFI__MAX_COMPONENT) return -188;
        if (out.size() + add.size() > limit) return -5;
        out += add;
      }
    } else if ((flags & CFI_SPEC_REMOVE_EXTENSION) != 0) {
      if (has_ext)
        out.resize(out.size() - e - 1);
      else if (e == 0 && !out.empty() && out.back() == '.')
        out.pop_back();
    }
    if ((flags & CFI_SPEC_RETURN_TYPE) != 0) {
      const size_t dot = out.rfind('.');
      if (dot != std::string::npos) {
        const std::string tail = out.substr(dot + 1);
        // A dot that belongs to a directory leaves a slash in the tail, as in \"a.b/c\", and says
        // nothing about the file's type.
        if (!tail.empty() && tail.size() <= 11 && tail.find('/') == std::string::npos) {
          const int found = CFI_get_file_type_from_extension(tail.c_str());
          if (found != 0) result = found;
        }
      }
    }
  }

  if (split_done)
    *out2 = persistent_copy(out);
  else
    *out1 = persistent_copy(out);
  return result;
}

// Drops whole thousands only: 1002 becomes 2, while 600 keeps the offset that parse reads as kept
// case.
int public_type(int type) { return type % 1000; }

void free_string(char* s) {
  if (s != nullptr) SM_free(s);
}

/* Runs the parser for a public operation: the code, with both outputs freed on failure. */
int run(const char* spec, int type, int flags, char** out1, char** out2) {
  // The cleanup relies on the outputs being cleared before any failure. A replacement routine must
  // do the same, or a pointer belonging to the caller would be freed here.
  const int ier = CFI_udsetspec(spec, type, flags, out1, out2);
  if (ier < 0) {
    free_string(*out1);
    *out1 = nullptr;
    // Without the split bit *out2 may be the merge name, which belongs to the caller.
    if (out2 != nullptr && (flags & CFI_SPEC_SPLIT) != 0) {
      free_string(*out2);
      *out2 = nullptr;
    }
  }
  return CFI__PUBLIC(ier);
}

int split(const char* spec, int type, int flags, char** dir, char** name) {
  char* d = nullptr;
  char* n = nullptr;
  const int code = run(spec, public_type(type), flags | CFI_SPEC_SPLIT, &d, &n);
  if (dir != nullptr)
    *dir = d;
  else
    free_string(d);
  if (name != nullptr)
    *name = n;
  else
    free_string(n);
  return code;
}

int merge(const char* dir, const char* name, int type, int flags, char** spec) {
  if (spec == nullptr) return CFI_err_invalid_file_name;
  char* n = const_cast<char*>(name);  // read, never written, with the merge bit
  return run(dir, public_type(type), flags | CFI_SPEC_MERGE, spec, &n);
}

int one(const char* name, int type, int flags, char** out) {
  if (out == nullptr) return CFI_err_invalid_file_name;
  char* unused = nullptr;
  return run(name, public_type(type), flags, out, &unused);
}

int validate(const char* spec, int type, int flags) {
  char* out = nullptr;
  const int code = one(spec, type, flags, &out);
  free_string(out);
  return code;
}

}  // namespace

CFI__state_s& CFI__state() {
  static CFI__state_s state;
  return state;
}

void CFI__reset_state() { CFI__state() = CFI__state_s{}; }

bool CFI__multibyte() {
  CFI__state_s& st = CFI__state();
  // A negative value means not decided yet. The environment is read once and the case options are
  // cleared at that moment only, so a later change of MB_CHARS has no effect until the state is
  // reset.
  if (st.multibyte < 0) {
    st.multibyte = ENV_translate_variable("MB_CHARS") != nullptr ? 1 : 0;
    if (st.multibyte == 1) st.options &= ~kCaseOptions;
  }
  return st.multibyte == 1;
}

bool CFI__match_wildcard(const char* pattern, const char* name) {
  return STR_compare_wildcard_i('\0', '*', '?', pattern, name);
}

// Returns internal codes such as -5, not public ones. The null check comes first, so it covers a
// replacement too.
int CFI_udsetspec(const char* spec, int type, int flags, char** out1, char** out2) {
  if (spec == nullptr && MACH__checking_level >= 1)
    ERROR_assertion_failed(ERROR_line, "file != NULL");
  if (CFI__state().replacement != nullptr)
    return CFI__state().replacement(spec, type, flags, out1, out2);
  return parse(spec, type, flags, out1, out2);
}

int CFI_split_filespec(const char* spec, int type, char** dir, char** name) {
  return split(spec, type, CFI_SPEC_ADD_EXTENSION, dir, name);
}

int CFI_merge_filespec(const char* dir, const char* name, int type, char** spec) {
  return merge(dir, name, type, CFI_SPEC_ADD_EXTENSION, spec);
}

int CFI_split_wildcard(const char* spec, int type, char** dir, char** name) {
  return split(spec, type, CFI_SPEC_WILDCARDS | CFI_SPEC_ADD_EXTENSION, dir, name);
}

int CFI_merge_wildcard(const char* dir, const char* name, int type, char** spec) {
  return merge(dir, name, type, CFI_SPEC_WILDCARDS | CFI_SPEC_ADD_EXTENSION, spec);
}

int CFI_add_extension(const char* name, int type, char** out) {
  return one(name, type, CFI_SPEC_ADD_EXTENSION, out);
}

int CFI_remove_extension(const char* name, int type, char** out) {
  // Here the type is first found from the name itself, so \"a.igs\" loses its \".igs\".
  if (type == -1) {
    const int ier = CFI_get_file_type(name, &type);
    if (ier < 0) {
      if (out != nullptr) *out = nullptr;
      return CFI__PUBLIC(ier);
    }
  }
  return one(name, type, CFI_SPEC_REMOVE_EXTENSION, out);
}

int CFI_expand_filename(const char* name, int type, char** out) {
  return one(name, type, CFI_SPEC_ABSOLUTE | CFI_SPEC_ADD_EXTENSION | CFI_SPEC_DIRECTORY, out);
}

int CFI_resolve_link(const char* name, int type, char** out) {
  return CFI_expand_filename(name, type, out);
}

int CFI_get_simple_name(const char* spec, int type, char** name) {
  return split(spec, type, CFI_SPEC_REMOVE_EXTENSION, nullptr, name);
}

int CFI_ask_directory(const char* spec, int type, char** dir) {
  if (dir == nullptr) return CFI_err_invalid_file_name;
  char* d = nullptr;
  char* n = nullptr;
  // Bypasses run, which would free the directory on failure. Here a stored directory means success
  // even if the name after it is empty. A bad character in the last component still fails, as it
  // is found before the split.
  const int ier =
      CFI_udsetspec(spec, public_type(type), CFI_SPEC_WILDCARDS | CFI_SPEC_SPLIT, &d, &n);
  free_string(n);
  *dir = d;
  if (d != nullptr) return 0;
  return CFI__PUBLIC(ier);
}

int CFI_form_global_filespec(const char* name, int type, char** spec) {
  if (spec == nullptr) return CFI_err_bad_parameter;
  return merge(CFI__state().default_directory[4].c_str(), name, type, CFI_SPEC_ADD_EXTENSION, spec);
}

int CFI_validate_file_specification(const char* spec, int type) { return validate(spec, type, 0); }

int CFI_validate_directory_specification(const char* spec, int type) {
  return validate(spec, type, CFI_SPEC_DIRECTORY);
}

int CFI_validate_wildcard_specification(const char* spec, int type) {
  return validate(spec, type, CFI_SPEC_WILDCARDS);
}

char* CFI_append_delimiter(const char* path) {
  if (path == nullptr) return SM_string_copy("/");
  const size_t n = std::strlen(path);
  if (n > 0 && path[n - 1] == '/') return SM_string_copy(path);
  return SM_sprintf("%s/", path);
}

// Returns a pointer into path, not a copy, so it lasts only as long as path; a closing slash gives
// an empty string.
const char* CFI_ask_os_leaf(const char* path) {
  if (path == nullptr) return nullptr;
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

CFI_char_type_t CFI_ask_character_valid(int c) {
  if (CFI__multibyte() || !CFI__state().character_checking) return CFI_char_valid;
  if (c == ':') return CFI_char_colon;
  switch (class_of(static_cast<unsigned char>(c))) {
    case Class::separator:
      return CFI_char_separator;
    case Class::wildcard:
      return CFI_char_wildcard;
    case Class::valid:
      return CFI_char_valid;
    default:
      return CFI_char_invalid;
  }
}

// Rewrites a single component in place, keeping its length. It does not suit whole paths, as
// slashes become \"S\", and it applies class_of even while checking is switched off.
void CFI_replace_invalid_characters(char* name) {
  if (name == nullptr) return;
  for (char* cp = name; *cp != '\0'; ++cp) {
    const auto c = static_cast<unsigned char>(*cp);
    if (class_of(c) == Class::valid) continue;
    char with;
    switch (c) {
      case '"':
        with = 'D';
        break;
      case '*':
        with = 'A';
        break;
      case '/':
        with = 'S';
        break;
      case '<':
        with = 'L';
        break;
      case '>':
        with = 'G';
        break;
      case '?':
        with = 'Q';
        break;
      case '`':
        with = 'R';
        break;
      case '|':
        with = 'O';
        break;
      case '\\':
        with = 'B';
        break;
      default:
        with = '_';
        break;
    }
    *cp = with;
    // Each replacement has to be valid itself, or a second pass would change the name again.
    if (MACH__checking_level >= 1 && class_of(static_cast<unsigned char>(*cp)) != Class::valid)
      ERROR_assertion_failed(ERROR_line, "GETCHARVALUE(*cp) == 1");
  }
}

void CFI_enable_character_checking(bool on) { CFI__state().character_checking = on; }

bool CFI_is_character_checking_enable(void) { return CFI__state().character_checking; }

int CFI_enhance_filelength_limits(void) {
  CFI__state_s& st = CFI__state();
  // Once the directories are set up the call fails and leaves both limits as they were.
  if (st.directories_set_up) return CFI_err_already_initialized;
  st.component_limit = 132;
  st.spec_limit = 256;
  return 0;
}

// Null brings parse back. A replacement must return codes in the parser's form, since run converts
// them afterwards.
void CFI_replace_set_spec_routine(CFI_udsetspec_fn_t fn) { CFI__state().replacement = fn; }

void foldwn(char* name) {
  if (name == nullptr) return;
  for (char* cp = name; *cp != '\0'; ++cp)
    if (*cp >= 'A' && *cp <= 'Z') *cp = static_cast<char>(*cp - 'A' + 'a');
}
