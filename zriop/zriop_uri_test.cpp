// File URIs, against Python's urllib as an independent encoder and decoder.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/sm/sm.h"
#include "kelp/cfi/cfi.h"
#include "testkit/files.h"
#include "zriop/zriop.h"
#include "zriop/zriop_test_support.h"

namespace {

// Starts the interface before each test; the base class's TearDown stops it again.
class ZriopUri : public zriop_test::InterfaceTest {
 protected:
  void SetUp() override {
    // The base goes first because it points TMPDIR at the test's directory and clears the
    // interface's variables before the start reads the environment.
    InterfaceTest::SetUp();
    ASSERT_EQ(0, ZRIOP_init_module());
  }

  // What a converter gives for in, or the status when it gives nothing.
  static std::string convert(int (*fn)(const char*, char**), const std::string& in, int* status) {
    // A non-null marker that is never dereferenced: a refused input must overwrite it with null,
    // which the check below would miss if it began as null.
    char* out = reinterpret_cast<char*>(0x1);
    *status = fn(in.c_str(), &out);
    if (*status != 0) {
      EXPECT_EQ(nullptr, out) << in;
      return "";
    }
    // Copied before the free, since the string belongs to the interface's storage.
    std::string text = out;
    ZRIOP_free(out);
    return text;
  }
  static std::string to_file(const std::string& uri, int* status) {
    return convert(ZRIOP_uri_to_local_file, uri, status);
  }
  static std::string to_uri(const std::string& file, int* status) {
    return convert(ZRIOP_local_file_to_uri, file, status);
  }

  // Lower-case hex of raw bytes. The loop variable is unsigned so that bytes above 127 give an
  // index from 0 to 15. Hex keeps a newline inside a name from splitting the line-based exchange
  // with Python.
  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
    return out;
  }

  // Runs a Python program over lines of hex-encoded byte strings; one output line each.
  std::vector<std::string> python(const std::string& program,
                                  const std::vector<std::string>& inputs) {
    std::vector<std::string> out;
    // Without Python the result is empty, and the callers' size comparison then stops their tests.
    if (!testkit::have("/usr/bin/python3", "python3")) return out;
    std::string text;
    for (const std::string& s : inputs) text += hex(s) + '\n';
    const std::string in_file = dir_.path("oracle_in.txt");
    const std::string program_file = dir_.path("oracle.py");
    testkit::spit(in_file, text);
    testkit::spit(program_file, "import re, sys, urllib.parse\n" + program);
    std::istringstream lines(testkit::run_ok("/usr/bin/python3 " +
                                             testkit::shell_quoted(program_file) + " < " +
                                             testkit::shell_quoted(in_file)));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    // A program that printed too few or too many lines would pair answers with the wrong inputs.
    EXPECT_EQ(inputs.size(), out.size());
    return out;
  }
};

TEST_F(ZriopUri, PosixCases) {
  // Status 1 marks a URI that is refused. "localhostx" and "local" show that the authority must
  // match in length as well as in its letters, and "FILE:" that the scheme is compared by case.
  const struct {
    const char* uri;
    int status;
    const char* file;
  } to_files[] = {
      {"file:///dir/a%20b#frag", 0, "/dir/a b"},
      {"file:////x", 0, "/x"},
      {"file://localhost/x", 0, "/x"},
      {"file:/x", 0, "/x"},
      {"file:///", 0, "/"},
      {"file:///A%2F%2f%4A%4a%C3%a4", 0, "/A//JJ\xc3\xa4"},
      {"file:///a/b%23c#d", 0, "/a/b#c"},
      {"file:///a?b=c", 0, "/a?b=c"},
      {"file://server/share/x", 1, nullptr},
      {"file://localhostx/x", 1, nullptr},
      {"file://local/x", 1, nullptr},
      {"file://", 1, nullptr},
      {"file://localhost", 1, nullptr},
      {"file:x", 1, nullptr},
      {"file:", 1, nullptr},
      {"FILE:///x", 1, nullptr},
      {"http://x", 1, nullptr},
      {"", 1, nullptr},
      {"file:///%zz", 1, nullptr},
      {"file:///%4", 1, nullptr},
      {"file:///%", 1, nullptr},
      {"file:///a%4g", 1, nullptr},
      {"file:///a%00b", 1, nullptr},
      {"%zz", 1, nullptr},
  };
  for (const auto& c : to_files) {
    int status = -1;
    const std::string file = to_file(c.uri, &status);
    EXPECT_EQ(c.status, status) << c.uri;
    // Refused rows have no name to compare; convert has already checked that the output was null.
    if (c.file != nullptr) {
      EXPECT_EQ(c.file, file) << c.uri;
    }
  }

  // The name is expanded before it is encoded, so "/a/./b/../c" gives the URI of "/a/c".
  const struct {
    const char* file;
    const char* uri;
  } to_uris[] = {
      {"/dir/a b", "file:///dir/a%20b"},
      {"/", "file:///"},
      {"/a/./b/../c", "file:///a/c"},
      {"/t/a~b\\c#d%e", "file:///t/a%7eb%5cc%23d%25e"},
      {"/x/\xc3\xa4", "file:///x/%c3%a4"},
      {"/$-_.+!*'(),?:@&=", "file:///$-_.+!*'(),?:@&="},
      {"/\"<>[]{}|^`;", "file:///%22%3c%3e%5b%5d%7b%7d%7c%5e%60%3b"},
  };
  for (const auto& c : to_uris) {
    int status = -1;
    EXPECT_EQ(c.uri, to_uri(c.file, &status)) << c.file;
    EXPECT_EQ(0, status) << c.file;
  }
  // A relative name is made absolute first.
  int status = -1;
  const std::string relative = to_uri("part.prt", &status);
  EXPECT_EQ(0, status);
  // The directory depends on where the test runs, so only the two ends are checked: rfind from 0
  // tests the prefix, and "/part.prt" is nine characters long.
  EXPECT_EQ(0u, relative.rfind("file:///", 0)) << relative;
  EXPECT_EQ(relative.size() - 9, relative.rfind("/part.prt")) << relative;
}

// Names already in expanded form, so that encoding and decoding must give back the same bytes. The
// first 255 put each byte except NUL between 'a' and 'b', where a blank does not end the name; the
// byte for '/' simply makes "/t/a/b".
std::vector<std::string> oracle_paths() {
  std::vector<std::string> paths;
  for (int b = 1; b <= 255; ++b) paths.push_back(std::string("/t/a") + static_cast<char>(b) + "b");
  // Random UTF-8 names of one to four bytes a character.
  std::mt19937 random(20261216);
  // Inclusive ranges of code points, one for each encoded length from one to four bytes.
  const uint32_t ranges[][2] = {{0x20, 0x7e}, {0xa0, 0x24f}, {0x4e00, 0x9fff}, {0x1f300, 0x1f6ff}};
  for (int i = 0; i < 300; ++i) {
    std::string path;
    const int parts = 1 + static_cast<int>(random() % 3);
    for (int p = 0; p < parts; ++p) {
      std::string name;
      const int length = 1 + static_cast<int>(random() % 10);
      for (int k = 0; k < length; ++k) {
        const auto& r = ranges[random() % 4];
        // The + 1 lets the upper bound be drawn: the first range has 95 values, 0x20 to 0x7e.
        const uint32_t cp = r[0] + random() % (r[1] - r[0] + 1);
        // A '/' would split the name. Skipping it can leave the name empty, which is mended after
        // the loop.
        if (cp == '/') continue;
        if (cp < 0x80) {
          name += static_cast<char>(cp);
        } else if (cp < 0x800) {
          // Six low bits go in the last byte, the rest in the first: 0xe4 becomes c3 a4.
          name += static_cast<char>(0xc0 | (cp >> 6));
          name += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
          // Three bytes carry 4, 6 and 6 bits: 0x4e00 becomes e4 b8 80.
          name += static_cast<char>(0xe0 | (cp >> 12));
          name += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          name += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
          // Four bytes carry 3, 6, 6 and 6 bits: 0x1f300 becomes f0 9f 8c 80.
          name += static_cast<char>(0xf0 | (cp >> 18));
          name += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
          name += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          name += static_cast<char>(0x80 | (cp & 0x3f));
        }
      }
      // "." and ".." are not names: the expansion folds them away.
      if (name.empty() || name == "." || name == "..") name = "n";
      path += "/" + name;
    }
    // The file interface drops blanks that end a name.
    if (path.back() == ' ') path += 'n';
    paths.push_back(path);
  }
  return paths;
}

// Blanks that end a name are not the file's: the file interface drops them from every name it
// opens, and the URI names that same file.
TEST_F(ZriopUri, BlanksEndingANameAreNotInItsUri) {
  for (const std::string& name : {std::string("/t/a "), std::string("/t/a   "), std::string("/t/a")}) {
    SCOPED_TRACE("'" + name + "'");
    int status = -1;
    const std::string uri = to_uri(name, &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ("file:///t/a", uri);
    EXPECT_EQ("/t/a", to_file(uri, &status));
    char* expanded = nullptr;
    // The same call the converter makes, which shows that the blanks go in the expansion and not
    // in the encoding.
    ASSERT_EQ(0, CFI_expand_filename(name.c_str(), 0, &expanded));
    EXPECT_STREQ("/t/a", expanded);
    SM_free(expanded);
  }
}

// Our encoder against urllib's quote with the same safe characters (urllib keeps '~' and
// writes upper-case hex; ours writes "%7e" and lower case), and the way back to the same name.
TEST_F(ZriopUri, EncoderAgreesWithUrllibAndRoundTrips) {
  const std::vector<std::string> paths = oracle_paths();
  const std::vector<std::string> want = python(
      "for line in sys.stdin:\n"
      "    q = urllib.parse.quote_from_bytes(bytes.fromhex(line.strip()),"
      " safe=\"$-_.+!*'(),?:@&=/\")\n"
      "    q = re.sub(r'%[0-9A-F]{2}', lambda m: m.group(0).lower(), q.replace('~', '%7e'))\n"
      "    print('file://' + q)\n",
      paths);
  ASSERT_EQ(paths.size(), want.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    int status = -1;
    const std::string uri = to_uri(paths[i], &status);
    ASSERT_EQ(0, status) << paths[i];
    EXPECT_EQ(want[i], uri) << i;
    // Holds only because the oracle's paths are unchanged by expansion; a name with ".." would
    // come back folded.
    EXPECT_EQ(paths[i], to_file(uri, &status)) << uri;
    EXPECT_EQ(0, status) << uri;
  }
}

// Our decoder against urllib's unquote_to_bytes, over URIs with escapes of either case, raw
// bytes above 127 and fragments.
TEST_F(ZriopUri, DecoderAgreesWithUrllib) {
  std::mt19937 random(1216);
  // '#' and '%' are left out because they would start a fragment or an escape. '~' and ';' are in:
  // the encoder escapes them, but the decoder must take them raw.
  const std::string plain = "abcXYZ019$-_.+!*'(),?:@&=/~;";
  std::vector<std::string> uris;
  for (int i = 0; i < 500; ++i) {
    std::string path;
    const int length = 1 + static_cast<int>(random() % 30);
    for (int k = 0; k < length; ++k) {
      switch (random() % 4) {
        case 0: {
          // From 1 to 255, since "%00" is refused by the converter.
          const int byte = 1 + static_cast<int>(random() % 255);
          char escape[4];
          std::snprintf(escape, sizeof escape, random() % 2 ? "%%%02x" : "%%%02X", byte);
          path += escape;
          break;
        }
        case 1:
          path += static_cast<char>(0x80 + random() % 0x80);
          break;
        // Two of the four draws land here, so about half of the pieces are plain characters.
        default:
          path += plain[random() % plain.size()];
      }
    }
    // More slashes after "file:" would only be skipped.
    if (path[0] == '/') path.insert(0, "a");
    // The broken escape shows that a fragment is dropped undecoded; in the path it would make the
    // status 1.
    if (random() % 5 == 0) path += "#frag%zz";
    uris.push_back("file:///" + path);
  }
  // Python also cuts at the first raw '#' before it unquotes, so "%23" stays part of the name. It
  // prints hex because a decoded name may hold a newline.
  const std::vector<std::string> want = python(
      "for line in sys.stdin:\n"
      "    uri = bytes.fromhex(line.strip())\n"
      "    path = uri[len(b'file:///'):].split(b'#')[0]\n"
      "    print((b'/' + urllib.parse.unquote_to_bytes(path)).hex())\n",
      uris);
  ASSERT_EQ(uris.size(), want.size());
  for (size_t i = 0; i < uris.size(); ++i) {
    int status = -1;
    const std::string file = to_file(uris[i], &status);
    ASSERT_EQ(0, status) << uris[i];
    EXPECT_EQ(want[i], hex(file)) << uris[i];
  }
}

}  // namespace
