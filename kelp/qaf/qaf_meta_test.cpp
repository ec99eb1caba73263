// The "qafmetadata" document: entries set, asked, listed and deleted over hand-written documents,
// checked with xmllint and date; and what a stored document that is not one of ours gives.

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_meta_private.h"
#include "kelp/qaf/qaf_testutil.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/zrxml/zrxml.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

// Drives the four buffer routines over documents written by hand, without any folder or file
// behind them. The fixture wraps each routine so that a test passes text and gets back plain
// strings or vectors, with the status either handed out or required to be 0. Results are checked
// by reading them back through the routines and, for the layout and the times, by xmllint and date
// as judges independent of the code. Some tests change process-wide state, namely the checking
// level, the library path and the trace flag, so later tests rely on it being set again.
constexpr int kNoDocument = 3340000;
// The code that an error raised through ERROR_internal carries when a test catches it.
constexpr int kInternal = 65;

bool have_xmllint() { return testkit::have("/usr/bin/xmllint", "libxml2-utils"); }

// The UTC text of t as date(1) writes it.
std::string utc(int t) {
  // The expected text comes from another program, so a mistake in the clock routines cannot hide
  // by appearing on both sides of the comparison.
  return testkit::run_ok("date -u -d @" + std::to_string(t) + " +%Y-%m-%dT%H:%M:%S");
}

class MetaBuffer : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    ERROR_set_traceback(false);
    // Set for each test anew, because one test points this variable at a directory without the
    // library.
    setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
    ASSERT_FALSE(dir_.name().empty());
  }
  // The library stays bound to the end of the process: unloading it, with its thread-local
  // storage, between tests confuses the leak checker's scan of the threads.

  // The status through *status when asked for, else it must be 0.
  static void report(int s, int* status) {
    // A caller that passes no status expects success, so a failure is reported even by a test that
    // only looks at the text.
    if (status != nullptr) {
      *status = s;
    } else {
      EXPECT_EQ(0, s);
    }
  }
  // The document after setting the given times of folder; status through *status.
  std::string set(const char* data, const char* folder, int flags, int create, int modify,
                  int* status = nullptr) {
    QAF_folder_stats_s stats{flags, nullptr, create, modify, false, false};
    char* text = nullptr;
    // Null data gets length 0 and means a folder without content. An empty string would instead be
    // parsed as a document.
    const int s = QAF__meta_set_in_buffer(data, data ? (int)std::strlen(data) : 0, folder, &stats,
                                          &text);
    report(s, status);
    // A null text becomes "", so tests can check that a failure gave no document by comparing with
    // the empty string.
    std::string out = text != nullptr ? text : "";
    SM_free(text);
    return out;
  }
  std::string remove(const std::string& data, const char* folder, int* status = nullptr) {
    char* text = nullptr;
    const int s = QAF__meta_delete_in_buffer(data.data(), (int)data.size(), folder, &text);
    report(s, status);
    std::string out = text != nullptr ? text : "";
    SM_free(text);
    return out;
  }
  std::vector<std::string> folders(const std::string& data, int* status = nullptr) {
    int n = -1;
    // The count of -1 and the pointer value 1 are impossible results: they show that the routine
    // sets both outputs itself, also when it fails.
    char** names = (char**)1;
    const int s = QAF__meta_folders_in_buffer(data.data(), (int)data.size(), &n, &names);
    report(s, status);
    return qaf_test::take_names(n, names);
  }
  // The record's times as {found, create, modify}.
  std::vector<int> ask(const std::string& data, const char* folder, int* status = nullptr) {
    // A value that is neither null nor a record, so a routine that returned without setting *stats
    // would be noticed at the first use below.
    QAF_folder_stats_s* stats = (QAF_folder_stats_s*)1;
    const int s = QAF__meta_ask_in_buffer(data.data(), (int)data.size(), folder, &stats);
    report(s, status);
    // Covers both a failure and a location without an entry. The two are told apart by status, not
    // by this result.
    if (stats == nullptr) return {0, 0, 0};
    EXPECT_STREQ(folder, stats->location);
    EXPECT_EQ(0, stats->flags);
    EXPECT_FALSE(stats->deletable);
    EXPECT_FALSE(stats->unsaved);
    std::vector<int> out{1, stats->create_time, stats->modify_time};
    QAF_meta_free_stats(stats);
    return out;
  }
  // What xmllint's XPath gives over the document.
  std::string xpath(const std::string& doc, const std::string& expr) {
    // One file serves all queries of a test and is overwritten by each call.
    const std::string file = dir_.path("doc.xml");
    testkit::spit(file, doc);
    return testkit::run_line("/usr/bin/xmllint --xpath " + testkit::shell_quoted(expr) + " " + file +
                        " 2>/dev/null");
  }
  testkit::TempDir dir_{"qafmeta"};
};

TEST_F(MetaBuffer, TheFirstSetMakesADocumentWithOneEntryAndBothTimesInUtc) {
  // Without the tool the test returns early and counts as passed.
  if (!have_xmllint()) return;
  const int t0 = 1000000000, t1 = 1700000123;
  // Flags 3 marks both times as given, and null data stands for a folder that has no document yet.
  const std::string doc = set(nullptr, "images/preview", 3, t0, t1);
  EXPECT_EQ("1", xpath(doc, "count(/folderContents/folderProperties)"));
  EXPECT_EQ("1", xpath(doc, "count(/*)"));
  EXPECT_EQ("images/preview", xpath(doc, "string(/folderContents/folderProperties/@location)"));
  EXPECT_EQ(utc(t0), xpath(doc, "string(/folderContents/folderProperties/createTime)"));
  EXPECT_EQ(utc(t1), xpath(doc, "string(/folderContents/folderProperties/modifyTime)"));
  EXPECT_EQ("2001-09-09T01:46:40", utc(t0));
  // createTime first, each holding its text alone.
  EXPECT_EQ("createTime", xpath(doc, "name(/folderContents/folderProperties/*[1])"));
  // One text node in each of the two time elements, so neither holds layout text besides its time.
  EXPECT_EQ("2", xpath(doc, "count(/folderContents/folderProperties/*/text())"));
  EXPECT_EQ((std::vector<int>{1, t0, t1}), ask(doc, "images/preview"));
}

TEST_F(MetaBuffer, SettingOneTimeLeavesTheOtherAndAnEqualTimeChangesNothing) {
  if (!have_xmllint()) return;
  const std::string first = set(nullptr, "a", 3, 1000, 2000);
  // The create time of 0 is passed but not flagged, so the stored 1000 must survive.
  const std::string second = set(first.c_str(), "a", QAF_STATS_MODIFY_TIME, 0, 5000);
  EXPECT_EQ(utc(1000), xpath(second, "string(//folderProperties/createTime)"));
  EXPECT_EQ(utc(5000), xpath(second, "string(//folderProperties/modifyTime)"));
  // Exactly one node is left in the element, which shows that the old text was removed and not
  // merely followed by the new one.
  EXPECT_EQ("1", xpath(second, "count(//modifyTime/node())"));
  // Setting the stored values again must give the same bytes, so the layout step has to leave its
  // own output unchanged.
  EXPECT_EQ(second, set(second.c_str(), "a", 3, 1000, 5000));
  // A modify time first makes an entry whose elements stand in that order.
  const std::string only = set(second.c_str(), "b", QAF_STATS_MODIFY_TIME, 0, 7000);
  EXPECT_EQ("0", xpath(only, "count(//folderProperties[@location='b']/createTime)"));
  // The create time is added to an entry that already has a modify time, so it comes second.
  // Reading finds the elements by name and is not affected.
  const std::string both = set(only.c_str(), "b", QAF_STATS_CREATE_TIME, 6000, 0);
  EXPECT_EQ("modifyTime createTime",
            xpath(both, "concat(name(//folderProperties[@location='b']/*[1]),' ',"
                        "name(//folderProperties[@location='b']/*[2]))"));
  EXPECT_EQ((std::vector<int>{1, 6000, 7000}), ask(both, "b"));
}

TEST_F(MetaBuffer, EveryEntryIsPrecededByOneLineEndWhateverTheStoredLayout) {
  if (!have_xmllint()) return;
  const char* stored =
      "<?xml version=\"1.0\"?>\r\n<folderContents>\r\n  <folderProperties location=\"a\">\r\n"
      "    <createTime>2001-09-09T01:46:40</createTime>\r\n  </folderProperties>\t \r\n"
      "<!-- kept --><folderProperties location=\"b\"/>  </folderContents>\r\n";
  const std::string doc = set(stored, "c", QAF_STATS_MODIFY_TIME, 0, 42);
  EXPECT_EQ("3", xpath(doc, "count(/folderContents/folderProperties)"));
  // The stored text runs became one "\n" each; the comment stays where it was.
  EXPECT_EQ("1", xpath(doc, "count(/folderContents/comment())"));
  // The four are the line ends before a, after a, before b and before c. The one before b is new,
  // as only a comment stood there, and the one before c was the two blanks at the end of the
  // stored root.
  EXPECT_EQ("4", xpath(doc, "count(/folderContents/text())"));
  EXPECT_EQ("0", xpath(doc, "count(/folderContents/text()[. != '\n'])"));
  EXPECT_EQ("0", xpath(doc, "count(/folderContents/*[not(preceding-sibling::node()[1]"
                            "[self::text()])])"));
  // Text inside an entry is not touched.
  EXPECT_EQ("2", xpath(doc, "count(//folderProperties[@location='a']/text())"));
  // Entry a never had a modifyTime element, so its modify time reads as 0.
  EXPECT_EQ((std::vector<int>{1, 1000000000, 0}), ask(doc, "a"));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), folders(doc));
}

TEST_F(MetaBuffer, TimeTextsReadBackAsUtcWithTheirOffsetApplied) {
  struct Case {
    const char* text;
    int seconds;
  } cases[] = {
      {"2001-09-09T01:46:40", 1000000000},
      {"2001-09-09T03:46:40+02:00", 1000000000},
      {"2001-09-08T20:46:40-05:00", 1000000000},
      {"2001-09-09T01:46:40Z", 1000000000},
      {"1970-01-01T00:00:00", 0},
  };
  for (const Case& c : cases) {
    // The offsets all name one moment: 03:46:40+02:00 is 01:46:40 in UTC, and 20:46:40-05:00 on
    // the 8th is 01:46:40 on the 9th. modifyTime stands first on purpose, as the order must not
    // matter.
    const std::string doc = std::string("<folderContents><folderProperties location=\"x\">") +
                            "<modifyTime>" + c.text + "</modifyTime><createTime>" + c.text +
                            "</createTime></folderProperties></folderContents>";
    EXPECT_EQ((std::vector<int>{1, c.seconds, c.seconds}), ask(doc, "x")) << c.text;
  }
}

TEST_F(MetaBuffer, AMissingTimeGivesZeroAndAnUnconvertibleOneIsAnInternalError) {
  // Three ways to lack a create time: no element, an empty element, and one that holds only a
  // comment. Each must give 0 while the modify time still reads.
  const std::string missing[] = {
      "<folderContents><folderProperties location=\"x\"><modifyTime>2001-09-09T01:46:40"
      "</modifyTime></folderProperties></folderContents>",
      "<folderContents><folderProperties location=\"x\"><createTime/><modifyTime>"
      "2001-09-09T01:46:40</modifyTime></folderProperties></folderContents>",
      "<folderContents><folderProperties location=\"x\"><createTime><!-- none --></createTime>"
      "<modifyTime>2001-09-09T01:46:40</modifyTime></folderProperties></folderContents>",
  };
  for (const std::string& doc : missing)
    EXPECT_EQ((std::vector<int>{1, 0, 1000000000}), ask(doc, "x")) << doc;
  // Only the entry with exactly this location answers; none is no error.
  EXPECT_EQ((std::vector<int>{0, 0, 0}), ask(missing[0], "X"));
  // Neither another letter case nor a trailing slash is forgiven when asking, although deletion
  // ignores the slash.
  EXPECT_EQ((std::vector<int>{0, 0, 0}), ask(missing[0], "x/"));

  // Both levels are tried because the check on a stored time does not depend on the checking
  // level, unlike the check on a time being written.
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    const char* bad =
        "<folderContents><folderProperties location=\"x\"><createTime>yesterday</createTime>"
        "</folderProperties></folderContents>";
    std::string message;
    EXPECT_EQ(kInternal, testkit::raised_quietly([&] { ask(bad, "x"); }, &message)) << level;
    EXPECT_NE(std::string::npos, message.find("Failed to get a valid create time: time yesterday"))
        << message;
  }
  // The level is global to the process, so it is put back for the tests that follow.
  MACH__checking_level = 0;
}

// A time that the int seconds cannot hold is no time either: it is refused as a text that does
// not convert, not read as 1970; the ends of the range still read.
TEST_F(MetaBuffer, ATimeOutsideTheIntRangeIsAnInternalErrorForEitherTime) {
  const auto doc = [](const char* element, const char* text) {
    return std::string("<folderContents><folderProperties location=\"x\"><") + element + ">" +
           text + "</" + element + "></folderProperties></folderContents>";
  };
  // The limits are tried from both sides: 2038-01-19T03:14:07 is INT_MAX and reads, one second
  // later does not. 1900 lies about 2.2 billion seconds before 1970, below the int minimum. The
  // epoch itself is a true 0 and must not be refused.
  struct Case {
    const char* element;
    const char* text;
    std::vector<int> read;  // empty: the internal error
  } cases[] = {
      {"createTime", "2100-01-01T00:00:00", {}},
      {"modifyTime", "2100-01-01T00:00:00", {}},
      {"createTime", "1900-01-01T00:00:00", {}},
      {"modifyTime", "2038-01-19T03:14:08", {}},
      {"createTime", "1970-01-01T00:00:00", {1, 0, 0}},
      {"modifyTime", "2038-01-19T03:14:07", {1, 0, INT_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + c.text);
    const std::string d = doc(c.element, c.text);
    if (!c.read.empty()) {
      EXPECT_EQ(c.read, ask(d, "x"));
      continue;
    }
    std::string message;
    EXPECT_EQ(kInternal, testkit::raised_quietly([&] { ask(d, "x"); }, &message));
    // The message names which of the two times was bad, so the same text is tried in either
    // element.
    const std::string what = std::string(c.element) == "createTime" ? "create" : "modify";
    EXPECT_NE(std::string::npos,
              message.find("Failed to get a valid " + what + " time: time " + c.text))
        << message;
  }
}

TEST_F(MetaBuffer, ADocumentThatIsNotOursIsAStatusAtEveryLevelAndNothingIsWritten) {
  struct Case {
    // In turn: a root that is not closed, plain text, a well-formed document with another root,
    // one with no element at all, and a root with a default namespace, which is accepted because
    // its name is still folderContents.
    const char* data;
    int status;  // -1: the parser's own, non-zero
  } cases[] = {
      {"<folderContents><folderProperties location=\"x\"/>", -1},
      {"not xml at all", -1},
      {"<other><folderProperties location=\"x\"/></other>", kNoDocument},
      {"<?xml version=\"1.0\"?><!-- nothing -->", -1},
      {"<folderContents xmlns=\"urn:x\"><folderProperties location=\"x\"/></folderContents>", 0},
  };
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    for (const Case& c : cases) {
      const std::string data = c.data;
      int s_set = 0, s_delete = 0, s_ask = 0, s_list = 0;
      const std::string after_set = set(c.data, "x", 3, 1, 2, &s_set);
      const std::string after_delete = remove(data, "x", &s_delete);
      ask(data, "x", &s_ask);
      folders(data, &s_list);
      // All four operations parse in the same way, so they must agree on the status for the same
      // data.
      for (int s : {s_set, s_delete, s_ask, s_list}) {
        if (c.status == -1) {
          EXPECT_NE(0, s) << c.data;
        } else {
          EXPECT_EQ(c.status, s) << c.data;
        }
      }
      // A refused document must give no text at all, since a caller writes whatever text it gets
      // with status 0.
      if (c.status != 0) {
        EXPECT_EQ("", after_set) << c.data;
        EXPECT_EQ("", after_delete) << c.data;
      }
    }
  }
  MACH__checking_level = 0;
  // An empty stream is no document either.
  int s = 0;
  // The pointer is not null although the length is 0, so this reaches the parser and fails. Only
  // null data starts a new document.
  folders("", &s);
  EXPECT_NE(0, s);
}

TEST_F(MetaBuffer, DeleteTakesTheLocationAndWhatLiesBeneathItByWholeComponents) {
  const std::vector<std::string> all = {"images/preview",     "images/pre",
                                        "images/drawings/s1", "images/drawings/s2",
                                        "images/drawingsX",   "images"};
  std::string doc;
  // The first round passes null and so creates the document. Each later round adds one entry to
  // the text of the round before, which fixes the order the list is compared in.
  for (const std::string& location : all)
    doc = set(doc.empty() ? nullptr : doc.c_str(), location.c_str(), 3, 10, 20);
  struct Case {
    const char* folder;
    std::vector<std::string> left;
  } cases[] = {
      {"images/pre", {"images/preview", "images/drawings/s1", "images/drawings/s2",
                      "images/drawingsX", "images"}},
      {"images/drawings/", {"images/preview", "images/pre", "images/drawingsX", "images"}},
      {"images/drawings", {"images/preview", "images/pre", "images/drawingsX", "images"}},
      {"images/drawings/s1", {"images/preview", "images/pre", "images/drawings/s2",
                              "images/drawingsX", "images"}},
      {"images", {}},
      {"image", all},
      {"images/preview/x", all},
  };
  // Each deletion starts from the same full document, because remove returns a new text and leaves
  // doc as it was. "image" removes nothing, being only part of a component, and "images/preview/x"
  // does not take the location above it.
  for (const Case& c : cases) EXPECT_EQ(c.left, folders(remove(doc, c.folder))) << c.folder;
}

TEST_F(MetaBuffer, ListingIgnoresWhatIsNoFolderEntry) {
  const std::string doc =
      "<folderContents>text<?pi x?><folderProperties location=\"b\"/><!-- c -->"
      "<folderProperties/><anything location=\"a\"/><![CDATA[<folderProperties "
      "location=\"z\"/>]]><folderProperties location=\"\"/></folderContents>";
  // Text, instructions, comments, an element without a location and the markup inside CDATA are
  // passed over. An element of another name counts if it has a location, and so does an empty
  // location.
  EXPECT_EQ((std::vector<std::string>{"b", "a", ""}), folders(doc));
  EXPECT_TRUE(folders("<folderContents/>").empty());
}

TEST_F(MetaBuffer, OutsideContentIsNeverRead) {
  const std::string secret = dir_.path("secret");
  testkit::spit(secret, "SECRET");
  const std::string doc = "<!DOCTYPE folderContents [<!ENTITY x SYSTEM \"file://" + secret +
                          "\">]><folderContents><folderProperties location=\"a&x;\"/>"
                          "<folderProperties location=\"b\">&x;</folderProperties>"
                          "</folderContents>";
  int s = 0;
  // The status is collected but not checked: the parser may refuse the document or accept it. What
  // matters is that the file's content turns up neither in the names nor in the rewritten text.
  const std::vector<std::string> names = folders(doc, &s);
  for (const std::string& n : names) EXPECT_EQ(std::string::npos, n.find("SECRET")) << n;
  const std::string after = set(doc.c_str(), "c", 1, 5, 0, &s);
  EXPECT_EQ(std::string::npos, after.find("SECRET"));
}

TEST_F(MetaBuffer, TimesThatDoNotRoundTripAreInternalErrorsWhenChecking) {
  // A negative count has no date; unchecked, the write goes on with what the clock made of it.
  MACH__checking_level = 1;
  std::string message;
  // The time is printed as unsigned, so -5 appears in the message as 4294967296 - 5 = 4294967291.
  EXPECT_EQ(kInternal, testkit::raised_quietly([&] { set(nullptr, "x", 1, -5, 0); }, &message));
  EXPECT_NE(std::string::npos, message.find("Failed to get valid time for QAF: time 4294967291"))
      << message;
  MACH__checking_level = 0;
  // Starts at a value that is not success, so the check below proves that the status was really
  // set.
  int s = -1;
  set(nullptr, "x", 1, -5, 0, &s);
  EXPECT_EQ(0, s);
}

TEST_F(MetaBuffer, AnUnboundLibraryIsProblemsLoading) {
  // The path now leads to an empty directory, and the library bound by earlier tests must be
  // released first: only then does the next call try to load it and fail.
  setenv("ZRII_LIB_PATH", dir_.name().c_str(), 1);
  QAF_exit_zrxml();
  int s = 0;
  EXPECT_EQ("", set(nullptr, "x", 3, 1, 2, &s));
  EXPECT_EQ(3315004, s);
  folders("<folderContents/>", &s);
  EXPECT_EQ(3315004, s);
  EXPECT_NE(0, QAF_init_zrxml());
}

TEST_F(MetaBuffer, TheTraceShowsTheDocumentBeforeAndAfterTheLayout) {
  MACH__checking_level = 1;
  RDEBUG_init_module();
  RDEBUG_register_token("qaf");
  // The trace appears only while this flag is on. It is turned off again below, before the checks,
  // so that later tests stay quiet.
  RDEBUG_set_flag("qaf", RDEBUG_ON);
  testing::internal::CaptureStdout();
  set("<folderContents>  <folderProperties location=\"a\"/><?pi data?></folderContents>", "a",
      2, 0, 7);
  int s = 0;
  // A root of another name, used to make parse_stream trace its error code.
  folders("<other/>", &s);
  const std::string out = testing::internal::GetCapturedStdout();
  RDEBUG_set_flag("qaf", RDEBUG_OFF);
  MACH__checking_level = 0;
  const std::string log = testkit::stream_text(log_);
  // The document node is depth 0, so the root element is at depth 1 and its children, the
  // instruction among them, at depth 2. Every line is looked for in both places a trace goes to:
  // standard output and the log.
  for (const char* line :
       {"+++before adding new lines\n", "+++after adding new lines\n",
        "DEPTH 1. XERCES_DOM_ELEMENT_NODE\n", "DEPTH 2. XERCES_DOM_PROCESSING_INSTRUCTION_NODE\n",
        "\tattribute 'location' = 'a'\n", "QAF_meta: parse_stream returned error code 3340000\n"}) {
    EXPECT_NE(std::string::npos, out.find(line)) << line;
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  }
}

}  // namespace
