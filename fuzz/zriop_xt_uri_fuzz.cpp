// URIs from outside bytes through the product-structure exports: the input (to its first NUL)
// is appended to the file URI of a kit part, once as it is and once behind the body-key prefix
// "#PLMXML(ZRPrt-doc/XT/", and each URI is asked for a kernel stream and for a document.
//
// Every status must be 0 or a documented code: an interface code, a row of the part-file
// module's, the file layer's, the object manager's, the tag manager's or the schema converter's
// table, an internal error that the readers name for damage, or the 1 of a URI that is no file
// URI. A failure gives a null stream; a stream reads to its end and closes with 0, a document
// stream starting with the XML declaration. Nothing may crash, fail an assertion, leave the call
// depth raised, leave a part's file open or leave a storage-manager block behind.
// A document depends on its URI only through the file that the URI names: a URI that names the
// kit part by the very path of the set-up, as most inputs do behind their fragment, is not asked
// for a document again, since that document was written and checked once for the run.
// No kernel is bound, so a body that is found ends in the interface's "no kernel" code.
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_private.h"
#include "zriop_reader_fuzz.h"
#include "zriop_scratch.h"

namespace {

using fuzz_support::check;

constexpr int kNotAFileUri = 1;
constexpr int kReadBudget = 1 << 20;

bool status_ok(int status) {
  return status == kNotAFileUri || zriop_reader_fuzz::status_ok(status);
}

std::string drain(CSTREAM_s* stream) {
  std::string out;
  char buffer[4096];
  for (;;) {
    int got = -1;
    const int status = ZRIOP_stream_read(stream, sizeof buffer, buffer, &got);
    check(got >= 0 && got <= static_cast<int>(sizeof buffer));
    out.append(buffer, static_cast<size_t>(got));
    if (status != 0) {
      check(status == ZRIOP_err_end_of_stream && got == 0);
      break;
    }
    check(out.size() <= static_cast<size_t>(kReadBudget));
  }
  check(ZRIOP_stream_close(stream) == 0);
  return out;
}

int print_to(void* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[1024];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  static_cast<std::string*>(destination)->append(line, n > 0 ? std::min<size_t>(n, sizeof line - 1) : 0);
  return n;
}

// The file layer's list of open channels: a part left open shows in it.
std::string channels() {
  std::string users;
  CFI_print_channel_users(&users, print_to);
  return users;
}

struct Setup {
  ZRIOP_context_s* context = nullptr;
  std::string path;
  std::string uri;
  std::string channels;
};

// Whether the URI names the kit part by the path the set-up gave it.
bool names_kit(const Setup& s, const std::string& uri) {
  char* file = nullptr;
  if (ZRIOP_uri_to_local_file(uri.c_str(), &file) != 0) return false;
  const bool kit = file != nullptr && s.path == file;
  ZRIOP_free(file);
  return kit;
}

Setup& setup() {
  static Setup s = [] {
    Setup made;
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    ERROR__set_log_stream(fuzz_support::discarding_log());
    fuzz_support::abort_on_assertions();
    const std::string dir = fuzz_support::scratch_directory("zriop_xt_uri_fuzz_");
    check(!dir.empty());
    const std::string schemas = dir + "/schemas";
    check(mkdir(schemas.c_str(), 0700) == 0);
    // The schemas are read as documents need them, so they stay until the exit.
    fuzz_support::remove_at_exit(testkit::partdata::write_part_schemas(schemas), schemas);
    check(ZRIOP_set_zr_schema_directory(schemas.c_str()) == 0);
    // The schemas that every read takes as current, read once for the run: a read under an undo
    // mark would read them again each time and its undo take them away.
    check(ZRIOP__protect([] { ZRIOP__make_current_schemas(); }) == 0);
    // Bodies 5 and 6 on layer 1 and the reference set MODEL of body 5.
    testkit::partdata::Part part;
    part.leaf = "kit.prt";
    part.uid = "fuzz-uid";
    for (int id : {5, 6}) {
      testkit::partdata::Solid solid;
      solid.body_id = id;
      solid.entity = 0;
      part.solids.push_back(solid);
      part.bodies.push_back({10, id, "body"});
    }
    testkit::partdata::RefSet model;
    model.name = "MODEL";
    model.members = {{testkit::partdata::Member::Kind::solid, 0}};
    part.refsets = {model};
    // The part stays for the run; the scratch directory's removal at exit takes it.
    const std::string path = dir + "/kit.prt";
    const std::string bytes = testkit::partdata::part_bytes(part);
    check(fuzz_support::write_input(path, reinterpret_cast<const uint8_t*>(bytes.data()),
                                    bytes.size()));
    fuzz_support::detail::scratch().file = path;
    made.path = path;
    char* uri = nullptr;
    check(ZRIOP_local_file_to_uri(path.c_str(), &uri) == 0);
    made.uri = uri;
    ZRIOP_free(uri);
    check(names_kit(made, made.uri));
    const ZRIOP_context_spec_s spec{1, path.c_str()};
    check(ZRIOP_create_context(&spec, &made.context) == 0);
    // The kit's document, by the context's own file and by the kit's URI: the first leaves for
    // good what it reads once (the schemas), the second is the document that every URI naming
    // the kit by its path would give.
    CSTREAM_s* stream = nullptr;
    check(ZRIOP_ask_ext_stream(made.context, nullptr, &stream) == 0);
    const std::string document = drain(stream);
    made.channels = channels();
    stream = nullptr;
    check(ZRIOP_ask_ext_stream(made.context, made.uri.c_str(), &stream) == 0);
    check(drain(stream) == document && document.rfind("<?xml version=\"1.0\"", 0) == 0);
    check(channels() == made.channels);
    return made;
  }();
  return s;
}

void ask(const std::string& uri) {
  Setup& s = setup();
  CSTREAM_s* stream = reinterpret_cast<CSTREAM_s*>(&stream);
  int status = ZRIOP_ask_xt_stream(s.context, uri.c_str(), &stream);
  check(status_ok(status));
  check((status == 0) == (stream != nullptr));
  if (stream != nullptr) drain(stream);
  check(ZRIOP__ask_depth() == 0);
  check(channels() == s.channels);

  if (names_kit(s, uri)) return;
  stream = reinterpret_cast<CSTREAM_s*>(&stream);
  status = ZRIOP_ask_ext_stream(s.context, uri.c_str(), &stream);
  check(status_ok(status));
  check((status == 0) == (stream != nullptr));
  if (stream != nullptr) check(drain(stream).rfind("<?xml version=\"1.0\"", 0) == 0);
  check(ZRIOP__ask_depth() == 0);
  check(channels() == s.channels);
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string input = size == 0 ? std::string() : std::string(text, strnlen(text, size));
  const std::string& uri = setup().uri;
  ask(uri + input);
  ask(uri + "#PLMXML(ZRPrt-doc/XT/" + input);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::first_input_twice([&] {
    zriop_reader_fuzz::run_checking_blocks([&] { one_input(data, size); });
    return 0;
  });
}
