/*
 * Checks the MD5 functions against known digests and the md5sum command, and tries split input, a
 * wrapped bit count, reuse of a context and null arguments. md5_of runs data in memory through
 * Init, Update and Final, while ScratchDir, write_file and md5sum put the same bytes on disk and
 * fetch the reference digest. Digests are compared as lowercase hex strings. A missing md5sum
 * fails the tests that need it instead of skipping them.
 */
#include "kelp/md5/md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const unsigned char digest[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // The high half of the byte comes first, as md5sum prints it: 0x0c gives "0c".
    s += digits[digest[i] >> 4];
    s += digits[digest[i] & 15];
  }
  return s;
}

// Digest of data fed in pieces of the given sizes; whatever the pieces leave over goes last.
std::string md5_of(const Bytes& data, const std::vector<size_t>& pieces = {}) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  size_t at = 0;
  for (size_t n : pieces) {
    MD5_Update(&ctx, data.data() + at, static_cast<unsigned int>(n));
    at += n;
  }
  // The pieces must not add up to more than data.size(), or this unsigned difference would wrap.
  // When they cover everything, this is a call with length 0, which changes nothing.
  MD5_Update(&ctx, data.data() + at, static_cast<unsigned int>(data.size() - at));
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  return hex(digest);
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Path of coreutils' md5sum, or "" with a test failure naming the package.
std::string md5sum_path() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH stands for the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/md5sum";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << "md5sum not found on PATH: install the Debian package coreutils";
  return "";
}

// A scratch directory removed with its contents when the test ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "md5_test.XXXXXX").string();
    // mkdtemp replaces the X's inside templ itself, so path can be set only afterwards.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// md5sum's digests of the given files, by path, from one run of the command.
std::map<std::string, std::string> md5sum(const std::vector<std::string>& files) {
  std::map<std::string, std::string> digests;
  const std::string tool = md5sum_path();
  if (tool.empty()) return digests;
  // The "--" ends the options, so a file name cannot be taken for one. Names are put between
  // single quotes and must not contain a single quote themselves.
  std::string command = tool + " --";
  for (const auto& f : files) command += " '" + f + "'";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return digests;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // A line holds 32 hex digits, two separator characters and then the name, which therefore
    // starts at offset 34. Shorter lines carry no name and are dropped.
    if (s.size() > 34) digests[s.substr(34)] = s.substr(0, 32);
  }
  EXPECT_EQ(pclose(out), 0) << command;
  return digests;
}

void write_file(const std::filesystem::path& p, const Bytes& data) {
  FILE* f = std::fopen(p.c_str(), "wb");
  // A failed ASSERT leaves only this function; the calling test goes on with its failure recorded.
  ASSERT_NE(f, nullptr) << p;
  if (!data.empty()) {
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  }
  ASSERT_EQ(std::fclose(f), 0);
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const Bytes in = bytes_of(c.input);
    EXPECT_EQ(md5_of(in), c.digest) << '"' << c.input << '"';
    // Byte by byte exercises the buffering of partial blocks.
    EXPECT_EQ(md5_of(in, std::vector<size_t>(in.size(), 1)), c.digest) << '"' << c.input << '"';
  }
}

// Every length from 0 to 300 (all padding cases around 56 and 64 bytes, up to several blocks),
// random contents fed in random pieces, including empty ones, checked by md5sum.
TEST(Md5, AgreesWithMd5sumForRandomInputsInRandomPieces) {
  // The fixed seed makes a failure repeatable, and the message prints it with the piece sizes.
  const unsigned seed = 1321;
  std::mt19937 rng(seed);
  ScratchDir dir;
  std::vector<std::string> files;
  std::vector<std::string> ours;
  std::vector<std::string> how;
  for (size_t length = 0; length <= 300; ++length) {
    Bytes data(length);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    std::vector<size_t> pieces;
    for (size_t left = length; left > 0;) {
      // A piece may be empty, and the loop draws again until nothing is left. The limit of 140
      // lets one piece finish a partial block, cover a whole one and leave a rest.
      const size_t n = std::uniform_int_distribution<size_t>(0, std::min<size_t>(left, 140))(rng);
      pieces.push_back(n);
      left -= n;
    }
    const std::string file = (dir.path / ("in" + std::to_string(length))).string();
    write_file(file, data);
    files.push_back(file);
    ours.push_back(md5_of(data, pieces));
    std::string h = "length " + std::to_string(length) + ", pieces";
    for (size_t n : pieces) h.append(" ").append(std::to_string(n));
    how.push_back(h);
  }
  const auto reference = md5sum(files);
  // This must stop the test before the loop, because at() throws for a file without an answer.
  ASSERT_EQ(reference.size(), files.size()) << "md5sum did not answer for every file";
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(ours[i], reference.at(files[i])) << how[i] << " (seed " << seed << ")";
  }
}

TEST(Md5, PiecesOf1_63_136GiveTheDigestOfOneCall) {
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  const std::string whole = md5_of(data);
  // The 1 and 63 bytes fill the first block exactly, so the 136 start on an empty buffer: two
  // blocks are transformed from the input and 8 bytes stay buffered.
  EXPECT_EQ(md5_of(data, {1, 63, 136}), whole);

  ScratchDir dir;
  const std::string file = (dir.path / "in200").string();
  write_file(file, data);
  EXPECT_EQ(md5sum({file})[file], whole);
}

// Past 2^32 bits the count's low word wraps and its high word must carry into the length.
TEST(Md5, LengthBeyond512MiBCarriesIntoHighCountWord) {
  // 2^29 bytes are 2^32 bits, so the low word wraps to 0 once and the other 1000 bytes leave it at
  // 8000.
  const size_t length = (size_t{1} << 29) + 1000;
  ScratchDir dir;
  const std::string file = (dir.path / "zeros").string();
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);  // sparse: costs no disk
    close(fd);
  }
  // One block of 1 MiB is fed 512 times and then its first 1000 bytes, so the whole input need not
  // be held in memory. The carry comes with the 512th call.
  const Bytes zeros(1 << 20);
  MD5_CTX ctx;
  MD5_Init(&ctx);
  size_t left = length;
  for (; left >= zeros.size(); left -= zeros.size()) {
    MD5_Update(&ctx, zeros.data(), static_cast<unsigned int>(zeros.size()));
  }
  MD5_Update(&ctx, zeros.data(), static_cast<unsigned int>(left));
  // The count has to be looked at before MD5_Final, which clears it.
  EXPECT_EQ(ctx.count[1], 1u);
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  EXPECT_EQ(hex(digest), md5sum({file})[file]);
}

TEST(Md5, FinalClearsTheWholeContextAndInitMakesItUsableAgain) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  const Bytes data = bytes_of("message digest and then some more text");
  MD5_Update(&ctx, data.data(), static_cast<unsigned int>(data.size()));
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  MD5_CTX zero;
  std::memset(&zero, 0, sizeof zero);
  // Comparing raw bytes covers the buffer too, where the end of the message would otherwise
  // remain.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);

  MD5_Init(&ctx);
  MD5_Update(&ctx, reinterpret_cast<const unsigned char*>("abc"), 3);
  MD5_Final(digest, &ctx);
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, NullArgumentsAreIgnored) {
  MD5_Init(nullptr);
  MD5_Update(nullptr, reinterpret_cast<const unsigned char*>("abc"), 3);
  unsigned char digest[16] = {};
  MD5_Final(digest, nullptr);
  // With a null context the digest is not written, so the zeros it was initialized with remain.
  EXPECT_EQ(hex(digest), std::string(32, '0'));

  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, nullptr, 5);
  MD5_Final(nullptr, &ctx);  // leaves the context as it was
  MD5_Final(digest, &ctx);
  // The null input added nothing to the count despite its length of 5, so this is the digest of
  // the empty message.
  EXPECT_EQ(hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
