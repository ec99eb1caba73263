// The order of sibling names: Unicode's simple upper-case mapping of each code unit, checked
// against Python's own Unicode data over the whole BMP, and files whose trees another writer's
// order left unsorted.
#include <algorithm>
#include <sstream>

#include "platform/cfb/cfb_test_util.h"
#include "testkit/cfb_builder.h"

namespace cfbtest {
namespace {

using testkit::CfbEntry;
using testkit::CfbImage;

int sign(int v) { return (v > 0) - (v < 0); }

// Python's str.upper of every BMP code unit, where it gives one code unit (a letter whose full
// upper case is several characters keeps itself under the simple mapping, and is left out).
std::vector<int64_t> python_upper() {
  std::string out;
  int rc = run(
      "/usr/bin/python3 -c \"import sys\n"
      "for c in range(65536):\n"
      "    u = chr(c).upper()\n"
      "    sys.stdout.write('%d\\n' % (ord(u) if len(u) == 1 else -1))\"",
      &out);
  EXPECT_EQ(rc, 0) << out.substr(0, 500);
  std::vector<int64_t> up;
  std::istringstream in(out);
  for (int64_t v; in >> v;) up.push_back(v);
  return up;
}

TEST(CfbNames, OrderIsPythonsUpperCaseOverTheBmp) {
  ASSERT_EQ(missing_tool("/usr/bin/python3", "python3"), "");
  const std::vector<int64_t> up = python_upper();
  ASSERT_EQ(up.size(), 65536u);
  std::vector<char16_t> units;
  int wrong = 0;
  for (uint32_t c = 0; c < 65536; ++c) {
    if (up[c] < 0) continue;
    units.push_back(char16_t(c));
    const std::u16string a(1, char16_t(c)), b(1, char16_t(up[c]));
    if (compare_names(a, b) != 0 && ++wrong <= 10)
      ADD_FAILURE() << std::hex << "U+" << c << " is not equal to its upper case U+" << up[c];
  }
  EXPECT_EQ(wrong, 0);
  // In Python's order, every neighbour compares as Python says: with the equalities above
  // this fixes the whole order over the BMP.
  std::stable_sort(units.begin(), units.end(),
                   [&](char16_t x, char16_t y) { return up[x] < up[y]; });
  wrong = 0;
  for (size_t i = 1; i < units.size(); ++i) {
    const char16_t x = units[i - 1], y = units[i];
    const int want = sign(int(up[x] - up[y]));
    // In a name of two units too, behind an equal first unit.
    const std::u16string a{u'a', x}, b{u'A', y};
    if ((compare_names(a, b) != want || compare_names(b, a) != -want) && ++wrong <= 10)
      ADD_FAILURE() << std::hex << "U+" << int(x) << " and U+" << int(y) << " want " << want;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(CfbNames, PairsTheOldTableGotWrong) {
  struct Case {
    std::u16string a, b;
    int want;
  };
  const Case cases[] = {
      {u"\u0131", u"I", 0},       // dotless i is I, not U+0130
      {u"\u0131", u"J", -1},      //
      {u"\u0130", u"I", 1},       // U+0130 has no simple upper case other than itself
      {u"\u017F", u"S", 0},       // long s
      {u"\u00B5", u"\u039C", 0},  // micro sign is capital mu
      {u"\u03C2", u"\u03A3", 0},  // final sigma
      {u"\u03AC", u"\u0386", 0},  // alpha with tonos
      {u"\u00DF", u"SS", -1},     // sharp s stays one unit
      {u"\u00DF", u"\u00DF", 0},  //
      {u"\u01C5", u"\u01C4", 0},  // title-case digraph upper-cases to its capital
      {u"\uFF41", u"\uFF21", 0},  // full-width a
      {u"\u10D0", u"\u1C90", 0},  // Georgian mkhedruli to mtavruli
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_names(c.a, c.b), c.want) << to_utf8(c.a) << " " << to_utf8(c.b);
    EXPECT_EQ(compare_names(c.b, c.a), -c.want) << to_utf8(c.a) << " " << to_utf8(c.b);
  }
}

// Root children linked by hand in the given in-order sequence (a right spine), all black.
std::string spine_file(const std::vector<std::pair<std::u16string, std::string>>& kids) {
  CfbImage img(3);
  std::vector<uint32_t> idx;
  for (const auto& [name, data] : kids) {
    CfbEntry e;
    e.name = name;
    e.start = img.put_mini(data);
    e.size = data.size();
    idx.push_back(img.add_entry(e));
  }
  img.entries[0].child = idx[0];
  for (size_t i = 1; i < idx.size(); ++i) img.entries[idx[i - 1]].right = idx[i];
  img.layout();
  return img.bytes();
}

// A file whose siblings are in the order the previous table gave (J before dotless i, which it
// took for U+0130) opens; every name is found, and the next commit writes them in order.
TEST(CfbNames, SiblingsInAnotherOrderAreFoundAndPutInOrder) {
  const std::string f = spine_file({{u"A", "a"}, {u"J", "jj"}, {u"\u0131", "dotless"},
                                    {u"\u0130", "dotted"}, {u"Z", "z"}});
  for (uint32_t mode : {kRootR, kRootW}) {
    MemoryLockBytes* m = memory(f);
    Storage* root = nullptr;
    ASSERT_EQ(open_storage_on_lock_bytes(m, mode, &root), S_OK);
    EXPECT_EQ(stream_bytes(root, u"J"), "jj");
    EXPECT_EQ(stream_bytes(root, u"\u0131"), "dotless");
    EXPECT_EQ(stream_bytes(root, u"i"), "dotless");  // the same name in the format's order
    EXPECT_EQ(stream_bytes(root, u"\u0130"), "dotted");
    EXPECT_EQ(stream_bytes(root, u"Z"), "z");
    EnumStatStg* e = nullptr;
    ASSERT_EQ(root->enum_elements(&e), S_OK);
    StatStg items[8];
    uint32_t got = 0;
    e->next(8, items, &got);
    e->release();
    std::vector<std::u16string> names;
    for (uint32_t i = 0; i < got; ++i) names.push_back(items[i].name);
    // Dotless i is I; U+0130 is its own upper case.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"\u0131", u"J", u"Z", u"\u0130"}));
    if (mode == kRootW) {
      put_stream(root, u"K", "k");
      ASSERT_EQ(root->commit(0), S_OK);
      root->release();
      EXPECT_EQ(check_trees(decode(m->contents())), "");
      ASSERT_EQ(open_storage_on_lock_bytes(m, kRootR, &root), S_OK);
      EXPECT_EQ(stream_bytes(root, u"\u0131"), "dotless");
      EXPECT_EQ(stream_bytes(root, u"K"), "k");
    }
    root->release();
    m->release();
  }
}

// Two siblings that are one name in the format's order (a file the previous table wrote with
// both I and dotless i): each is found by its own spelling, and a third spelling is refused as
// existing.
TEST(CfbNames, NamesEqualInTheFormatsOrderAreFoundByTheirSpelling) {
  const std::string f = spine_file({{u"I", "capital"}, {u"\u0131", "dotless"}});
  MemoryLockBytes* m = memory(f);
  Storage* root = nullptr;
  ASSERT_EQ(open_storage_on_lock_bytes(m, kRootW, &root), S_OK);
  EXPECT_EQ(stream_bytes(root, u"I"), "capital");
  EXPECT_EQ(stream_bytes(root, u"\u0131"), "dotless");
  Stream* s = nullptr;
  EXPECT_EQ(root->create_stream(u"i", kInW, &s), STG_E_FILEALREADYEXISTS);
  ASSERT_EQ(root->destroy_element(u"\u0131"), S_OK);
  EXPECT_EQ(stream_bytes(root, u"I"), "capital");
  EXPECT_EQ(root->open_stream(u"\u0131", kInR, &s), S_OK);  // now the name of "I"
  s->release();
  root->release();
  m->release();
}

}  // namespace
}  // namespace cfbtest
