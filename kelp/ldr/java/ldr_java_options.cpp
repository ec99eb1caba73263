// The settings of the virtual machine: its class path, the user's options and the checks a
// host may make of them before anything is started.
#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/ldr/java/ldr_java_private.h"
#include "kelp/ldr/ldr.h"
#include "kelp/ldr/ldr_private.h"
#include "kelp/sm/sm.h"

namespace {

// Tried in this order; each is added once, from the first directory that holds it.
const char* const kInterfaceJars[] = {"HtOpen.jar",         "HtOpenUI.jar", "HtOpenRemote.jar",
                                      "HtOpenUIRemote.jar", "HtOpenUF.jar", "HtOpenUFRemote.jar"};

// Serves both ways: it starts the option built here and marks a user's option that the parser must
// refuse.
constexpr char kClassPathOption[] = "-Djava.class.path=";
// The virtual machine's own separator on this platform.
constexpr char kJavaPathSeparator = ':';

// Other white space, such as a newline, does not separate options and stays in the token.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A string shorter than the prefix compares unequal, so "-c" does not match "-cp".
bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string without_quotes(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != '"') out += *p;
  return out;
}

// One token from *p on; *p is left on the next token (blanks skipped).
std::string next_token(const char** p) {
  std::string token;
  bool quoted = false;
  const char* s = *p;
  while (*s != '\0' && (quoted || !is_blank(*s))) {
    // Only a backslash directly before a quote is special; in a\b it is kept as an ordinary
    // character.
    if (s[0] == '\\' && s[1] == '"') {
      token += '"';
      s += 2;
    } else if (*s == '"') {
      // A quote may open or close anywhere in a token and is dropped itself: -Da="x y"z becomes
      // -Da=x yz.
      quoted = !quoted;
      ++s;
    } else {
      token += *s++;
    }
  }
  while (is_blank(*s)) ++s;
  *p = s;
  return token;
}

}  // namespace

std::vector<std::string> LDR__java_split_list(const char* text) {
  std::vector<std::string> entries;
  if (text == nullptr || text[0] == '\0') return entries;
  // Quotes go before the split, so they do not protect a ';' between them.
  const std::string all = without_quotes(text);
  size_t from = 0;
  for (;;) {
    const size_t end = all.find(';', from);
    // After a trailing ';' from equals the length, and substr gives the last, empty entry: "/a;"
    // yields "/a" and "".
    entries.push_back(all.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) return entries;
    from = end + 1;
  }
}

std::string LDR__java_class_path_option() {
  std::vector<std::string> dirs;
  // A library path that is set replaces the root directory, even if none of its directories holds
  // a jar.
  if (const char* list = ENV_translate_variable("ZRII_JAVA_LIB_PATH")) {
    dirs = LDR__java_split_list(list);
  } else if (const char* root = LDR__ask_root_dir_quietly()) {
    dirs.push_back(without_quotes(root));
  }
  std::string path;
  for (const char* jar : kInterfaceJars) {
    // Jars are the outer loop, so their order wins over that of the directories: with HtOpenUI.jar
    // in a and both jars in b, the result is b/HtOpen.jar:a/HtOpenUI.jar.
    for (const std::string& dir : dirs) {
      const std::string candidate = dir + "/" + jar;
      if (CFI_is_file(candidate.c_str()) && !CFI_is_directory(candidate.c_str())) {
        if (!path.empty()) path += kJavaPathSeparator;
        path += candidate;
        break;
      }
    }
  }
  if (path.empty()) ERROR_lprintf("No Jar files found in installation!\n");
  // An empty element would put the current directory on the class path: the preload is
  // joined only to something, and an empty one adds nothing.
  const char* preload = ENV_translate_variable("ZRII_CLASSPATH_PRELOAD");
  if (preload != nullptr && preload[0] != '\0') {
    if (!path.empty()) path += kJavaPathSeparator;
    path += preload;
  }
  return kClassPathOption + path;
}

// Accepted options are appended to *options, which is not cleared; those before a refused one stay
// there. Parsing stops at the first refusal.
int LDR__parse_jvm_options(const char* text, std::vector<std::string>* options,
                           std::string* refused) {
  refused->clear();
  if (text == nullptr) return 0;
  const char* p = text;
  while (is_blank(*p)) ++p;
  if (*p == '\0') return 0;
  ERROR_lprintf("Using custom JVM options : \n");
  while (*p != '\0') {
    std::string token = next_token(&p);
    // A quoted nothing ("") gives an empty token, which is refused with *refused empty, so callers
    // must go by the code.
    if (token.empty() || token[0] != '-') {
      ERROR_lprintf(
          "Invalid option for ZRII_JVM_OPTIONS: %s \nMissing leading '-'.  This option will be "
          "ignored. \n",
          token.c_str());
      *refused = token;
      return LDR_ERROR_BASE + LDR_java_option_malformed;
    }
    // The token has already lost its quotes, so quoting the option does not hide it.
    const bool takes_value = starts_with(token, "-classpath") || starts_with(token, "-cp");
    if (takes_value || starts_with(token, kClassPathOption)) {
      // The value is taken only to report it whole: "-cp /dir -Xss1m" is refused as "-cp /dir",
      // and a final "-cp" stands alone.
      if (takes_value && *p != '\0') {
        token += ' ';
        token += next_token(&p);
      }
      ERROR_lprintf("Use ZRII_CLASSPATH to set the classpath instead of using \n JMV option: %s \n",
                    token.c_str());
      *refused = token;
      return LDR_ERROR_BASE + LDR_java_classpath_in_options;
    }
    ERROR_lprintf("%s \n", token.c_str());
    options->push_back(token);
  }
  return 0;
}

void LDR__java_signal_status(int status) {
  if (status == 0) return;
  LDR_init_error_table();
  // ERROR_raise must not return here, or status 1 would run on into the internal error below.
  if (status == 1)
    ERROR_raise(ERROR_line, LDR_ERROR_BASE + LDR_java_signal_handlers,
                "Install java signal handlers failed");
  ERROR_internal(ERROR_line, "Unexpected error code from ERROR_install_java_signal_handlers");
}

extern "C" {

// Checks only that the directory exists, not that it holds the library.
int LDR_check_zrii_jvm_library(const char* directory) {
  if (directory != nullptr && CFI_is_directory(directory)) return 0;
  return LDR_ERROR_BASE + LDR_jvm_library_not_found;
}

int LDR_check_zrii_classpath(const char*) { return 0; }

// Runs the same parse as a real start, so it logs the options too. The caller frees *option with
// SM_free; it is null on success.
int LDR_check_zrii_jvm_options(const char* text, char** option) {
  if (option != nullptr) *option = nullptr;
  std::vector<std::string> options;
  std::string refused;
  const int code = LDR__parse_jvm_options(text, &options, &refused);
  if (code != 0 && option != nullptr) *option = SM_string_copy(refused.c_str());
  return code;
}

// Returns nothing: a failure reaches the caller as a raised error.
void LDR_install_java_signal_handlers(void) {
  LDR__java_signal_status(ERROR_install_java_signal_handlers());
}

}  // extern "C"
