// Assembly reading, transforms in the kernel's units and the boxes of box records; random
// placements are checked against numpy's min and max of the eight corners.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/om.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop_assembly.h"
#include "zriop/zriop_kit_test_support.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

using M4 = double[4][4];

// Each row gives the expected out[0][3]. 100 mm is 0.1 m, 100 inches are 100 * 0.0254 = 2.54 m,
// and a scale of 2 divides 100 mm down to 50 mm, 0.05 m. The refused rows expect the untouched
// 100.
TEST(Transform, PartUnitsToMetres) {
  struct Case {
    const char* name;
    double translation, scale;
    PART_units units;
    bool ok;
    double want;  // out[0][3]
  };
  const Case cases[] = {
      {"millimetres", 100, 1, PART_UNITS_MM, true, 0.1},
      {"inches", 100, 1, PART_UNITS_INCH, true, 2.54},
      {"a scale of 2 halves the translation", 100, 2, PART_UNITS_MM, true, 0.05},
      {"units 2 are not converted", 100, 1, PART_UNITS_UNKNOWN, false, 100},
      {"a scale of 0 is no placement", 100, 0, PART_UNITS_MM, false, 100},
      {"a scale that is not finite is no placement", 100, NAN, PART_UNITS_MM, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Row order: the translation sits in the last column and the homogeneous scale at [3][3].
    M4 in = {{1, 0, 0, c.translation}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, c.scale}};
    M4 out;
    EXPECT_EQ(c.ok, ZRIOP__transform_zr_to_kd(in, c.units, out));
    EXPECT_NEAR(c.want, out[0][3], 1e-12);
    EXPECT_EQ(0.0, out[1][3]);
    EXPECT_EQ(1.0, out[0][0]);
    // A converted transform has its scale divided out, so [3][3] is 1. A refused one keeps the
    // scale it came with, which here may be 0 or NAN.
    if (c.ok) {
      EXPECT_EQ(1.0, out[3][3]);
    }
  }
}

// Runs each test between a mark and its undo, so the objects that record() and occurrence() create
// are rolled back and the tests need not delete them.
class Boxes : public zriop_parts_test::KitPartTest {
 protected:
  void SetUp() override {
    KitPartTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before a mark is taken.
    if (HasFatalFailure()) return;
    mark_ = ZRIOP__set_mark();
  }
  void TearDown() override {
    // The reverse of SetUp: the mark was taken after the base was up, so it is undone before the
    // base goes down.
    EXPECT_EQ(0, ZRIOP__undo(mark_));
    KitPartTest::TearDown();
  }

  static int id(const char* attribute) { return OM_lookup_attribute(attribute); }

  // A box record and an occurrence, made in the object manager.
  static void* record(const double c[3], const double e[3], const double o[9]) {
    // The record holds a centre, three half sizes and nine orientation values in row order, whose
    // columns are the box's axes.
    void* r = OM_create_object(OM_lookup_class("BBOXVL"));
    OM_set_reals(r, id("centrd"), 0, 3, c);
    OM_set_reals(r, id("corner"), 0, 3, e);
    OM_set_reals(r, id("orient"), 0, 9, o);
    return r;
  }
  // t is in row order: the translation is at t[3], t[7] and t[11], in part units, and the scale at
  // t[15].
  static OCC_part_occurrence_s* occurrence(const double t[16], int flags) {
    void* o = OM_create_object(OM_lookup_class("OCC_part_occurrence"));
    OM_set_reals(o, id("expanded_transform"), 0, 16, t);
    OM_set_int(o, id("display_flags"), flags);
    return static_cast<OCC_part_occurrence_s*>(o);
  }

  int mark_ = 0;
};

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST_F(Boxes, BoxesOfRecords) {
  const double c1[3] = {1, 2, 3}, e1[3] = {1, 1, 1};
  double box[6];
  ASSERT_TRUE(get_box_of_record(record(c1, e1, kIdentity), nullptr, PART_UNITS_MM, box));
  // The centre (1, 2, 3) less and plus the half size 1 gives 0..2, 1..3 and 2..4.
  EXPECT_EQ((std::vector<double>{0, 1, 2, 2, 3, 4}), std::vector<double>(box, box + 6));
  // Turned a quarter about z: the columns are the box's axes.
  const double turned[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  const double c0[3] = {0, 0, 0}, e2[3] = {2, 1, 1};
  ASSERT_TRUE(get_box_of_record(record(c0, e2, turned), nullptr, PART_UNITS_MM, box));
  // The first column, (0, 1, 0), carries the half size 2 into y, and the second, (-1, 0, 0),
  // carries 1 into x. The box therefore reaches 1 in x and 2 in y.
  EXPECT_EQ((std::vector<double>{-1, -2, -1, 1, 2, 1}), std::vector<double>(box, box + 6));
  // An occurrence without the display bit leaves the box where the record has it.
  const double moved[16] = {0, -1, 0, 500, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // 63 sets the six bits below 64, which shows that none of them places the box.
  ASSERT_TRUE(
      get_box_of_record(record(c1, e1, kIdentity), occurrence(moved, 63), PART_UNITS_MM, box));
  EXPECT_EQ((std::vector<double>{0, 1, 2, 2, 3, 4}), std::vector<double>(box, box + 6));
  // With it, the box moves: 500 mm is half a metre.
  ASSERT_TRUE(
      get_box_of_record(record(c1, e1, kIdentity), occurrence(moved, 64), PART_UNITS_MM, box));
  // The transform makes x = 0.5 - y. The record's y runs from 1 to 3, so x runs from -2.5 to -0.5.
  EXPECT_NEAR(0.5 - 3, box[0], 1e-12);
  EXPECT_NEAR(0.5 - 1, box[3], 1e-12);
  // Units the conversion refuses.
  EXPECT_FALSE(
      get_box_of_record(record(c1, e1, kIdentity), occurrence(moved, 64), PART_UNITS_UNKNOWN, box));
}

// numpy's answer for each line "c(3) e(3) O(9) M(16) placed": the min and max of the corners.
std::vector<std::vector<double>> numpy_boxes(const std::string& dir, const std::string& cases) {
  const std::string in = dir + "/boxes.txt", script = dir + "/boxes.py";
  // Both temporaries close at the end of their statement, so the files are flushed to disk before
  // the script reads them.
  std::ofstream(in) << cases;
  // The script restates the placement on its own: the centre goes through the whole transform with
  // its divide by w, kept at least 1e-19 from zero with its sign, while the axes go through the
  // 3x3 part alone. repr prints digits that read back as the same double.
  std::ofstream(script) << R"(import sys, numpy as np
for line in open(sys.argv[1]):
    v = [float(x) for x in line.split()]
    c, e, O, M, placed = np.array(v[0:3]), np.array(v[3:6]), np.array(v[6:15]).reshape(3, 3), np.array(v[15:31]).reshape(4, 4), v[31]
    if placed:
        w = M[3, :3] @ c + M[3, 3]
        if abs(w) < 1e-19: w = -1e-19 if np.signbit(w) else 1e-19
        c = (M[:3, :3] @ c + M[:3, 3]) / w
        O = M[:3, :3] @ O
    X, Y, Z = O[:, 0] * e[0], O[:, 1] * e[1], O[:, 2] * e[2]
    corners = np.array([c + sx * X + sy * Y + sz * Z for sx in (1, -1) for sy in (1, -1) for sz in (1, -1)])
    print(' '.join(repr(float(x)) for x in list(corners.min(axis=0)) + list(corners.max(axis=0))))
)";
  // stderr joins stdout, so that a Python traceback ends up in the text of the exception below.
  FILE* p = popen(("/usr/bin/python3 " + script + " " + in + " 2>&1").c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run /usr/bin/python3");
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  // popen succeeds even when the interpreter or numpy is missing, because the shell starts anyway;
  // the exit status is what reveals it.
  if (pclose(p) != 0)
    throw std::runtime_error("numpy oracle failed (is python3-numpy installed?): " + out);
  std::vector<std::vector<double>> boxes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream numbers(line);
    boxes.emplace_back(std::istream_iterator<double>(numbers), std::istream_iterator<double>());
  }
  return boxes;
}

// A random rotation, row order, from a unit quaternion.
void rotation(std::mt19937& g, double r[9]) {
  std::normal_distribution<double> n;
  double q[4], len = 0;
  for (double& x : q) {
    // Four independent normal draws, scaled to length 1, are spread evenly over the unit
    // quaternions, so no direction of rotation is favoured.
    x = n(g);
    len += x * x;
  }
  len = std::sqrt(len);
  for (double& x : q) x /= len;
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // The usual quaternion to matrix formula: w = 1 with x, y and z at 0 gives the identity.
  const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                       2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                       2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  std::copy(m, m + 9, r);
}

TEST_F(Boxes, PlacedBoxesAgreeWithNumpy) {
  // The fixed seed gives the same cases on every run, so a failure can be repeated.
  std::mt19937 g(54);
  std::uniform_real_distribution<double> u(-100, 100), scale(0.5, 2), half(0.1, 10);
  std::ostringstream cases;
  // 17 significant digits bring a double through text unchanged; fewer would make numpy work on
  // slightly different numbers.
  cases.precision(17);
  std::vector<std::vector<double>> ours;
  for (int k = 0; k < 40; ++k) {
    double c[3], e[3], o[9], r[9], t[16];
    for (int i = 0; i < 3; ++i) c[i] = u(g), e[i] = half(g);
    rotation(g, o);
    rotation(g, r);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) t[4 * i + j] = r[3 * i + j];
      t[4 * i + 3] = u(g);
    }
    t[12] = t[13] = t[14] = 0;
    t[15] = scale(g);
    const PART_units units = k % 2 == 0 ? PART_UNITS_MM : PART_UNITS_INCH;
    // k = 3, 7, 11 and so on go unplaced, ten of the forty. These are all odd and so in inches,
    // which leaves twenty placed cases in millimetres and ten in inches.
    const bool placed = k % 4 != 3;
    double box[6];
    ASSERT_TRUE(get_box_of_record(record(c, e, o), occurrence(t, placed ? 64 : 0), units, box));
    ours.emplace_back(box, box + 6);
    M4 in, m;
    std::memcpy(in, t, sizeof in);
    // numpy receives the transform already in metres, so this test compares the placement alone;
    // the unit conversion has its own test above.
    ASSERT_TRUE(ZRIOP__transform_zr_to_kd(in, units, m));
    for (double v : c) cases << v << ' ';
    for (double v : e) cases << v << ' ';
    for (double v : o) cases << v << ' ';
    for (int i = 0; i < 16; ++i) cases << m[i / 4][i % 4] << ' ';
    cases << (placed ? 1 : 0) << '\n';
  }
  const std::vector<std::vector<double>> want = numpy_boxes(dir_.name(), cases.str());
  // The loop below indexes want by the size of ours, so a differing number of lines must stop the
  // test here.
  ASSERT_EQ(ours.size(), want.size());
  for (size_t k = 0; k < ours.size(); ++k)
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(want[k][(size_t)i], ours[k][(size_t)i], 1e-9) << k << " " << i;
}

TEST_F(Boxes, AssemblyReadGivesOccurrencesAndUnits) {
  pd::Part p = pd::sample_part();
  p.units = 1;
  pd::Occurrence root;
  pd::Box b;
  b.centre = {1, 2, 3};
  b.half = {1, 1, 1};
  root.box = b;
  p.occurrences.occurrences = {root};
  const std::string path = dir_.path("assy.prt");
  pf::write_file(path, pd::part_bytes(p));
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  parts_.push_back(part);
  OCC_part_s* assy = nullptr;
  PART_units units = PART_UNITS_UNKNOWN;
  ASSERT_EQ(0, ZRIOP__read_assembly(part, &assy, &units));
  ASSERT_NE(nullptr, assy);
  EXPECT_EQ(PART_UNITS_INCH, units);
  // The box is reached the way a caller would reach it, from the assembly object through its root
  // occurrence.
  auto* occ = static_cast<OCC_part_occurrence_s*>(OM_ask_pointer(assy, id("root_occurrence")));
  ASSERT_NE(nullptr, occ);
  double box[6];
  ASSERT_TRUE(ZRIOP__get_bounding_box(occ, units, box));
  EXPECT_EQ((std::vector<double>{0, 1, 2, 2, 3, 4}), std::vector<double>(box, box + 6));

  // Without an assembly partition, the read fails and leaves the units alone.
  p.occurrence_partition = false;
  pf::write_file(dir_.path("single.prt"), pd::part_bytes(p));
  ZRIOP_part_s* single = open(dir_.path("single.prt"));
  ASSERT_NE(nullptr, single);
  parts_.push_back(single);
  // The first read left inches here. Resetting the value lets the last check tell that the failed
  // read wrote nothing.
  units = PART_UNITS_UNKNOWN;
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__read_assembly(single, &assy, &units));
  EXPECT_EQ(PART_UNITS_UNKNOWN, units);
}

TEST_F(Boxes, AnOccurrenceWithoutABoxHasSixZeros) {
  const double t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Filled with ones so that the zeros can come only from the call.
  double box[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_TRUE(ZRIOP__get_bounding_box(occurrence(t, 64), PART_UNITS_MM, box));
  EXPECT_EQ(std::vector<double>(6, 0.0), std::vector<double>(box, box + 6));
}

}  // namespace
