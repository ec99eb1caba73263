// The thin library against the full one. Each library is loaded by dlopen in a process of its
// own (a child of the test), asked the same things about the same kit parts, and its answers
// come back as text: what both libraries share must read the same, and every way the thin
// library differs is asked for where it shows.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "platform/kernel/zrtestkernel.h"
#include "testkit/files.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop.h"

// Whether a recovery point of the thin library's error module is set: a point of our own finds it
// as the one outside. Asked where a failure starts, in a raise handler or in the heap.
namespace {
struct PointProbe {
  void (*set)(ERROR_handler_s*) = nullptr;
  void (*cancel)(ERROR_handler_s*) = nullptr;
  bool point_set() const {
    if (set == nullptr) return false;
    ERROR_handler_s mine{};
    set(&mine);
    const bool outer = mine.outer != nullptr;
    cancel(&mine);
    return outer;
  }
};
PointProbe probe;
bool refuse_next_new = false;
int failures_seen = 0;     // raises and refusals since the count was cleared
int failures_outside = 0;  // of them, those with no point set
void count_failure() {
  ++failures_seen;
  if (!probe.point_set()) ++failures_outside;
}
}  // namespace

// The heap of this program, which the libraries share, refuses one allocation on request.
void* operator new(std::size_t size) {
  using New = void* (*)(std::size_t);
  static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
  if (refuse_next_new || next == nullptr) {
    refuse_next_new = false;
    count_failure();
    throw std::bad_alloc();
  }
  return next(size);
}

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

const char kFull[] = ZRIOP_LIB;
const char kThin[] = ZRIOP_THIN_LIB;

// The entry points both libraries export with the same arguments; a part is only a pointer here,
// since the two libraries' records differ.
struct Lib {
  void* handle = nullptr;
  std::string missing;

  template <typename Fn>
  Fn fn(const char* name) {
    void* p = dlsym(handle, name);
    if (p == nullptr) missing += std::string(name) + " ";
    return reinterpret_cast<Fn>(p);
  }

  int (*init)() = nullptr;
  void (*exit)() = nullptr;
  int (*set_zr_schema_directory)(const char*) = nullptr;
  int (*set_korvadine_library)(const char*) = nullptr;
  int (*open_part)(const char*, void**) = nullptr;
  int (*close_part)(void*) = nullptr;
  int (*set_options)(void*, int) = nullptr;
  int (*ask_part_format)(void*, int*, char*) = nullptr;
  int (*ask_int_property)(void*, int, int*) = nullptr;
  int (*ask_body_count)(void*, int*) = nullptr;
  int (*ask_body_key)(void*, int, char*) = nullptr;
  int (*ask_body_type)(void*, int, int*) = nullptr;
  int (*ask_body_index_from_key)(void*, const char*, int*) = nullptr;
  int (*ask_group_count)(void*, int*) = nullptr;
  int (*ask_group_name)(void*, int, char*) = nullptr;
  int (*ask_group_body_count)(void*, int, int*) = nullptr;
  int (*ask_group_body_index)(void*, int, int, int*) = nullptr;
  int (*ask_saved_version)(void*, int, int*) = nullptr;
  int (*open_stream)(void*, int, int, CSTREAM_s**) = nullptr;
  int (*stream_read)(CSTREAM_s*, int, void*, int*) = nullptr;
  int (*stream_close)(CSTREAM_s*) = nullptr;

  explicit Lib(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      missing = dlerror();
      return;
    }
    init = fn<decltype(init)>("ZRIOP_init_module");
    exit = fn<decltype(exit)>("ZRIOP_exit_module");
    set_zr_schema_directory = fn<decltype(set_zr_schema_directory)>("ZRIOP_set_zr_schema_directory");
    set_korvadine_library = fn<decltype(set_korvadine_library)>("ZRIOP_set_korvadine_library");
    open_part = fn<decltype(open_part)>("ZRIOP_open_part");
    close_part = fn<decltype(close_part)>("ZRIOP_close_part");
    set_options = fn<decltype(set_options)>("ZRIOP_set_options");
    ask_part_format = fn<decltype(ask_part_format)>("ZRIOP_ask_part_format");
    ask_int_property = fn<decltype(ask_int_property)>("ZRIOP_ask_int_property");
    ask_body_count = fn<decltype(ask_body_count)>("ZRIOP_ask_body_count");
    ask_body_key = fn<decltype(ask_body_key)>("ZRIOP_ask_body_key");
    ask_body_type = fn<decltype(ask_body_type)>("ZRIOP_ask_body_type");
    ask_body_index_from_key = fn<decltype(ask_body_index_from_key)>("ZRIOP_ask_body_index_from_key");
    ask_group_count = fn<decltype(ask_group_count)>("ZRIOP_ask_group_count");
    ask_group_name = fn<decltype(ask_group_name)>("ZRIOP_ask_group_name");
    ask_group_body_count = fn<decltype(ask_group_body_count)>("ZRIOP_ask_group_body_count");
    ask_group_body_index = fn<decltype(ask_group_body_index)>("ZRIOP_ask_group_body_index");
    ask_saved_version = fn<decltype(ask_saved_version)>("ZRIOP_ask_saved_korvadine_version");
    open_stream = fn<decltype(open_stream)>("ZRIOP_open_korvadine_stream");
    stream_read = fn<decltype(stream_read)>("ZRIOP_stream_read");
    stream_close = fn<decltype(stream_close)>("ZRIOP_stream_close");
  }

  // The bytes of a stream to its end, and the stream closed.
  std::string drain(CSTREAM_s* stream) {
    std::string bytes;
    char chunk[512];
    int got = 0, status = 0;
    while ((status = stream_read(stream, sizeof chunk, chunk, &got)) == 0) bytes.append(chunk, got);
    stream_close(stream);
    if (status != ZRIOP_err_end_of_stream) bytes += "<read status " + std::to_string(status) + ">";
    return bytes;
  }
};

// The stand-in kernel's knobs, from the copy the library loaded.
struct Kernel {
  void* handle = dlopen(ZRTESTKERNEL_LIB, RTLD_NOW | RTLD_LOCAL);
  template <typename Fn>
  Fn fn(const char* name) {
    return reinterpret_cast<Fn>(handle != nullptr ? dlsym(handle, name) : nullptr);
  }
  std::string dump(const std::string& data) {
    auto dump = fn<int (*)(const void*, size_t, char**)>("zrtestkernel_dump");
    auto release = fn<void (*)(void*)>("zrtestkernel_free");
    char* text = nullptr;
    const int status = dump(data.data(), data.size(), &text);
    std::string out = status == 0 && text != nullptr ? text : "<no dump " + std::to_string(status) + ">";
    release(text);
    return out;
  }
};

class ThinAgainstFull : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.name().empty());
    schemas_ = dir_.path("schemas");
    ASSERT_EQ(0, mkdir(schemas_.c_str(), 0700));
    pd::write_part_schemas(schemas_);
  }

  // Runs work against the library in a child process; its text comes back, or what went wrong.
  std::string in_child(const char* library, const std::function<std::string(Lib&)>& work) {
    const std::string out = dir_.path("answers" + std::to_string(++children_));
    const std::string tmp = out + ".tmp";
    if (mkdir(tmp.c_str(), 0700) != 0) return "<no temporary directory>";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return "<no fork>";
    if (pid == 0) {
      // The system log and every other temporary file of the run go into a folder of its own.
      setenv("TMPDIR", tmp.c_str(), 1);
      Lib lib(library);
      std::string text;
      if (!lib.missing.empty()) {
        text = "<missing " + lib.missing + ">";
      } else {
        text = work(lib);
      }
      testkit::spit(out, text);
      // An ordinary exit: the leak check of the sanitizer build sees what the run left.
      std::exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "<no child>";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "<child ended " + std::to_string(status) + ">";
    return testkit::slurp(out);
  }

  // The system log of the child's run, which its folder holds.
  static std::string system_log() {
    const char* tmp = getenv("TMPDIR");
    std::string text;
    if (DIR* d = opendir(tmp)) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("zriop", 0) == 0)
          text += testkit::slurp(std::string(tmp) + "/" + e->d_name);
      closedir(d);
    }
    return text;
  }

  std::string write(const pd::Part& part, const std::string& leaf) {
    const std::string path = dir_.path(leaf);
    pf::write_file(path, pd::part_file(part).build());
    return path;
  }

  // The kit's sample part (or a variant of it) with the stand-in kernel's data in its two body
  // partitions.
  std::string sample_with_kernel_data(pd::Part p = pd::sample_part(),
                                      const std::string& leaf = "sample.prt") {
    p.bodies.clear();
    p.solids[0].entity = 0;  // the body's own record, where a face of its colour looks
    pf::PartFile file = pd::part_file(p);
    const char* descriptions[] = {
        "schema SCH_1302000_1\nbody 1\nattrib body_id i=1\n"
        "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
        "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n",
        "schema SCH_1302000_1\nbody 2\nattrib body_id i=2\nface 21\n"};
    Kernel kernel;
    auto build = kernel.fn<int (*)(const char*, int, void**, size_t*)>("zrtestkernel_build");
    auto release = kernel.fn<void (*)(void*)>("zrtestkernel_free");
    for (int id = 1; id <= 2; ++id) {
      void* data = nullptr;
      size_t size = 0;
      EXPECT_EQ(0, build(descriptions[id - 1], 0, &data, &size));
      const std::string bytes(static_cast<const char*>(data), size);
      release(data);
      const size_t kd = bytes.find("\nKD") + 1;
      file.partitions.insert(file.partitions.begin() + id,
                             pf::kernel_partition(10, id, bytes.substr(0, kd), bytes.substr(kd)));
    }
    const std::string path = dir_.path(leaf);
    pf::write_file(path, file.build());
    return path;
  }

  // Starts the library, opens the part and hands it to work; stops everything again.
  std::string with_part(Lib& lib, const std::string& path,
                        const std::function<void(void*, std::ostringstream&)>& work) {
    std::ostringstream o;
    o << "init " << lib.init() << "\n";
    o << "schemas " << lib.set_zr_schema_directory(schemas_.c_str()) << "\n";
    o << "kernel " << lib.set_korvadine_library(ZRTESTKERNEL_LIB) << "\n";
    void* part = nullptr;
    o << "open " << lib.open_part(path.c_str(), &part) << "\n";
    if (part != nullptr) work(part, o);
    if (part != nullptr) o << "close " << lib.close_part(part) << "\n";
    lib.exit();
    return o.str();
  }

  // Every query the two libraries share, on the part as it opened.
  static void shared_queries(Lib& lib, void* part, std::ostringstream& o) {
    int release = 0, value = 0;
    char name[64] = "";
    o << "format " << lib.ask_part_format(part, &release, name) << " " << release << " " << name
      << "\n";
    for (int property = 1; property <= 4; ++property) {
      value = -1;
      o << "property " << property << " " << lib.ask_int_property(part, property, &value) << " "
        << value << "\n";
    }
    int bodies = -1;
    o << "bodies " << lib.ask_body_count(part, &bodies) << " " << bodies << "\n";
    for (int b = -1; b <= bodies; ++b) {
      char key[64] = "";
      int type = -1, index = -2, version = -1;
      const int k = lib.ask_body_key(part, b, key);
      o << "body " << b << " key " << k << " " << key;
      o << " type " << lib.ask_body_type(part, b, &type) << " " << type;
      if (k == 0) o << " index " << lib.ask_body_index_from_key(part, key, &index) << " " << index;
      o << " version " << lib.ask_saved_version(part, b, &version) << " " << version << "\n";
    }
    int index = -2;
    o << "no key " << lib.ask_body_index_from_key(part, "nothing", &index) << "\n";
    int groups = -1;
    o << "groups " << lib.ask_group_count(part, &groups) << " " << groups << "\n";
    for (int g = -1; g <= groups; ++g) {
      char group[64] = "";
      int n = -1;
      o << "group " << g << " " << lib.ask_group_name(part, g, group) << " " << group << " "
        << lib.ask_group_body_count(part, g, &n) << " " << n << ":";
      for (int i = -1; i <= n; ++i) {
        int body = -2;
        o << " " << lib.ask_group_body_index(part, g, i, &body) << "/" << body;
      }
      o << "\n";
    }
  }

  testkit::TempDir dir_{"zriop_thin"};
  std::string schemas_;
  int children_ = 0;
};

TEST_F(ThinAgainstFull, SharedQueriesAnswerTheSame) {
  const std::string sample = sample_with_kernel_data();
  pd::Part other = pd::random_part(7);
  other.leaf = "other.prt";
  const std::string random = write(other, "other.prt");
  for (const std::string& path : {sample, random}) {
    SCOPED_TRACE(path);
    auto ask = [&](Lib& lib) {
      return with_part(lib, path, [&](void* part, std::ostringstream& o) {
        shared_queries(lib, part, o);
        // The stored bytes of each body, and a refile at the saved version: only where the
        // bodies' transmit headers read, which the thin library needs for the stored bytes too.
        if (path != sample) return;
        Kernel kernel;
        int bodies = 0;
        lib.ask_body_count(part, &bodies);
        for (int b = 0; b < bodies; ++b) {
          CSTREAM_s* stream = nullptr;
          lib.set_options(part, 0);
          int status = lib.open_stream(part, b, 0, &stream);
          o << "stored " << b << " " << status << " "
            << (stream != nullptr ? testkit::hex(lib.drain(stream)) : "") << "\n";
          lib.set_options(part, 3);
          stream = nullptr;
          status = lib.open_stream(part, b, 0, &stream);
          o << "refiled " << b << " " << status << "\n"
            << (stream != nullptr ? kernel.dump(lib.drain(stream)) : "") << "\n";
        }
      });
    };
    const std::string full = in_child(kFull, ask);
    const std::string thin = in_child(kThin, ask);
    EXPECT_EQ(full, thin);
    // The answers are real ones: the sample's two bodies, and its reference set.
    if (path == sample) {
      EXPECT_NE(std::string::npos, thin.find("bodies 0 2\n")) << thin;
      EXPECT_NE(std::string::npos, thin.find("group 2 0 MODEL 0 2:")) << thin;
      EXPECT_NE(std::string::npos, thin.find("attrib VKL/RIDU_COLOUR r=0,1,0\n")) << thin;
    }
  }
}

// A body partition counts only through a body on a layer from 1 to 256, and the thin library
// has no option to count the others.
TEST_F(ThinAgainstFull, BodiesOnNoLayerAreNotReported) {
  pd::Part p = pd::sample_part();
  p.solids[3].layer = 0;  // body 2 on no layer
  const std::string one_on_a_layer = sample_with_kernel_data(p, "one.prt");
  p.solids[0].layer = 300;
  p.solids[1].layer = p.solids[2].layer = 300;
  const std::string none_on_a_layer = sample_with_kernel_data(p, "none.prt");
  auto ask = [&](Lib& lib) {
    std::string out;
    for (const std::string& path : {one_on_a_layer, none_on_a_layer})
      out += with_part(lib, path, [&](void* part, std::ostringstream& o) {
        int n = -1;
        o << "bodies " << lib.ask_body_count(part, &n) << " " << n << "\n";
        lib.set_options(part, 7);
        // The full record counts the partitions when it collects: a part opened anew.
        o << "with option 4 " << lib.ask_body_count(part, &n) << " " << n << "\n";
      });
    return out;
  };
  const std::string thin = in_child(kThin, ask);
  EXPECT_NE(std::string::npos, thin.find("open 0\nbodies 0 1\nwith option 4 0 1\n")) << thin;
  EXPECT_NE(std::string::npos, thin.find("open 0\nbodies 0 0\nwith option 4 0 0\n")) << thin;
  // The full library counts every body partition once it is asked to before collecting.
  auto ask_full = [&](Lib& lib) {
    std::string out;
    for (const std::string& path : {one_on_a_layer, none_on_a_layer})
      out += with_part(lib, path, [&](void* part, std::ostringstream& o) {
        lib.set_options(part, 7);
        int n = -1;
        o << "with option 4 " << lib.ask_body_count(part, &n) << " " << n << "\n";
      });
    return out;
  };
  const std::string full = in_child(kFull, ask_full);
  EXPECT_NE(std::string::npos, full.find("open 0\nwith option 4 0 2\n")) << full;
}

// The stored bytes of a body whose transmit header does not read: the full library hands them
// out, the thin one reads the saved version first and fails.
TEST_F(ThinAgainstFull, StoredBytesNeedAReadableHeaderInTheThinLibrary) {
  pd::Part p = pd::sample_part();
  p.bodies.clear();
  pf::PartFile file = pd::part_file(p);
  for (int id = 1; id <= 2; ++id)  // kernel partitions without a transmit header
    file.partitions.insert(file.partitions.begin() + id,
                           pf::kernel_partition(10, id, "**PART1;\n", "no end line here"));
  const std::string path = dir_.path("plain.prt");
  pf::write_file(path, file.build());
  auto ask = [&](Lib& lib) {
    return with_part(lib, path, [&](void* part, std::ostringstream& o) {
      lib.set_options(part, 0);
      CSTREAM_s* stream = nullptr;
      const int status = lib.open_stream(part, 0, 0, &stream);
      o << "stream " << status << " " << (stream != nullptr ? lib.drain(stream) : "none") << "\n";
    });
  };
  const std::string full = in_child(kFull, ask);
  const std::string thin = in_child(kThin, ask);
  EXPECT_NE(std::string::npos, full.find("stream 0 **PART1;\nno end line here\n")) << full;
  EXPECT_NE(std::string::npos, thin.find("stream 400002 none\n")) << thin;
}

// The refile: options of the first version, no version lowering, no log line, and a session
// that starts the kernel even when it runs already.
TEST_F(ThinAgainstFull, Refile) {
  const std::string path = sample_with_kernel_data();
  auto ask = [&](Lib& lib) {
    return with_part(lib, path, [&](void* part, std::ostringstream& o) {
      Kernel kernel;
      CSTREAM_s* stream = nullptr;
      o << "refile " << lib.open_stream(part, 0, 0, &stream) << "\n";
      if (stream != nullptr) lib.drain(stream);
      QB_PART_receive_o_t in{};
      o << "receive " << kernel.fn<int (*)(QB_PART_receive_o_t*)>(
                             "zrtestkernel_last_receive_options")(&in)
        << " {" << in.o_t_version << ", " << in.transmit_format << ", " << in.receive_user_fields
        << ", " << in.receive_version << "}\n";
      QB_PART_transmit_o_t out{};
      kernel.fn<int (*)(QB_PART_transmit_o_t*)>("zrtestkernel_last_transmit_options")(&out);
      o << "transmit {" << out.o_t_version << ", " << out.transmit_format << ", "
        << out.transmit_user_fields << ", " << out.transmit_version << ", "
        << out.transmit_nominal_geometry << "}\n";
      o << "log line " << (system_log().find("Refiling korvadine\n") != std::string::npos) << "\n";
      // A version newer than the running kernel's (13.2): the full library transmits the
      // kernel's own instead, the thin one asks for it.
      stream = nullptr;
      o << "asked 134 " << lib.open_stream(part, 0, 134, &stream) << "\n";
      if (stream != nullptr) lib.drain(stream);
      kernel.fn<int (*)(QB_PART_transmit_o_t*)>("zrtestkernel_last_transmit_options")(&out);
      o << "transmitted " << out.transmit_version << "\n";
      // A kernel that its host started already.
      kernel.fn<int (*)(const void*, const void*)>("zrtestkernel_set_running")(nullptr, nullptr);
      stream = nullptr;
      o << "running " << lib.open_stream(part, 0, 0, &stream) << "\n";
      if (stream != nullptr) lib.drain(stream);
    });
  };
  const std::string full = in_child(kFull, ask);
  const std::string thin = in_child(kThin, ask);
  EXPECT_NE(std::string::npos, full.find("refile 0\nreceive 1 {2, 18222, 0, 23440}\n")) << full;
  EXPECT_NE(std::string::npos, thin.find("refile 0\nreceive 1 {1, 18222, 0, 0}\n")) << thin;
  for (const std::string* text : {&full, &thin})
    EXPECT_NE(std::string::npos, text->find("transmit {2, 18222, 1, 130, 0}\n")) << *text;
  EXPECT_NE(std::string::npos, full.find("log line 1\n")) << full;
  EXPECT_NE(std::string::npos, thin.find("log line 0\n")) << thin;
  EXPECT_NE(std::string::npos, full.find("asked 134 0\ntransmitted 0\n")) << full << thin;
  EXPECT_NE(std::string::npos,
            thin.find("asked 134 " + std::to_string(ZRTESTKERNEL_err_version + 820000) +
                      "\ntransmitted 134\n"))
      << thin;
  EXPECT_NE(std::string::npos, full.find("running 0\n")) << full;
  EXPECT_NE(std::string::npos,
            thin.find("running " + std::to_string(ZRTESTKERNEL_err_running + 820000) + "\n"))
      << thin;
}

// A failure of each kind inside a call, raised by the file layer or by the object manager, or a
// refused heap, ends in the thin library at a recovery point that the call set and cancelled, and
// the call answers the full library's code.
TEST_F(ThinAgainstFull, FailuresEndAtRecoveryPoints) {
  const std::string sample = sample_with_kernel_data();
  const std::string missing = dir_.path("missing.prt");
  auto ask = [&](Lib& lib, bool thin) {
    void* kelp = thin ? dlopen(KELP_LIB, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto on_raise = kelp != nullptr ? reinterpret_cast<ERROR_raise_handler_fn_t (*)(
                                          ERROR_raise_handler_fn_t)>(dlsym(kelp, "ERROR_set_raise_handler"))
                                    : nullptr;
    if (kelp != nullptr) {
      probe.set = reinterpret_cast<void (*)(ERROR_handler_s*)>(dlsym(kelp, "ERROR_set_handler"));
      probe.cancel = reinterpret_cast<void (*)(ERROR_handler_s*)>(dlsym(kelp, "ERROR_cancel_handler"));
      if (on_raise == nullptr || probe.set == nullptr || probe.cancel == nullptr)
        return std::string("<no error module>");
    }
    std::ostringstream codes, points;
    // shared: the two libraries answer the same code.
    auto call = [&](const char* what, bool shared, const std::function<int()>& fn) {
      failures_seen = failures_outside = 0;
      const int status = fn();
      (shared ? codes : points) << what << " " << status << "\n";
      points << what << " failed " << (failures_seen > 0) << " outside " << failures_outside
             << " left " << probe.point_set() << "\n";
    };
    codes << "init " << lib.init() << "\n";
    if (on_raise != nullptr) on_raise([](int) { count_failure(); });
    void* part = nullptr;
    call("missing", true, [&] { return lib.open_part(missing.c_str(), &part); });
    codes << "open " << lib.open_part(sample.c_str(), &part) << "\n";
    int n = -1;
    // No schemas are named: the object manager knows none of the part's classes (the full
    // library's start has read the built-in schemas and fails on the search for the others).
    call("unknown classes", false, [&] { return lib.ask_body_count(part, &n); });
    codes << "schemas " << lib.set_zr_schema_directory(schemas_.c_str()) << "\n";
    call("heap", true, [&] {
      refuse_next_new = true;
      return lib.ask_body_count(part, &n);
    });
    refuse_next_new = false;
    codes << "bodies " << lib.ask_body_count(part, &n) << " " << n << "\n";
    codes << "close " << lib.close_part(part) << "\n";
    lib.exit();
    return codes.str() + "--\n" + points.str();
  };
  const std::string full = in_child(kFull, [&](Lib& lib) { return ask(lib, false); });
  const std::string thin = in_child(kThin, [&](Lib& lib) { return ask(lib, true); });
  const size_t cut = thin.find("--\n");
  ASSERT_NE(std::string::npos, cut) << thin;
  EXPECT_EQ(full.substr(0, full.find("--\n")), thin.substr(0, cut));
  EXPECT_NE(std::string::npos, thin.find("missing " + std::to_string(ZRIOP_err_file_not_found) + "\n"))
      << thin;
  EXPECT_NE(std::string::npos, thin.find("heap " + std::to_string(SM_err_out_of_memory) + "\n"))
      << thin;
  // The part reads once the heap gives again.
  EXPECT_NE(std::string::npos, thin.find("bodies 0 2\nclose 0\n")) << thin;
  EXPECT_EQ(
      "missing failed 1 outside 0 left 0\n"
      "unknown classes 580076\n"
      "unknown classes failed 1 outside 0 left 0\n"
      "heap failed 1 outside 0 left 0\n",
      thin.substr(cut + 3));
}

// Starts are counted, and the last stop closes the parts still open: a close after it answers
// ZRIOP_err_bad_argument, and nothing of the part is left (the sanitizer build's leak check of
// the child).
TEST_F(ThinAgainstFull, TheLastStopClosesThePartsStillOpen) {
  const std::string path = sample_with_kernel_data();
  auto ask = [&](Lib& lib) {
    std::ostringstream o;
    o << "init " << lib.init() << " " << lib.init() << "\n";
    o << "schemas " << lib.set_zr_schema_directory(schemas_.c_str()) << "\n";
    void* part = nullptr;
    o << "open " << lib.open_part(path.c_str(), &part) << "\n";
    lib.exit();
    int n = -1;
    o << "bodies " << lib.ask_body_count(part, &n) << " " << n << "\n";
    lib.exit();
    o << "close " << lib.close_part(part) << "\n";
    return o.str();
  };
  const std::string expected = "init 0 0\nschemas 0\nopen 0\nbodies 0 2\nclose " +
                               std::to_string(ZRIOP_err_bad_argument) + "\n";
  EXPECT_EQ(expected, in_child(kFull, ask));
  EXPECT_EQ(expected, in_child(kThin, ask));
}

// The journal's first line: the full library names its system log, the thin one itself.
TEST_F(ThinAgainstFull, InitJournalLine) {
  auto ask = [&](Lib& lib) {
    const std::string journal = std::string(getenv("TMPDIR")) + "/journal";
    setenv("ZRIOP_JOURNAL", journal.c_str(), 1);
    const int status = lib.init();
    lib.exit();
    return std::to_string(status) + "\n" + testkit::slurp(journal);
  };
  const std::string thin = in_child(kThin, ask);
  EXPECT_EQ(0u, thin.find("0\nZRIOP_init_module\n    => 0\nZRIOP_exit_module\n")) << thin;
  const std::string full = in_child(kFull, ask);
  EXPECT_EQ(0u, full.find("0\n/")) << full;
  EXPECT_NE(std::string::npos, full.find("/zriop")) << full;
}

// Stopped and started again, the thin library reads as it did the first time.
TEST_F(ThinAgainstFull, InitExitInit) {
  const std::string path = sample_with_kernel_data();
  auto ask = [&](Lib& lib) {
    std::string out;
    for (int round = 0; round < 3; ++round)
      out += with_part(lib, path, [&](void* part, std::ostringstream& o) {
        shared_queries(lib, part, o);
        CSTREAM_s* stream = nullptr;
        o << "refile " << lib.open_stream(part, 1, 0, &stream) << "\n";
        if (stream != nullptr) o << lib.drain(stream).size() << "\n";
      }) + "--\n";
    return out;
  };
  const std::string thin = in_child(kThin, ask);
  const size_t first = thin.find("--\n");
  ASSERT_NE(std::string::npos, first) << thin;
  const std::string round = thin.substr(0, first + 3);
  EXPECT_EQ(round + round + round, thin);
  EXPECT_NE(std::string::npos, round.find("refile 0\n")) << round;
  EXPECT_NE(std::string::npos, round.find("bodies 0 2\n")) << round;
}

}  // namespace

namespace {

// The thin start leaves the object manager to the schema directory's naming: a part read before
// that fails with a code, and after it the same part reads.
TEST_F(ThinAgainstFull, BodiesBeforeTheSchemaDirectoryIsNamed) {
  const std::string path = sample_with_kernel_data();
  auto ask = [&](Lib& lib) {
    std::ostringstream o;
    o << "init " << lib.init() << "\n";
    void* part = nullptr;
    o << "open " << lib.open_part(path.c_str(), &part) << "\n";
    int n = -1;
    const int status = lib.ask_body_count(part, &n);
    o << "failed " << (status != 0) << " " << n << "\n";
    o << "schemas " << lib.set_zr_schema_directory(schemas_.c_str()) << "\n";
    o << "bodies " << lib.ask_body_count(part, &n) << " " << n << "\n";
    o << "close " << lib.close_part(part) << "\n";
    lib.exit();
    return o.str();
  };
  EXPECT_EQ("init 0\nopen 0\nfailed 1 0\nschemas 0\nbodies 0 2\nclose 0\n", in_child(kThin, ask));
}

}  // namespace

namespace {

// The product structure: the same document but for its author and its moment, the same body
// streams through the document's locations, and the thin library's own author and timing line.
TEST_F(ThinAgainstFull, ProductStructureByUri) {
  const std::string path = sample_with_kernel_data();
  auto ask = [&](Lib& lib) {
    struct Spec {
      int version;
      const char* top_filename;
    } spec{1, path.c_str()};
    auto create = lib.fn<int (*)(const Spec*, void**)>("ZRIOP_create_context");
    auto destroy = lib.fn<int (*)(void*)>("ZRIOP_destroy_context");
    auto ext = lib.fn<int (*)(void*, const char*, CSTREAM_s**)>("ZRIOP_ask_ext_stream");
    auto xt = lib.fn<int (*)(void*, const char*, CSTREAM_s**)>("ZRIOP_ask_xt_stream");
    if (!lib.missing.empty()) return "<missing " + lib.missing + ">";
    // The timing line goes to the standard output, which the child keeps in a file.
    const std::string printed = std::string(getenv("TMPDIR")) + "/stdout";
    if (std::freopen(printed.c_str(), "w", stdout) == nullptr) return std::string("<no stdout>");
    setenv("ZRIOP_DEBUG", "1", 1);
    std::ostringstream o;
    o << "init " << lib.init() << "\n";
    o << "schemas " << lib.set_zr_schema_directory(schemas_.c_str()) << "\n";
    o << "kernel " << lib.set_korvadine_library(ZRTESTKERNEL_LIB) << "\n";
    void* context = nullptr;
    o << "context " << create(&spec, &context) << "\n";
    CSTREAM_s* stream = nullptr;
    o << "document " << ext(context, nullptr, &stream) << "\n";
    const std::string document = stream != nullptr ? lib.drain(stream) : "";
    std::fflush(stdout);
    o << document << "\n";
    Kernel kernel;
    std::smatch m;
    const std::regex location("location=\"([^\"]*#PLMXML\\(ZRPrt-doc/XT/[^)\"]*\\))\"");
    for (auto it = document.cbegin(); std::regex_search(it, document.cend(), m, location);
         it = m[0].second) {
      stream = nullptr;
      o << m[1] << " " << xt(context, m[1].str().c_str(), &stream) << "\n"
        << (stream != nullptr ? kernel.dump(lib.drain(stream)) : "") << "\n";
    }
    o << "destroy " << destroy(context) << "\n";
    lib.exit();
    std::fflush(stdout);
    o << "printed " << testkit::slurp(printed);
    return o.str();
  };
  const std::string full = in_child(kFull, ask);
  const std::string thin = in_child(kThin, ask);
  // The author the thin library writes: "Calvermoore " and the environment's version string.
  void* kelp = dlopen(KELP_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, kelp) << dlerror();
  auto version = reinterpret_cast<const char* (*)()>(dlsym(kelp, "ENV_ask_version_string"));
  ASSERT_NE(nullptr, version);
  const std::string thin_author = std::string("author=\"Calvermoore ") + version() + "\"";
  EXPECT_NE(std::string::npos, thin.find(thin_author)) << thin;
  EXPECT_EQ(std::string::npos, full.find(thin_author)) << full;
  EXPECT_NE(std::string::npos, thin.find("ZRPrt-doc/XT/")) << thin;
  const std::regex timing(
      "Extracting (plmxml|PLMXML) from [^\n]*/sample\\.prt: elapsed CPU time [0-9]+\\.[0-9]{6}, "
      "elapsed realtime [0-9]+\\.[0-9]{6}\n");
  std::smatch line;
  ASSERT_TRUE(std::regex_search(thin, line, timing)) << thin;
  EXPECT_EQ("plmxml", line[1]);
  ASSERT_TRUE(std::regex_search(full, line, timing)) << full;
  EXPECT_EQ("PLMXML", line[1]);
  // All else the same.
  auto masked = [&](std::string text) {
    text = std::regex_replace(text, std::regex("(author|date|time)=\"[^\"]*\""), "$1=\"\"");
    return std::regex_replace(text, std::regex("elapsed CPU time [^\n]*\n"), "\n");
  };
  EXPECT_EQ(masked(full),
            std::regex_replace(masked(thin), std::regex("Extracting plmxml"), "Extracting PLMXML"));
}

}  // namespace
