// Facet data: meshes drawn by hand in the kit, read back through the accessors; the refusals of
// the read; keys; and the stack of live records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop_facets.h"
#include "zriop/zriop_kit_test_support.h"
#include "zriop/zriop_om.h"

// The C++ heap of this program fails on request.
#include "testkit/refusing_heap.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

// The key "F12-345" in the tests below spells these two numbers, partition first and topology
// object second, so a change here must be carried into those strings.
constexpr int kPartition = 12;
constexpr int32_t kTopology = 345;

// A closed fan of four facets around vertex 0 on the ring 1..4, in two faces of two facets.
// Around vertex 0, the next facet clockwise of facet f is f + 1; the last corner carries the
// edge flag. The other corners have no neighbour. Flag bits are set where the masks must drop
// them. `wide` gives the 32-bit/double twin, else 16-bit/float.
struct Fan {
  // Facet f gets the corners 0, 1 + f and 1 + (f + 1) % 4. Facet 3 is therefore 0, 4, 1, which
  // closes the ring. Entry numbers in the tests are 3 * facet + corner.
  explicit Fan(bool wide) : wide(wide) {
    // An index field is 14 or 30 bits wide and two flag bits sit above it: bits 14 and 15 in the
    // narrow form, 30 and 31 in the wide one. All ones in the field, 0x3FFF or 0x3FFFFFFF, means
    // no neighbour.
    const int shift = wide ? 30 : 14;
    const int32_t none = wide ? 0x3FFFFFFF : 0x3FFF;
    // The shift for the upper bit is done on an unsigned value because in the wide form it reaches
    // bit 31, the sign bit of an int32_t.
    const int32_t flag = 1 << shift, upper = static_cast<int32_t>(1u << (shift + 1));
    mesh.short_topology = !wide;
    mesh.float_model = !wide;
    mesh.number_of_faces = 2;
    mesh.number_of_facets = 4;
    // The top nibble holds flags of the table, not positions.
    mesh.facet_table = {3, 6 | 0x10000000, 9, 12 | 0x70000000};
    for (int f = 0; f < 4; ++f) {
      const int corners[3] = {0, 1 + f, 1 + (f + 1) % 4};
      for (int k = 0; k < 3; ++k) {
        // Corner 1 of each facet carries the lower flag and the whole of facet 2 the upper one, so
        // a reader that fails to mask gives a wrong vertex: entry 4 in the narrow form is 2 |
        // 0x4000.
        mesh.vertex_indices.push_back(corners[k] | (k == 1 ? flag : 0) | (f == 2 ? upper : 0));
        // Facets 0 and 2 use normal 0, facets 1 and 3 normal 1. The last corner of each has both
        // flag bits set, to be masked off as well.
        mesh.normal_indices.push_back((f % 2) | (k == 2 ? flag | upper : 0));
        // Entries 0, 3, 6 and 9 hold the neighbours 1, 2, 3 and 0, and the 0 of facet 3 carries
        // the edge flag. The other entries hold "none" with the flag set, so "none" must be
        // recognised after masking.
        mesh.cw_faces_at_vertex_indices.push_back(k == 0 ? ((f + 1) % 4) | (f == 3 ? flag : 0)
                                                         : none | flag);
        mesh.param_indices.push_back(0);
      }
    }
    // One number for each face, its first facet: face 0 starts at facet 0 and face 1 at facet 2.
    // The old form built by old_mesh() has pairs here instead.
    mesh.face_facet_info = {0, 2};
    // Four different values, so that a comparison with the wrong one shows up in the tolerance
    // test.
    mesh.tolerances = {0.1, 0.2, 0.3, 0.4};
    // 1.1 and 0.3 have no exact float form, which lets the accessor test tell a float model from a
    // double one.
    mesh.vertices = {0, 0, 0, 1.1, 0, 0, 0, 1.1, 0, -1.1, 0, 0, 0, -1.1, 0.3};
    mesh.normals = {0, 0, 1, 0.6, 0, 0.8};
    // The first two counts must agree with the arrays above: 15 coordinates are 5 vertices and 6
    // components are 2 normals.
    mesh.counts = {5, 2, 0};
  }
  bool wide;
  pd::Mesh mesh;
};

// Fixture that writes a described part with the kit, opens it and watches the system log.
// ZRIOP_DEBUG is cleared before and after each test, since it decides whether the reasons for a
// missing record are logged and some tests end with it set.
class Facets : public zriop_parts_test::KitPartTest {
 protected:
  void SetUp() override {
    KitPartTest::SetUp();
    unsetenv("ZRIOP_DEBUG");
  }
  void TearDown() override {
    unsetenv("ZRIOP_DEBUG");
    KitPartTest::TearDown();
  }

  // Puts one mesh into the single facet partition of a part. The partition type is given apart
  // from the mesh; tests that leave it at 3 also pass wide meshes.
  static pd::Part part_with(const pd::Mesh& mesh, int32_t type = 3) {
    pd::Part p;
    p.leaf = "fan.prt";
    p.facet_partitions = {{kPartition, kTopology}};
    p.meshes[kPartition] = mesh;
    p.facet_partition_type = type;
    return p;
  }

  // This overload hides the two-argument one of the base class, so tests that need another file
  // name have to write KitPartTest::open_part.
  ZRIOP_part_s* open_part(const pd::Part& description) {
    return KitPartTest::open_part(description, "fan.prt");
  }

  // What the system log gained since the last call.
  std::string new_log() {
    // The log is read back through a second stream, so lines still buffered in the writing stream
    // must be flushed first or they would be missed.
    if (FILE* f = ERROR_ask_system_log_stream()) std::fflush(f);
    std::ifstream in(ERROR_ask_system_log());
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // A log that has not grown gives an empty string. A call whose result is dropped thus marks
    // the point from which the next call reports.
    const std::string fresh = text.size() > seen_ ? text.substr(seen_) : "";
    seen_ = text.size();
    return fresh;
  }

  // Length of the log at the last call. It starts at 0 in each test, so the first new_log() also
  // returns what was in the log earlier; tests that search the log for their own lines call it
  // once beforehand.
  size_t seen_ = 0;
};

// Reads the fan back entry by entry in both storage forms. The ids must come back without their
// flag bits and the coordinates with exactly the precision of the model.
TEST_F(Facets, AccessorsGiveWhatTheKitWrote) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "32-bit, double" : "16-bit, float");
    const Fan fan(wide);
    ZRIOP_part_s* part = open_part(part_with(fan.mesh, wide ? 4 : 3));
    ASSERT_NE(nullptr, part);
    ZRIOP_facet_data_s* data = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(2, ZRIOP_facet_get_num_faces(data));
    // Precision 1 stands for a float model and 0 for a double one.
    EXPECT_EQ(wide ? 0 : 1, ZRIOP_facet_get_precision(data));
    ASSERT_EQ(5, ZRIOP_facet_get_vertex_length(data));
    for (int v = 0; v < 5; ++v)
      for (int a = 0; a < 3; ++a) {
        const double x = fan.mesh.vertices[static_cast<size_t>(3 * v + a)];
        // The comparison is exact. In the float form the expected value takes the same way through
        // float, so 1.1 is expected as the double nearest to it that a float can hold.
        EXPECT_EQ(wide ? x : static_cast<double>(static_cast<float>(x)),
                  ZRIOP_facet_get_vertex_value(data, v, a));
      }
    ASSERT_EQ(2, ZRIOP_facet_get_normal_length(data));
    for (int n = 0; n < 2; ++n)
      for (int a = 0; a < 3; ++a) {
        const double x = fan.mesh.normals[static_cast<size_t>(3 * n + a)];
        EXPECT_EQ(wide ? x : static_cast<double>(static_cast<float>(x)),
                  ZRIOP_facet_get_normal_value(data, n, a));
      }
    ASSERT_EQ(12, ZRIOP_facet_get_vertex_index_length(data));
    ASSERT_EQ(12, ZRIOP_facet_get_normal_index_length(data));
    for (int i = 0; i < 12; ++i) {
      // The entry number is split back into facet and corner with the same formula the fan was
      // built by: entry 11 is facet 3, corner 2, and so vertex 1.
      const int f = i / 3, k = i % 3;
      const int corners[3] = {0, 1 + f, 1 + (f + 1) % 4};
      EXPECT_EQ(corners[k], ZRIOP_facet_get_vertex_id(data, i)) << i;
      EXPECT_EQ(f % 2, ZRIOP_facet_get_normal_id(data, i)) << i;
    }
    EXPECT_EQ(0, ZRIOP_facet_get_index_of_face(data, 0));
    // Face 1 starts at facet 2, and with three corners to a facet its first index entry is 2 * 3 =
    // 6.
    EXPECT_EQ(6, ZRIOP_facet_get_index_of_face(data, 1));
    EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
  }
}

// The file stores the next facet clockwise, while the accessor answers with the facet whose stored
// entry leads back to the one asked about. For facet 0 the ring runs 0, 1, 2, 3 and back to 0, so
// the answer is 3.
TEST_F(Facets, NextFacetIsThePreviousAroundTheVertex) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "32-bit" : "16-bit");
    ZRIOP_part_s* part = open_part(part_with(Fan(wide).mesh));
    ZRIOP_facet_data_s* data = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
    ASSERT_NE(nullptr, data);
    // facet, answer, edge flag of the entry that leads back
    const int cases[][3] = {{0, 3, 1}, {1, 0, 0}, {2, 1, 0}, {3, 2, 0}};
    for (const auto& c : cases) {
      // Neither 0 nor 1, so an accessor that leaves the flag untouched fails the check below.
      int flag = -1;
      // The third argument is the corner within the facet; corner 0 is the shared vertex 0 in all
      // four facets. The flag comes from the answering facet's entry, so only the step from facet
      // 3 to facet 0 gives 1.
      EXPECT_EQ(c[1], ZRIOP_facet_get_next_facet_index(data, c[0], 0, &flag)) << c[0];
      EXPECT_EQ(c[2], flag) << c[0];
    }
    // The flag is optional: a null pointer gives the same answer.
    EXPECT_EQ(3, ZRIOP_facet_get_next_facet_index(data, 0, 0, nullptr));
    // The "none" entry with its edge flag: no neighbour, the facet itself.
    new_log();
    // Corner 2 of facet 1 is entry 3 * 1 + 2 = 5, stored as none | flag, which is 0x7FFF in the
    // narrow form.
    EXPECT_EQ(1, ZRIOP_facet_get_next_facet_index(data, 1, 2, nullptr));
    EXPECT_NE(std::string::npos,
              new_log().find("Cannot traverse structure from facet id 1 vertex_index 2"));
    EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
  }
}

// When the ring around a vertex cannot be followed back to its start, the accessor must still end,
// answer with the facet it was asked about and log why.
TEST_F(Facets, BrokenNeighbourStructuresEndWithANote) {
  struct Case {
    const char* what;
    std::function<void(pd::Mesh&)> damage;
    int facet;
    std::string note;
  };
  // Damaged entries are corner 0 of their facet: entry 3 belongs to facet 1 and entry 9 to facet
  // 3. In the second case the walk from 0 goes 1, 2, 3, 1, 2, 3 and so on without meeting 0, so it
  // needs a bound of its own.
  const Case cases[] = {
      {"a neighbour without the vertex",
       [](pd::Mesh& m) { m.vertex_indices[3] = 4; },  // facet 1 loses vertex 0
       0, "Cannot find vertex id 0 in facet 1"},
      {"a cycle that never returns",
       [](pd::Mesh& m) { m.cw_faces_at_vertex_indices[9] = 1; },  // 3 leads to 1, not to 0
       0, "Cannot traverse structure from facet id 0 vertex_index 0"},
      {"a neighbour beyond the facets",
       [](pd::Mesh& m) { m.cw_faces_at_vertex_indices[0] = 7; }, 0,
       "Cannot traverse structure from facet id 0 vertex_index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fan for each case, so that one case's damage is not carried into the next.
    Fan fan(true);
    c.damage(fan.mesh);
    ZRIOP_part_s* part = open_part(part_with(fan.mesh));
    ZRIOP_facet_data_s* data = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
    new_log();
    // The answer equals the facet passed in, which a caller cannot tell from a real answer without
    // the log line.
    EXPECT_EQ(c.facet, ZRIOP_facet_get_next_facet_index(data, c.facet, 0, nullptr));
    EXPECT_NE(std::string::npos, new_log().find(c.note));
    EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
  }
}

// Vertex and normal ids that a damaged file gives beyond the model's arrays come back as -1,
// and no coordinate is made up for them: a value outside the arrays is NaN, never 0.0.
TEST_F(Facets, IdsBeyondTheModelGiveMinusOne) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "32-bit" : "16-bit");
    Fan fan(wide);
    // Entry 4 is corner 1 of facet 1. The highest valid id is 4, so 5 is the first one outside,
    // the closest a bounds check can be missed by.
    fan.mesh.vertex_indices[4] = 5;  // 5 vertices: 0 to 4
    fan.mesh.normal_indices[7] = 2;  // 2 normals
    ZRIOP_part_s* part = open_part(part_with(fan.mesh, wide ? 4 : 3));
    ZRIOP_facet_data_s* data = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
    new_log();
    EXPECT_EQ(-1, ZRIOP_facet_get_vertex_id(data, 4));
    EXPECT_NE(std::string::npos, new_log().find("Index entry 4 names vertex 5 of the 5"));
    EXPECT_EQ(-1, ZRIOP_facet_get_normal_id(data, 7));
    // The neighbours of the damaged entries still answer: entry 3 is corner 0 of facet 1, and
    // entry 11 is the corner of facet 3 that closes the ring at vertex 1.
    EXPECT_EQ(0, ZRIOP_facet_get_vertex_id(data, 3));
    EXPECT_EQ(1, ZRIOP_facet_get_vertex_id(data, 11));
    EXPECT_EQ(1, ZRIOP_facet_get_normal_id(data, 5));
    EXPECT_TRUE(std::isnan(ZRIOP_facet_get_vertex_value(data, 5, 0)));
    EXPECT_TRUE(std::isnan(ZRIOP_facet_get_normal_value(data, 2, 2)));
    // The last coordinate of the last vertex, 0.3, is still inside the array; the bound must not
    // cut it off.
    EXPECT_FALSE(std::isnan(ZRIOP_facet_get_vertex_value(data, 4, 2)));
    EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
  }
}

// The first facets 5 and -3 lie outside the four facets 0 to 3, one on each side. Both give 0,
// which is also the answer for a face that really starts at facet 0.
TEST_F(Facets, FaceEntriesBeyondTheTableGiveZero) {
  Fan fan(true);
  fan.mesh.face_facet_info = {5, -3};
  ZRIOP_part_s* part = open_part(part_with(fan.mesh));
  ZRIOP_facet_data_s* data = nullptr;
  ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
  EXPECT_EQ(0, ZRIOP_facet_get_index_of_face(data, 0));
  EXPECT_EQ(0, ZRIOP_facet_get_index_of_face(data, 1));
  EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
}

// A request the model cannot meet is no error: the status is 0 and the record is null. A negative
// request leaves its tolerance unchecked.
TEST_F(Facets, TolerancesAreComparedInTheirPairs) {
  // The model's tolerances are 0.1, 0.2, 0.3, 0.4; t2 goes with the third, t3 with the second.
  struct Case {
    double t[4];
    bool accepted;
  };
  // A request equal to the model's number is refused; one slightly above is accepted. The pairing
  // shows in 0.21 as t2, refused against the third tolerance 0.3 though it exceeds the second, and
  // in 0.21 as t3, accepted against the second, 0.2, though it is below the third.
  const Case cases[] = {
      {{-1, -1, -1, -1}, true},       {{0.11, 0.31, 0.21, 0.41}, true},
      {{0.1, -1, -1, -1}, false},     {{-1, 0.3, -1, -1}, false},
      {{-1, -1, 0.2, -1}, false},     {{-1, -1, -1, 0.4}, false},
      {{-1, 0.21, -1, -1}, false},    {{-1, -1, 0.31, -1}, true},
  };
  ZRIOP_part_s* part = open_part(part_with(Fan(false).mesh));
  // The count of live objects must come back to this number after each case, whether the record
  // was refused by the read or deleted here.
  const long before = objects();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t[0] << " " << c.t[1] << " " << c.t[2] << " " << c.t[3]);
    ZRIOP_facet_data_s* data = nullptr;
    EXPECT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", c.t[0], c.t[1], c.t[2], c.t[3],
                                               &data));
    EXPECT_EQ(c.accepted, data != nullptr);
    if (data != nullptr) {
      EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
    }
    EXPECT_EQ(before, objects());
  }
  // The reason is logged only while ZRIOP_DEBUG is set.
  ZRIOP_facet_data_s* data = nullptr;
  new_log();
  EXPECT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", 0.1, -1, -1, -1, &data));
  EXPECT_EQ(std::string::npos, new_log().find("Requested tolerances"));
  setenv("ZRIOP_DEBUG", "1", 1);
  EXPECT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", 0.1, -1, -1, -1, &data));
  // The model's tolerances are logged in the order of the arguments they are compared with, so the
  // third, 0.3, stands before the second, 0.2. The text is matched to the letter, including the
  // spelling of "toleranaces".
  EXPECT_NE(std::string::npos,
            new_log().find("Requested tolerances = (0.100000, -1.000000, -1.000000, -1.000000), "
                           "Model toleranaces = (0.100000, 0.300000, 0.200000, 0.400000), "
                           "returning NULL\n"));
}

// Separates two outcomes without a record: a class the reader does not support gives status 0,
// while a topology with no model data is a failure with code 65. Each case runs without and with
// ZRIOP_DEBUG, and neither may leave objects behind.
TEST_F(Facets, RefusedReadsLeaveNoData) {
  struct Case {
    const char* what;
    std::function<void(pd::Mesh&)> change;
    int status;
    // Text expected only while debugging; left empty where no such line is checked.
    std::string debug_line;
  };
  const Case cases[] = {
      {"a topology of another class",
       [](pd::Mesh& m) { m.topology_class = "FACET_topology"; }, 0,
       "Unsupported facet topology FACET_topology, model (null) - returning NULL\n"},
      {"model data of the base class",
       [](pd::Mesh& m) { m.model_class = "FACET_model_data"; }, 0,
       "Unsupported facet topology FACET_int_topology_data, model FACET_model_data - returning "
       "NULL\n"},
      {"no model data", [](pd::Mesh& m) { m.model = false; }, 65, ""},
  };
  for (const Case& c : cases)
    for (bool debug : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (debug ? ", debug" : ""));
      Fan fan(true);
      c.change(fan.mesh);
      ZRIOP_part_s* part = open_part(part_with(fan.mesh));
      // The variable outlives a pass of the loop, so the pass without debugging has to remove what
      // the pass before it set.
      if (debug) setenv("ZRIOP_DEBUG", "", 1);
      else unsetenv("ZRIOP_DEBUG");
      const long before = objects();
      new_log();
      ZRIOP_facet_data_s* data = nullptr;
      EXPECT_EQ(c.status, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
      EXPECT_EQ(nullptr, data);
      EXPECT_EQ(before, objects());
      const std::string log = new_log();
      // The failure is logged in both passes, unlike the reasons for an unsupported class.
      if (c.status == 65) {
        EXPECT_NE(std::string::npos, log.find("Cannot find facet model data")) << log;
      }
      if (!c.debug_line.empty()) {
        // Checks both directions: the line must be present with debugging on and absent with it
        // off.
        EXPECT_EQ(debug, log.find(c.debug_line) != std::string::npos) << log;
      }
    }
}

// The first key names a partition the part does not have, the second an object that is not in the
// existing partition. Both give the same code, and what the second attempt loaded must be gone
// again.
TEST_F(Facets, AMissingPartitionOrObjectGivesNoSuchBody) {
  ZRIOP_part_s* part = open_part(part_with(Fan(false).mesh));
  const long before = objects();
  for (const char* key : {"F13-345", "F12-999"}) {
    SCOPED_TRACE(key);
    ZRIOP_facet_data_s* data = nullptr;
    EXPECT_EQ(ZRIOP_err_no_such_body,
              ZRIOP_ask_facet_data_from_key(part, key, -1, -1, -1, -1, &data));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(before, objects());
  }
}

// A key is F, a decimal number, one hyphen and a second decimal number, with nothing before,
// between or after.
TEST_F(Facets, KeysAreReadStrictly) {
  ZRIOP_part_s* part = open_part(part_with(Fan(false).mesh));
  // The two long numbers are one past their types: 2147483648 is 2^31, too large for the int
  // partition id, and 4294967296 is 2^32, too large for the unsigned sub-file id. A wrapped value
  // would otherwise name some other object.
  for (const char* key : {"B7", "F12", "F-1-3", "F12-345x", "", "F+12-345", "F 12-345", "F12--345",
                          "F12-", "F2147483648-1", "F12-4294967296", "f12-345"}) {
    SCOPED_TRACE(key);
    // A non-null start value shows that a refused key also sets the result to null. The pointer is
    // compared and not followed.
    ZRIOP_facet_data_s* data = reinterpret_cast<ZRIOP_facet_data_s*>(1);
    EXPECT_EQ(ZRIOP_err_bad_argument,
              ZRIOP_ask_facet_data_from_key(part, key, -1, -1, -1, -1, &data));
    EXPECT_EQ(nullptr, data);
  }
  ZRIOP_facet_data_s* data = nullptr;
  EXPECT_EQ(ZRIOP_err_bad_argument,
            ZRIOP_ask_facet_data_from_key(part, nullptr, -1, -1, -1, -1, &data));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_delete_facet_data(nullptr));
}

// A part opened while facet data are held keeps what it was opened with when the facet data
// are deleted: its queries answer as those of a part opened before them, and it closes cleanly.
// Run in a child that exits 0 only when every call answers so.
TEST_F(Facets, APartOpenedWhileFacetDataAreHeldOutlivesTheirDelete) {
  const pd::Part fan_part = part_with(Fan(false).mesh);
  pd::Part sample = pd::sample_part();
  // Two bodies are set here because the child below expects a body count of exactly 2.
  sample.bodies = {{10, 1, "one"}, {13, 2, "two"}};
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "opened before the facet data" : "opened while they are held");
    // The statement runs in a child process, so a crash on closing the part is reported as a wrong
    // exit instead of ending the test program. The counts printed there on failure help to tell
    // which query went wrong.
    EXPECT_EXIT(
        {
          ZRIOP_part_s* fan = open_part(fan_part);
          ZRIOP_part_s* part = before ? KitPartTest::open_part(sample, "sample.prt")
                                      : nullptr;
          ZRIOP_facet_data_s* d = nullptr;
          bool ok = fan != nullptr &&
                    ZRIOP_ask_facet_data_from_key(fan, "F12-345", -1, -1, -1, -1, &d) == 0;
          if (!before) part = KitPartTest::open_part(sample, "sample.prt");
          ok = ok && part != nullptr && ZRIOP_delete_facet_data(d) == 0;
          int bodies = -1;
          int groups = -1;
          ok = ok && ZRIOP_ask_body_count(part, &bodies) == 0 && bodies == 2;
          ok = ok && ZRIOP_ask_group_count(part, &groups) == 0 && groups == 3;
          ok = ok && ZRIOP_close_part(part) == 0 && ZRIOP_close_part(fan) == 0;
          if (!ok) std::fprintf(stderr, "bodies %d groups %d\n", bodies, groups);
          std::fflush(stderr);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Two parts with one leaf name in different directories each give their own mesh, whether the
// first one's facet data are still held or were deleted before.
TEST_F(Facets, PartsWithOneLeafNameGiveTheirOwnMeshes) {
  ASSERT_EQ(0, mkdir(dir_.path("x").c_str(), 0700));
  ASSERT_EQ(0, mkdir(dir_.path("y").c_str(), 0700));
  pd::Mesh first = Fan(false).mesh;
  // Only the x coordinate of vertex 0 differs between the two meshes, and that one value tells
  // which part a record was read from. 1.5 and 2.5 are both exact in the float model.
  first.vertices[0] = 1.5;
  pd::Mesh second = Fan(false).mesh;
  second.vertices[0] = 2.5;
  ZRIOP_part_s* a = KitPartTest::open_part(part_with(first), "x/fan.prt");
  ZRIOP_part_s* b = KitPartTest::open_part(part_with(second), "y/fan.prt");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "first held" : "first deleted");
    ZRIOP_facet_data_s* da = nullptr;
    ZRIOP_facet_data_s* db = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(a, "F12-345", -1, -1, -1, -1, &da));
    EXPECT_FLOAT_EQ(1.5f, static_cast<float>(ZRIOP_facet_get_vertex_value(da, 0, 0)));
    if (!held) {
      EXPECT_EQ(0, ZRIOP_delete_facet_data(da));
      // Null marks the record as deleted, so the checks and the delete further down skip it.
      da = nullptr;
    }
    ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(b, "F12-345", -1, -1, -1, -1, &db));
    EXPECT_FLOAT_EQ(2.5f, static_cast<float>(ZRIOP_facet_get_vertex_value(db, 0, 0)));
    if (da != nullptr) {
      // With both held, the records must stand on different topology objects; one shared by leaf
      // name would show the first part's mesh for the second.
      EXPECT_NE(da->topology, db->topology);
      EXPECT_FLOAT_EQ(1.5f, static_cast<float>(ZRIOP_facet_get_vertex_value(da, 0, 0)));
    }
    // The newer record goes first here and the older one after it, so the first part's data must
    // survive the delete of the second's.
    EXPECT_EQ(0, ZRIOP_delete_facet_data(db));
    if (da != nullptr) {
      EXPECT_EQ(0, ZRIOP_delete_facet_data(da));
    }
  }
}

// Several records of one partition are alive at once, and deleting one must not take objects that
// another still reads.
TEST_F(Facets, RecordsMayBeDeletedInAnyOrder) {
  ZRIOP_part_s* part = open_part(part_with(Fan(false).mesh));
  const long before = objects();
  // Each row lists the records in the order of their deletion, 0 being the oldest. {0, 1} deletes
  // the oldest first, {1, 0} the newest first, and {1, 0, 2} starts in the middle of three.
  const std::vector<std::vector<int>> orders = {{0, 1}, {1, 0}, {1, 0, 2}, {0, 2, 1}};
  for (const auto& order : orders) {
    std::vector<ZRIOP_facet_data_s*> records(order.size());
    for (auto& r : records)
      ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &r));
    for (size_t k = 0; k < order.size(); ++k) {
      // Records not yet deleted still read their own objects.
      for (size_t j = k; j < order.size(); ++j)
        EXPECT_EQ(5, ZRIOP_facet_get_vertex_length(records[static_cast<size_t>(order[j])]));
      EXPECT_EQ(0, ZRIOP_delete_facet_data(records[static_cast<size_t>(order[k])]));
    }
    // Checked only after the whole row is deleted; how many objects remain in between is left
    // open.
    EXPECT_EQ(before, objects());
  }
  // A record deleted twice is no record.
  ZRIOP_facet_data_s* a = nullptr;
  ZRIOP_facet_data_s* b = nullptr;
  // Two records are made so that the second delete of a is tried while b is still live, and the
  // second delete of b when neither record is left.
  ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &a));
  ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &b));
  EXPECT_EQ(0, ZRIOP_delete_facet_data(a));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_delete_facet_data(a));
  EXPECT_EQ(0, ZRIOP_delete_facet_data(b));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_delete_facet_data(b));
  EXPECT_EQ(before, objects());
}

}  // namespace

namespace {

// The corners of a two-facet topology in the old form: each flag bit of V and C that the rewrite
// reads, a "none" next facet, indices wider than the new fields, parameters above 16 bits.
const uint32_t kOldCorners[][4] = {
    {0x10000001u, 0x00000002u, 0x00000001u, 0x00010007u},  // V 28
    {0x30000002u, 0x00000001u, 0x80000001u, 0x00000003u},  // V 28 29, C 31
    {0x01000003u, 0x00000005u, 0x07FFFFFFu, 0xFFFF0001u},  // V 24, C none
    {0x03000001u, 0x00123456u, 0x00000000u, 0x00000000u},  // V 24 25, a wide normal
    {0x80000004u, 0x00000002u, 0x87FFFFFFu, 0x00000002u},  // V 31, C 31 and none
    {0x00ABCDEFu, 0x00000001u, 0x00FEDCBAu, 0x00000001u},  // indices wider than 14 bits
};

// What the model written from the rewrite table gives for the corners.
std::vector<std::array<uint32_t, 4>> modelled(bool wide) {
  testkit::TempDir dir("facet_model");
  const std::string in = dir.path("corners");
  {
    // The enclosing block ends the stream's life, which writes out and closes the file before the
    // command reads it.
    std::ofstream out(in);
    for (const auto& c : kOldCorners)
      out << (wide ? "wide" : "narrow") << ' ' << c[0] << ' ' << c[1] << ' ' << c[2] << ' ' << c[3]
          << '\n';
  }
  // The script gets one corner a line on standard input, led by the word wide or narrow, and
  // prints four decimal numbers for each.
  const std::string command =
      std::string("/usr/bin/python3 ") + FACET_REWRITE_MODEL + " < " + in;
  std::vector<std::array<uint32_t, 4>> rows;
  // A command that cannot be run leaves the rows empty, and the caller notices that by expecting
  // exactly six.
  if (FILE* p = popen(command.c_str(), "r")) {
    unsigned long a = 0, b = 0, c = 0, d = 0;
    // Reading stops at the first output that is not four numbers, so an error text from the script
    // also ends in too few rows.
    while (std::fscanf(p, "%lu %lu %lu %lu", &a, &b, &c, &d) == 4)
      rows.push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c),
                      static_cast<uint32_t>(d)});
    pclose(p);
  }
  return rows;
}

// A mesh of two faces with one facet each in the old form, marked by its facet version. The
// corners come from kOldCorners, whose columns are vertex, normal, clockwise neighbour and
// parameter.
pd::Mesh old_mesh() {
  pd::Mesh m;
  m.facet_version = 11;
  m.number_of_faces = 2;
  m.number_of_facets = 2;
  m.facet_table = {3, 6};
  for (const auto& c : kOldCorners) {
    // The casts keep the bit pattern: 0x80000004 becomes a negative int32_t with the same 32 bits.
    m.vertex_indices.push_back(static_cast<int32_t>(c[0]));
    m.normal_indices.push_back(static_cast<int32_t>(c[1]));
    m.cw_faces_at_vertex_indices.push_back(static_cast<int32_t>(c[2]));
    m.param_indices.push_back(static_cast<int32_t>(c[3]));
  }
  // Old face tables hold a pair for each face, first and last facet, both inclusive: face 0 is
  // facet 0 to 0 and face 1 is facet 1 to 1.
  m.face_facet_info = {0, 0, 1, 1};
  m.tolerances = {0.5, 0.6, 0.7, 0.8};
  m.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1};
  m.normals = {0, 0, 1, 1, 0, 0};
  m.counts = {5, 2, 0};
  return m;
}

// Reads an integer array attribute from the record's topology as bit patterns. The mask keeps the
// stored width, since a 16-bit entry with its top bit set may come back from an int read with bits
// above it.
std::vector<uint32_t> entries_of(const ZRIOP_facet_data_s* data, const char* attribute,
                                 uint32_t mask) {
  const int id = OM_lookup_attribute(attribute);
  std::vector<uint32_t> out;
  for (int i = 0; i < OM_ask_array_length(data->topology, id, 0, nullptr); ++i)
    out.push_back(static_cast<uint32_t>(OM_ask_int_elem(data->topology, id, 1, &i)) & mask);
  return out;
}

}  // namespace

// Reads an old topology and compares all four index arrays with what the separate Python model
// gives for the same corners, so the rewrite is not checked against a copy of itself.
TEST_F(Facets, OldTopologiesAreRewrittenAsTheModelSays) {
  struct Case {
    const char* what;
    int32_t vertices;  // the model data's vertex count
    bool wide;
  };
  // The 14-bit field ends at 0x3FFF = 16383, the value for "none". The change of form lies just
  // below it: 16381 vertices still give the short class and 16382 keep the int class.
  const Case cases[] = {{"few: a 16-bit topology", 5, false},
                        {"16381 vertices: still 16-bit", 16381, false},
                        {"16382 vertices: stays 32-bit", 16382, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pd::Mesh m = old_mesh();
    // Only the count changes; the mesh still holds five vertices. The choice between the two forms
    // thus follows the count in the model data, not the corner ids.
    m.counts[0] = c.vertices;
    ZRIOP_part_s* part = open_part(part_with(m));
    ASSERT_NE(nullptr, part);
    const long before = objects();
    ZRIOP_facet_data_s* data = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
    ASSERT_NE(nullptr, data);
    // The new object took the old one's tag: the key's sub-file id found it.
    EXPECT_STREQ(c.wide ? "FACET_int_topology_data" : "FACET_short_topology_data",
                 OM_ask_class_name(data->topology->isa));
    const auto expected = modelled(c.wide);
    ASSERT_EQ(6u, expected.size());
    const uint32_t mask = c.wide ? 0xFFFFFFFFu : 0xFFFFu;
    // The names stand in the column order of kOldCorners and of the model's rows, because k
    // indexes both.
    const char* names[4] = {"vertex_indices", "normal_indices", "cw_faces_at_vertex_indices",
                            "param_indices"};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(names[k]);
      const std::vector<uint32_t> got = entries_of(data, names[k], mask);
      ASSERT_EQ(6u, got.size());
      for (size_t i = 0; i < 6; ++i) EXPECT_EQ(expected[i][static_cast<size_t>(k)], got[i]) << i;
    }
    EXPECT_EQ(2, ZRIOP_facet_get_num_faces(data));
    EXPECT_EQ(0, ZRIOP_facet_get_index_of_face(data, 0));
    // Face 1 starts at facet 1, so its first index entry is 3, taken from the first number of the
    // old pair {1, 1}.
    EXPECT_EQ(3, ZRIOP_facet_get_index_of_face(data, 1));
    EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
    // The new topology goes with the undo as well.
    EXPECT_EQ(before, objects());
  }
}

// The pairs of an old face table are accepted from the front. At the first pair that does not fit,
// the table is cut there, the faces before it stay usable and the log names the pair.
TEST_F(Facets, InconsistentOldFaceTablesAreCut) {
  struct Case {
    const char* what;
    std::vector<int32_t> pairs;
    int32_t faces, facets;
    int passed;
    std::string failing;  // the last log line's pair
  };
  // A pair fits when its first facet follows the last one of the face before, is not above its own
  // last, and the last is below the facet count. With {0, 1, 2, 2} and two facets, face 0 passes
  // and 2 is not below 2, so one face is left. If the pairs all fit but facets remain over, the
  // logged pair is -1 -1.
  const Case cases[] = {
      {"consistent", {0, 0, 1, 1}, 2, 2, 2, ""},
      {"first above last", {0, 0, 1, 0}, 2, 2, 1, "1 0"},
      {"last not below the facet count", {0, 1, 2, 2}, 2, 2, 1, "2 2"},
      {"the first face fails", {0, 2, 3, 3}, 2, 2, 0, "0 2"},
      {"a gap", {0, 0, 2, 2}, 2, 3, 1, "2 2"},
      {"more facets than the table holds", {0, 0, 1, 1}, 2, 5, 2, "-1 -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pd::Mesh m = old_mesh();
    m.face_facet_info = c.pairs;
    m.number_of_faces = c.faces;
    m.number_of_facets = c.facets;
    // The third facet ends at 6 like the second, so the table has an entry for it while the six
    // corners stay as they are.
    if (c.facets == 3) m.facet_table = {3, 6, 6};
    ZRIOP_part_s* part = open_part(part_with(m));
    new_log();
    ZRIOP_facet_data_s* data = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
    ASSERT_NE(nullptr, data);
    const std::string log = new_log();
    EXPECT_EQ(c.passed, ZRIOP_facet_get_num_faces(data));
    if (!c.failing.empty()) {
      char expected[512];
      // The text carries the address of the topology in the record, so the note must name the
      // object that the caller ends up with.
      std::snprintf(expected, sizeof expected,
                    "****The face_facet_info of &%p has been changed because of inconsistencies "
                    "in the data.\n    number_of_facets %d\n    number of faces in solid body %d\n"
                    "    number of faces successfully faceted %d\n"
                    "    face_facet_info from first face to fail %s\n",
                    static_cast<void*>(data->topology), m.number_of_facets, c.faces, c.passed,
                    c.failing.c_str());
      EXPECT_NE(std::string::npos, log.find(expected)) << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find("face_facet_info")) << log;
    }
    // After the rewrite the attribute holds one number for each face, its first facet, instead of
    // a pair. The loop below therefore compares with every second number of the old table.
    const std::vector<uint32_t> firsts = entries_of(data, "face_facet_info", 0xFFFFFFFFu);
    ASSERT_EQ(static_cast<size_t>(c.passed), firsts.size());
    for (int f = 0; f < c.passed; ++f)
      EXPECT_EQ(static_cast<uint32_t>(c.pairs[static_cast<size_t>(2 * f)]), firsts[static_cast<size_t>(f)]);
    EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
  }
}

// The facet table claims 600 corner entries while the arrays hold 6. The lengths must follow the
// arrays, or the rewrite would read past their end.
TEST_F(Facets, OldArraysShorterThanTheTableSaysAreNotOverrun) {
  pd::Mesh m = old_mesh();
  m.facet_table = {3, 600};
  ZRIOP_part_s* part = open_part(part_with(m));
  ZRIOP_facet_data_s* data = nullptr;
  ASSERT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(6, ZRIOP_facet_get_vertex_index_length(data));
  EXPECT_EQ(6, ZRIOP_facet_get_normal_index_length(data));
  EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
}

namespace {

// What the object manager deleted while a read ran: every object, and the text of each string.
struct Deleted {
  // Kept as addresses to compare with; the objects themselves are gone once the read is over.
  std::vector<const OM_object_s*> objects;
  // Copied while the string still exists, because its characters go with the object.
  std::vector<std::string> texts;
  // The old topology as it was when it went.
  std::function<void(OM_object_s*)> on_old_topology;
};

// Called by the object manager before it deletes an object, so attributes can still be read here.
// The data pointer is the Deleted record of the running test.
void note_deleted(OM_object_s* object, void* data) {
  auto* d = static_cast<Deleted*>(data);
  d->objects.push_back(object);
  if (object->isa == OM_string_c)
    d->texts.emplace_back(OM_ask_string_chars(reinterpret_cast<OM_string_s*>(object)));
  else if (object->isa == OM_lookup_class("FACET_int_topology_data") && d->on_old_topology)
    d->on_old_topology(object);
}

// The position in this list is the bit number in Case::logicals, and the array of addresses in the
// test below must keep the same order.
const char* const kOtherLogicals[] = {"generated_from_solid", "specify_convex_facets",
                                      "specify_parameters",   "specify_view_direction",
                                      "draw_all_facet_edges", "split_near_inflect"};
// The order matters: entry k is expected to lead to an object whose num_vertices is 901 + k.
const char* const kOtherPointers[] = {"surface_data", "calc_color_data", "transient_data",
                                      "additional_data"};

// Reads a real array attribute. The results are compared exactly, which works because the values
// written by the test are exact in binary, such as 4.25 and -1.125.
std::vector<double> reals_of(const void* object, const char* attribute) {
  const int id = OM_lookup_attribute(attribute);
  std::vector<double> out;
  for (int i = 0; i < OM_ask_array_length(object, id, 0, nullptr); ++i)
    out.push_back(OM_ask_real_elem(object, id, 1, &i));
  return out;
}

}  // namespace

// The attributes the reader does not use reach the topology that stands in an old one's place,
// each with the value saved; what the old one referred to changes hands instead of being copied
// and deleted with it.
TEST_F(Facets, OldTopologiesHandOnTheirOtherAttributes) {
  struct Case {
    const char* what;
    int32_t vertices;
    unsigned logicals;  // bit k: kOtherLogicals[k] is true
  };
  // 0x2D sets bits 0, 2, 3 and 5, and 0x12 the other two, 1 and 4. Between the two 16-bit cases
  // each logical is seen both true and false, so one that is left out or swapped cannot pass both.
  const Case cases[] = {{"16-bit", 5, 0x2Du},
                        {"16-bit, the other logicals", 5, 0x12u},
                        {"stays 32-bit", 16382, 0x2Du}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pd::Mesh m = old_mesh();
    m.counts[0] = c.vertices;
    pd::Mesh::Others& o = m.others;
    o.name = "left flange";
    // The negative value checks that the sign survives; it is compared below as the same 32-bit
    // pattern.
    o.face_tag_info = {7001, -7002};
    o.face_facet_display_props = {0x51, 0x62};
    o.silh_view_direction = {0.25, -0.5, 0.75};
    bool* logicals[] = {&o.generated_from_solid,   &o.specify_convex_facets, &o.specify_parameters,
                        &o.specify_view_direction, &o.draw_all_facet_edges,  &o.split_near_inflect};
    for (int k = 0; k < 6; ++k) *logicals[k] = (c.logicals >> k & 1u) != 0;
    // Four numbers for each of the two faces; the boxes below take six for each.
    o.plane_equations = {0, 0, 1, -2, 0, 1, 0, 3.5};
    o.occurrence_plane_equations = {1, 0, 0, 4.25, 0, -1, 0, -1.125};
    o.face_bboxes = {0, 0, 0, 1, 1, 0, 1, 1, 0, 2, 2, 0.5};
    o.ignore_holes_func = "fan_ignore_holes";
    o.process_edges_func = "fan_process_edges";
    o.calc_color_func = "fan_calc_color";
    // The numbers 901 to 905 come back as num_vertices of the objects referred to, which is how
    // the test recognises each one.
    o.surface_data = 901;
    o.calc_color_data = 902;
    o.transient_data = 903;
    o.additional_data = 904;
    o.rm_topology = 905;
    ZRIOP_part_s* part = open_part(part_with(m));
    ASSERT_NE(nullptr, part);

    Deleted deleted;
    std::vector<std::string> left_behind;
    // Runs just before the old topology is deleted. Each pointer must already be null and the tag
    // 0 by then; whatever is still set is collected by name, so that a failure says which
    // reference was not handed over.
    deleted.on_old_topology = [&](OM_object_s* old) {
      for (const char* p : kOtherPointers)
        if (OM_ask_pointer(old, OM_lookup_attribute(p)) != nullptr) left_behind.push_back(p);
      if (OM_ask_tag(old, OM_lookup_attribute("rm_topology")) != 0)
        left_behind.push_back("rm_topology");
    };
    // The hook points at a local variable, so it is installed for the read alone.
    OM_set_predeletion_fn(note_deleted, &deleted);
    ZRIOP_facet_data_s* data = nullptr;
    // The status is kept and checked only after the hook is removed, because a failing ASSERT
    // returns from the test and would leave the hook pointing at a dead Deleted.
    const int status = ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data);
    OM_set_predeletion_fn(nullptr, nullptr);
    ASSERT_EQ(0, status);
    ASSERT_NE(nullptr, data);
    const OM_object_s* t = data->topology;
    EXPECT_STREQ(c.vertices < 16382 ? "FACET_short_topology_data" : "FACET_int_topology_data",
                 OM_ask_class_name(t->isa));

    EXPECT_STREQ("left flange", OM_ask_string(t, OM_lookup_attribute("name")));
    EXPECT_EQ((std::vector<uint32_t>{7001u, static_cast<uint32_t>(-7002)}),
              entries_of(data, "face_tag_info", 0xFFFFFFFFu));
    EXPECT_EQ((std::vector<uint32_t>{0x51u, 0x62u}),
              entries_of(data, "face_facet_display_props", 0xFFFFFFFFu));
    EXPECT_EQ((std::vector<double>{0.25, -0.5, 0.75}), reals_of(t, "silh_view_direction"));
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ((c.logicals >> k & 1u) != 0,
                OM_ask_logical(t, OM_lookup_attribute(kOtherLogicals[k])))
          << kOtherLogicals[k];
    EXPECT_EQ(o.plane_equations, reals_of(t, "plane_equations"));
    EXPECT_EQ(o.occurrence_plane_equations, reals_of(t, "occurrence_plane_equations"));
    EXPECT_EQ(o.face_bboxes, reals_of(t, "face_bboxes"));
    const std::pair<const char*, const char*> functions[] = {
        {"ignore_holes_func", "fan_ignore_holes"},
        {"process_edges_func", "fan_process_edges"},
        {"calc_color_func", "fan_calc_color"}};
    for (const auto& [attribute, name] : functions) {
      const OM_function_s f = OM_ask_function(t, OM_lookup_attribute(attribute));
      EXPECT_STREQ(name, f.name) << attribute;
    }
    // Each reference still leads to its own live object.
    const int num_vertices = OM_lookup_attribute("num_vertices");
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(kOtherPointers[k]);
      void* target = OM_ask_pointer(t, OM_lookup_attribute(kOtherPointers[k]));
      ASSERT_NE(nullptr, target);
      // Validity is tested before the attribute is read, since an object deleted along with the
      // old topology could still leave a non-null pointer here.
      ASSERT_TRUE(OM_valid_pointer(target));
      EXPECT_EQ(901 + k, OM_ask_int(target, num_vertices));
    }
    const unsigned tag = OM_ask_tag(t, OM_lookup_attribute("rm_topology"));
    // rm_topology is held as a tag and not as a pointer, so it is first turned into an object; tag
    // 0 means no reference.
    void* tagged = tag != 0 ? TAG_ask_pointer_of_tag(tag) : nullptr;
    ASSERT_NE(nullptr, tagged);
    EXPECT_EQ(905, OM_ask_int(tagged, num_vertices));

    // Moved, not copied: the old topology went without its references, and neither the name's
    // string nor any object referred to went with it.
    EXPECT_EQ(std::vector<std::string>{}, left_behind);
    // The name must not show among the deleted strings: the string object itself moved to the new
    // topology.
    EXPECT_EQ(0, std::count(deleted.texts.begin(), deleted.texts.end(), "left flange"));
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(0, std::count(deleted.objects.begin(), deleted.objects.end(),
                              OM_ask_pointer(t, OM_lookup_attribute(kOtherPointers[k]))))
          << kOtherPointers[k];
    EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
  }
}

namespace {

// Runs call with the n-th C++ allocation from now refused, for n = 1, 2, ... until a call no
// longer reaches its n-th allocation. No exception may leave the call; a refused call gives the
// storage manager's out-of-memory code. check(status) follows every call. Gives the number of
// refused calls.
template <typename Call, typename Check>
int refuse_each_allocation(Call&& call, Check&& check) {
  int refused = 0;
  // The upper limit ends the loop even if each call keeps reaching its n-th allocation.
  for (long n = 1; n < 2000; ++n) {
    SCOPED_TRACE(n);
    g_new_countdown = n;
    int status = -1;
    try {
      status = call();
    } catch (...) {
      // Cleared before the failure is recorded, because building the message may allocate too.
      g_new_countdown = 0;
      ADD_FAILURE() << "an exception left the export";
      break;
    }
    // A countdown at 0 means the n-th allocation was reached and refused. If the call makes 40
    // allocations, n = 41 leaves it above 0 and that pass is the last.
    const bool hit = g_new_countdown == 0;
    g_new_countdown = 0;
    // A refused allocation may still end in status 0 if the call can do without it, so the count
    // follows the status and not the countdown.
    if (status != 0) {
      EXPECT_EQ(SM_err_out_of_memory, status);
      ++refused;
    }
    // The countdown is already cleared, so the allocations of the check itself go through. The
    // check also runs after the last, unrefused call, before the loop ends.
    check(status);
    if (!hit) break;
  }
  return refused;
}

// However far a read gets before the C++ heap refuses it, the host gets a status and no
// exception, and a refused read leaves no objects behind; one that passed is deleted whole.
TEST_F(Facets, AReadRefusedByTheHeapAtAnyPointLeavesNothing) {
  pd::Mesh m = old_mesh();  // the conversion of an old topology allocates as well
  ZRIOP_part_s* part = open_part(part_with(m));
  ASSERT_NE(nullptr, part);
  const long before = objects();
  ZRIOP_facet_data_s* data = nullptr;
  const int refused = refuse_each_allocation(
      [&] { return ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data); },
      [&](int status) {
        if (status != 0) {
          // data still holds the address from an earlier pass if that one succeeded, so a refused
          // read has to set it to null itself.
          EXPECT_EQ(nullptr, data);
        } else {
          ASSERT_NE(nullptr, data);
          EXPECT_EQ(2, ZRIOP_facet_get_num_faces(data));
          EXPECT_EQ(0, ZRIOP_delete_facet_data(data));
        }
        EXPECT_EQ(before, objects());
      });
  // Without a single refusal the loop would have tested nothing.
  EXPECT_GT(refused, 0);
}

// The same for the collection of the part's object data behind the body queries: a refused
// collection is no collection, and asked again it runs whole.
TEST_F(Facets, ACollectionRefusedByTheHeapAtAnyPointLeavesNothing) {
  ZRIOP_part_s* part = open_part(part_with(Fan(false).mesh));
  ASSERT_NE(nullptr, part);
  ZRIOP_part_s* fresh = nullptr;
  long before = 0;
  int count = -1;
  const int refused = refuse_each_allocation(
      [&] {
        // Turning the sign parks the countdown while the part is opened and keeps its value;
        // turning it again lets it go on with the body query.
        g_new_countdown = -g_new_countdown;  // the open is not what is refused
        // Each pass opens the file anew, so the collection has to run again and is not answered
        // from what an earlier pass gathered.
        EXPECT_EQ(0, ZRIOP_open_part(part->filename, &fresh));
        g_new_countdown = -g_new_countdown;
        // Taken after the open, so the comparison covers only what the collection itself leaves.
        before = objects();
        return ZRIOP_ask_body_count(fresh, &count);
      },
      [&](int) {
        EXPECT_EQ(before, objects());
        // The second query runs with the heap working. It must succeed on the same part after the
        // refusal, and the object count must be unchanged after it too.
        EXPECT_EQ(0, ZRIOP_ask_body_count(fresh, &count));
        EXPECT_EQ(before, objects());
        EXPECT_EQ(0, ZRIOP_close_part(fresh));
      });
  EXPECT_GT(refused, 0);
}

// An open that the heap refuses leaves no file open and no record behind.
TEST_F(Facets, AnOpenRefusedByTheHeapAtAnyPointLeavesNothing) {
  ZRIOP_part_s* part = open_part(part_with(Fan(false).mesh));
  ASSERT_NE(nullptr, part);
  // A snapshot of who uses the file channels. Comparing it after each pass shows a file that a
  // refused open left open.
  const std::string users = channel_users();
  const long before = objects();
  ZRIOP_part_s* fresh = nullptr;
  const int refused = refuse_each_allocation(
      [&] { return ZRIOP_open_part(part->filename, &fresh); },
      [&](int status) {
        // A refused open has to reset the pointer to null, since fresh may still hold the closed
        // part of an earlier pass.
        if (status != 0)
          EXPECT_EQ(nullptr, fresh);
        else
          EXPECT_EQ(0, ZRIOP_close_part(fresh));
        EXPECT_EQ(users, channel_users());
        EXPECT_EQ(before, objects());
      });
  EXPECT_GT(refused, 0);
}

}  // namespace
