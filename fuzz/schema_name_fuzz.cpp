// Schema names from outside, looked for through the schema search over a private tree of
// places: a directory holding TS 1, a directory holding a TS 12 whose schema object says 11, and
// a structured-storage file holding TS 2 and 12. Beside and below the places lie planted schema
// files, each where the path of one escaping name would reach it and each a readable schema of
// exactly that name, with a marker class.
//
// Input: byte 0 is the version (a signed byte), byte 1 chooses the reader (current, old,
// general, non-current), the rest is the name (up to its first NUL). A schema read has its
// classes initialised, as the reader does after a search, and each run is undone afterwards.
// Whatever the input: the run ends in a schema of the TS versions the places hold, read from
// inside them, or in a documented code; never in a planted schema, never NULL; and it leaves no
// schema, no loading entry, no changed input functions and no storage-manager block
// (keeping_no_blocks) behind.
#include <ftw.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_private.h"
#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/omfile/schema_file.h"
#include "testkit/partfile/compound_cfi.h"

#include "fuzz_support.h"
#include "om_reader_start.h"

namespace {

namespace of = testkit::omfile;
using fuzz_support::check;

constexpr const char* kMarkerClass = "PLANTED_marker";

// Set SCHEMA_NAME_FUZZ_TRACE to see how each run ends.
const bool trace = std::getenv("SCHEMA_NAME_FUZZ_TRACE") != nullptr;

std::string tree;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  return 0;
}

void remove_tree() {
  if (!tree.empty()) nftw(tree.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void put(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  check(std::fclose(f) == 0);
}

void make_dir(const std::string& path) { check(mkdir(path.c_str(), 0700) == 0); }

// A schema file of the name, version 1, whose one class is the marker.
std::string planted_schema(const std::string& name) {
  of::Schema s;
  s.name = name;
  s.version = 1;
  of::SchemaClass marker;
  marker.name = kMarkerClass;
  marker.object_id = 90;
  of::SchemaAttribute a;
  a.name = "planted";
  a.object_id = 91;
  marker.attributes.push_back(a);
  s.classes.push_back(marker);
  return of::schema_file_bytes(s);
}

// The tree, and the places the search is given.
std::string make_tree() {
  char templ[] = "/tmp/schemanameXXXXXX";
  check(mkdtemp(templ) != nullptr);
  tree = templ;
  std::atexit(remove_tree);
  const std::string places = tree + "/places";
  make_dir(places);
  make_dir(places + "/p1");
  make_dir(places + "/p3");
  make_dir(places + "/p1/sub");
  make_dir(tree + "/planted");
  of::write_ts_schema(places + "/p1", 1);
  of::TsOptions says_11;
  says_11.stored_version = 11;
  of::write_ts_schema(places + "/p3", 12, says_11);
  std::vector<std::pair<std::string, std::string>> streams;
  for (const auto& stream : of::ts_schema_streams())
    if (stream.first != "ts/1") streams.push_back(stream);
  testkit::partfile::write_compound_tree_cfi(places + "/p2.schs", streams);
  // Each planted file where one escaping name would reach it from p1 or p3.
  const struct {
    const char* name;
    std::string where;
  } planted[] = {
      {"../ts", places + "/ts_1.om_sch"},
      {"../../planted/ts", tree + "/planted/ts_1.om_sch"},
      {"../../ts", tree + "/ts_1.om_sch"},
      {"sub/ts", places + "/p1/sub/ts_1.om_sch"},
      {"../p1/sub/ts", places + "/p1/sub/ts_1.om_sch"},
  };
  for (const auto& p : planted) put(p.where, planted_schema(p.name));
  return places + "/p3;;" + places + "/p1;" + places + "/p2.schs";
}

bool has_marker(const OM_schema_s* schema) {
  for (const OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema)
    if (std::strcmp(OM_ask_string_chars(c->name), kMarkerClass) == 0) return true;
  return false;
}

OM_schema_s* read(int reader, const char* name, int version) {
  switch (reader) {
    case 0:
      return CONV_read_current_schema(name, version);
    case 1:
      return CONV_read_old_schema(name, version);
    case 2:
      return CONV_read_schema(name, version, 0, nullptr);
    default:
      return CONV_read_non_current_schema(name, version, 0, nullptr);
  }
}

int one_input(const uint8_t* data, size_t size) {
  static bool started = [] {
    fuzz_support::start_om_reader();
    if (trace) ERROR__set_log_stream(stderr);
    check(CFI_initialize() == 0);
    const std::string places = make_tree();
    CONV_set_schema_directory(places.c_str());
    return true;
  }();
  if (!started || size < 2) return 0;
  const int version = static_cast<int8_t>(data[0]);
  const int reader = data[1] % 4;
  const std::string name(reinterpret_cast<const char*>(data + 2), size - 2);
  const char* c_name = name.c_str();  // up to the first NUL

  const unsigned char dm = OM_ask_tag_data_manager_id();
  const int markpoint = UNDO_set_markpoint();
  const int objects = OM_place_undo_mark();
  TAG_undo_mark_set(dm);
  // The current reader answers a loaded current version without a read.
  OM_schema_s* const loaded = OM_lookup_current_schema(c_name);
  OM_schema_s* schema = nullptr;
  try {
    schema = read(reader, c_name, version);
    // Never NULL: no read of the name is under way.
    check(schema != nullptr);
    // As the reader does after a search: the classes read are initialised.
    OM__initialise_loaded_classes();
    if (trace) std::fprintf(stderr, "read %s %d\n", OM_ask_string_chars(schema->name), schema->version);
    check(!has_marker(schema));
    check(schema->version == version);
    if (reader != 0 || schema != loaded) {
      // Only the TS versions the places hold are found, and never a planted file.
      check(strcasecmp(OM_ask_string_chars(schema->name), "TS") == 0);
      check(strcasecmp(c_name, "TS") == 0);
      check(version == 1 || version == 2 || version == 12);
      if (reader == 1 || reader == 3) check(schema->doing_schema_evolution);
    }
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    if (trace) std::fprintf(stderr, "ends with %d: %s\n", code, ex.askSyslogMessage());
    const bool documented = fuzz_support::documented_read_end(ex);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    check(documented);
  }
  // Nothing of the search is left behind.
  OM_io_open_fn_t open = nullptr;
  OM_ask_io_functions(&open, nullptr, nullptr, nullptr, nullptr);
  check(open == OM_unix_open);
  check(!CONV__is_loading(c_name) && !CONV__is_loading("TS"));
  check(OM_lookup_class(kMarkerClass) <= 0);
  check(OM_undo(objects));
  check(UNDO_to_markpoint(markpoint, nullptr, nullptr) == 0);
  check(OM_lookup_current_schema("TS") == nullptr);
  for (int v : {1, 2, 11, 12}) check(OM_lookup_schema("TS", v) == nullptr);
  check(CONV__count_schema_pairs() == 0);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::keeping_no_blocks([&] { return one_input(data, size); });
}
