// Partition streams: kernel and length-prefixed partitions, compressed data, reads, seeks and
// the refusal of partitions whose bytes do not fit.

#include <climits>
#include <functional>

#include "kelp/pfedit/pfedit_testutil.h"

namespace pfedit_test {
namespace {

using testkit::raised;

using PartitionTest = PartFileTest;

// The bytes a partition delivers, from the test's own view of the format.
std::string logical(const std::string& header, const std::string& data) {
  // A single trailing '+' in the stored header is a marker that is not delivered, so "AUXHDR+"
  // with data "x" reads as "AUXHDRx". An empty header passes through unchanged; the check keeps
  // back() and pop_back() off an empty string.
  std::string h = header;
  if (!h.empty() && h.back() == '+') h.pop_back();
  return h + data;
}

// The 300 delivered header bytes put requests of 299, 300 and 301 just before, on and just after
// the join between header and data. The sizes around 8192 do the same for the length at which a
// header no longer fits the partition stream's buffer.
TEST_F(PartitionTest, ReadsInAnyRequestSizeGiveTheLogicalBytes) {
  const std::string header = text_of(300, 7) + "+";
  const std::string data = text_of(20000, 8);
  for (std::optional<int> level :
       {std::optional<int>(), std::optional<int>(1), std::optional<int>(9)}) {
    // The trace shows -1 for the round without a level, in which the data are stored as they are.
    SCOPED_TRACE(level ? *level : -1);
    pf::PartFile f;
    f.partitions.push_back(pf::kernel_partition(10, 1, header, data, level));
    f.partitions.push_back(pf::prefixed_partition(1, 2, data));
    const std::string p = write(f);
    const std::string expect = logical(header, data);
    for (int chunk : {1, 7, 299, 300, 301, 8191, 8192, 8193, INT_MAX}) {
      SCOPED_TRACE(chunk);
      PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
      PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 0);
      EXPECT_EQ(static_cast<int>(expect.size()), PFEDIT_partition_size(ps));
      std::string got;
      // INT_MAX stands for a request above everything that is left. The buffer then holds 10 bytes
      // more than the whole partition, and the request is cut to the buffer's size so that the
      // count passed never exceeds the memory behind it.
      std::vector<char> buf(chunk == INT_MAX ? expect.size() + 10 : static_cast<size_t>(chunk));
      // A request larger than what is left is fine: the delivered count says how much came.
      for (;;) {
        const int n = PFEDIT_partition_read(
            ps, chunk == INT_MAX ? static_cast<int>(buf.size()) : chunk, buf.data());
        // A count of 0 is the only sign of the end; a short count alone does not stop the loop.
        if (n == 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
      }
      EXPECT_EQ(expect, got);
      // The end is a lasting state: asking again after the 0 gives 0 again.
      EXPECT_EQ(0, PFEDIT_partition_read(ps, 10, buf.data()));
      PFEDIT_partition_close(ps);
      // The second partition is opened on the same stream after the first was read to its end, so
      // it must find its own start. It is length-prefixed and has no header, so the data alone are
      // expected.
      ps = PFEDIT_partition_open(s, 1);
      EXPECT_EQ(data, read_all(ps, chunk == INT_MAX ? 1 << 16 : chunk));
      PFEDIT_partition_close(ps);
      PFEDIT_close_stream(s);
    }
  }
}

// Compressed data of several input buffers' worth (about 800 KB stored), starting at an odd
// offset in the file, so that the refills and the channel's own buffer meet at every kind of
// boundary; read in odd requests, skipped into and read on, with the same answers throughout.
TEST_F(PartitionTest, LargeCompressedDataReadAcrossManyRefills) {
  const std::string header = "HDR";
  const std::string data = text_of(1200000, 5);
  pf::PartFile f;
  // These three bytes come first only to push the compressed partition off an even position.
  f.partitions.push_back(pf::prefixed_partition(1, 1, "odd"));
  f.partitions.push_back(pf::kernel_partition(10, 2, header, data, 1));
  pf::Layout lay;
  const std::string bytes = f.build(&lay);
  ASSERT_GT(bytes.size(), 600000u);
  // The compressed stream starts after the partition's two 4-byte prefix words and its 3 header
  // bytes. If that sum were a multiple of 512, the refills would line up with block boundaries and
  // the test would lose its point, so the layout is checked first.
  ASSERT_NE(0u, (lay.offsets[1] + 8 + header.size()) % 512);
  const std::string p = write(f);
  const std::string expect = logical(header, data);
  for (int chunk : {4093, 65539, 1 << 20}) {
    SCOPED_TRACE(chunk);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 1);
    EXPECT_EQ(expect, read_all(ps, chunk));
    PFEDIT_partition_close(ps);
    // Compressed data cannot go back, so the skip needs a newly opened partition stream at
    // position 0.
    ps = PFEDIT_partition_open(s, 1);
    // Of the 1200003 logical bytes, 500002 are left after this skip. A zlib stream has no entry
    // points, so the skipped part has to be inflated to reach the target.
    const int skip = 700001;
    EXPECT_EQ(skip, PFEDIT_partition_seek(ps, skip, 0));
    EXPECT_EQ(expect.substr(skip), read_all(ps, chunk));
    PFEDIT_partition_close(ps);
    PFEDIT_close_stream(s);
  }
}

// zlib's own reader of the stored bytes, through Debian's Python, is the oracle.
TEST_F(PartitionTest, CompressedDataEqualPythonZlibOfTheStoredBytes) {
  // A missing interpreter fails the test instead of skipping it, so the comparison cannot silently
  // go undone.
  ASSERT_EQ(0, access("/usr/bin/python3", X_OK))
      << "/usr/bin/python3 is missing: install the Debian package python3";
  for (int level : {1, 9}) {
    SCOPED_TRACE(level);
    pf::PartFile f;
    const std::string data = text_of(50000, static_cast<unsigned>(level));
    f.partitions.push_back(pf::kernel_partition(10, 1, "HDR:", data, level));
    pf::Layout lay;
    const std::string bytes = f.build(&lay);
    // The file is written from the very bytes that the stored stream is cut from below, so both
    // readers work on the same data.
    const std::string p = write_bytes(bytes);
    // The stored zlib stream, as the prefix gives it.
    const uint32_t off = lay.offsets[0];
    // The second prefix word counts the compressed bytes, without header or trailer. It is copied
    // with memcpy because the partition may start at an offset that is not aligned for a 32-bit
    // read.
    uint32_t d;
    memcpy(&d, bytes.data() + off + 4, 4);
    // The stream begins after the 8 prefix bytes and the 4 bytes of "HDR:". Taking exactly d bytes
    // leaves the trailer out, which is not part of the zlib stream.
    pf::write_file(path("stored.z"), bytes.substr(off + 8 + 4, d));
    int status = -1;
    const std::string oracle =
        run("/usr/bin/python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress("
            "open(sys.argv[1],\"rb\").read()))' " +
                shell_quoted(path("stored.z")),
            &status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(data.size(), oracle.size());
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 0);
    // The size is asked before anything is read and already counts inflated bytes: 4 for the
    // header and 50000 for the data.
    EXPECT_EQ(static_cast<int>(4 + oracle.size()), PFEDIT_partition_size(ps));
    EXPECT_EQ("HDR:" + oracle, read_all(ps, 4000));
    // With nothing left to deliver, no buffer is needed, so a null one is accepted here.
    EXPECT_EQ(0, PFEDIT_partition_read(ps, 1, nullptr));
    PFEDIT_partition_close(ps);
    PFEDIT_close_stream(s);
  }
}

// Each case lists the partitions that stand before a last one whose header is empty. The last one
// must deliver a borrowed header in front of its own data, and the cases differ in which earlier
// partition lends it.
TEST_F(PartitionTest, EmptyHeaderReusesTheFirstNonEmptyKernelHeader) {
  struct Case {
    const char* name;
    std::vector<pf::Partition> before;
    std::string expect_header;
  } cases[] = {
      {"body first", {pf::kernel_partition(10, 1, "BODYHDR", "b")}, "BODYHDR"},
      {"empty ones are passed over",
       {pf::kernel_partition(13, 1, "", "s"), pf::kernel_partition(12, 2, "AUXHDR+", "x")},
       "AUXHDR"},
      {"table order, not type order",
       {pf::kernel_partition(14, 1, "TOOLHDR", "t"), pf::kernel_partition(10, 2, "B", "b"),
        pf::kernel_partition(2, 3, "A", "a")},
       "TOOLHDR"},
      {"other types are not searched",
       {pf::prefixed_partition(1, 1, "OMOMOM"), pf::kernel_partition(5, 2, "X", "x"),
        pf::kernel_partition(2, 3, "ASSYHDR", "a")},
       "ASSYHDR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pf::PartFile f;
    f.partitions = c.before;
    // The borrower is put last, so the candidates come before it in the table; its own empty
    // header must not be taken as the answer.
    f.partitions.push_back(pf::kernel_partition(10, 99, "", "own data"));
    const std::string p = write(f);
    const int last = static_cast<int>(f.partitions.size()) - 1;
    EXPECT_EQ(c.expect_header + "own data", partition_bytes(p, last));
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, last);
    // The borrowed header counts towards the size although it is not stored with this partition.
    // "BODYHDR" gives 7 + 8 = 15; "AUXHDR+" gives 6 + 8 = 14, because the '+' is dropped there
    // too.
    EXPECT_EQ(static_cast<int>(c.expect_header.size() + 8), PFEDIT_partition_size(ps));
    PFEDIT_partition_close(ps);
    PFEDIT_close_stream(s);
  }
}

// With no data behind it, the header is all there is to deliver. A reader that took zero remaining
// data for the end would lose these three bytes; at level 6 there is still a zlib stream, one that
// inflates to nothing.
TEST_F(PartitionTest, LastHeaderBytesAreDeliveredWhenNoDataFollow) {
  for (std::optional<int> level : {std::optional<int>(), std::optional<int>(6)}) {
    SCOPED_TRACE(level ? "compressed" : "stored");
    pf::PartFile f;
    f.partitions.push_back(pf::kernel_partition(10, 1, "abc", "", level));
    const std::string p = write(f);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 0);
    EXPECT_EQ(3, PFEDIT_partition_size(ps));
    char buf[100];
    EXPECT_EQ(3, PFEDIT_partition_read(ps, 100, buf));
    EXPECT_EQ("abc", std::string(buf, 3));
    // The position counts header bytes as well as data bytes, and advances by what was delivered
    // (3), not by what was requested (100).
    EXPECT_EQ(3, ps->logical_position);
    EXPECT_EQ(0, PFEDIT_partition_read(ps, 100, buf));
    PFEDIT_partition_close(ps);
    PFEDIT_close_stream(s);
  }
}

// The header delivers 11 bytes, so targets 10, 11 and 12 fall on its last byte, the first data
// byte and the one after. The whole is 9011 bytes long, and the last target is its very end, where
// the rest is empty.
TEST_F(PartitionTest, SeekThenReadGivesTheBytesFromTheTarget) {
  const std::string header = "HEADER-TEXT+";
  const std::string data = text_of(9000, 3);
  const std::string expect = logical(header, data);
  for (std::optional<int> level : {std::optional<int>(), std::optional<int>(5)}) {
    SCOPED_TRACE(level ? "compressed" : "stored");
    pf::PartFile f;
    f.partitions.push_back(pf::kernel_partition(10, 1, header, data, level));
    const std::string p = write(f);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    const int size = static_cast<int>(expect.size());
    for (int t : {0, 1, 10, 11, 12, 500, 8191, 8192, size - 1, size}) {
      SCOPED_TRACE(t);
      PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 0);
      // Stored data may also come back from further on; compressed data only go forward.
      if (!level) {
        // Moving to 4505 and reading one byte leaves the stream at 4506 with data already fetched.
        // The targets up to 500 are then backward seeks and those from 8191 on forward ones, and
        // neither may deliver bytes left over from the middle.
        PFEDIT_partition_seek(ps, size / 2, 0);
        char c;
        PFEDIT_partition_read(ps, 1, &c);
      }
      // A seek returns the new logical position, which for whence 0 is the target itself.
      EXPECT_EQ(t, PFEDIT_partition_seek(ps, t, 0));
      EXPECT_EQ(expect.substr(static_cast<size_t>(t)), read_all(ps, 333));
      PFEDIT_partition_close(ps);
    }
    // Relative seeks forward, and past the end.
    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 0);
    // Whence 1 counts from the current position: 0 + 5 = 5, then 5 + 100 = 105. The second seek
    // crosses the end of the 11-byte header.
    EXPECT_EQ(5, PFEDIT_partition_seek(ps, 5, 1));
    EXPECT_EQ(105, PFEDIT_partition_seek(ps, 100, 1));
    EXPECT_EQ(expect.substr(105, 10), [&] {
      char b[10];
      PFEDIT_partition_read(ps, 10, b);
      return std::string(b, 10);
    }());
    // A target past the end is no error: the position stops at the end and the returned value
    // tells so.
    EXPECT_EQ(size, PFEDIT_partition_seek(ps, size + 1000, 0));
    EXPECT_EQ(0, PFEDIT_partition_read(ps, 10, nullptr));
    PFEDIT_partition_close(ps);
    PFEDIT_close_stream(s);
  }
}

TEST_F(PartitionTest, SeekRefusals) {
  pf::PartFile f;
  f.partitions.push_back(pf::kernel_partition(10, 1, "HDR", text_of(100), 6));
  f.partitions.push_back(pf::kernel_partition(10, 2, "HDR", text_of(100)));
  const std::string p = write(f);
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  // Ten bytes are read before each seek, so the deltas are measured from 10: offset 2 from the
  // start is 2 - 10 = -8. Partition 0 is compressed and refuses any step back; partition 1 is
  // stored and refuses here because 10 - 11 lies before its start.
  struct Case {
    int index, offset, whence;
    const char* message;
  } cases[] = {
      {0, 2, 0, "can not seek backwards, delta -8"},
      {0, -1, 1, "can not seek backwards, delta -1"},
      {0, 0, 2, "bad whence 2"},
      {1, -11, 1, "can not seek backwards, delta -11"},
      {1, 0, 2, "bad whence 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, c.index);
    char b[10];
    ASSERT_EQ(10, PFEDIT_partition_read(ps, 10, b));
    const testkit::Raised r = raised([&] { PFEDIT_partition_seek(ps, c.offset, c.whence); });
    EXPECT_EQ(ERROR_code_internal, r.code);
    EXPECT_NE(std::string::npos, r.message.find(c.message)) << r.message;
    // Nothing moved.
    EXPECT_EQ(10, ps->logical_position);
    // Reading on shows that the refused seek disturbed neither the position nor the data behind
    // it: the next five bytes are numbers 10 to 14 of the logical text.
    ASSERT_EQ(5, PFEDIT_partition_read(ps, 5, b));
    EXPECT_EQ(("HDR" + text_of(100)).substr(10, 5), std::string(b, 5));
    PFEDIT_partition_close(ps);
  }
  PFEDIT_close_stream(s);
}

TEST_F(PartitionTest, PartitionsAndStreamsShareAFileWithoutMixingBytes) {
  pf::PartFile f;
  const std::string a = text_of(30000, 11), b = text_of(30000, 12);
  f.partitions.push_back(pf::kernel_partition(10, 1, "A", a, 6));
  f.partitions.push_back(pf::kernel_partition(13, 2, "B", b));
  f.partitions.push_back(pf::prefixed_partition(1, 3, b));
  const std::string p = write(f);
  PFEDIT_stream_s* s1 = PFEDIT_open_part(p.c_str());
  PFEDIT_stream_s* s2 = PFEDIT_open_part(p.c_str());
  // Partition 0 is open twice, through two streams on the same file, and one stream serves two
  // partitions at once. Each reader must keep its own place in the file, since the reads below
  // alternate between them.
  PFEDIT_partition_stream_s* ps[] = {PFEDIT_partition_open(s1, 0), PFEDIT_partition_open(s1, 1),
                                     PFEDIT_partition_open(s2, 2), PFEDIT_partition_open(s2, 0)};
  std::string got[4];
  bool more = true;
  // The loop ends after a round in which all four readers gave 0. Readers that finish early are
  // asked again in later rounds and must go on giving 0.
  while (more) {
    more = false;
    for (int i = 0; i < 4; ++i) {
      char buf[2000];
      // The requests are 777, 877, 977 and 1077 bytes, so the readers drift apart and their
      // refills fall in different rounds. The largest still fits the 2000-byte buffer.
      const int n = PFEDIT_partition_read(ps[i], 777 + 100 * i, buf);
      got[i].append(buf, static_cast<size_t>(n));
      more = more || n > 0;
    }
  }
  EXPECT_EQ("A" + a, got[0]);
  EXPECT_EQ("B" + b, got[1]);
  EXPECT_EQ(b, got[2]);
  EXPECT_EQ("A" + a, got[3]);
  for (auto* x : ps) PFEDIT_partition_close(x);
  PFEDIT_close_stream(s1);
  PFEDIT_close_stream(s2);
}

// The type decides how a partition is opened. Type 12 can lend its header to a kernel partition
// with an empty one, as the reuse test shows, yet opened itself it is read as a length word
// followed by that many bytes.
TEST_F(PartitionTest, TypeTwelveOpensLengthPrefixed) {
  pf::PartFile f;
  f.partitions.push_back(pf::prefixed_partition(12, 1, "aux bytes"));
  f.partitions.push_back(pf::prefixed_partition(6, 2, "occurrences"));
  const std::string p = write(f);
  EXPECT_EQ("aux bytes", partition_bytes(p, 0));
  EXPECT_EQ("occurrences", partition_bytes(p, 1));
}

// Partitions that do not fit their part, or whose stored sizes lie, are refused at every
// checking level, also when an installed assertion handler lets its assertions pass.
class PartitionFaults : public PartFileTest, public ::testing::WithParamInterface<int> {
 protected:
  // The parameter is the checking level. As the handler lets a failed assertion pass, the code
  // behind the assertion runs on and has to raise the error by itself, with checking on or off.
  void SetUp() override {
    PartFileTest::SetUp();
    MACH__checking_level = GetParam();
    ERROR_set_assertion_handler(let_assertion_pass);
  }
};

TEST_P(PartitionFaults, OpensOfPartitionsThatDoNotFitAreCorrupt) {
  // Each case damages a file of two sound partitions, and the test then opens index 1. The
  // assertion is the text expected first when checking is on; null means that none is looked for.
  struct Case {
    const char* name;
    std::function<void(pf::PartFile&)> change;
    const char* assertion;
    size_t cut = 0;  // bytes taken off the end of the file
  } cases[] = {
      {"negative offset", [](pf::PartFile& f) { f.partitions[1].entry_offset = -4; }, nullptr},
      {"offset past the end", [](pf::PartFile& f) { f.partitions[1].entry_offset = 1 << 30; },
       nullptr},
      {"length word cut by the end",
       [](pf::PartFile& f) { f.partitions[1] = pf::prefixed_partition(1, 9, ""); }, nullptr, 2},
      {"kernel prefix cut by the end",
       [](pf::PartFile& f) {
         // Without header and data only the 8-byte prefix remains at the end of the file, and the
         // cut of 2 leaves 6 bytes of it.
         f.partitions[1].header_text = "";
         f.partitions[1].data = "";
       },
       nullptr, 2},
      {"length word past the end",
       [](pf::PartFile& f) {
         f.partitions[1] = pf::prefixed_partition(1, 9, "abc");
         // The length word claims one byte more than the three that are stored, the smallest
         // possible excess.
         f.partitions[1].length = 4;
       },
       nullptr},
      {"negative length word",
       [](pf::PartFile& f) {
         f.partitions[1] = pf::prefixed_partition(1, 9, "abc");
         f.partitions[1].length = -2;
       },
       nullptr},
      {"data length past the end", [](pf::PartFile& f) { f.partitions[1].d = 1000; }, nullptr},
      {"data length near 2^32", [](pf::PartFile& f) { f.partitions[1].d = 0xFFFFFFF0u; }, nullptr},
      {"header length past the end", [](pf::PartFile& f) { f.partitions[1].h = 5000; }, nullptr},
      {"header of 8192 bytes",
       [](pf::PartFile& f) { f.partitions[1].header_text = std::string(8192, 'h'); },
       "kd_header[0] < sizeof(pstream->buffer)"},
      {"header of 2^31 - 1 bytes", [](pf::PartFile& f) { f.partitions[1].word0 = 0x7FFFFFFFu; },
       nullptr},
      {"compressed without room for the trailer",
       [](pf::PartFile& f) { f.partitions[1].level = 6; }, nullptr, 6},
      {"trailer length above 2 GiB",
       [](pf::PartFile& f) {
         f.partitions[1].level = 6;
         // 0x90000000 is 2415919104, above INT_MAX, so it would turn negative in the int that
         // carries partition sizes.
         f.partitions[1].trailer_length = 0x90000000u;
       },
       nullptr},
      {"empty header and no header to reuse",
       [](pf::PartFile& f) {
         f.partitions[1].header_text = "";
         // Both headers are empty, so the search for one to borrow goes through the table and
         // finds nothing.
         f.partitions[0].header_text = "";
       },
       nullptr},
      {"empty header and a first header above 2048 bytes",
       [](pf::PartFile& f) {
         f.partitions[1].header_text = "";
         // One byte above the 2048 that the stream can keep for a borrowed header. The header is
         // legal for its own partition, whose limit is higher; only the borrowing fails.
         f.partitions[0].header_text = std::string(2049, 'k');
       },
       "kd_header[0] <= sizeof(stream->kd_header)"},
      {"empty header and a first kernel partition past the end",
       [](pf::PartFile& f) {
         f.partitions[1].header_text = "";
         // The damage is in partition 0, while the open asks for partition 1. A lender whose data
         // run past the end is refused even though its header could be read.
         f.partitions[0].d = 100000;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pf::PartFile f;
    f.partitions.push_back(pf::kernel_partition(14, 1, "T", "tool"));
    f.partitions.push_back(pf::kernel_partition(10, 2, "HEAD", "data"));
    c.change(f);
    std::string bytes = f.build();
    bytes.resize(bytes.size() - c.cut);
    const std::string p = write_bytes(bytes);
    const int index = 1;
    assertion_texts().clear();
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    // Asking for the count first means that memory the stream takes to answer it is already in the
    // baseline below, so any difference belongs to the failed open.
    PFEDIT_ask_partition_count(s);
    const uint64_t opened = testkit::live_blocks(1);
    const testkit::Raised r = raised([&] { PFEDIT_partition_open(s, index); });
    EXPECT_EQ(PFEDIT_err_corrupt, r.code) << r.message;
    // The failed open keeps nothing.
    EXPECT_EQ(opened, testkit::live_blocks(1));
    // Refused again the same way: a failed search is not run twice into a different answer.
    EXPECT_EQ(PFEDIT_err_corrupt, raised([&] { PFEDIT_partition_open(s, index); }).code);
    // Assertions are reported only with checking on. Both opens above add to the list, so only its
    // first entry is compared.
    if (GetParam() > 0 && c.assertion != nullptr) {
      ASSERT_FALSE(assertion_texts().empty());
      EXPECT_EQ(c.assertion, assertion_texts().front());
    }
    PFEDIT_close_stream(s);
  }
}

// The data inflate to 40000 bytes. The trailer claims 40001, then 39999, and in the last case is
// right while only 100 stored bytes are admitted.
TEST_P(PartitionFaults, CompressedDataWhoseSizeLiesAreCorrupt) {
  const std::string data = text_of(40000, 5);
  struct Case {
    const char* name;
    uint32_t trailer_length;
    std::optional<uint32_t> d;
  } cases[] = {
      {"stream ends before the size", static_cast<uint32_t>(data.size() + 1), std::nullopt},
      {"stream runs past the size", static_cast<uint32_t>(data.size() - 1), std::nullopt},
      {"stored bytes end inside the stream", static_cast<uint32_t>(data.size()), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pf::PartFile f;
    f.partitions.push_back(pf::kernel_partition(10, 1, "H", data, 6));
    f.partitions[0].trailer_length = c.trailer_length;
    f.partitions[0].d = c.d;
    const std::string p = write(f);
    // Both ways through the data must notice the lie. The seek to INT_MAX runs to the end, so
    // skipping bytes is held to the same checks as delivering them.
    for (bool skip : {false, true}) {
      PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
      PFEDIT_partition_stream_s* ps = nullptr;
      // Open and read share one guarded call, so the error may come from either of them.
      const testkit::Raised r = raised([&] {
        ps = PFEDIT_partition_open(s, 0);
        if (skip)
          PFEDIT_partition_seek(ps, INT_MAX, 0);
        else
          read_all(ps, 4096);
      });
      EXPECT_EQ(PFEDIT_err_corrupt, r.code) << r.message;
      PFEDIT_partition_close(ps);
      PFEDIT_close_stream(s);
    }
  }
}

TEST_P(PartitionFaults, CorruptCompressedDataAreADecompressionFailure) {
  pf::PartFile f;
  f.partitions.push_back(pf::kernel_partition(10, 1, "H", text_of(5000), 6));
  pf::Layout lay;
  // This build only yields the offsets; the patch needs a position in the finished file.
  f.build(&lay);
  // The patch starts 20 bytes into the compressed stream, after the 8 prefix bytes and the one
  // header byte, so the prefix and the zlib header stay intact.
  f.patches.push_back({lay.offsets[0] + 8 + 1 + 20, std::string(40, '\xFF')});
  const std::string p = write(f);
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  // The open is expected to succeed, as the lengths are all in order; the damage shows only when
  // the data are inflated. The -3 in the message is zlib's Z_DATA_ERROR.
  PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 0);
  const testkit::Raised r = raised([&] { read_all(ps, 4096); });
  EXPECT_EQ(PFEDIT_err_corrupt, r.code);
  EXPECT_NE(std::string::npos, r.message.find("decompression failure -3")) << r.message;
  PFEDIT_partition_close(ps);
  PFEDIT_close_stream(s);
}

// zlib streams written out by hand as a kernel partition stores them: the prefix with bit 31
// set, the stream and the trailer giving the inflated length. Each delivers all the bytes the
// trailer promises, so only the stream's end and its Adler-32 tell the damage; zlib in Python
// refuses the same bytes.
TEST_P(PartitionFaults, CompressedDataMustEndTheirStreamWithItsChecksum) {
  // A stored block of "abcde", then the Adler-32 of "abcde" (05C801F0).
  const std::string whole = testkit::unhex("78 01 01 05 00 FA FF 61 62 63 64 65 05 C8 01 F0");
  // The whole stream has 16 bytes: 2 of zlib header, 5 of block header, 5 of data and 4 of
  // checksum. Cutting at 12 therefore drops the checksum and at 14 halves it. In the last case the
  // block's final bit is clear, so the checksum bytes are taken for the start of another block.
  const struct {
    const char* name;
    std::string stream;
    const char* python_error;  // null: Python inflates it
  } cases[] = {
      {"whole", whole, nullptr},
      {"checksum missing", whole.substr(0, 12), "incomplete or truncated stream"},
      {"checksum cut", whole.substr(0, 14), "incomplete or truncated stream"},
      {"checksum wrong", whole.substr(0, 15) + "\xF1", "incorrect data check"},
      {"block not final", testkit::unhex("78 01 00 05 00 FA FF 61 62 63 64 65 05 C8 01 F0"),
       "incomplete or truncated stream"},
  };
  ASSERT_EQ(0, access("/usr/bin/python3", X_OK))
      << "/usr/bin/python3 is missing: install the Debian package python3";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pf::write_file(path("stored.z"), c.stream);
    int status = -1;
    const std::string said =
        run("/usr/bin/python3 -c 'import sys,zlib\ntry: "
            "zlib.decompress(open(sys.argv[1],\"rb\").read())\n"
            "except zlib.error as e: print(e)' " +
                shell_quoted(path("stored.z")) + " 2>&1",
            &status);
    // The script catches zlib's error and prints it, so the status is 0 for good and bad streams
    // alike; another status means that Python itself failed. An empty output means that the stream
    // inflated.
    ASSERT_EQ(0, status) << said;
    if (c.python_error == nullptr)
      EXPECT_EQ("", said);
    else
      EXPECT_NE(std::string::npos, said.find(c.python_error)) << said;

    pf::PartFile f;
    // The partition is made as stored data so that the builder leaves the hand-written bytes
    // alone. The trailer is three 4-byte words, with the inflated length 5 in the middle one, high
    // byte first.
    pf::Partition k = pf::kernel_partition(
        10, 1, "H",
        c.stream + std::string(4, '\0') + testkit::unhex("00 00 00 05") + std::string(4, '\0'));
    // Bit 31 marks the data as compressed, and the low bits give the header length, 1 for "H".
    k.word0 = 0x80000001u;
    // The trailer is not counted here: 16 for the whole stream, 12 for the one without its
    // checksum.
    k.d = static_cast<uint32_t>(c.stream.size());
    f.partitions.push_back(k);
    const std::string p = write(f);
    // A request of 6 takes all logical bytes at once, 1 reaches the last byte on its own, and 4096
    // asks for more than there is. The end of the stream must be checked in each of these.
    for (int chunk : {1, 6, 4096}) {
      PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
      PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, 0);
      EXPECT_EQ(6, PFEDIT_partition_size(ps));
      std::string got;
      const testkit::Raised r = raised([&] { got = read_all(ps, chunk); });
      if (c.python_error == nullptr) {
        EXPECT_EQ(0, r.code) << r.message;
        EXPECT_EQ("Habcde", got);
      } else {
        EXPECT_EQ(PFEDIT_err_corrupt, r.code) << r.message;
      }
      PFEDIT_partition_close(ps);
      PFEDIT_close_stream(s);
    }
  }
}

// The example part with one bit of a body's compressed data flipped: the body still inflates to
// as many bytes as its trailer says, but its stream no longer ends where its checksum is.
TEST_F(PartitionTest, AFlippedBitInTheSamplesBodyIsCorrupt) {
  const std::string sample = slurp(std::string(ZR_SOURCE_DIR) + "/testdata/sample/sample.prt");
  ASSERT_GT(sample.size(), 3930u);
  std::string damaged = sample;
  // Flipping the lowest bit leaves the file's length and all other bytes alone.
  damaged[3930] = static_cast<char>(damaged[3930] ^ 1);
  ASSERT_EQ(0, access("/usr/bin/python3", X_OK))
      << "/usr/bin/python3 is missing: install the Debian package python3";
  // The undamaged round is the control: it shows that the refusal comes from the flipped bit and
  // not from the sample.
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip);
    const std::string p = write_bytes(flip ? damaged : sample);
    PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
    const int index = PFEDIT_partition_lookup(s, "BODY20");
    ASSERT_GE(index, 0);
    // The stored stream, from the prefix as the test reads it (little-endian file).
    const std::string& bytes = flip ? damaged : sample;
    const uint32_t off = static_cast<uint32_t>(s->partitions[index].offset);
    uint32_t w0, d;
    memcpy(&w0, bytes.data() + off, 4);
    memcpy(&d, bytes.data() + off + 4, 4);
    ASSERT_NE(0u, w0 & 0x80000000u);
    const uint32_t h = w0 & 0x7FFFFFFFu;
    // These two checks pin byte 3930 inside the compressed stream, at or after its first byte and
    // before its last plus one. If the sample changed, the flip could land elsewhere and prove
    // nothing.
    ASSERT_LE(off + 8 + h, 3930u);
    ASSERT_GT(off + 8 + h + d, 3930u);
    pf::write_file(path("stored.z"), bytes.substr(off + 8 + h, d));
    int status = -1;
    // An uncaught zlib error makes Python exit with a nonzero status, which is all that is
    // compared.
    run("/usr/bin/python3 -c 'import sys,zlib; zlib.decompress(open(sys.argv[1],\"rb\").read())' " +
            shell_quoted(path("stored.z")) + " 2>/dev/null",
        &status);
    EXPECT_EQ(flip, status != 0);

    PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, index);
    const testkit::Raised r = raised([&] { read_all(ps, 4096); });
    EXPECT_EQ(flip ? PFEDIT_err_corrupt : 0, r.code) << r.message;
    PFEDIT_partition_close(ps);
    PFEDIT_close_stream(s);
  }
}

// The table has one entry, so 1 is the first index past it. Once the assertion is passed, the id
// query answers -1 and the open answers null, while the type and key queries raise an error.
TEST_P(PartitionFaults, IndexQueriesOutsideTheTable) {
  pf::PartFile f;
  f.partitions.push_back(pf::kernel_partition(10, 4, "H", "d"));
  const std::string p = write(f);
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  for (int index : {-1, 1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    assertion_texts().clear();
    EXPECT_EQ(-1, PFEDIT_ask_partition_id(s, index));
    EXPECT_EQ(nullptr, PFEDIT_partition_open(s, index));
    EXPECT_EQ(ERROR_code_internal, raised([&] { PFEDIT_ask_partition_type(s, index); }).code);
    EXPECT_EQ(ERROR_code_internal, raised([&] { PFEDIT_ask_partition_key(s, index); }).code);
    if (GetParam() > 0) {
      // Four queries leave four texts: each one asserts exactly once.
      ASSERT_EQ(4u, assertion_texts().size());
      for (const std::string& t : assertion_texts())
        EXPECT_EQ("index >= 0 && index < stream->n_partitions", t);
    } else {
      EXPECT_TRUE(assertion_texts().empty());
    }
  }
  PFEDIT_close_stream(s);
}

INSTANTIATE_TEST_SUITE_P(CheckingLevels, PartitionFaults, ::testing::Values(0, 1));

using AssertionTest = PartFileTest;

// Without a handler, checking turns an index outside the table into the assertion's error.
TEST_F(AssertionTest, IndexAssertionRaisesWithoutAHandler) {
  pf::PartFile f;
  const std::string p = write(f);
  PFEDIT_stream_s* s = PFEDIT_open_part(p.c_str());
  // Checking is switched on only after the part is open, so just the partition open runs under it.
  // The file has no partitions, which puts even index 0 outside the table.
  MACH__checking_level = 1;
  const testkit::Raised r = raised([&] { PFEDIT_partition_open(s, 0); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("Assertion failed: index >= 0 && index < stream->n_partitions"))
      << r.message;
  MACH__checking_level = 0;
  PFEDIT_close_stream(s);
}

}  // namespace
}  // namespace pfedit_test
