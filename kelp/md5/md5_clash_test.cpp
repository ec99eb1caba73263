// A library exporting MD5_Init, MD5_Update and MD5_Final under the same plain names, with a
// larger context, is loaded into the global scope before libkelp.so arrives (through a library
// linked against it), as when a host has loaded a crypto library first. Every test runs in its
// own process, so each starts with that load order.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "kelp/md5/md5.h"

namespace {

const char* const kNames[] = {"MD5_Init", "MD5_Update", "MD5_Final"};

struct Rival {
  const char* label;
  const char* path;
  const char* file;
  bool versioned;
};

void PrintTo(const Rival& rival, std::ostream* os) { *os << rival.label; }

std::string library_of(void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "?";
  std::string path = info.dli_fname;
  return path.substr(path.rfind('/') + 1);
}

std::string hex(const unsigned char digest[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += digits[digest[i] >> 4];
    s += digits[digest[i] & 15];
  }
  return s;
}

class Md5SymbolClash : public ::testing::TestWithParam<Rival> {
 protected:
  void SetUp() override {
    for (const char* early : {KELP_SONAME, "libmd5_rival.so", "libmd5_rival_plain.so"}) {
      void* loaded = dlopen(early, RTLD_NOW | RTLD_NOLOAD);
      if (loaded != nullptr) dlclose(loaded);
      // Loaded libraries stay, so each case needs a process of its own (as CTest runs them).
      ASSERT_EQ(loaded, nullptr) << early << " is loaded already: the load order is not the test's";
    }
    rival_ = dlopen(GetParam().path, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(rival_, nullptr) << dlerror();
    client_ = dlopen(MD5_CLIENT_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(client_, nullptr) << dlerror();
    kelp_ = dlopen(KELP_SONAME, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(kelp_, nullptr) << "libkelp.so did not come with the client: " << dlerror();
    rival_calls_ = reinterpret_cast<int (*)()>(dlsym(rival_, "md5_rival_calls"));
    ASSERT_NE(rival_calls_, nullptr);
  }

  void* rival_ = nullptr;
  void* client_ = nullptr;
  void* kelp_ = nullptr;
  int (*rival_calls_)() = nullptr;
};

// Without this the other tests would prove nothing.
TEST_P(Md5SymbolClash, PlainNamesFindTheRivalFirst) {
  for (const char* name : kNames) {
    EXPECT_EQ(library_of(dlsym(RTLD_DEFAULT, name)), GetParam().file) << name;
  }
}

TEST_P(Md5SymbolClash, VersionedNamesFindKelpsOwnDefinitions) {
  for (const char* name : kNames) {
    void* in_kelp = dlvsym(kelp_, name, "KELP_1");
    EXPECT_EQ(library_of(in_kelp), KELP_SONAME) << name;
    EXPECT_EQ(dlsym(kelp_, name), in_kelp) << name;
    // The dynamic loader lets a versioned name match a definition in a library that has no
    // versions at all, so across the whole process only a versioned rival is passed over.
    if (GetParam().versioned) {
      EXPECT_EQ(dlvsym(RTLD_DEFAULT, name, "KELP_1"), in_kelp) << name;
    }
  }
}

// MD5_Final pads through MD5_Update, so a right digest with the rival never called shows that
// libkelp's calls among its own exported functions stay inside libkelp. Against the unversioned
// rival only the library's own binding (-Bsymbolic-functions) keeps them there.
TEST_P(Md5SymbolClash, DigestThroughVersionedNamesNeverReachesTheRival) {
  using Init = void (*)(MD5_CTX*);
  using Update = void (*)(MD5_CTX*, const unsigned char*, unsigned int);
  using Final = void (*)(unsigned char*, MD5_CTX*);
  const auto init = reinterpret_cast<Init>(dlvsym(kelp_, "MD5_Init", "KELP_1"));
  const auto update = reinterpret_cast<Update>(dlvsym(kelp_, "MD5_Update", "KELP_1"));
  const auto finish = reinterpret_cast<Final>(dlvsym(kelp_, "MD5_Final", "KELP_1"));
  ASSERT_TRUE(init && update && finish);

  MD5_CTX ctx;
  init(&ctx);
  update(&ctx, reinterpret_cast<const unsigned char*>("message digest"), 14);
  unsigned char digest[16];
  finish(digest, &ctx);
  EXPECT_EQ(hex(digest), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(rival_calls_(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rivals, Md5SymbolClash,
    ::testing::Values(Rival{"Versioned", MD5_RIVAL_PATH, "libmd5_rival.so", true},
                      Rival{"Unversioned", MD5_RIVAL_PLAIN_PATH, "libmd5_rival_plain.so", false}),
    [](const ::testing::TestParamInfo<Rival>& info) { return std::string(info.param.label); });

// The thin interface build links against libkelp and calls it by plain names; its references
// carry libkelp's version, which the versioned rival does not have. (A rival with no versions
// at all would capture them, see above; crypto libraries are versioned.)
class Md5SymbolClashThinCaller : public Md5SymbolClash {};

TEST_P(Md5SymbolClashThinCaller, LibraryLinkedAgainstKelpCallsKelp) {
  const auto digest_of =
      reinterpret_cast<void (*)(const unsigned char*, unsigned int, unsigned char*)>(
          dlsym(client_, "md5_client_digest"));
  ASSERT_NE(digest_of, nullptr);
  unsigned char digest[16];
  digest_of(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(rival_calls_(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rivals, Md5SymbolClashThinCaller,
    ::testing::Values(Rival{"Versioned", MD5_RIVAL_PATH, "libmd5_rival.so", true}),
    [](const ::testing::TestParamInfo<Rival>& info) { return std::string(info.param.label); });

}  // namespace
