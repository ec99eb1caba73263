// zriop-dump: what the part reader reads from a part file. It prints the file's format, its
// properties, its bodies and its groups, and writes each body's kernel stream and the part's
// PLMXML document into an output directory. It knows the library only through its interface.
//
//   zriop-dump [--schemas DIR] [--kernel LIB [--version N]] [--out DIR] PART
//
// Exit status: 0 done, 1 a usage error, 2 a failure of the library (or of writing the output).
// A failure of the library is told in words: the code's meaning, then what the program can see
// itself (the part file is missing, a directory or empty; the loader's reason why a kernel
// library does not load) or else the system log's record of what went wrong, and where the log
// is kept. The output directory holds only what the last run wrote, listed in zriop-dump.list.
//
// Besides the interface, only the POSIX loader (dlfcn.h, in the C library) is used: to ask it why
// a kernel library that the reader could not use does not load.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zriop/zriop.h"

namespace {

const char kSynopsis[] =
    "usage: zriop-dump [--schemas DIR] [--kernel LIB [--version N]] [--out DIR] PART\n";

const char kDetails[] =
    "\n"
    "Prints what the part reader reads from the part file PART: its format, its properties,\n"
    "its bodies and its groups. Writes each body's kernel stream to DIR/<key>.xt and the part's\n"
    "PLMXML document to DIR/<leaf>.plmxml.\n"
    "\n"
    "  --schemas DIR  the part-data schema files of the CAD system that wrote PART (the schema\n"
    "                 directory it ships with); default: the directory \"schemas\" beside PART\n"
    "  --kernel LIB   the modelling kernel's shared library; the bodies are then refiled with\n"
    "                 their face colours and identities (without one they are written as stored)\n"
    "  --version N    with --kernel, the kernel version to write (10 x major + minor; 0, the\n"
    "                 default: the version each body was saved with)\n"
    "  --out DIR      where the files go (default: zriop-dump-out); made when missing. The\n"
    "                 files an earlier run wrote there, listed in DIR/zriop-dump.list, are\n"
    "                 removed first; the list then names what this run wrote\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 done, 1 a usage error, 2 a failure.\n"
    "\n"
    "A failure is told on standard error with the system log's record of it and the log's name;\n"
    "the log is kept after a run in which a call failed. With ZRIOP_DEBUG set, the log is kept\n"
    "after every run and holds trace backs; ZRIOP_JOURNAL=FILE (or - for standard output)\n"
    "records every call made to the library.\n";

struct Options {
  std::string schemas, kernel, out = "zriop-dump-out", part;
  int version = 0;
  bool version_given = false;
};

// What a status of the library means, in one line.
std::string meaning(int code) {
  static const char* const table[] = {
      "end of stream",                                  // 400001
      "the body's saved kernel version cannot be read",  // 400002
      "the stream cannot be read",                       // 400003
      "the stream cannot be written",                    // 400004
      "the file cannot be opened",                       // 400005
      "the stream has no control operation",             // 400006
      "the stream does not support that control",        // 400007
      nullptr,                                           // 400008
      nullptr,                                           // 400009
      "the stream cannot seek",                          // 400010
      nullptr,                                           // 400011
      "file not found",                                  // 400012
      "bad argument",                                    // 400013
      "no such body or partition",                       // 400014
      "the modelling kernel is not available",           // 400015
      "unknown property",                                // 400016
      "not a part file",                                 // 400017
      "the modelling kernel gave a code outside its range",  // 400018
  };
  if (code >= ZRIOP_err_end_of_stream && code <= ZRIOP_err_kernel_code_out_of_range &&
      table[code - ZRIOP_err_end_of_stream] != nullptr)
    return table[code - ZRIOP_err_end_of_stream];
  // The lower modules' codes come through unchanged, a thousand or ten thousand to a module.
  if (code >= 1780000 && code < 1790000) return "the part file is damaged or cannot be read";
  if (code >= 1020000 && code < 1030000) return "failure of the file layer";
  if (code >= 780000 && code < 790000) return "failure reading the part-data schemas";
  if (code >= 580000 && code < 585000) return "the part's object data cannot be read";
  if (code == 65) return "internal failure of the library";
  if (ZRIOP_is_kernel_error(code))
    return "kernel failure " + std::to_string(code - ZRIOP_KERNEL_ERROR_OFFSET);
  return "failure of the library";
}

// The library names its system log in $TMPDIR when it starts. The start is given a directory
// of its own, so that the log is found there afterwards: the interface has no call that names it.
class LogPlace {
 public:
  // Points TMPDIR at a new directory inside the one it named; nothing when none can be made.
  void prepare() {
    const char* tmpdir = std::getenv("TMPDIR");
    had_tmpdir_ = tmpdir != nullptr;
    if (had_tmpdir_) old_tmpdir_ = tmpdir;
    std::string name = (tmpdir != nullptr && tmpdir[0] != '\0' ? std::string(tmpdir) : "/tmp") +
                       "/zriop-dump-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) return;
    dir_ = name;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  // TMPDIR as it was, for everything after the start.
  void restore() const {
    if (dir_.empty()) return;
    if (had_tmpdir_)
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // The log the start made, when it is still there (a run without failures deletes it).
  std::string log() const {
    std::string found;
    std::error_code error;
    if (!dir_.empty())
      for (const auto& entry : std::filesystem::directory_iterator(dir_, error))
        if (entry.path().filename().string().rfind("zriop", 0) == 0) found = entry.path().string();
    return found;
  }
  // The directory goes when nothing was kept in it.
  void tidy() const {
    std::error_code error;
    if (!dir_.empty()) std::filesystem::remove(dir_, error);
  }

 private:
  std::string dir_, old_tmpdir_;
  bool had_tmpdir_ = false;
};

// The message of the log's last error record: the line after "+++ ", or empty.
std::string last_record(const std::string& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (line.rfind("+++ ", 0) == 0) last = line.substr(4);
  return last;
}

// After a failure: what the system log says of it, and where the log is.
void explain_from_log(const std::string& log) {
  if (log.empty()) return;
  const std::string record = last_record(log);
  if (!record.empty()) std::fprintf(stderr, "zriop-dump: %s\n", record.c_str());
  std::fprintf(stderr, "zriop-dump: the system log is kept in %s\n", log.c_str());
}

// The code of the last failed call, for what main adds after it.
int g_failure = 0;

// Reports a failed call; gives the exit status of a failure.
int failed(const char* function, int code) {
  g_failure = code;
  std::fflush(stdout);
  std::fprintf(stderr, "zriop-dump: %s failed: %d (%s)\n", function, code, meaning(code).c_str());
  return 2;
}

int usage_error(const std::string& why) {
  std::fprintf(stderr, "zriop-dump: %s\n%sTry 'zriop-dump --help' for more.\n", why.c_str(),
               kSynopsis);
  return 1;
}

// A name that stays inside the output directory whatever the part data hold.
std::string safe_name(std::string name) {
  if (name == "..") return "__";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// The part's leaf name without its extension.
std::string leaf_stem(const char* leaf) {
  std::string stem = leaf != nullptr ? leaf : "";
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos && dot > 0) stem.erase(dot);
  return stem;
}

// 0, 1 for a usage error, or -1 after --help.
int parse(int argc, char** argv, Options* o) {
  bool schemas_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kSynopsis, stdout);
      std::fputs(kDetails, stdout);
      return -1;
    }
    if (a == "--schemas" || a == "--kernel" || a == "--version" || a == "--out") {
      if (i + 1 >= argc) return usage_error(a + " needs a value");
      const std::string v = argv[++i];
      if (v.empty()) return usage_error(a + " needs a value");
      if (a == "--schemas") {
        o->schemas = v;
        schemas_given = true;
      } else if (a == "--kernel") {
        o->kernel = v;
      } else if (a == "--out") {
        o->out = v;
      } else {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || n < 0 || n > 9999)
          return usage_error("--version needs a number from 0 to 9999");
        o->version = static_cast<int>(n);
        o->version_given = true;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (!o->part.empty()) {
      return usage_error("one part file only");
    } else {
      o->part = a;
    }
  }
  if (o->part.empty()) return usage_error("no part file named");
  if (o->version_given && o->kernel.empty()) return usage_error("--version needs --kernel");
  if (!schemas_given) {
    const std::filesystem::path dir = std::filesystem::path(o->part).parent_path();
    o->schemas = (dir.empty() ? std::filesystem::path("schemas") : dir / "schemas").string();
  }
  return 0;
}

// The whole stream, closed; the status of the first failure.
int read_all(CSTREAM_s* stream, std::string* bytes, const char** function) {
  char chunk[65536];
  int status = 0;
  for (;;) {
    int got = 0;
    status = ZRIOP_stream_read(stream, sizeof chunk, chunk, &got);
    if (status != 0 || got <= 0) break;  // a stream that gives nothing has ended too
    bytes->append(chunk, static_cast<size_t>(got));
  }
  *function = "ZRIOP_stream_read";
  if (status == ZRIOP_err_end_of_stream) status = 0;
  const int closed = ZRIOP_stream_close(stream);
  if (status == 0 && closed != 0) {
    status = closed;
    *function = "ZRIOP_stream_close";
  }
  return status;
}

const char kListName[] = "zriop-dump.list";

// Whether a line of the list names a file of the kinds the program writes, in the directory.
bool written_name(const std::string& name) {
  const auto ends_with = [&name](const std::string& end) {
    return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
  };
  return name.find('/') == std::string::npos && (ends_with(".xt") || ends_with(".plmxml"));
}

// Removes the files that the list of an earlier run in the output directory names, and the
// list, so that none of them passes for this run's. Only names of the kinds the program writes
// are taken from it, whatever else the list was made to hold.
void forget_earlier_output(const std::string& out) {
  const std::filesystem::path list = std::filesystem::path(out) / kListName;
  std::ifstream in(list);
  if (!in) return;
  std::string name;
  std::error_code error;
  while (std::getline(in, name))
    if (written_name(name) &&
        std::filesystem::is_regular_file(std::filesystem::path(out) / name, error))
      std::filesystem::remove(std::filesystem::path(out) / name, error);
  in.close();
  std::filesystem::remove(list, error);
}

// Writes the file and says so; false (after a message) when it cannot be written whole. The
// name joins the directory's list before the file is written, so that a part-written file is
// listed too.
bool write_file(const Options& o, const std::string& name, const std::string& bytes) {
  const std::string path = (std::filesystem::path(o.out) / name).string();
  std::ofstream list(std::filesystem::path(o.out) / kListName, std::ios::app);
  list << name << '\n';
  list.close();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    std::fflush(stdout);
    std::fprintf(stderr, "zriop-dump: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
  return true;
}

// The part's PLMXML document, from a context on its file; the exit status.
int write_document(const Options& o, ZRIOP_part_s* part) {
  const ZRIOP_context_spec_s spec = {0, o.part.c_str()};
  ZRIOP_context_s* context = nullptr;
  int status = ZRIOP_create_context(&spec, &context);
  if (status != 0) return failed("ZRIOP_create_context", status);
  CSTREAM_s* stream = nullptr;
  status = ZRIOP_ask_ext_stream(context, nullptr, &stream);
  ZRIOP_destroy_context(context);
  if (status != 0) return failed("ZRIOP_ask_ext_stream", status);
  std::string bytes;
  const char* function = "";
  if ((status = read_all(stream, &bytes, &function)) != 0) return failed(function, status);
  return write_file(o, safe_name(leaf_stem(part->leaf_name)) + ".plmxml", bytes) ? 0 : 2;
}

const char* type_name(int type) { return type == 2 ? "solid" : type == 1 ? "sheet" : "other"; }

// Prints the part; writes its files. The exit status.
int dump_part(const Options& o, ZRIOP_part_s* part) {
  int status = 0;
  // Without a kernel the bodies come as stored, which needs none.
  if (o.kernel.empty() && (status = ZRIOP_set_options(part, 0)) != 0)
    return failed("ZRIOP_set_options", status);

  std::printf("part %s\n", part->leaf_name != nullptr ? part->leaf_name : "");
  int release = 0;
  char release_name[32] = "";
  if ((status = ZRIOP_ask_part_format(part, &release, release_name)) != 0)
    return failed("ZRIOP_ask_part_format", status);
  std::printf("format %d (%s)\n", release, release_name);

  static const char* const property_names[] = {"", " (drawings)", " (units)"};
  for (int property = 1; property <= 3; ++property) {
    int value = 0;
    if ((status = ZRIOP_ask_int_property(part, property, &value)) != 0)
      return failed("ZRIOP_ask_int_property", status);
    std::printf("property %d%s: %d", property, property_names[property - 1], value);
    if (property == 3) std::printf(" (%s)", value == 1 ? "millimetres" : "inches or unknown");
    std::printf("\n");
  }

  int n_bodies = 0;
  if ((status = ZRIOP_ask_body_count(part, &n_bodies)) != 0)
    return failed("ZRIOP_ask_body_count", status);
  std::printf("bodies: %d\n", n_bodies);
  std::vector<std::string> keys;
  for (int body = 0; body < n_bodies; ++body) {
    char key[64] = "";
    int type = 0, version = 0;
    if ((status = ZRIOP_ask_body_key(part, body, key)) != 0)
      return failed("ZRIOP_ask_body_key", status);
    if ((status = ZRIOP_ask_body_type(part, body, &type)) != 0)
      return failed("ZRIOP_ask_body_type", status);
    if ((status = ZRIOP_ask_saved_korvadine_version(part, body, &version)) != 0)
      return failed("ZRIOP_ask_saved_korvadine_version", status);
    std::printf("  body %d: key %s, %s (type %d), saved kernel version %d\n", body, key,
                type_name(type), type, version);
    keys.emplace_back(key);
  }

  int n_groups = 0;
  if ((status = ZRIOP_ask_group_count(part, &n_groups)) != 0)
    return failed("ZRIOP_ask_group_count", status);
  std::printf("groups: %d\n", n_groups);
  for (int group = 0; group < n_groups; ++group) {
    char name[64] = "";
    int n = 0;
    if ((status = ZRIOP_ask_group_name(part, group, name)) != 0)
      return failed("ZRIOP_ask_group_name", status);
    if ((status = ZRIOP_ask_group_body_count(part, group, &n)) != 0)
      return failed("ZRIOP_ask_group_body_count", status);
    std::printf("  group %d: \"%s\", bodies", group, name);
    if (n == 0) std::printf(" none");
    for (int i = 0; i < n; ++i) {
      int body = 0;
      if ((status = ZRIOP_ask_group_body_index(part, group, i, &body)) != 0) {
        std::printf("\n");
        return failed("ZRIOP_ask_group_body_index", status);
      }
      std::printf(" %d", body);
    }
    std::printf("\n");
  }

  std::error_code error;
  std::filesystem::create_directories(o.out, error);
  if (error) {
    std::fflush(stdout);
    std::fprintf(stderr, "zriop-dump: cannot make %s: %s\n", o.out.c_str(),
                 error.message().c_str());
    return 2;
  }
  for (int body = 0; body < n_bodies; ++body) {
    CSTREAM_s* stream = nullptr;
    if ((status = ZRIOP_open_korvadine_stream(part, body, o.version, &stream)) != 0)
      return failed("ZRIOP_open_korvadine_stream", status);
    std::string bytes;
    const char* function = "";
    if ((status = read_all(stream, &bytes, &function)) != 0) return failed(function, status);
    if (!write_file(o, safe_name(keys[body]) + ".xt", bytes)) return 2;
  }
  return write_document(o, part);
}

}  // namespace

// What is wrong with the part file that the program can see itself, or empty.
std::string part_file_trouble(const std::string& part) {
  std::error_code error;
  const auto status = std::filesystem::status(part, error);
  if (status.type() == std::filesystem::file_type::not_found) return part + ": no such file";
  if (status.type() == std::filesystem::file_type::directory) return part + ": is a directory";
  if (status.type() == std::filesystem::file_type::regular &&
      std::filesystem::file_size(part, error) == 0 && !error)
    return part + ": is empty";
  return "";
}

// The loader's reason why the kernel library does not load, or empty when one of the names the
// reader tries (as given, with ".so", a bare name as lib<name>.so) loads.
std::string kernel_load_trouble(const std::string& name) {
  std::vector<std::string> names = {name, name + ".so"};
  if (name.find('/') == std::string::npos) names.push_back("lib" + name + ".so");
  std::string first;
  for (const std::string& candidate : names) {
    dlerror();
    if (void* handle = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(handle);
      return "";
    }
    const char* why = dlerror();
    if (first.empty()) first = why != nullptr ? why : candidate + ": does not load";
  }
  return first;
}

// A log of the library's own with no record in it tells nothing: it goes, unless ZRIOP_DEBUG
// asked for the log.
bool log_worth_keeping(const std::string& log) {
  if (log.empty()) return false;
  if (std::getenv("ZRIOP_DEBUG") != nullptr || !last_record(log).empty()) return true;
  std::error_code error;
  std::filesystem::remove(log, error);
  return false;
}

int main(int argc, char** argv) {
  Options o;
  const int parsed = parse(argc, argv, &o);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  forget_earlier_output(o.out);

  LogPlace place;
  place.prepare();
  int status = ZRIOP_init_module();
  place.restore();
  int exit_status = 0;
  ZRIOP_part_s* part = nullptr;
  std::string seen;  // what went wrong, in the program's own words
  // Each failure raised inside the library then leaves its record, in words, in the system log
  // (with a trace back of where it arose); the program reads the last one after a failure.
  if (status == 0) ZRIOP_set_tracebacks(1);
  if (status != 0)
    exit_status = failed("ZRIOP_init_module", status);
  else if ((status = ZRIOP_open_part(o.part.c_str(), &part)) != 0) {
    exit_status = failed("ZRIOP_open_part", status);
    seen = part_file_trouble(o.part);
  } else if ((status = ZRIOP_set_zr_schema_directory(o.schemas.c_str())) != 0) {
    exit_status = failed("ZRIOP_set_zr_schema_directory", status);
    std::fprintf(stderr,
                 "zriop-dump: the part-data schemas were looked for in %s; --schemas names the "
                 "schema directory of the CAD system that wrote the part\n",
                 o.schemas.c_str());
  } else if (!o.kernel.empty() && (status = ZRIOP_set_korvadine_library(o.kernel.c_str())) != 0)
    exit_status = failed("ZRIOP_set_korvadine_library", status);
  else
    exit_status = dump_part(o, part);
  if (exit_status != 0 && g_failure == ZRIOP_err_kernel_not_available && !o.kernel.empty())
    seen = kernel_load_trouble(o.kernel);
  std::fflush(stdout);
  if (part != nullptr) ZRIOP_close_part(part);
  ZRIOP_exit_module();
  std::string log = place.log();
  if (!log_worth_keeping(log)) log.clear();
  if (!seen.empty()) std::fprintf(stderr, "zriop-dump: %s\n", seen.c_str());
  if (exit_status != 0 && seen.empty())
    explain_from_log(log);
  else if (!log.empty())
    std::fprintf(stderr, "zriop-dump: the system log is kept in %s\n", log.c_str());
  place.tidy();
  return exit_status;
}
