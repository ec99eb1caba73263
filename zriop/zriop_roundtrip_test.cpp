// Exchanges with the stand-in kernel through the library's callbacks: data received from one
// memory stream and transmitted to another, in both forms, with a schema of another version
// read from the schema directory, and monikers added on the way.

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/zrtestkernel.h"
#include "zriop/zriop_kernel_data_test.h"
#include "testkit/files.h"
#include "zriop/zriop_kernel_io_test.h"

namespace zriop_kernel_test {
namespace {

const char kBody[] =
    "body 1\n"
    "attrib body_id i=42\n"
    "face 10\n"
    "attrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
    "face 11\n"
    "attrib ZR2/CMOD_FACR_ATTRIBUTE i=9 i=2\n"
    "attrib VKL/RIDU_COLOUR r=0.5,0.25,1\n";

class Exchange : public KernelFiles {
 protected:
  void SetUp() override {
    KernelFiles::SetUp();
    zrtestkernel_reset();
    zrtestkernel_table(&qbif_);
  }
  void TearDown() override {
    EXPECT_EQ(0, zrtestkernel_outstanding_blocks());
    zrtestkernel_reset();
    KernelFiles::TearDown();
  }

  // Transmit data of the description, text header included.
  static std::string build(const std::string& description, bool text) {
    return kernel_data(description, text);
  }
  static std::string dump(const std::string& data) { return kernel_dump(data); }

  // The bodies the kernel receives from the data.
  std::vector<int> receive(const std::string& data) {
    const std::string name = source(data);
    const QB_PART_receive_o_t options = {2, 18222, false, 23440};
    int n = 0;
    int* parts = nullptr;
    EXPECT_EQ(0, qbif_.QB_PART_receive(name.c_str(), &options, &n, &parts));
    std::vector<int> bodies(parts, parts + n);
    if (parts != nullptr) qbif_.QB_MEMORY_free(parts);
    return bodies;
  }
  // What the kernel transmits of the bodies.
  std::string transmit(const std::vector<int>& bodies, int version = 0) {
    Sink sink;
    const QB_PART_transmit_o_t options = {2, 18222, true, version, false};
    EXPECT_EQ(0, qbif_.QB_PART_transmit(static_cast<int>(bodies.size()), bodies.data(),
                                        sink.name().c_str(), &options));
    return sink.bytes();
  }

  ZRIOP_QB_interface_s qbif_{};
};

TEST_F(Exchange, ReceivedDataIsTransmittedAlike) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    zrtestkernel_set_transmit_text(text ? 1 : 0);
    session_data_s* session = nullptr;
    ASSERT_EQ(0, ZRIOP__start_session(&qbif_, &session));
    const std::string in = build(kBody, text);
    const std::vector<int> bodies = receive(in);
    ASSERT_EQ(1u, bodies.size());
    const std::string out = transmit(bodies);
    EXPECT_EQ(0u, out.find(ZRIOP__header_line(0)));
    EXPECT_NE(std::string::npos, out.find(text ? "FORMAT=text;\n" : "FORMAT=binary;\n"));
    EXPECT_EQ(dump(in), dump(out));
    EXPECT_EQ(0, ZRIOP__count_open_files());
    EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, session));
    EXPECT_EQ(text ? 2 : 1, zrtestkernel_call_count(ZRTESTKERNEL_OP_STOMOD));
  }
}

// Data of another version needs its schema, which the kernel reads from the schema directory
// through the schema guise.
TEST_F(Exchange, ForeignSchemaIsReadFromTheDirectory) {
  const std::string schemas = dir_.path("schemas");
  ASSERT_EQ(0, mkdir(schemas.c_str(), 0700));
  ASSERT_EQ(0, ZRIOP_set_kd_schema_directory(schemas.c_str()));
  session_data_s* session = nullptr;
  ASSERT_EQ(0, ZRIOP__start_session(&qbif_, &session));
  const std::string in = build(std::string("schema SCH_1201000_1\n") + kBody, false);
  // Without the schema file the kernel cannot take the data.
  {
    const QB_PART_receive_o_t options = {2, 18222, false, 23440};
    int n = 0;
    int* parts = nullptr;
    EXPECT_NE(0, qbif_.QB_PART_receive(source(in).c_str(), &options, &n, &parts));
    EXPECT_EQ(0, n);
  }
  testkit::spit(schemas + "/sch_1201000_1.sch_txt", "schema line one\nschema line two\n");
  const std::vector<int> bodies = receive(in);
  ASSERT_EQ(1u, bodies.size());
  // Written again in the older version, it carries that version's key.
  const std::string out = transmit(bodies, 121);
  EXPECT_EQ(dump(in), dump(out));
  EXPECT_EQ(0, ZRIOP__count_open_files());
  EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, session));
}

// A kernel the host runs already keeps running, with its own callbacks back after the session.
TEST_F(Exchange, RunningKernelIsBorrowed) {
  QB_SESSION_frustrum_s host{};
  host.fstart = FSTART;  // any callbacks of the host's
  ASSERT_EQ(0, zrtestkernel_set_running(&host, nullptr));
  session_data_s* session = nullptr;
  ASSERT_EQ(0, ZRIOP__start_session(&qbif_, &session));
  const std::vector<int> bodies = receive(build(kBody, false));
  ASSERT_EQ(1u, bodies.size());
  EXPECT_FALSE(transmit(bodies).empty());
  EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, session));
  EXPECT_EQ(0, zrtestkernel_call_count(ZRTESTKERNEL_OP_STAMOD));
  EXPECT_EQ(0, zrtestkernel_call_count(ZRTESTKERNEL_OP_STOMOD));
  QB_SESSION_frustrum_s now{};
  ASSERT_EQ(0, qbif_.QB_SESSION_ask_frustrum(&now));
  EXPECT_EQ(0, std::memcmp(&host, &now, sizeof now));
  double precision = 0;
  EXPECT_NE(QB_err_no_session, qbif_.QB_SESSION_ask_precision(&precision));
}

// A kernel that fails to start has its table back as it was.
TEST_F(Exchange, FailedStartLeavesTheKernelsTable) {
  QB_SESSION_frustrum_s before{};
  ASSERT_EQ(0, qbif_.QB_SESSION_ask_frustrum(&before));
  ASSERT_EQ(0, zrtestkernel_set_failure(ZRTESTKERNEL_OP_STAMOD, 55, 0));
  session_data_s* session = nullptr;
  EXPECT_EQ(55, ZRIOP__start_session(&qbif_, &session));
  EXPECT_EQ(nullptr, session);
  QB_SESSION_frustrum_s after{};
  ASSERT_EQ(0, qbif_.QB_SESSION_ask_frustrum(&after));
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof after));
}

// Monikers added between receiving and transmitting travel with the data.
TEST_F(Exchange, MonikersTravelWithTheData) {
  session_data_s* session = nullptr;
  ASSERT_EQ(0, ZRIOP__start_session(&qbif_, &session));
  const std::vector<int> bodies = receive(build(kBody, false));
  ASSERT_EQ(1u, bodies.size());
  const UUID_t guid = {0, 0x1234, 0x4a2c, {0x9f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}};
  EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, bodies[0], guid, false));
  const std::string out = dump(transmit(bodies));
  for (const char* line :
       {"attrib MONIKER/GUID_TABLE_ATTRIB s=\"{00000007-0000-4a2c-9f01-23456789abcd}\" "
        "s=\"Calvermoore\" i=0\n",
        "attrib MONIKER/GUID_TABLE_ATTRIB s=\"{00000009-0000-4a2c-9f01-23456789abcd}\" "
        "s=\"Calvermoore\" i=1\n",
        "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=1 s=\"\"\n",
        "attrib MONIKER/MONIKER_DATA_ATTRIB i=1 i=2 s=\"\"\n",
        "attrib MONIKER/BODY_ID_ATTRIB r=42 s=\"ZRIOP\"\n"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << out;
  EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, session));
}

TEST_F(Exchange, NoMonikersWithoutTheFaceRecordDefinition) {
  zrtestkernel_set_cmod_defined(0);
  session_data_s* session = nullptr;
  ASSERT_EQ(0, ZRIOP__start_session(&qbif_, &session));
  const std::vector<int> bodies = receive(build("body 1\nattrib body_id i=42\nface 10\n", false));
  ASSERT_EQ(1u, bodies.size());
  EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, bodies[0], UUID_t{}, false));
  EXPECT_EQ(std::string::npos, dump(transmit(bodies)).find("MONIKER"));
  EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, session));
}

}  // namespace
}  // namespace zriop_kernel_test
