// The edit-copy of part files. The expected copy is written independently: the object-manager
// partitions by testkit/omfile from the new names, the container by testkit/partfile, each
// laying out its own offsets; only the last body word is given as the old one plus the change.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>

#include "kelp/om/om.h"
#include "kelp/pfedit/pfedit_testutil.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/str/str.h"
#include "platform/cfb/cfb.h"
#include "kelp/pfedit/pfedit_edit_fixtures.h"
#include "testkit/omfile/omfile.h"

namespace pfedit_test {
namespace {

namespace omf = testkit::omfile;
using namespace pfedit_edit_fixtures;
using testkit::raised;

// The names come without their directory and in sorted order, so two calls compare with ==. The
// iterator does not descend into subdirectories and lists symbolic links as entries of their own,
// including dangling ones. Tests take one set before an edit and one after it, and any leftover
// temporary file shows as a difference.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Returns the channel report as text. Callers search it for "Channel " and take the absence of
// that word as no channel being open, so a change in the wording of the report would make those
// checks pass without checking anything.
std::string open_channels() {
  std::string text;
  CFI_print_channel_users(&text, testkit::print_to_string);
  return text;
}

// Frees what PFEDIT_add_name_pair and PFEDIT_add_part_dir made.
void free_pairs(PFEDIT_name_pair_list_s* list) {
  // The strings are freed before the array, because the loop reads their pointers from it. The
  // list is then reset to zero count and null pointers, so no stale pointer stays behind in an
  // options struct that lives on.
  for (int i = 0; i < list->count; ++i) {
    SM_free(list->pairs[i].old_name);
    SM_free(list->pairs[i].new_name);
  }
  SM_free(list->pairs);
  *list = {};
}
// The counterpart for the lists that PFEDIT_ask_referenced_parts fills. Tests also call it after
// that function has raised, so the caller must zero the list first; the loop then covers whatever
// entries were added before the failure, or none.
void free_parts(PFEDIT_part_dir_list_s* list) {
  for (int i = 0; i < list->count; ++i) {
    SM_free(list->parts[i].part);
    SM_free(list->parts[i].directory);
  }
  SM_free(list->parts);
  *list = {};
}

// Owns the three pair lists inside the options and frees them when it goes out of scope, so it
// must outlive every edit that is given &o.o. Tests that use a bare PFEDIT_options_s have to call
// free_pairs themselves for the lists they fill. The setters return the object so that calls can
// be chained.
struct Options {
  PFEDIT_options_s o;
  // The initialisation comes before any pair is added, because the add functions extend the lists
  // from the state it leaves.
  Options() { PFEDIT_init_options(&o); }
  ~Options() {
    free_pairs(&o.directory_pairs);
    free_pairs(&o.name_pairs);
    free_pairs(&o.part_directories);
  }
  // Pairs are kept in the order of the calls, and the order counts: for names, a first match with
  // a null new name ends the search, so a later pair for the same name has no effect.
  Options& name(const char* from, const char* to) {
    PFEDIT_add_name_pair(&o.name_pairs, from, to);
    return *this;
  }
  Options& directory(const char* from, const char* to) {
    PFEDIT_add_name_pair(&o.directory_pairs, from, to);
    return *this;
  }
  // A part directory is stored as a name pair too, with the part name in old_name and the
  // directory in new_name. That is why free_pairs, and not free_parts, releases this list.
  Options& part_directory(const char* part, const char* dir) {
    PFEDIT_add_name_pair(&o.part_directories, part, dir);
    return *this;
  }
};

// Adds two checks to the part-file fixture. edit_and_compare covers edits that must succeed, by
// comparing the whole output with a file built from the expected names; expect_failure covers
// edits that must raise, by comparing the directory, the target and the allocation counts before
// and after. Both work in the fixture's directory dir_, and the names passed as expected are those
// after the edit, not the rename rules.
class EditTest : public PartFileTest {
 protected:
  // Edits input into output and compares with the file made from the new names; gives the
  // count of changes.
  int edit_and_compare(const std::vector<Om>& before, const std::vector<Om>& after,
                       const PFEDIT_options_s& options, const Variant& v,
                       const std::string& out_leaf = "out.prt") {
    const std::string in = write(part_file(before, v), "in.prt");
    const std::string out = path(out_leaf);
    // Starts at -1, which no case expects, so an edit that raises before returning a count also
    // fails the caller's comparison of the count.
    int changes = -1;
    const testkit::Raised r =
        raised([&] { changes = PFEDIT_edit_part_file(&options, in.c_str(), out.c_str()); });
    EXPECT_EQ(0, r.code) << v.what << ": " << r.message;
    std::vector<Om> expected_oms;
    // Each expected partition gets its last body word from the length changes. Under the main
    // renames, "bracket" to "bracket_xyz" adds 4 and "bolt" to "bolt_m8" adds 3, so 5000 becomes
    // 5007; "washer_big" to "wsh" takes 7 away, so -3 becomes -10; "/old/dir" to "/new/dir/2" adds
    // 2, so 0 becomes 2.
    for (size_t i = 0; i < after.size(); ++i) expected_oms.push_back(with_q(after[i], before[i]));
    pf::PartFile expected = part_file(expected_oms, v);
    // The edit sets the lowest flag bit in the container header of its copy, whether or not a name
    // changed, so the expected file needs it as well. Without this line every comparison would
    // differ in the flags.
    expected.flags |= 1;
    EXPECT_TRUE(slurp(out) == expected.build()) << v.what;
    EXPECT_TRUE(PFEDIT_validate_file(out.c_str())) << v.what;
    check_other_partitions(in, out, v);
    return changes;
  }

  // The partitions that are not object-manager data read back as they were.
  void check_other_partitions(const std::string& in, const std::string& out, const Variant& v) {
    // Partition types are read from the input alone and the same index is then used for both
    // files. The check therefore also relies on the copy keeping the number and the order of the
    // partitions.
    PFEDIT_stream_s* s = PFEDIT_open_part(in.c_str());
    const int n = PFEDIT_ask_partition_count(s);
    std::vector<int> types;
    for (int i = 0; i < n; ++i) types.push_back(PFEDIT_ask_partition_type(s, i));
    PFEDIT_close_stream(s);
    // Counts the partitions really compared, so that the check cannot pass by skipping them all.
    // The table form of the fixture has four that are not object data (types 10, 5, 2 and 12); the
    // old form has two (10 and 5), since type 4 counts as object data there. Hence the lower bound
    // of 2.
    int others = 0;
    for (int i = 0; i < n; ++i) {
      if (is_om(v, types[i])) continue;
      ++others;
      EXPECT_TRUE(partition_bytes(in, i) == partition_bytes(out, i)) << v.what << " partition " << i;
    }
    EXPECT_GE(others, 2) << v.what;
  }

  // After a failed edit: the code and text, nothing new in the directory (no output, no
  // temporary file), the target as it was, no channel left open and no block left behind.
  void expect_failure(const std::string& in, const std::string& out, int code,
                      const std::string& text, const PFEDIT_options_s* options = nullptr,
                      const std::string& what = "") {
    // The state is recorded before the edit and compared after it, so files made by earlier steps
    // of a test do not disturb the result. The target may exist already, may be missing, or may be
    // the input itself.
    const std::set<std::string> before = files_in(dir_);
    const bool target_existed = std::filesystem::exists(out);
    const std::string target_bytes = target_existed ? slurp(out) : "";
    SM_statistics_s st0;
    SM_ask_statistics(&st0);
    const testkit::Raised r =
        raised([&] { PFEDIT_edit_part_file(options, in.c_str(), out.c_str()); });
    EXPECT_EQ(code, r.code) << what << ": " << r.message;
    EXPECT_NE(std::string::npos, r.message.find(text)) << what << ": " << r.message;
    EXPECT_EQ(before, files_in(dir_)) << what;
    if (target_existed) {
      EXPECT_TRUE(slurp(out) == target_bytes) << what;
    }
    EXPECT_EQ(std::string::npos, open_channels().find("Channel ")) << what << open_channels();
    // What must match is the number of blocks still held, allocations minus frees, not either
    // counter alone. A failing edit may allocate as much as it likes as long as it gives
    // everything back, in both the persistent and the transient pool.
    SM_statistics_s st1;
    SM_ask_statistics(&st1);
    EXPECT_EQ(st0.persistent_allocs - st0.persistent_frees,
              st1.persistent_allocs - st1.persistent_frees)
        << what;
    EXPECT_EQ(st0.transient_allocs - st0.transient_frees, st1.transient_allocs - st1.transient_frees)
        << what;
  }
};

// The rename of "bolt" is given as "BOLT" and still has to match, since names compare without
// regard to case. The directory pair matches two references of the third partition, but only
// "clip" of kind R changes; "pin" of kind C keeps "/old/dir".
Options main_renames() {
  Options o;
  o.name("bracket", "bracket_xyz").name("BOLT", "bolt_m8").name("washer_big", "wsh");
  o.directory("/old/dir", "/new/dir/2");
  return o;
}

TEST_F(EditTest, CopiesEqualTheIndependentlyWrittenFile) {
  // The values after the text are the file's byte order, the partitions' byte order, the version,
  // the extended section, the old form and the reordered layout; those left out take the
  // constructor's defaults of little, little, 7 and false. So "old form, big-endian" is also
  // version 6 with the extended section. The reordered layout has an effect in the table form
  // only.
  const Variant variants[] = {
      Variant{"table, little-endian, version 7"},
      {"table, big-endian file and partitions", pf::Order::big, omf::ByteOrder::big},
      {"table, big-endian partitions in a little-endian file", pf::Order::little,
       omf::ByteOrder::big, 6},
      {"table, version 2", pf::Order::little, omf::ByteOrder::little, 2},
      {"table, version 6 with the extended section", pf::Order::little, omf::ByteOrder::little, 6,
       true},
      {"table, version 7 with the extended section, big-endian file", pf::Order::big,
       omf::ByteOrder::little, 7, true},
      {"table laid out in another order", pf::Order::little, omf::ByteOrder::little, 7, false,
       false, true},
      {"table laid out in another order, big-endian", pf::Order::big, omf::ByteOrder::big, 2, true,
       false, true},
      {"old form", pf::Order::little, omf::ByteOrder::little, 7, false, true},
      {"old form, big-endian", pf::Order::big, omf::ByteOrder::big, 6, true, true},
      {"old form, version 2", pf::Order::little, omf::ByteOrder::big, 2, false, true},
  };
  for (const Variant& v : variants) {
    Options o = main_renames();
    // Own name 1, two renamed references with new leaves 2 each, one directory 1.
    EXPECT_EQ(6, edit_and_compare(names_before(), names_after(), o.o, v)) << v.what;
  }
}

// A partition that grows and a later one that shrinks by as much: the partitions between them
// move although the shift at the end is 0, and the table or the chain says so.
TEST_F(EditTest, GrowThenEqualShrinkMovesTheMiddle) {
  for (bool old_form : {false, true}) {
    Variant v{old_form ? "old form" : "table"};
    v.old_form = old_form;
    std::vector<Om> before = names_before(), after = names_before();
    after[0].own = "bracket12";   // +2
    after[1].refs[0].name = "washer_b";  // -2
    Options o;
    o.name("bracket", "bracket12").name("washer_big", "washer_b");
    // One change for the partition's own name and two for the reference renamed to a different
    // leaf give 3. The lengths cancel over the file, 7 to 9 and then 10 to 8, but each partition's
    // own last body word still moves, by +2 in the first and by -2 in the second.
    EXPECT_EQ(3, edit_and_compare(before, after, o.o, v)) << v.what;
  }
}

TEST_F(EditTest, EditOfItsOwnInputAndOntoAnExistingFile) {
  const Variant v{"table"};
  Options o = main_renames();
  const std::string in = write(part_file(names_before(), v), "in.prt");
  std::vector<Om> expected_oms;
  // The same expected file serves both halves of the test, because the copy depends on the input
  // and the options and not on the name it is written under or on what was there before.
  for (size_t i = 0; i < 3; ++i) expected_oms.push_back(with_q(names_after()[i], names_before()[i]));
  pf::PartFile expected = part_file(expected_oms, v);
  expected.flags |= 1;

  // Input and output are the same path, so the edit must have finished reading the old contents
  // before the new ones take their place. The directory listing afterwards shows that no temporary
  // file stayed behind.
  EXPECT_EQ(6, PFEDIT_edit_part_file(&o.o, in.c_str(), in.c_str()));
  EXPECT_TRUE(slurp(in) == expected.build());
  EXPECT_EQ(std::set<std::string>{"in.prt"}, files_in(dir_));

  // The target holds text that is not a part file. It is replaced whole, so nothing in the edit
  // may depend on being able to read the old target.
  const std::string target = write_bytes("an unrelated file", "target.prt");
  const std::string fresh = write(part_file(names_before(), v), "fresh.prt");
  EXPECT_EQ(6, PFEDIT_edit_part_file(&o.o, fresh.c_str(), target.c_str()));
  EXPECT_TRUE(slurp(target) == expected.build());
  EXPECT_EQ((std::set<std::string>{"in.prt", "fresh.prt", "target.prt"}), files_in(dir_));
}

TEST_F(EditTest, ClearedOptionsCopyTheFileMarkedInItsFlags) {
  for (bool old_form : {false, true}) {
    for (pf::Order order : {pf::Order::little, pf::Order::big}) {
      Variant v{old_form ? "old form" : "table"};
      v.old_form = old_form;
      v.order = order;
      pf::PartFile f = part_file(names_before(), v);
      // Bits other than the lowest are set in the input to show that the edit adds its own bit and
      // keeps the rest: 0x0240 becomes 0x0241, in both container forms and both byte orders.
      f.flags = 0x0240;
      const std::string in = write(f, "in.prt");
      PFEDIT_options_s o;
      PFEDIT_init_options(&o);
      // PFEDIT_init_options takes this default from the multiple-revision setting, which is off
      // here. The test that sets ZRII_ENABLE_MULTIREVS expects the opposite value.
      EXPECT_FALSE(o.strip_revisions);
      EXPECT_EQ(0, PFEDIT_edit_part_file(&o, in.c_str(), path("out.prt").c_str()));
      f.flags = 0x0241;
      EXPECT_TRUE(slurp(path("out.prt")) == f.build()) << v.what;
      // Without an output nothing is written, and the count is the same.
      EXPECT_EQ(0, PFEDIT_edit_part_file(nullptr, in.c_str(), nullptr));
    }
  }
}

TEST_F(EditTest, AllowedImportExportCopiesByteForByte) {
  const std::string in = write(part_file(names_before(), Variant{}), "in.prt");
  const std::string out = path("out.prt");
  // The setting is asked once per process.
  const int status = testkit::in_child([&] {
    // With the setting on, the copy equals the input completely, even in the flag bit that other
    // edits add. It is set in a child process so that the remembered answer does not reach the
    // other tests.
    setenv("ZRII_ZRMGR_ALLOW_PFM_IMPORT_EXPORT", "1", 1);
    PFEDIT_options_s o;
    PFEDIT_init_options(&o);
    const int changes = PFEDIT_edit_part_file(&o, in.c_str(), out.c_str());
    unsetenv("ZRII_ZRMGR_ALLOW_PFM_IMPORT_EXPORT");
    // The second edit runs with the variable gone and overwrites the first copy. The comparison
    // after the child has ended therefore looks at this one, which is still byte for byte because
    // the answer from the first edit is kept.
    PFEDIT_edit_part_file(&o, in.c_str(), out.c_str());
    return changes;
  });
  EXPECT_EQ(0, status);
  EXPECT_TRUE(slurp(out) == slurp(in));
}

// While multiple revisions are supported, references of kinds C and E lose their directories
// even with cleared options, and new names lose their revisions.
TEST_F(EditTest, MultipleRevisionsEmptyCAndEDirectoriesAndStripRevisions) {
  const Variant v{"table"};
  std::vector<Om> before = {{"part%MRN=A", {{"c1", "C", "/c"}, {"e1", "E", "/e"}, {"r1", "R", "/r"},
                                            {"e2", "E", ""}, {"x1", "X", "/x"}}},
                            {"sub", {}},
                            {"third", {}}};
  std::vector<Om> after = before;
  // "part%MRN=A" becomes "newpart" without the revision, which takes 3 characters away, and the
  // emptied directories "/c" and "/e" take 2 each. The last body word so goes from 5000 to 4993.
  after[0].own = "newpart";
  after[0].refs[0].directory = "";
  after[0].refs[1].directory = "";
  const std::string in = write(part_file(before, v), "in.prt");
  const std::string out = path("out.prt");
  const int changes = testkit::in_child([&] {
    setenv("ZRII_ENABLE_MULTIREVS", "1", 1);
    unsetenv("ZRII_DISABLE_MULTIREVS");
    PFEDIT_options_s o;
    PFEDIT_init_options(&o);
    // A value that cannot be mistaken for the expected count of 3: it reports through the child's
    // status that the initialisation did not turn the stripping of revisions on.
    if (!o.strip_revisions) return 200;
    PFEDIT_add_name_pair(&o.name_pairs, "part%MRN=A", "newpart%MRN=B");
    const int n = PFEDIT_edit_part_file(&o, in.c_str(), out.c_str());
    free_pairs(&o.name_pairs);
    return n;
  });
  // The own name counts 1, and the directories emptied for "c1" and "e1" count 1 each. "e2" is of
  // kind E as well but has no directory to lose, so it adds nothing; "r1" and "x1" are of other
  // kinds and keep theirs.
  EXPECT_EQ(3, changes);
  std::vector<Om> expected_oms;
  for (size_t i = 0; i < 3; ++i) expected_oms.push_back(with_q(after[i], before[i]));
  pf::PartFile expected = part_file(expected_oms, v);
  expected.flags |= 1;
  EXPECT_TRUE(slurp(out) == expected.build());
}

// One option at a time over one partition's references; the other partitions keep theirs.
TEST_F(EditTest, Options) {
  struct Case {
    const char* what;
    std::function<void(Options&)> set;
    Om before, after;
    // The count follows the same rules throughout the table: a replaced or cleared directory
    // counts 1, the partition's own name 1, a reference given a different leaf 2, and one whose
    // new leaf differs only in case 1. Changes made by case conversion alone count 0, although
    // they do alter the file.
    int changes;
  } cases[] = {
      {"clear directories", [](Options& o) { o.o.clear_directories = true; },
       {"p", {{"a", "R", "/d"}, {"b", "C", ""}, {"c", "Q", "/q"}}},
       {"p", {{"a", "R", ""}, {"b", "C", ""}, {"c", "Q", ""}}}, 2},
      {"lower then upper case",
       [](Options& o) { o.o.lower_case_names = o.o.upper_case_names = true; },
       {"Mixed\xc3\xa9", {{"aBc", "R", "/Dir"}}}, {"MIXED\xc3\xa9", {{"ABC", "R", "/Dir"}}}, 0},
      {"lower case", [](Options& o) { o.o.lower_case_names = true; },
       {"MiXed", {{"ABC", "R", "/Dir"}}}, {"mixed", {{"abc", "R", "/Dir"}}}, 0},
      {"lower-case directories of R and O only",
       [](Options& o) { o.o.lower_case_directories = true; },
       {"p", {{"a", "R", "/DIR/A"}, {"b", "O", "/Dir\xc3\x89"}, {"c", "E", "/DIR"}}},
       {"p", {{"a", "R", "/dir/a"}, {"b", "O", "/dir\xc3\x89"}, {"c", "E", "/DIR"}}}, 0},
      {"directory pairs", [](Options& o) { o.directory("/OLD", "/new/longer"); },
       {"p", {{"a", "R", "/old"}, {"b", "O", "/old"}, {"c", "E", "/old"}, {"d", "R", "/other"}}},
       {"p", {{"a", "R", "/new/longer"}, {"b", "O", "/new/longer"}, {"c", "E", "/old"},
              {"d", "R", "/other"}}},
       2},
      {"part directories through the name",
       [](Options& o) { o.part_directory("A", "/for/a").directory("/d", "/not/this"); },
       {"p", {{"a", "R", "/d"}, {"a", "O", ""}, {"a", "C", "/d"}}},
       {"p", {{"a", "R", "/for/a"}, {"a", "O", "/for/a"}, {"a", "C", "/d"}}}, 2},
      {"a null value falls through to the next rule",
       [](Options& o) { o.part_directory("a", nullptr).part_directory("a", "/later"); },
       {"p", {{"a", "R", "/d"}}}, {"p", {{"a", "R", "/d"}}}, 0},
      {"a rename with the same leaf counts once",
       [](Options& o) { o.name("Bolt", "BOLT"); },
       {"p", {{"bolt", "R", ""}}}, {"p", {{"BOLT", "R", ""}}}, 1},
      {"a null new name keeps the name, case converted",
       [](Options& o) {
         // The first match ends the search even though its new name is null, so "never" is not
         // used and the old name goes on to the case conversion as "BOLT". A null part directory
         // behaves in a similar way: the search does not go on to the later pair for the same
         // part.
         o.name("bolt", nullptr).name("bolt", "never");
         o.o.upper_case_names = true;
       },
       {"p", {{"bolt", "R", ""}}}, {"P", {{"BOLT", "R", ""}}}, 0},
      {"an empty new name", [](Options& o) { o.name("bolt", ""); },
       {"p", {{"bolt", "R", "/x"}}}, {"p", {{"", "R", "/x"}}}, 2},
      {"strip revisions", [](Options& o) {
         // With stripping on, "q%MRN=7" is written as "q" and "nut%MRN=2" as "nut". The own name
         // counts 1 and the reference 2. The next case shows the same kind of new name kept whole
         // when the option is off.
         o.o.strip_revisions = true;
         o.name("p", "q%MRN=7").name("bolt", "nut%MRN=2");
       },
       {"p", {{"bolt", "R", ""}}}, {"q", {{"nut", "R", ""}}}, 3},
      {"keep revisions", [](Options& o) { o.name("bolt", "nut%MRN=2"); },
       {"p", {{"bolt", "R", ""}}}, {"p", {{"nut%MRN=2", "R", ""}}}, 2},
  };
  for (const Case& c : cases) {
    Options o;
    // Applied to freshly initialised options for each case, so no setting or pair carries over
    // from the case before.
    c.set(o);
    // Names without letters, which no case change touches, and no directory to clear.
    const std::vector<Om> before = {c.before, {"1", {{"2-3", "R", ""}}}, {"4", {}}};
    // part_file needs three object partitions, so the case's own one is filled up with two that no
    // option in the table can change. The same two stand in the expected list, and the count then
    // comes from the first partition alone.
    const std::vector<Om> after = {c.after, before[1], before[2]};
    Variant v{c.what};
    EXPECT_EQ(c.changes, edit_and_compare(before, after, o.o, v)) << c.what;
  }
}

// The lookup name from the recorded directory: used for the renames and the part directories,
// the recorded name serving when it gives nothing; each answer is freed.
char* name_of_directory(const char* spec) {
  // Covers the three kinds of answer: a name that has pairs of its own, no name at all, and a name
  // that leads to no replacement. The strings come from SM_string_copy because the edit frees each
  // answer through SM.
  if (strcmp(spec, "/lib/std_bolt") == 0) return SM_string_copy("std_bolt");
  if (strcmp(spec, "/lib/null") == 0) return nullptr;
  return SM_string_copy("unknown");
}

TEST_F(EditTest, NameFromSpecGivesTheLookupName) {
  Options o;
  o.o.name_from_spec = name_of_directory;
  // The first reference is looked up as "std_bolt", not as its recorded "bolt". The second gets no
  // lookup name, so "nut" is used. For the third the answer "unknown" has a pair with a null new
  // name and no part directory, so both lookups fall back to "nut". The fallback uses the old
  // recorded name, not "nut_iso".
  o.name("std_bolt", "bolt_iso").name("nut", "nut_iso").name("unknown", nullptr);
  o.part_directory("std_bolt", "/lib/iso").part_directory("nut", "/lib/nuts");
  const Om before = {"p",
                     {{"bolt", "R", "/lib/std_bolt"},
                      {"nut", "R", "/lib/null"},
                      {"nut", "O", "/lib/elsewhere"},
                      {"nut", "R", ""}}};
  const Om after = {"p",
                    {{"bolt_iso", "R", "/lib/iso"},
                     {"nut_iso", "R", "/lib/nuts"},
                     {"nut_iso", "O", "/lib/nuts"},
                     {"nut_iso", "R", "/lib/nuts"}}};
  SM_statistics_s st0;
  SM_ask_statistics(&st0);
  // Each of the four references gets a new leaf, counted 2, and a new directory, counted 1, which
  // makes 12. The empty "s" and "t" partitions add nothing.
  EXPECT_EQ(12, edit_and_compare({before, {"s", {}}, {"t", {}}}, {after, {"s", {}}, {"t", {}}},
                                 o.o, Variant{"name from spec"}));
  SM_statistics_s st1;
  SM_ask_statistics(&st1);
  EXPECT_EQ(st0.transient_allocs - st0.transient_frees, st1.transient_allocs - st1.transient_frees);
}

TEST_F(EditTest, ReferencedPartsAreListedOnceWithTheFirstDirectory) {
  const std::vector<Om> oms = {
      {"p", {{"bolt", "R", ""}, {"bolt", "R", "/first"}, {"Nut", "O", "/n"}}},
      {"s", {{"BOLT", "C", "/second"}, {"washer", "R", ""}, {"nut", "R", "/n"}}},
      {"t", {{"bolt", "R", "/first"}}}};
  for (bool old_form : {false, true}) {
    Variant v;
    v.old_form = old_form;
    const std::string in = write(part_file(oms, v), "in.prt");
    const std::string before = slurp(in);
    // The position is taken at the end of the log on each pass, because the second container form
    // would otherwise find the messages that the first one left.
    std::fseek(log_, 0, SEEK_END);
    long at = std::ftell(log_);
    PFEDIT_part_dir_list_s list{};
    PFEDIT_ask_referenced_parts(in.c_str(), &list);
    // Seven references give three parts, since names are matched without regard to case and the
    // first spelling is kept. "bolt" first appears without a directory and takes "/first" from the
    // next reference; "washer" never gets one and stays empty.
    ASSERT_EQ(3, list.count);
    EXPECT_STREQ("bolt", list.parts[0].part);
    EXPECT_STREQ("/first", list.parts[0].directory);
    EXPECT_STREQ("Nut", list.parts[1].part);
    EXPECT_STREQ("/n", list.parts[1].directory);
    EXPECT_STREQ("washer", list.parts[2].part);
    EXPECT_STREQ("", list.parts[2].directory);
    const std::string log = testkit::text_since(log_, &at);
    // A later reference with a different directory is reported and does not replace the first. The
    // message uses the spelling of that later reference, "BOLT".
    EXPECT_NE(std::string::npos, log.find("part BOLT seems to be in directory /first and /second"))
        << log;
    // "Nut" and "nut" both name "/n". Two references that agree must not be reported as a
    // conflict.
    EXPECT_EQ(std::string::npos, log.find("and /n")) << log;
    free_parts(&list);
    EXPECT_TRUE(slurp(in) == before);
    EXPECT_EQ(std::set<std::string>{"in.prt"}, files_in(dir_));
  }
}

// An object-manager partition too short to hold object data goes through as it is.
TEST_F(EditTest, ShortPartitionGoesThroughUnchanged) {
  for (int32_t length : {0, 5, 32}) {
    pf::PartFile f = part_file(names_before(), Variant{});
    // Index 3 is the partition that holds "sub" in the table layout. Its contents are replaced by
    // 0, 5 or 32 bytes of filler, and the rename of "sub" below then finds nothing to change,
    // which is why the count is 0. The flag bit is still set in the copy.
    f.partitions[3] = pf::prefixed_partition(3, 3, std::string(static_cast<size_t>(length), 'z'));
    const std::string in = write(f, "in.prt");
    long at = 0;
    std::fseek(log_, 0, SEEK_END);
    at = std::ftell(log_);
    Options o;
    o.name("sub", "renamed_but_not_here");
    EXPECT_EQ(0, PFEDIT_edit_part_file(&o.o, in.c_str(), path("out.prt").c_str()));
    f.flags |= 1;
    EXPECT_TRUE(slurp(path("out.prt")) == f.build()) << length;
    EXPECT_NE(std::string::npos,
              testkit::text_since(log_, &at)
                  .find("Ignoring bad partition which can't possibly contain valid OM data"));
  }
}

// ---- faults ----

struct Fault {
  const char* what;
  // Runs on a valid partition just before it is laid out. Most cases set a length, a count or an
  // offset that disagrees with the data, so the partition is correct except for that one value.
  std::function<void(omf::File&)> damage;
  // Only a part of the message is given, and it is searched for, not compared whole.
  const char* text;
};

TEST_F(EditTest, CorruptObjectPartitionsFailCleanly) {
  const char* bad_start = "OM partition does not start correctly";
  auto handle = [](const char* text) {
    return [text](omf::File& f) {
      // Version 0 and an empty name and revision leave the given text as the whole handle, as the
      // handles quoted in the expected messages show. This allows handles that the separate fields
      // could not produce.
      f.files[0].version = 0;
      f.files[0].manager = text;
      f.files[0].name.clear();
      f.files[0].revision.clear();
    };
  };
  const Fault faults[] = {
      {"handle 2 X", handle("2 X"), "no space found or space at end handle `2 X'"},
      {"handle 2", handle("2"), "handle format too old or corrupt in `2'"},
      {"handle 2RMpart", handle("2RMpart"), "no space found or space at end handle `2RMpart'"},
      {"handle 2RMpart blank", handle("2RMpart "),
       "no space found or space at end handle `2RMpart '"},
      {"block length negative", [](omf::File& f) { f.machine_length = -1; }, bad_start},
      {"block length past the partition", [](omf::File& f) { f.machine_length = 100000; },
       bad_start},
      {"own name length negative", [](omf::File& f) { f.saved_length = -5; }, bad_start},
      {"own name length past the partition", [](omf::File& f) { f.saved_length = 0x7fffffff; },
       bad_start},
      {"A negative", [](omf::File& f) { f.n_objects = -1; }, bad_start},
      {"A past the partition", [](omf::File& f) { f.n_objects = 0x20000000; }, bad_start},
      {"B past the partition", [](omf::File& f) { f.n_classes = 100000; }, bad_start},
      {"B negative", [](omf::File& f) { f.n_classes = -2; }, bad_start},
      {"C past the partition", [](omf::File& f) { f.n_files = 3; }, bad_start},
      {"C negative", [](omf::File& f) { f.n_files = -1; }, bad_start},
      {"P before the end of the offsets", [](omf::File& f) { f.files_offset = 20; }, bad_start},
      {"P negative", [](omf::File& f) { f.files_offset = -100; }, bad_start},
      {"P past the partition", [](omf::File& f) { f.files_offset = 100000; }, bad_start},
      {"schema text length negative",
       [](omf::File& f) { f.classes[0].schema_length = -1; }, bad_start},
      {"class text length past the partition",
       [](omf::File& f) { f.classes[0].name_length = 30000; }, bad_start},
      {"extended count past the partition",
       [](omf::File& f) {
         f.flags = omf::kOptAttTable;
         f.opt_atts = {omf::opt_att("ZR", 1, "c", "a")};
         f.n_opt_atts = 1000;
       },
       bad_start},
      {"extended text length negative",
       [](omf::File& f) {
         f.flags = omf::kOptAttTable;
         f.opt_atts = {omf::opt_att("ZR", 1, "c", "a")};
         f.opt_atts[0].attribute_length = -3;
       },
       bad_start},
      {"handle length negative", [](omf::File& f) { f.files[0].field_length = -1; }, bad_start},
      {"handle length past the partition",
       [](omf::File& f) { f.files[0].field_length = 5000; }, bad_start},
      {"directory length negative", [](omf::File& f) { f.files[0].handle_length = -1; },
       bad_start},
      {"directory length past the partition",
       [](omf::File& f) { f.files[0].handle_length = 1 << 30; }, bad_start},
      {"history count negative", [](omf::File& f) { f.files[0].history_count = -1; }, bad_start},
      {"history past the partition", [](omf::File& f) { f.files[0].history_count = 400; },
       bad_start},
      {"not OM", [](omf::File& f) { f.patches.push_back({0, "Om"}); }, bad_start},
      {"header format", [](omf::File& f) { f.container_version = 2; }, "unknown OM header format 2"},
      {"version 8", [](omf::File& f) { f.format = 8; },
       "unrecognised magic number 8 in partition"},
      {"version 1", [](omf::File& f) { f.format = 1; },
       "unrecognised magic number 1 in partition"},
  };
  for (const Fault& fault : faults) {
    pf::PartFile f = file_with_om(om_with(fault.damage));
    const std::string in = write(f, "in.prt");
    Options o;
    // Both renames would change this partition if it were sound, so a fault that went unnoticed
    // would give a finished copy and the check for the error code would fail.
    o.name("bolt", "renamed_bolt").name("part", "longer_part");
    expect_failure(in, path("new.prt"), PFEDIT_err_corrupt, fault.text, &o.o, fault.what);
    // The same onto an existing target, and without an output.
    const std::string target = write_bytes("existing target", "target.prt");
    expect_failure(in, target, PFEDIT_err_corrupt, fault.text, &o.o, fault.what);
    EXPECT_EQ(PFEDIT_err_corrupt,
              raised([&] { PFEDIT_edit_part_file(&o.o, in.c_str(), nullptr); }).code)
        << fault.what;
    // The listing of references walks the same partition data as the edit and has to refuse each
    // fault with the same code. The list starts out zeroed so that it can be released after the
    // failure.
    PFEDIT_part_dir_list_s list{};
    EXPECT_EQ(PFEDIT_err_corrupt,
              raised([&] { PFEDIT_ask_referenced_parts(in.c_str(), &list); }).code)
        << fault.what;
    free_parts(&list);
    std::filesystem::remove(target);
  }
}

TEST_F(EditTest, OldHandleFormIsRefused) {
  const std::string om = om_with_old_handle();
  const std::string in = write(file_with_om(om), "in.prt");
  // No options are passed, so there is nothing to rename. The refusal comes from reading the
  // handle itself.
  expect_failure(in, path("new.prt"), PFEDIT_err_corrupt,
                 "handle format too old or corrupt in `1RMx R'");
}

TEST_F(EditTest, ContainerFaultsFailCleanly) {
  struct Case {
    const char* what;
    std::function<void(pf::PartFile&)> damage;
    const char* text;
  } cases[] = {
      {"partition length past the file",
       [](pf::PartFile& f) { f.partitions[0].length = 10000000; },
       "OM partition does not start correctly"},
      {"partition length negative", [](pf::PartFile& f) { f.partitions[0].length = -40; },
       "OM partition does not start correctly"},
      {"object partition overlapping the one before",
       [](pf::PartFile& f) {
         // The entry is added behind three sound partitions and given an offset of its own, which
         // does not match a free place in the file. The expected message differs from that of the
         // next case, where the offset lies beyond the end of the file.
         f.partitions.push_back(pf::prefixed_partition(3, 9, om_with([](omf::File&) {})));
         f.partitions.back().entry_offset = 600;
       },
       "overlaps"},
      {"object partition past the file",
       [](pf::PartFile& f) {
         f.partitions.push_back(pf::prefixed_partition(6, 9, om_with([](omf::File&) {})));
         f.partitions.back().entry_offset = 10000000;
       },
       "OM partition does not start correctly"},
      {"old block of six words",
       [](pf::PartFile& f) {
         f.old_form = true;
         f.partitions[1].block_extra = {0};
       },
       "bad directory header"},
      {"old block pointing at itself",
       [](pf::PartFile& f) {
         // The blocks of the old form are a chain in which each one names the next. A link to the
         // block itself, or back to an earlier one as in the next case, would send a reader round
         // for ever, so the links have to lead forward.
         f.old_form = true;
         f.partitions[2].next_block = 2;
       },
       "bad directory header"},
      {"old block pointing back",
       [](pf::PartFile& f) {
         f.old_form = true;
         f.partitions[2].next_block = 1;
       },
       "bad directory header"},
      {"old block past the file",
       [](pf::PartFile& f) {
         f.old_form = true;
         f.partitions[1].next_position = 0x00ffffff;
       },
       "bad directory header"},
      {"old object partition running into the next block",
       [](pf::PartFile& f) {
         f.old_form = true;
         // Four bytes too many still lie well inside the file. A check against the file's size
         // alone would let this through; the length has to be held against the start of the next
         // block.
         f.partitions[0].length = static_cast<int32_t>(f.partitions[0].body.size() + 4);
       },
       "OM partition does not start correctly"},
      {"not a part file", [](pf::PartFile& f) { f.magic = "ZRIX  "; }, "not a part file"},
  };
  for (const Case& c : cases) {
    pf::PartFile f = file_with_om(om_with([](omf::File&) {}));
    c.damage(f);
    const std::string in = write(f, "in.prt");
    Options o;
    o.name("part", "longer_part");
    // The table has no field for the code, so it is chosen by the text: the wrong magic gives its
    // own code and every other fault counts as corrupt. A new case with a third code needs a
    // change here as well.
    const int code = std::string(c.text) == "not a part file" ? PFEDIT_err_not_a_part_file
                                                               : PFEDIT_err_corrupt;
    expect_failure(in, path("new.prt"), code, c.text, &o.o, c.what);
  }
}

// Values that no longer fit their fields after the change are refused rather than wrapped.
TEST_F(EditTest, OffsetsThatNoLongerFitAreRefused) {
  Options o;
  o.name("part", "longer_part");
  const std::string in = write(file_with_om(om_with([](omf::File& f) {
                                 // 0x7ffffffe is 2147483646. Renaming "part" to "longer_part" adds
                                 // 7 characters, and the offset would become 2147483653, above the
                                 // 32-bit maximum of 2147483647. The message shows the full value,
                                 // so the sum has to be formed in a wider type before it is
                                 // checked.
                                 f.offsets[1] = 0x7ffffffe;
                               })),
                               "in.prt");
  expect_failure(in, path("new.prt"), PFEDIT_err_corrupt, "object offset 2147483653", &o.o);
  const std::string in2 = write(file_with_om(om_with([](omf::File& f) {
                                  // The same sum for the last body word, which also moves by the 7
                                  // characters of the longer name.
                                  f.body_reserved = 0x7ffffffe;
                                })),
                                "in.prt");
  expect_failure(in2, path("new.prt"), PFEDIT_err_corrupt, "body offset", &o.o);
}

// A write that fails, and a replace that fails at the close, fail the edit and leave the
// target as it was and no temporary file.
TEST_F(EditTest, FailedWriteOrReplaceFailsTheEdit) {
  const std::string in = write(part_file(names_before(), Variant{}), "in.prt");
  const std::string target = write_bytes("the old target", "target.prt");
  const std::set<std::string> before = files_in(dir_);
  // 0 when the edit failed and left no channel open.
  auto edit = [&] {
    PFEDIT_options_s o;
    PFEDIT_init_options(&o);
    const int code = testkit::raised_quietly(
        [&] { PFEDIT_edit_part_file(&o, in.c_str(), target.c_str()); });
    if (open_channels().find("Channel ") != std::string::npos) return 1;
    // Turned round on purpose: an edit that goes through gives 2, because here a raised error is
    // the expected result. Together with the 1 for an open channel this lets the child's status
    // tell the outcomes apart.
    return code == 0 ? 2 : 0;
  };
  // The copy does not fit into 4000 bytes, so a write fails part way. The limit applies to the
  // child process, and the parent goes on to read the files without it.
  EXPECT_EQ(0, testkit::in_child_with_file_limit(4000, edit));
  EXPECT_TRUE(slurp(target) == "the old target");
  EXPECT_EQ(before, files_in(dir_));
  EXPECT_EQ(0, testkit::in_child([&] {
              // A rename may reach the kernel through any of these three calls, depending on the C
              // library, so all of them are refused. If the refusal cannot be set up the child
              // gives 77, which fails the test instead of letting it pass untested.
              if (!testkit::refuse_system_call(SYS_rename, EXDEV) ||
                  !testkit::refuse_system_call(SYS_renameat, EXDEV) ||
                  !testkit::refuse_system_call(SYS_renameat2, EXDEV))
                return 77;
              return edit();
            }));
  EXPECT_TRUE(slurp(target) == "the old target");
  EXPECT_EQ(before, files_in(dir_));
}

// ---- compound part files ----

// Folders of a compound part file beside its part stream, one of them inside the part storage.
const std::vector<std::pair<std::string, std::string>> kInputFolders = {
    {"images/preview", text_of(5000, 31)},
    {"qafmetadata", text_of(90, 32)},
    {"Drawing QAF/Stream1", text_of(300, 33)},
    {"ZR_PART/notes", text_of(70, 34)},
};

// Another part's file, with a folder of the same name as the input's and folders of its own.
const std::vector<std::pair<std::string, std::string>> kOtherFolders = {
    {"images/preview", text_of(4000, 41)},
    {"images/gif", text_of(600, 42)},
    {"old only/data", text_of(50, 43)},
};

// The expected copy of names_before() under main_renames().
std::string renamed_part(const Variant& v) {
  std::vector<Om> oms;
  for (size_t i = 0; i < 3; ++i) oms.push_back(with_q(names_after()[i], names_before()[i]));
  pf::PartFile expected = part_file(oms, v);
  expected.flags |= 1;
  return expected.build();
}

// A file-size limit at every length of the copy: the edit fails leaving the target as it was
// and no temporary file, or it succeeds with the whole copy.
TEST_F(EditTest, EveryFileSizeLimitFailsTheEditOrGivesTheWholeCopy) {
  const std::string in = write(part_file(names_before(), Variant{}), "in.prt");
  const std::string target = write_bytes("the old target", "target.prt");
  const std::set<std::string> before = files_in(dir_);
  const std::string whole = renamed_part(Variant{});
  Options o = main_renames();
  int failures = 0;
  const long size = static_cast<long>(whole.size());
  // The limit grows by 97 bytes at first, 1, 98, 195 and so on to 1068, and then by a quarter of
  // itself, to 1335 and on. The start of the file is tried closely while the number of child
  // processes stays small. The last limit may fall short of the full size, so no success is
  // demanded after the loop.
  for (long limit = 1; limit <= size; limit += limit < 1024 ? 97 : limit / 4) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    // 0 failed cleanly, 1 succeeded, more: a channel left open or a wrong count.
    const int outcome = testkit::in_child_with_file_limit(limit, [&] {
      int changes = -1;
      const int code = testkit::raised_quietly(
          [&] { changes = PFEDIT_edit_part_file(&o.o, in.c_str(), target.c_str()); });
      if (open_channels().find("Channel ") != std::string::npos) return 3;
      if (code != 0) return 0;
      return changes == 6 ? 1 : 4;
    });
    ASSERT_LE(outcome, 1);
    if (outcome == 0) {
      ++failures;
      EXPECT_TRUE(slurp(target) == "the old target");
    } else {
      EXPECT_TRUE(slurp(target) == whole);
      // A successful edit has replaced the target, so the old text is put back; the next limit
      // again needs something to lose.
      write_bytes("the old target", "target.prt");
    }
    EXPECT_EQ(before, files_in(dir_));
  }
  EXPECT_GT(failures, 1);
}

// What olefile must read in the copy of a compound input: the edited part and the input's
// folders, under the part file's class.
std::string expected_compound_listing(const Variant& v) {
  std::map<std::string, std::string> streams(kInputFolders.begin(), kInputFolders.end());
  // The edited part is added to the folders as one more stream. It shares its storage with
  // "ZR_PART/notes", so the listing also shows whether other streams inside the part storage are
  // carried over.
  streams["ZR_PART/ZR_PART"] = renamed_part(v);
  return listing_of(streams);
}

class CompoundEditTest : public EditTest {
 protected:
  // Hooks must not stay installed past the test that set them: recording_commit writes through
  // commit_seen, which points at a local variable of that test. They are taken out before the base
  // fixture does its own clean-up.
  void ended() override {
    PFEDIT__set_folder_data_hooks(nullptr, nullptr);
    EditTest::ended();
  }
  std::string compound_input(const Variant& v, const std::string& leaf = "in.prt") {
    const std::string in = path(leaf);
    pf::write_compound_gsf(in, part_file(names_before(), v).build(), "ZR_PART", kInputFolders);
    return in;
  }
  std::string other_compound(const std::string& leaf) {
    const std::string p = path(leaf);
    // The small kernel size and the other folders make this file differ from the input in its part
    // and in "images/preview", and it has two folders the input lacks. Anything of the old target
    // that survives in a copy shows up in the listing.
    pf::write_compound_gsf(p, part_file(names_before(), Variant{}, 500).build(), "ZR_PART",
                           kOtherFolders);
    return p;
  }
  // The input of the main renames, compound or plain, as "in.prt".
  std::string input(bool compound) {
    return compound ? compound_input(Variant{})
                    : write(part_file(names_before(), Variant{}), "in.prt");
  }
  // The input is closed: it opens for update.
  static void expect_closed(const std::string& in) {
    // This opens the file for update and so can rewrite it. Callers that compare the input's bytes
    // have to do so before they call this.
    const testkit::Raised r = raised([&] { PFEDIT_close_stream(PFEDIT_modify_part(in.c_str())); });
    EXPECT_EQ(0, r.code) << r.message;
  }
};

TEST_F(CompoundEditTest, CopyHoldsTheEditedPartAndOnlyTheInputsFolders) {
  struct Case {
    const char* what;
    const char* out_leaf;  // "in.prt": over its own input
    // Runs after the input has been written and before the edit, and puts in place whatever the
    // target path should hold.
    std::function<void()> prepare;
  } cases[] = {
      {"a new file", "out.prt", [] {}},
      {"over another part's compound file", "out.prt", [this] { other_compound("out.prt"); }},
      {"over a plain file", "out.prt", [this] { write_bytes("a plain file", "out.prt"); }},
      {"over its own input", "in.prt", [] {}},
  };
  const Variant variants[] = {Variant{"table"},
                              {"old form, big-endian", pf::Order::big, omf::ByteOrder::big, 6,
                               true, true}};
  for (const Variant& v : variants) {
    for (const Case& c : cases) {
      const std::string what = std::string(v.what) + ", " + c.what;
      const std::string in = compound_input(v);
      c.prepare();
      const std::string out = path(c.out_leaf);
      Options o = main_renames();
      int changes = -1;
      const testkit::Raised r =
          raised([&] { changes = PFEDIT_edit_part_file(&o.o, in.c_str(), out.c_str()); });
      EXPECT_EQ(0, r.code) << what << ": " << r.message;
      EXPECT_EQ(6, changes) << what;
      // The listing has the input's own "images/preview" and none of "images/gif" or "old
      // only/data", so it fails both when folders of the old target are merged in and when folders
      // of the input are dropped.
      EXPECT_EQ(expected_compound_listing(v), sorted_listing(out)) << what;
      // No temporary file is left beside the copy.
      std::set<std::string> names{"in.prt", c.out_leaf};
      EXPECT_EQ(names, files_in(dir_)) << what;
      EXPECT_TRUE(PFEDIT_validate_file(out.c_str())) << what;
      // Over its own input the original is gone, and comparing the file with itself would show
      // nothing. The listing above covers that case.
      if (out != in) {
        check_other_partitions(in, out, v);
        expect_closed(in);
      }
      // Each case starts from an empty directory. When input and output are one path the second
      // removal finds no file, which std::filesystem::remove reports by its result and not by an
      // exception.
      std::filesystem::remove(in);
      std::filesystem::remove(out);
    }
  }
}

// The outer form follows the input: a plain input over a compound file gives a plain file.
TEST_F(CompoundEditTest, PlainInputOverACompoundFileGivesAPlainFile) {
  const std::string in = write(part_file(names_before(), Variant{}), "in.prt");
  const std::string out = other_compound("out.prt");
  Options o = main_renames();
  EXPECT_EQ(6, PFEDIT_edit_part_file(&o.o, in.c_str(), out.c_str()));
  EXPECT_TRUE(slurp(out) == renamed_part(Variant{}));
  EXPECT_EQ((std::set<std::string>{"in.prt", "out.prt"}), files_in(dir_));
}

// Reading a compound input lists its references and counts its changes without writing.
TEST_F(CompoundEditTest, CountsAndListsWithoutWriting) {
  const std::string in = compound_input(Variant{});
  const std::string before = slurp(in);
  PFEDIT_part_dir_list_s list{};
  PFEDIT_ask_referenced_parts(in.c_str(), &list);
  // The three partitions name six different parts: "bolt", "my nut", "keep", "washer_big", "pin"
  // and "clip". That the change count below is 6 too is a coincidence of the fixture.
  EXPECT_EQ(6, list.count);
  free_parts(&list);
  Options o = main_renames();
  EXPECT_EQ(6, PFEDIT_edit_part_file(&o.o, in.c_str(), nullptr));
  EXPECT_TRUE(slurp(in) == before);
  EXPECT_EQ(std::set<std::string>{"in.prt"}, files_in(dir_));
}

// The close commits the part's transacted folder data under the target's name, and never with
// the old file as the source of folders.
struct CommitSeen {
  // One entry per commit, in step with with_source, so the tests see both how often the hook ran
  // and what it was given.
  std::vector<std::string> names;
  std::vector<bool> with_source;
  // What the hook returns: 0 lets the commit succeed, and a negative status makes it fail.
  int fail_status = 0;
};
// The hook is a plain function without a context argument, so it reaches the record of the running
// test through this pointer. It must be set before the hooks are installed.
CommitSeen* commit_seen = nullptr;

int recording_commit(const char* filename, CFI__struct_store_s* source, CFI__struct_store_s*,
                     bool) {
  commit_seen->names.push_back(filename);
  commit_seen->with_source.push_back(source != nullptr);
  return commit_seen->fail_status;
}
void no_release(const char*) {}

TEST_F(CompoundEditTest, CloseCommitsUnderTheTargetsNameWithoutTheOldFile) {
  CommitSeen seen;
  commit_seen = &seen;
  PFEDIT__set_folder_data_hooks(recording_commit, no_release);
  const std::string in = compound_input(Variant{});
  const std::string out = other_compound("out.prt");
  Options o = main_renames();
  EXPECT_EQ(6, PFEDIT_edit_part_file(&o.o, in.c_str(), out.c_str()));
  // A single entry with the final path: the commit must not run twice, nor be told the name of the
  // temporary file the copy is written to.
  EXPECT_EQ(std::vector<std::string>{out}, seen.names);
  EXPECT_EQ(std::vector<bool>{false}, seen.with_source);
  commit_seen = nullptr;
}

TEST_F(CompoundEditTest, FailuresLeaveNoOutputAndTheTargetAsItWas) {
  CommitSeen seen;
  commit_seen = &seen;
  PFEDIT__set_folder_data_hooks(recording_commit, no_release);
  const std::string in = compound_input(Variant{});
  Options o = main_renames();
  // The first compound file written sets up state of the file layer kept for the process.
  EXPECT_EQ(6, PFEDIT_edit_part_file(&o.o, in.c_str(), path("new.prt").c_str()));
  std::filesystem::remove(path("new.prt"));
  // A refused folder commit: onto a new name, over another compound file, over the input.
  seen.fail_status = -13;
  expect_failure(in, path("new.prt"), CFI_ERROR_BASE + 13, "trouble closing", &o.o, "commit, new");
  const std::string target = other_compound("target.prt");
  expect_failure(in, target, CFI_ERROR_BASE + 13, "trouble closing", &o.o, "commit, over a file");
  expect_failure(in, in, CFI_ERROR_BASE + 13, "trouble closing", &o.o, "commit, over the input");
  // Reset so that the failures further down come from the damaged part and the refused rename, and
  // not from the hook.
  seen.fail_status = 0;
  expect_closed(in);

  // A corrupt part inside a compound input.
  pf::PartFile damaged = file_with_om(om_with([](omf::File& f) { f.n_files = 3; }));
  const std::string bad = path("bad.prt");
  pf::write_compound_gsf(bad, damaged.build(), "ZR_PART", kInputFolders);
  expect_failure(bad, path("new.prt"), PFEDIT_err_corrupt, "OM partition does not start correctly",
                 &o.o, "corrupt, new");
  expect_failure(bad, target, PFEDIT_err_corrupt, "OM partition does not start correctly", &o.o,
                 "corrupt, over a file");
  expect_closed(bad);

  // A replace that fails at the close: the temporary file goes as well, the input holding the
  // copy's data still.
  const std::set<std::string> before = files_in(dir_);
  const std::string target_bytes = slurp(target);
  EXPECT_EQ(0, testkit::in_child([&] {
              if (!testkit::refuse_system_call(SYS_rename, EXDEV) ||
                  !testkit::refuse_system_call(SYS_renameat, EXDEV) ||
                  !testkit::refuse_system_call(SYS_renameat2, EXDEV))
                return 77;
              SM_statistics_s st0;
              SM_ask_statistics(&st0);
              const testkit::Raised r =
                  raised([&] { PFEDIT_edit_part_file(&o.o, in.c_str(), target.c_str()); });
              // The code must lie strictly between 640000 and 650000, and the message must name
              // the target. An error from some earlier step would fail here, so the child really
              // tests the failing replace.
              if (r.code <= 640000 || r.code >= 650000 ||
                  r.message.find("Can not replace file '" + target + "'") == std::string::npos)
                return 1;
              if (open_channels().find("Channel ") != std::string::npos) return 2;
              SM_statistics_s st1;
              SM_ask_statistics(&st1);
              return st1.persistent_allocs - st1.persistent_frees ==
                             st0.persistent_allocs - st0.persistent_frees
                         ? 0
                         : 3;
            }));
  EXPECT_TRUE(slurp(target) == target_bytes);
  EXPECT_EQ(before, files_in(dir_));
  commit_seen = nullptr;
}

// Every write of the compound engine that fails, and each kind of its calls refused once: the
// edit either raises, leaving no output, no temporary file, the target and the input as they
// were and nothing held, or returns its count with the whole copy in place.
TEST_F(CompoundEditTest, EveryEngineFailureFailsTheEditOrLeavesAWholeCopy) {
  const std::string in = compound_input(Variant{});
  Options o = main_renames();
  // The first compound file written sets up state of the file layer kept for the process.
  EXPECT_EQ(6, PFEDIT_edit_part_file(&o.o, in.c_str(), path("warm.prt").c_str()));
  std::filesystem::remove(path("warm.prt"));
  const std::string target = other_compound("target.prt");
  const std::string target_bytes = slurp(target);
  const std::string expected = expected_compound_listing(Variant{});
  struct Target {
    const char* what;
    std::string path;
  } const targets[] = {
      {"a new file", path("new.prt")}, {"over another file", target}, {"over its own input", in}};
  const std::string input_bytes = slurp(in);
  uint64_t writes = 0;  // of the engine in the last edit
  // One edit with the injection armed; true when the edit returned its count.
  auto edit_once = [&](const Target& t, const std::function<void()>& arm) {
    // Everything the edit could disturb is recorded before the injection is armed: the names in
    // the directory, the bytes of the target and of the input, and the blocks held.
    const std::set<std::string> before = files_in(dir_);
    const bool existed = std::filesystem::exists(t.path);
    const std::string old_bytes = slurp(t.path);
    const std::string in_before = slurp(in);
    SM_statistics_s st0;
    SM_ask_statistics(&st0);
    // Cleared first so that nothing armed by the previous edit is left over. After the edit the
    // write count is read before the second reset, and that reset comes before the checks, which
    // themselves read compound files.
    cfb::testonly::reset();
    arm();
    int changes = -1;
    const testkit::Raised r =
        raised([&] { changes = PFEDIT_edit_part_file(&o.o, in.c_str(), t.path.c_str()); });
    writes = cfb::testonly::write_at_count();
    cfb::testonly::reset();
    EXPECT_EQ(std::string::npos, open_channels().find("Channel ")) << open_channels();
    SM_statistics_s st1;
    SM_ask_statistics(&st1);
    EXPECT_EQ(st0.persistent_allocs - st0.persistent_frees,
              st1.persistent_allocs - st1.persistent_frees);
    EXPECT_EQ(st0.transient_allocs - st0.transient_frees, st1.transient_allocs - st1.transient_frees);
    // The input may differ in one case only, a successful edit over itself. A failed edit must
    // leave it alone even when it is the target.
    if (r.code != 0 || t.path != in) {
      EXPECT_TRUE(slurp(in) == in_before);
    }
    if (r.code == 0) {
      EXPECT_EQ(6, changes);
      EXPECT_EQ(expected, sorted_listing(t.path));
    } else {
      EXPECT_EQ(before, files_in(dir_)) << r.message;
      if (existed) {
        EXPECT_TRUE(slurp(t.path) == old_bytes) << r.message;
      }
    }
    // Last: the update rewrites the input.
    expect_closed(in);
    return r.code == 0;
  };
  // Puts the path back as it was before the edit, whatever the outcome: a new file is simply
  // removed, while the other target and the input are rewritten from the saved bytes.
  auto restore = [&](const Target& t) {
    std::filesystem::remove(t.path);
    if (t.path == target) pf::write_file(target, target_bytes);
    if (t.path == in) pf::write_file(in, input_bytes);
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.what);
    int failures = 0;
    // Makes the first write fail, then the second, and so on. The number of writes need not be
    // known beforehand: with an edit of 40 writes, k = 41 is the first that is never reached, and
    // the loop ends there after one undisturbed edit.
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE("write " + std::to_string(k));
      ASSERT_LT(k, 500u) << "the edit never succeeds";
      const bool ok =
          edit_once(t, [k] { cfb::testonly::fail_write_at(k, cfb::STG_E_WRITEFAULT, false); });
      restore(t);
      // Fewer writes than k means that the injected failure did not happen. The files have already
      // been restored at this point, so the next group of injections starts clean.
      if (writes < k) break;
      if (!ok) ++failures;
    }
    EXPECT_GT(failures, 1);
    const std::pair<cfb::testonly::Op, const char*> ops[] = {
        {cfb::testonly::Op::open_file, "open_file"},
        {cfb::testonly::Op::create_file, "create_file"},
        {cfb::testonly::Op::open_element, "open_element"},
        {cfb::testonly::Op::create_element, "create_element"},
        {cfb::testonly::Op::read, "read"},
        {cfb::testonly::Op::write, "write"},
        {cfb::testonly::Op::set_size, "set_size"},
        {cfb::testonly::Op::commit, "commit"},
    };
    for (const auto& [op, name] : ops) {
      SCOPED_TRACE(name);
      // The result is not checked for success or failure, since an edit may not use this kind of
      // call or may get over its refusal; edit_once checks whichever outcome occurs. The capture
      // copies op under its own name because a lambda cannot capture a structured binding directly
      // in C++17.
      edit_once(t, [op = op] { cfb::testonly::fail_next(op, 1, cfb::STG_E_MEDIUMFULL); });
      restore(t);
    }
  }
}

// Removes everything from the directory but the names kept.
void keep_only(const std::string& dir, const std::set<std::string>& kept) {
  // files_in returns a finished set, so the directory is not changed while it is being read.
  // Removing a symbolic link removes the link and not the file it points to.
  for (const std::string& name : files_in(dir))
    if (kept.count(name) == 0) std::filesystem::remove(dir + "/" + name);
}

// An edit to a name where no file is, killed at every length of what it writes (a file-size
// limit whose signal ends the process): under the new name there is no file or the whole copy,
// plain and compound alike (the compound copy read by olefile).
TEST_F(CompoundEditTest, AnEditKilledPartWayLeavesNoFileOrTheWholeCopy) {
  for (const bool compound : {false, true}) {
    SCOPED_TRACE(compound ? "compound" : "plain");
    const std::string in = input(compound);
    const std::string out = path("new.prt");
    Options o = main_renames();
    ASSERT_EQ(6, PFEDIT_edit_part_file(&o.o, in.c_str(), out.c_str()));
    // An undisturbed edit supplies the reference. Compound copies are compared by their sorted
    // streams and plain ones byte by byte.
    const std::string whole = compound ? sorted_listing(out) : slurp(out);
    const long size = static_cast<long>(std::filesystem::file_size(out));
    std::filesystem::remove(out);
    int killed = 0, whole_copies = 0;
    // Up to the first limit that lets the edit through: a compound writer needs room beyond
    // the file's final size while it commits.
    for (long limit = 1; whole_copies == 0 && limit < 16 * size;
         limit += limit < 1024 ? 211 : limit / 5) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      const int code = testkit::in_child([&] {
        const struct rlimit small = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
        // With SIGXFSZ ignored or handled, a write past the limit would return an error and the
        // edit could clean up after itself. The default action kills the process in the middle of
        // the write, which is the case wanted here.
        signal(SIGXFSZ, SIG_DFL);  // a write past the limit ends the writer
        return testkit::raised_quietly(
                   [&] { PFEDIT_edit_part_file(&o.o, in.c_str(), out.c_str()); }) == 0
                   ? 0
                   : 1;
      });
      // in_child gives -1 for a child ended by a signal. Counting these makes sure that the test
      // has seen real kills and not just edits that raised an error.
      if (code == -1) ++killed;
      // Checked whatever the child reported, because a process may also die after the copy has
      // taken its final name. If the file is there it must be complete.
      if (testkit::exists(out)) {
        ++whole_copies;
        EXPECT_TRUE((compound ? sorted_listing(out) : slurp(out)) == whole);
      }
      // A killed writer leaves its temporary file behind. It is removed together with any copy, so
      // that each limit starts with the input alone.
      keep_only(dir_, {"in.prt"});
    }
    EXPECT_GT(killed, 1);
    EXPECT_GT(whole_copies, 0);
    std::filesystem::remove(in);
  }
}

// The temporary file that a writer killed part way leaves beside its target goes at the next
// write there, plain and compound alike. What the write cannot prove to be a dead writer's
// stays: a file of the same pattern whose process lives, one of another user, a link, and
// any other name.
TEST_F(CompoundEditTest, AWriteRemovesWhatDeadWritersLeftAndNothingElse) {
  for (const bool compound : {false, true}) {
    SCOPED_TRACE(compound ? "compound" : "plain");
    const std::string in = input(compound);
    const std::string out = path("new.prt");
    Options o = main_renames();
    EXPECT_EQ(-1, testkit::in_child([&] {
                const struct rlimit small = {4096, 4096};
                if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
                signal(SIGXFSZ, SIG_DFL);
                testkit::raised_quietly([&] { PFEDIT_edit_part_file(&o.o, in.c_str(), out.c_str()); });
                return 0;
              }));
    std::set<std::string> left = files_in(dir_);
    left.erase("in.prt");
    // The killed edit must leave exactly one file besides the input, and not under the target's
    // name. Without it the rest of the test would have nothing to clean up.
    ASSERT_EQ(1u, left.size());
    const std::string dead = *left.begin();
    // Finds the process number in a name that ends in ".<pid>.zrnew". The suffix is 6 characters,
    // so the search starts at the last digit, before the suffix's own dot. For "x.1234.zrnew", 12
    // characters long, it starts at 5 and finds the dot at 1, and the 4 characters from 2 on are
    // "1234".
    const size_t dot = dead.rfind('.', dead.size() - 7);
    ASSERT_NE(std::string::npos, dot);
    const std::string dead_pid = dead.substr(dot + 1, dead.size() - 6 - dot - 1);
    // The dead writer's own file is missing from this set, as it is the one that must go. The
    // parent process serves as the living writer, since it runs as long as the test does.
    std::set<std::string> kept = {"in.prt", "new.prt", "root01be71s0",
                                  "live." + std::to_string(getppid()) + ".zrnew",
                                  "link." + dead_pid + ".zrnew"};
    write_bytes("another name", "root01be71s0");
    write_bytes("a live writer's", "live." + std::to_string(getppid()) + ".zrnew");
    // The link carries the dead process's number, so only its being a link can save it from
    // removal.
    ASSERT_EQ(0, symlink(in.c_str(), path("link." + dead_pid + ".zrnew").c_str()));
    // Giving a file to another user needs root, so this part is left out for other callers. The
    // file carries the dead number too, and its owner is the only reason to keep it.
    if (geteuid() == 0) {
      const std::string other = write_bytes("another user's", "other." + dead_pid + ".zrnew");
      ASSERT_EQ(0, chown(other.c_str(), 65534, 65534));
      kept.insert("other." + dead_pid + ".zrnew");
    }
    EXPECT_EQ(6, PFEDIT_edit_part_file(&o.o, in.c_str(), out.c_str()));
    EXPECT_EQ(kept, files_in(dir_));
    keep_only(dir_, {});
  }
}

// A dangling symbolic link as the target: plain and compound edits alike refuse it with the
// same code and make no file where it points.
TEST_F(CompoundEditTest, ADanglingLinkAsTheTargetIsRefusedByBothForms) {
  const std::string absent = path("absent.prt");
  const std::string link = path("link.prt");
  // The link exists and the file it points to does not. A plain check whether the target exists
  // follows the link and finds nothing, so this case could be taken for a new file.
  ASSERT_EQ(0, symlink(absent.c_str(), link.c_str()));
  std::vector<int> codes;
  for (const bool compound : {false, true}) {
    SCOPED_TRACE(compound ? "compound" : "plain");
    const std::string in = input(compound);
    Options o = main_renames();
    const testkit::Raised r =
        raised([&] { PFEDIT_edit_part_file(&o.o, in.c_str(), link.c_str()); });
    codes.push_back(r.code);
    EXPECT_NE(0, r.code);
    EXPECT_FALSE(testkit::exists(absent));
    EXPECT_EQ((std::set<std::string>{"in.prt", "link.prt"}), files_in(dir_));
    EXPECT_EQ(std::string::npos, open_channels().find("Channel ")) << open_channels();
    std::filesystem::remove(in);
  }
  // Both forms have been refused by now; this compares the two codes, so a caller need not know
  // the outer form of a file to handle the error.
  EXPECT_EQ(codes[0], codes[1]);
}

// A target the caller may not write (a 0444 file of another user, the caller unprivileged) is
// refused with "No write access" by both forms before anything is written, and the folder
// save's open refuses it the same way.
TEST_F(CompoundEditTest, AReadOnlyTargetIsRefusedByBothForms) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  // Anyone may create and rename files in the directory. A replace by rename would therefore
  // succeed whatever the target's own mode is, so the refusal has to come from a check of the
  // target itself.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  for (const bool compound : {false, true}) {
    SCOPED_TRACE(compound ? "compound" : "plain");
    const std::string in = input(compound);
    const std::string target = other_compound("target.prt");
    ASSERT_EQ(0, chmod(in.c_str(), 0444));
    ASSERT_EQ(0, chmod(target.c_str(), 0444));
    const std::string before = slurp(target);
    Options o = main_renames();
    // The edit's code, then the folder save's open's.
    const auto as_nobody = [&](const std::function<void()>& call) {
      return testkit::in_child([&] {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. This happens in a child, since the step cannot be undone.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 255;
        const int code = testkit::raised_quietly(call);
        if (open_channels().find("Channel ") != std::string::npos) return 254;
        // 0 stands for the one expected code, 1 for a call that went through and 2 for some other
        // error; 254 and 255 above mark an open channel and a failed change of user.
        return code == 1020010 ? 0 : code == 0 ? 1 : 2;
      });
    };
    EXPECT_EQ(0, as_nobody([&] { PFEDIT_edit_part_file(&o.o, in.c_str(), target.c_str()); }));
    EXPECT_EQ(0, as_nobody([&] { PFEDIT_open_storage_file(target.c_str(), 2, 3); }));
    EXPECT_TRUE(slurp(target) == before);
    struct stat st {};
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // A target replaced by the unprivileged child would belong to user 65534. The owner still
    // being root shows that this is the same file and not a new one with equal bytes.
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ((std::set<std::string>{"in.prt", "target.prt"}), files_in(dir_));
    keep_only(dir_, {});
  }
}

TEST_F(EditTest, NamePairListsGrowByOneWithCopies) {
  PFEDIT_name_pair_list_s names{};
  char from[] = "from";
  PFEDIT_add_name_pair(&names, from, "to");
  PFEDIT_add_name_pair(&names, "x", nullptr);
  // The caller's buffer is changed after the call. The list still reads "from", so it holds its
  // own copy of the string and not the caller's pointer.
  from[0] = 'X';
  ASSERT_EQ(2, names.count);
  EXPECT_STREQ("from", names.pairs[0].old_name);
  EXPECT_STREQ("to", names.pairs[0].new_name);
  // A null new name is stored as null and not as an empty string. The edit treats the two
  // differently: null keeps the old name, while an empty string replaces it.
  EXPECT_EQ(nullptr, names.pairs[1].new_name);
  free_pairs(&names);
  PFEDIT_part_dir_list_s parts{};
  PFEDIT_add_part_dir(&parts, "p", "/d");
  ASSERT_EQ(1, parts.count);
  EXPECT_STREQ("/d", parts.parts[0].directory);
  free_parts(&parts);
}

}  // namespace
}  // namespace pfedit_test
