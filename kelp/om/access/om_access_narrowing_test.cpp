// The short, byte and float values the number families store, against what Debian's python3
// computes with struct for the same values: an oracle that shares nothing with our code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "kelp/om/access/om_access_testutil.h"

namespace {

using om_access_test::AccessTest;

// Each value of the table, its short and byte forms through pack and unpack, and the float
// nearest to it in hexadecimal.
const char kScript[] =
    "import struct\n"
    "for v in (70000, 40000, -1, 300, 0.1, 1e-40):\n"
    "    if isinstance(v, int):\n"
    "        s = struct.unpack('<h', struct.pack('<H', v & 0xffff))[0]\n"
    "        b = struct.unpack('<B', struct.pack('<B', v & 0xff))[0]\n"
    "        print('int', v, s, b)\n"
    "    f = struct.unpack('<f', struct.pack('<f', v))[0]\n"
    "    print('real', float(v).hex(), f.hex())\n";

std::string run_python() {
  FILE* pipe = popen("/usr/bin/python3 -c \"$ZR_NARROWING_SCRIPT\"", "r");
  if (pipe == nullptr) return {};
  std::string out;
  char chunk[1024];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  if (pclose(pipe) != 0) return {};
  return out;
}

std::string hex(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

// Python writes 0x1.999999999999ap-4 where printf may choose another leading digit: both
// texts are read back before comparing.
double from_hex(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

TEST_F(AccessTest, NarrowingAgreesWithPythonsStruct) {
  ASSERT_EQ(0, access("/usr/bin/python3", X_OK)) << "install the Debian package python3";
  setenv("ZR_NARROWING_SCRIPT", kScript, 1);
  const std::string out = run_python();
  unsetenv("ZR_NARROWING_SCRIPT");
  ASSERT_FALSE(out.empty()) << "python3 gave no answer";
  OM_object_s* o = make();
  std::istringstream lines(out);
  std::string kind;
  int ints = 0, reals = 0;
  while (lines >> kind) {
    if (kind == "int") {
      int v = 0, s = 0, b = 0;
      lines >> v >> s >> b;
      OM_set_int(o, s_, v);
      OM_set_int(o, b_, v);
      EXPECT_EQ(s, OM_ask_int(o, s_)) << "short of " << v;
      EXPECT_EQ(b, OM_ask_int(o, b_)) << "byte of " << v;
      ++ints;
    } else {
      std::string given, nearest;
      lines >> given >> nearest;
      const double v = from_hex(given);
      EXPECT_EQ(v, OM_set_real(o, f_, v));
      EXPECT_EQ(from_hex(nearest), OM_ask_real(o, f_)) << "float of " << hex(v);
      ++reals;
    }
  }
  EXPECT_EQ(4, ints);
  EXPECT_EQ(6, reals);
}

}  // namespace
