/*
 * Lists directories through channels and answers questions about names: whether they exist, what
 * type they are and whether access is permitted. Opening a listing ties together a channel block,
 * a stream entry with the directory name and pattern, and an open POSIX directory kept in a map
 * under the stream's address. Reading goes through next_entry, whose end or failure stays in the
 * channel's last_status, and closing goes through a hook that also closes sub-listings. Helpers
 * use negative internal status, which the C functions make public on return.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/posix/posix.h"
#include "kelp/sm/sm.h"

namespace {

// With this bit the pattern applies to everything but directories, so each entry's kind must be
// known before it can be matched.
constexpr int kDirsAlways = 0x0400;
// Without this bit the pattern argument is ignored, even when it is not null.
constexpr int kPatternGiven = 0x0800;
constexpr int kLastIsPattern = 0x1000;
// Entries are not looked up, so their headers carry a name and no dates or format.
constexpr int kNamesOnly = 0x2000;
// Names that begin with a dot are left out unless this bit is set.
constexpr int kDotNames = 0x4000;
// Set by CFI_open_subdirectory; it makes the end of the listing report 1 instead of 2.
constexpr int kSubListing = 0x8000;

// The pattern list of a listing: at most one node.
struct PatternNode {
  PatternNode* next;
  char* pattern;
};

// What a directory channel's stream entry holds besides its formed name.
struct Listing {
  POSIX_dir_s* dir = nullptr;
};
// Keyed by address, which a later stream may get again, so open_listing puts a fresh Listing in
// before it uses the entry.
std::unordered_map<const CFI__stream_s*, Listing> listings;

// Frees its pointer at the end of the scope unless release() has handed it on. It must not be
// copied, as both copies would free the same memory.
struct Owned {
  char* p = nullptr;
  ~Owned() {
    if (p != nullptr) SM_free(p);
  }
  char* release() {
    char* r = p;
    p = nullptr;
    return r;
  }
};

// CFI_udsetspec with both outputs owned; the second output is dropped.
int form(const char* spec, int type, int flags, Owned* out1, Owned* out2 = nullptr) {
  // Catches the second output when the caller does not want it, so that it is still freed.
  Owned spare;
  Owned* second = out2 != nullptr ? out2 : &spare;
  return CFI_udsetspec(spec != nullptr ? spec : "", type, flags, &out1->p, &second->p);
}

// A directory merged with a name; internal status.
int merge(const char* dir, const char* name, int flags, Owned* out) {
  Owned second;
  // The merge reads the name through the second output pointer. It gets a copy of its own because
  // second frees whatever it holds at the end.
  second.p = SM_string_copy_persistent(name);
  int ier = CFI_udsetspec(dir, 0, CFI_SPEC_MERGE | flags, &out->p, &second.p);
  if (ier >= 0 && out->p == nullptr) ier = -5;
  return ier;
}

// A null or empty text gives no node, and a listing without a node shows every name the other
// rules let through.
PatternNode* new_pattern(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  auto* node = static_cast<PatternNode*>(SM_alloc_persistent(sizeof(PatternNode)));
  node->next = nullptr;
  node->pattern = SM_string_copy_persistent(text);
  return node;
}

const char* pattern_of(const CFI__stream_s* s) {
  auto* node = static_cast<const PatternNode*>(s->pattern_first);
  return node != nullptr ? node->pattern : nullptr;
}

// The close hook is given only the stream, so its channel has to be found by going through all of
// them.
FM_file_control_s* channel_of_stream(const CFI__stream_s* s) {
  for (int i = 0; i < CFI__channel_count(); ++i) {
    FM_file_control_s* cb = CFI__find_channel(i);
    if (cb != nullptr && cb->format == CFI__FMT_DIRECTORY && CFI__ask_stream(cb->stream) == s)
      return cb;
  }
  return nullptr;
}

// Ends a listing's search and closes its open sub-listings first.
int close_listing(CFI__stream_s* s) {
  // Sub-listings are recognised by their parent number, so they must be closed while this
  // channel's own number can still be found.
  if (FM_file_control_s* self = channel_of_stream(s)) {
    for (int i = 0; i < CFI__channel_count(); ++i) {
      FM_file_control_s* cb = CFI__find_channel(i);
      if (cb != nullptr && cb != self && cb->format == CFI__FMT_DIRECTORY &&
          cb->parent == self->channel)
        CFI__close_channel(cb, 0);
    }
  }
  int ier = 0;
  auto it = listings.find(s);
  if (it != listings.end()) {
    // A failed close sets the status, but the map entry and the pattern are still released.
    if (it->second.dir != nullptr && POSIX_closedir(it->second.dir)) ier = CFI__ERRNO(errno);
    listings.erase(it);
  }
  for (auto* node = static_cast<PatternNode*>(s->pattern_first); node != nullptr;) {
    // The link is read before its node is freed.
    PatternNode* next = node->next;
    SM_free(node->pattern);
    SM_free(node);
    node = next;
  }
  // Cleared so that a second close of the same stream finds nothing to free.
  s->pattern_first = s->pattern_current = nullptr;
  return ier;
}

}  // namespace

// Erases the map entry only; closing the directory and freeing the pattern are the work of
// close_listing.
void CFI__forget_listing(const CFI__stream_s* stream) { listings.erase(stream); }

namespace {

// Makes a format-5 channel over an already formed directory. Internal status.
int open_listing(const char* dir, int flags, const char* pattern, int parent, int* chan) {
  CFI__set_close_directory_hook(close_listing);
  FM_file_control_s* cb = nullptr;
  const int c = fmAlcChn(flags, CFI__FMT_DIRECTORY, &cb);
  const int index = CFI__alloc_stream(flags, CFI__FMT_DIRECTORY);
  cb->stream = index;
  cb->parent = parent;
  cb->file_type = CFI_FILE_TYPE_DIRECTORY;
  CFI__stream_s* s = CFI__ask_stream(index);
  s->spec = SM_string_copy_persistent(dir);
  s->pattern_first = s->pattern_current = new_pattern(pattern);
  listings[s] = Listing{};
  POSIX_dir_s* d = POSIX_opendir(dir);
  if (d == nullptr) {
    // Taken before the channel is closed, because closing may change errno.
    const int ier = CFI__ERRNO(errno);
    CFI__close_channel(cb, 1);
    return ier;
  }
  listings[s].dir = d;
  Owned name;
  if (form(dir, 0, CFI_SPEC_ABSOLUTE | CFI_SPEC_DIRECTORY, &name) >= 0 && name.p != nullptr) {
    cb->name = SM_string_copy_persistent(name.p);
    // name and name_copy get separate allocations. If the absolute name cannot be formed, both
    // fall back to the directory as given.
    cb->name_copy = name.release();
  } else {
    cb->name = SM_string_copy_persistent(dir);
    cb->name_copy = SM_string_copy_persistent(dir);
  }
  *chan = c;
  return 0;
}

// Rejects a channel that does not exist, has another format or has no stream, so callers may go on
// to use cb->stream without a check.
FM_file_control_s* listing_channel(int chan) {
  FM_file_control_s* cb = CFI__find_channel(chan);
  if (cb == nullptr || cb->format != CFI__FMT_DIRECTORY || cb->stream < 0) return nullptr;
  return cb;
}

int type_of_extension(const char* name) {
  const char* dot = strrchr(name, '.');
  // A dot at the very start is not taken for an extension: ".prt" gives 0, while "a.b.prt" is
  // looked up as "prt".
  if (dot == nullptr || dot == name) return 0;
  return CFI_get_file_type_from_extension(dot + 1);
}

bool has_case(const char* name, bool lower) {
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (lower ? islower(c) != 0 : isupper(c) != 0) return true;
  }
  return false;
}

// Skips names the installation's case options exclude.
bool case_skipped(const char* name, bool is_directory) {
  const unsigned o = CFI__state().options;
  bool upper = false, lower = false;
  // The first option that is set decides. The last two spare directories, while the first two
  // apply to them as well.
  if ((o & CFI_OPTION_UPPER) != 0)
    upper = true;
  else if ((o & CFI_OPTION_LOWER) != 0)
    lower = true;
  else if (!is_directory && (o & CFI_OPTION_HIGHNM) != 0)
    upper = true;
  else if (!is_directory && (o & CFI_OPTION_LOWNAM) != 0)
    lower = true;
  // One letter of the wrong case is enough. When upper case is wanted, "ABC.1" stays and "Abc" is
  // skipped; digits and punctuation never count.
  if (upper) return has_case(name, true);
  if (lower) return has_case(name, false);
  return false;
}

// Turns an error thrown by the filter into its code, so that the listing can return it like any
// other result.
int run_filter(CFI_directory_filter_fn_t filter, const char* spec, CFI_header_s* header) {
  try {
    return filter(spec, 0xF4, header);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  }
}

// Reads the next entry into header. Internal status: 0, 1 or 2 at the end, negative failures;
// a positive public code from the filter is passed through as *filtered.
int next_entry(FM_file_control_s* cb, CFI_directory_filter_fn_t filter, CFI_header_s* h,
               int* filtered) {
  CFI__stream_s* s = CFI__ask_stream(cb->stream);
  const int flags = cb->mode;
  const char* pattern = pattern_of(s);
  POSIX_dir_s* dir = listings[s].dir;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be zero before the call.
    errno = 0;
    struct dirent* e = dir != nullptr ? POSIX_readdir(dir) : nullptr;
    if (e == nullptr) {
      if (errno != 0) return CFI__ERRNO(errno);
      return (flags & kSubListing) != 0 ? 1 : 2;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (flags & kDotNames) == 0) continue;
    // When directories get no exception, the pattern can be tested on the name alone, before the
    // cost of a lookup.
    if ((flags & kDirsAlways) == 0 && pattern != nullptr && !CFI__match_wildcard(pattern, name))
      continue;
    CFI_header_s entry{};
    bool is_directory = false;
    if ((flags & kNamesOnly) != 0) {
      entry.h_fmt = 0;
      // Some file systems do not fill in d_type; a directory then counts as a file in the case
      // test below.
      if ((flags & kDirsAlways) == 0 && e->d_type == DT_DIR) is_directory = true;
    } else {
      struct stat st {};
      entry.h_fmt = type_of_extension(name);
      if (POSIX_dirstat(dir, &st) == 0) {
        CFI__header_from_stat(&st, &entry);
        is_directory = S_ISDIR(st.st_mode);
      } else if (errno == ENOENT) {
        continue; /* gone since it was listed, or a dangling link */
      } else {
        // An entry that cannot be looked up for another reason is still listed, with its dates set
        // to -2 as unsigned. It counts as a file, so the pattern applies to it.
        const CFI_date_t unknown{static_cast<unsigned>(-2), static_cast<unsigned>(-2)};
        entry.h_cdt = entry.h_mdt = entry.h_adt = unknown;
      }
      // The delayed pattern test of kDirsAlways, possible only now that the kind of the entry is
      // known.
      if ((flags & kDirsAlways) != 0 && !is_directory && pattern != nullptr &&
          !CFI__match_wildcard(pattern, name))
        continue;
    }
    if (case_skipped(name, is_directory)) continue;
    entry.h_nam = SM_string_copy_persistent(name);
    // Frees what the header held from the previous entry, so one header can serve a whole listing.
    // It must be zeroed or validly filled before the first read. At the end of the listing it is
    // left as it was.
    CFI_free_file_header(h);
    *h = entry;
    // The filter runs only for entries of format 2, and with kNamesOnly it never runs, because the
    // format is then 0.
    if ((flags & kNamesOnly) == 0 && entry.h_fmt == 2 && filter != nullptr) {
      Owned full;
      int ier = merge(s->spec, name, CFI_SPEC_ADD_EXTENSION, &full);
      if (ier < 0) return ier;
      *filtered = run_filter(filter, full.p, h);
    }
    return 0;
  }
}

// The existence probe: 0, -1 absent, -42 its directory absent too, else a failure.
int probe(const char* name, int type) {
  Owned spec;
  int ier = form(name, type % 1000, CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX, &spec);
  if (ier < 0) return ier;
  if (spec.p == nullptr) return -5;
  struct stat st {};
  if (stat(spec.p, &st) == 0) return 0;
  ier = CFI__ERRNO(errno);
  if (ier != -1) return ier;
  Owned dir, leaf;
  // Separates a missing file from a missing directory: for "a/b" the answer is -1 if a exists and
  // -42 if it does not. A name without a directory part stays at -1.
  if (form(spec.p, 0, CFI_SPEC_ADD_EXTENSION | CFI_SPEC_SPLIT, &dir, &leaf) >= 0 &&
      dir.p != nullptr && dir.p[0] != '\0' && stat(dir.p, &st) != 0 && errno == ENOENT)
    return -42;
  return -1;
}

// Access: 1 permitted, 0 refused, negative failures.
int access_ier(const char* path, int mask) {
  int ier = CFI__probe_access(path, 'e');
  if (ier == 0 && (mask & 0x2) != 0) ier = CFI__probe_access(path, 'w');
  if (ier == 0) return 1;
  if (ier == -10 || ier == -13) return 0;
  return ier;
}

}  // namespace

extern "C" {

int CFI_open_directory(const char* dir, int flags, const char* pattern, int* chan) {
  if (chan == nullptr) return CFI_err_bad_parameter;
  // Exempting directories needs a lookup of each entry, which names-only would suppress, so the
  // first bit wins.
  if ((flags & kDirsAlways) != 0) flags &= ~kNamesOnly;
  Owned directory, last;
  int ier;
  if ((flags & kLastIsPattern) != 0) {
    ier = form(dir, 0, CFI_SPEC_ABSOLUTE | CFI_SPEC_SPLIT | CFI_SPEC_WILDCARDS | CFI_SPEC_PREFIX,
               &directory, &last);
  } else {
    ier = form(dir, 0, CFI_SPEC_ABSOLUTE | CFI_SPEC_DIRECTORY | CFI_SPEC_PREFIX, &directory);
  }
  if (ier < 0) return CFI__PUBLIC(ier);
  if (directory.p == nullptr) return CFI__PUBLIC(-5);
  Owned pattern_dir, pattern_name;
  // p only borrows its text from last or pattern_name, both of which live until open_listing has
  // copied it.
  const char* p = (flags & kLastIsPattern) != 0 ? last.p : nullptr;
  if ((flags & kPatternGiven) != 0 && pattern != nullptr) {
    ier = form(pattern, 0, CFI_SPEC_SPLIT | CFI_SPEC_WILDCARDS, &pattern_dir, &pattern_name);
    if (ier < 0) return CFI__PUBLIC(ier);
    p = pattern_name.p;
  }
  return CFI__PUBLIC(open_listing(directory.p, flags, p, -1, chan));
}

int CFI_open_subdirectory(int chan, const CFI_header_s* header, int* newchan) {
  FM_file_control_s* cb = listing_channel(chan);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  if (header == nullptr || header->h_nam == nullptr || newchan == nullptr)
    return CFI_err_bad_parameter;
  CFI__stream_s* s = CFI__ask_stream(cb->stream);
  Owned dir;
  // The name comes from the directory itself, so its case must be kept to find it again.
  int ier = merge(s->spec, header->h_nam, CFI_SPEC_PREFIX | CFI_SPEC_KEEP_CASE, &dir);
  if (ier < 0) return CFI__PUBLIC(ier);
  // The new listing inherits flags and pattern, and records chan as its parent so that closing the
  // parent closes it too.
  return CFI__PUBLIC(open_listing(dir.p, cb->mode | kSubListing, pattern_of(s), chan, newchan));
}

int CFI_read_next_directory_entry(int chan, CFI_directory_filter_fn_t filter,
                                  CFI_header_s* header) {
  if (header == nullptr && MACH__checking_level >= 1)
    ERROR_assertion_failed(ERROR_line, "header != NULL");
  FM_file_control_s* cb = listing_channel(chan);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  if (header == nullptr) return CFI_err_bad_parameter;
  // An end or a failure is final: later calls repeat the same answer without touching the
  // directory.
  if (cb->last_status > 0) return cb->last_status;
  if (cb->last_status < 0) return CFI__PUBLIC(cb->last_status);
  int filtered = 0;
  const int ier = next_entry(cb, filter, header, &filtered);
  if (ier != 0) {
    cb->last_status = ier;
    return ier > 0 ? ier : CFI__PUBLIC(ier);
  }
  // A code from the filter is returned but not stored, so the header holds this entry and the next
  // call goes on to the following one.
  return filtered;
}

// On success the caller owns the string and must free it with SM_free; on failure *spec is null.
// Without a header or a name in it, the result is the directory itself. An earlier failure blocks
// the call, but a listing that has reached its end does not.
int CFI_read_fullspec(int chan, const CFI_header_s* header, char** spec) {
  FM_file_control_s* cb = listing_channel(chan);
  if (cb == nullptr) return CFI_ERROR_BASE + 14;
  if (spec == nullptr) return CFI_err_bad_parameter;
  *spec = nullptr;
  if (cb->last_status < 0) return CFI__PUBLIC(cb->last_status);
  CFI__stream_s* s = CFI__ask_stream(cb->stream);
  if (header == nullptr || header->h_nam == nullptr) {
    *spec = SM_string_copy_persistent(s->spec);
    return 0;
  }
  Owned full;
  int ier = merge(s->spec, header->h_nam, CFI_SPEC_KEEP_CASE, &full);
  if (ier < 0) return CFI__PUBLIC(ier);
  *spec = full.release();
  return 0;
}

void fm1161(int chan, const CFI_header_s* header, FSPEC* spec, int* status) {
  char* full = nullptr;
  const int code = CFI_read_fullspec(chan, header, &full);
  if (spec != nullptr) {
    // A formed name longer than the counted string is cut at its room, as every result of
    // the by-reference family is.
    const size_t n = full != nullptr ? std::min<size_t>(strlen(full), CFI_FSPEC_MAX_LENGTH) : 0;
    if (n > 0) memcpy(spec->text, full, n);
    spec->text[n] = '\0';
    spec->length = static_cast<uint32_t>(n);
  }
  if (full != nullptr) SM_free(full);
  if (status != nullptr) *status = CFI__status_of_public(code);
}

int CFI_ask_file_exist(const char* name) {
  if (name == nullptr) return 1;
  const int ier = probe(name, 0);
  // A null name and an absent file both give 1, but a missing directory goes out as an error code,
  // so callers can tell the two apart.
  return ier == -1 ? 1 : CFI__PUBLIC(ier);
}

bool CFI_is_file(const char* name) { return CFI_ask_file_exist(name) == 0; }

int CFI_ask_directory_exist(const char* name) {
  if (name == nullptr) return 1;
  Owned spec;
  int ier = form(name, 0, CFI_SPEC_PREFIX, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  if (spec.p == nullptr) return CFI__PUBLIC(-5);
  struct stat st {};
  if (stat(spec.p, &st) != 0) {
    ier = CFI__ERRNO(errno);
    // Both codes mean that nothing is there and give 1. A name that exists but is no directory
    // gets CFI_ERROR_BASE + 6 below.
    return ier == -1 || ier == -21 ? 1 : CFI__PUBLIC(ier);
  }
  return S_ISDIR(st.st_mode) ? 0 : CFI_ERROR_BASE + 6;
}

bool CFI_is_directory(const char* name) { return CFI_ask_directory_exist(name) == 0; }

void fm1500(const FSPEC* name, const int* type, int* status) {
  std::string n;
  int ier = CFI__given_string(name, &n);
  if (ier != 0) {
    if (status != nullptr) *status = ier;
    return;
  }
  ier = probe(n.c_str(), type != nullptr ? *type : 0);
  // Absent becomes 1, while -42 for a missing directory passes through unchanged.
  if (status != nullptr) *status = ier == -1 ? 1 : ier;
}

void fm1810(const FSPEC* name, const int* type, int* result, int* status) {
  std::string n;
  int ier = CFI__given_string(name, &n);
  if (ier != 0) {
    if (status != nullptr) *status = ier;
    return;
  }
  Owned spec;
  ier = form(n.c_str(), (type != nullptr ? *type : 0) % 1000,
             CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX | CFI_SPEC_RETURN_TYPE, &spec);
  if (ier >= 0 && spec.p == nullptr) ier = -5;
  if (ier >= 0) {
    struct stat st {};
    if (result != nullptr)
      *result = stat(spec.p, &st) == 0 && S_ISDIR(st.st_mode) ? CFI_FILE_TYPE_DIRECTORY : ier;
    ier = 0;
  }
  if (status != nullptr) *status = ier;
}

bool CFI_is_access_permitted(const char* path, int mask, int* status) {
  int local = 0;
  int* out = status != nullptr ? status : &local;
  if (path == nullptr) {
    *out = CFI_err_bad_parameter;
    return false;
  }
  const int r = access_ier(path, mask);
  *out = r < 0 ? CFI__PUBLIC(r) : 0;
  return r == 1;
}

bool CFI_query_file_permissions(const char* name, int type, int mask, int* status) {
  int local = 0;
  int* out = status != nullptr ? status : &local;
  Owned spec;
  int ier = form(name, type % 1000,
                 CFI_SPEC_ABSOLUTE | CFI_SPEC_ADD_EXTENSION | CFI_SPEC_RETURN_TYPE, &spec);
  if (ier >= 0 && spec.p == nullptr) ier = -5;
  // form treats a null name as an empty one, so this check comes after it and overrides whatever
  // it returned.
  if (name == nullptr) ier = -121;
  if (ier < 0) {
    *out = CFI__PUBLIC(ier);
    return false;
  }
  return CFI_is_access_permitted(spec.p, mask, out);
}

void fm1555a(const FSPEC* name, const int* type, const int* mask, int* status) {
  std::string n;
  const int ier = CFI__given_string(name, &n);
  if (ier != 0) {
    if (status != nullptr) *status = ier;
    return;
  }
  int code = 0;
  const bool ok = CFI_query_file_permissions(n.c_str(), type != nullptr ? *type : 0,
                                             mask != nullptr ? *mask : 0, &code);
  // Three results: 0 permitted, 1 refused without an error, otherwise the error turned back into
  // internal status.
  if (status != nullptr) *status = ok ? 0 : code == 0 ? 1 : CFI__status_of_public(code);
}

int CFI_create_directory(const char* name) {
  if (name == nullptr) return CFI_err_bad_parameter;
  Owned spec;
  int ier = form(name, 0, CFI_SPEC_PREFIX, &spec);
  if (ier < 0) return CFI__PUBLIC(ier);
  if (spec.p == nullptr) return CFI__PUBLIC(-5);
  // The process umask narrows 0777. mkdir makes a single level, so a missing parent directory is
  // an error.
  if (mkdir(spec.p, 0777) != 0) return CFI__PUBLIC(CFI__ERRNO(errno));
  return 0;
}

}  // extern "C"
