// Configuration variables: translation, expansion, environment files and the reports.

#include "kelp/env/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/env/env_private.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

// Every error and note raised here names this source.
constexpr const char* source = "kelp/env/env";

// A macro rather than a function, so that __LINE__ is the line of the raise itself. Callers count
// on it not returning: parse_value would otherwise go on with a null closing quote, and
// skip_branch would run off its end without a result.
#define ENV_RAISE(code, ...) ERROR_raise(source, __LINE__, (code), __VA_ARGS__)

// Handed to the error module as the data of ERROR_decode_in_table. The entry with code 0 and a
// null text closes the table, so new messages go in front of it.
const ERROR_code_message_s env_messages[] = {
    {1035000, "No Translation exists for environment variable"},
    {1035001, "Fortran Buffer to Small for Translation"},
    {1035002, "A #if in the environment file has no #endif"},
    {1035003, "An extra #endif was found in the environment file"},
    {1035004, "A recursive #include loop was found in the environment file"},
    {1035005, "A #include specified a non-existent file"},
    {1035006, "The ENV module has not been initialized"},
    {1035007, "Unable to set variable due to system error"},
    {1035008, "Environment file zrii_env.dat does not exist"},
    {1035009, "Null pointer passed to ENV_set_variable"},
    {1035010, "ZRII_ROOT_DIR variable must be set"},
    {1035011, "No matching close brace found in environment file"},
    {1035012, "No matching close quote found in environment file"},
    {0, nullptr},
};

// The outermost file counts as level 1, so a chain of ten open files loads and an eleventh raises.
// This bound is what stops a file that includes itself.
constexpr int max_include_depth = 10;
constexpr int translations_before_warning = 1000;
// Used bare for the current directory, and appended to the values of HOME and ZRII_ROOT_DIR for
// the later places of the search.
constexpr const char* env_file_name = "zrii_env.dat";
constexpr const char* master_file_name = "zrii_env.master";
constexpr const char* masked_value = "******";

// One configuration entry, in the persistent area: the header, then "NAME=value" and its
// terminator. The counting lists hold "NAME=".
struct Entry {
  // Links the entry into the one list that owns it; free_list follows it to release the whole
  // list.
  Entry* next;
  // Lookups since the last warning. It is raised under checking alone, and goes back to 0 when the
  // warning is given.
  int count;
  // Nonzero makes the definition win over the process environment and makes define_locked refuse
  // the name from then on.
  char locked;
};

// The text starts directly behind the header in the same block, so one SM_free releases both. It
// is plain characters, so it needs no alignment of its own.
char* text_of(Entry* e) { return reinterpret_cast<char*>(e + 1); }
const char* text_of(const Entry* e) { return reinterpret_cast<const char*>(e + 1); }
// The first '=' ends the name and a value may hold more of them: "A=b=c" is the name A with the
// value "b=c". This is why define_locked refuses a name that contains '='.
size_t name_length_of(const Entry* e) {
  const char* t = text_of(e);
  return static_cast<size_t>(std::strchr(t, '=') - t);
}
const char* value_of(const Entry* e) { return text_of(e) + name_length_of(e) + 1; }
std::string name_of(const Entry* e) { return std::string(text_of(e), name_length_of(e)); }

// All that the module remembers between calls. The four entry lists own blocks of the storage
// manager, while the strings and the map live on the ordinary heap. A default State is the
// condition before the first start, which start_afresh_if_lapsed relies on.
struct State {
  Entry* definitions = nullptr;   // committed, newest first
  Entry* pending_head = nullptr;  // the file being loaded, in file order
  // Has a meaning only while pending_head is not null; it lets define append at the end without
  // walking the list.
  Entry* pending_tail = nullptr;
  // Names answered from the process environment, kept just to count their lookups under checking;
  // the value part of these entries stays empty.
  Entry* process_translations = nullptr;
  // Names that had no translation at all, counted in the same way.
  Entry* missing = nullptr;
  // Names that a file defined although a definition was already there. ENV_zr_init goes through
  // them after a failed load to look for a variable that got lost.
  Entry* repeated = nullptr;
  // Number of load calls in progress. Pending definitions are committed when it comes back to 0,
  // so an included file commits nothing by itself.
  int include_depth = 0;
  std::optional<std::string> master_location;
  std::optional<std::string> env_location;
  std::optional<std::string> watched;
  // Set at the start of ENV_zr_init, before any file is tried, so a failed search is not repeated
  // either: later calls get the stored status.
  bool loaded_once = false;
  int zr_init_status = 0;
  bool started = false;
  // The translations made while a file loads, with all its includes. Nothing a load does
  // changes a translation (its definitions commit at its end), so each name is translated once
  // per load, however often the file refers to it: a file that names a variable a thousand
  // times, or names itself, is outside input, not a caller that should keep the value.
  std::unordered_map<std::string, const char*> load_translations;
};

State state;
SM__Hold entries_hold;  // every Entry lies in the persistent area

// The entries lay in the persistent area of a run of the storage manager that has ended, and
// the decoder range went with it: start afresh, as before the first start.
void start_afresh_if_lapsed() {
  // Every path that follows an Entry pointer must come after this test, since the blocks of an
  // ended run are gone. The public functions therefore call it before they touch a list.
  if (!entries_hold.lapsed()) return;
  entries_hold.drop();
  // The lists are dropped without SM_free because their storage went with the old run. This also
  // clears started, so the next ENV_init_module registers the decoder again.
  state = State{};
}

bool checking() { return MACH__checking_level >= 1; }

bool token_on(const char* token) { return RDEBUG_ask_flag(token, 1) == RDEBUG_ON; }

// ASCII classes: the file syntax is defined on bytes, whatever the locale.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(unsigned char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

const char* skip_space(const char* p) {
  while (is_space(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Compares just the length of the prefix, so "#endif" also accepts a line such as "#endif //
// note".
bool starts_with(const char* p, const char* prefix) {
  return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

// A value is never printed in clear when its name speaks of a password.
bool is_secret(const char* name, size_t length) {
  static const char word[] = "password";
  const size_t n = sizeof word - 1;
  // Tries each start at which the word still fits, ignoring case: in "DB_PassWord" the match
  // begins at i = 3. Writing the test as i + n <= length avoids an unsigned wrap for names shorter
  // than the word.
  for (size_t i = 0; i + n <= length; ++i) {
    size_t k = 0;
    while (k < n && lower(static_cast<unsigned char>(name[i + k])) == word[k]) ++k;
    if (k == n) return true;
  }
  return false;
}
bool is_secret(const char* name) { return is_secret(name, std::strlen(name)); }
const char* shown(const char* name, const char* value) {
  return is_secret(name) ? masked_value : value;
}

// Gives the first match, so an entry put in front hides an older one of the same name. The lengths
// are compared first, which keeps "AB" from matching "ABC" and keeps memcmp inside the stored
// name.
Entry* find(Entry* list, const char* name, size_t length) {
  for (Entry* e = list; e != nullptr; e = e->next) {
    if (name_length_of(e) == length && std::memcmp(text_of(e), name, length) == 0) return e;
  }
  return nullptr;
}
Entry* find(Entry* list, const char* name) { return find(list, name, std::strlen(name)); }

// Raises through the storage manager's handler when the area refuses.
Entry* make_entry(const char* name, size_t name_length, const char* value, bool locked) {
  const size_t value_length = std::strlen(value);
  // Room for the header, the name, '=', the value and the terminator: name "A" and value "xy" need
  // 5 bytes behind the header for "A=xy".
  void* block = SM_alloc_persistent(sizeof(Entry) + name_length + 1 + value_length + 1);
  if (block == nullptr) {
    ENV_RAISE(ENV_err_cannot_set, "No storage for the configuration variable %s",
              ERROR__text_in_message(name, name_length).c_str());
  }
  // Ties the entries to the present run of the storage manager, so that start_afresh_if_lapsed can
  // tell later that they are gone.
  entries_hold.take();
  Entry* e = new (block) Entry{nullptr, 0, static_cast<char>(locked ? 1 : 0)};
  char* t = text_of(e);
  std::memcpy(t, name, name_length);
  t[name_length] = '=';
  // The extra byte copies the terminator along with the value.
  std::memcpy(t + name_length + 1, value, value_length + 1);
  return e;
}

void free_list(Entry*& list) {
  while (list != nullptr) {
    // The link must be read before the block is freed, since it lies inside that block. The
    // caller's head is left null, so freeing an already empty list does nothing.
    Entry* next = list->next;
    SM_free(list);
    list = next;
  }
}

void discard_pending() {
  free_list(state.pending_head);
  state.pending_tail = nullptr;
}

// ---- Translation ----

// Under checking, a name looked up again and again points at a caller that should keep it.
void count_translation(Entry* e, const char* name) {
  // The count is raised before the test, so the warning comes at lookup 1001. It then starts again
  // at 0, and the next warning needs another 1001 lookups.
  if (++e->count > translations_before_warning) {
    e->count = 0;
    ERROR_assertion_failed(source, __LINE__,
                           "count < 1000: %s: Environment variable translated more than 1000 "
                           "times, this is a performance problem",
                           ERROR__text_in_message(name).c_str());
  }
}

// The list is taken by reference because a new name goes in at its head. A second call with the
// same name gives the entry made by the first.
Entry* find_or_add(Entry*& list, const char* name) {
  const size_t length = std::strlen(name);
  Entry* e = find(list, name, length);
  if (e == nullptr) {
    e = make_entry(name, length, "", false);
    e->next = list;
    list = e;
  }
  return e;
}

// Counts in the lists of names met outside the definitions. Those entries need the storage
// manager, which a module may ask before it has started; such a question is then not counted.
void count_in(Entry*& list, const char* name) {
  if (SM__is_started()) count_translation(find_or_add(list, name), name);
}

// Two separate traces: arch_env2 prints each lookup, while arch_env prints just the variable named
// by ZRII_ENV_WATCH. Both pass the value through shown, so a password is masked here too.
void report(const char* name, const char* value) {
  if (token_on("arch_env2")) {
    if (value != nullptr) {
      std::printf("   Environment variable %s=%s\n", name, shown(name, value));
    } else {
      std::printf("   Environment variable %s=NULL\n", name);
    }
  }
  if (state.watched && *state.watched == name && token_on("arch_env")) {
    if (value != nullptr) {
      std::printf("Watched Variable: %s=%s \n", name, shown(name, value));
    } else {
      std::printf("Watched Variable: %s=NULL \n", name);
    }
  }
}

const char* pending_value(const std::string& name) {
  // Lets a line refer to a variable set further up in the same load, which ENV_translate_variable
  // cannot find because it searches the committed definitions.
  const Entry* e = find(state.pending_head, name.c_str(), name.size());
  return e != nullptr ? value_of(e) : nullptr;
}

// ---- Expansion ----

const char* translation(const std::string& name,
                        std::unordered_map<std::string, const char*>& translations) {
  const auto found = translations.find(name);
  if (found != translations.end()) return found->second;
  // A null answer is remembered as well, so a name without a translation is also asked once. The
  // lookup may raise for ZRII_ROOT_DIR, in which case nothing is stored.
  const char* value = ENV_translate_variable(name.c_str());
  translations.emplace(name, value);
  return value;
}

// The text with its references replaced; false where ENV_expand_name answers NULL. Values may
// hold references themselves, so each replacement starts the search again from the front;
// the two bounds keep a value that names itself from running for ever.
bool expand(const char* text, std::string& s, int& status,
            std::unordered_map<std::string, const char*>& translations) {
  // With A="$B" and B="x", the text "$A/$B" becomes "$B/$B", then "x/$B", then "x/x": three
  // substitutions, each found by a search from the front.
  s.assign(text);
  size_t from = 0;
  int substitutions = 0;
  for (;;) {
    const size_t d = s.find('$', from);
    if (d == std::string::npos) break;
    // "$$" stands for a literal dollar sign. It is stepped over here and stays double until the
    // loop has ended; were it reduced at once, the next search from the front would take it for a
    // reference. Reading s[d + 1] is valid even when '$' is the last character, since a
    // std::string gives its terminator there.
    if (s[d + 1] == '$') {
      from = d + 2;
      continue;
    }
    std::string name;
    size_t end;
    if (s[d + 1] == '{') {
      const size_t close = s.find('}', d + 2);
      if (close == std::string::npos) return false;
      name = s.substr(d + 2, close - d - 2);
      // The part to replace runs from d up to but not including end. With braces it takes in the
      // closing one, so in "${A}b" the replaced part is "${A}" and the 'b' stays.
      end = close + 1;
    } else {
      end = d + 1;
      while (end < s.size() && is_name_char(static_cast<unsigned char>(s[end]))) ++end;
      name = s.substr(d + 1, end - d - 1);
    }
    const char* value = translation(name, translations);
    // Asked afresh for each reference, outside the remembered translations: a name that was
    // missing early in a file and defined further down is then found, although its remembered
    // translation is still null. It comes second, so the environment and committed definitions win
    // over the file being loaded.
    if (value == nullptr) value = pending_value(name);
    if (value == nullptr) {
      // A missing name does not stop the expansion. The reference becomes empty text and the
      // status tells the caller, so a result of true can come with a nonzero status.
      status = ENV_err_no_translation;
      value = "";
    }
    const size_t value_length = std::strlen(value);
    // Only a replacement that inserts text can feed the loop; one that removes a reference
    // shortens the text and cannot.
    if (value_length > 0 && ++substitutions > ENV_EXPAND_MAX_SUBSTITUTIONS) {
      status = ENV_err_no_translation;
      return false;
    }
    // Checked before the replacement, so the text never grows past the limit. The replaced part
    // lies within s, so the subtraction cannot wrap.
    if (s.size() - (end - d) + value_length > static_cast<size_t>(ENV_EXPAND_MAX_LENGTH)) {
      status = ENV_err_no_translation;
      return false;
    }
    s.replace(d, end - d, value, value_length);
    // The inserted value may hold references of its own, possibly joined to the text around it, so
    // the search goes back to the start.
    from = 0;
  }
  // Now that no reference is left, each "$$" becomes one '$': "a$$b" gives "a$b", and "$$$$" gives
  // "$$".
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '$') ++i;
  }
  s.swap(out);
  return true;
}

// ---- Loading ----

// Only regular files: a FIFO or a device named by an #include would block or never end.
FILE* open_regular(const char* path) {
  // O_NONBLOCK keeps the open itself from waiting for a writer when the path is a FIFO. The type
  // is then tested on the descriptor, not on the path, so the file tested is the file that gets
  // read.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // Non-blocking mode was needed just for the open, so it is taken off before the stream is made.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, "r");
  // Where fdopen fails the descriptor still belongs to this function; on success the stream owns
  // it and fclose closes it.
  if (f == nullptr) ::close(fd);
  return f;
}

// Whole lines of any length, so that a long value is never cut and its tail never read as a
// line of its own. Each line ends with a line feed, the last one too, and stops at a NUL.
class LineReader {
 public:
  // Takes over the stream, and the destructor closes it. Copying is deleted because two readers
  // would free the same buffer and close the same stream.
  explicit LineReader(FILE* f) : f_(f) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() {
    std::free(buffer_);
    std::fclose(f_);
  }
  bool next(std::string& line) {
    // getline allocates and enlarges the buffer as needed and reuses it from line to line; it is
    // released in the destructor.
    const ssize_t n = ::getline(&buffer_, &capacity_, f_);
    if (n < 0) return false;
    line.assign(buffer_, ::strnlen(buffer_, static_cast<size_t>(n)));
    // The parsers rely on this line feed: names_this_os wants white space after the word, which
    // would otherwise be absent on a last line without one.
    if (line.empty() || line.back() != '\n') line += '\n';
    return true;
  }

 private:
  FILE* f_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};

// What the parsing functions share about one open file. It keeps the path pointer and a reference
// to the reader, so both must outlive it; load declares the reader first for that reason.
struct FileContext {
  FileContext(const char* p, bool l, LineReader& r)
      : path(p), shown_path(ERROR__text_in_message(p)), locked(l), reader(r) {}
  const char* path;
  std::string shown_path;  // as messages name it
  bool locked;
  LineReader& reader;
  int line = 0;
  std::vector<int> open_ifs;  // the line of each open #if, innermost last
};

// Declared ahead because include calls load and load reaches include again through read_lines.
int load(const char* path, bool locked);

// A value or an operand: up to white space or a control character, with quoted parts copied
// without their quotes.
std::string parse_value(FileContext& c, const char*& p) {
  std::string v;
  for (;;) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '"' || ch == '\'') {
      // The closing quote must be of the same kind and on the same line, as the buffer holds a
      // single line. Quoted parts join what stands next to them: a"b c"d gives "ab cd", and "it's"
      // in double quotes keeps its apostrophe.
      const char* close = std::strchr(p + 1, ch);
      if (close == nullptr) {
        ENV_RAISE(ENV_err_no_close_quote, "Line %d of file %s is missing an ending %c\n", c.line,
                  c.shown_path.c_str(), ch);
      }
      v.append(p + 1, close);
      p = close + 1;
    } else if (ch == 0 || is_space(ch) || is_control(ch)) {
      // The rest of the line is left unread, so define ignores whatever follows the value.
      return v;
    } else {
      v += static_cast<char>(ch);
      ++p;
    }
  }
}

void note_repeated(const std::string& name) {
  // The entry is made for its name alone; its count stays 0.
  if (checking()) find_or_add(state.repeated, name.c_str());
}

void define(FileContext& c, const char* p) {
  const char* start = p;
  while (is_name_char(static_cast<unsigned char>(*p))) ++p;
  const std::string name(start, p);
  p = skip_space(p);
  // A line that starts like a name but has no '=' after it is passed over without an error.
  if (*p != '=') return;
  p = skip_space(p + 1);
  const std::string raw = parse_value(c, p);
  std::string value;
  int status = 0;
  // Expanded now, not at lookup, so the stored value reflects what the references meant while the
  // file was loading. This comes before the test for a repeated name, so a value that fails to
  // expand raises even if the definition would have been dropped.
  if (!expand(raw.c_str(), value, status, state.load_translations)) {
    ENV_RAISE(ENV_err_no_translation,
              "Line %d of file %s did not expand correctly\n %s expanded to NULL\n", c.line,
              c.shown_path.c_str(),
              ERROR__text_in_message(shown(name.c_str(), raw.c_str())).c_str());
  }
  // The first definition wins, within this load and against earlier ones. That is how names from
  // the master file, which ENV_zr_init loads first, keep their value when a later file sets them
  // too.
  if (find(state.pending_head, name.c_str(), name.size()) != nullptr ||
      find(state.definitions, name.c_str(), name.size()) != nullptr) {
    note_repeated(name);
    return;
  }
  Entry* e = make_entry(name.c_str(), name.size(), value.c_str(), c.locked);
  if (state.pending_tail != nullptr) {
    state.pending_tail->next = e;
  } else {
    state.pending_head = e;
  }
  state.pending_tail = e;
  // Printed when the entry joins the pending list; it can still be discarded if the load fails
  // further on.
  if (checking() && state.watched && *state.watched == name && token_on("arch_env")) {
    std::printf("defining %s=%s \n", name.c_str(), shown(name.c_str(), value.c_str()));
  }
}

// The OS word: the symbol, or the symbol without its last character, in any case, followed by
// white space.
bool names_this_os(const char* p) {
  const char* symbol = MACH_ask_os_symbol();
  const size_t n = symbol != nullptr ? std::strlen(symbol) : 0;
  // Tries the full length and then one less. With a symbol "abc1", both "ABC1" and "abc" match,
  // but "ab" does not. A symbol of one character is tried once, because length 0 ends the loop.
  for (size_t length = n; length + 1 >= n && length > 0; --length) {
    size_t k = 0;
    while (k < length && p[k] != '\0' &&
           lower(static_cast<unsigned char>(p[k])) == lower(static_cast<unsigned char>(symbol[k])))
      ++k;
    if (k == length && is_space(static_cast<unsigned char>(p[length]))) return true;
  }
  return false;
}

bool condition_holds(FileContext& c, const char* p) {
  p = skip_space(p);
  // The system word decides by itself: once it matches, the rest of the line is not read.
  if (names_this_os(p)) return true;
  const char* start = p;
  while (*p != '\0' && !is_space(static_cast<unsigned char>(*p))) ++p;
  // The left operand runs to white space, so the operator must stand apart from it: "$MODE = fast"
  // is a comparison, while "$MODE=fast" is read as one word and the condition is false.
  const std::string word(start, p);
  const bool file_test = word == "FILE";
  std::string left;
  if (!file_test) {
    int status = 0;
    // A left side with a missing variable makes the condition false even with "!=". Missing names
    // on the right side just become empty text.
    if (!expand(word.c_str(), left, status, state.load_translations) || status != 0) return false;
  }
  p = skip_space(p);
  bool negate = false;
  // Both "!" and "!=" negate. For FILE the operator may be absent: "#if FILE path" asks whether
  // the path exists, and "#if FILE !path" asks whether it does not.
  if (*p == '!') {
    negate = true;
    ++p;
    if (*p == '=') ++p;
  } else if (!file_test) {
    if (*p != '=') return false;
    ++p;
  }
  p = skip_space(p);
  const std::string raw = parse_value(c, p);
  std::string right;
  int status = 0;
  if (!expand(raw.c_str(), right, status, state.load_translations)) return false;
  // With MODE set to slow, "#if $MODE != fast" compares "fast" with "slow", which is false, and
  // the negation makes the condition true.
  const bool result = file_test ? ::access(right.c_str(), F_OK) == 0 : right == left;
  return negate ? !result : result;
}

// Reads on to the next line that begins with "#endif" (false) or, when else_ends, "#else"
// (true). Lines in between are not looked at, nested #if lines included.
bool skip_branch(FileContext& c, bool else_ends, int if_line) {
  std::string line;
  while (c.reader.next(line)) {
    // Skipped lines are counted as well, so that messages about later lines give the right number.
    ++c.line;
    const char* p = skip_space(line.c_str());
    if (starts_with(p, "#endif")) return false;
    if (else_ends && starts_with(p, "#else")) return true;
  }
  // The file ended inside the skipped part; the message names the line of the #if that began it,
  // not the end of the file.
  ENV_RAISE(ENV_err_if_without_endif, "A #if on line %d of file %s has no #endif\n", if_line,
            c.shown_path.c_str());
}

void include(FileContext& c, const char* p) {
  p = skip_space(p);
  std::string raw;
  // A quoted path may hold blanks and ends at the next quote or control character; an unquoted one
  // ends at white space. References are expanded in both forms.
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"' && !is_control(static_cast<unsigned char>(*p))) raw += *p++;
  } else {
    while (*p != '\0' && !is_space(static_cast<unsigned char>(*p)) &&
           !is_control(static_cast<unsigned char>(*p)))
      raw += *p++;
  }
  std::string path;
  int status = 0;
  if (!expand(raw.c_str(), path, status, state.load_translations)) {
    ENV_RAISE(ENV_err_include_missing,
              "The #include on line %d of file %s could not be expanded\n %s expanded to NULL\n",
              c.line, c.shown_path.c_str(),
              ERROR__text_in_message(raw.c_str(), raw.size()).c_str());
  }
  // The included file takes over the lock of the file that names it. Its path is opened as
  // written, so a relative one starts from the current directory of the process, not from the
  // directory of the including file. A file that cannot be opened is an error here, whereas load
  // itself merely returns a code for it.
  if (load(path.c_str(), c.locked) == ENV_err_no_env_file) {
    ENV_RAISE(ENV_err_include_missing, "The include file %s included in file %s does not exist\n",
              ERROR__text_in_message(path.c_str(), path.size()).c_str(), c.shown_path.c_str());
  }
}

void read_lines(FileContext& c) {
  std::string line;
  while (c.reader.next(line)) {
    ++c.line;
    const char* p = skip_space(line.c_str());
    // Lines are sorted by their first character after white space: a letter or '_' may start a
    // definition, '#' may start a directive, and anything else is ignored, as are unknown '#'
    // lines.
    if (is_letter(static_cast<unsigned char>(*p)) || *p == '_') {
      define(c, p);
    } else if (*p != '#') {
      continue;
    } else if (p[1] == 'i' && p[2] == 'f') {
      const int if_line = c.line;
      // When the condition holds, reading goes on with the next line. Otherwise skip_branch moves
      // to "#else", which opens the other branch, or to "#endif", after which nothing is left open
      // and nothing is pushed.
      if (condition_holds(c, p + 3) || skip_branch(c, true, if_line)) c.open_ifs.push_back(if_line);
    } else if (starts_with(p, "#else")) {
      if (c.open_ifs.empty()) {
        ENV_RAISE(ENV_err_else_without_if, "The #else on line %d of file %s has no #if\n", c.line,
                  c.shown_path.c_str());
      }
      // An #else met here ends a branch that was being read, so the rest up to #endif is skipped.
      // skip_branch consumes that #endif, which is why the #if is taken off the stack first.
      const int if_line = c.open_ifs.back();
      c.open_ifs.pop_back();
      skip_branch(c, false, if_line);
    } else if (starts_with(p, "#endif")) {
      if (c.open_ifs.empty()) {
        ENV_RAISE(ENV_err_extra_endif, "The #endif on line %d of file %s has no #if\n", c.line,
                  c.shown_path.c_str());
      }
      c.open_ifs.pop_back();
    } else if (starts_with(p, "#include")) {
      include(c, p + 8);
    }
  }
  // Each file must close its own conditions, since the stack belongs to the file and is not shared
  // with the files it includes.
  if (!c.open_ifs.empty()) {
    ENV_RAISE(ENV_err_if_without_endif, "A #if on line %d of file %s has no #endif\n",
              c.open_ifs.back(), c.shown_path.c_str());
  }
}

void commit_pending() {
  if (state.pending_head == nullptr) return;
  // The loaded file goes in front as a block, in its own order: pending A, B and committed C, D
  // give A, B, C, D.
  state.pending_tail->next = state.definitions;
  state.definitions = state.pending_head;
  state.pending_head = state.pending_tail = nullptr;
}

int load(const char* path, bool locked) {
  start_afresh_if_lapsed();
  // Just the outermost load starts clean. An included file must keep the pending definitions and
  // the translations gathered so far.
  if (state.include_depth == 0) {
    discard_pending();
    state.load_translations.clear();
  }
  // The state is reset before raising because this point lies outside the try block below. The
  // loads further out catch the error as it passes and repeat the reset, which does no harm.
  if (++state.include_depth > max_include_depth) {
    discard_pending();
    state.include_depth = 0;
    state.load_translations.clear();
    ENV_RAISE(ENV_err_include_loop, "A recursive #include was found in the environment file %s \n",
              ERROR__text_in_message(path).c_str());
  }
  FILE* f = path != nullptr ? open_regular(path) : nullptr;
  if (f == nullptr) {
    // Undoes the increment above. The code is returned and not raised, so ENV_zr_init can go on to
    // the next place while include turns it into an error.
    --state.include_depth;
    return ENV_err_no_env_file;
  }
  try {
    LineReader reader(f);
    FileContext c{path, locked, reader};
    read_lines(c);
  } catch (...) {
    // Nothing of a failed load is committed, however deep the failure.
    discard_pending();
    state.include_depth = 0;
    state.load_translations.clear();
    throw;
  }
  // Back at 0 the outermost file has been read to its end without an error, so everything gathered
  // is committed in one step.
  if (--state.include_depth == 0) {
    commit_pending();
    state.load_translations.clear();
  }
  return 0;
}

// ENV_zr_init goes on searching after a file that fails, so a raised load counts as a failed
// load with the error's code.
int try_load(const std::string& path, bool locked) {
  try {
    return load(path.c_str(), locked);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    // Taken before the end action, so the code is read while the error is still being handled.
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  }
}

std::string format(const char* pattern, const char* a, const char* b = nullptr) {
  // The first call measures and the second writes. A pattern with a single %s ignores the second
  // argument, which is then null.
  const int n = std::snprintf(nullptr, 0, pattern, a, b);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(s.data(), s.size() + 1, pattern, a, b);
  return s;
}

bool has_translation(const std::string& name) {
  // Looks without ENV_translate_variable, so the question is neither counted nor reported and
  // cannot raise for ZRII_ROOT_DIR.
  return find(state.definitions, name.c_str(), name.size()) != nullptr ||
         std::getenv(name.c_str()) != nullptr;
}

int define_locked(const char* name, const char* value) {
  start_afresh_if_lapsed();
  if (name == nullptr || value == nullptr) return ENV_err_null_pointer;
  const size_t length = std::strlen(name);
  if (length == 0 || std::memchr(name, '=', length) != nullptr) return ENV_err_cannot_set;
  for (Entry* e = state.definitions; e != nullptr; e = e->next) {
    // Just a locked definition blocks the name. An unlocked one stays in the list but is hidden,
    // because the new entry goes in front of it.
    if (e->locked && name_length_of(e) == length && std::memcmp(text_of(e), name, length) == 0)
      return ENV_err_cannot_set;
  }
  try {
    Entry* e = make_entry(name, length, value, true);
    e->next = state.definitions;
    state.definitions = e;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    return ENV_err_cannot_set;
  }
  return 0;
}

void print_definition(ENV_print_fn_t print, const char* name) {
  // Tested before the lookup, so the value of a password variable is not even fetched. For other
  // names the translation is printed, which for an unlocked definition may be the value from the
  // process environment.
  if (is_secret(name)) {
    print("    %-32s ******\n", name);
  } else {
    const char* value = ENV_translate_variable(name);
    print("    %-32s %s\n", name, value != nullptr ? value : "");
  }
}

}  // namespace

extern "C" {

void ENV_init_module(void) {
  start_afresh_if_lapsed();
  if (state.started) {
    // A stop of the storage manager took the decoder range with it even when the module kept
    // nothing of that run: its texts must be found again.
    if (ERROR_ask_base(ENV_error_base) != ENV_error_base)
      ERROR_register_decoder_fn(ENV_error_base, ENV_error_count, ERROR_decode_in_table,
                                env_messages);
    return;
  }
  state.started = true;
  ERROR_register_decoder_fn(ENV_error_base, ENV_error_count, ERROR_decode_in_table, env_messages);
  if (checking() && token_on("arch_env")) {
    // Read once at the start and copied, so a later change of ZRII_ENV_WATCH has no effect until
    // the module is reset and started again.
    const char* watched = std::getenv("ZRII_ENV_WATCH");
    if (watched != nullptr) state.watched = watched;
  }
}

const char* ENV_translate_variable(const char* name) {
  start_afresh_if_lapsed();
  if (name == nullptr) return nullptr;
  // The counting lists serve only the checked build's reports, so a customer run keeps none.
  const bool counting = checking();
  // The order of precedence is a locked definition, then the process environment, then an unlocked
  // definition. This keeps the last of these in hand while the environment is asked.
  const char* unlocked = nullptr;
  if (Entry* e = find(state.definitions, name)) {
    if (counting) {
      count_translation(e, name);
      report(name, value_of(e));
    }
    if (e->locked) return value_of(e);
    unlocked = value_of(e);
  }
  // The pointer given back belongs to the process environment, so a later setenv or unsetenv of
  // the same name may make it invalid.
  if (const char* value = std::getenv(name)) {
    if (counting) {
      report(name, value);
      count_in(state.process_translations, name);
    }
    return value;
  }
  if (unlocked != nullptr) return unlocked;
  if (counting) report(name, nullptr);
  // The one name whose absence is an error and not a null answer.
  if (std::strcmp(name, "ZRII_ROOT_DIR") == 0) {
    ENV_RAISE(ENV_err_no_root_dir, "You must set the value of ZRII_ROOT_DIR prior to running\n");
  }
  if (counting) count_in(state.missing, name);
  return nullptr;
}

void env_ftn_translate_variable(const void* name, int capacity, void* result, int* status) {
  int local_status = 0;
  int& st = status != nullptr ? *status : local_status;
  // Without room for a terminator nothing is written to the result; the status alone reports it.
  if (capacity <= 0 || result == nullptr) {
    st = ENV_err_buffer_too_small;
    return;
  }
  int name_length = 0;
  std::string plain_name;
  if (name != nullptr) {
    // A string here is an int holding the length, followed by the characters. The length is copied
    // out with memcpy because the address need not be aligned for an int.
    std::memcpy(&name_length, name, sizeof name_length);
    if (name_length > 0) {
      plain_name.assign(static_cast<const char*>(name) + sizeof name_length,
                        static_cast<size_t>(name_length));
      // Cuts the name at its first NUL, should the stated length run past it.
      plain_name.resize(std::strlen(plain_name.c_str()));
    }
  }
  const char* value = name != nullptr ? ENV_translate_variable(plain_name.c_str()) : nullptr;
  size_t length = value != nullptr ? std::strlen(value) : 0;
  st = value != nullptr ? 0 : ENV_err_no_translation;
  // The terminator needs its place too: a value of capacity characters does not fit.
  if (length > static_cast<size_t>(capacity) - 1) {
    length = static_cast<size_t>(capacity) - 1;
    st = ENV_err_buffer_too_small;
  }
  char* out = static_cast<char*>(result) + sizeof(int);
  if (length > 0) std::memcpy(out, value, length);
  out[length] = '\0';
  const int stored = static_cast<int>(length);
  std::memcpy(result, &stored, sizeof stored);
}

char* ENV_expand_name(const char* text, int* status) {
  start_afresh_if_lapsed();
  int local_status = 0;
  int& st = status != nullptr ? *status : local_status;
  // Cleared first, because expand sets it just on trouble. A non-null result may still come with a
  // nonzero status when a reference had no translation.
  st = 0;
  if (text == nullptr) return nullptr;
  std::string out;
  // One expansion is one question: a reference met again, or a value naming itself, is
  // translated once.
  std::unordered_map<std::string, const char*> translations;
  if (!expand(text, out, st, translations)) return nullptr;
  return SM_string_copy(out.c_str());
}

int ENV_set_variable(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return ENV_err_null_pointer;
  // Replaces an existing value in the process environment. ENV_translate_variable then prefers it
  // to an unlocked definition, while a locked definition still wins.
  return ::setenv(name, value, 1) == 0 ? 0 : ENV_err_cannot_set;
}

int ENV_set_process_variable(const char* name, const char* value) {
  return define_locked(name, value);
}

char* ENV_translate_registry_variable(ENV_registry_key_t root, const char* key,
                                      const char* value_name) {
  (void)root;
  if (checking()) {
    ERROR_note(source, __LINE__,
               "No registry on this platform: value %s of key %s is taken as absent\n",
               value_name != nullptr ? value_name : "(null)", key != nullptr ? key : "(null)");
  }
  return nullptr;
}

int ENV_load_file(const char* path) { return load(path, false); }

int ENV__load_file(const char* path, bool locked) { return load(path, locked); }

int ENV_zr_init(void) {
  start_afresh_if_lapsed();
  if (state.loaded_once) return state.zr_init_status;
  state.loaded_once = true;

  char number[64];
  ENV_version_s v;
  ENV_ask_version(&v);
  std::snprintf(number, sizeof number, "v%d", v.major_version);
  define_locked("ZRII_VERSION", number);
  std::snprintf(number, sizeof number, "v%d.%d.%d.%d", v.major_version, v.minor_version,
                v.sub_minor_version, v.build_number);
  define_locked("ZRII_FULL_VERSION", number);

  int status = 0;
  bool failed = false;
  const char* root = std::getenv("ZRII_ROOT_DIR");
  if (root != nullptr) {
    const std::string path = std::string(root) + "/" + master_file_name;
    // The master file comes first and is locked: its names win over the process environment, and
    // the files loaded afterwards cannot replace them.
    status = try_load(path, true);
    if (status == 0) {
      state.master_location =
          format("\n Locked configuration variables are from master env file %s", path.c_str());
    }
    failed |= status != 0;
  }

  // The search for the unlocked file stops at the first that loads, in this order: ZRII_ENV_FILE,
  // the current directory, HOME, ZRII_ROOT_DIR. A file that exists but fails in parsing counts as
  // not found, so the search goes on.
  bool found = false;
  if (const char* env_file = std::getenv("ZRII_ENV_FILE")) {
    status = try_load(env_file, false);
    if (status == 0) {
      state.env_location = format("\n Using zrii_env file %s", env_file);
      found = true;
    }
    failed |= status != 0;
  }
  if (!found) {
    status = try_load(env_file_name, false);
    if (status == 0) {
      std::vector<char> cwd(4096);
      // Doubles the buffer while the path is too long, from 4096 up to 65536 bytes. Any other
      // failure ends the loop, and the message below then does without the directory.
      while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE && cwd.size() < 65536)
        cwd.resize(cwd.size() * 2);
      if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
        state.env_location = format("\n Using %s file from %s", env_file_name, cwd.data());
      } else {
        state.env_location = format("\n Using %s file from current directory", env_file_name);
      }
      found = true;
    }
    failed |= status != 0;
  }
  if (!found) {
    if (const char* home = std::getenv("HOME")) {
      const std::string path = std::string(home) + "/" + env_file_name;
      status = try_load(path, false);
      if (status == 0) {
        state.env_location = format("\n Using %s file from %s", env_file_name, path.c_str());
        found = true;
      }
      failed |= status != 0;
    }
  }
  if (!found && root != nullptr) {
    const std::string path = std::string(root) + "/" + env_file_name;
    status = try_load(path, false);
    if (status == 0) {
      state.env_location = format(" Using %s file from %s\n", env_file_name, path.c_str());
    }
    failed |= status != 0;
  }
  // The result of the last file tried. Earlier failures are kept apart in failed: if the current
  // directory has no file but HOME does, the status is 0 and failed is true.
  state.zr_init_status = status;

  if (checking()) {
    std::optional<std::string> lost;
    if (failed) {
      // A failed load discards its pending definitions, yet the names it repeated stay noted. If a
      // file sets X twice and then fails, and no other place defines X, then X is the name
      // reported.
      for (const Entry* e = state.repeated; e != nullptr; e = e->next) {
        const std::string name = name_of(e);
        if (!lost && !has_translation(name)) lost = name;
      }
      // The name was copied into lost, so the entries can go before it is reported.
      free_list(state.repeated);
    }
    if (token_on("arch_env2")) ENV_print_all();
    if (lost)
      ERROR_internal(source, __LINE__, "Variable %s was not added to the variable list\n",
                     ERROR__text_in_message(lost->c_str(), lost->size()).c_str());
  }
  return status;
}

void ENV_output_location(ENV_lock_filter_t which) {
  // ENV_all_variables passes both tests and prints both texts, the master file first.
  // ENV_process_environment passes neither and prints nothing.
  if (which == ENV_locked_variables || which == ENV_all_variables) {
    if (state.master_location) {
      ERROR_lprintf("%s\n", state.master_location->c_str());
      state.master_location.reset();
    } else {
      ERROR_lprintf("A master env file has not been loaded\n");
    }
  }
  if (which == ENV_unlocked_variables || which == ENV_all_variables) {
    if (state.env_location) {
      ERROR_lprintf("%s\n", state.env_location->c_str());
      state.env_location.reset();
    } else {
      ERROR_lprintf("The env file could not be loaded\n");
    }
  }
}

void ENV_print_filtered(ENV_filter_fn_t filter, ENV_print_fn_t print, ENV_lock_filter_t which) {
  start_afresh_if_lapsed();
  if (print == nullptr) print = std::printf;
  switch (which) {
    case ENV_unlocked_variables:
      print(" ************** Unlocked Calvermoore Configuration Variables **************\n");
      break;
    case ENV_locked_variables:
      print(" **************  Locked Calvermoore Configuration Variables  **************\n");
      break;
    case ENV_all_variables:
      print(" **************     Calvermoore Configuration Variables      **************\n");
      break;
    case ENV_process_environment: {
      print("\n **************        System Environment Variables          **************\n");
      for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        const char* equals = std::strchr(*p, '=');
        if (equals == nullptr) {
          print("    %s\n", *p);
          continue;
        }
        const std::string name(*p, static_cast<size_t>(equals - *p));
        if (filter != nullptr && !filter(name.c_str())) continue;
        // The same masking as for the definitions, so a password does not show when it comes from
        // the process environment either.
        if (is_secret(name.c_str())) {
          print("    %-32s ******\n", name.c_str());
        } else {
          print("    %-32s %s\n", name.c_str(), equals + 1);
        }
      }
      return;
    }
    default:
      return;
  }
  // print_definition calls ENV_translate_variable, which may add to the counting lists but leaves
  // the definitions alone, so the walk stays valid.
  for (const Entry* e = state.definitions; e != nullptr; e = e->next) {
    const bool locked = e->locked != 0;
    if ((which == ENV_unlocked_variables && locked) || (which == ENV_locked_variables && !locked))
      continue;
    print_definition(print, name_of(e).c_str());
  }
}

void ENV_print_all(void) {
  start_afresh_if_lapsed();
  for (const Entry* e = state.definitions; e != nullptr; e = e->next) {
    const std::string name = name_of(e);
    // Prints the translation and not the stored value, so for an unlocked name the process
    // environment may supply what is shown.
    const char* value = shown(name.c_str(), ENV_translate_variable(name.c_str()));
    std::printf("Value of %s \t is   %s\n", name.c_str(), value != nullptr ? value : "");
  }
}

void ENV_ask_version(ENV_version_s* version) {
  if (version == nullptr) return;
  *version = ENV_version_s{};
  version->major_version = 4;
  version->minor_version = 0;
  version->sub_minor_version = 0;
  version->build_number = 25;
  const std::string short_name = "Ht";
  // The parameter is a reference to an array of 30 characters, so sizeof gives the size of the
  // field and not of a pointer. A longer text would be cut and still be terminated.
  auto put = [](char(&field)[30], const std::string& text) {
    std::snprintf(field, sizeof field, "%s", text.c_str());
  };
  put(version->short_product_name, short_name);
  put(version->version_text, short_name + " 4");
  put(version->full_version_text, short_name + " 4.0.0.25");
  put(version->manager_product_name, short_name + " Manager");
}

const char* ENV_ask_version_string(void) { return "V4.0.0.25"; }

void ENV_ask_old_version(int* major_version, int* minor_version, int* sub_minor_version,
                         int* build_number) {
  if (major_version != nullptr) *major_version = 22;
  if (minor_version != nullptr) *minor_version = 0;
  if (sub_minor_version != nullptr) *sub_minor_version = 0;
  if (build_number != nullptr) *build_number = 25;
}

const char* ENV_ask_old_version_string(void) { return "V22.0.0.25"; }

void ENV_print_version(void) {
  ENV_version_s v;
  ENV_ask_version(&v);
  std::puts(v.full_version_text);
}

void ENV__reset(void) {
  // Comes first so that entries of an ended run are forgotten and not passed to SM_free below.
  start_afresh_if_lapsed();
  free_list(state.definitions);
  discard_pending();
  free_list(state.process_translations);
  free_list(state.missing);
  free_list(state.repeated);
  state.include_depth = 0;
  state.load_translations.clear();
  state.master_location.reset();
  state.env_location.reset();
  state.watched.reset();
  state.loaded_once = false;
  state.zr_init_status = 0;
  // Unregistered just when ENV_init_module had registered it. With started false again, the next
  // ENV_init_module does its full work, including reading ZRII_ENV_WATCH.
  if (state.started) ERROR_unregister_decoder_fn(ENV_error_base, ENV_error_count);
  state.started = false;
}

}  // extern "C"
