// The reports: a class and its references in text, the statistics with their 64-bit figures and
// free-size histogram, the out-of-memory report, and the reports over reachable objects with
// their marks cleared whatever happens.

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/check/om_reports_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/access/om_value_limits.h"
#include "kelp/sm/sm.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/clock/clock.h"
#include "kelp/sm/bsm.h"
#include "kelp/sm/bsm_private.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;

// Counts occurrences that do not overlap, as the search resumes behind the piece just found: "aa"
// occurs once in "aaa". The piece must not be empty, since the position moves on by its length.
int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
  return n;
}

// Splits at newlines and drops them. A report ending in a newline gives no empty last element,
// while an unfinished last line is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Declared apart from its definition so that the attribute can be attached; with it the compiler
// checks the arguments of each call against the format string.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  // Bounds the result to 511 characters. vsnprintf cuts a longer text without a sign, so an
  // expected line built here has to stay below that.
  char buffer[512];
  va_list args;
  va_start(args, f);
  std::vsnprintf(buffer, sizeof buffer, f, args);
  va_end(args);
  return buffer;
}

// The report helpers run one report through print_to_string into a local string and return the
// text. They are static so that the lambdas without captures handed to caught() can call them
// inside a test body.
class ReportsTest : public testkit::om::MetaWorldTest {
 protected:
  // Tests point the override at a statistics record on their own stack. The setting outlives the
  // test body, so it goes back to null, the real figures, before the base class tears the world
  // down.
  void TearDown() override {
    OM__set_report_statistics_override(nullptr);
    MetaWorldTest::TearDown();
  }
  // Reads the log from the position kept in read_. Tests call it once and drop the result just
  // before the step under test, so that the next call gives what that step wrote.
  std::string log_since_start() { return testkit::text_since(log_, &read_); }
  long read_ = 0;
  static std::string class_report(int class_id) {
    std::string out;
    OM_custom_print_class(&out, testkit::print_to_string, class_id);
    return out;
  }
  static std::string refs_report(int class_id) {
    std::string out;
    OM_custom_print_class_refs(&out, testkit::print_to_string, class_id);
    return out;
  }
  static std::string plain_statistics() {
    std::string out;
    OM_custom_print_statistics(&out, testkit::print_to_string);
    return out;
  }
  // Options writing into out.
  static OM_special_print_options_s into(std::string* out, int sort_by) {
    // The defaults go in first, so flag has a value too, and then the destination, printer and
    // order are replaced. The options keep the address of out, so the string must outlive them.
    OM_special_print_options_s options;
    OM_init_special_print_options(&options);
    options.destination = out;
    options.print = testkit::print_to_string;
    options.sort_by = sort_by;
    return options;
  }
  static std::string special_statistics(int sort_by) {
    std::string out;
    OM_special_print_options_s options = into(&out, sort_by);
    OM_special_print_statistics(&options);
    return out;
  }
  static std::string counts_report(OM_object_s* start, int sort_by) {
    std::string out;
    OM_special_print_options_s options = into(&out, sort_by);
    OM_print_object_counts(start, &options);
    return out;
  }
  // The cast fits the printer's parameter, which takes an object of whatever class. That lets a
  // test hand in an object that is no value at all.
  static std::string value_text(const OM_value_s* v) {
    std::string out;
    OM__print_value_object(&out, testkit::print_to_string, (const OM_object_s*)v);
    return out;
  }
};

// ---- Class reports ----

TEST_F(ReportsTest, TheTitleIsUnderlinedWithOneSignPerCharacter) {
  // A find result of 0 means that the report begins with this text. "Class OM_set" has 12
  // characters and stands over 12 equals signs; "Class Refers" below has 12 as well.
  const std::string report = class_report(OM_set_c);
  EXPECT_EQ(0u, report.find("Class OM_set\n============\n\n")) << report;
  // The reference report underlines with minus signs, after a rule of 93 equals signs.
  const int k = OM_create_class(nullptr, OM_storable_object_c, "Refers");
  // The reference report is empty for a class without a pointer or tag attribute, so the class
  // needs this one before there is a title to look at.
  OM_create_attribute(k, "target", OM_pointer_type, 0, nullptr, 0, -1);
  OM_initialise_class(k);
  const std::string refs = refs_report(k);
  EXPECT_EQ(0u, refs.find(std::string(93, '=') + "\nClass Refers\n------------\n\n")) << refs;
}

// Twelve subclasses give two full rows and a third of two, which exercises both line breaks and an
// unfilled last row.
TEST_F(ReportsTest, SubclassesStandInRowsOfFive) {
  const int base = OM_create_class(nullptr, OM_storable_object_c, "Base");
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(format("Sub%02d", i));
    OM_create_class(nullptr, base, names.back().c_str());
  }
  const std::string report = class_report(base);
  // The chain's order is the report's: read it from the records.
  std::vector<std::string> chained;
  // Walks the links in the class record instead of assuming creation order, so the test holds
  // whichever end of the chain a new subclass joins.
  for (const OM_class_link_s* l = OM_ask_class_of_class_id(base)->subclass_links; l != nullptr;
       l = l->next_subclass_link)
    chained.push_back(OM_ask_class_name(l->subclass->id));
  ASSERT_EQ(12u, chained.size());
  std::string expected = "Has loaded subclasses:";
  for (size_t i = 0; i < chained.size(); ++i) {
    // A break comes before the sixth and the eleventh name. The 22 spaces are the width of "Has
    // loaded subclasses:", which keeps the continued rows under the first name.
    if (i == 5 || i == 10) expected += "\n" + std::string(22, ' ');
    expected += " " + chained[i];
  }
  expected += "\n";
  EXPECT_NE(std::string::npos, report.find(expected)) << report;
}

TEST_F(ReportsTest, TheLayoutStandsInTwoColumnsAndThePointerOffsetsInGroupsOfTen) {
  const int five = OM_create_class(nullptr, OM_object_c, "FiveInts");
  // Five in all, with those the class inherits.
  const OM_pointer_vla_s* inherited = OM_ask_class_of_class_id(OM_object_c)->flat_attributes;
  // The flat list includes inherited attributes and may be null when there are none. Creating just
  // the difference to five keeps the total odd, which the expected layout below needs.
  const int own = 5 - (inherited != nullptr ? inherited->number_of_elements : 0);
  for (int i = 0; i < own; ++i)
    OM_create_attribute(five, format("i%d", i).c_str(), OM_int_type, 0, nullptr, 0, -1);
  OM_initialise_class(five);
  const OM_class_s* k = OM_ask_class_of_class_id(five);
  ASSERT_EQ(5, k->flat_attributes->number_of_elements);
  auto cell = [&](int i) {
    const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
    return format("%4d: %-32s ", a->offset, OM_ask_attribute_name(a->id));
  };
  // The columns fill downwards: five entries need three rows, so row i holds entries i and i + 3.
  // The left column gets 0, 1, 2 and the right one 3, 4, and the last row has a single cell.
  const std::string expected = "Complete layout of all attributes: \n" + cell(0) + cell(3) +
                               "\n" + cell(1) + cell(4) + "\n" + cell(2) + "\n";
  EXPECT_NE(std::string::npos, class_report(five).find(expected)) << class_report(five);

  const int many = OM_create_class(nullptr, OM_object_c, "ManyPointers");
  for (int i = 0; i < 23; ++i)
    OM_create_attribute(many, format("p%d", i).c_str(), OM_pointer_type, 0, nullptr, 0, -1);
  OM_initialise_class(many);
  // Guards the expected groups: an inherited pointer would raise the number above 23 and shift the
  // last group.
  ASSERT_EQ(23, OM_ask_class_of_class_id(many)->pointer_offsets->number_of_elements);
  std::vector<int> widths;
  for (const std::string& l : lines_of(class_report(many))) {
    // The label takes 20 characters and each offset 5, so a line of 70 characters holds (70 - 20)
    // / 5 = 10 offsets. The 23 offsets therefore give widths of 10, 10 and 3.
    if (l.rfind("Pointer Offsets:    ", 0) == 0) widths.push_back(((int)l.size() - 20) / 5);
    if (l.rfind("Pointer Properties: ", 0) == 0) {
      // A properties line is compared with the offsets line read last, so the two have to
      // alternate in the report and hold equally many cells for the columns to match up.
      EXPECT_EQ(widths.back(), ((int)l.size() - 20) / 5);
    }
  }
  EXPECT_EQ((std::vector<int>{10, 10, 3}), widths);
}

TEST_F(ReportsTest, AttributeLinesCarryTheirShapePropertiesAndLimits) {
  const int k = OM_create_class(nullptr, OM_storable_object_c, "Shaped");
  const int dims[2] = {2, 3};
  // Two fixed dimensions, 2 and 3, are what the report writes as "[2][3]" after the length and
  // size.
  const int grid = OM_create_attribute(k, "grid", OM_int_type, 2, dims, 0, -1);
  const int lb = OM_create_constrained_attribute(k, "low", OM_int_type, 0, nullptr, 0, -1);
  OM_set_attribute_lower_bound(k, lb, OM_create_int_value(nullptr, 0));
  OM_initialise_class(k);
  // The bits are set straight in the attribute record after the class is laid out. The report
  // reads the record, so this must come before class_report is called.
  OM_ask_attribute_p(k, grid)->properties |= 0x1 | 0x200 | 0x4000;
  const std::string report = class_report(k);
  const OM_attribute_s* g = OM_ask_attribute_p(k, grid);
  std::string grid_line = format("%-27s %-3d %-10s", "grid", grid, "int") +
                          format("%-7d %-5d", g->length, g->size) + "[2][3] ";
  // Strides are optional in the record. The expected line takes them from there, so the test
  // checks how they are written and not whether this layout produces them.
  if (g->strides != nullptr && g->strides->number_of_elements > 0) {
    grid_line += "Stride ";
    for (int i = 0; i < g->strides->number_of_elements; ++i)
      grid_line += format("[%d]", g->strides->values[i]);
    grid_line += " ";
  }
  grid_line += "Transient Deref Two-Way \n";
  EXPECT_NE(std::string::npos, report.find(grid_line)) << report;
  // A lower bound alone: "LB: 0 " and no IV piece.
  const OM_attribute_s* l = OM_ask_attribute_p(k, lb);
  EXPECT_NE(std::string::npos,
            report.find(format("%-27s %-3d %-10s%-7d %-5dLB: 0 \n", "low", lb, "int", l->length,
                               l->size)))
      << report;
  EXPECT_EQ(std::string::npos, report.find("IV: "));
  EXPECT_NE(std::string::npos, report.find("Name                        Id  Type     Length  Size  "
                                           "Properties\n" + std::string(65, '=') + "\n"));
}

// OM_initialise_class is left out on purpose: the report has to cope with a class that has no
// layout yet and say so in place of the layout table.
TEST_F(ReportsTest, AClassWithoutAttributesAndNotLaidOutSaysSo) {
  const int k = OM_create_class(nullptr, OM_storable_object_c, "Bare");
  const std::string report = class_report(k);
  EXPECT_NE(std::string::npos, report.find("Class has no attributes defined\n\nClass not initialised yet\n\n"))
      << report;
  EXPECT_NE(std::string::npos, report.find("Inheritable Instantiable\n"));
  EXPECT_NE(std::string::npos, report.find("Has superclass: OM_storable_object\n\n"));
}

// Int, string and relation attributes do not count as references here, so the first class gives an
// empty text without even a title. In the second class a tag attribute gets a row just as the
// pointers do.
TEST_F(ReportsTest, TheReferenceReportHasFixedColumnsAndNothingForAClassWithoutReferences) {
  const int plain = OM_create_class(nullptr, OM_storable_object_c, "NoRefs");
  OM_create_attribute(plain, "n", OM_int_type, 0, nullptr, 0, -1);
  OM_create_attribute(plain, "s", OM_string_type, 0, nullptr, 0, -1);
  OM_create_attribute(plain, "links", OM_relation_type, 0, nullptr, 0, -1);
  OM_initialise_class(plain);
  EXPECT_EQ("", refs_report(plain));

  const int k = OM_create_class(nullptr, OM_storable_object_c, "Refs");
  const int all = OM_create_attribute(k, "all", OM_pointer_type, 0, nullptr, 0, -1);
  const int none = OM_create_attribute(k, "none", OM_tag_type, 0, nullptr, 0, -1);
  const int xfer = OM_create_attribute(k, "xfer", OM_pointer_type, 0, nullptr, 0, -1);
  OM_initialise_class(k);
  // Assigned rather than or-ed in, so whatever creation or initialisation set is gone and each row
  // shows exactly the properties chosen here.
  OM_ask_attribute_p(k, all)->properties = 0x4000 | 0x1 | 0x200000 | 0x400000 | 0x20000 |
                                           0x800000 | 0x1000000 | 0x2000000 | 0x40000000;
  OM_ask_attribute_p(k, none)->properties = 0;
  OM_ask_attribute_p(k, xfer)->properties = 0x1000000;
  const std::string report = refs_report(k);
  const std::string heading =
      "Name                       Type            Transient Update Delete Codep  Traverse    "
      "Inter\n" + std::string(96, '-') + "\n";
  // Keyed by name because the row order comes from the class's chain. The "none" row checks the
  // column widths: 10 + 7 + 7 + 7 + 12 blanks. In "xfer" the first four columns are blank, 31
  // characters, and the word is padded to fill the 12 of the traverse column.
  const std::map<std::string, std::string> row_of = {
      {"all", format("%-27s", "all") + "two_way " +
                  format("%-8s", OM_ask_type_string(OM_pointer_type)) +
                  "transient notify allow  codep  delete xfer inter_fileinter_part\n"},
      {"none", format("%-27s", "none") + "one_way " +
                   format("%-8s", OM_ask_type_string(OM_tag_type)) +
                   std::string(10 + 7 + 7 + 7 + 12, ' ') + "\n"},
      {"xfer", format("%-27s", "xfer") + "one_way " +
                   format("%-8s", OM_ask_type_string(OM_pointer_type)) + std::string(31, ' ') +
                   "xfer        \n"}};
  // In the order of the class's chain.
  std::string rows;
  // Goes through the class's own chain in the order the report uses. The at() call throws for an
  // attribute missing from the map, so an unexpected one fails the test instead of adding an empty
  // row.
  for (const OM_attribute_s* a = OM_ask_class_of_class_id(k)->attributes; a != nullptr;
       a = a->next_attribute)
    rows += row_of.at(OM_ask_attribute_name(a->id));
  rows += "\n\n\n";
  EXPECT_NE(std::string::npos, report.find(heading + rows)) << report << "----\n" << heading + rows;
}

TEST_F(ReportsTest, ValueObjectsPrintByTheirClass) {
  date_s day{};
  day.year = 2009;
  day.month = 2;
  day.day = 15;
  day.hour = 10;
  day.minute = 20;
  day.second = 30;
  char date_text[CLOCK_DATE_STRING_SIZE];
  // The expected date text comes from the clock library itself, so the test ties the value printer
  // to that format without spelling it out here.
  ASSERT_EQ(0, CLOCK_get_date_string(&day, true, date_text));
  // Printable characters stand in quotes and others as three octal digits: 0xE9 is 3 * 64 + 5 * 8
  // + 1, hence \351, even where char is signed and the value negative. The real is written with 17
  // significant digits, enough to read the same double back, which is why 0.1 ends in a 1.
  const struct {
    OM_value_s* value;
    std::string text;
  } rows[] = {
      {OM_create_int_value(nullptr, -12), "-12"},
      {OM_create_char_value(nullptr, 'q'), "'q'"},
      {OM_create_char_value(nullptr, '\t'), "\\011"},
      {OM_create_char_value(nullptr, (char)0xE9), "\\351"},
      {OM_create_string_value(nullptr, "abc"), "\"abc\""},
      {OM_create_real_value(nullptr, 0.1), "0.10000000000000001"},
      {OM_create_logical_value(nullptr, true), "True"},
      {OM_create_logical_value(nullptr, false), "False"},
      {OM_create_date_value(nullptr, day), date_text},
  };
  for (const auto& r : rows) EXPECT_EQ(r.text, value_text(r.value)) << r.text;
  const int other = OM_create_class(nullptr, OM_storable_object_c, "NotAValue");
  OM_initialise_class(other);
  // An object of an ordinary class takes the fallback text instead of raising. The cast merely
  // suits value_text, which casts back to an object pointer.
  EXPECT_EQ(">>> Unknown value <<<", value_text((OM_value_s*)OM_create_object(other)));
}

// Tries an id beyond the last class and one below zero, one through each class report, and expects
// the same error code from both. The refusal is promised from checking level 1 upwards, so the
// level is set first.
TEST_F(ReportsTest, ABadClassIdIsRefusedAtCheckingLevelOne) {
  MACH__checking_level = 1;
  const testkit::Raised r = caught([] { class_report(OM_ask_number_of_classes() + 5); });
  EXPECT_EQ(580039, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Bad class id"));
  EXPECT_EQ(580039, caught([] { refs_report(-1); }).code);
}

// ---- Statistics ----

TEST_F(ReportsTest, TheHeaderShowsFiguresAbove32BitsWithTheirOwnDigits) {
  OM_statistics_s st{};
  // The figures exceed 2^32 = 4294967296 so that a 32-bit conversion would show: 5000000000 would
  // come out as 705032704, and the n_frees figure, exactly 2^32, as 0. The -1 further down checks
  // that the rollmark count is written as signed.
  st.nbytes_in_use = 5000000000ull;
  st.nbytes_with_overhead = 6000000001ull;
  st.nbytes_from_os = 7000000002ull;
  st.nbytes_from_os_for_rollback = 8000000003ull;
  st.n_rollmarks_set = -1;
  st.n_rollbacks_done = 2;
  st.n_rollbacks_possible = 3;
  st.n_allocs = 9000000004ull;
  st.n_frees = 4294967296ull;
  OM__set_report_statistics_override(&st);
  const std::string header =
      "\n   Object Manager Statistics\n===============================\n"
      "nbytes_in_use:               5000000000\n"
      "nbytes_with_overhead:        6000000001\n"
      "nbytes_from_os:              7000000002\n"
      "nbytes_from_os_for_rollback: 8000000003\n"
      "n_rollmarks_set:             -1\n"
      "n_rollbacks_done:            2\n"
      "n_rollbacks_possible:        3\n"
      "n_allocs:                    9000000004\n"
      "n_frees:                     4294967296\n";
  EXPECT_EQ(0u, plain_statistics().find(header));
  // The special report begins with the same header, so one expected text and one override serve
  // for both.
  EXPECT_EQ(0u, special_statistics(0).find(header));
}

TEST_F(ReportsTest, TheFreeSizeHistogramWritesEightEntriesALine) {
  // The bucket width is the machine's largest alignment.
  const int w = MACH_ask_max_alignment();
  EXPECT_EQ(w, OM__report_bucket_width());
  uint32_t counts[OM__FREE_SIZE_BUCKETS] = {};
  std::string out;
  // Empty buckets are left out, so a histogram of zeros is its heading and nothing more.
  OM__print_free_size_distribution(&out, testkit::print_to_string, counts);
  EXPECT_EQ("Free size distribution:\n", out);
  // Fills the even buckets 0 to 16 with the counts 1 to 9. With the last bucket that makes ten
  // entries, enough to force one line break after the eighth.
  for (int b = 0; b < 9; ++b) counts[b * 2] = (uint32_t)b + 1;
  counts[63] = 7;
  out.clear();
  OM__print_free_size_distribution(&out, testkit::print_to_string, counts);
  std::string expected = "Free size distribution:\n";
  // A label is the bucket number times the width, the smallest size that falls into it. With a
  // width of 16, bucket 2 would be labelled 32 and the last one 1008 followed by dots. Commas
  // stand between the entries of a line and not before its first.
  for (int b = 0; b < 8; ++b) expected += format("%s%3d: %5d", b > 0 ? ", " : "", b * 2 * w, b + 1);
  expected += "\n" + format("%3d: %5d", 16 * w, 9) + ", " + format("%3d...: %d", 63 * w, 7) + "\n";
  EXPECT_EQ(expected, out);
}

TEST_F(ReportsTest, ThePlainReportCountsEachClassAndWarnsOnlyWhenTheCountsDisagree) {
  const int k = OM_create_class(nullptr, OM_storable_object_c, "Counted");
  OM_initialise_class(k);
  for (int i = 0; i < 3; ++i) OM_create_object(k);
  // The fourth object: it is made here to measure its size as well, so the row below expects a
  // count of 4 and four times this size.
  const int64_t size = OM__sizeof_object(OM_create_object(k));
  const std::string report = plain_statistics();
  EXPECT_NE(std::string::npos,
            report.find(format("%-32s: %8u   ( total %8" PRId64 " bytes )\n", "Counted", 4u,
                               4 * size)))
      << report;
  // The warning compares the objects counted with the allocator's allocations less its frees.
  unsigned long long objects = 0;
  // The world holds more objects than the four made here, so the total is read out of the report
  // instead of being assumed.
  const size_t at = report.find("Total number of objects : ");
  ASSERT_NE(std::string::npos, at);
  ASSERT_EQ(1, std::sscanf(report.c_str() + at, "Total number of objects : %llu", &objects));
  OM_statistics_s st;
  OM_ask_statistics(&st);
  // Allocations less frees are (objects + 10) - 10 = objects, so the counts agree and no warning
  // may appear. With 9 frees the difference is objects + 1, and the warning must come.
  st.n_allocs = objects + 10;
  st.n_frees = 10;
  OM__set_report_statistics_override(&st);
  EXPECT_EQ(std::string::npos, plain_statistics().find("**** WARNING: object count mismatch\n"));
  // The override refers to st itself, so this change takes effect without setting it again. The
  // record must stay alive for as long as reports may read it.
  st.n_frees = 9;
  EXPECT_NE(std::string::npos, plain_statistics().find("**** WARNING: object count mismatch\n"));
}

// In this mode a class row has its count but no bytes, hence the check that "( total" does not
// occur.
TEST_F(ReportsTest, WorldCountModeListsTheWorldsCounts) {
  const int k = OM_create_class(nullptr, OM_storable_object_c, "InTheWorld");
  OM_initialise_class(k);
  OM_create_object(k);
  OM_create_object(k);
  std::string out;
  OM__print_statistics(&out, testkit::print_to_string, true);
  EXPECT_NE(std::string::npos, out.find(format("%-32s: %8u\n", "InTheWorld", 2u))) << out;
  EXPECT_EQ(std::string::npos, out.find("( total"));
  // Its totals are the scan's live blocks, as the full report's are.
  const std::string full = plain_statistics();
  const size_t a = out.find("Total number of objects : "), b = full.find("Total number of objects : ");
  ASSERT_NE(std::string::npos, a);
  ASSERT_NE(std::string::npos, b);
  // Compares the whole line from its title up to the newline. Nothing is created between the two
  // reports, so the two scans have to agree.
  EXPECT_EQ(full.substr(b, full.find('\n', b) - b), out.substr(a, out.find('\n', a) - a));
}

TEST_F(ReportsTest, TheOutOfMemoryReportWritesTheBriefStatisticsBeforeItsChains) {
  const int k = OM_create_class(nullptr, OM_storable_object_c, "BeforeChains");
  OM_initialise_class(k);
  OM_create_object(k);
  // Result dropped: the call moves the read position past what is already in the log, so that the
  // single statistics title counted below can only come from the dump.
  log_since_start();
  OM__out_of_memory_dump(nullptr);
  const std::string log = log_since_start();
  const size_t statistics = log.find("Object Manager Statistics");
  const size_t chains = log.find("Chain 0: ");
  ASSERT_NE(std::string::npos, statistics) << log;
  ASSERT_NE(std::string::npos, chains) << log;
  EXPECT_LT(statistics, chains);
  EXPECT_NE(std::string::npos, log.find(format("%-32s: %8u\n", "BeforeChains", 1u)));
  EXPECT_EQ(1, count_of(log, "Object Manager Statistics"));
}

// Forced as the heap meets it: the system refuses a new chunk.
TEST_F(ReportsTest, ARefusedChunkWritesTheBriefStatisticsAndThenEveryChain) {
  const int k = OM_create_class(nullptr, OM_storable_object_c, "WhenRefused");
  OM_initialise_class(k);
  OM_create_object(k);
  // Starts from a copy of the default table, so the other entries keep working and just the
  // request for memory is answered with null.
  BSM__os_table_s refusing = *BSM__ask_default_os_table();
  refusing.alloc = [](size_t, bool) -> void* { return nullptr; };
  const BSM__os_table_s* previous = BSM__set_os_table(&refusing);
  log_since_start();
  // The request is for 64 * 2^20 = 67108864 bytes, meant to be more than the heap can serve from
  // what it holds, so that it has to ask the system. The raise is caught here, which lets the next
  // line run.
  const int code = testkit::raised_quietly([] { OM__alloc_in_main_area(64 << 20); });
  // Put back before any expectation: the table is a local variable, and a failing ASSERT returns
  // from the test at once, which would leave the allocator pointing at it.
  BSM__set_os_table(previous);
  EXPECT_EQ(OM__code_out_of_space, code);
  const std::string log = log_since_start();
  const size_t statistics = log.find("Object Manager Statistics");
  ASSERT_NE(std::string::npos, statistics) << log;
  EXPECT_NE(std::string::npos, log.find(format("%-32s: %8u\n", "WhenRefused", 1u), statistics));
  EXPECT_LT(statistics, log.find("Chain 0: "));
  // Each free list writes one chain line, so the number of lines shows that the dump went through
  // to its end.
  EXPECT_EQ(OM__N_FREE_LISTS, count_of(log, "Chain "));
  EXPECT_EQ(1, count_of(log, "Object Manager Statistics"));
}

TEST_F(ReportsTest, TheSpecialReportSplitsStringsAndShowsArrayClassesWithSizeZero) {
  OM_string_s* unshared = OM_create_string("alone");
  ASSERT_EQ(OM_unshared_string_count, unshared->reference_count);
  OM_string_s* shared = OM_create_string("together");
  // The reference count decides which of the two rows a string falls into. A count set by hand
  // makes this one shared, and it is set back at the end of the test.
  shared->reference_count = 2;
  const std::string report = special_statistics(0);
  EXPECT_NE(std::string::npos, report.find("OM_string (shared)")) << report;
  EXPECT_NE(std::string::npos, report.find("OM_string (unshared)"));
  for (const std::string& l : lines_of(report))
    EXPECT_NE(0u, l.rfind(format("%-32s:", "OM_string"), 0)) << l;
  // A class with a variable attribute: object size 0.
  for (const std::string& l : lines_of(report)) {
    // Rows begin with the name padded to 32 characters and ": ", so the figures start at character
    // 34. object_size starts at 1 so that the expected 0 has to come from the line.
    if (l.rfind(format("%-32s: ", "OM_int_vla"), 0) != 0) continue;
    unsigned count = 0, object_size = 1;
    ASSERT_EQ(2, std::sscanf(l.c_str() + 34, "%u %u", &count, &object_size)) << l;
    EXPECT_EQ(0u, object_size) << l;
  }
  EXPECT_NE(std::string::npos, report.find("Total stub objects      :     "));
  shared->reference_count = OM_unshared_string_count;
}

// A string row stands for strings, not for their array class: its object size is the system
// size of its last string, the shared rows' as the unshared ones'.
TEST_F(ReportsTest, TheStringRowsOfTheSpecialReportShowTheSystemSizeOfAString) {
  // One unshared string of each kind makes its row's last string known, so its size can be
  // compared exactly. The interned ones below are raised to a further reference to put them in the
  // shared rows.
  OM_string_s* alone = OM_create_string("alone in its row");
  OM_utf8_string_s* alone_utf8 = OM_create_utf8_string("\xc3\xa9t\xc3\xa9 alone");
  OM_string_s* shared = OM__intern_string("shared in its row");
  OM_utf8_string_s* shared_utf8 = OM__intern_utf8_string("\xc3\xa9t\xc3\xa9 shared");
  ++shared->reference_count;
  ++shared_utf8->reference_count;
  const std::string report = special_statistics(0);
  struct Row {
    const char* name;
    const OM_object_s* string;  // the row's only string, or null for a row of several
  } rows[] = {{"OM_string (unshared)", (const OM_object_s*)alone},
              {"OM_utf8_string (unshared)", (const OM_object_s*)alone_utf8},
              {"OM_string (shared)", nullptr},
              {"OM_utf8_string (shared)", nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    unsigned count = 0, object_size = 0;
    for (const std::string& l : lines_of(report)) {
      if (l.rfind(format("%-32s: ", r.name), 0) != 0) continue;
      ASSERT_EQ(2, std::sscanf(l.c_str() + 34, "%u %u", &count, &object_size)) << l;
    }
    // Both figures start at 0, so a row missing from the report is caught here.
    ASSERT_NE(0u, count) << report;
    if (r.string != nullptr) {
      // The object size shown belongs to the row's last string. The comparison below holds for
      // certain only while this string is alone in its row, hence the assertion.
      ASSERT_EQ(1u, count) << report;
      EXPECT_EQ((unsigned)OM_ask_object_system_size(r.string), object_size);
    }
    EXPECT_GE(object_size, (unsigned)sizeof(OM_string_s)) << report;
  }
  // One release for each interned string takes back the reference added by hand above.
  OM__release_string(shared);
  OM__release_utf8_string(shared_utf8);
}

TEST_F(ReportsTest, TheSpecialReportSortsItsRowsAndRefusesAnUnknownOrder) {
  // The names run against the creation order: ZzFew comes first by id, AaMore first by name and,
  // with three objects to one, first by count. A sort that did nothing would therefore show.
  const int few = OM_create_class(nullptr, OM_storable_object_c, "ZzFew");
  const int more = OM_create_class(nullptr, OM_storable_object_c, "AaMore");
  OM_initialise_class(few);
  OM_initialise_class(more);
  OM_create_object(few);
  for (int i = 0; i < 3; ++i) OM_create_object(more);
  // Reduces a report to the order of the two rows. The blank after each name keeps out longer
  // names with the same beginning, and cutting at six characters leaves "ZzFew " with its blank.
  auto row_order = [](const std::string& report) {
    std::vector<std::string> names;
    for (const std::string& l : lines_of(report))
      if (l.rfind("ZzFew ", 0) == 0 || l.rfind("AaMore ", 0) == 0) names.push_back(l.substr(0, 6));
    return names;
  };
  // By id: as made.
  EXPECT_EQ((std::vector<std::string>{"ZzFew ", "AaMore"}), row_order(special_statistics(0)));
  // By name, and by count (largest first).
  EXPECT_EQ((std::vector<std::string>{"AaMore", "ZzFew "}), row_order(special_statistics(1)));
  EXPECT_EQ((std::vector<std::string>{"AaMore", "ZzFew "}), row_order(special_statistics(2)));
  OM_special_print_options_s defaults;
  // Filled with a nonzero pattern so that the 0 and the false checked below must have been written
  // by the initialiser and cannot be there by luck.
  std::memset(&defaults, 0xA5, sizeof defaults);
  OM_init_special_print_options(&defaults);
  EXPECT_EQ((void*)stdout, defaults.destination);
  EXPECT_EQ(0, defaults.sort_by);
  EXPECT_FALSE(defaults.flag);
  std::string out;
  // The defined orders run from 0 to 4, so 5 is the first unknown one. The totals may already be
  // written when the error is raised, but no class row may be.
  OM_special_print_options_s options = into(&out, 5);
  const testkit::Raised r = caught([&] { OM_special_print_statistics(&options); });
  EXPECT_NE(std::string::npos, r.message.find("Unexpected sort-by value: 5")) << r.message;
  EXPECT_EQ(std::string::npos, out.find("ZzFew"));
}

TEST_F(ReportsTest, ARowCountsItsReferencedArraysAndStubReferences) {
  const int k = OM_create_class(nullptr, OM_storable_object_c, "ArrayHolder");
  const int variable[] = {-1};
  const int ptrs = OM_create_attribute(k, "ptrs", OM_pointer_type, 1, variable, 0, -1);
  const int one = OM_create_attribute(k, "one", OM_pointer_type, 0, nullptr, 0, -1);
  OM_initialise_class(k);
  OM_object_s* o = OM_create_object(k);
  // The object stored in the array is itself an ArrayHolder, which accounts for the count of 2 in
  // the row. The null makes the array two elements long.
  void* two[] = {OM_create_object(k), nullptr};
  OM_replace_pointer_elems(o, ptrs, 0, 0, 2, two, 0, nullptr);
  OM_object_s* array = nullptr;
  // The field of a variable attribute holds a pointer to a separately allocated array object. It
  // is copied out as bytes from the attribute's offset, and its system size is what the report
  // must show in brackets.
  std::memcpy(&array, (char*)o + OM_ask_attribute_p(k, ptrs)->offset, sizeof array);
  ASSERT_NE(nullptr, array);
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "report stubs");
  // The tag begins with a null pointer because the stub is made from the tag. The tag is then
  // pointed at the stub, and last the field "one" is made to refer to it.
  const unsigned tag = TAG_create_tag_for_pointer(file, 1, 0, nullptr);
  OM_stub_s* stub = OM__create_inter_file_stub(tag);
  TAG_set_tag_pointer(tag, stub);
  const OM_attribute_s* one_att = OM_ask_attribute_p(k, one);
  OM__make_stub_reference(o, one_att->offset, stub, 0, one_att, nullptr, false);

  const std::string report = special_statistics(0);
  const unsigned size = (unsigned)OM_ask_object_system_size(o);
  const uint64_t array_bytes = (uint64_t)OM_ask_object_system_size(array);
  const std::string bytes = format("(%" PRIu64 ")", array_bytes);
  // Two holders; one has the array and the stub reference.
  const std::string row =
      format("%-32s: %-8u %-12u %-11" PRIu64 " %-12" PRIu64 " %-11u%-13s %-11u\n", "ArrayHolder",
             2u, size, (uint64_t)2 * (uint64_t)OM__sizeof_object(o), (uint64_t)2 * size, 1u,
             bytes.c_str(), 1u);
  EXPECT_NE(std::string::npos, report.find(row)) << report;
  auto entry = [&](const char* name, const char* mark, unsigned count, uint64_t b, unsigned stubs) {
    // The pieces take 2 + 1 + 25 + 1 + 3 = 32 characters, just the width of the name column, and
    // fit into the 34 bytes with their terminator.
    char left[34];
    std::snprintf(left, sizeof left, "%-2s %-25s %-3s", "", name, mark);
    return format("%-32s: %-46s %-11u%-13s %-11u\n", left, "", count,
                  format("(%" PRIu64 ")", b).c_str(), stubs);
  };
  // The searches for the attribute entries start at the class's row, so an entry standing before
  // it in the report would not be accepted.
  const size_t at = report.find(row);
  EXPECT_NE(std::string::npos, report.find(entry("ptrs", "(P)", 1, array_bytes, 0), at)) << report;
  EXPECT_NE(std::string::npos, report.find(entry("one", "   ", 0, 0, 1), at)) << report;
  EXPECT_NE(std::string::npos, report.find("Total stub objects      :     1\n")) << report;
  // Undoes the stub reference made above before the fixture takes the world down.
  OM_delete_stub_reference_from(stub, o, one_att->offset);
}

// Into a fixed buffer: the printer itself takes nothing from any allocator.
char fixed_buffer[1 << 16];
size_t fixed_used = 0;
// Appends to the buffer, ignoring the destination. vsnprintf returns the length it wanted, which
// may exceed what fitted, so the position is capped at the last byte. The room left is then at
// least 1, and each piece starts on the terminator of the one before.
int print_to_fixed_buffer(void*, const char* f, ...) {
  va_list args;
  va_start(args, f);
  const int n = std::vsnprintf(fixed_buffer + fixed_used, sizeof fixed_buffer - fixed_used, f, args);
  va_end(args);
  if (n > 0) fixed_used = std::min(sizeof fixed_buffer - 1, fixed_used + (size_t)n);
  return n;
}

TEST_F(ReportsTest, WorldCountModeAllocatesNothing) {
  const int k = OM_create_class(nullptr, OM_storable_object_c, "Counted");
  OM_initialise_class(k);
  for (int i = 0; i < 3; ++i) OM_create_object(k);
  // The full report is the control: it must allocate, which proves that the counters would notice
  // if the world-count mode did so too.
  for (bool world_counts : {true, false}) {
    fixed_used = 0;
    SM_statistics_s before, after;
    OM_statistics_s heap_before, heap_after;
    SM_ask_statistics(&before);
    OM_ask_statistics(&heap_before);
    // The counters are read directly before and after the report, and the expected text is
    // formatted later, so that the strings of the test do not come between the readings.
    OM__print_statistics(nullptr, print_to_fixed_buffer, world_counts);
    SM_ask_statistics(&after);
    OM_ask_statistics(&heap_after);
    // Adds up the growth of three counters: transient, persistent and object heap allocations.
    // Allocations made and freed again within the report still count.
    const uint64_t allocs = (after.transient_allocs - before.transient_allocs) +
                            (after.persistent_allocs - before.persistent_allocs) +
                            (heap_after.n_allocs - heap_before.n_allocs);
    if (world_counts)
      EXPECT_EQ(0u, allocs);
    else
      EXPECT_LT(0u, allocs);  // the full report's per-class tables
    EXPECT_NE(nullptr, std::strstr(fixed_buffer, format("%-32s: %8u", "Counted", 3u).c_str()))
        << fixed_buffer;
  }
}

// ---- Reports over reachable objects ----

class ReachTest : public ReportsTest {
 protected:
  // The base set-up runs first because classes can be created only in a world that exists. Node is
  // made before Leaf, which gives it the lower class id that the order by id relies on.
  void SetUp() override {
    ReportsTest::SetUp();
    node_ = OM_create_class(nullptr, OM_storable_object_c, "Node");
    a_ = OM_create_attribute(node_, "a", OM_pointer_type, 0, nullptr, 0, -1);
    b_ = OM_create_attribute(node_, "b", OM_pointer_type, 0, nullptr, 0, -1);
    OM_initialise_class(node_);
    leaf_ = OM_create_class(nullptr, OM_storable_object_c, "Leaf");
    OM_initialise_class(leaf_);
  }
  OM_object_s* node() { return OM_create_object(node_); }
  // Copies the raw pointer into the field at the attribute's offset, without a check by the object
  // manager. The source must be a Node, whose offsets are used; the target may be null or even
  // something that is no object, as the failure test needs.
  void link(OM_object_s* from, int attribute, OM_object_s* to) {
    std::memcpy((char*)from + OM_ask_attribute_p(node_, attribute)->offset, &to, sizeof to);
  }
  int node_ = 0, leaf_ = 0, a_ = 0, b_ = 0;
};

// The start and y point at each other, and y also at a leaf. Without marks the walk would go round
// for ever; with them the second arrival at x is turned away, and the counts are 2 and 1.
TEST_F(ReachTest, ACycleIsCountedOnceWithTheStartIncluded) {
  OM_object_s* x = node();
  OM_object_s* y = node();
  OM_object_s* leaf = OM_create_object(leaf_);
  link(x, a_, y);
  link(y, a_, x);
  link(y, b_, leaf);
  const std::string report = counts_report(x, 0);
  const std::string expected = format("\nObject counts for &%p (Node)\n", (void*)x) +
                               std::string(42, '=') + "\n" +
                               format("%-32s: %-8s\n", "Class name", "Count") +
                               format("%-32s: %-8u\n", "Node", 2u) +
                               format("%-32s: %-8u\n", "Leaf", 1u);
  EXPECT_EQ(expected, report);
  EXPECT_EQ(0, OM__number_of_traversal_marks);
  EXPECT_EQ(0, x->om_flags & 0x1);
  // By count, with 3 and 4 as with 2; by name.
  for (int sort_by : {2, 3, 4}) EXPECT_EQ(expected, counts_report(x, sort_by)) << sort_by;
  const std::string by_name = counts_report(x, 1);
  EXPECT_LT(by_name.find("Leaf "), by_name.find("Node "));
  // A null start is answered with this text before anything is allocated or marked.
  EXPECT_EQ("\nNULL object\n", counts_report(nullptr, 0));
}

TEST_F(ReachTest, AnObjectReferencedTwiceIsPrintedOnce) {
  OM_object_s* x = node();
  OM_object_s* shared = OM_create_object(leaf_);
  link(x, a_, shared);
  link(x, b_, shared);
  testing::internal::CaptureStdout();
  OM_print_structure(x);
  const std::string out = testing::internal::GetCapturedStdout();
  // The first line of the object's own dump serves as its signature. The rest is not compared,
  // because the report dumps with OM_PRINT_NON_NULL and its body need not match.
  std::string header;
  OM_custom_print_object(&header, testkit::print_to_string, shared);
  EXPECT_EQ(1, count_of(out, header.substr(0, header.find('\n') + 1))) << out;
  EXPECT_EQ(0, OM__number_of_traversal_marks);
}

TEST_F(ReachTest, OutstandingMarksAreClearedFirst) {
  // Nothing refers to this object from x, so the clearing traversal cannot reach it. Its mark goes
  // only because marked_walk finds marks outstanding and recovers before it starts; the counter is
  // set to 1 to agree with the flag.
  OM_object_s* stray = OM_create_object(leaf_);
  stray->om_flags |= 0x1;
  OM__number_of_traversal_marks = 1;
  OM_object_s* x = node();
  EXPECT_NE(std::string::npos, counts_report(x, 0).find(format("%-32s: %-8u\n", "Node", 1u)));
  EXPECT_EQ(0, OM__number_of_traversal_marks);
  EXPECT_EQ(0, stray->om_flags & 0x1);
}

TEST_F(ReachTest, TheFileStructureStopsAtAnotherFile) {
  OM_root_object_s* here = OM_create_root_object(nullptr, nullptr);
  OM_root_object_s* there = OM_create_root_object(nullptr, nullptr);
  OM_object_s* x = node();
  OM_object_s* mine = node();
  OM_object_s* theirs = node();
  // Belongs to the starting file but is reachable only through an object of the other one. As that
  // object is not entered, this one must stay unprinted too, although its own file would qualify.
  OM_object_s* beyond = OM_create_object(leaf_);
  ((OM_storable_object_s*)x)->root_object = here;
  ((OM_storable_object_s*)mine)->root_object = here;
  ((OM_storable_object_s*)theirs)->root_object = there;
  ((OM_storable_object_s*)beyond)->root_object = here;
  link(x, a_, mine);
  link(x, b_, theirs);
  link(theirs, a_, beyond);
  std::string out;
  OM_custom_print_file_structure(&out, testkit::print_to_string, x);
  // Looks for the first line of the object's dump in the report. That line must differ between
  // objects of one class for the answer to mean anything, as three of the four here are Nodes.
  auto printed = [&](const OM_object_s* o) {
    std::string dump;
    OM_custom_print_object(&dump, testkit::print_to_string, o);
    return out.find(dump.substr(0, dump.find('\n') + 1)) != std::string::npos;
  };
  EXPECT_TRUE(printed(x));
  EXPECT_TRUE(printed(mine));
  EXPECT_FALSE(printed(theirs));
  EXPECT_FALSE(printed(beyond));
  EXPECT_EQ(0, OM__number_of_traversal_marks);
}

TEST_F(ReachTest, AFailedTraversalRaisesAndLeavesNoMark) {
  OM_object_s* x = node();
  OM_object_s* y = node();
  link(x, a_, y);
  // A field that names no object: the checked traversal refuses it.
  static char not_an_object[64];
  // The bad pointer sits two steps from the start, so the walk is under way when it fails. The
  // clearing traversal meets the same field, which leaves the last marks to the recovery in
  // marked_walk.
  link(y, b_, (OM_object_s*)not_an_object);
  MACH__checking_level = 1;
  // Objects dumped before the failure go to standard output; they are captured and dropped to keep
  // them out of the test log.
  testing::internal::CaptureStdout();
  const testkit::Raised r = caught([&] { OM_print_structure(x); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(580127, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("OM_print_structure failed in traversal - see log file for details"))
      << r.message;
  EXPECT_EQ(0, OM__number_of_traversal_marks);
  EXPECT_EQ(0, x->om_flags & 0x1);
  EXPECT_EQ(0, y->om_flags & 0x1);
  EXPECT_EQ(580127, caught([&] { counts_report(x, 0); }).code);
  EXPECT_EQ(0, OM__number_of_traversal_marks);
  std::string out;
  // The file variant raises an internal error instead of 580127, so it is recognised by its
  // message. The marks must be gone here as well.
  const testkit::Raised file =
      caught([&] { OM_custom_print_file_structure(&out, testkit::print_to_string, x); });
  EXPECT_NE(std::string::npos, file.message.find("Traversing the objects failed")) << file.message;
  EXPECT_EQ(0, OM__number_of_traversal_marks);
  // Takes the pointer that names no object out again, so that nothing that follows the field
  // later, the teardown included, can run into it.
  link(y, b_, nullptr);
}

}  // namespace
