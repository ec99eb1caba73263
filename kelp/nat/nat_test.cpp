/*
 * Runs the translation-file readers over prepared sample files and checks what each step gives
 * back. The tests follow the order the readers need: open a channel, read the header, then the
 * index, then the texts, handing the header and representation pair from one step to the next.
 * Readable files must yield the same six entries whatever their form or byte order, while damaged
 * ones must end in -38. Several tests also count live persistent blocks before and after, since
 * index and texts are owned by the caller.
 */
#include "kelp/nat/nat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelp/nat/nat_test_support.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

using nat_test::data_file;
using nat_test::NatTest;

// The entries of the fr_* files, in source order, as the script lays them out.
const std::vector<std::pair<std::string, std::string>> kFrench = {
    {"Cancel", "Annuler"},
    {"File", "Fichier"},
    {"OK", "Valider"},
    {"Open-", "Ouvrir-"},
    {"Part Files", "Fichiers de piece"},
    {"Save", "Save"}};
// Six pairs of two 4-byte offsets, 48 bytes.
constexpr int kFrenchIndexSize = 6 * 8;
// The twelve strings of kFrench with one NUL each: 39 bytes for the first three pairs, 53 for the
// last three. "Save" counts twice, once as source and once as translation.
constexpr int kFrenchTextSize = 92;

// A file opened as a translation file, closed at the end of the scope.
struct Opened {
  explicit Opened(const std::string& path) { status = NAT_open_file(path.c_str(), 1, &chan); }
  // A failed open leaves chan at -1, so there is nothing to close.
  ~Opened() {
    if (chan >= 0) CFI_close_file(&chan, 0);
  }
  int chan = -1;
  int status = 0;
};

// The header fields every fr_* file carries, whatever its form and byte order.
void expect_french_header(const NAT_file_header_s& h, int version) {
  EXPECT_EQ(84, h.file_type);
  EXPECT_EQ(version, h.version);
  EXPECT_EQ(7, h.carried);
  EXPECT_EQ(0x1234, h.carried_short);
  EXPECT_EQ(6, h.entries);
  // The header takes block 0 and the 48 index bytes fit in one 512-byte block, so the texts start
  // at block 2.
  EXPECT_EQ(1, h.index_block);
  EXPECT_EQ(kFrenchIndexSize, h.index_size);
  EXPECT_EQ(2, h.text_block);
  EXPECT_EQ(kFrenchTextSize, h.text_size);
}

TEST_F(NatTest, NewFormHeadersInBothByteOrders) {
  for (int version = 0; version <= 4; ++version) {
    for (const char* order : {"le", "be"}) {
      const std::string leaf = std::string("fr_") + order + "_v" + std::to_string(version) + ".lng";
      SCOPED_TRACE(leaf);
      Opened f(data_file(leaf));
      ASSERT_EQ(0, f.status);
      MACH_representation_s pair[2];
      NAT_file_header_s h;
      ASSERT_EQ(0, NAT_read_header(f.chan, pair, &h));
      // fr_le_v2 sets high bits in the 16-bit value and both block numbers: they are dropped.
      expect_french_header(h, version);
      // fr_le_v1 holds a name of the full 20 characters, which has no NUL to stop a string
      // comparison; the next test reads it by length.
      if (version != 1 || order[0] != 'l') {
        EXPECT_STREQ("FRANCAIS", h.language);
      }
      EXPECT_EQ(order[0] == 'b' ? MACH_big_endian : MACH_little_endian, pair[0].byte_order);
      EXPECT_EQ(MACH_little_endian, pair[1].byte_order);
      // Only the byte order in pair[0] comes from the file; the character set stays the machine's.
      EXPECT_EQ(MACH_ask_local_representation()->character_set, pair[0].character_set);
    }
  }
}

TEST_F(NatTest, TwentyCharacterNameIsReadWithoutTerminator) {
  Opened f(data_file("fr_le_v1.lng"));
  MACH_representation_s pair[2];
  NAT_file_header_s h;
  // A nonzero fill keeps stale zero bytes from passing for something the reader wrote.
  std::memset(&h, 0x55, sizeof h);
  ASSERT_EQ(0, NAT_read_header(f.chan, pair, &h));
  EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", std::string(h.language, NAT_NAME_LENGTH));
}

TEST_F(NatTest, OldFormHeaderIsTheRecordInTheMachinesOrder) {
  for (const auto& [leaf, version, name] :
       {std::tuple{"fr_old_v0.lng", 0, "FRANCAIS"}, std::tuple{"fr_old_v3.lng", 3, "ANCIEN"}}) {
    SCOPED_TRACE(leaf);
    Opened f(data_file(leaf));
    MACH_representation_s pair[2];
    // A recognisable pattern, so that a write to the pair by the old form would show below.
    std::memset(pair, 0x7E, sizeof pair);
    NAT_file_header_s h;
    ASSERT_EQ(0, NAT_read_header(f.chan, pair, &h));
    expect_french_header(h, version);
    EXPECT_STREQ(name, h.language);
    // The old form sets no representation.
    EXPECT_EQ(0x7E7E7E7E, pair[0].byte_order);
  }
}

// Index and texts of every readable form; pairs of big-endian files are reversed from
// version 4 on only.
TEST_F(NatTest, IndexAndTextsGiveTheEntries) {
  for (const char* leaf : {"fr_le_v0.lng", "fr_le_v3.lng", "fr_le_v4.lng", "fr_be_v4.lng",
                           "fr_old_v0.lng", "fr_old_v3.lng", "fr_be_v3_native_pairs.lng"}) {
    SCOPED_TRACE(leaf);
    // Counted before the open, and compared after both blocks are freed and the channel is closed,
    // so that a block left by any step changes the total.
    const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
    Opened f(data_file(leaf));
    MACH_representation_s pair[2];
    NAT_file_header_s h;
    ASSERT_EQ(0, NAT_read_header(f.chan, pair, &h));
    NAT_indextable_s* index = nullptr;
    ASSERT_EQ(0, NAT_read_indextable(f.chan, pair, &h, &index));
    char* texts = nullptr;
    ASSERT_EQ(0, NAT_read_text(f.chan, pair, &h, index, &texts));
    ASSERT_NE(nullptr, index);
    ASSERT_NE(nullptr, texts);
    for (size_t i = 0; i < kFrench.size(); ++i) {
      EXPECT_EQ(kFrench[i].first, texts + index[i].source);
      EXPECT_EQ(kFrench[i].second, texts + index[i].translation);
    }
    SM_free(index);
    SM_free(texts);
    CFI_close_file(&f.chan, 0);
    EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area));
  }
}

// Big-endian pairs below version 4 are taken in the machine's order, as written; the bounds
// checks turn the wrong offsets into an invalid file rather than a wild read.
TEST_F(NatTest, BigEndianPairsBelowVersionFourAreNotReversed) {
  for (int version = 0; version <= 3; ++version) {
    Opened f(data_file("fr_be_v" + std::to_string(version) + ".lng"));
    MACH_representation_s pair[2];
    NAT_file_header_s h;
    ASSERT_EQ(0, NAT_read_header(f.chan, pair, &h));
    // Starts as a non-null pointer that is never followed: only a reader that clears *index on
    // failure passes the check for nullptr. An offset of 7 taken in the wrong order becomes
    // 117440512, far outside 92 bytes of text.
    NAT_indextable_s* index = reinterpret_cast<NAT_indextable_s*>(&h);
    EXPECT_EQ(-38, NAT_read_indextable(f.chan, pair, &h, &index)) << version;
    EXPECT_EQ(nullptr, index);
  }
}

TEST_F(NatTest, CorruptFilesAreInvalidWithNothingLeft) {
  const char* leaves[] = {
      "bad_magic.lng",          "bad_offset_at_size.lng", "bad_offset_negative.lng",
      "bad_n_times_8.lng",      "bad_no_final_nul.lng",   "bad_text_past_end.lng",
      "bad_index_past_end.lng", "bad_block_past_end.lng", "bad_negative_n.lng",
      "bad_negative_size.lng",  "bad_old_v5.lng",         "bad_short_header.lng"};
  for (const char* leaf : leaves) {
    SCOPED_TRACE(leaf);
    const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
    Opened f(data_file(leaf));
    // The damage is for the readers to find, so opening must still succeed.
    ASSERT_EQ(0, f.status);
    MACH_representation_s pair[2];
    NAT_file_header_s h;
    NAT_indextable_s* index = nullptr;
    char* texts = nullptr;
    int status = NAT_read_header(f.chan, pair, &h);
    // Each reader runs only after the one before it succeeded, because it relies on that one's
    // results; status keeps the first failure.
    if (status == 0) status = NAT_read_indextable(f.chan, pair, &h, &index);
    if (status == 0) status = NAT_read_text(f.chan, pair, &h, index, &texts);
    EXPECT_EQ(-38, status);
    EXPECT_EQ(nullptr, texts);
    // The index may already exist when the text reader is the one that refuses the file, and then
    // it still belongs to the caller.
    SM_free(index);
    CFI_close_file(&f.chan, 0);
    EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area));
  }
}

// A header made by a caller is checked again by the readers before they allocate.
TEST_F(NatTest, ReadersCheckTheHeaderTheyAreGiven) {
  Opened f(data_file("fr_le_v4.lng"));
  MACH_representation_s pair[2];
  NAT_file_header_s good;
  ASSERT_EQ(0, NAT_read_header(f.chan, pair, &good));
  NAT_file_header_s h = good;
  h.index_size = 1 << 30;
  NAT_indextable_s* index = nullptr;
  EXPECT_EQ(-38, NAT_read_indextable(f.chan, pair, &h, &index));
  h = good;
  h.text_size = 1 << 30;
  char* texts = nullptr;
  // Read with the unchanged header, since the text reader needs a valid index; only the text size
  // is wrong in the calls that follow.
  ASSERT_EQ(0, NAT_read_indextable(f.chan, pair, &good, &index));
  EXPECT_EQ(-38, NAT_read_text(f.chan, pair, &h, index, &texts));
  h = good;
  h.text_size = 10;  // offsets past this smaller area
  EXPECT_EQ(-38, NAT_read_text(f.chan, pair, &h, index, &texts));
  EXPECT_EQ(nullptr, texts);
  SM_free(index);
}

TEST_F(NatTest, OpeningAndReadingFailuresGiveChannelStatuses) {
  // A value other than -1, to prove that a failed open resets the channel.
  int chan = 5;
  EXPECT_EQ(-1, NAT_open_file(path("absent.lng").c_str(), 1, &chan));
  EXPECT_EQ(-1, chan);
  nat_test::run("touch '" + path("empty.lng") + "'");
  Opened f(path("empty.lng"));
  ASSERT_EQ(0, f.status);
  MACH_representation_s pair[2];
  NAT_file_header_s h;
  // An empty file opens, and the failure comes with the first read. Channel statuses are passed on
  // as they are, not turned into -38.
  EXPECT_EQ(-23, NAT_read_header(f.chan, pair, &h));
  EXPECT_EQ(-14, NAT_read_header(999, pair, &h));
}

// 8100 pairs are 64800 bytes of index: three pieces, at blocks 1, 64 and 127.
TEST_F(NatTest, IndexOfThreePiecesReadsCorrectly) {
  if (!nat_test::have("/usr/bin/python3", "python3")) return;
  int rc = -1;
  nat_test::run("/usr/bin/python3 '" + data_file("make_lang_files.py") + "' --big '" + dir_ + "'",
                &rc);
  ASSERT_EQ(0, rc);
  Opened f(path("big_index.lng"));
  MACH_representation_s pair[2];
  NAT_file_header_s h;
  ASSERT_EQ(0, NAT_read_header(f.chan, pair, &h));
  ASSERT_EQ(8100, h.entries);
  // Two full pieces hold 64512 bytes, so the third carries the last 288 bytes, 36 pairs. A smaller
  // index would not reach the third read.
  ASSERT_GT(h.index_size, 2 * NAT_PIECE_SIZE);
  NAT_indextable_s* index = nullptr;
  ASSERT_EQ(0, NAT_read_indextable(f.chan, pair, &h, &index));
  // Mismatches are counted so that a misplaced piece gives one failure instead of thousands.
  int wrong = 0;
  for (int i = 0; i < h.entries; ++i)
    if (index[i].source != i || index[i].translation != (7 * i) % 8100) ++wrong;
  EXPECT_EQ(0, wrong);
  char* texts = nullptr;
  ASSERT_EQ(0, NAT_read_text(f.chan, pair, &h, index, &texts));
  // 8099 characters and their NUL take 8100 bytes, which makes each offset from 0 to 8099 valid in
  // the index above.
  EXPECT_EQ(std::string(8099, 'x'), texts);
  SM_free(index);
  SM_free(texts);
}

TEST_F(NatTest, CommittedFilesAreTheScriptsOutput) {
  if (!nat_test::have("/usr/bin/python3", "python3")) return;
  int rc = -1;
  nat_test::run("/usr/bin/python3 '" + data_file("make_lang_files.py") + "' --out '" + dir_ + "'",
                &rc);
  ASSERT_EQ(0, rc);
  const std::string listing = nat_test::run("cd '" + dir_ + "' && ls *.lng");
  // With no names the loop below would compare nothing and pass.
  ASSERT_FALSE(listing.empty());
  std::istringstream names(listing);
  std::string leaf;
  while (names >> leaf)
    EXPECT_EQ(nat_test::slurp(path(leaf)), nat_test::slurp(data_file(leaf)))
        << "regenerate testdata/nat with make_lang_files.py: " << leaf;
}

}  // namespace
