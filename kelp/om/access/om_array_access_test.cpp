// The array-shape operations: length, resizing, removal and reordering of the entries of a
// dimension, fixed or variable, and the stub references of reordered pointers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/om/access/om_access_hooks_testutil.h"
#include "kelp/om/access/om_access_testutil.h"

namespace {

using om_access_test::AccessTest;
using om_access_test::CountingHooks;
using om_access_test::HookCall;
using om_access_test::says;
using testkit::raised;

// Exercises length queries, resizing, removal and block moves on fixed, variable, nested and
// optional arrays, then reads entries back through the int access calls. Each test builds its own
// object with make(). Refused calls are caught by raised() and matched on their code, and several
// are followed by a fresh look at the array to show that it was left as it was. The last test
// writes pointer cells straight into the array and watches the hook calls a reorder makes.
std::vector<int> ints(const void* o, int attribute, int n) {
  std::vector<int> v((size_t)n);
  OM_ask_ints(o, attribute, 0, n, v.data());
  return v;
}

TEST_F(AccessTest, LengthsOfFixedAndVariableDimensions) {
  OM_object_s* o = make();
  EXPECT_EQ(10, OM_ask_array_length(o, a10_, 0, nullptr));
  // One subscript picks row 1, so the answer is the extent of the next dimension, its three
  // columns.
  EXPECT_EQ(3, OM_vask_array_length(o, m23_, 1, 1));
  EXPECT_EQ(0, OM_ask_array_length(o, v_, 0, nullptr));
  OM_set_array_length(o, v_, 4, 0, nullptr);
  EXPECT_EQ(std::vector<int>({0, 0, 0, 0}), ints(o, v_, 4));
  OM_set_array_length(o, v_, 0, 0, nullptr);
  // Starts at -1 so that a zero can only come from the field, which is copied out raw because a
  // length of 0 would not tell a null field from an empty array.
  int64_t field = -1;
  std::memcpy(&field, (char*)o + OM_ask_attribute_offset(o->isa, v_), sizeof field);
  EXPECT_EQ(0, field) << "an empty array leaves the field null";
  // Subscripts name the dimensions before the one measured, so a10_, which has just one dimension,
  // refuses even a single subscript. In the oversized resize, INT32_MAX / 2 rows of three ints
  // make 3221225469 entries, past a 32-bit count.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* text;
  } rows[] = {
      {"count", [&] { OM_vask_array_length(o, a10_, 1, 0); }, 580056,
       "Bad number of subscripts 1 for attribute \"a10\""},
      {"negative count", [&] { OM_ask_array_length(o, a10_, -1, nullptr); }, 580056,
       "Bad number of subscripts -1 for attribute \"a10\""},
      {"33", [&] { OM_vask_array_length(o, a10_, 33, 0); }, 580056, "nsubscripts 33 is too big"},
      {"range", [&] { OM_vask_array_length(o, m23_, 1, 2); }, 580009,
       "2 out of range 0..1 for dimension 0 of attribute \"m23\""},
      {"negative range", [&] { OM_vask_array_length(o, m23_, 1, -1); }, 580009,
       "-1 out of range 0..1 for dimension 0 of attribute \"m23\""},
      {"fixed", [&] { OM_set_array_length(o, a10_, 3, 0, nullptr); }, 580018,
       "Dimension 0 of attribute \"a10\" is not variable length"},
      {"too long", [&] { OM_set_array_length(o, vr_, INT32_MAX / 2, 0, nullptr); }, 580055,
       "Bad args to OM__adjust_vla"},
      {"remove fixed", [&] { OM_remove_elems(o, a10_, 0, 1, 0, nullptr); }, 580018,
       "Dimension 0 of attribute \"a10\" is not variable length"},
      {"remove negative", [&] { OM_vremove_elems(o, rv_, 0, 1, 1, -1); }, 580009,
       "-1 out of range 0.. for dimension 0 of attribute \"rv\""},
      {"remove past", [&] { OM_vremove_elems(o, rv_, 0, 1, 1, 2); }, 580009,
       "2 out of range 0..1 for dimension 0 of attribute \"rv\""},
  };
  for (const auto& row : rows) {
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << row.what << ": " << r.message;
    EXPECT_TRUE(says(r, row.text)) << row.what << ": " << r.message;
  }
  EXPECT_EQ(0, OM_ask_array_length(o, vr_, 0, nullptr));
}

TEST_F(AccessTest, RemovingEntriesMovesTheRestDown) {
  OM_object_s* o = make();
  std::vector<int> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i * 10);
  OM_set_ints(o, v_, 0, 10, ten.data());
  // Start 2 and count 3 drop 20, 30 and 40; the five entries from 50 on move down three places.
  OM_remove_elems(o, v_, 2, 3, 0, nullptr);
  EXPECT_EQ(std::vector<int>({0, 10, 50, 60, 70, 80, 90}), ints(o, v_, 7));
  // Seven entries are left, so 5 + 3 = 8 runs past the end and the call is refused whole, not cut
  // to the two that exist.
  EXPECT_EQ(580055, raised([&] { OM_remove_elems(o, v_, 5, 3, 0, nullptr); }).code);
  EXPECT_EQ(7, OM_ask_array_length(o, v_, 0, nullptr));
  // Rows of three go as wholes.
  OM_set_array_length(o, vr_, 3, 0, nullptr);
  OM_vset_int_elem(o, vr_, 5, 2, 2, 1);
  // Dropping rows 0 and 1 brings the 5 from [2][1] to [0][1]; its column stays.
  OM_remove_elems(o, vr_, 0, 2, 0, nullptr);
  EXPECT_EQ(1, OM_ask_array_length(o, vr_, 0, nullptr));
  EXPECT_EQ(5, OM_vask_int_elem(o, vr_, 2, 0, 1));
  // The array of a later row.
  OM_vset_int_elem(o, rv_, 1, 2, 1, 0);
  // Index 1 equals the length of this row's array, so the write appends.
  OM_vset_int_elem(o, rv_, 2, 2, 1, 1);
  OM_vremove_elems(o, rv_, 0, 1, 1, 1);
  EXPECT_EQ(1, OM_vask_array_length(o, rv_, 1, 1));
  EXPECT_EQ(2, OM_vask_int_elem(o, rv_, 2, 1, 0));
}

TEST_F(AccessTest, ReorderingMovesABlockAndShiftsTheEntriesBetween) {
  OM_object_s* o = make();
  OM_set_ints(o, v_, 0, 5, std::vector<int>({'a', 'b', 'c', 'd', 'e'}).data());
  // The new start is where the block's first entry ends up in the finished array: a and b land at
  // 3 and 4, the last place that fits, and c, d and e move down two.
  OM_reorder_elems(o, v_, 0, 2, 3, 0, nullptr);
  EXPECT_EQ(std::vector<int>({'c', 'd', 'e', 'a', 'b'}), ints(o, v_, 5));
  OM_vreorder_elems(o, v_, 3, 2, 0, 0);
  EXPECT_EQ(std::vector<int>({'a', 'b', 'c', 'd', 'e'}), ints(o, v_, 5));
  // A start of 4 would need 4 + 2 = 6 entries in an array of five.
  const testkit::Raised r = raised([&] { OM_reorder_elems(o, v_, 0, 2, 4, 0, nullptr); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Invalid args to OM_reorder_elems start 0 count 2 new_start 4 length 5"))
      << r.message;
  EXPECT_EQ(std::vector<int>({'a', 'b', 'c', 'd', 'e'}), ints(o, v_, 5));

  // A fixed array in the object, and the rows of a fixed two-dimensional one.
  for (int i = 0; i < 10; ++i) OM_vset_int_elem(o, a10_, i, 1, i);
  OM_reorder_elems(o, a10_, 8, 2, 0, 0, nullptr);
  EXPECT_EQ(std::vector<int>({8, 9, 0, 1, 2, 3, 4, 5, 6, 7}), ints(o, a10_, 10));
  OM_vset_int_elem(o, m23_, 7, 2, 0, 0);
  OM_reorder_elems(o, m23_, 0, 1, 1, 0, nullptr);
  EXPECT_EQ(7, OM_vask_int_elem(o, m23_, 2, 1, 0));
  EXPECT_EQ(0, OM_vask_int_elem(o, m23_, 2, 0, 0));
  // Within one row of a variable array of rows: the row's own extent bounds the move.
  OM_set_array_length(o, vr_, 2, 0, nullptr);
  OM_vset_int_elem(o, vr_, 1, 2, 1, 0);
  OM_vset_int_elem(o, vr_, 3, 2, 1, 2);
  // Row 1 holds 1, 0, 3; moving its first entry to place 2 gives 0, 3, 1.
  OM_vreorder_elems(o, vr_, 0, 1, 2, 1, 1);
  EXPECT_EQ(3, OM_vask_int_elem(o, vr_, 2, 1, 1));
  EXPECT_EQ(1, OM_vask_int_elem(o, vr_, 2, 1, 2));
  EXPECT_EQ(580009, raised([&] { OM_vreorder_elems(o, vr_, 0, 1, 3, 1, 0); }).code);
  // An optional array is reordered in its holder.
  OM_set_ints(o, ov_, 0, 3, std::vector<int>({1, 2, 3}).data());
  OM_reorder_elems(o, ov_, 2, 1, 0, 0, nullptr);
  EXPECT_EQ(std::vector<int>({3, 1, 2}), ints(o, ov_, 3));
  OM_remove_opt_att(o, ov_);
  EXPECT_EQ(580152, raised([&] { OM_reorder_elems(o, ov_, 0, 1, 1, 0, nullptr); }).code);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(AccessTest, ReorderingReKeysStubReferencesInTwoPasses) {
  OM_object_s* o = make();
  OM_set_array_length(o, vp_, 4, 0, nullptr);
  // This raw pointer holds only while the array is not resized; the reorders below work in place,
  // which the checks on values rely on.
  auto* vla = *(OM_pointer_vla_s**)((char*)o + OM_ask_attribute_offset(o->isa, vp_));
  // Two elements refer to one stub, a third to another; the stubs are bare cells.
  OM_object_s* stub_a = OM__alloc_cell(OM_stub_c);
  OM_object_s* stub_b = OM__alloc_cell(OM_stub_c);
  stub_a->isa = stub_b->isa = (int16_t)OM_stub_c;
  OM_object_s* plain = make();
  vla->values[0] = stub_a;
  vla->values[1] = plain;
  vla->values[2] = stub_a;
  vla->values[3] = stub_b;
  const auto offset = [&](int i) { return (int)((char*)&vla->values[i] - (char*)vla); };

  // Without the flag the array holds no stub references: nothing is re-keyed.
  {
    CountingHooks hooks;
    // The second move undoes the first, so the entries are back in their set-up order for the
    // flagged run.
    OM_reorder_elems(o, vp_, 0, 1, 1, 0, nullptr);
    OM_reorder_elems(o, vp_, 1, 1, 0, 0, nullptr);
    EXPECT_TRUE(hooks.calls.empty()) << om_access_test::describe(hooks.calls);
  }
  vla->om_flags |= OM_has_stub_references_flag;
  CountingHooks hooks;
  // Move a b a' c -> a' c a b: entries 0..3 all move.
  OM_reorder_elems(o, vp_, 0, 2, 2, 0, nullptr);
  EXPECT_EQ(stub_a, vla->values[0]);
  EXPECT_EQ(stub_b, vla->values[1]);
  EXPECT_EQ(stub_a, vla->values[2]);
  EXPECT_EQ(plain, vla->values[3]);
  // Every reference is taken out before any is put back, and each comes back where its
  // element now is.
  auto* v = (OM_object_s*)vla;
  // The temporary key is -(old index + 1), so entries 0, 2 and 3 wait at -1, -3 and -4, where no
  // real offset can be. Moving stub_a's first reference straight to offset(2) would clash with its
  // second, still kept there. The plain object is no stub and gets no call.
  const std::vector<HookCall> expected = {
      {"fixup_stub", stub_a, v, nullptr, offset(0), v, -1},
      {"fixup_stub", stub_a, v, nullptr, offset(2), v, -3},
      {"fixup_stub", stub_b, v, nullptr, offset(3), v, -4},
      {"fixup_stub", stub_a, v, nullptr, -1, v, offset(2)},
      {"fixup_stub", stub_a, v, nullptr, -3, v, offset(0)},
      {"fixup_stub", stub_b, v, nullptr, -4, v, offset(1)},
  };
  EXPECT_EQ(expected, hooks.calls) << om_access_test::describe(hooks.calls);
  // The array is emptied before the stub cells are marked unused, so none of its entries is left
  // pointing at them.
  vla->om_flags &= (uint16_t)~OM_has_stub_references_flag;
  for (int i = 0; i < 4; ++i) vla->values[i] = nullptr;
  stub_a->isa = stub_b->isa = (int16_t)OM_not_in_use;
}

}  // namespace
