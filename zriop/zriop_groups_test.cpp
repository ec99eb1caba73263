// Bodies, groups, reference sets and attributes collected from parts of testkit/partdata.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_io.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_kit_test_support.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

class Groups : public zriop_parts_test::KitPartTest {
 protected:
  // Group names and, for each, its body indices.
  static std::vector<std::pair<std::string, std::vector<int>>> groups(ZRIOP_part_s* part) {
    std::vector<std::pair<std::string, std::vector<int>>> out;
    int n = -1;
    EXPECT_EQ(0, ZRIOP_ask_group_count(part, &n));
    for (int g = 0; g < n; ++g) {
      char name[64] = "?";
      EXPECT_EQ(0, ZRIOP_ask_group_name(part, g, name));
      int count = -1;
      EXPECT_EQ(0, ZRIOP_ask_group_body_count(part, g, &count));
      std::vector<int> bodies;
      for (int i = 0; i < count; ++i) {
        int b = -2;
        EXPECT_EQ(0, ZRIOP_ask_group_body_index(part, g, i, &b));
        bodies.push_back(b);
      }
      out.push_back({name, bodies});
    }
    return out;
  }
};

// A body with a face on each layer given, one body partition per body (type 10, id = body).
pd::Part bodies_on_layers(const std::vector<int16_t>& layers) {
  pd::Part p;
  int32_t entity = 1;
  for (size_t i = 0; i < layers.size(); ++i) {
    pd::Solid body;
    body.body_id = (int32_t)i + 1;
    body.entity = entity++;
    body.layer = layers[i];
    body.color = 1;
    p.solids.push_back(body);
    p.bodies.push_back({10, (int32_t)i + 1, "body"});
  }
  return p;
}

TEST_F(Groups, TheSamplePartsBodiesGroupsAndBox) {
  pd::Part p = pd::sample_part();
  p.bodies = {{10, 1, "one"}, {13, 2, "two"}};
  ZRIOP_part_s* part = open_part(p, "sample.prt");
  ASSERT_NE(nullptr, part);
  const long before = objects();
  int n = -1;
  ASSERT_EQ(0, ZRIOP_ask_body_count(part, &n));
  EXPECT_EQ(2, n);
  EXPECT_EQ(before, objects()) << "the collection's objects stay";
  char key[64];
  int type = -1;
  ASSERT_EQ(0, ZRIOP_ask_body_key(part, 0, key));
  EXPECT_STREQ("BODY1", key);
  ASSERT_EQ(0, ZRIOP_ask_body_type(part, 0, &type));
  EXPECT_EQ(2, type);
  ASSERT_EQ(0, ZRIOP_ask_body_key(part, 1, key));
  EXPECT_STREQ("SHEET2", key);
  ASSERT_EQ(0, ZRIOP_ask_body_type(part, 1, &type));
  EXPECT_EQ(1, type);
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP_ask_body_key(part, 2, key));
  EXPECT_STREQ("", key);
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP_ask_body_type(part, -1, &type));
  int index = -2;
  ASSERT_EQ(0, ZRIOP_ask_body_index_from_key(part, "SHEET2", &index));
  EXPECT_EQ(1, index);
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP_ask_body_index_from_key(part, "BODY9", &index));

  // Layers 1 and 5, then the reference set with both bodies.
  using G = std::vector<std::pair<std::string, std::vector<int>>>;
  G got = groups(part);
  ASSERT_EQ(3u, got.size());
  std::sort(got[2].second.begin(), got[2].second.end());  // a set's order is its own
  EXPECT_EQ((G{{"Layer 1", {0}}, {"Layer 5", {1}}, {"MODEL", {0, 1}}}), got);
  ASSERT_EQ(3, part->n_groups);
  EXPECT_EQ(-1, part->groups[2].layer);
  EXPECT_EQ(1, part->groups[2].n_facets);
  EXPECT_TRUE(part->groups[0].is_named);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_group_body_count(part, 3, &n));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_group_body_index(part, 0, 1, &n));

  // Face 11 has its body's colour 2, face 12 colour 4: only 12 is listed on the body.
  const ZRIOP_solid_info_s* body1 = nullptr;
  for (int i = 0; i < part->solid_info_count; ++i) {
    const ZRIOP_solid_info_s& r = part->solid_info[i];
    if (r.entity == 10) body1 = &r;
    if (r.entity == 11) {
      EXPECT_EQ(32767, r.color);
    }
    if (r.entity == 12) {
      EXPECT_EQ(4, r.color);
    }
    EXPECT_EQ(nullptr, r.object) << "a pointer into undone objects";
  }
  ASSERT_NE(nullptr, body1);
  ASSERT_EQ(1, body1->n_face_colors);
  EXPECT_EQ(12, part->solid_info[body1->face_color_indices[0]].entity);
  // The facetted model belongs to no body: a record of its own.
  const ZRIOP_solid_info_s& last = part->solid_info[part->solid_info_count - 1];
  EXPECT_EQ(ZRIOP_FACET_FLAG, last.status);
  EXPECT_EQ(2u, last.facet_sub_file_id);
  EXPECT_EQ(100, last.facet_partition);
  // Box of centre (1,2,3), half sizes 1, in millimetres.
  const double box[6] = {0, 1, 2, 2, 3, 4};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(box[i], part->bounding_box[i]) << i;
  int drawings = -1;
  EXPECT_EQ(0, ZRIOP_ask_int_property(part, 2, &drawings));
  EXPECT_EQ(0, drawings);
}

// A part whose solids were saved under the older solid schema gives the records, groups and
// body keys of its current-schema twin.
TEST_F(Groups, SolidsOfTheOlderSchemaCollectAsTheirTwin) {
  struct Collected {
    std::vector<std::string> records;
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    std::vector<std::string> keys;
  };
  auto collect = [&](bool old, const std::string& leaf) {
    pd::Part p = pd::sample_part();
    p.bodies = {{10, 1, "one"}, {13, 2, "two"}};
    p.old_solids = old;
    Collected c;
    ZRIOP_part_s* part = open_part(p, leaf);
    EXPECT_NE(nullptr, part);
    if (part == nullptr) return c;
    int n = -1;
    EXPECT_EQ(0, ZRIOP_ask_body_count(part, &n));
    for (int b = 0; b < n; ++b) {
      char key[64] = "?";
      EXPECT_EQ(0, ZRIOP_ask_body_key(part, b, key));
      c.keys.push_back(key);
    }
    for (int i = 0; i < part->solid_info_count; ++i) {
      const ZRIOP_solid_info_s& r = part->solid_info[i];
      std::string line = std::to_string(r.status) + " body " + std::to_string(r.body) +
                         " entity " + std::to_string(r.entity) + " type " +
                         std::to_string(r.type) + " colour " + std::to_string(r.color) +
                         " layer " + std::to_string(r.layer) + " faces";
      for (int f = 0; f < r.n_face_colors; ++f)
        line += " " + std::to_string(part->solid_info[r.face_color_indices[f]].entity);
      line += " facet " + std::to_string(r.facet_sub_file_id) + "/" +
              std::to_string(r.facet_partition);
      c.records.push_back(line);
    }
    c.groups = groups(part);
    for (auto& g : c.groups) std::sort(g.second.begin(), g.second.end());
    return c;
  };
  const Collected current = collect(false, "current.prt");
  const Collected old = collect(true, "old.prt");
  ASSERT_EQ(5u, current.records.size()) << "two bodies, two faces, the facetted model";
  EXPECT_EQ(current.records, old.records);
  EXPECT_EQ(current.groups, old.groups);
  EXPECT_EQ((std::vector<std::string>{"BODY1", "SHEET2"}), old.keys);
}

TEST_F(Groups, DrawingsPropertyFromChain62AndInchBoxes) {
  pd::Part p = pd::sample_part();
  p.drawings = true;
  p.units = 1;
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  int drawings = -1;
  ASSERT_EQ(0, ZRIOP_ask_int_property(part, 2, &drawings));
  EXPECT_EQ(1, drawings);
  // The box's numbers are the same; its units are the part's (inches).
  const double box[6] = {0, 1, 2, 2, 3, 4};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(box[i], part->bounding_box[i]) << i;
}

// The units that the collection asks for on its own are no call of the host's.
TEST_F(Groups, TheCollectionsInnerCallsWriteNoJournalLines) {
  const std::string path = dir_.path("j.prt");
  pf::write_file(path, pd::part_bytes(pd::sample_part()));
  const std::string text = journalled([&] {
    ZRIOP_part_s* part = open(path);
    ASSERT_NE(nullptr, part);
    int n = -1;
    EXPECT_EQ(0, ZRIOP_ask_body_count(part, &n));
    ZRIOP_close_part(part);
  });
  EXPECT_NE(std::string::npos, text.find("ZRIOP_ask_body_count")) << text;
  EXPECT_EQ(std::string::npos, text.find("ZRIOP_ask_int_property")) << text;
  EXPECT_EQ(std::string::npos, text.find("ZRIOP_stream_create")) << text;
}

// Freeing the attributes is not journalled; asking for them is.
TEST_F(Groups, FreeingAttributesWritesNoJournalLine) {
  const std::string path = dir_.path("j.prt");
  pf::write_file(path, pd::part_bytes(pd::sample_part()));
  const std::string text = journalled([&] {
    ZRIOP_part_s* part = open(path);
    ASSERT_NE(nullptr, part);
    ZRIOP_attribute_s* a = nullptr;
    int n = -1;
    EXPECT_EQ(0, ZRIOP_ask_zr_attributes(part, &a, &n));
    EXPECT_EQ(0, ZRIOP_free_zr_attributes(a, n));
    ZRIOP_close_part(part);
  });
  EXPECT_NE(std::string::npos, text.find("ZRIOP_ask_zr_attributes")) << text;
  EXPECT_EQ(std::string::npos, text.find("ZRIOP_free_zr_attributes")) << text;
}

TEST_F(Groups, LayersOption4AndUnreportedBodies) {
  struct Case {
    std::vector<int16_t> layers;
    bool all;
    int bodies;
    std::vector<std::string> names;
    int index_of_body2;  // from its key
  };
  const Case cases[] = {
      {{0, 300}, false, 0, {}, -1},
      {{0, 300}, true, 2, {}, 1},
      {{7, 0}, false, 1, {"Layer 7"}, -1},
      {{256, 1, 256}, false, 3, {"Layer 1", "Layer 256"}, 1},
  };
  int k = 0;
  for (const Case& c : cases) {
    ZRIOP_part_s* part = open_part(bodies_on_layers(c.layers), "l" + std::to_string(k++) + ".prt");
    ASSERT_NE(nullptr, part);
    if (c.all) {
      ASSERT_EQ(0, ZRIOP_set_options(part, part->options | ZRIOP_option_all_partitions));
    }
    int n = -1;
    ASSERT_EQ(0, ZRIOP_ask_body_count(part, &n));
    EXPECT_EQ(c.bodies, n) << k;
    std::vector<std::string> names;
    for (auto& g : groups(part)) names.push_back(g.first);
    EXPECT_EQ(c.names, names) << k;
    int index = -2;
    EXPECT_EQ(0, ZRIOP_ask_body_index_from_key(part, "BODY2", &index));
    EXPECT_EQ(c.index_of_body2, index) << k;
  }
}

// A colour definition that cannot be read fails the query and keeps no colour table: open,
// query and close cycles leave no persistent block behind, as a colour table that is itself
// damaged (its area chain loops, so no table is made) leaves none.
TEST_F(Groups, AnUnreadableColourDefinitionLeavesNoTable) {
  pd::Part p = pd::sample_part();
  p.colors = std::vector<std::optional<pd::Rgb>>{pd::Rgb{1, 0, 0}};
  testkit::omfile::File f = pd::object_file(p);
  int32_t first = 0;
  bool found = false;
  for (const auto& c : f.classes) {
    if (c.name == "CLRDEF") {
      found = true;
      break;
    }
    first += c.count;
  }
  ASSERT_TRUE(found);
  f.offsets[first] = 0x7FFFFFF0;
  const std::string unreadable = write(pd::part_file(p, f.finish()), "clrdef.prt");
  pd::Part looping = pd::sample_part();
  looping.area_loop = true;
  const std::string damaged = write(pd::part_file(looping), "loop.prt");
  for (const std::string& file : {unreadable, damaged}) {
    SCOPED_TRACE(file);
    auto cycle = [&] {
      ZRIOP_part_s* part = open(file);
      ASSERT_NE(nullptr, part);
      int n = -1;
      EXPECT_NE(0, ZRIOP_ask_body_count(part, &n));
      EXPECT_EQ(0, ZRIOP_close_part(part));
    };
    cycle();
    const uint64_t before = testkit::live_blocks(SM_persistent_area);
    for (int k = 0; k < 5; ++k) cycle();
    EXPECT_EQ(before, testkit::live_blocks(SM_persistent_area));
  }
}

// A long name is cut to 63 bytes at most, never inside a UTF-8 character; a name of other
// bytes is cut at 63 bytes as it stands.
TEST_F(Groups, LongNamesAreCutBetweenCharacters) {
  std::string e40, x70;
  for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
  x70.assign(70, 'x');
  const std::string mixed = std::string(62, 'a') + "\xE2\x82\xAC";
  const std::string raw = std::string(62, 'a') + "\x80\x80";
  const struct {
    std::string name, want;
  } cases[] = {{e40, e40.substr(0, 62)},
               {x70, x70.substr(0, 63)},
               {mixed, mixed.substr(0, 62)},
               {raw, raw.substr(0, 63)}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(k);
    pd::Part p = bodies_on_layers({7});
    pd::RefSet set;
    set.name = c.name;
    set.members = {{pd::Member::Kind::solid, 0}};
    p.refsets = {set};
    ZRIOP_part_s* part = open_part(p, "n" + std::to_string(k++) + ".prt");
    ASSERT_NE(nullptr, part);
    char name[64];
    std::memset(name, '?', sizeof name);
    ASSERT_EQ(0, ZRIOP_ask_group_name(part, 1, name));
    EXPECT_EQ(c.want, std::string(name));
  }
}

// A member whose body partition is in the file but is no reported body (entity subtype 1) is
// body index -1 with success, in a layer group and in a reference set alike.
TEST_F(Groups, AGroupMemberOnAnUnreportedBodyPartition) {
  pd::Part p = bodies_on_layers({7, 7});
  p.solids[1].subtype = 1;
  pd::RefSet set;
  set.name = "BOTH";
  set.members = {{pd::Member::Kind::solid, 0}, {pd::Member::Kind::solid, 1}};
  p.refsets = {set};
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  int index = -2;
  ASSERT_EQ(0, ZRIOP_ask_body_index_from_key(part, "BODY2", &index));
  ASSERT_EQ(-1, index);
  const auto got = groups(part);
  ASSERT_EQ(2u, got.size());
  for (auto [name, bodies] : got) {
    SCOPED_TRACE(name);
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(std::vector<int>({-1, 0}), bodies);
  }
}

// A solid on a layer whose body partition the file lacks: the group still lists the member, and
// asking for it gives the damaged-data code, not a body index of -1 with success.
TEST_F(Groups, AGroupMemberWithoutItsBodyPartition) {
  pd::Part p = bodies_on_layers({7, 7, 7});
  p.bodies.erase(p.bodies.begin() + 1);
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  int n = -1;
  ASSERT_EQ(0, ZRIOP_ask_body_count(part, &n));
  EXPECT_EQ(2, n);
  ASSERT_EQ(0, ZRIOP_ask_group_body_count(part, 0, &n));
  ASSERT_EQ(3, n);
  const int expected[][2] = {{0, 0}, {580044, -2}, {0, 1}};
  for (int i = 0; i < 3; ++i) {
    int body = -2;
    EXPECT_EQ(expected[i][0], ZRIOP_ask_group_body_index(part, 0, i, &body)) << i;
    EXPECT_EQ(expected[i][1], body) << i;
  }
}

// A part opened, asked everything and closed, again and again, leaves the session as it found
// it: every block, object, tag and tag file its open and queries made goes with its close.
TEST_F(Groups, OpenQueryAndCloseLeaveNothingBehind) {
  pd::Part p = pd::sample_part();
  p.bodies = {{10, 1, "one"}, {13, 2, "two"}};
  pf::write_file(dir_.path("sample.prt"), pd::part_bytes(p));
  pf::write_file(dir_.path("hundred.prt"),
                 pd::part_bytes(bodies_on_layers(std::vector<int16_t>(100, 3))));
  auto cycle = [&](const std::string& leaf) {
    const std::string path = dir_.path(leaf);
    ZRIOP_part_s* part = nullptr;
    ASSERT_EQ(0, ZRIOP_open_part(path.c_str(), &part));
    int value = -1;
    EXPECT_EQ(0, ZRIOP_ask_int_property(part, 2, &value));
    int n = -1;
    EXPECT_EQ(0, ZRIOP_ask_body_count(part, &n));
    for (int b = 0; b < n; ++b) {
      char key[64];
      int type = -1, index = -1;
      EXPECT_EQ(0, ZRIOP_ask_body_key(part, b, key));
      EXPECT_EQ(0, ZRIOP_ask_body_type(part, b, &type));
      EXPECT_EQ(0, ZRIOP_ask_body_index_from_key(part, key, &index));
    }
    groups(part);
    ZRIOP_attribute_s* attributes = nullptr;
    EXPECT_EQ(0, ZRIOP_ask_zr_attributes(part, &attributes, &n));
    EXPECT_EQ(0, ZRIOP_free_zr_attributes(attributes, n));
    EXPECT_EQ(0, ZRIOP_close_part(part));
  };
  // The first cycle starts what the reader keeps for the session (schemas, classes, ids).
  for (const char* leaf : {"sample.prt", "hundred.prt"}) {
    SCOPED_TRACE(leaf);
    cycle(leaf);
    const zriop_parts_test::Held before = zriop_parts_test::held();
    for (int i = 0; i < 5; ++i) cycle(leaf);
    EXPECT_EQ(before, zriop_parts_test::held());
  }
}

TEST_F(Groups, AFaceOfABodyWithoutKernelTagTakesItsBodysColour) {
  pd::Part p = bodies_on_layers({1});
  p.solids[0].entity_type = 0;  // the body has no record
  pd::Solid face;
  face.face = true;
  face.owner = 0;
  face.entity = 9;
  face.color = 3;
  p.solids.push_back(face);
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  int n = -1;
  ASSERT_EQ(0, ZRIOP_ask_body_count(part, &n));
  ASSERT_EQ(1, part->solid_info_count);
  EXPECT_EQ(32767, part->solid_info[0].color);
  EXPECT_EQ(0, part->solid_info[0].n_face_colors);
}

TEST_F(Groups, LoopingChainsEndAs580044) {
  struct Case {
    const char* what;
    std::function<void(pd::Part&)> damage;
  };
  const Case cases[] = {
      {"reference-set chain", [](pd::Part& p) {
         p.refsets = {pd::RefSet{}, pd::RefSet{}, pd::RefSet{}};
         p.chain_loop = {{pd::kRefsetChain, 1}};
       }},
      {"facet chain", [](pd::Part& p) {
         p.facets = {pd::Facet{}, pd::Facet{}, pd::Facet{}};
         p.facet_partitions = {{100, 2}};
         p.chain_loop = {{pd::kFacetChain, 1}};
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    pd::Part p = pd::sample_part();
    c.damage(p);
    ZRIOP_part_s* part = open_part(p, "loop" + std::to_string(k++) + ".prt");
    ASSERT_NE(nullptr, part);
    const long before = objects();
    int n = -1;
    // The failure comes after the face records and the layer groups were made: all of it goes.
    EXPECT_EQ(580044, ZRIOP_ask_group_count(part, &n)) << c.what;
    EXPECT_EQ(before, objects()) << c.what;
    EXPECT_EQ(0, part->solid_info_count) << c.what;
    EXPECT_EQ(0, part->n_groups) << c.what;
    EXPECT_EQ(nullptr, part->rm_part) << c.what;
    EXPECT_FALSE(part->collected) << c.what;
    for (int i = 0; i < part->n_partitions; ++i) EXPECT_EQ(0, part->partition_flags[i]) << c.what;
    // Again: the same failure, nothing appended twice.
    EXPECT_EQ(580044, ZRIOP_ask_body_count(part, &n)) << c.what;
    EXPECT_EQ(0, part->solid_info_count) << c.what;
  }
}

TEST_F(Groups, AFacetTopologyInAPartitionTheFileLacks) {
  pd::Part p = pd::sample_part();
  p.facets[0].partition = 555;  // the part's only facet partition has id 100
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  const long before = objects();
  int n = -1;
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP_ask_group_count(part, &n));
  EXPECT_EQ(before, objects());
  EXPECT_EQ(0, part->solid_info_count);
}

// The facet partition is found from the name of the topology's tag file: a name without a
// blank, or without digits after its last blank, is an internal error of the collection, which
// leaves nothing behind.
TEST_F(Groups, FacetTagFileNamesWithoutAPartitionId) {
  const struct {
    const char* revision;
    const char* message;
  } cases[] = {
      {"", "bad tag file name \"sample.prt\""},
      {"Fxyz", "can't search for fixed id partitions by file id"},
  };
  auto system_log = [] {
    const char* log = ERROR_ask_system_log();
    return log != nullptr ? testkit::slurp(log) : std::string();
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    pd::Part p = pd::sample_part();
    p.facets[0].file_revision = c.revision;
    ZRIOP_part_s* part = open_part(p, "name" + std::to_string(k++) + ".prt");
    ASSERT_NE(nullptr, part);
    const long before = objects();
    const size_t logged = system_log().size();
    int n = -1;
    EXPECT_EQ(ERROR_code_internal, ZRIOP_ask_group_count(part, &n));
    const std::string log = system_log().substr(logged);
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    EXPECT_EQ(before, objects());
    EXPECT_EQ(0, part->solid_info_count);
    EXPECT_FALSE(part->collected);
  }
}

// A reference set naming a body that carries no kernel tag: the body has no record, which is
// an internal error of the collection, and the record is left as it was.
TEST_F(Groups, AReferenceSetMemberWithoutARecord) {
  pd::Part p = pd::sample_part();
  p.solids[3].entity_type = 0;  // body 2, a member of the set
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  const long before = objects();
  int n = -1;
  EXPECT_EQ(ERROR_code_internal, ZRIOP_ask_group_count(part, &n));
  EXPECT_EQ(before, objects());
  EXPECT_EQ(0, part->solid_info_count);
  EXPECT_EQ(0, part->n_groups);
  EXPECT_FALSE(part->collected);
}

TEST_F(Groups, FaceColoursGrowBeyondTheBodysFaceSet) {
  pd::Part p = bodies_on_layers({1});
  for (int i = 0; i < 40; ++i) {
    pd::Solid face;
    face.face = true;
    face.owner = 0;
    face.entity = 100 + i;
    face.color = 5;
    face.in_face_set = i < 2;
    p.solids.push_back(face);
  }
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  int n = -1;
  ASSERT_EQ(0, ZRIOP_ask_body_count(part, &n));
  ASSERT_EQ(1, n);
  const ZRIOP_solid_info_s* body = nullptr;
  for (int i = 0; i < part->solid_info_count; ++i)
    if (part->solid_info[i].type == 5006) body = &part->solid_info[i];
  ASSERT_NE(nullptr, body);
  ASSERT_EQ(40, body->n_face_colors);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(5004, part->solid_info[body->face_color_indices[i]].type);
}

// A title or value that is no UTF-8 is damaged data: at checking level 1, where the text
// module refuses to count it, none of the attributes is handed out and nothing of the read stays.
TEST_F(Groups, AttributeTextsThatAreNoUtf8AreDamagedData) {
  const int saved = MACH__checking_level;
  int k = 0;
  for (const char* bad : {"\xff", "st\xc3", "\xc0\x80", "\xe2\x82"}) {
    SCOPED_TRACE(k);
    pd::Part p = pd::sample_part();
    p.attributes = std::vector<pd::Attribute>{{"MATERIAL", "steel"}, {"MASS", bad}};
    ZRIOP_part_s* part = open_part(p, "bad" + std::to_string(k++) + ".prt");
    ASSERT_NE(nullptr, part);
    MACH__checking_level = 1;
    ZRIOP_attribute_s* attributes = nullptr;
    int n = -1;
    const long before = objects();
    EXPECT_EQ(580044, ZRIOP_ask_zr_attributes(part, &attributes, &n));
    MACH__checking_level = saved;
    EXPECT_EQ(nullptr, attributes);
    EXPECT_EQ(0, n);
    EXPECT_EQ(before, objects());
  }
}

// The records, groups and colours stay where the collection left them until the part is
// closed: a host that keeps a colour's or a record's address reads the same values after the
// attributes were asked. Run in a child that exits 0 only when every read answers so.
TEST_F(Groups, AttributesLeaveTheKeptColoursAndRecordsInPlace) {
  const pd::Part p = pd::sample_part();
  ASSERT_TRUE(p.colors.has_value() && p.colors->size() > 1);
  EXPECT_EXIT(
      {
        ZRIOP_part_s* part = open_part(p);
        int bodies = -1;
        bool ok = part != nullptr && ZRIOP_ask_body_count(part, &bodies) == 0 &&
                  part->n_colors > 1 && part->solid_info_count > 0;
        if (!ok) std::exit(2);
        const ZRIOP_color_s* c = part->colors;
        const ZRIOP_color_s colour = c[1];
        const int n_colors = part->n_colors;
        const ZRIOP_solid_info_s* r = part->solid_info;
        const int records = part->solid_info_count;
        const int room = part->max_solid_info_count;
        const ZRIOP_solid_info_s last = r[records - 1];
        ZRIOP_attribute_s* a = nullptr;
        int n = -1;
        ok = ZRIOP_ask_zr_attributes(part, &a, &n) == 0;
        ok = ok && part->colors == c && part->n_colors == n_colors && part->solid_info == r &&
             part->solid_info_count == records && part->max_solid_info_count == room;
        ok = ok && c[1].red == colour.red && c[1].green == colour.green &&
             c[1].blue == colour.blue;
        ok = ok && r[records - 1].body == last.body && r[records - 1].entity == last.entity &&
             r[records - 1].color == last.color;
        ok = ok && ZRIOP_free_zr_attributes(a, n) == 0 && ZRIOP_close_part(part) == 0;
        std::fflush(stderr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Groups, AttributesAsCodePointsUnderAMarkOfTheirOwn) {
  pd::Part p = pd::sample_part();
  const std::vector<pd::Attribute> texts = {{"MATERIAL", "steel"}, {"Größe", "ø 3 €"},
                                            {"", "日本"}};
  p.attributes = texts;
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  ZRIOP_attribute_s* attributes = nullptr;
  int n = -1;
  ASSERT_EQ(0, ZRIOP_ask_zr_attributes(part, &attributes, &n));
  const int records = part->solid_info_count;
  const long before = objects();
  ASSERT_EQ(0, ZRIOP_ask_zr_attributes(part, &attributes, &n));
  EXPECT_EQ(before, objects());
  EXPECT_EQ(records, part->solid_info_count) << "the read for the attributes appended records";
  ASSERT_EQ(3, n);
  // The code points as python3 gives them.
  auto python = [](const std::string& s) {
    const std::string cmd = "/usr/bin/python3 -c \"import sys; print(' '.join(str(ord(c)) for c in "
                            "bytes.fromhex(sys.argv[1]).decode()))\" ";
    std::string hex;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    FILE* f = popen((cmd + (hex.empty() ? "''" : hex)).c_str(), "r");
    std::string out;
    char buf[256];
    while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) out += buf;
    if (f != nullptr) pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  auto ours = [](const uint32_t* a, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::to_string(a[i]);
    return out;
  };
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(python(texts[(size_t)i].title), ours(attributes[i].title, attributes[i].n_title));
    EXPECT_EQ(python(texts[(size_t)i].value), ours(attributes[i].value, attributes[i].n_value));
  }
  EXPECT_EQ(0, ZRIOP_free_zr_attributes(attributes, n));

  // A part without attributes: none, status 0; one linked directly: one.
  pd::Part none = pd::sample_part();
  none.attributes.reset();
  ZRIOP_part_s* bare = open_part(none, "bare.prt");
  ASSERT_EQ(0, ZRIOP_ask_zr_attributes(bare, &attributes, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, attributes);
  pd::Part one = pd::sample_part();
  one.attributes = std::vector<pd::Attribute>{{"A", "b"}};
  one.attributes_one_link = true;
  ZRIOP_part_s* single = open_part(one, "one.prt");
  ASSERT_EQ(0, ZRIOP_ask_zr_attributes(single, &attributes, &n));
  ASSERT_EQ(1, n);
  EXPECT_EQ(1, attributes[0].n_title);
  EXPECT_EQ('A', (int)attributes[0].title[0]);
  EXPECT_EQ(0, ZRIOP_free_zr_attributes(attributes, n));

  // A part that keeps its read data answers from the objects it holds, reading nothing again.
  ZRIOP_part_s* kept = open_part(p, "kept.prt");
  ZRIOP__set_keep_read_data(kept, true);
  ASSERT_EQ(0, ZRIOP_ask_zr_attributes(kept, &attributes, &n));
  EXPECT_EQ(0, ZRIOP_free_zr_attributes(attributes, n));
  EXPECT_NE(nullptr, kept->rm_part);
  const long held = objects();
  const int kept_records = kept->solid_info_count;
  ASSERT_EQ(0, ZRIOP_ask_zr_attributes(kept, &attributes, &n));
  EXPECT_EQ(3, n);
  EXPECT_EQ(held, objects());
  EXPECT_EQ(kept_records, kept->solid_info_count);
  EXPECT_EQ(0, ZRIOP_free_zr_attributes(attributes, n));
}

TEST_F(Groups, RandomPartsEndWithDocumentedCodesAndNoObjectsLeft) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    ZRIOP_part_s* part = open_part(pd::random_part(seed), "r" + std::to_string(seed) + ".prt");
    ASSERT_NE(nullptr, part);
    const long before = objects();
    int n = 0, g = 0;
    const int status = ZRIOP_ask_body_count(part, &n);
    EXPECT_TRUE(status == 0 || status == 580044 || status == ZRIOP_err_no_such_body) << seed << " " << status;
    const int again = ZRIOP_ask_group_count(part, &g);
    EXPECT_TRUE(again == 0 || again == 580044 || again == ZRIOP_err_no_such_body) << seed << " " << again;
    ZRIOP_attribute_s* a = nullptr;
    int na = 0;
    if (ZRIOP_ask_zr_attributes(part, &a, &na) == 0) ZRIOP_free_zr_attributes(a, na);
    EXPECT_EQ(before, objects()) << seed;
    if (status == 0)
      for (int i = 0; i < g; ++i) {
        int count = 0;
        EXPECT_EQ(0, ZRIOP_ask_group_body_count(part, i, &count));
      }
  }
}

}  // namespace
