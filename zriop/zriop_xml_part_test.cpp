// The XML part description of kit parts and assemblies: goldens of the whole description, the
// component cache, failures that leave nothing behind, cycles, option bit 3, the keys back to
// data, and the timing and log exports.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "testkit/partdata/partdata.h"
#include "testkit/partdata/xml_assembly.h"
#include "testkit/schemas/opl_schemas.h"
#include "zriop/zriop_kit_test_support.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_xml_test_support.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

// Part files are built in memory as pd::Part values, altered where a test needs it, and written to
// the test's directory; loading them back gives a description that is compared as text, by pointer
// or by error code. `described` wraps one load and free between two usage snapshots, so a golden
// test is a leak test too. `new_log` keeps its place in the system log through `seen_`, so a test
// drains the log just before the call whose messages it counts. `warm_up` has to come after the
// files are written and before such a drain, or its own load would be counted.
class XmlPart : public zriop_parts_test::KitPartTest {
 protected:
  // What the system log gained since the last call.
  std::string new_log() {
    // The log is read back through a second handle on the same file, so lines still in the
    // writer's buffer would be missed without this flush.
    if (FILE* f = ERROR_ask_system_log_stream()) std::fflush(f);
    std::ifstream in(ERROR_ask_system_log());
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // `seen_` is a byte offset into the whole text: with 100 bytes seen and 130 in the file, the
    // last 30 are returned. A log that has not grown gives an empty string. The first call in a
    // test returns everything already in the file, which is why some tests call this once and drop
    // the result.
    const std::string fresh = text.size() > seen_ ? text.substr(seen_) : "";
    seen_ = text.size();
    return fresh;
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches would count
    // separately. Callers pass long messages, most of them ended by a newline, so that a name
    // which is merely the start of a longer one does not match.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // What must be back to where it was after a load, made or not.
  // (Persistent storage is not compared: every collection of a part's object data keeps a
  // few persistent bytes behind, with or without a description.)
  struct Usage {
    long objects;
    // Compared after the free and not while the description is alive, since the description itself
    // may still hold storage then.
    uint64_t transient;
    std::string channels;
    // One "number name" text per storage area, so that a failed comparison prints which area was
    // left over.
    std::vector<std::string> areas;
  };
  static Usage usage() {
    SM_statistics_s s{};
    SM_ask_statistics(&s);
    std::vector<std::string> areas;
    // -2 serves both as the value that starts the walk over the areas and as the one that ends it.
    for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a))
      areas.push_back(std::to_string(a) + " " + SM_ask_area_name(a));
    return {objects(), s.transient_bytes_in_use, channel_users(), areas};
  }

  // The description of the file, with the usage checked around its load and free.
  std::string described(const std::string& leaf, int options, int want = 0) {
    // Taken before the load, so whatever the load creates and does not give back shows up as a
    // difference below.
    const Usage before = usage();
    ZRIOP_xml_part_s* xp = nullptr;
    EXPECT_EQ(want, ZRIOP_ask_xml_part(dir_.path(leaf).c_str(), &xp, options));
    // A null description becomes "(none)", which lets failure tests compare text in the same way
    // as the goldens do.
    std::string text = xp != nullptr ? zriop_xml_test::dump(xp) : "(none)\n";
    if (xp != nullptr) {
      // Checked while the description still exists: it must stand by itself, with the objects read
      // from the part files already gone. A check after the free alone could not tell whether they
      // went at the end of the load or with the description.
      EXPECT_EQ(before.objects, objects()) << "the objects read are undone";
      EXPECT_EQ(before.channels, channel_users()) << "every part file is closed";
    }
    // Called for a failed load as well, so null has to be accepted here.
    ZRIOP_free_xml_part(xp);
    const Usage after = usage();
    EXPECT_EQ(before.objects, after.objects);
    EXPECT_EQ(before.transient, after.transient);
    EXPECT_EQ(before.channels, after.channels);
    EXPECT_EQ(before.areas, after.areas) << "the description's area is freed";
    return text;
  }

  // Writes the whole set of assembly parts; tests that need a damaged one overwrite its file
  // afterwards and leave the others as they are.
  void write_assembly() { pd::write_parts(dir_.name(), pd::xml_assembly_parts()); }
  // The first load makes the ids and tag files that every later one finds.
  void warm_up(const std::string& leaf) {
    // The assertion below returns from this helper alone, so a failed warm-up is reported but the
    // calling test carries on.
    ZRIOP_xml_part_s* xp = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_xml_part(dir_.path(leaf).c_str(), &xp, 0));
    ZRIOP_free_xml_part(xp);
  }

  // Length of the log text at the last `new_log` call, in bytes.
  size_t seen_ = 0;
};

TEST_F(XmlPart, ASinglePart) {
  pd::Part p = pd::sample_part();
  p.uid = "sample-uid";
  pf::write_file(dir_.path("sample.prt"), pd::part_bytes(p));
  warm_up("sample.prt");
  ZRIOP_xml_part_s* xp = nullptr;
  ASSERT_EQ(0, ZRIOP_ask_xml_part(dir_.path("sample.prt").c_str(), &xp, 0));
  // The label is the file's path, a slash and the part's uid.
  EXPECT_EQ(dir_.path("sample.prt") + "/sample-uid", xp->label);
  EXPECT_EQ(dir_.name(), xp->directory);
  // The part is closed by the time the call returns, so the description must not point at it.
  EXPECT_EQ(nullptr, xp->part);
  EXPECT_EQ(0, xp->n_instances);
  EXPECT_EQ(nullptr, xp->instances);
  EXPECT_EQ(xp, xp->top);
  ASSERT_EQ(2, xp->n_attributes);
  // Attribute values are arrays of 32-bit units with their length in `n_value`; the comparison
  // uses that length and does not look for a terminator.
  EXPECT_EQ(std::vector<uint32_t>({'s', 't', 'e', 'e', 'l'}),
            std::vector<uint32_t>(xp->attributes[0].value,
                                  xp->attributes[0].value + xp->attributes[0].n_value));
  ZRIOP_free_xml_part(xp);
  const std::string text = described("sample.prt", 0);
  EXPECT_EQ(
      R"(part sample.prt (top) units 1 assembly 0 drawings 0 id rootpart version 1700000000 view ''
  box 0 1 2 2 3 4
  attributes 2
  rep EntirePart
    colours 4: (0 0 0) (0 1 0) (0 0 1) (0.5 0.5 0.5)
    bodies: B1@sample.prt (0 1 0), B2@sample.prt (0 0 1)
    facets: F100-2@sample.prt (0 0 0)
    faces: B1@sample.prt (0.5 0.5 0.5) face 12
  rep MODEL
    colours 4: (0 0 0) (0 1 0) (0 0 1) (0.5 0.5 0.5)
    bodies: B1@sample.prt (0 1 0), B2@sample.prt (0 0 1)
    facets: F100-2@sample.prt (0 0 0)
    faces: B1@sample.prt (0.5 0.5 0.5) face 12
)",
      text);
}

TEST_F(XmlPart, AnAssemblyWithItsComponentsAndOccurrences) {
  write_assembly();
  warm_up("assy.prt");
  // Drops the messages of the warm-up load; without this the counts of 1 and 2 below would include
  // that load too.
  new_log();
  const std::string text = described("assy.prt", 0);
  // Transforms are written row by row, so the translation is the fourth number of each of the
  // first three rows: O 20 moves 0.1 in x, O 21 0.2 in y and O 22 0.3 in z. Nested occurrences are
  // accumulated from the top: O 44 lies under O 22 (0.3) and O 60 (0.01), giving 0.31 in z and the
  // path "O 22 O 60". A component that could not be loaded is shown as "-", and its instance and
  // occurrence stay in the description.
  EXPECT_EQ(R"(part assy.prt (top) units 1 assembly 1 drawings 0 id rootpart version 0 view 'PV40'
  box 0 0 0 0 0 0
  attributes 0
  rep EntirePart
    colours 1: (1 1 0)
    bodies: B9@assy.prt (1 1 0)
  instance O 20 of comp.prt transform 1 0 0 0.1 0 1 0 0 0 0 1 0 0 0 0 1
  instance O 21 of comp.prt transform 1 0 0 0 0 1 0 0.2 0 0 1 0 0 0 0 1
  instance O 22 of sub.prt transform 1 0 0 0 0 1 0 0 0 0 1 0.3 0 0 0 1
  instance O 23 of - transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
  instance O 24 of - transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
  occurrence O 40 depth 0 part assy.prt rep EntirePart
    transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
    occurrence O 41 depth 1 part comp.prt rep MODEL colour (0 1 0)
      transform 1 0 0 0.1 0 1 0 0 0 0 1 0 0 0 0 1
      path O 20
        rep (override)
          colours 2: (0 0 1) (0.5 0.5 0.5)
          bodies: B1@comp.prt (0 0 1), B1@comp.prt (0.5 0.5 0.5) face 11
          facets: F100-2@comp.prt
    occurrence O 42 depth 1 part comp.prt rep EntirePart
      transform 1 0 0 0 0 1 0 0.2 0 0 1 0 0 0 0 1
      path O 21
    occurrence O 43 depth 1 part sub.prt rep EntirePart
      transform 1 0 0 0 0 1 0 0 0 0 1 0.3 0 0 0 1
      path O 22
      occurrence O 44 depth 2 part leaf.prt rep EntirePart
        transform 1 0 0 0 0 1 0 0 0 0 1 0.31 0 0 0 1
        path O 22 O 60
    occurrence O 47 depth 1 part -
      transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
      path O 23
part comp.prt units 1 assembly 0 drawings 0 id rootpart version 0 view ''
  box 0 0 0 0 0 0
  attributes 0
  rep EntirePart
    colours 3: (0 0 0) (1 0 0) (0 1 0)
    bodies: B1@comp.prt (1 0 0), B2@comp.prt (1 0 0)
    facets: F100-2@comp.prt (0 0 0)
    faces: B1@comp.prt (0 1 0) face 11, B2@comp.prt (0 0 0) face 21
  rep MODEL
    colours 2: (1 0 0) (0 1 0)
    bodies: B1@comp.prt (1 0 0)
    faces: B1@comp.prt (0 1 0) face 11
part sub.prt units 1 assembly 1 drawings 0 id rootpart version 0 view ''
  box 0 0 0 0 0 0
  attributes 0
  rep EntirePart
    colours 1: (0 0 1)
    bodies: B3@sub.prt (0 0 1)
  instance O 60 of leaf.prt transform 1 0 0 0 0 1 0 0 0 0 1 0.01 0 0 0 1
part leaf.prt units 1 assembly 0 drawings 0 id rootpart version 0 view ''
  box 0 0 0 0 0 0
  attributes 0
  rep EntirePart
    colours 1: (0.5 0.5 0.5)
    bodies: B5@leaf.prt (0.5 0.5 0.5)
)",
            text);
  const std::string log = new_log();
  // Two instances of one component: loaded once.
  EXPECT_EQ(1u, count(log, "load_xml_part - loading " + dir_.path("comp.prt") + "\n")) << log;
  // A missing component and one that fails late are logged, each time they are asked for.
  EXPECT_EQ(2u, count(log, "Failed to load component " + dir_.path("gone.prt") + " in assy " +
                               dir_.path("assy.prt") + ", code = 400012\n"))
      << log;
  // One message here against two for gone.prt: of the two instances without a component, O 23 also
  // has an occurrence in the tree, O 47, while O 24 has none, so nothing asks for its component a
  // second time.
  EXPECT_EQ(1u, count(log, "Failed to load component " + dir_.path("late.prt") + " in assy " +
                               dir_.path("assy.prt") + ", code = 400014\n"))
      << log;
  // A missing reference set is noted and does not fail the load: the golden still shows leaf.prt's
  // occurrence O 44, with the representation EntirePart.
  EXPECT_NE(std::string::npos, log.find("Cannot find refset NOPE in part " + dir_.path("leaf.prt")))
      << log;
  // The times differ from run to run, so the pattern fixes just the wording and the form of the
  // numbers.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("Generating ZRIOP structure from  " + dir_.path("assy.prt") +
                      ": elapsed CPU time [0-9.]+, elapsed realtime [0-9.]+\n")))
      << log;
}

TEST_F(XmlPart, TwoInstancesShareOneDescription) {
  write_assembly();
  ZRIOP_xml_part_s* xp = nullptr;
  ASSERT_EQ(0, ZRIOP_ask_xml_part(dir_.path("assy.prt").c_str(), &xp, 0)) << new_log();
  ASSERT_GE(xp->n_instances, 2);
  EXPECT_NE(nullptr, xp->instances[0].component);
  // Equal pointers, not merely equal contents: the second instance gets the description already
  // loaded for the first.
  EXPECT_EQ(xp->instances[0].component, xp->instances[1].component);
  EXPECT_EQ(xp, xp->instances[0].component->top);
  EXPECT_EQ(nullptr, xp->instances[0].component->part) << "no part is left to follow";
  // One free of the top is enough; the components are not freed one by one.
  ZRIOP_free_xml_part(xp);
}

TEST_F(XmlPart, SubAssemblyTreesWithOptionBit3) {
  write_assembly();
  warm_up("assy.prt");
  // 8 is bit 3 (1 << 3); the run with 0 shows what the bit adds.
  for (int options : {0, 8}) {
    SCOPED_TRACE(options);
    ZRIOP_xml_part_s* xp = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_xml_part(dir_.path("assy.prt").c_str(), &xp, options));
    // The third instance, O 22 in the golden above, is the one that refers to sub.prt.
    const ZRIOP_xml_part_s* sub = xp->instances[2].component;
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ(1, sub->is_assembly);
    // The view label goes with the tree: without the bit a sub-assembly has neither, although it
    // is still marked as an assembly.
    EXPECT_EQ(options == 8 ? "PV70" : "", std::string(sub->view_label));
    EXPECT_EQ(options == 8, sub->root_occurrence != nullptr);
    if (options == 8) {
      ASSERT_NE(nullptr, sub->root_occurrence->first_child);
      // Depth counts from the root of the tree it is in. The leaf.prt occurrence is at depth 1 in
      // the sub-assembly's own tree and at depth 2 in the top's.
      EXPECT_EQ(1, sub->root_occurrence->first_child->depth);
      // The path points into the description's own `instances` array, so an instance can be
      // recognised by its address.
      EXPECT_EQ(&sub->instances[0], sub->root_occurrence->first_child->instance_path[0]);
    }
    // The top's tree reaches the sub-assembly's occurrences either way.
    EXPECT_EQ("PV40", std::string(xp->view_label));
    ZRIOP_free_xml_part(xp);
  }
}

TEST_F(XmlPart, ComponentsThatReferBackAreRefused) {
  pd::write_parts(dir_.name(), pd::xml_cycle_parts());
  new_log();
  // Loaded with bit 3 so that cyc_b.prt gets a tree of its own. Its occurrence O 32 then asks for
  // cyc_a.prt again, which accounts for the second message counted below. The load as a whole
  // succeeds: the reference back is shown as "-".
  const std::string text = described("cyc_a.prt", 8);
  EXPECT_EQ(R"(part cyc_a.prt (top) units 1 assembly 1 drawings 0 id rootpart version 0 view 'PV31'
  box 0 0 0 0 0 0
  attributes 0
  rep EntirePart
    colours 1: (1 0 0)
    bodies: B1@cyc_a.prt (1 0 0)
  instance O 30 of cyc_b.prt transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
  occurrence O 31 depth 0 part cyc_a.prt rep EntirePart
    transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
    occurrence O 32 depth 1 part cyc_b.prt rep EntirePart
      transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
      path O 30
part cyc_b.prt units 1 assembly 1 drawings 0 id rootpart version 0 view 'PV31'
  box 0 0 0 0 0 0
  attributes 0
  rep EntirePart
    colours 1: (1 0 0)
    bodies: B2@cyc_b.prt (1 0 0)
  instance O 30 of - transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
  occurrence O 31 depth 0 part cyc_b.prt rep EntirePart
    transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
    occurrence O 32 depth 1 part -
      transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
      path O 30
)",
            text);
  const std::string log = new_log();
  // Refused for the instance of cyc_b and again for the occurrence of that instance.
  EXPECT_EQ(2u, count(log, "Failed to load component " + dir_.path("cyc_a.prt") + " in assy " +
                               dir_.path("cyc_a.prt") + ", code = 400013\n"))
      << log;
}

TEST_F(XmlPart, ComponentNamesThatLeaveTheDirectoryAreRefused) {
  for (const std::string& name :
       {std::string(".."), std::string("."), std::string("up/x.prt"), std::string("")}) {
    SCOPED_TRACE(name);
    pd::Part p = pd::xml_cycle_parts().at("cyc_a.prt");
    p.leaf = "named.prt";
    p.assembly.instances[0].component = testkit::schemas::component_ref(name + " O", "");
    p.assembly.instances[0].component->manager = "RM";
    pf::write_file(dir_.path("named.prt"), pd::part_bytes(p));
    // Drained in each round; otherwise the 400013 of an earlier name would satisfy the check for a
    // later one.
    new_log();
    ZRIOP_xml_part_s* xp = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_xml_part(dir_.path("named.prt").c_str(), &xp, 0));
    // A refused name costs the instance its component, while the load of the assembly still
    // returns 0.
    EXPECT_EQ(nullptr, xp->instances[0].component);
    const std::string log = new_log();
    EXPECT_NE(std::string::npos, log.find(", code = 400013\n")) << log;
    // The name has to be turned down before a load is begun, so no "loading" line may appear for
    // the path it would have led to.
    EXPECT_EQ(std::string::npos, log.find("load_xml_part - loading " + dir_.path(name) + "\n"))
        << log;
    ZRIOP_free_xml_part(xp);
  }
}

TEST_F(XmlPart, FailedLoadsLeaveNothingBehind) {
  write_assembly();
  warm_up("assy.prt");
  struct Case {
    const char* name;
    // Changes a fresh copy of assy.prt, made anew for each case, so that damage does not add up
    // from one case to the next.
    std::function<void(pd::Part&)> damage;
    int want;
  };
  const Case cases[] = {
      // After its components are loaded, the top finds an occurrence below itself.
      {"children that loop",
       [](pd::Part& p) {
         // Occurrence 3 becomes one of its own children, so a walk down the tree would never end
         // unless the loop is noticed.
         p.occurrences.occurrences[3].tree.children = std::vector<int>{4, 3};
       },
       580044},
      {"parents that loop",
       [](pd::Part& p) {
         p.occurrences.occurrences[0].tree.children = std::vector<int>{1, 2, 3, 5, 7};
         // Here the links upward are bent instead: the climb from occurrence 3 goes to 4, which
         // should lie below it.
         p.occurrences.occurrences[3].parent = 4;
       },
       580044},
      // An occurrence of the top's tree whose parents hold more instances than its depth.
      {"parents above the tree",
       [](pd::Part& p) {
         p.occurrences.occurrences[0].tree.children = std::vector<int>{1, 2, 3, 5, 7};
         p.occurrences.occurrences[2].tree.children = std::vector<int>{};
         // Occurrence 1 is still listed as a child of 0, so the walk down reaches it at depth 1.
         // Its parent is now 2, so the climb meets the instances of both 1 and 2, one more than a
         // path of that depth has room for.
         p.occurrences.occurrences[1].parent = 2;
       },
       580044},
      {"no occurrence partition", [](pd::Part& p) { p.occurrence_partition = false; },
       ZRIOP_err_no_such_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pd::Part p = pd::xml_assembly_parts().at("assy.prt");
    c.damage(p);
    pf::write_file(dir_.path("assy.prt"), pd::part_bytes(p));
    // The usage checks inside `described` are the point of this test: they run although no
    // description comes back.
    EXPECT_EQ("(none)\n", described("assy.prt", 0, c.want));
  }
  // A file that is no part at all.
  pf::write_file(dir_.path("assy.prt"), "not a part");
  EXPECT_EQ("(none)\n", described("assy.prt", 0, ZRIOP_err_not_a_part_file));
  EXPECT_EQ("(none)\n", described("nothing.prt", 0, ZRIOP_err_file_not_found));
  // Starts as a non-null value, so that the null found below proves the refused call cleared it.
  ZRIOP_xml_part_s* xp = reinterpret_cast<ZRIOP_xml_part_s*>(1);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_xml_part(nullptr, &xp, 0));
  EXPECT_EQ(nullptr, xp);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_xml_part("x", nullptr, 0));
  ZRIOP_free_xml_part(nullptr);
}

// A component that fails after what it read was kept for the top (here its instance chain
// loops) leaves nothing loaded: it is logged, its instance has no component, and the rest of
// the description is built.
TEST_F(XmlPart, AComponentThatFailsLateLeavesNothingLoaded) {
  write_assembly();
  warm_up("assy.prt");
  pd::Part sub = pd::xml_assembly_parts().at("sub.prt");
  // Links the last instance of sub.prt back to instance 0, so following the chain never reaches an
  // end.
  sub.assembly.last_next = 0;
  pf::write_file(dir_.path("sub.prt"), pd::part_bytes(sub));
  new_log();
  const std::string text = described("assy.prt", 0);
  EXPECT_NE(std::string::npos, text.find("part assy.prt (top)")) << text;
  // An instance line says "of sub.prt", so this text would come from the component's own
  // description or from an occurrence that refers to it. Neither may be left.
  EXPECT_EQ(std::string::npos, text.find("part sub.prt")) << text;
  const std::string log = new_log();
  EXPECT_NE(std::string::npos, log.find("Failed to load component " + dir_.path("sub.prt") +
                                        " in assy " + dir_.path("assy.prt") + ", code = 580044\n"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("Cannot find instance")) << log;
  ZRIOP_xml_part_s* xp = nullptr;
  ASSERT_EQ(0, ZRIOP_ask_xml_part(dir_.path("assy.prt").c_str(), &xp, 0));
  ASSERT_GE(xp->n_instances, 3);
  EXPECT_EQ(nullptr, xp->instances[2].component);
  // The failure stays with its own instance; a component loaded for another one is kept.
  EXPECT_NE(nullptr, xp->instances[0].component);
  ZRIOP_free_xml_part(xp);
}

// Every component takes the top's options while its data are collected: with every partition
// a body, the component's body partition that is on no layer is listed as the top's is.
TEST_F(XmlPart, ComponentsAreCollectedWithTheTopsOptions) {
  auto parts = pd::xml_assembly_parts();
  // Adds a body to the component and another to the top under different ids, so each can be found
  // by its own key, B8 and B18.
  parts.at("comp.prt").bodies.push_back({10, 8, "comp.prt body 8"});
  parts.at("assy.prt").bodies.push_back({10, 18, "assy.prt body 18"});
  pd::write_parts(dir_.name(), parts);
  warm_up("assy.prt");
  const std::string text = described("assy.prt", ZRIOP_option_all_partitions);
  // The leading newline ties the match to the start of a line. Occurrence lines contain "part
  // comp.prt" too, but further along.
  const size_t comp = text.find("\npart comp.prt");
  ASSERT_NE(std::string::npos, comp) << text;
  const std::string top = text.substr(0, comp);
  // Cuts out the component's own section, since a body of comp.prt can also be listed under an
  // occurrence in the top's section. If no further part followed, the length would come from npos
  // and the cut would run to the end of the text.
  const std::string own = text.substr(comp, text.find("\npart ", comp + 1) - comp);
  EXPECT_NE(std::string::npos, top.find("B18@assy.prt")) << top;
  EXPECT_NE(std::string::npos, own.find("B8@comp.prt")) << own;
}

// The XML load writes no line of its own; the exports it calls are journalled as a host's are.
TEST_F(XmlPart, TheLoadsCallsAreJournalled) {
  write_assembly();
  const std::string text = journalled([&] {
    ZRIOP_xml_part_s* xp = nullptr;
    EXPECT_EQ(0, ZRIOP_ask_xml_part(dir_.path("assy.prt").c_str(), &xp, 0));
    ZRIOP_free_xml_part(xp);
  });
  EXPECT_EQ(std::string::npos, text.find("ZRIOP_ask_xml_part")) << text;
  // The entries are all std::string, because a braced list in a range-based for needs a single
  // element type.
  for (const std::string& line :
       {"ZRIOP_open_part " + dir_.path("assy.prt"), std::string("ZRIOP_set_options"),
        std::string("ZRIOP_ask_group_count"), std::string("ZRIOP_ask_int_property"),
        std::string("ZRIOP_close_part")})
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
}

TEST_F(XmlPart, KeysLeadBackToData) {
  pd::Part p = pd::sample_part();
  // The sample's bodies are removed so that the one inserted below, with id 7, is the body a "B"
  // key can find.
  p.bodies.clear();
  // The key "F12-345" is made of these two numbers, partition 12 and topology 345; the facet below
  // is given the same pair.
  p.facet_partitions = {{12, 345}};
  p.facets[0].partition = 12;
  p.facets[0].topology_id = 345;
  pf::PartFile file = pd::part_file(p);
  const std::string body = "the body of id 7";
  file.partitions.insert(file.partitions.begin() + 1,
                         pf::kernel_partition(10, 7, "**PART1;\n", body));
  ZRIOP_part_s* part = open(write(file, "keys.prt"));
  ASSERT_NE(nullptr, part);
  parts_.push_back(part);
  // As stored: no kernel is needed.
  ASSERT_EQ(0, ZRIOP_set_options(part, 0));
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP_open_xt_stream_from_key(part, "B7", 0, &stream));
  const std::string got = zriop_parts_test::read_stream(stream);
  // Keeps the subtraction on the next line from wrapping round when the stream is shorter than the
  // body. Just the tail is compared, so the stream may carry other text ahead of the stored body.
  ASSERT_GE(got.size(), body.size());
  EXPECT_EQ(body, got.substr(got.size() - body.size()));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
  // A well-formed key for a body the part does not have gets its own code, distinct from the
  // bad-argument code for a key that cannot be read.
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP_open_xt_stream_from_key(part, "B8", 0, &stream));
  // The facet reader is asked for partition 12, object 345: a bare topology, which it passes
  // over; another partition is none of the part's.
  ZRIOP_facet_data_s* data = nullptr;
  EXPECT_EQ(0, ZRIOP_ask_facet_data_from_key(part, "F12-345", -1, -1, -1, -1, &data));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(ZRIOP_err_no_such_body,
            ZRIOP_ask_facet_data_from_key(part, "F13-345", -1, -1, -1, -1, &data));
  // Near misses of the two forms: missing or trailing characters, lower case, signs, blanks and a
  // wrong separator. B99999999999 is made of digits alone but exceeds the 32-bit limit of
  // 2147483647, so it must be refused and not wrapped to some other id.
  for (const char* key : {"", "B", "F", "Bx", "B7x", "b7", "B-7", "B 7", "B+7", "B99999999999",
                          "F12", "F12-", "F-345", "F12-345x", "f12-345", "X7", "F12_345"}) {
    SCOPED_TRACE(key);
    // Set to a non-null value in each round, so the null check shows that the refusal itself
    // cleared the pointer.
    stream = reinterpret_cast<CSTREAM_s*>(1);
    // Keys that begin with F are kept from the body call and those with B from the facet call; the
    // rest, the empty key among them, go to both.
    if (key[0] != 'F') {
      EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_open_xt_stream_from_key(part, key, 0, &stream));
      EXPECT_EQ(nullptr, stream);
    }
    if (key[0] != 'B') {
      data = reinterpret_cast<ZRIOP_facet_data_s*>(1);
      EXPECT_EQ(ZRIOP_err_bad_argument,
                ZRIOP_ask_facet_data_from_key(part, key, -1, -1, -1, -1, &data));
      EXPECT_EQ(nullptr, data);
    }
  }
  // Either form is refused by the other call.
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_open_xt_stream_from_key(part, "F12-345", 0, &stream));
  EXPECT_EQ(ZRIOP_err_bad_argument,
            ZRIOP_ask_facet_data_from_key(part, "B7", -1, -1, -1, -1, &data));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_open_xt_stream_from_key(part, nullptr, 0, &stream));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_open_xt_stream_from_key(part, "B7", 0, nullptr));
}

TEST_F(XmlPart, TimingAndLogMessages) {
  new_log();
  const int timer = ZRIOP_start_timing();
  ASSERT_GE(timer, 0);
  ASSERT_LT(timer, 65535);
  EXPECT_EQ(0, ZRIOP_stop_timing(timer, "the work"));
  // Deleted by the stop: a second stop finds no timer.
  EXPECT_NE(0, ZRIOP_stop_timing(timer, "again"));
  // The return value is the number of characters written, as with printf: "logged 2 times" is 14
  // and the newline makes 15.
  EXPECT_EQ(15, ZRIOP_log_message("%s %d times\n", "logged", 2));
  const std::string log = new_log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex("the work: elapsed CPU time [0-9]+\\.[0-9]{6}, elapsed realtime "
                      "[0-9]+\\.[0-9]{6}\n")))
      << log;
  EXPECT_EQ(std::string::npos, log.find("again")) << log;
  EXPECT_NE(std::string::npos, log.find("logged 2 times\n")) << log;
  // The interface's stop stops the storage manager, timers asked for or not.
  ZRIOP_exit_module();
  EXPECT_FALSE(SM__is_started());
}

}  // namespace
