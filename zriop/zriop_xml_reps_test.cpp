// Reference sets into representations: the generated solid and facetted forms, renaming, rings
// of alternatives, colours and items, on part records laid out by hand.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/hashtable/hashtable.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_parts_test_support.h"
#include "zriop/zriop_qb.h"
#include "zriop/zriop_xml_builder.h"
#include "zriop/zriop_xml_test_support.h"

namespace {

// A part record and a top description over it, made by hand.
class Reps : public zriop_parts_test::PartTest {
 protected:
  void SetUp() override {
    PartTest::SetUp();
    if (HasFatalFailure()) return;
    area_ = SM_create_area("reps", 2048);
    xp_.top = &xp_;
    xp_.area = &area_;
    xp_.part = &part_;
    xp_.filename = const_cast<char*>("hand.prt");
    colors_ = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.5, 0.5}, {1, 1, 0}};
  }
  void TearDown() override {
    SM_free_area(area_);
    MACH__checking_level = 0;
    ERROR_set_assertion_handler(nullptr);
    PartTest::TearDown();
  }

  int body(int id, short color, unsigned short extra = 0) {
    ZRIOP_solid_info_s r{};
    r.status = (short)(ZRIOP_SOLID_FLAG | extra);
    r.type = QB_CLASS_body;
    r.body = id;
    r.entity = 10 * id;
    r.color = color;
    if (extra & ZRIOP_FACET_FLAG) r.facet_partition = 100, r.facet_sub_file_id = (unsigned)(id + 1);
    return add(r);
  }
  int face(int id, int entity, short color) {
    ZRIOP_solid_info_s r{};
    r.status = ZRIOP_SOLID_FLAG;
    r.type = QB_CLASS_face;
    r.body = id;
    r.entity = entity;
    r.color = color;
    return add(r);
  }
  int facet_only(int partition, unsigned sub, short color) {
    ZRIOP_solid_info_s r{};
    r.status = ZRIOP_FACET_FLAG;
    r.facet_partition = partition;
    r.facet_sub_file_id = sub;
    r.color = color;
    return add(r);
  }
  int partition_body(int id) {
    ZRIOP_solid_info_s r{};
    r.status = ZRIOP_PARTITION_FLAG;
    r.type = QB_CLASS_body;
    r.body = id;
    r.color = 1;
    return add(r);
  }
  int add(const ZRIOP_solid_info_s& r) {
    solids_.push_back(r);
    return (int)solids_.size() - 1;
  }
  void face_colors(int body, std::vector<int> faces) {
    lists_.push_back(std::move(faces));
    solids_[(size_t)body].n_face_colors = (int)lists_.back().size();
    solids_[(size_t)body].face_color_indices = lists_.back().data();
  }
  // A named group of those body and facet records.
  void group(const char* name, std::vector<int> bodies, std::vector<int> facets) {
    ZRIOP_group_s g{};
    g.name = const_cast<char*>(name);
    g.layer = name != nullptr ? -1 : 3;
    g.is_named = true;
    lists_.push_back(std::move(bodies));
    g.n_bodies = (int)lists_.back().size();
    g.solid_info_indices = lists_.back().data();
    lists_.push_back(std::move(facets));
    g.n_facets = (int)lists_.back().size();
    g.facet_info_indices = lists_.back().data();
    groups_.push_back(g);
  }

  std::string reps() {
    part_.solid_info = solids_.data();
    part_.solid_info_count = (int)solids_.size();
    part_.colors = colors_.data();
    part_.n_colors = (int)colors_.size();
    part_.groups = groups_.data();
    part_.n_groups = (int)groups_.size();
    ZRIOP__make_xml_reps(&xp_);
    std::string out;
    for (int i = 0; i < xp_.n_reps; ++i) out += zriop_xml_test::rep(xp_.reps[i]);
    return out;
  }

  int area_ = 0;
  ZRIOP_part_s part_{};
  ZRIOP_xml_part_s xp_{};
  std::vector<ZRIOP_solid_info_s> solids_;
  std::vector<ZRIOP_color_s> colors_;
  std::vector<ZRIOP_group_s> groups_;
  std::deque<std::vector<int>> lists_;
};

TEST_F(Reps, EveryBodyFacettedGivesBothFormsInOneRing) {
  body(1, 1, ZRIOP_FACET_FLAG);
  body(2, 2, ZRIOP_FACET_FLAG);
  EXPECT_EQ(R"(  rep EntirePart -> __facetted_EntirePart
    colours 2: (1 0 0) (0 1 0)
    bodies: B1@hand.prt (1 0 0), B2@hand.prt (0 1 0)
    facets: F100-2@hand.prt (1 0 0), F100-3@hand.prt (0 1 0)
  rep __facetted_EntirePart -> __solid_EntirePart
    colours 2: (1 0 0) (0 1 0)
    facets: F100-2@hand.prt (1 0 0), F100-3@hand.prt (0 1 0)
  rep __solid_EntirePart -> EntirePart
    colours 2: (1 0 0) (0 1 0)
    bodies: B1@hand.prt (1 0 0), B2@hand.prt (0 1 0)
)",
            reps());
  // From any member, the alternatives visit the whole ring once.
  for (int start = 0; start < xp_.n_reps; ++start) {
    std::set<const ZRIOP_xml_rep_s*> seen;
    const ZRIOP_xml_rep_s* r = &xp_.reps[start];
    do {
      EXPECT_TRUE(seen.insert(r).second);
      r = r->alternative;
    } while (r != nullptr && r != &xp_.reps[start] && seen.size() < 10);
    EXPECT_EQ(3u, seen.size());
  }
}

TEST_F(Reps, NamedSetsRenameAGeneratedSetOrStayTwice) {
  const int b1 = body(1, 1, ZRIOP_FACET_FLAG), b2 = body(2, 1, ZRIOP_FACET_FLAG);
  // The bodies of the generated solid form, out of order: the set renames it.
  group("SOLIDS", {b2, b1}, {});
  // Two named sets of one content are both kept; the second finds the first one's facetted
  // form and joins its ring.
  group("THIRD", {b1}, {});
  group("AGAIN", {b1}, {});
  // A layer without a name is no reference set.
  group(nullptr, {b1}, {});
  EXPECT_EQ(R"(  rep EntirePart -> __facetted_EntirePart
    colours 1: (1 0 0)
    bodies: B1@hand.prt (1 0 0), B2@hand.prt (1 0 0)
    facets: F100-2@hand.prt (1 0 0), F100-3@hand.prt (1 0 0)
  rep __facetted_EntirePart -> SOLIDS
    colours 1: (1 0 0)
    facets: F100-2@hand.prt (1 0 0), F100-3@hand.prt (1 0 0)
  rep SOLIDS -> EntirePart
    colours 1: (1 0 0)
    bodies: B1@hand.prt (1 0 0), B2@hand.prt (1 0 0)
  rep THIRD -> __facetted_THIRD
    colours 1: (1 0 0)
    bodies: B1@hand.prt (1 0 0)
  rep __facetted_THIRD -> AGAIN
    colours 1: (1 0 0)
    facets: F100-2@hand.prt (1 0 0)
  rep AGAIN -> THIRD
    colours 1: (1 0 0)
    bodies: B1@hand.prt (1 0 0)
)",
            reps());
}

TEST_F(Reps, ColoursFacesFacetsAndPartitionBodies) {
  const int b1 = body(1, 5), b2 = body(2, 5);
  const int f = face(1, 11, 2);
  face(2, 21, 32767);
  face_colors(b1, {f});
  facet_only(12, 345, 3);
  partition_body(7);
  // Indices outside the colour table give no colour: a note, not a failure.
  body(3, 6);
  body(4, -2);
  // 32767 is no colour at all.
  body(5, 32767);
  (void)b2;
  EXPECT_EQ(R"(  rep EntirePart
    colours 3: (0 1 0) (0 0 1) (1 1 0)
    bodies: B1@hand.prt (1 1 0), B2@hand.prt (1 1 0), B3@hand.prt, B4@hand.prt, B5@hand.prt
    partition bodies: B7@hand.prt
    facets: F12-345@hand.prt (0 0 1)
    faces: B1@hand.prt (0 1 0) face 11
)",
            reps());
  // Two bodies of colour 5 share one record.
  EXPECT_EQ(xp_.reps[0].bodies[0].color, xp_.reps[0].bodies[1].color);
  EXPECT_EQ(0, xp_.reps[0].facets[0].is_kernel_body);
  EXPECT_EQ(1, xp_.reps[0].partition_bodies[0].is_kernel_body);
}

TEST_F(Reps, AFacetSetOfSolidBodiesGetsItsSolidForm) {
  const int b1 = body(1, 1, ZRIOP_FACET_FLAG);
  const int b2 = body(2, 1);
  const int loose = facet_only(100, 9, 1);
  // Bodies with a facet model each, named by their facets: a solid form is made, and no
  // facetted one (it has no bodies).
  group("BYFACET", {}, {b1});
  // A facet without a body: no solid form.
  group("LOOSE", {}, {loose});
  (void)b2;
  const std::string text = reps();
  EXPECT_NE(std::string::npos, text.find("  rep BYFACET -> __solid_BYFACET\n")) << text;
  EXPECT_NE(std::string::npos, text.find("  rep __solid_BYFACET -> BYFACET\n"
                                         "    colours 1: (1 0 0)\n"
                                         "    bodies: B1@hand.prt (1 0 0)\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("  rep LOOSE\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("__solid_LOOSE")) << text;
  EXPECT_EQ(std::string::npos, text.find("__facetted_BYFACET")) << text;
}

std::vector<std::string>* g_assertions = nullptr;
bool record_assertion(const char*, int, const char* text) {
  g_assertions->push_back(text);
  return false;
}

TEST_F(Reps, BadRecordsAreAssertionsWithCheckingOn) {
  const int f = face(1, 11, 1);
  const int b = body(2, 1);
  const int loose = facet_only(100, 9, 1);
  // A face and a facet record among the bodies, a body without a facet model among the facets.
  group("BAD", {f, loose}, {b});
  std::vector<std::string> texts;
  g_assertions = &texts;
  ERROR_set_assertion_handler(record_assertion);
  MACH__checking_level = 1;
  reps();
  MACH__checking_level = 0;
  g_assertions = nullptr;
  const std::vector<std::string> want = {"(solid_info->status & ZRIOP_SOLID_FLAG) != 0",
                                         "solid_info->type == QB_CLASS_body",
                                         "(solid_info->status & ZRIOP_FACET_FLAG) != 0"};
  for (const std::string& w : want) {
    bool found = false;
    for (const std::string& t : texts) found = found || t.find(w) != std::string::npos;
    EXPECT_TRUE(found) << w;
  }
  // Four in BAD, and three more in its generated solid form, which takes BAD's bodies too.
  EXPECT_EQ(7u, texts.size());
}

}  // namespace
