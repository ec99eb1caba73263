// Reading a part's object data under undo marks: what the read copies into the part record, and
// what the undo takes away again. The parts and schemas come from testkit/partdata.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <set>
#include <tuple>

#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/refs/om_ref_handlers.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/tag/tag.h"
#include "testkit/partdata/compound.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_kit_test_support.h"
#include "testkit/om/world_summary.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

// A test built on this fixture takes world() before it sets a mark and again after the undo. Equal
// texts mean that the read left no object and no tag file behind.
class ObjectData : public zriop_parts_test::KitPartTest {
 protected:
  // Objects alive and the tag files with their tag counts.
  static std::string world() {
    return testkit::om::world_summary();
  }
};

// What a read replaces while it runs.
struct Settings {
  // The object manager's file functions, reference handlers and filing functions are plain
  // pointers, so two snapshots can be compared without calling anything.
  OM_io_functions_s io{};
  OM_ref_handlers_s handlers{};
  OM_filing_write_fn_t write = nullptr;
  OM_filing_read_fn_t read = nullptr;
  std::vector<int> ids;

  static Settings now() {
    Settings s;
    OM_ask_io_functions(&s.io.open, &s.io.read, &s.io.write, &s.io.close, &s.io.seek);
    OM_ask_ref_handlers(&s.handlers);
    // Filing functions are asked for by type; the snapshot covers those of type 17, not those of
    // other types.
    OM_ask_filing_fns_of_type(17, &s.write, &s.read);
    // A copy, because ZRIOP__part_ids is live: a later read fills in ids, and a pointer to the
    // array would make every comparison equal.
    s.ids.assign(ZRIOP__part_ids, ZRIOP__part_ids + ZRIOP__ID_COUNT);
    return s;
  }
  // The functions; the ids are compared on their own.
  bool operator==(const Settings& o) const {
    // The ids stay out of this comparison because a successful read may look up new ones and keep
    // them until the undo, while the functions must be back as soon as the read returns.
    return io.open == o.io.open && io.read == o.io.read && io.write == o.io.write &&
           io.close == o.io.close && io.seek == o.io.seek &&
           std::memcmp(&handlers, &o.handlers, sizeof handlers) == 0 && write == o.write &&
           read == o.read;
  }
};

TEST_F(ObjectData, ReadsTheSamplePartAndUndoesIt) {
  ZRIOP_part_s* part = open_part(pd::sample_part());
  ASSERT_NE(nullptr, part);
  // Taken after the part is opened, so whatever opening it creates is on both sides of the
  // comparison after the undo.
  const std::string before = world();
  const Settings settings = Settings::now();
  // The mark has to come before the read, since an undo removes what was read after its mark.
  const int mark = ZRIOP__set_mark();
  ASSERT_EQ(0, ZRIOP__read_rm(part));
  EXPECT_NE(nullptr, part->rm_part);
  // The summary must change here; otherwise finding it equal after the undo would prove nothing.
  EXPECT_NE(before, world());
  // The save audit walk skips its first entry and takes the next with a time.
  EXPECT_EQ(1700000000, part->last_save_time);
  // A fatal check, since the lines below index the array up to element 4.
  ASSERT_EQ(5, part->n_colors);
  EXPECT_EQ(1.0, part->colors[1].red);
  EXPECT_EQ(0.0, part->colors[1].green);
  EXPECT_EQ(0.5, part->colors[4].blue);
  EXPECT_FALSE(part->has_drawings);
  // One record per kernel tag, bodies and faces, each with its object.
  ASSERT_EQ(4, part->solid_info_count);
  // A multiset makes the order of the records irrelevant but still counts duplicates, so a tag
  // recorded twice fails the comparison.
  std::multiset<std::tuple<int, int, int>> got;
  for (int i = 0; i < part->solid_info_count; ++i) {
    const ZRIOP_solid_info_s& r = part->solid_info[i];
    // Compared as a whole rather than masked: a record that also had the facet bit (2) or the
    // partition bit (8) would hold 3 or 9 and fail.
    EXPECT_EQ(ZRIOP_SOLID_FLAG, r.status);
    EXPECT_NE(nullptr, r.object);
    got.insert({r.body, r.entity, r.type});
  }
  // Each tuple is body, entity, type. Body 1 gives three records, one of type 5006 and two of type
  // 5004, and body 2 gives one, which makes the four counted above.
  EXPECT_EQ((std::multiset<std::tuple<int, int, int>>{
                {1, 10, 5006}, {1, 11, 5004}, {1, 12, 5004}, {2, 20, 5006}}),
            got);
  // Checked before the undo, so that it is the read itself that is shown to put the functions
  // back.
  EXPECT_TRUE(Settings::now() == settings) << "the read left its functions installed";
  EXPECT_EQ(0, ZRIOP__undo(mark));
  EXPECT_EQ(before, world());
  EXPECT_TRUE(Settings::now() == settings);
  EXPECT_EQ(settings.ids, Settings::now().ids);
}

// Small parts, one point each: what the read copies out of them.
TEST_F(ObjectData, WhatTheReadCopiesOut) {
  // change edits a fresh sample part before its file is written; check sees the part record after
  // the read and before the undo, while the objects still exist.
  struct Case {
    const char* name;
    std::function<void(pd::Part&)> change;
    std::function<void(const ZRIOP_part_s&)> check;
  };
  const pd::Rgb red{1, 0, 0};
  const Case cases[] = {
      {"a kernel tag of entity type 0 makes no record",
       [](pd::Part& p) {
         p.solids = {pd::Solid{}, pd::Solid{}};
         // Of the two solids only the first keeps a type, so the count must be 1 and not 2.
         p.solids[1].entity_type = 0;
         p.refsets.clear();
         p.facets.clear();
       },
       [](const ZRIOP_part_s& r) { EXPECT_EQ(1, r.solid_info_count); }},
      {"no colour table, no colours", [](pd::Part& p) { p.colors.reset(); },
       [](const ZRIOP_part_s& r) {
         EXPECT_EQ(0, r.n_colors);
         EXPECT_EQ(nullptr, r.colors);
       }},
      {"an empty colour table", [](pd::Part& p) { p.colors.emplace(); },
       [](const ZRIOP_part_s& r) { EXPECT_EQ(0, r.n_colors); }},
      {"a null colour definition keeps its place, black",
       [&](pd::Part& p) {
         // The null entry comes first: if it were dropped, red would move to index 0 and the count
         // would be 1.
         p.colors = std::vector<std::optional<pd::Rgb>>{std::nullopt, red};
       },
       [](const ZRIOP_part_s& r) {
         ASSERT_EQ(2, r.n_colors);
         EXPECT_EQ(0.0, r.colors[0].red);
         EXPECT_EQ(1.0, r.colors[1].red);
       }},
      // Definitions read together, with the null ones among them passed over.
      {"null colour definitions between others keep their places",
       [&](pd::Part& p) {
         // Nulls stand at 1 and 3. Dropping them would leave three colours and bring green to
         // index 1; keeping them leaves green at 2 and blue at 4.
         p.colors = std::vector<std::optional<pd::Rgb>>{red, std::nullopt, pd::Rgb{0, 1, 0},
                                                        std::nullopt, pd::Rgb{0, 0, 0.5}};
       },
       [](const ZRIOP_part_s& r) {
         ASSERT_EQ(5, r.n_colors);
         EXPECT_EQ(1.0, r.colors[0].red);
         EXPECT_EQ(0.0, r.colors[1].red + r.colors[1].green + r.colors[1].blue);
         EXPECT_EQ(1.0, r.colors[2].green);
         EXPECT_EQ(0.0, r.colors[3].red + r.colors[3].green + r.colors[3].blue);
         EXPECT_EQ(0.5, r.colors[4].blue);
         EXPECT_EQ(0.0, r.colors[4].red);
       }},
      // The reader adds an entry of its own, newest: the walk passes over it.
      {"without saves of the file there is no save time", [](pd::Part& p) { p.saves.clear(); },
       [](const ZRIOP_part_s& r) { EXPECT_EQ(0, r.last_save_time); }},
      {"one save gives its time", [](pd::Part& p) { p.saves.resize(1); },
       [](const ZRIOP_part_s& r) { EXPECT_EQ(1700000000, r.last_save_time); }},
      {"saves of time 0 are passed over",
       [](pd::Part& p) {
         // Only the second save has a time, so a result of 0 would mean that the walk had stopped
         // at the entry without one.
         p.saves.resize(2);
         p.saves[0].save_time = 0;
         p.saves[1].save_time = 1500000000;
       },
       [](const ZRIOP_part_s& r) { EXPECT_EQ(1500000000, r.last_save_time); }},
      {"an entity in chain 62 means drawings", [](pd::Part& p) { p.drawings = true; },
       [](const ZRIOP_part_s& r) { EXPECT_TRUE(r.has_drawings); }},
      {"chains shorter than 62 hold no drawings",
       [](pd::Part& p) {
         // With 30 chains the colour chain 28 is still inside the array, hence the five colours
         // below, while chain 62 lies beyond it and counts as empty. The reference sets (chain 64)
         // and facets (chain 139) would have no place either, so they are taken out.
         p.n_chains = 30;
         p.facets.clear();
         p.refsets.clear();
         p.box.reset();
         p.attributes.reset();
       },
       [](const ZRIOP_part_s& r) {
         EXPECT_FALSE(r.has_drawings);
         EXPECT_EQ(5, r.n_colors);
       }},
      {"reference sets of the older schema read", [](pd::Part& p) { p.old_refsets = true; },
       [](const ZRIOP_part_s& r) { EXPECT_EQ(4, r.solid_info_count); }},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so the change of one case does not carry into the next.
    pd::Part p = pd::sample_part();
    c.change(p);
    // The parts are not closed inside the loop, so each one gets a file name of its own.
    ZRIOP_part_s* part = open_part(p, "case" + std::to_string(k++) + ".prt");
    ASSERT_NE(nullptr, part);
    const std::string before = world();
    const int mark = ZRIOP__set_mark();
    EXPECT_EQ(0, ZRIOP__read_rm(part));
    // A fatal check inside a case's lambda returns from that lambda only, so the undo below still
    // runs.
    c.check(*part);
    EXPECT_EQ(0, ZRIOP__undo(mark));
    EXPECT_EQ(before, world());
  }
}

// Bodies and faces saved under the older solid schema read through their declared moves, as
// objects of the current classes, into the records their current-schema twin gives.
TEST_F(ObjectData, SolidsOfTheOlderSchemaReadAsTheCurrentClasses) {
  using Record = std::tuple<int, int, int, short, std::string>;
  // Reads the sample part with the older or the current solid schema and returns its records as
  // plain values that outlive the undo.
  auto records = [&](bool old, const std::string& leaf) {
    pd::Part p = pd::sample_part();
    p.old_solids = old;
    std::vector<Record> out;
    ZRIOP_part_s* part = open_part(p, leaf);
    EXPECT_NE(nullptr, part);
    // GoogleTest's fatal assertions need a function that returns void, so this lambda records the
    // failure and returns an empty list by hand.
    if (part == nullptr) return out;
    const std::string before = world();
    const int mark = ZRIOP__set_mark();
    EXPECT_EQ(0, ZRIOP__read_rm(part));
    for (int i = 0; i < part->solid_info_count; ++i) {
      const ZRIOP_solid_info_s& r = part->solid_info[i];
      // The class name has to be fetched before the undo, which removes the objects; the tuple
      // then keeps its own copy of the text.
      const char* klass = r.object != nullptr ? OM_ask_class_name(r.object->isa) : "(none)";
      out.emplace_back(r.body, r.entity, r.type, r.status, klass != nullptr ? klass : "(null)");
    }
    EXPECT_EQ(0, ZRIOP__undo(mark));
    EXPECT_EQ(before, world());
    return out;
  };
  const std::vector<Record> current = records(false, "current.prt");
  const std::vector<Record> old = records(true, "old.prt");
  std::set<std::string> classes;
  for (const Record& r : current) classes.insert(std::get<4>(r));
  // Guards the comparison below: two empty lists, or two lists with the same wrong classes, would
  // be equal as well.
  EXPECT_EQ((std::set<std::string>{"SOLID_body", "SOLID_face"}), classes);
  // Vectors compare in order, so the older schema must also give the records in the same sequence.
  EXPECT_EQ(current, old);
}

// Damaged and missing data: the documented code, and the undo leaves nothing behind.
TEST_F(ObjectData, DamagedDataFailsAndUndoesCleanly) {
  struct Case {
    const char* name;
    std::function<pf::PartFile()> file;
    // The code that the read must return; -1 stands for any code except 0.
    int code;
  };
  const Case cases[] = {
      {"no object partition",
       [] {
         pf::PartFile f = pd::part_file(pd::sample_part());
         f.partitions.erase(f.partitions.begin());
         return f;
       },
       ZRIOP_err_no_such_body},
      {"a record-area chain that loops",
       [] {
         pd::Part p = pd::sample_part();
         // The read must notice the loop and end with 580044 instead of walking round it without
         // end.
         p.area_loop = true;
         return pd::part_file(p);
       },
       580044},
      {"a string where the part's chain heads belong",
       [] {
         testkit::omfile::File om = pd::object_file(pd::sample_part());
         // Objects are numbered from 0 in the order of the class table, so the counts of the
         // classes before RM_part add up to the number of its first object. With 2 and 3 objects
         // before it, first becomes 5.
         int32_t first = 0;
         for (const testkit::omfile::ClassEntry& c : om.classes) {
           if (c.name == "RM_part") break;
           first += c.count;
         }
         // All values of that one record give way to a single string reference, so the file still
         // parses as records but holds the wrong kind of value.
         for (testkit::omfile::Record& r : om.records)
           if (r.object == first) r.values = {testkit::omfile::ref_string("chains")};
         return pd::part_file(pd::sample_part(), om.finish());
       },
       580504},
      {"an object partition cut short",
       [] {
         const std::string om = pd::object_file(pd::sample_part()).finish();
         // The first half of the object data is kept. Which error this raises is left open; the
         // read only has to fail.
         return pd::part_file(pd::sample_part(), om.substr(0, om.size() / 2));
       },
       -1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZRIOP_part_s* part = open(write(c.file(), "bad" + std::to_string(k++) + ".prt"));
    ASSERT_NE(nullptr, part);
    // open_part adds its part to parts_, but open is used here because the file is already built,
    // so the test adds the part itself.
    parts_.push_back(part);
    const std::string before = world();
    const Settings settings = Settings::now();
    const int mark = ZRIOP__set_mark();
    const int status = ZRIOP__read_rm(part);
    if (c.code >= 0)
      EXPECT_EQ(c.code, status);
    else
      EXPECT_NE(0, status);
    // A failed read leaves the record without a root object and without solid records even before
    // the undo.
    EXPECT_EQ(nullptr, part->rm_part);
    EXPECT_EQ(0, part->solid_info_count);
    EXPECT_TRUE(Settings::now() == settings);
    EXPECT_EQ(0, ZRIOP__undo(mark));
    EXPECT_EQ(before, world());
    EXPECT_TRUE(Settings::now() == settings);
    EXPECT_EQ(settings.ids, Settings::now().ids);
  }
}

TEST_F(ObjectData, ForgettingTheMarkKeepsTheObjects) {
  ZRIOP_part_s* part = open_part(pd::sample_part());
  ASSERT_NE(nullptr, part);
  const std::string before = world();
  // Two nested marks: the inner one is forgotten, and the outer one remains to remove the objects
  // at the end.
  const int outer = ZRIOP__set_mark();
  const int mark = ZRIOP__set_mark();
  ASSERT_EQ(0, ZRIOP__read_rm(part));
  const std::string read = world();
  EXPECT_EQ(0, ZRIOP__forget_markpoint(mark));
  EXPECT_EQ(read, world());
  // The part's pointer must still lead to a live object after the mark is gone.
  EXPECT_NE(nullptr, OM_ask_root_object(part->rm_part));
  // An older mark still takes them away.
  EXPECT_EQ(0, ZRIOP__undo(outer));
  EXPECT_EQ(before, world());
}

// The cached ids come back with the undo: a read may create what it looked up.
TEST_F(ObjectData, TheUndoRestoresTheCachedIds) {
  ZRIOP_part_s* part = open_part(pd::sample_part());
  ASSERT_NE(nullptr, part);
  const std::vector<int> before(ZRIOP__part_ids, ZRIOP__part_ids + ZRIOP__ID_COUNT);
  const int mark = ZRIOP__set_mark();
  ASSERT_EQ(0, ZRIOP__read_rm(part));
  // The read must have cached at least one new id, or the comparison after the undo would hold
  // trivially.
  EXPECT_NE(before, std::vector<int>(ZRIOP__part_ids, ZRIOP__part_ids + ZRIOP__ID_COUNT));
  EXPECT_EQ(0, ZRIOP__undo(mark));
  EXPECT_EQ(before, std::vector<int>(ZRIOP__part_ids, ZRIOP__part_ids + ZRIOP__ID_COUNT));
}

// A read made for no part, after a part was read, adds nothing to that part.
TEST_F(ObjectData, AReadForNoPartLeavesTheLastPartAlone) {
  ZRIOP_part_s* part = open_part(pd::sample_part());
  ASSERT_NE(nullptr, part);
  const int mark = ZRIOP__set_mark();
  ASSERT_EQ(0, ZRIOP__read_rm(part));
  const int records = part->solid_info_count;
  CSTREAM_s* stream = nullptr;
  // The stream comes from the part that was just read, so kernel tags appended to the last part by
  // mistake would raise its count above records.
  ASSERT_EQ(0, ZRIOP__open_partition(part, 1, &stream));
  EXPECT_EQ(0, om_read_file_data("other R", stream));
  // om_read_file_data leaves the stream open, so the caller closes it;
  // ZRIOP__read_part_occurrences closes the one it is given.
  ZRIOP_stream_close(stream);
  EXPECT_EQ(records, part->solid_info_count);
  EXPECT_EQ(0, ZRIOP__undo(mark));
}

TEST_F(ObjectData, FacetPartitionsGiveTheTopologysTag) {
  // The leaf name is given because the name of the tag file checked below is made from it.
  ZRIOP_part_s* part = open_part(pd::sample_part(), "sample.prt");
  ASSERT_NE(nullptr, part);
  const std::string before = world();
  const int mark = ZRIOP__set_mark();
  unsigned tag = 0;
  // Partition 100 goes into a tag file named from the leaf, the letter F and the number, and the
  // tag returned is that of the object with sub-file id 2 in it.
  EXPECT_EQ(0, ZRIOP__read_facet_partition(part, 100, 2, &tag));
  EXPECT_NE(0u, tag);
  EXPECT_EQ(2u, TAG_ask_sub_file_id_of_tag(tag));
  EXPECT_STREQ("sample.prt F100", TAG_ask_filename_of_file_id(TAG_ask_file_id_of_tag(tag)));
  // A partition number that the part does not have is reported with the same code as a missing
  // object partition.
  EXPECT_EQ(ZRIOP_err_no_such_body, ZRIOP__read_facet_partition(part, 101, 2, &tag));
  EXPECT_EQ(0, ZRIOP__undo(mark));
  EXPECT_EQ(before, world());
}

TEST_F(ObjectData, OccurrenceObjectsOfAnAssemblyPartition) {
  pd::Part p = pd::sample_part();
  p.occurrences.occurrences.resize(2);
  p.occurrences.occurrences[1].parent = 0;
  ZRIOP_part_s* part = open_part(p);
  ASSERT_NE(nullptr, part);
  const std::string before = world();
  const int mark = ZRIOP__set_mark();
  CSTREAM_s* stream = nullptr;
  ASSERT_EQ(0, ZRIOP__open_partition(part, 6, &stream));
  OCC_part_s* occ = nullptr;
  // The call closes the stream, also when it fails, so there is no close here.
  EXPECT_EQ(0, ZRIOP__read_part_occurrences(part, stream, &occ));
  ASSERT_NE(nullptr, occ);
  // OCC_part_s is only declared in the header, so the result is viewed as a general object to ask
  // for its class.
  EXPECT_STREQ("OCC_part", OM_ask_class_name(((OM_object_s*)occ)->isa));
  EXPECT_EQ(0, ZRIOP__undo(mark));
  EXPECT_EQ(before, world());
}

// The schema directory: the loader takes a directory's "om_schemas.schs" when it has one.
TEST_F(ObjectData, SchemaStorageInTheDirectoryServesTheRead) {
  // The module is restarted first, so that the directory is named to a freshly started module.
  ZRIOP_exit_module();
  ASSERT_EQ(0, ZRIOP_init_module());
  const std::string only = dir_.path("storage");
  ASSERT_EQ(0, mkdir(only.c_str(), 0700));
  pd::write_schema_storage(only);
  ASSERT_EQ(0, ZRIOP_set_zr_schema_directory(only.c_str()));
  ZRIOP_part_s* part = open_part(pd::sample_part());
  ASSERT_NE(nullptr, part);
  const int mark = ZRIOP__set_mark();
  EXPECT_EQ(0, ZRIOP__read_rm(part));
  EXPECT_EQ(4, part->solid_info_count);
  EXPECT_EQ(0, ZRIOP__undo(mark));
}

// An object-manager mark that is gone when the system undo reaches it: the objects stay, and the
// undo says so instead of reporting success.
TEST_F(ObjectData, AnUndoThatKeepsTheObjectsIsNoSuccess) {
  ZRIOP_part_s* part = open_part(pd::sample_part());
  ASSERT_NE(nullptr, part);
  const std::string before = world();
  // The outer mark is there for the cleanup, because the undo to the inner one is made to fail.
  const int outer = ZRIOP__set_mark();
  const int mark = ZRIOP__set_mark();
  ASSERT_EQ(0, ZRIOP__read_rm(part));
  // Removes the object manager's newest mark, which belongs to the inner mark, while the system
  // markpoint stays. The undo then runs but has nothing to tell it which objects to take away.
  OM_remove_undo_mark(OM_ask_latest_undo_mark());
  // Cuts the summary at its first semicolon, so that only the part about the objects is compared
  // and not the tag files after it.
  auto objects = [] { return world().substr(0, world().find(';')); };
  const std::string read = objects();
  EXPECT_EQ(580046, ZRIOP__undo(mark));
  EXPECT_EQ(read, objects());
  // The object manager's mark of the outer markpoint is still there, so this undo succeeds and the
  // full summary matches again.
  EXPECT_EQ(0, ZRIOP__undo(outer));
  EXPECT_EQ(before, world());
}

TEST_F(ObjectData, SchemaDirectoriesThatServeNothing) {
  struct Case {
    const char* name;
    std::string directory;
  };
  // A directory whose merged name is longer than a file name may be.
  std::string deep = dir_.name();
  // Each round adds a slash and 200 letters, 201 characters in all, until the path has at least
  // 1000. The levels are made one at a time because mkdir creates only the last one, and 200
  // letters stay below the usual limit of 255 for a single name.
  while (deep.size() < 1000) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
  }
  const Case cases[] = {
      {"a path that is no directory", dir_.path("none")},
      {"an empty directory", dir_.path("empty")},
      {"a directory too deep to merge", deep},
  };
  // The cases above hold only path texts, so the empty directory can be made after them, as long
  // as it is there before the loop.
  ASSERT_EQ(0, mkdir(dir_.path("empty").c_str(), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarted for each case, so that a directory refused in one round has no bearing on the
    // next.
    ZRIOP_exit_module();
    ASSERT_EQ(0, ZRIOP_init_module());
    EXPECT_NE(0, ZRIOP_set_zr_schema_directory(c.directory.c_str()));
  }
}

// Random parts of the kit, damaged now and then: every read ends with 0 or the code of damaged
// data, and the undo takes away all it read.
TEST_F(ObjectData, RandomPartsReadAndUndo) {
  int read = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    const pd::Part description = pd::random_part(seed);
    ZRIOP_part_s* part = open_part(description, "random" + std::to_string(seed) + ".prt");
    ASSERT_NE(nullptr, part);
    const std::string before = world();
    const int mark = ZRIOP__set_mark();
    const int status = ZRIOP__read_rm(part);
    // Either kind of loop, in the record areas or in an entity chain, may end the read with
    // 580044. The test works one way only: a failure needs a damaged description, but a damaged
    // one may still read with 0.
    const bool damaged = description.area_loop || description.chain_loop.has_value();
    if (status == 0) {
      ++read;
      int kept = 0;
      // Solids of entity type 0 make no record, so they are left out of the expected count.
      for (const pd::Solid& s : description.solids) kept += s.entity_type != 0 ? 1 : 0;
      EXPECT_EQ(kept, part->solid_info_count);
      EXPECT_EQ(description.colors ? (int)description.colors->size() : 0, part->n_colors);
    } else {
      EXPECT_TRUE(damaged) << status;
      EXPECT_EQ(580044, status);
    }
    EXPECT_EQ(0, ZRIOP__undo(mark));
    EXPECT_EQ(before, world());
    ZRIOP_close_part(part);
    // open_part had added the part to parts_; it is closed now, so it is taken off the list again.
    parts_.pop_back();
  }
  // More than half of the 40 seeds must read to the end, or the checks on good parts would hardly
  // have run.
  EXPECT_GT(read, 20);
}

// A markpoint that does not exist undoes nothing and says so; the interface goes on working.
TEST_F(ObjectData, UnknownMarkpointsAreRefused) {
  const int mark = ZRIOP__set_mark();
  // The number lies far beyond the mark just handed out, so it names no markpoint.
  EXPECT_NE(0, ZRIOP__undo(mark + 1000));
  EXPECT_NE(0, ZRIOP__forget_markpoint(mark + 1000));
  ZRIOP_part_s* part = open_part(pd::sample_part());
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(0, ZRIOP__read_rm(part));
  // The refused calls must not have used up the real mark: it still takes away a read made after
  // them.
  EXPECT_EQ(0, ZRIOP__undo(mark));
}

}  // namespace
