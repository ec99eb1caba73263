/*
 * Checks the settings record and the functions around it, mostly by writing the global acom
 * directly, calling one function and comparing the result with a table of cases. One field table
 * drives both the layout test and the sys10 test, so a change to the record has to be made there
 * too. Where stray writes matter, the whole record is filled with a pattern or copied first and
 * compared bytewise afterwards. The globals are shared by all the tests and keep their contents
 * from one to the next, so each test sets up what it depends on or relies on the state at load.
 * Checking sets the assertion level and collects the reported texts.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"
#include "zrmath/zrmath_test_support.h"

namespace {

using zrmath_test::Checking;
using zrmath_test::host_settings;
using zrmath_test::TempLog;

using zrmath_test::pi;

// ---- Layout ----

enum class Init { never, both, not_mode_1 };

// The record's field table, in order: count and size of each group, what sys10 does with it.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
  int count;
  // Typed by hand in the table, like count, while offset and size come from the compiler; the
  // layout test compares the two.
  int element_size;  // 4: a word or int, 8: a double
  Init init;
  // Looked at only for fields that sys10 sets in the mode under test. Held as a double for ints
  // too, which represents -939 and 6 exactly.
  double value;
};

#define ZR_FIELD(name, count, element_size, init, value) \
  Field { #name, offsetof(acom_s, name), sizeof(acom_s::name), count, element_size, init, value }

const std::vector<Field>& acom_fields() {
  using enum Init;
  // Rows must stay in the order of declaration, because the layout test adds up the sizes as it
  // goes.
  static const std::vector<Field> fields = {
      ZR_FIELD(leading_group, 80, 4, never, 0),
      ZR_FIELD(group_a, 24, 4, both, 0),
      ZR_FIELD(group_b, 27, 8, both, -939.0),
      ZR_FIELD(group_c, 50, 8, not_mode_1, -939.0),
      ZR_FIELD(one_double, 1, 8, both, 0.0),
      ZR_FIELD(MEC, 1, 8, both, -939.0),
      ZR_FIELD(group_d, 3, 8, both, -939.0),
      ZR_FIELD(name_display_char_size, 1, 8, both, -939.0),
      ZR_FIELD(group_e, 5, 8, both, -939.0),
      ZR_FIELD(tolerances, 8, 8, both, -939.0),
      ZR_FIELD(group_f, 32, 8, both, -939.0),
      ZR_FIELD(work_matrix, 9, 8, never, 0),
      ZR_FIELD(work_origin, 3, 8, never, 0),
      ZR_FIELD(group_g, 62, 8, never, 0),
      ZR_FIELD(display_count, 1, 4, both, 0),
      ZR_FIELD(display_items, 512, 4, both, 0),
      ZR_FIELD(word_after_items, 1, 4, both, 0),
      ZR_FIELD(group_h, 43, 4, not_mode_1, -939),
      ZR_FIELD(cleared_group, 20, 4, never, 0),
      ZR_FIELD(word_after_cleared, 1, 4, never, 0),
      ZR_FIELD(group_i, 2, 4, both, -939),
      ZR_FIELD(int_after_i, 1, 4, not_mode_1, -939),
      ZR_FIELD(group_j, 2, 4, both, -939),
      ZR_FIELD(group_k, 105, 4, not_mode_1, -939),
      ZR_FIELD(word_after_k, 1, 4, never, 0),
      ZR_FIELD(group_l, 4, 4, not_mode_1, 0),
      ZR_FIELD(system_color, 1, 4, not_mode_1, 0),
      ZR_FIELD(group_m, 2, 4, not_mode_1, 0),
      ZR_FIELD(cu_value, 1, 4, never, 0),
      ZR_FIELD(group_n, 7, 4, not_mode_1, 0),
      ZR_FIELD(face_grid_counts, 2, 4, not_mode_1, 0),
      ZR_FIELD(group_o, 4, 4, not_mode_1, 0),
      ZR_FIELD(word_after_o, 1, 4, never, 0),
      ZR_FIELD(int_six, 1, 4, both, 6),
      ZR_FIELD(word_after_six, 1, 4, never, 0),
      ZR_FIELD(int_after_six, 1, 4, not_mode_1, 0),
      ZR_FIELD(word_before_flags, 1, 4, never, 0),
      ZR_FIELD(acom_flags, 1, 4, not_mode_1, 0),
      ZR_FIELD(application, 1, 4, never, 0),
      ZR_FIELD(varn_flag, 1, 4, not_mode_1, 0),
      ZR_FIELD(precision_flag, 1, 4, not_mode_1, 0),
      ZR_FIELD(group_p, 19, 4, not_mode_1, 0),
      ZR_FIELD(MESW, 1, 4, both, -939),
      ZR_FIELD(group_q, 21, 4, never, 0),
      ZR_FIELD(varn_run_mode, 1, 4, never, 0),
      ZR_FIELD(group_r, 40, 4, never, 0),
      ZR_FIELD(view_of_last_cursor, 1, 4, never, 0),
      ZR_FIELD(trailing_group, 4, 4, never, 0),
  };
  return fields;
}

// Each field follows the previous one without a gap: with 4-byte words and every double on a
// multiple of 8 the record is the same for any pointer width.
TEST(ZrmathLayout, AcomFollowsTheFieldTable) {
  // Offset at which the next field must start. A gap, an overlap or a row missing from the table
  // makes the following offset differ.
  std::size_t at = 0;
  for (const Field& f : acom_fields()) {
    EXPECT_EQ(f.offset, at) << f.name;
    EXPECT_EQ(f.size, static_cast<std::size_t>(f.count * f.element_size)) << f.name;
    if (f.element_size == 8) {
      EXPECT_EQ(f.offset % 8, 0u) << f.name;
    }
    at += f.size;
  }
  // Equality here also rules out padding or an unlisted field at the end of the record.
  EXPECT_EQ(sizeof(acom_s), at);
  EXPECT_EQ(sizeof(acom_s), 5256u);
  EXPECT_EQ(offsetof(acom_s, tolerances), 1120u);
  EXPECT_EQ(offsetof(acom_s, display_count), 2032u);
  EXPECT_EQ(offsetof(acom_s, system_color), 4804u);
  // The assertion texts name slots GCA(n): 4-byte slots counted from 1 at the word after
  // group K.
  const auto gca = [](int n) { return offsetof(acom_s, word_after_k) + 4 * (n - 1); };
  // Slot 1 is word_after_k, 2 to 5 are group_l, so system_color is 6. Then group_m takes 7 and 8,
  // cu_value 9 and group_n 10 to 16, which puts the two grid counts at 17 and 18.
  EXPECT_EQ(gca(6), offsetof(acom_s, system_color));
  EXPECT_EQ(gca(17), offsetof(acom_s, face_grid_counts));
  EXPECT_EQ(gca(18), offsetof(acom_s, face_grid_counts) + 4);
}

// 76 words, the display function, the counter: 308 and 312 bytes with 4-byte pointers; with
// 8-byte pointers the function pointer stays at 304 and the counter moves behind it.
TEST(ZrmathLayout, SpintHoldsTheOnlyPointer) {
  const std::size_t words = 76 * 4;
  // Rounds the 304 bytes of words up to the pointer's alignment; 304 is a multiple of both 4 and
  // 8, so it stays 304.
  const std::size_t fn_at = (words + alignof(MCS_display_fn_t) - 1) / alignof(MCS_display_fn_t) *
                            alignof(MCS_display_fn_t);
  EXPECT_EQ(offsetof(spint_s, display_fn), fn_at);
  EXPECT_EQ(offsetof(spint_s, char_size_note_count), fn_at + sizeof(void*));
  // With 8-byte pointers the counter ends at 304 + 8 + 4 = 316, and alignment to 8 rounds the
  // struct up to 320. With 4-byte pointers it ends at 312 and needs no padding.
  const std::size_t end = fn_at + sizeof(void*) + 4;
  EXPECT_EQ(sizeof(spint_s), (end + alignof(spint_s) - 1) / alignof(spint_s) * alignof(spint_s));
  if (sizeof(void*) == 8) {
    EXPECT_EQ(offsetof(spint_s, display_fn), 304u);
    EXPECT_EQ(offsetof(spint_s, char_size_note_count), 312u);
    EXPECT_EQ(sizeof(spint_s), 320u);
  }
  EXPECT_EQ(sizeof(PXSFACTYP), 16u);
  EXPECT_EQ(sizeof(srfc1_s), 96u);
  EXPECT_EQ(alignof(srfc1_s), 8u);
}

// Has to run before anything in the process writes these globals. The layout tests above look only
// at sizes and offsets, so they leave them untouched.
TEST(ZrmathSettings, EverythingIsZeroAtLoad) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&acom);
  for (std::size_t i = 0; i < sizeof acom; ++i) ASSERT_EQ(bytes[i], 0) << "acom byte " << i;
  EXPECT_EQ(spint.display_fn, nullptr);
  EXPECT_EQ(spint.char_size_note_count, 0);
  EXPECT_EQ(pxsfac.values[0], 0.0);
  EXPECT_EQ(srfc1.data[11], 0.0);
}

// ---- sys10, sys21, sys22, b120a ----

TEST(ZrmathSys10, SetsEachGroupAsItsTableSays) {
  // Mode 2 is there beside 0 to show that 1 alone is special and other values reset everything.
  for (int mode : {1, 0, 2}) {
    // No value that sys10 writes consists of 0xA5 bytes, so a field it skipped can be told from
    // one it set.
    std::memset(&acom, 0xA5, sizeof acom);
    acom_s pattern;
    std::memset(&pattern, 0xA5, sizeof pattern);
    sys10(&mode);
    const unsigned char* got = reinterpret_cast<const unsigned char*>(&acom);
    const unsigned char* old = reinterpret_cast<const unsigned char*>(&pattern);
    for (const Field& f : acom_fields()) {
      // Groups marked not_mode_1 must be written for modes 0 and 2 and must keep the pattern for
      // mode 1.
      const bool set = f.init == Init::both || (f.init == Init::not_mode_1 && mode != 1);
      if (!set) {
        EXPECT_EQ(std::memcmp(got + f.offset, old + f.offset, f.size), 0)
            << f.name << " changed with mode " << mode;
        continue;
      }
      for (int i = 0; i < f.count; ++i) {
        // Elements are found by byte offset and copied out with memcpy, which reads them as double
        // or int32_t without breaking the aliasing rules.
        const unsigned char* at = got + f.offset + i * f.element_size;
        if (f.element_size == 8) {
          double d;
          std::memcpy(&d, at, 8);
          ASSERT_EQ(d, f.value) << f.name << "[" << i << "] mode " << mode;
        } else {
          int32_t n;
          std::memcpy(&n, at, 4);
          ASSERT_EQ(n, static_cast<int32_t>(f.value)) << f.name << "[" << i << "] mode " << mode;
        }
      }
    }
  }
  EXPECT_EQ(acom.int_six, 6);
  EXPECT_EQ(acom.MESW, -939);
}

TEST(ZrmathSys21, DerivesTheToleranceKinds) {
  struct Case {
    int precision_flag;
    double mec;
    double t0, t1, t2, t7;
  };
  // A flag of -3 gives the same results as 1: anything but zero selects the finer tolerance. A MEC
  // of 1000 scales kind 1 by 1000, and kinds 2 and 7 by its square.
  const Case cases[] = {
      {0, 1, 1e-4, 1e-4, 1e-8, 1.0},        {0, 1000, 1e-4, 0.1, 0.01, 1e6},
      {1, 1, 1e-10, 1e-10, 1e-20, 1e-12},   {1, 1000, 1e-10, 1e-7, 1e-14, 1e-6},
      {-3, 1000, 1e-10, 1e-7, 1e-14, 1e-6},
  };
  for (const Case& c : cases) {
    host_settings(0, c.precision_flag, c.mec);
    // Marks kinds 3 to 6 with 43 to 46, so that a write by sys21 to one of them would show.
    for (int k = 3; k <= 6; ++k) acom.tolerances[k] = 40.0 + k;
    sys21();
    EXPECT_DOUBLE_EQ(acom.tolerances[0], c.t0);
    EXPECT_DOUBLE_EQ(acom.tolerances[1], c.t1);
    EXPECT_DOUBLE_EQ(acom.tolerances[2], c.t2);
    EXPECT_DOUBLE_EQ(acom.tolerances[7], c.t7);
    for (int k = 3; k <= 6; ++k) EXPECT_EQ(acom.tolerances[k], 40.0 + k) << k;
    EXPECT_EQ(EQ_ask_length_tolerance(), acom.tolerances[1]);
  }
}

TEST(ZrmathSys22, ScalesTheToleranceOfAKind) {
  host_settings(0, 0, 1000);
  const double three = 3.0;
  double out = 0;
  const int length = 1;
  sys22(&three, &length, &out);
  // Kind 1 is 1000 * 1e-4 = 0.1, times 3.
  EXPECT_DOUBLE_EQ(out, 0.3);
  // sys21 does not derive kind 5, so the test stores a value there itself; 2 * 3 is exact and can
  // be compared with EXPECT_EQ.
  acom.tolerances[5] = 2.0;
  const int five = 5;
  sys22(&three, &five, &out);
  EXPECT_EQ(out, 6.0);
}

// A kind outside 0 to 7 would read outside the table (kind 8 is still inside the record, so
// only the value shows it): its tolerance is 0.
TEST(ZrmathSys22, KindsOutsideTheTableGiveZero) {
  host_settings(0, 0, 1000);
  acom.group_f[0] = 5.0;  // what kind 8 would read
  const double three = 3.0;
  for (int level : {0, 1}) {
    // The nearest kind on each side of the table, and the two extremes of int.
    for (int kind : {-1, 8, INT_MAX, INT_MIN}) {
      Checking checking(level);
      double out = 99.0;
      sys22(&three, &kind, &out);
      EXPECT_EQ(out, 0.0) << kind;
      // The result is 0 at both levels; the level decides only whether the bad kind is reported.
      if (level == 0) {
        EXPECT_TRUE(checking.texts().empty());
      } else {
        ASSERT_EQ(checking.texts().size(), 1u) << kind;
        EXPECT_EQ(checking.texts()[0],
                  "tolerance kind " + std::to_string(kind) + " is not between 0 and 7");
      }
    }
  }
}

TEST(ZrmathB120a, ClearsOnlyItsGroup) {
  // Non-zero bytes everywhere, so clearing a word outside the group would be seen.
  std::memset(&acom, 0x5A, sizeof acom);
  acom_s before = acom;
  b120a();
  for (int32_t w : acom.cleared_group) EXPECT_EQ(w, 0);
  // Applies the expected change to the copy; the full comparison then proves that nothing else in
  // the record moved.
  std::memset(before.cleared_group, 0, sizeof before.cleared_group);
  EXPECT_EQ(std::memcmp(&before, &acom, sizeof acom), 0);
}

// ---- Accessors ----

TEST(ZrmathAccessors, ReadAndWriteTheRecord) {
  host_settings(0, 1, 25.0);
  acom.MESW = 17;
  acom.application = 4;
  acom.name_display_char_size = 2.5;
  acom.cu_value = -8;
  acom.view_of_last_cursor = 12;
  pxsfac.values[0] = 1.25;
  pxsfac.values[1] = -7.5;
  struct Case {
    const char* what;
    double got, want;
  };
  // Everything is widened to double to fit one table; the ints used here are represented exactly.
  const Case cases[] = {
      {"number tolerance", EQ_ask_number_tolerance(), acom.tolerances[0]},
      {"length tolerance", EQ_ask_length_tolerance(), acom.tolerances[1]},
      {"length squared tolerance", EQ_ask_length_squared_tolerance(), acom.tolerances[2]},
      {"MEC", ACOM_ask_MEC(), 25.0},
      {"MESW", static_cast<double>(ACOM_ask_MESW()), 17},
      {"application", static_cast<double>(ACOM_ask_application()), 4},
      {"char size", ACOM_ask_name_display_char_size(), 2.5},
      {"cu0007", static_cast<double>(cu0007()), -8},
      {"view", static_cast<double>(DISPLAY_ask_view_of_last_cursor()), 12},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Exact equality holds because sys21 forms the same product, MEC times 1e-10.
  EXPECT_EQ(acom.tolerances[1], 25.0 * 1e-10);

  ACOM_set_application(9);
  EXPECT_EQ(acom.application, 9);
  const int value = 31;
  cu0008(&value);
  EXPECT_EQ(acom.cu_value, 31);

  double a = 0, b = 0;
  pxsfac_read_psug(&a, &b);
  EXPECT_EQ(a, -7.5);  // the second double first
  EXPECT_EQ(b, 1.25);

  // Twelve different values, so an element copied to the wrong place cannot go unnoticed.
  for (int i = 0; i < 9; ++i) acom.work_matrix[i] = i + 0.5;
  for (int i = 0; i < 3; ++i) acom.work_origin[i] = -i - 1.0;
  double matrix[9], origin[3];
  v6051(matrix, origin);
  EXPECT_EQ(std::memcmp(matrix, acom.work_matrix, sizeof matrix), 0);
  EXPECT_EQ(std::memcmp(origin, acom.work_origin, sizeof origin), 0);
}

TEST(ZrmathAccessors, LanguageRunFlags) {
  struct Case {
    int run_mode, flag;
    bool batch;
    int in_program;
  };
  // Run mode 2 and flag 1 are the only values that count as yes. The last row checks that the
  // unset value -939 reads as no.
  const Case cases[] = {
      {2, 1, true, 1}, {1, 0, false, 0}, {0, 2, false, 0}, {-939, -939, false, 0}};
  for (const Case& c : cases) {
    acom.varn_run_mode = c.run_mode;
    acom.varn_flag = c.flag;
    EXPECT_EQ(VARN_in_batch(), c.batch) << c.run_mode;
    EXPECT_EQ(invarn(), c.in_program) << c.flag;
  }
}

TEST(ZrmathAccessors, HatchingIsBitTwoOfTheFlags) {
  EXPECT_TRUE(ACOM_ask_ever_any_hatching());
  // 0x13 has bit 2 clear. Passing false sets it, 0x13 | 4 = 0x17, and passing true must bring back
  // 0x13 with the other bits as they were.
  acom.acom_flags = 0x13;
  ACOM_set_ever_any_hatching(false);
  EXPECT_EQ(acom.acom_flags, 0x17);
  EXPECT_FALSE(ACOM_ask_ever_any_hatching());
  ACOM_set_ever_any_hatching(true);
  EXPECT_EQ(acom.acom_flags, 0x13);
  EXPECT_TRUE(ACOM_ask_ever_any_hatching());
}

// The value is stored or returned whatever the assertions say.
TEST(ZrmathAccessors, RangeAssertions) {
  // Setup and run are kept as functions because the loop below has to create the Checking object
  // between them, once per level.
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::function<int()> run;  // gives the value stored or returned
    int want;
    std::vector<std::string> texts;
  };
  int counts[2] = {0, 0};
  const auto ask_counts = [&] {
    PX_ask_default_face_grid_counts(counts);
    // Packs both counts into the single int a case can compare: -1 and 5 give -100 + 5 = -95, and
    // 5 and -1 give 499.
    return counts[0] * 100 + counts[1];
  };
  const auto set_counts = [](int u, int v) {
    const int c[2] = {u, v};
    PX_set_default_face_grid_counts(c);
    // Read back from the record, not from the argument, so it shows that a negative count was
    // stored despite the assertion: -1 and 2 give -98.
    return acom.face_grid_counts[0] * 100 + acom.face_grid_counts[1];
  };
  // Colours 1 and 216 are the limits and pass; 0 and 217 lie one step outside and each trigger one
  // text. The last case breaks both count conditions and expects both texts, in the order they are
  // checked.
  const std::vector<Case> cases = {
      {"ask colour 0",
       [] { acom.system_color = 0; },
       DISPLAY_ask_system_color,
       0,
       {"GCA(6) >= DISPLAY_MIN_COLOR"}},
      {"ask colour 217",
       [] { acom.system_color = 217; },
       DISPLAY_ask_system_color,
       217,
       {"GCA(6) <= DISPLAY_MAX_COLOR"}},
      {"ask colour 1", [] { acom.system_color = 1; }, DISPLAY_ask_system_color, 1, {}},
      {"ask colour 216", [] { acom.system_color = 216; }, DISPLAY_ask_system_color, 216, {}},
      {"set colour 0",
       [] {},
       [] {
         DISPLAY_set_system_color(0);
         return acom.system_color;
       },
       0,
       {"color >= DISPLAY_MIN_COLOR"}},
      {"set colour 217",
       [] {},
       [] {
         DISPLAY_set_system_color(217);
         return acom.system_color;
       },
       217,
       {"color <= DISPLAY_MAX_COLOR"}},
      {"set colour 9",
       [] {},
       [] {
         DISPLAY_set_system_color(9);
         return acom.system_color;
       },
       9,
       {}},
      {"set view 0",
       [] { acom.view_of_last_cursor = 5; },
       [] {
         DISPLAY_set_view_of_last_cursor(0);
         return acom.view_of_last_cursor;
       },
       0,
       {"in_vsn != DSS_NO_VIEW"}},
      {"set view 3",
       [] {},
       [] {
         DISPLAY_set_view_of_last_cursor(3);
         return acom.view_of_last_cursor;
       },
       3,
       {}},
      {"ask counts -1, 5",
       [] { acom.face_grid_counts[0] = -1, acom.face_grid_counts[1] = 5; },
       ask_counts,
       -95,
       {"GCA(17) >= 0"}},
      {"ask counts 5, -1",
       [] { acom.face_grid_counts[0] = 5, acom.face_grid_counts[1] = -1; },
       ask_counts,
       499,
       {"GCA(18) >= 0"}},
      {"ask counts 0, 0",
       [] { acom.face_grid_counts[0] = 0, acom.face_grid_counts[1] = 0; },
       ask_counts,
       0,
       {}},
      {"set counts -1, 2",
       [] {},
       [&] { return set_counts(-1, 2); },
       -98,
       {"u_and_v_grid_counts[0] >= 0"}},
      {"set counts 2, -1",
       [] {},
       [&] { return set_counts(2, -1); },
       199,
       {"u_and_v_grid_counts[1] >= 0"}},
      {"set counts -1, -1",
       [] {},
       [&] { return set_counts(-1, -1); },
       -101,
       {"u_and_v_grid_counts[0] >= 0", "u_and_v_grid_counts[1] >= 0"}},
  };
  for (int level : {0, 1}) {
    for (const Case& c : cases) {
      c.setup();
      Checking checking(level);
      // The same value is wanted at both levels, since the checks report but do not alter it.
      EXPECT_EQ(c.run(), c.want) << c.what << " at level " << level;
      EXPECT_EQ(checking.texts(), level == 0 ? std::vector<std::string>{} : c.texts)
          << c.what << " at level " << level;
    }
  }
}

TEST(ZrmathAccessors, SystemColourIsUnsetAfterSys10) {
  const int mode = 0;
  sys10(&mode);
  Checking checking(1);
  // sys10 leaves the colour at 0, below the allowed minimum, so asking for it before a colour is
  // set is reported.
  EXPECT_EQ(DISPLAY_ask_system_color(), 0);
  EXPECT_EQ(checking.texts(), std::vector<std::string>{"GCA(6) >= DISPLAY_MIN_COLOR"});
  DISPLAY_set_system_color(40);
  EXPECT_EQ(DISPLAY_ask_system_color(), 40);
  // Still the one text from the first question: setting and asking for 40 adds none.
  EXPECT_EQ(checking.texts().size(), 1u);
}

TEST(ZrmathCharSize, SmallSizesAreIgnoredAndNotedTenTimes) {
  TempLog log;
  spint.char_size_note_count = 0;  // as at load
  // The minimum itself is accepted, because the comparison is >=.
  ACOM_set_name_display_char_size(1e-10);
  EXPECT_EQ(ACOM_ask_name_display_char_size(), 1e-10);
  // The size that all the rejected calls below must leave in place.
  ACOM_set_name_display_char_size(3.0);
  {
    // With checking off a bad size is ignored without being counted, so it does not use up one of
    // the ten notes.
    Checking off(0);
    ACOM_set_name_display_char_size(0.0);
    EXPECT_EQ(spint.char_size_note_count, 0);
  }
  {
    Checking checking(1);
    // Eleven rejections: 0.0 for the six even i and -2.5 for the five odd ones. The notes stop
    // after i = 9, which makes five of each; i = 10 and the 9.9e-11 below are counted only, giving
    // 12.
    for (int i = 0; i < 11; ++i) ACOM_set_name_display_char_size(i % 2 == 0 ? 0.0 : -2.5);
    ACOM_set_name_display_char_size(9.9e-11);
  }
  EXPECT_EQ(ACOM_ask_name_display_char_size(), 3.0);
  EXPECT_EQ(spint.char_size_note_count, 12);
  const std::string text = log.text();
  EXPECT_EQ(TempLog::count(text, "+++ Invalid char_size 0\n"), 5) << text;
  EXPECT_EQ(TempLog::count(text, "+++ Invalid char_size -2.5\n"), 5) << text;
  EXPECT_EQ(TempLog::count(text, "Invalid char_size"), 10) << text;
}

TEST(ZrmathCharSize, TheCounterDoesNotOverflow) {
  Checking checking(1);
  // Another increment would be signed overflow, which is undefined, so the counter has to stay
  // where it is.
  spint.char_size_note_count = INT_MAX;
  ACOM_set_name_display_char_size(0.0);
  EXPECT_EQ(spint.char_size_note_count, INT_MAX);
}

// ---- Coordinates ----

TEST(ZrmathH053, AngleOfAPoint) {
  host_settings(0, 0, 1000);
  struct Case {
    double y, x, angle;
  };
  // The number tolerance is 1e-4 here, so a coordinate of 5e-5 counts as on the axis. That makes
  // (-5e-5, 2) exactly 0 and not an angle just below 2 pi. The rest cover the axes, the four
  // quadrants and the origin.
  const Case cases[] = {
      {1, -1, 3 * pi / 4},  {0, -5, pi},       {-2, 0, 3 * pi / 2},
      {-1, 1, 7 * pi / 4},  {0, 0, 0},         {0, 3, 0},
      {2, 0, pi / 2},       {1, 1, pi / 4},    {5e-5, -1, pi},
      {-5e-5, 2, 0},        {1, 5e-5, pi / 2}, {-1, -5e-5, 3 * pi / 2},
      {-1, -1, 5 * pi / 4},
  };
  for (const Case& c : cases) {
    double out = -1;
    h053(&c.y, &c.x, &out);
    EXPECT_NEAR(out, c.angle, 1e-15) << c.y << ", " << c.x;
  }
}

TEST(ZrmathH053, AgreesWithLibmAwayFromTheToleranceBands) {
  host_settings(0, 0, 1000);  // number tolerance 1e-4
  std::mt19937_64 gen(53);
  std::uniform_real_distribution<double> d(-100.0, 100.0);
  for (int i = 0; i < 500; ++i) {
    const double y = d(gen), x = d(gen);
    // Leaves out points near an axis, where h053 snaps and atan2 does not. The limit of 1e-3 is
    // well outside the 1e-4 band.
    if (std::fabs(y) < 1e-3 || std::fabs(x) < 1e-3) continue;
    double out;
    h053(&y, &x, &out);
    // atan2 gives -pi to pi; adding 2 pi and taking fmod moves that to the range of h053, so -pi/2
    // becomes 3 pi/2.
    const double want = std::fmod(std::atan2(y, x) + 2 * pi, 2 * pi);
    EXPECT_NEAR(out, want, 1e-12) << y << ", " << x;
    EXPECT_GE(out, 0.0);
    EXPECT_LT(out, 2 * pi);
  }
}

TEST(ZrmathSpherical, Map22Examples) {
  struct Case {
    double in[3], out[3];
  };
  // The outputs are radius, azimuth and polar angle. On the z axis the azimuth has no direction to
  // take and is 0.
  const Case cases[] = {
      {{0, 0, -2}, {2, 0, pi}},
      {{0, -1, 0}, {1, 3 * pi / 2, pi / 2}},
      {{0, 0, 3}, {3, 0, 0}},
      {{1, 1, 0}, {std::sqrt(2.0), pi / 4, pi / 2}},
  };
  // With a tolerance of exactly 0 the axis cases still have to be recognised, and they are, since
  // the comparisons include equality.
  std::memset(acom.tolerances, 0, sizeof acom.tolerances);  // as at load
  for (bool with_settings : {false, true}) {
    if (with_settings) host_settings(0, 0, 1000);
    for (const Case& c : cases) {
      double out[3];
      map22(c.in, out);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.out[i], 1e-15) << i;
    }
  }
  // The same array as input and output must give the result of the second case above.
  double p[3] = {0, -1, 0};
  map22(p, p);
  EXPECT_EQ(p[0], 1.0);
  EXPECT_NEAR(p[1], 3 * pi / 2, 1e-15);
}

TEST(ZrmathWorkCoordinates, ZeroWorkMatrixMapsEveryVectorToZero) {
  std::memset(acom.work_matrix, 0, sizeof acom.work_matrix);  // as at load
  const double in[3] = {1, 2, 3};
  // Vector maps only: the point maps also involve the work origin, so a zero matrix does not make
  // all of them return zero.
  for (auto map : {mapvaw, map11, mapvwa, map10}) {
    double out[3] = {9, 9, 9};
    map(in, out);
    for (double c : out) EXPECT_EQ(c, 0.0);
  }
}

TEST(ZrmathWorkCoordinates, EveryNameOfAMapAgreesAndMayWorkInPlace) {
  MTX3_s w;
  // A rotation, so that the transpose applied by mappwa undoes mappaw in the round trip at the
  // end.
  MTX3_init_roll_pitch_yaw(0.2, -0.7, 1.3, &w);
  for (int i = 0; i < 9; ++i) acom.work_matrix[i] = w.m3[i];
  acom.work_origin[0] = 10, acom.work_origin[1] = -20, acom.work_origin[2] = 5;
  const double p[3] = {1.5, -2.5, 3.25};
  using Map = void (*)(const double*, double*);
  const std::vector<std::vector<Map>> families = {
      {mapvaw, map11}, {mapvwa, map10}, {mappaw, map13, m511}, {mappwa, map12}};
  // The first name in each family gives the reference. The results are compared bitwise, which
  // works because the names of a family run the same arithmetic.
  for (const auto& family : families) {
    double first[3];
    family[0](p, first);
    for (Map map : family) {
      double out[3];
      map(p, out);
      EXPECT_EQ(std::memcmp(out, first, sizeof out), 0);
      double same[3] = {p[0], p[1], p[2]};
      // In place: a map that wrote out[0] before reading all of its input would fail here.
      map(same, same);
      EXPECT_EQ(std::memcmp(same, first, sizeof same), 0);
    }
  }
  double work[3], back[3];
  mappaw(p, work);
  mappwa(work, back);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-13);
}

// ---- Pending display list ----

int calls = 0;
// Stays -1 while the display function has not been called.
int count_at_call = -1;
// Notes the count seen during the call, which lets the tests show that the list is displayed
// before it is emptied.
void record_display() {
  ++calls;
  count_at_call = acom.display_count;
}

TEST(ZrmathDisplayList, A513thItemDropsTheFullList) {
  for (bool registered : {false, true}) {
    calls = 0;
    count_at_call = -1;
    d7390();
    MCS_register_display_fn(registered ? record_display : nullptr);
    // The first 512 items fill the list. Item 513 finds it full, so the list is displayed if a
    // function is registered, emptied, and 513 stored at index 0.
    for (unsigned int i = 1; i <= 513; ++i) d7391(&i);
    EXPECT_EQ(acom.display_count, 1);
    EXPECT_EQ(acom.display_items[0], 513u);
    EXPECT_EQ(calls, registered ? 1 : 0);
    if (registered) {
      EXPECT_EQ(count_at_call, 512);
    }
  }
}

TEST(ZrmathDisplayList, DisplayOnlyANonEmptyList) {
  calls = 0;
  d7390();
  MCS_register_display_fn(nullptr);
  // Each registration returns the function it replaced: nullptr here, record_display further down.
  EXPECT_EQ(MCS_register_display_fn(record_display), nullptr);
  d7392();
  EXPECT_EQ(calls, 0);
  const unsigned int item = 7;
  // The same item twice: d7391 does not merge duplicates, so the display function sees a count of
  // 2.
  d7391(&item);
  d7391(&item);
  d7392();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count_at_call, 2);
  EXPECT_EQ(acom.display_count, 0);
  EXPECT_EQ(MCS_register_display_fn(nullptr), record_display);
  // With the function removed, d7392 still empties the list but calls nothing.
  d7391(&item);
  d7392();
  EXPECT_EQ(acom.display_count, 0);
  d7391(&item);
  d7390();
  EXPECT_EQ(acom.display_count, 0);
  EXPECT_EQ(calls, 1);
}

TEST(ZrmathDisplayList, RemovesEveryOccurrenceKeepingTheOrder) {
  d7390();
  // The item to remove stands first, in the middle and last, so compaction is tried at both ends.
  const unsigned int items[] = {4, 9, 4, 2, 4};
  for (const unsigned int& i : items) d7391(&i);
  const unsigned int four = 4;
  a406(&four);
  EXPECT_EQ(acom.display_count, 2);
  EXPECT_EQ(acom.display_items[0], 9u);
  EXPECT_EQ(acom.display_items[1], 2u);
  const unsigned int absent = 77;
  a406(&absent);
  EXPECT_EQ(acom.display_count, 2);
}

// A host may write any count; the list never reaches outside its 512 entries. The record is
// compared whole because a write inside it is invisible to the address sanitizer.
TEST(ZrmathDisplayList, CountsOutsideTheListStayInside) {
  // Two counts past the end, two negative ones, and 512, which is a full list and not an error.
  for (int bad : {600, -1, 512, INT_MAX, INT_MIN}) {
    for (bool registered : {false, true}) {
      calls = 0;
      MCS_register_display_fn(registered ? record_display : nullptr);
      for (int i = 0; i < 512; ++i) acom.display_items[i] = 1000 + i;
      acom.display_count = bad;
      // Copied after the bad count is in place, then given the two expected changes. Whatever the
      // starting count, the new item must end up alone at index 0.
      acom_s before = acom;
      const unsigned int item = 5;
      d7391(&item);
      before.display_count = 1;
      before.display_items[0] = 5;
      EXPECT_EQ(std::memcmp(&before, &acom, sizeof acom), 0) << bad;
      // A full or overfull list is displayed before it is dropped; a negative count is treated as
      // empty and must not trigger a call.
      EXPECT_EQ(calls, registered && bad >= 512 ? 1 : 0) << bad;
    }
  }
  for (int bad : {600, -1, INT_MAX, INT_MIN}) {
    // Threes and eights alternate, 256 of each, so removing the threes moves nearly all the kept
    // entries.
    for (int i = 0; i < 512; ++i) acom.display_items[i] = i % 2 == 0 ? 3u : 8u;
    acom.display_count = bad;
    acom_s before = acom;
    const unsigned int three = 3;
    a406(&three);
    // Counts above 512 are cut to 512, which leaves the 256 eights; negative counts become 0 and
    // nothing is kept.
    const int kept = bad > 0 ? 256 : 0;
    EXPECT_EQ(acom.display_count, kept) << bad;
    for (int i = 0; i < kept; ++i) ASSERT_EQ(acom.display_items[i], 8u) << bad;
    // Nothing but the count and the entries below 512 has changed.
    before.display_count = acom.display_count;
    std::memcpy(before.display_items, acom.display_items, sizeof acom.display_items);
    EXPECT_EQ(std::memcmp(&before, &acom, sizeof acom), 0) << bad;
  }
}

}  // namespace
