// Schema names that could name something outside the schema places are refused before any
// file is opened.

#include <gtest/gtest.h>

#include <string>

#include "kelp/conv/conv_private.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;
using ConvNamesTest = testkit::LoggedStorageTest;

TEST_F(ConvNamesTest, NamesThatLeaveTheSchemaPlacesAreRefusedWithTheirBytesShown) {
  const struct {
    const char* name;
    const char* transmit;
    const char* shown;  // nullptr: accepted
  } rows[] = {
      {"TS", "ts_1.om_sch", nullptr},
      {"TS", nullptr, nullptr},
      {"my.schema", "my.schema_3.om_sch", nullptr},
      {"ts-v", "..ts_1.om_sch", nullptr},
      {"\xC3\xBC" "ber", nullptr, nullptr},  // UTF-8 passes; only its display is escaped
      {"", nullptr, ""},
      {"a/b", nullptr, "a/b"},
      {"/etc/passwd", nullptr, "/etc/passwd"},
      {"a\\b", nullptr, "a\\b"},
      {"..", nullptr, ".."},
      {"../ts", nullptr, "../ts"},
      {"ts..", nullptr, "ts.."},
      {"t\x01s", nullptr, "t\\x01s"},
      {"ts\n", nullptr, "ts\\x0A"},
      {"ts\x7F", nullptr, "ts\\x7F"},
      {"\x1F\xC3\xBC", nullptr, "\\x1F\\xC3\\xBC"},
      // A registered transmit-name function answers something else than the schema name.
      {"TS", "sub/ts_1.om_sch", "sub/ts_1.om_sch"},
      {"TS", ".", "."},
      {"TS", "..", ".."},
      {"TS", "", ""},
  };
  for (const auto& r : rows) {
    const auto got = caught([&] { CONV__check_schema_name(r.name, r.transmit); });
    if (r.shown == nullptr) {
      EXPECT_EQ(0, got.code) << r.name;
      continue;
    }
    EXPECT_EQ(780013, got.code) << r.shown;
    const std::string expected =
        std::string("Schema name \"") + r.shown + "\" cannot name a schema transmit file";
    EXPECT_NE(std::string::npos, got.message.find(expected)) << got.message;
  }
  EXPECT_EQ(780013, caught([] { CONV__check_schema_name(nullptr, nullptr); }).code);
}

TEST_F(ConvNamesTest, ALongRefusedNameIsQuotedByItsHeadAndLength) {
  // Each byte that does not print takes four in the message: 241 of them would not fit whole.
  const std::string name = "\x0F" + std::string(240, '\xA0');
  std::string head = "\\x0F";
  for (int i = 1; i < 56; ++i) head += "\\xA0";
  const auto got = caught([&] { CONV__check_schema_name(name.c_str(), nullptr); });
  EXPECT_EQ(780013, got.code);
  const std::string expected =
      "Schema name \"" + head + "... (241 bytes)\" cannot name a schema transmit file";
  EXPECT_NE(std::string::npos, got.message.find(expected)) << got.message;
  // 64 such bytes, 256 shown, fit whole.
  const std::string fits(64, '\x01');
  std::string all;
  for (int i = 0; i < 64; ++i) all += "\\x01";
  const auto whole = caught([&] { CONV__check_schema_name(fits.c_str(), nullptr); });
  EXPECT_NE(std::string::npos, whole.message.find("\"" + all + "\" cannot")) << whole.message;
}

}  // namespace
