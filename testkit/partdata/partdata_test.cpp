// The part-data kit: its descriptions give the same bytes every time, SCHEMAS.md says what the
// generators define and what the part reader's name header holds, and its schema storage is a
// compound file that Debian's olefile reads stream for stream as gsf's twin.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "testkit/files.h"
#include "testkit/partdata/compound.h"
#include "testkit/partdata/partdata.h"

namespace {

namespace pd = testkit::partdata;
namespace of = testkit::omfile;
namespace pf = testkit::partfile;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Descriptions of every kind the kit writes, by name.
std::vector<std::pair<std::string, pd::Part>> descriptions() {
  std::vector<std::pair<std::string, pd::Part>> out;
  out.emplace_back("sample", pd::sample_part());
  pd::Part p = pd::sample_part();
  p.old_solids = true;
  p.old_refsets = true;
  out.emplace_back("old classes", p);
  p = pd::sample_part();
  p.order = of::ByteOrder::big;
  out.emplace_back("big-endian", p);
  p = pd::sample_part();
  p.colors = std::vector<std::optional<pd::Rgb>>{pd::Rgb{1, 1, 1}, std::nullopt};
  p.attributes_one_link = true;
  p.refsets[0].one_link = true;
  p.refsets[0].name.reset();
  out.emplace_back("null colour, one links", p);
  p = pd::sample_part();
  p.chain_loop = {pd::kColorChain, 0};
  p.area_loop = true;
  p.drawings = true;
  out.emplace_back("loops", p);
  p = pd::Part{};
  out.emplace_back("empty", p);
  p = pd::sample_part();
  pd::Occurrence root, child;
  child.display_flags = 64;
  child.parent = 0;
  child.box = pd::Box{};
  child.part_reference = true;
  p.occurrences.occurrences = {root, child};
  p.occurrences.entity_occurrences = {{1, 5, 3}};
  p.assembly.instances.resize(1);
  p.assembly.instances[0].component = testkit::schemas::component_ref("B.prt", "");
  out.emplace_back("assembly", p);
  for (uint32_t seed : {1u, 2u, 3u})
    out.emplace_back("random " + std::to_string(seed), pd::random_part(seed));
  return out;
}

TEST(PartDataKit, SameDescriptionSameBytesAndEveryChangeShows) {
  std::set<std::string> seen;
  for (const auto& [name, part] : descriptions()) {
    SCOPED_TRACE(name);
    const std::string bytes = pd::part_bytes(part);
    EXPECT_TRUE(bytes == pd::part_bytes(part));
    EXPECT_TRUE(seen.insert(bytes).second) << "the same bytes as another description";
  }
}

// The compound container records when it was written; the part stream in it is the same every
// time, as olefile reads it.
TEST(PartDataKit, CompoundPartsHoldTheSameStreamEveryTime) {
  testkit::TempDir dir("partdata");
  ASSERT_FALSE(dir.name().empty());
  pd::write_compound_part(dir.path("a.prt"), pd::sample_part());
  pd::write_compound_part(dir.path("b.prt"), pd::sample_part());
  pf::write_compound_gsf(dir.path("gsf.prt"), pd::part_bytes(pd::sample_part()));
  const std::vector<std::string> l =
      pf::ole_listings({dir.path("a.prt"), dir.path("b.prt"), dir.path("gsf.prt")});
  auto stream_line = [](const std::string& listing) {
    const size_t at = listing.find("F ZR_PART/ZR_PART ");
    return at == std::string::npos ? std::string()
                                   : listing.substr(at, listing.find('\n', at) - at);
  };
  const std::string line = stream_line(l[0]);
  EXPECT_NE(line.find(" " + std::to_string(pd::part_bytes(pd::sample_part()).size()) + " "),
            std::string::npos)
      << l[0];
  EXPECT_EQ(line, stream_line(l[1]));
  EXPECT_EQ(line, stream_line(l[2]));
}

// Bytes written out by hand: the kernel tag of a body in a little-endian format-7 object file is
// its body id and entity id (int32) and entity type (int16), in that order.
TEST(PartDataKit, KernelTagBytesAreBodyEntityType) {
  pd::Part p;
  p.solids = {pd::Solid{}};
  p.solids[0].body_id = 7;
  p.solids[0].entity = 42;
  const std::string file = pd::object_file(p).finish();
  const std::string tag("\x07\x00\x00\x00\x2a\x00\x00\x00\x8e\x13", 10);  // 5006 = 0x138e
  EXPECT_NE(file.find(tag), std::string::npos);
  p.solids[0].entity_type = 0;
  const std::string untagged("\x07\x00\x00\x00\x2a\x00\x00\x00\x00\x00", 10);
  EXPECT_NE(pd::object_file(p).finish().find(untagged), std::string::npos);
}

// (schema and version, class) -> superclass and attribute names.
struct ClassRow {
  std::string superclass;
  std::set<std::string> attributes;
};
using Classes = std::map<std::pair<std::string, std::string>, ClassRow>;

std::vector<std::string> backticked(const std::string& cell) {
  std::vector<std::string> out;
  static const std::regex word("`([A-Za-z_0-9]+)`");
  for (std::sregex_iterator i(cell.begin(), cell.end(), word), end; i != end; ++i)
    out.push_back((*i)[1]);
  return out;
}

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '|') {
      out.push_back(cell);
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return out;
}

// The rows of the class tables of a markdown file: "| RM 30 | `Class` | ... | attributes |";
// README.md's tables have no superclass column.
void read_rows(const std::string& path, bool with_superclass, Classes& into) {
  std::istringstream in(slurp(path));
  static const std::regex schema_cell(" *([A-Za-z_]+ [0-9]+) *");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    const std::vector<std::string> c = cells(line);
    std::smatch m;
    if (c.size() < 3 || !std::regex_match(c[0], m, schema_cell)) continue;
    const std::vector<std::string> klass = backticked(c[1]);
    if (klass.size() != 1) continue;
    ClassRow& row = into[{m[1], klass[0]}];
    if (with_superclass) {
      const std::vector<std::string> s = backticked(c[2]);
      if (!s.empty()) row.superclass = s[0];
    }
    for (const std::string& a : backticked(c.back())) {
      // Pointer classes are named in the attribute cell too; they are no attributes.
      const std::string& cell = c.back();
      if (cell.find("to `" + a + "`") == std::string::npos) row.attributes.insert(a);
    }
  }
}

TEST(PartDataKit, SchemasMdListsWhatTheGeneratorsDefine) {
  Classes documented;
  read_rows(std::string(ZR_SOURCE_DIR) + "/testkit/schemas/README.md", false, documented);
  read_rows(std::string(ZR_SOURCE_DIR) + "/testkit/partdata/SCHEMAS.md", true, documented);
  Classes defined;
  for (const of::Schema& s : pd::part_schemas())
    for (const of::SchemaClass& c : s.classes) {
      ClassRow& row = defined[{s.name + " " + std::to_string(s.version), c.name}];
      if (c.superclass != "OM_tagged_object") row.superclass = c.superclass;
      for (const of::SchemaAttribute& a : c.attributes) row.attributes.insert(a.name);
    }
  // README.md gives no superclasses: those of its own classes are all OM_tagged_object.
  ASSERT_EQ(defined.size(), documented.size());
  for (const auto& [key, row] : defined) {
    SCOPED_TRACE(key.first + " " + key.second);
    auto found = documented.find(key);
    ASSERT_NE(found, documented.end());
    EXPECT_EQ(row.superclass, found->second.superclass);
    EXPECT_EQ(row.attributes, found->second.attributes);
  }
}

// The string constants of the part reader's name header, by section: the names its description
// gives, and (after the "chosen here" comment) the kit's choices.
std::pair<std::set<std::string>, std::set<std::string>> header_names() {
  std::istringstream in(slurp(std::string(ZR_SOURCE_DIR) + "/zriop/zriop_part_schema.h"));
  static const std::regex define("#define ZRIOP_[A-Z_]+ \"([A-Za-z_0-9]+)\"");
  std::set<std::string> given, chosen;
  bool choices = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("chosen here") != std::string::npos) choices = true;
    std::smatch m;
    if (std::regex_match(line, m, define)) (choices ? chosen : given).insert(m[1]);
  }
  return {given, chosen};
}

TEST(PartDataKit, NameHeaderAgreesWithSchemasMd) {
  const auto [given, chosen] = header_names();
  ASSERT_FALSE(given.empty());
  ASSERT_FALSE(chosen.empty());
  // The kit's choices are the names listed under "Names chosen by the kit", less the ones the
  // reader's description gives itself (`records`, `name`).
  const std::string md = slurp(std::string(ZR_SOURCE_DIR) + "/testkit/partdata/SCHEMAS.md");
  const size_t from = md.find("## Names chosen by the kit");
  const size_t to = md.find("\n## ", from + 1);
  ASSERT_NE(from, std::string::npos);
  std::set<std::string> listed;
  for (const std::string& w : backticked(md.substr(from, to - from))) listed.insert(w);
  for (const std::string& n : chosen) EXPECT_EQ(1u, listed.count(n)) << n;
  std::set<std::string> classes;
  for (const of::Schema& s : pd::part_schemas())
    for (const of::SchemaClass& c : s.classes) classes.insert(c.name);
  for (const std::string& n : listed)
    if (classes.count(n) == 0) {
      EXPECT_TRUE(chosen.count(n) == 1 || given.count(n) == 1) << n << " is not in the header";
    }
  // Every name of the header is a class or attribute the kit defines.
  std::set<std::string> defined;
  for (const of::Schema& s : pd::part_schemas())
    for (const of::SchemaClass& c : s.classes) {
      defined.insert(c.name);
      for (const of::SchemaAttribute& a : c.attributes) defined.insert(a.name);
    }
  for (const auto* names : {&given, &chosen})
    for (const std::string& n : *names) EXPECT_EQ(1u, defined.count(n)) << n;
}

TEST(PartDataKit, SchemaStorageReadsInOlefileAsGsfsTwin) {
  testkit::TempDir dir("partdata");
  ASSERT_FALSE(dir.name().empty());
  const std::string ours = pd::write_schema_storage(dir.name());
  const std::string gsf = dir.path("gsf.schs");
  pf::write_compound_tree_gsf(gsf, pd::part_schema_streams());
  const std::vector<std::string> listings = pf::ole_listings({ours, gsf});
  auto streams = [](const std::string& listing) {
    std::vector<std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("F ", 0) == 0) out.push_back(line);
    return out;
  };
  const std::vector<std::string> got = streams(listings[0]);
  EXPECT_EQ(got, streams(listings[1]));
  std::vector<std::string> names;
  for (const std::string& line : got) names.push_back(line.substr(2, line.find(' ', 2) - 2));
  const std::vector<std::string> expected = {
      "assy/1", "color/1",  "confg/17", "es_base/11", "es_solids/10", "es_solids/8", "facet/23",
      "occ/74", "refset/1", "refset/2", "rm/30",      "rm_complex/1", "solid/1",     "solid/4"};
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(expected, sorted);
}

TEST(PartDataKit, SchemaFilesAreWrittenUnderTheirTransmitNames) {
  testkit::TempDir dir("partdata");
  ASSERT_FALSE(dir.name().empty());
  const std::vector<std::string> paths = pd::write_part_schemas(dir.name());
  ASSERT_EQ(14u, paths.size());
  EXPECT_EQ(dir.path("rm_30.om_sch"), paths[0]);
  EXPECT_EQ(dir.path("color_1.om_sch"), paths.back());
  for (const of::Schema& s : pd::part_schemas())
    EXPECT_EQ(of::schema_file_bytes(s), slurp(dir.path(of::schema_file_name(s.name, s.version))));
}

}  // namespace
