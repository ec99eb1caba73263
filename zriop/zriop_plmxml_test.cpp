// PLMXML documents of kit parts and assemblies, the contexts a host asks them through, and the
// kernel streams their URIs lead to. Every document a test makes goes through xmllint and a
// python3 xml.etree reader (plmxml_oracle.py) that resolves its references.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "platform/kernel/zrtestkernel.h"
#include "testkit/files.h"
#include "testkit/partdata/partdata.h"
#include "testkit/schemas/opl_schemas.h"
#include "zriop/zriop_assy_data_adapter.h"
#include "zriop/zriop_frustrum.h"
#include "zriop/zriop_kernel_data_test.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_kit_test_support.h"
#include "zriop/zriop_qb.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;
namespace sc = testkit::schemas;
using zriop_parts_test::read_stream;

const std::string kTestData = std::string(ZR_SOURCE_DIR) + "/zriop/testdata/";

using PlmxmlText = zriop_parts_test::PartTest;

TEST_F(PlmxmlText, EscapingChangesOnlyWhatItMust) {
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      {"markup", "a&b \"x\" <y>.prt", "a&amp;b &quot;x&quot; &lt;y&gt;.prt"},
      {"apostrophe kept", "it's", "it's"},
      // A parser reads each of these as a blank in an attribute value unless it is a reference.
      {"tab, newline and return as references", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
      {"control bytes", std::string("a\x01\x1f\x7f", 4), "a??\x7f"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"a sequence cut short", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"cut at the end", "\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD"},
      {"U+FFFE", "\xEF\xBF\xBE", "\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD"},
      {"a byte no lead", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, zriop_plmxml::escaped(c.in.c_str())) << c.what;
  EXPECT_EQ("", zriop_plmxml::escaped(nullptr));
}

TEST_F(PlmxmlText, TransformValuesColumnAfterColumn) {
  struct Case {
    const char* what;
    std::vector<double> m;  // row after row
    std::string want;
  } cases[] = {
      {"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, ""},
      {"10 mm in x, in metres",
       {1, 0, 0, 0.01, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
       "1 0 0 0 0 1 0 0 0 0 1 0 0.0100000000 0 0 1"},
      {"0.99999999995 is one",
       {0.99999999995, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
       "1 0 0 0 0 1 0 0 0 0 1 0 0.5000000000 0 0 1"},
      {"a quarter turn about z, columns first",
       {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, -0.25, 0, 0, 0, 1},
       "0 1 0 0 -1 0 0 0 0 0 1 0 0 0 -0.2500000000 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, zriop_plmxml::transform_values(c.m.data())) << c.what;
}

TEST_F(PlmxmlText, BufferGrowsByDoubling) {
  string_buf_s b{};
  zriop_plmxml::append(&b, "abc");
  EXPECT_EQ(256, b.max_length);
  EXPECT_EQ(3, b.string_length);
  const std::string long_text(300, 'x');
  zriop_plmxml::append(&b, long_text.c_str());
  EXPECT_EQ(512, b.max_length);
  EXPECT_EQ(303, b.string_length);
  EXPECT_EQ("abc" + long_text, std::string(b.buffer));
  SM_free(b.buffer);
}

// A body partition of stand-in kernel data.
struct KitBody {
  int id;
  std::string description;
};

std::string body_description(int id) {
  return "schema SCH_1203000_1\nbody " + std::to_string(id) + "\nattrib body_id i=" +
         std::to_string(id) + "\nface " + std::to_string(10 * id + 1) + "\n";
}

pd::Solid body_solid(int id, int16_t layer = 1) {
  pd::Solid s;
  s.body_id = id;
  s.entity = 0;
  s.layer = layer;
  return s;
}

const sc::Transform kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A reference to a part file's objects.
testkit::omfile::FileRef file_ref(const std::string& name) { return sc::component_ref(name, ""); }

class Plmxml : public zriop_parts_test::KitPartTest {
 protected:
  void SetUp() override {
    KitPartTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testkit::have("/usr/bin/xmllint", "libxml2-utils"));
    ASSERT_TRUE(testkit::have("/usr/bin/python3", "python3"));
    const std::string kd = dir_.path("kd_schemas");
    ASSERT_EQ(0, mkdir(kd.c_str(), 0700));
    testkit::spit(kd + "/sch_1203000_1.sch_txt", "schema line\n");
    zrtestkernel_reset();
    set_up_reader();
    no_channels_ = channel_users();
    parts_dir_ = dir_.path("parts");
    ASSERT_EQ(0, mkdir(parts_dir_.c_str(), 0700));
  }
  // The settings a start of the library begins without.
  void set_up_reader() {
    ASSERT_EQ(0, ZRIOP_set_zr_schema_directory(schemas_.c_str()));
    ASSERT_EQ(0, ZRIOP_set_kd_schema_directory(dir_.path("kd_schemas").c_str()));
    ZRIOP_QB_interface_s table{};
    zrtestkernel_table(&table);
    ASSERT_EQ(0, ZRIOP_set_korvadine_functions(&table));
  }

  void TearDown() override {
    for (ZRIOP_part_s* p : parts_) ZRIOP_close_part(p);
    parts_.clear();
    if (context_ != nullptr) {
      EXPECT_EQ(0, ZRIOP_destroy_context(context_));
    }
    EXPECT_EQ(0, zrtestkernel_outstanding_blocks());
    EXPECT_EQ(0, ZRIOP__count_open_files());
    EXPECT_EQ(no_channels_, channel_users());
    EXPECT_EQ(nullptr, ZRIOP__ask_plmxml_directory());
    zrtestkernel_reset();
    ZRIOP__forget_kernel();
    KitPartTest::TearDown();
  }

  // The bytes of a part file with its body partitions of kernel data.
  static std::string kit_bytes(pd::Part p, const std::vector<KitBody>& bodies,
                               const std::string& leaf) {
    p.leaf = leaf;
    p.bodies.clear();
    pf::PartFile f = pd::part_file(p);
    std::vector<pf::Partition> kernel;
    for (const KitBody& b : bodies) {
      const std::string data = zriop_kernel_test::kernel_data(b.description, false);
      const size_t kd = data.find("\nKD") + 1;
      kernel.push_back(pf::kernel_partition(10, b.id, data.substr(0, kd), data.substr(kd)));
    }
    f.partitions.insert(f.partitions.begin() + 1, kernel.begin(), kernel.end());
    return f.build();
  }

  // That part file in the parts directory.
  std::string write_kit(const pd::Part& p, const std::vector<KitBody>& bodies,
                        const std::string& leaf) {
    const std::string path = parts_dir_ + "/" + leaf;
    pf::write_file(path, kit_bytes(p, bodies, leaf));
    return path;
  }

  ZRIOP_context_s* context(const std::string& top) {
    if (context_ != nullptr) ZRIOP_destroy_context(context_);
    context_ = nullptr;
    const ZRIOP_context_spec_s spec{1, top.c_str()};
    EXPECT_EQ(0, ZRIOP_create_context(&spec, &context_));
    return context_;
  }

  // The document through the export: of the context's top file for no URI.
  std::string document(const char* uri, int* status = nullptr) {
    CSTREAM_s* stream = reinterpret_cast<CSTREAM_s*>(&stream);
    const int s = ZRIOP_ask_ext_stream(context_, uri, &stream);
    if (status != nullptr) *status = s;
    if (s != 0) {
      EXPECT_EQ(nullptr, stream);
      return {};
    }
    const std::string text = read_stream(stream, {1000});
    EXPECT_EQ(0, ZRIOP_stream_close(stream));
    return text;
  }

  // Author, date, time, namespace and the parts directory masked.
  std::string masked(const std::string& doc) {
    std::string m = std::regex_replace(doc, std::regex("xmlns=\"[^\"]*\""), "xmlns=\"NS\"");
    m = std::regex_replace(m, std::regex("author=\"[^\"]*\""), "author=\"AUTHOR\"");
    m = std::regex_replace(m, std::regex("date=\"[^\"]*\""), "date=\"DATE\"");
    m = std::regex_replace(m, std::regex("time=\"[^\"]*\""), "time=\"TIME\"");
    // Transform ids are tag numbers, which depend on what the process did before.
    m = std::regex_replace(m, std::regex("id = \"t[0-9]+\""), "id = \"tTAG\"");
    const std::string dir = "file://" + parts_dir_;
    for (size_t at; (at = m.find(dir)) != std::string::npos;) m.replace(at, dir.size(), "file://DIR");
    return m;
  }

  struct Oracle {
    std::vector<std::string> xt, docs;
    std::map<std::string, std::vector<double>> transforms;
  };
  // xmllint and the xml.etree reader on the documents, in one run of each.
  std::vector<Oracle> oracles(const std::vector<std::string>& docs) {
    std::string paths;
    for (size_t k = 0; k < docs.size(); ++k) {
      const std::string path = dir_.path("doc" + std::to_string(k) + ".xml");
      testkit::spit(path, docs[k]);
      paths += " " + testkit::shell_quoted(path);
    }
    int status = -1;
    const std::string lint = testkit::run("/usr/bin/xmllint --noout" + paths + " 2>&1", &status);
    EXPECT_EQ(0, status) << lint;
    const std::string out = testkit::run(
        "/usr/bin/python3 " +
            testkit::shell_quoted(std::string(ZR_SOURCE_DIR) + "/zriop/plmxml_oracle.py") + paths +
            " 2>&1",
        &status);
    EXPECT_EQ(0, status) << out;
    std::vector<Oracle> all;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("document ", 0) == 0) all.emplace_back();
      if (all.empty()) continue;
      Oracle& o = all.back();
      if (line.rfind("xt ", 0) == 0) o.xt.push_back(line.substr(3));
      if (line.rfind("doc ", 0) == 0) o.docs.push_back(line.substr(4));
      if (line.rfind("transform ", 0) == 0) {
        std::istringstream words(line.substr(10));
        std::string id;
        words >> id;
        std::vector<double> v;
        for (double x; words >> x;) v.push_back(x);
        o.transforms[id] = v;
      }
    }
    EXPECT_EQ(docs.size(), all.size()) << out;
    all.resize(docs.size());
    return all;
  }
  Oracle oracles(const std::string& doc) { return oracles(std::vector<std::string>{doc})[0]; }

  static void expect_golden(const std::string& name, const std::string& got) {
    const std::string want = testkit::slurp(kTestData + name);
    EXPECT_EQ(want, got) << "golden " << name;
  }

  // The single part of the goldens: bodies 5 and 6 on layer 1 (an unnamed layer group), and
  // the reference sets MODEL (body 5) and DETAIL (both).
  std::string single_part(const std::string& leaf = "single.prt") {
    pd::Part p;
    p.uid = "uid-single";
    p.solids = {body_solid(5), body_solid(6)};
    pd::RefSet model;
    model.name = "MODEL";
    model.members = {{pd::Member::Kind::solid, 0}};
    pd::RefSet detail;
    detail.name = "DETAIL";
    detail.members = {{pd::Member::Kind::solid, 0}, {pd::Member::Kind::solid, 1}};
    p.refsets = {model, detail};
    testkit::omfile::Save save;
    save.save_time = 1234;
    p.saves = {save};
    return write_kit(p, {{5, body_description(5)}, {6, body_description(6)}}, leaf);
  }

  // top.prt: instances 10 and 11 of b.prt (the identity, and 10 mm in x), instance 12 of the
  // sub-assembly sub.prt (a rotation element of 0.99999999995 and a translation); occurrences
  // of each, and under the sub-assembly's one the occurrence of sub.prt's instance 10 of c.prt,
  // whose reference set is "None". b.prt has body 5 and the reference set MODEL, c.prt body 6.
  std::string assembly() {
    pd::Part b;
    b.uid = "uid-b";
    b.solids = {body_solid(5)};
    pd::RefSet model;
    model.name = "MODEL";
    model.members = {{pd::Member::Kind::solid, 0}};
    b.refsets = {model};
    write_kit(b, {{5, body_description(5)}}, "b.prt");

    pd::Part c;
    c.uid = "uid-c";
    c.solids = {body_solid(6)};
    write_kit(c, {{6, body_description(6)}}, "c.prt");

    pd::Part sub;
    sub.uid = "uid-sub";
    sc::Instance si;
    si.component = sc::component_ref("c.prt", "");
    si.transform = kIdentity;
    si.sub_file_id = 10;
    sub.assembly.instances = {si};
    pd::Occurrence sroot;
    sroot.tree.children = std::vector<int>{1};
    pd::Occurrence sc1;
    sc1.parent = 0;
    sc1.instance = 0;
    sc1.part_reference = true;
    sc1.tree.referenced_part = file_ref("c.prt");
    sub.occurrences.occurrences = {sroot, sc1};
    write_kit(sub, {}, "sub.prt");

    pd::Part top;
    top.uid = "uid-top";
    sc::Instance i0, i1, i2;
    i0.component = sc::component_ref("b.prt", "");
    i0.transform = kIdentity;
    i0.sub_file_id = 100;
    i1.sub_file_id = 101;
    i2.sub_file_id = 102;
    i1.component = sc::component_ref("b.prt", "");
    i1.transform = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    i2.component = sc::component_ref("sub.prt", "");
    i2.transform = {0.99999999995, 0, 0, 0, 0, 1, 0, 20, 0, 0, 1, 0, 0, 0, 0, 1};
    top.assembly.instances = {i0, i1, i2};
    pd::Occurrence root;
    root.tree.children = std::vector<int>{1, 2, 3};
    std::vector<pd::Occurrence> occ(5);
    occ[0] = root;
    for (int k = 1; k <= 3; ++k) {
      occ[k].parent = 0;
      occ[k].instance = k - 1;
      occ[k].part_reference = true;
      occ[k].tree.referenced_part = file_ref(k == 3 ? "sub.prt" : "b.prt");
      occ[k].transform = top.assembly.instances[k - 1].transform;
    }
    occ[1].tree.reference_set_name = "MODEL";
    occ[3].tree.children = std::vector<int>{4};
    occ[4].parent = 3;
    occ[4].tree.instance_file = file_ref("sub.prt");
    occ[4].tree.instance_id = 10;
    occ[4].tree.reference_file = file_ref("c.prt");
    occ[4].tree.reference_set_name = "None";
    occ[4].transform = {1, 0, 0, 0, 0, 1, 0, 20, 0, 0, 1, 0, 0, 0, 0, 1};
    top.occurrences.occurrences = occ;
    return write_kit(top, {}, "top.prt");
  }

  // The body's stream through the URI against the part's own stream of that body, both from
  // their data on (the header names stream handles).
  void expect_resolves(const std::string& location) {
    SCOPED_TRACE(location);
    CSTREAM_s* xt = nullptr;
    ASSERT_EQ(0, ZRIOP_ask_xt_stream(context_, location.c_str(), &xt));
    ASSERT_NE(nullptr, xt);
    // The stream holds its part's file open until it is closed.
    EXPECT_NE(no_channels_, channel_users());
    const std::string got = read_stream(xt, {700});
    EXPECT_EQ(0, ZRIOP_stream_close(xt));
    EXPECT_EQ(no_channels_, channel_users());

    char* file = nullptr;
    ASSERT_EQ(0, ZRIOP_uri_to_local_file(location.c_str(), &file));
    const std::string key = location.substr(location.find("/XT/") + 4,
                                            location.size() - location.find("/XT/") - 5);
    ZRIOP_part_s* part = open(file);
    ZRIOP_free(file);
    ASSERT_NE(nullptr, part);
    int index = -1;
    ASSERT_EQ(0, ZRIOP_ask_body_index_from_key(part, key.c_str(), &index));
    CSTREAM_s* direct = nullptr;
    ASSERT_EQ(0, ZRIOP_open_korvadine_stream(part, index, 0, &direct));
    const std::string want = read_stream(direct, {4096});
    EXPECT_EQ(0, ZRIOP_stream_close(direct));
    ZRIOP_close_part(part);
    ASSERT_NE(std::string::npos, want.find("\nKD"));
    EXPECT_EQ(want.substr(want.find("\nKD")), got.substr(got.find("\nKD")));
    EXPECT_EQ(zriop_kernel_test::kernel_dump(want), zriop_kernel_test::kernel_dump(got));
  }

  std::string parts_dir_, no_channels_;
  ZRIOP_context_s* context_ = nullptr;
};

TEST_F(Plmxml, SinglePartGolden) {
  context(single_part());
  const std::string doc = document(nullptr);
  expect_golden("plmxml_single.golden", masked(doc));
  const Oracle o = oracles(doc);
  EXPECT_EQ(5u, o.xt.size());  // two of the whole part, one of MODEL, two of DETAIL
  for (const std::string& location : o.xt) expect_resolves(location);
  // Date and time of the packed clock, the date today's (or yesterday's past midnight).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(doc, m, std::regex("date=\"(\\d{4}-\\d{2}-\\d{2})\" time=\"\\d{2}:\\d{2}:\\d{2}\"")));
  const std::string today = testkit::run_line("date +%F");
  const std::string yesterday = testkit::run_line("date -d yesterday +%F");
  EXPECT_TRUE(m[1] == today || m[1] == yesterday) << m[1] << " " << today;
  EXPECT_NE(std::string::npos, doc.find("xmlns=\"" ZRIOP_PLMXML_NAMESPACE "\""));
}

// A context opens and collects a part once however often its body links are followed, and
// leaves the session as it found it once the context and the last of its streams are gone.
TEST_F(Plmxml, FollowingLinksLeavesNothingBehind) {
  const std::string path = single_part();
  context(path);
  const std::vector<std::string> links = oracles(document(nullptr)).xt;
  ASSERT_EQ(5u, links.size());
  auto follow = [&] {
    for (const std::string& location : links) {
      CSTREAM_s* xt = nullptr;
      ASSERT_EQ(0, ZRIOP_ask_xt_stream(context_, location.c_str(), &xt)) << location;
      EXPECT_FALSE(read_stream(xt, {700}).empty());
      EXPECT_EQ(0, ZRIOP_stream_close(xt));
    }
  };
  // The first round starts what the reader keeps for the session (schemas, classes, ids).
  follow();
  ASSERT_EQ(0, ZRIOP_destroy_context(context_));
  context_ = nullptr;
  const zriop_parts_test::Held before = zriop_parts_test::held();
  context(path);
  const int opened = ZRIOP__ask_partition_count_reads();
  for (int i = 0; i < 4; ++i) follow();
  EXPECT_EQ(opened + 1, ZRIOP__ask_partition_count_reads()) << "the part was opened again";
  // A stream still open when its context goes keeps its part until it is closed.
  CSTREAM_s* xt = nullptr;
  ASSERT_EQ(0, ZRIOP_ask_xt_stream(context_, links[0].c_str(), &xt));
  ASSERT_EQ(0, ZRIOP_destroy_context(context_));
  context_ = nullptr;
  EXPECT_NE(no_channels_, channel_users());
  EXPECT_FALSE(read_stream(xt, {700}).empty());
  EXPECT_EQ(0, ZRIOP_stream_close(xt));
  EXPECT_EQ(before, zriop_parts_test::held());
  EXPECT_EQ(no_channels_, channel_users());
}

// What a context answers for a body link: the status, and the body's kernel data.
struct XtAnswer {
  int status;
  std::string data;
  bool operator==(const XtAnswer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const XtAnswer& a) {
  return out << a.status << " [" << a.data << "]";
}

XtAnswer xt_answer(ZRIOP_context_s* context, const std::string& uri) {
  CSTREAM_s* xt = nullptr;
  XtAnswer a{ZRIOP_ask_xt_stream(context, uri.c_str(), &xt), ""};
  if (a.status != 0) {
    EXPECT_EQ(nullptr, xt);
    return a;
  }
  a.data = zriop_kernel_test::kernel_dump(read_stream(xt, {700}));
  EXPECT_EQ(0, ZRIOP_stream_close(xt));
  return a;
}

XtAnswer fresh_answer(const std::string& top, const std::string& uri) {
  const ZRIOP_context_spec_s spec{1, top.c_str()};
  ZRIOP_context_s* fresh = nullptr;
  EXPECT_EQ(0, ZRIOP_create_context(&spec, &fresh));
  const XtAnswer a = xt_answer(fresh, uri);
  EXPECT_EQ(0, ZRIOP_destroy_context(fresh));
  return a;
}

std::string file_uri(const std::string& path) {
  char* uri = nullptr;
  EXPECT_EQ(0, ZRIOP_local_file_to_uri(path.c_str(), &uri));
  const std::string text = uri != nullptr ? uri : "";
  ZRIOP_free(uri);
  return text;
}

std::string body_link(const std::string& path, int body) {
  return file_uri(path) + "#PLMXML(ZRPrt-doc/XT/BODY" + std::to_string(body) + ")";
}

// The file's bytes written over its own, the same inode; its modification time moved on when
// the file system's clock did not, as it does for a rewrite that comes later.
void rewrite_in_place(const std::string& path, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(0, stat(path.c_str(), &before));
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  EXPECT_EQ(0, std::fclose(f));
  struct stat after {};
  ASSERT_EQ(0, stat(path.c_str(), &after));
  ASSERT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(before.st_size, after.st_size);
  if (after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
      after.st_mtim.tv_nsec == before.st_mtim.tv_nsec) {
    const timespec times[2] = {after.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  }
}

// A new file renamed over the old one, as writers that publish a file whole do.
void replace_by_rename(const std::string& path, const std::string& bytes) {
  pf::write_file(path + ".new", bytes);
  ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
}

// A context answers for the part file at a path as it is now: after a change it reads the
// file again, as a fresh context does. In each step the key the file no longer has is asked
// first, so that the part the context keeps is one that served the key before.
TEST_F(Plmxml, AContextSeesItsPartFilesAsTheyAreNow) {
  const std::string path = parts_dir_ + "/a.prt";
  auto bytes = [](int body) {
    pd::Part p;
    p.uid = "uid-a";
    p.solids = {body_solid(body)};
    return kit_bytes(p, {{body, body_description(body)}}, "a.prt");
  };
  const std::string five = bytes(5), seven = bytes(7);
  ASSERT_EQ(five.size(), seven.size());  // so that a rewrite in place keeps the size
  pf::write_file(path, five);
  context(path);
  CSTREAM_s* held_open = nullptr;
  struct Step {
    const char* what;
    std::function<void()> change;
    int gone, present;  // the key the file does not have (or -1), and the one it has (or -1)
    int status;         // of the key that is gone
  } steps[] = {
      {"as first written", [] {}, 7, 5, ZRIOP_err_no_such_body},
      {"rewritten in place with the same size", [&] { rewrite_in_place(path, seven); }, 5, 7,
       ZRIOP_err_no_such_body},
      {"replaced by rename while a stream of it is open",
       [&] {
         ASSERT_EQ(0, ZRIOP_ask_xt_stream(context_, body_link(path, 7).c_str(), &held_open));
         replace_by_rename(path, five);
       },
       7, 5, ZRIOP_err_no_such_body},
      {"deleted, once the stream opened before the rename is read and closed",
       [&] {
         // That stream still reads the file it was opened on.
         ASSERT_NE(nullptr, held_open);
         const std::string old = zriop_kernel_test::kernel_dump(read_stream(held_open, {700}));
         EXPECT_NE(std::string::npos, old.find("\nface 71\n")) << old;
         EXPECT_EQ(0, ZRIOP_stream_close(held_open));
         held_open = nullptr;
         ASSERT_EQ(0, unlink(path.c_str()));
       },
       5, -1, ZRIOP_err_file_not_found},
      {"written again", [&] { pf::write_file(path, seven); }, 5, 7, ZRIOP_err_no_such_body},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    const XtAnswer gone = xt_answer(context_, body_link(path, s.gone));
    EXPECT_EQ(s.status, gone.status);
    EXPECT_EQ(fresh_answer(path, body_link(path, s.gone)), gone);
    if (held_open == nullptr) {
      EXPECT_EQ(no_channels_, channel_users()) << "a failed call left its file open";
    }
    if (s.present < 0) continue;
    const XtAnswer present = xt_answer(context_, body_link(path, s.present));
    EXPECT_EQ(0, present.status);
    EXPECT_NE(std::string::npos, present.data.find("\nface " + std::to_string(10 * s.present + 1) + "\n"))
        << present.data;
    EXPECT_EQ(fresh_answer(path, body_link(path, s.present)), present);
  }
}

// A call that fails on a part's body keeps neither the part nor its file, whether the
// context held the part before or not.
TEST_F(Plmxml, AMissingKeyLeavesNoPartBehind) {
  const std::string path = single_part();
  // The first link starts what the reader keeps for the session (schemas, classes, ids).
  EXPECT_EQ(0, fresh_answer(path, body_link(path, 5)).status);
  context(path);
  // The context's own record is made by its first call.
  EXPECT_EQ(ZRIOP_err_file_not_found,
            xt_answer(context_, body_link(parts_dir_ + "/missing.prt", 5)).status);
  const zriop_parts_test::Held before = zriop_parts_test::held();
  EXPECT_EQ(ZRIOP_err_no_such_body, xt_answer(context_, body_link(path, 7)).status);
  EXPECT_EQ(before, zriop_parts_test::held());
  EXPECT_EQ(0, xt_answer(context_, body_link(path, 5)).status);
  EXPECT_EQ(ZRIOP_err_no_such_body, xt_answer(context_, body_link(path, 7)).status);
  EXPECT_EQ(before, zriop_parts_test::held());
  EXPECT_EQ(no_channels_, channel_users());
}

// A context kept across a stop and a new start of the library, by a host that runs the
// storage manager itself, follows its links as before: the stop closed the parts it held.
TEST_F(Plmxml, AContextOutlivesALibraryRestart) {
  const std::string path = single_part();
  SM_init_module();
  context(path);
  const XtAnswer before = xt_answer(context_, body_link(path, 5));
  ASSERT_EQ(0, before.status);
  ZRIOP_exit_module();
  ASSERT_EQ(0, ZRIOP_init_module());
  set_up_reader();
  EXPECT_EQ(before, xt_answer(context_, body_link(path, 5)));
  EXPECT_EQ(0, ZRIOP_destroy_context(context_));
  context_ = nullptr;
  EXPECT_EQ(no_channels_, channel_users());
  SM_exit_module();
}

TEST_F(Plmxml, OneGroupIsStandaloneTwoAreNot) {
  pd::Part p;
  p.solids = {body_solid(5)};
  context(write_kit(p, {{5, body_description(5)}}, "one.prt"));
  const std::string one = document(nullptr);
  EXPECT_EQ(0u, one.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"));
  p.solids.push_back(body_solid(6, 2));
  context(write_kit(p, {{5, body_description(5)}, {6, body_description(6)}}, "two.prt"));
  const std::string two = document(nullptr);
  EXPECT_EQ(0u, two.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"));
  oracles({one, two});
}

TEST_F(Plmxml, AssemblyGoldenAndItsUris) {
  context(assembly());
  const std::string doc = document(nullptr);
  expect_golden("plmxml_assembly.golden", masked(doc));
  const Oracle o = oracles(doc);
  // Transforms read back in column order, in metres.
  std::vector<std::vector<double>> moved;
  for (const auto& [id, values] : o.transforms) moved.push_back(values);
  const std::vector<double> ten_mm = {1, 0, 0, 0.01, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(2, std::count(moved.begin(), moved.end(), ten_mm));  // the instance and its occurrence
  // Every document URI gives the document of its file.
  // One URI of each file, its fragment kept (the fragment is ignored).
  std::map<std::string, std::string> files;
  for (const std::string& uri : o.docs)
    if (uri.rfind("file:", 0) == 0) files.emplace(uri.substr(0, uri.find('#')), uri);
  ASSERT_EQ(4u, files.size());  // top.prt, b.prt, sub.prt and c.prt
  std::vector<std::string> docs;
  for (const auto& [file_uri, uri] : files) {
    SCOPED_TRACE(uri);
    int status = -1;
    docs.push_back(document(uri.c_str(), &status));
    ASSERT_EQ(0, status);
    char* file = nullptr;
    ASSERT_EQ(0, ZRIOP_uri_to_local_file(uri.c_str(), &file));
    const std::string name = file;
    ZRIOP_free(file);
    ZRIOP_context_s* mine = context_;
    context_ = nullptr;
    context(name);
    EXPECT_EQ(masked(document(nullptr)), masked(docs.back()));
    ZRIOP_destroy_context(context_);
    context_ = mine;
  }
  for (const Oracle& inner : oracles(docs))
    for (const std::string& location : inner.xt) expect_resolves(location);
}

TEST_F(Plmxml, MarkupAndEveryByteInNames) {
  // Reference-set names and uids with every byte but NUL, 63 at a time; a top file named with
  // markup; a component named with every byte but '/' (the file layer opens no such top file).
  std::string every;
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  std::vector<std::string> docs;
  for (int chunk = 0; chunk < 5; ++chunk) {
    pd::Part p;
    p.solids = {body_solid(5)};
    pd::RefSet set;
    set.name = every.substr(static_cast<size_t>(63 * chunk), 63);
    set.members = {{pd::Member::Kind::solid, 0}};
    p.refsets = {set};
    p.uid = every.substr(static_cast<size_t>(63 * chunk), 63);
    const std::string leaf = chunk == 0 ? "a&b \"x\" <y>.prt" : "set" + std::to_string(chunk) + ".prt";
    context(write_kit(p, {{5, body_description(5)}}, leaf));
    int status = -1;
    docs.push_back(document(nullptr, &status));
    ASSERT_EQ(0, status) << chunk;
  }
  EXPECT_NE(std::string::npos, docs[0].find("name=\"a&amp;b &quot;x&quot; &lt;y&gt;.prt\""));
  const std::vector<Oracle> found = oracles(docs);
  for (const Oracle& o : found) EXPECT_EQ(2u, o.xt.size());
  // The markup in the file name leads to its bodies still.
  for (const std::string& location : found[0].xt) expect_resolves(location);
  std::string name;
  for (char c : every)
    if (c != '/') name += c;
  // Components named by 63 of those bytes each, with the revision their tag files add.
  pd::Part top;
  std::vector<pd::Occurrence> occ(1);
  occ[0].tree.children.emplace();
  std::vector<std::string> names;
  for (size_t at = 0; at < name.size(); at += 63) {
    names.push_back(name.substr(at, 63));
    sc::Instance i;
    i.component = sc::component_ref(names.back() + " 1", "");
    i.transform = kIdentity;
    top.assembly.instances.push_back(i);
    pd::Occurrence o;
    o.parent = 0;
    o.instance = static_cast<int>(names.size()) - 1;
    o.part_reference = true;
    o.tree.referenced_part = file_ref(names.back() + " 1");
    o.tree.reference_set_name = names.back();
    occ[0].tree.children->push_back(static_cast<int>(occ.size()));
    occ.push_back(o);
  }
  top.occurrences.occurrences = occ;
  context(write_kit(top, {}, "top.prt"));
  int status = -1;
  const std::string doc = document(nullptr, &status);
  ASSERT_EQ(0, status);
  oracles(doc);
  // Each component's URI as the export forms it, escaped; or none when it cannot be formed.
  int formed = 0;
  for (const std::string& n : names) {
    SCOPED_TRACE(testkit::hex(n));
    char* uri = nullptr;
    if (ZRIOP_local_file_to_uri((parts_dir_ + "/" + n).c_str(), &uri) != 0) continue;
    ++formed;
    const std::string want = uri;
    ZRIOP_free(uri);
    EXPECT_NE(std::string::npos, doc.find("partRef=\"" + zriop_plmxml::escaped(want.c_str()) + "#PLMXML("));
  }
  EXPECT_GE(formed, 2);
}


// Tab, newline and carriage return in a reference set's name read back unchanged by an
// independent parser, in the representation's name and in the user value that carries it.
TEST_F(Plmxml, WhiteSpaceInNamesReadsBackUnchanged) {
  const std::vector<std::string> names = {"A\tB", "C\nD", "E\rF", "x&y <\"z\">", "\xC3\xA9t\xC3\xA9"};
  pd::Part p;
  p.solids = {body_solid(5)};
  for (const std::string& n : names) {
    pd::RefSet set;
    set.name = n;
    set.members = {{pd::Member::Kind::solid, 0}};
    p.refsets.push_back(set);
  }
  context(write_kit(p, {{5, body_description(5)}}, "white.prt"));
  int status = -1;
  const std::string doc = document(nullptr, &status);
  ASSERT_EQ(0, status);
  const std::string path = dir_.path("white.xml");
  testkit::spit(path, doc);
  // Every attribute value of the document, as Python's parser reads it, one per line in hex.
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "for e in E.parse(sys.argv[1]).iter():\n"
      "  for v in e.attrib.values(): print(v.encode().hex())\n";
  const std::string out = testkit::run(
      "/usr/bin/python3 -c " + testkit::shell_quoted(script) + " " + testkit::shell_quoted(path),
      &status);
  ASSERT_EQ(0, status) << out;
  for (const std::string& n : names) {
    SCOPED_TRACE(testkit::hex(n));
    std::string hex;
    char b[3];
    for (unsigned char c : n) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    size_t found = 0;
    for (size_t at = out.find(hex + "\n"); at != std::string::npos; at = out.find(hex + "\n", at + 1))
      if (at == 0 || out[at - 1] == '\n') ++found;
    EXPECT_GE(found, 2u) << out;
  }
}

TEST_F(Plmxml, Contexts) {
  ZRIOP_context_s* none = reinterpret_cast<ZRIOP_context_s*>(&none);
  const ZRIOP_context_spec_s nameless{1, nullptr};
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_create_context(&nameless, &none));
  EXPECT_EQ(nullptr, none);
  none = reinterpret_cast<ZRIOP_context_s*>(&none);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_create_context(nullptr, &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(0, ZRIOP_destroy_context(nullptr));
  CSTREAM_s* stream = reinterpret_cast<CSTREAM_s*>(&stream);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_ext_stream(nullptr, nullptr, &stream));
  EXPECT_EQ(nullptr, stream);

  const std::string path = single_part();
  context(path);
  char* uri = nullptr;
  ASSERT_EQ(0, ZRIOP_local_file_to_uri(path.c_str(), &uri));
  const std::string file_uri = uri;
  ZRIOP_free(uri);
  // A URI gives the document of its file; a fragment is ignored.
  const std::string top = masked(document(nullptr));
  EXPECT_EQ(top, masked(document((file_uri + "#anything(at)all").c_str())));
  EXPECT_EQ(top, masked(document(file_uri.c_str())));

  struct Case {
    const char* what;
    std::string uri;
    int xt, ext;  // -1: not asked
  } cases[] = {
      {"a key the part does not have", file_uri + "#PLMXML(ZRPrt-doc/XT/BODY7)", ZRIOP_err_no_such_body, -1},
      {"a key of 63 characters is looked up", file_uri + "#PLMXML(ZRPrt-doc/XT/" + std::string(63, 'k') + ")",
       ZRIOP_err_no_such_body, -1},
      {"a key of 64 characters", file_uri + "#PLMXML(ZRPrt-doc/XT/" + std::string(64, 'k') + ")",
       ZRIOP_err_bad_argument, -1},
      {"a key without ')'", file_uri + "#PLMXML(ZRPrt-doc/XT/BODY5", ZRIOP_err_bad_argument, -1},
      {"no prefix, no file", "file:///no/such/dir/x.prt#PLMXML(ZRPrt-doc/PLMXML/x)", ZRIOP_err_bad_argument,
       ZRIOP_err_file_not_found},
      {"the prefix not at the fragment's start", "file:///no/such/x.prt#a#PLMXML(ZRPrt-doc/XT/BODY5)",
       ZRIOP_err_bad_argument, ZRIOP_err_file_not_found},
      {"the prefix before any fragment", "file:///no/PLMXML(ZRPrt-doc/XT/BODY5)#PLMXML(ZRPrt-doc/XT/B)",
       ZRIOP_err_file_not_found, ZRIOP_err_file_not_found},
      {"not a file URI", "http://host/x.prt#PLMXML(ZRPrt-doc/XT/BODY5)", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stream = reinterpret_cast<CSTREAM_s*>(&stream);
    EXPECT_EQ(c.xt, ZRIOP_ask_xt_stream(context_, c.uri.c_str(), &stream));
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(no_channels_, channel_users());
    if (c.ext >= 0) {
      stream = reinterpret_cast<CSTREAM_s*>(&stream);
      EXPECT_EQ(c.ext, ZRIOP_ask_ext_stream(context_, c.uri.c_str(), &stream));
      EXPECT_EQ(nullptr, stream);
    }
  }
  stream = reinterpret_cast<CSTREAM_s*>(&stream);
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_xt_stream(context_, nullptr, &stream));
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ(ZRIOP_err_bad_argument,
            ZRIOP_ask_xt_stream(nullptr, (file_uri + "#PLMXML(ZRPrt-doc/XT/BODY5)").c_str(), &stream));
  // The document stream's seek, size and second read.
  ASSERT_EQ(0, ZRIOP_ask_ext_stream(context_, nullptr, &stream));
  int size = -1;
  EXPECT_EQ(0, ZRIOP_stream_size(stream, &size));
  const std::string once = read_stream(stream);
  EXPECT_EQ(static_cast<size_t>(size), once.size());
  int position = -1;
  EXPECT_EQ(0, ZRIOP_stream_seek(stream, 0, 0, &position));
  EXPECT_EQ(once, read_stream(stream));
  EXPECT_EQ(0, ZRIOP_stream_close(stream));
}

TEST_F(Plmxml, DebugPrintsTheTiming) {
  context(single_part());
  setenv("ZRIOP_DEBUG", "1", 1);
  testing::internal::CaptureStdout();
  const std::string doc = document(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("ZRIOP_DEBUG");
  EXPECT_FALSE(doc.empty());
  EXPECT_TRUE(std::regex_search(
      out, std::regex("Extracting PLMXML from " + parts_dir_ +
                      "/single\\.prt: elapsed CPU time [0-9]+\\.[0-9]{6}, elapsed realtime [0-9]+\\.[0-9]{6}\n")))
      << out;
}

// A damaged object partition behind a sound occurrence partition: the body count fails inside
// the writer, and the failure leaves nothing behind.
TEST_F(Plmxml, AFailingBodyCountLeavesNothing) {
  pd::Part p;
  p.solids = {body_solid(5)};
  std::string object = pd::object_file(p).finish();
  object.resize(object.size() / 2);
  p.leaf = "damaged.prt";
  const std::string path = parts_dir_ + "/damaged.prt";
  pf::write_file(path, pd::part_file(p, object).build());
  ZRIOP_part_s* part = open(path);
  ASSERT_NE(nullptr, part);
  int n = 0;
  const int want = ZRIOP_ask_body_count(part, &n);
  ZRIOP_close_part(part);
  ASSERT_NE(0, want);
  context(path);
  const long before = objects();
  int status = -1;
  EXPECT_EQ("", document(nullptr, &status));
  EXPECT_EQ(want, status);
  EXPECT_EQ(before, objects());
  EXPECT_EQ(nullptr, ZRIOP__ask_plmxml_directory());
  EXPECT_EQ(no_channels_, channel_users());
  // And again, to the same end.
  EXPECT_EQ("", document(nullptr, &status));
  EXPECT_EQ(want, status);
  EXPECT_EQ(before, objects());
}

std::string system_log() {
  if (FILE* f = ERROR_ask_system_log_stream()) std::fflush(f);
  const char* log = ERROR_ask_system_log();
  return log != nullptr ? testkit::slurp(log) : "";
}

TEST_F(Plmxml, ComponentsOutsideTheDirectoryGetNoUri) {
  const char* names[] = {"../x.prt", "/etc/x.prt", "..", "."};
  std::vector<std::string> docs;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    pd::Part top;
    sc::Instance i;
    i.component = sc::component_ref(std::string(name) + " 1", "");
    i.transform = kIdentity;
    i.sub_file_id = 100;
    top.assembly.instances = {i};
    std::vector<pd::Occurrence> occ(2);
    occ[0].tree.children = std::vector<int>{1};
    occ[1].parent = 0;
    occ[1].instance = 0;
    occ[1].part_reference = true;
    occ[1].tree.referenced_part = file_ref(std::string(name) + " 1");
    top.occurrences.occurrences = occ;
    context(write_kit(top, {}, "top.prt"));
    const std::string doc = document(nullptr);
    docs.push_back(doc);
    EXPECT_NE(std::string::npos,
              doc.find("<Instance id=\"OX100\" partRef=\"#PLMXML(ZRPrt-doc/PLMXML/PLMXML-doc/id=rootpart)\">"))
        << doc;
    EXPECT_NE(std::string::npos, doc.find("partRef = \"#rootpart\" instanceRefs = \"#OX100\" "
                                          "representationRefs = \"#PLMXML(ZRPrt-doc/PLMXML/PLMXML-doc/id=refsetEntirePart)\""))
        << doc;
    EXPECT_NE(std::string::npos, system_log().find("component file \"" + std::string(name) + " 1\""));
  }
  oracles(docs);
}

TEST_F(Plmxml, LoopsInOccurrenceDataAreDamagedData) {
  struct Case {
    const char* what;
    std::function<void(pd::Part&)> damage;
  } cases[] = {
      {"a child that is the root",
       [](pd::Part& p) { p.occurrences.occurrences[2].tree.children = std::vector<int>{0}; }},
      {"a child twice",
       [](pd::Part& p) { p.occurrences.occurrences[0].tree.children = std::vector<int>{1, 2, 1}; }},
      {"parents that loop",
       [](pd::Part& p) {
         p.occurrences.occurrences[1].parent = 2;
         p.occurrences.occurrences[2].parent = 1;
       }},
      {"instances that loop", [](pd::Part& p) { p.assembly.last_next = 0; }},
  };
  for (size_t k = 0; k <= std::size(cases); ++k) {
    // The sound assembly first: it reads the schemas, which stay.
    const Case c = k == 0 ? Case{"sound", [](pd::Part&) {}} : cases[k - 1];
    SCOPED_TRACE(c.what);
    pd::Part top;
    for (uint32_t k = 0; k < 2; ++k) {
      sc::Instance i;
      i.component = sc::component_ref("b.prt", "");
      i.transform = kIdentity;
      i.sub_file_id = 100 + k;
      top.assembly.instances.push_back(i);
    }
    std::vector<pd::Occurrence> occ(3);
    occ[0].tree.children = std::vector<int>{1, 2};
    for (int k = 1; k <= 2; ++k) {
      occ[k].parent = 0;
      occ[k].instance = k - 1;
    }
    top.occurrences.occurrences = occ;
    c.damage(top);
    context(write_kit(top, {}, "loop.prt"));
    const long before = objects();
    int status = -1;
    document(nullptr, &status);
    EXPECT_EQ(k == 0 ? 0 : 580044, status);
    if (k > 0) {
      EXPECT_EQ(before, objects());
    }
    EXPECT_EQ(nullptr, ZRIOP__ask_plmxml_directory());
  }
}

// The journal of the context calls, pointers masked.
class PlmxmlJournal : public zriop_parts_test::KitPartTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.name().empty());
    setenv("TMPDIR", dir_.name().c_str(), 1);
    unsetenv("ZRIOP_DEBUG");
    journal_ = dir_.path("journal.txt");
    setenv("ZRIOP_JOURNAL", journal_.c_str(), 1);
    ASSERT_EQ(0, ZRIOP_init_module());
  }
  void TearDown() override {
    ZRIOP_exit_module();
    unsetenv("ZRIOP_JOURNAL");
  }
  std::string journal_;
};

TEST_F(PlmxmlJournal, Lines) {
  const std::string missing = dir_.path("missing.prt");
  const ZRIOP_context_spec_s nameless{2, nullptr};
  const ZRIOP_context_spec_s spec{3, missing.c_str()};
  ZRIOP_context_s* context = nullptr;
  CSTREAM_s* stream = nullptr;
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_create_context(&nameless, &context));
  ASSERT_EQ(0, ZRIOP_create_context(&spec, &context));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_ext_stream(nullptr, nullptr, &stream));
  EXPECT_EQ(ZRIOP_err_file_not_found, ZRIOP_ask_ext_stream(context, nullptr, &stream));
  EXPECT_EQ(1, ZRIOP_ask_ext_stream(context, "http://x/y.prt", &stream));
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_ask_xt_stream(context, "file:///x.prt#frag", &stream));
  EXPECT_EQ(ZRIOP_err_file_not_found,
            ZRIOP_ask_xt_stream(context, ("file://" + missing + "#PLMXML(ZRPrt-doc/XT/K1)").c_str(), &stream));
  EXPECT_EQ(0, ZRIOP_destroy_context(context));
  EXPECT_EQ(0, ZRIOP_destroy_context(nullptr));
  ZRIOP_exit_module();
  std::string text = testkit::slurp(journal_);
  text = std::regex_replace(text, std::regex("0x[0-9a-f]+"), "PTR");
  for (size_t at; (at = text.find(dir_.name())) != std::string::npos;) text.replace(at, dir_.name().size(), "DIR");
  const size_t from = text.find("ZRIOP_create_context");
  ASSERT_NE(std::string::npos, from) << text;
  EXPECT_EQ(testkit::slurp(kTestData + "plmxml_journal.golden"), text.substr(from));
}

}  // namespace
