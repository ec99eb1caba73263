// A host that knows the part reader and the stand-in kernel only by their paths: it opens a kit
// part, writes every body's refiled stream to a file, and has the kernel read each one back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/kernel/zrtestkernel.h"
#include "testkit/files.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop.h"
#include "zriop/zriop_om.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

// The library's function of that name, typed as its declaration.
#define HOST_FN(lib, name) reinterpret_cast<decltype(&name)>(symbol(lib, #name))

void* symbol(void* lib, const char* name) {
  void* fn = dlsym(lib, name);
  EXPECT_NE(nullptr, fn) << name;
  return fn;
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.name().empty());
    zriop_ = dlopen(ZRIOP_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, zriop_) << dlerror();
    kernel_ = dlopen(ZRTESTKERNEL_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, kernel_) << dlerror();
  }
  // The libraries stay loaded: the leak check at exit names what they allocated only while
  // they are mapped.

  // Transmit data of the description, split at the end of its text header.
  std::pair<std::string, std::string> kernel_data(const std::string& description) {
    auto build = HOST_FN(kernel_, zrtestkernel_build);
    auto release = HOST_FN(kernel_, zrtestkernel_free);
    void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(0, build(description.c_str(), 0, &data, &size));
    const std::string bytes(static_cast<const char*>(data), size);
    release(data);
    const size_t kd = bytes.find("\nKD") + 1;
    return {bytes.substr(0, kd), bytes.substr(kd)};
  }

  std::string dump(const std::string& data) {
    auto dump = HOST_FN(kernel_, zrtestkernel_dump);
    auto release = HOST_FN(kernel_, zrtestkernel_free);
    char* text = nullptr;
    EXPECT_EQ(0, dump(data.data(), data.size(), &text));
    const std::string out = text != nullptr ? text : "";
    release(text);
    return out;
  }

  testkit::TempDir dir_{"zriop_host"};
  void* zriop_ = nullptr;
  void* kernel_ = nullptr;
};

TEST_F(Host, WritesEveryBodysRefiledStream) {
  // The kit's sample part, its two bodies as the stand-in kernel's data.
  pd::Part p = pd::sample_part();
  p.bodies.clear();
  p.solids[0].entity = 0;  // the body's own record, where a face of its colour looks
  pf::PartFile file = pd::part_file(p);
  const char* descriptions[] = {
      "schema SCH_1302000_1\nbody 1\nattrib body_id i=1\n"
      "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
      "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n",
      "schema SCH_1302000_1\nbody 2\nattrib body_id i=2\nface 21\n"};
  for (int id = 1; id <= 2; ++id) {
    const auto [header, data] = kernel_data(descriptions[id - 1]);
    file.partitions.insert(file.partitions.begin() + id, pf::kernel_partition(10, id, header, data));
  }
  const std::string path = dir_.path("sample.prt");
  pf::write_file(path, file.build());
  const std::string schemas = dir_.path("schemas");
  ASSERT_EQ(0, mkdir(schemas.c_str(), 0700));
  pd::write_part_schemas(schemas);

  ASSERT_EQ(0, HOST_FN(zriop_, ZRIOP_init_module)());
  ASSERT_EQ(0, HOST_FN(zriop_, ZRIOP_set_zr_schema_directory)(schemas.c_str()));
  ASSERT_EQ(0, HOST_FN(zriop_, ZRIOP_set_korvadine_library)(ZRTESTKERNEL_LIB));
  ZRIOP_part_s* part = nullptr;
  ASSERT_EQ(0, HOST_FN(zriop_, ZRIOP_open_part)(path.c_str(), &part));
  int n = 0;
  EXPECT_EQ(0, HOST_FN(zriop_, ZRIOP_ask_body_count)(part, &n));
  EXPECT_EQ(2, n);

  auto open_stream = HOST_FN(zriop_, ZRIOP_open_korvadine_stream);
  auto read = HOST_FN(zriop_, ZRIOP_stream_read);
  auto close = HOST_FN(zriop_, ZRIOP_stream_close);
  for (int body = 0; body < n; ++body) {
    CSTREAM_s* stream = nullptr;
    ASSERT_EQ(0, open_stream(part, body, 0, &stream)) << body;
    std::string bytes;
    char chunk[700];
    int got = 0, status = 0;
    while ((status = read(stream, sizeof chunk, chunk, &got)) == 0) bytes.append(chunk, got);
    EXPECT_EQ(ZRIOP_err_end_of_stream, status);
    EXPECT_EQ(0, close(stream));
    testkit::spit(dir_.path("body" + std::to_string(body) + ".kd"), bytes);
  }
  EXPECT_EQ(0, HOST_FN(zriop_, ZRIOP_close_part)(part));
  HOST_FN(zriop_, ZRIOP_exit_module)();

  // Face 11 has its body's colour (2), face 12 its own (4); face 21 no record. Each body
  // carries its identity and the faces their monikers.
  const std::string one = dump(testkit::slurp(dir_.path("body0.kd")));
  const std::string two = dump(testkit::slurp(dir_.path("body1.kd")));
  for (const char* line : {"body 1\n", "attrib MONIKER/BODY_ID_ATTRIB r=1 s=\"ZRIOP\"\n",
                           "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
                           "attrib VKL/RIDU_COLOUR r=0,1,0\n"
                           "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=1 s=\"\"\n",
                           "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n"
                           "attrib VKL/RIDU_COLOUR r=0.5,0.5,0.5\n"})
    EXPECT_NE(std::string::npos, one.find(line)) << line << one;
  for (const char* line : {"body 2\n", "attrib MONIKER/BODY_ID_ATTRIB r=2 s=\"ZRIOP\"\n"})
    EXPECT_NE(std::string::npos, two.find(line)) << line << two;
  EXPECT_EQ(std::string::npos, two.find("VKL/RIDU_COLOUR r=")) << two;
  EXPECT_EQ(0, HOST_FN(kernel_, zrtestkernel_outstanding_blocks)());
}

}  // namespace
