// The schema converter's counted start and stop, and the value conversions between attribute
// types.

#include "kelp/conv/conv_convert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_io_private.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

using ConvModuleTest = testkit::LoggedStorageTest;

// The count goes 0, 1, 2, 1, 0 through this test. Just the steps between 0 and 1 may touch the
// error table, so the message has to survive the second start and the first stop.
TEST_F(ConvModuleTest, StartsAreCountedAndTheTableIsRegisteredOnce) {
  EXPECT_EQ(nullptr, ERROR_decode(780006));
  CONV_init_module();
  EXPECT_STREQ("Value out of range for conversion to a short", ERROR_decode(780006));
  EXPECT_NE(nullptr, OM__ask_convert_objects_fn());
  CONV_init_module();
  CONV_exit_module();
  EXPECT_STREQ("Value out of range for conversion to a short", ERROR_decode(780006));
  // One range only: removing it by hand leaves no text behind.
  ERROR_unregister_decoder_fn(780000, 5000);
  EXPECT_EQ(nullptr, ERROR_decode(780006));
  // A substitute text goes into the emptied range while the count is still 1, so the last stop has
  // something to remove there. The null decode after it shows that the stop clears the range
  // whichever table filled it.
  ERROR_register_decoder_fn(780000, 5000, ERROR_decode_in_table,
                            (const ERROR_code_message_s[]){{780006, "again"}, {0, nullptr}});
  CONV_exit_module();
  EXPECT_EQ(nullptr, ERROR_decode(780006));
  // A stop too many does nothing, and the next start registers again.
  CONV_exit_module();
  CONV_init_module();
  EXPECT_STREQ("Value out of range for conversion to a short", ERROR_decode(780006));
  // This stop also proves that the surplus one left the count at 0. Had it gone to -1, the start
  // would have brought it to 0, and this stop would return early with the text still registered.
  CONV_exit_module();
  EXPECT_EQ(nullptr, ERROR_decode(780006));
}

TEST_F(ConvModuleTest, TheConvertObjectsFunctionWithoutConvertorsTouchesNothing) {
  // Cleared first, so that a function found after the start can only have come from that start.
  // The count must be 0 here, because a start at a higher count returns before it registers
  // anything.
  OM_register_convert_objects_fn(nullptr);
  CONV_init_module();
  OM_convert_objects_fn_t fn = OM__ask_convert_objects_fn();
  ASSERT_NE(nullptr, fn);
  OM_object_s object{};
  OM_object_s* objects[] = {&object};
  // With 0 old schemas the inner loop never runs, so the null root, schema array, mark function
  // and data are not used.
  fn(nullptr, 1, objects, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(0, object.isa);
  CONV_exit_module();
  // CONV_exit_module makes no call that unregisters the function, so the test clears it by hand.
  OM_register_convert_objects_fn(nullptr);
}

// ---- Conversions ----

template <class T>
std::vector<unsigned char> bytes_of(std::initializer_list<T> values) {
  // The bytes are in the machine's own order, the same form the conversions load and store. Shorts
  // 0, 1, -1 land at offsets 0, 2 and 4.
  std::vector<unsigned char> out(values.size() * sizeof(T));
  size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

// Bytes of one value of the numeric types.
size_t type_size(int type) {
  // Logical (0) and byte (7) take the default of 1. So does a type number that has no conversion,
  // so pass only types that appear in the rows.
  switch (type) {
    case 2: return 2;
    case 3: case 5: return 4;
    case 6: return 8;
    default: return 1;
  }
}

// Both vectors hold raw bytes and must describe the same number of values: the count passed to the
// conversion comes from old_values, the output buffer's size from new_values.
struct Row {
  const char* name;
  int old_type, new_type;
  std::vector<unsigned char> old_values, new_values;
};

TEST(ConvConversion, TheFourteenConversionsConvertEveryValueInOrder) {
  // Widening keeps a logical's value, so 255 stays 255, while a conversion to logical gives only 0
  // or 1. Short 256 and int 65536 have a low byte of 0: a conversion that narrowed before testing
  // for zero would return 0 instead of 1. Limits such as 255 and -32768 must pass, since only
  // values beyond them raise.
  const Row rows[] = {
      {"logical to short", 0, 2, bytes_of<uint8_t>({0, 1, 255}), bytes_of<int16_t>({0, 1, 255})},
      {"logical to int", 0, 3, bytes_of<uint8_t>({0, 1, 200}), bytes_of<int32_t>({0, 1, 200})},
      {"logical to byte", 0, 7, bytes_of<uint8_t>({0, 1, 9}), bytes_of<uint8_t>({0, 1, 9})},
      {"short to logical", 2, 0, bytes_of<int16_t>({0, 1, -1, 256}), bytes_of<uint8_t>({0, 1, 1, 1})},
      {"short to int", 2, 3, bytes_of<int16_t>({-32768, -1, 32767}),
       bytes_of<int32_t>({-32768, -1, 32767})},
      {"short to byte", 2, 7, bytes_of<int16_t>({0, 255, 17}), bytes_of<uint8_t>({0, 255, 17})},
      {"int to logical", 3, 0, bytes_of<int32_t>({0, 65536, INT32_MIN}), bytes_of<uint8_t>({0, 1, 1})},
      {"int to short", 3, 2, bytes_of<int32_t>({-5, -32768, 32767}),
       bytes_of<int16_t>({-5, -32768, 32767})},
      {"int to byte", 3, 7, bytes_of<int32_t>({0, 255, 128}), bytes_of<uint8_t>({0, 255, 128})},
      {"float to double", 5, 6, bytes_of<float>({1.5f, -FLT_MAX, FLT_MIN}),
       bytes_of<double>({1.5, -(double)FLT_MAX, (double)FLT_MIN})},
      {"double to float", 6, 5, bytes_of<double>({0.1, (double)FLT_MAX, -(double)FLT_MAX}),
       bytes_of<float>({0.1f, FLT_MAX, -FLT_MAX})},
      {"byte to logical", 7, 0, bytes_of<uint8_t>({0, 2, 255}), bytes_of<uint8_t>({0, 1, 1})},
      {"byte to short", 7, 2, bytes_of<uint8_t>({0, 128, 255}), bytes_of<int16_t>({0, 128, 255})},
      {"byte to int", 7, 3, bytes_of<uint8_t>({0, 128, 255}), bytes_of<int32_t>({0, 128, 255})},
  };
  for (const Row& r : rows) {
    CONV_conversion_fn_t fn = CONV_ask_conversion_function(r.old_type, r.new_type);
    ASSERT_NE(nullptr, fn) << r.name;
    // Values at odd addresses, as in a file's buffer.
    std::vector<unsigned char> in(r.old_values.size() + 1), out(r.new_values.size() + 2, 0xEE);
    std::memcpy(in.data() + 1, r.old_values.data(), r.old_values.size());
    // Three shorts need 6 bytes, so out has 8: the values fill bytes 1 to 6, and bytes 0 and 7
    // must keep 0xEE. No value may be written outside its own range.
    fn((int)(r.old_values.size() / type_size(r.old_type)), in.data() + 1, out.data() + 1);
    EXPECT_EQ(0xEE, out.front()) << r.name;
    EXPECT_EQ(0xEE, out.back()) << r.name << ": wrote past the values";
    EXPECT_EQ(r.new_values, std::vector<unsigned char>(out.begin() + 1, out.end() - 1)) << r.name;
  }
}

// The range check comes before the table lookup, so 20 to 20 gives the raising function although
// the types are equal, while 19 to 19 gives null.
TEST(ConvConversion, OnlyTheFourteenPairsConvertAndTheSameTypeNeedsNone) {
  const std::vector<std::pair<int, int>> valid = {{0, 2}, {0, 3}, {0, 7}, {2, 0}, {2, 3},
                                                  {2, 7}, {3, 0}, {3, 2}, {3, 7}, {5, 6},
                                                  {6, 5}, {7, 0}, {7, 2}, {7, 3}};
  // Pairs without a conversion share one function, so its address, taken here from 1 to 2,
  // identifies the others by comparison.
  CONV_conversion_fn_t invalid = CONV_ask_conversion_function(1, 2);
  ASSERT_NE(nullptr, invalid);
  int n_invalid = 0;
  for (int from = 0; from < 20; ++from)
    for (int to = 0; to < 20; ++to) {
      CONV_conversion_fn_t fn = CONV_ask_conversion_function(from, to);
      if (from == to) {
        EXPECT_EQ(nullptr, fn) << from;
      } else if (std::find(valid.begin(), valid.end(), std::make_pair(from, to)) != valid.end()) {
        EXPECT_NE(invalid, fn) << from << "->" << to;
        EXPECT_NE(nullptr, fn) << from << "->" << to;
      } else {
        EXPECT_EQ(invalid, fn) << from << "->" << to;
        ++n_invalid;
      }
    }
  // The 20 by 20 table has 400 pairs; less 20 of equal types and 14 conversions, 366 must be
  // invalid. A conversion added to the table changes the 14 here and needs a row in both tests.
  EXPECT_EQ(400 - 20 - 14, n_invalid);
  // A type no table row has, from a damaged schema, is no conversion either.
  for (auto [from, to] : {std::pair{-1, 3}, {3, 20}, {20, 20}, {1000, -7}})
    EXPECT_EQ(invalid, CONV_ask_conversion_function(from, to)) << from << "->" << to;

  int32_t in = 7;
  char out = 0;
  // The raising function ignores its arguments and stores nothing, so out keeps its 0.
  const auto got = caught([&] { CONV_ask_conversion_function(3, 1)(1, &in, &out); });
  EXPECT_EQ(780008, got.code);
  EXPECT_NE(std::string::npos, got.message.find("Invalid conversion")) << got.message;
  EXPECT_EQ(0, out);
}

// The message needs to be only a part of the caught text, because the test searches for it.
struct RangeRow {
  const char* name;
  int old_type, new_type;
  std::vector<unsigned char> old_values;
  int stored;  // values stored before the one out of range
  int code;
  std::string message;
};

// The text is formatted with the same %f as the conversion, so the digits agree without being
// typed out. The longest finite double takes 317 characters in this form and the words around it
// 36, which fits in 400.
std::string double_message(double v) {
  char text[400];
  std::snprintf(text, sizeof text, "double value %f is outside float range", v);
  return text;
}

// For -5, 40000, 1 the conversion stores -5, raises at 40000 before storing it, and never reaches
// 1. The first 2 of the 6 output bytes change and the other 4 keep the filler.
TEST(ConvConversion, AValueOutOfRangeRaisesAtThatValueWithThoseBeforeStored) {
  const double inf = std::numeric_limits<double>::infinity();
  const RangeRow rows[] = {
      {"int to short", 3, 2, bytes_of<int32_t>({-5, 40000, 1}), 1, 780006,
       "int value 40000 is outside short range"},
      {"int to short low", 3, 2, bytes_of<int32_t>({-32769}), 0, 780006,
       "int value -32769 is outside short range"},
      {"double to float", 6, 5, bytes_of<double>({2.0, 1e39}), 1, 780007,
       double_message(1e39)},
      {"double to float low", 6, 5, bytes_of<double>({-1e39}), 0, 780007, double_message(-1e39)},
      {"infinity to float", 6, 5, bytes_of<double>({inf}), 0, 780007, double_message(inf)},
      {"int to byte", 3, 7, bytes_of<int32_t>({255, 256}), 1, 780017,
       "int value 256 is outside byte range"},
      {"negative int to byte", 3, 7, bytes_of<int32_t>({-1}), 0, 780017,
       "int value -1 is outside byte range"},
      {"short to byte", 2, 7, bytes_of<int16_t>({3, 300}), 1, 780017,
       "short value 300 is outside byte range"},
      {"negative short to byte", 2, 7, bytes_of<int16_t>({-2}), 0, 780017,
       "short value -2 is outside byte range"},
  };
  for (const RangeRow& r : rows) {
    const size_t old_size = type_size(r.old_type), new_size = type_size(r.new_type);
    const int n = (int)(r.old_values.size() / old_size);
    std::vector<unsigned char> out(new_size * (size_t)n, 0xEE);
    const auto got =
        caught([&] { CONV_ask_conversion_function(r.old_type, r.new_type)(n, r.old_values.data(), out.data()); });
    EXPECT_EQ(r.code, got.code) << r.name;
    EXPECT_NE(std::string::npos, got.message.find(r.message)) << r.name << ": " << got.message;
    // A byte counts as written when it differs from 0xEE, so a new row must not have a stored
    // value containing that byte: short 238, for example, would look partly unwritten.
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(i < new_size * (size_t)r.stored, out[i] != 0xEE) << r.name << " byte " << i;
  }
}

TEST(ConvConversion, TheFloatLimitsAndNotANumberPassIntoAFloat) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The last number is FLT_MAX written out as a double. It equals the limit and is not above it,
  // so it passes.
  const double in[] = {(double)FLT_MAX, -(double)FLT_MAX, nan, 3.4028234663852886e38};
  float out[4] = {};
  CONV_ask_conversion_function(6, 5)(4, in, out);
  EXPECT_EQ(FLT_MAX, out[0]);
  EXPECT_EQ(-FLT_MAX, out[1]);
  // A NaN is unequal even to itself, so an equality check could not succeed here.
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(FLT_MAX, out[3]);
  // Nothing to do for no values.
  CONV_ask_conversion_function(3, 2)(0, nullptr, nullptr);
}

}  // namespace
