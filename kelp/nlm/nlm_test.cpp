/*
 * Tests of how user-visible texts are translated: loading language files, looking texts up through
 * the string, counted-line and nat101 entry points, reporting the ones not found, and logging how
 * often entries were used. Most tests load a small data file through the fixture, set
 * MACH__checking_level themselves and compare the result with a table. The level matters
 * throughout: at 0 an untranslated text comes back unmarked, while at 1, once a file is loaded, it
 * gains a leading "#" and may be reported. Loaded files, debug values and the session code set are
 * shared state, so the order of loads and settings within a test is part of what it checks.
 */
#include "kelp/nlm/nlm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/nat/nat_test_support.h"
#include "kelp/nlm/nlm_private.h"
#include "kelp/sm/sm.h"
#include "kelp/text/text.h"
#include "kelp/text/text_private.h"
#include "kelp/uistubs/uistubs.h"
#include "testkit/kelp_test.h"

namespace {

using nat_test::data_file;

// Clears the settings that steer loading, reporting and the hits log, so that values inherited
// from the shell cannot change what a test sees. Tests set them again where they need them.
class Nlm : public nat_test::NatTest {
 protected:
  void SetUp() override {
    // The variables go before the base set-up runs, so nothing it starts can read an inherited
    // value.
    for (const char* name :
         {"ZRII_LANGUAGE", "ZRII_LANGUAGE_FILE", "ZRII_NLM_DETECT", "ZRII_NLMHITS"})
      unsetenv(name);
    NatTest::SetUp();
  }
  void TearDown() override {
    // The hits log runs again at exit: leave it nothing to write.
    unsetenv("ZRII_NLMHITS");
    NatTest::TearDown();
  }
  // Insists on status 0, so a file that is already loaded (status 1) fails here too. An ASSERT in
  // a helper leaves only the helper: the test itself carries on after a failure.
  void load(const char* leaf) { ASSERT_EQ(0, NLM_load_translation_file(data_file(leaf).c_str())); }
  // Google Test allows one capture of standard output at a time, so f must not call stdout_of
  // itself.
  std::string stdout_of(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

// The length is the full size of s although the copy stops at the room in text. Callers keep to
// 132 characters and set a longer length by hand when they want to test one.
LINE line(const std::string& s) {
  LINE l{};
  l.length = uint32_t(s.size());
  std::memcpy(l.text, s.data(), s.size() < sizeof l.text ? s.size() : sizeof l.text);
  return l;
}

// Goes by the counted length alone, so a wrong length shows up as a wrong string even if the
// characters are right.
std::string text_of(const LINE& l) { return std::string(l.text, l.length); }

// The prefix is "##" and two digits: "##12" leaves an empty text, while "##1" and "##ab" stay
// whole. With no file loaded, level 1 adds no "#" either.
TEST_F(Nlm, WithoutAFileOnlyTheNumberPrefixGoes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"##12word", "word"}, {"##1", "##1"}, {"##ab", "##ab"},      {"##12", ""},
               {"word", "word"},     {"", ""},       {"#12word", "#12word"}};
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    for (const auto& c : cases) {
      // Starts as true so that the check below proves the call wrote it.
      bool found = true;
      EXPECT_STREQ(c.out, NLM_translate_string(c.in, &found)) << c.in;
      EXPECT_FALSE(found);
      EXPECT_STREQ(c.out, nat110(c.in));
    }
  }
  EXPECT_EQ(nullptr, NLM_translate_string(nullptr, nullptr));
  C_LINE name;
  nat004(&name);
  EXPECT_EQ(7u, name.length);
  EXPECT_EQ("ENGLISH", text_of(name));
}

TEST_F(Nlm, LoadingTwiceAddsNothingAndFailuresLeaveNothing) {
  // (A failed open of the file interface keeps a block of its own: counted before.)
  EXPECT_EQ(-1, NLM_load_translation_file(data_file("absent.lng").c_str()));
  const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
  const struct {
    const char* leaf;
    int status;
  } failures[] = {{"bad_type.lng", -38},
                  {"bad_version_5.lng", -38},
                  {"bad_old_v5.lng", -38},
                  {"bad_no_final_nul.lng", -38},
                  {"bad_offset_at_size.lng", -38}};
  // A file refused while it is being built must give back everything it took: the block count has
  // to return to the baseline after each failure, not just at the end.
  for (const auto& f : failures) {
    EXPECT_EQ(f.status, NLM_load_translation_file(data_file(f.leaf).c_str())) << f.leaf;
    EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area)) << f.leaf;
  }
  EXPECT_EQ(nullptr, NLM__ask_loaded_files());
  EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area));
  EXPECT_EQ(-121, NLM_load_translation_file(nullptr));

  load("fr_le_v3.lng");
  // A path that is already loaded is answered with 1 and adds no record, so the two different
  // files leave a list of exactly two.
  EXPECT_EQ(1, NLM_load_translation_file(data_file("fr_le_v3.lng").c_str()));
  load("fr_old_v3.lng");
  ASSERT_NE(nullptr, NLM__ask_loaded_files());
  ASSERT_NE(nullptr, NLM__ask_loaded_files()->next);
  EXPECT_EQ(nullptr, NLM__ask_loaded_files()->next->next);
  // The first file loaded names the language.
  C_LINE name;
  // The second file calls its language "ANCIEN", as a later test shows, so "FRANCAIS" can only
  // come from the first.
  nat004(&name);
  EXPECT_EQ("FRANCAIS", text_of(name));
}

TEST_F(Nlm, LanguageNameOfTwentyCharacters) {
  load("fr_le_v1.lng");
  C_LINE name;
  nat004(&name);
  EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", text_of(name));
}

// "##12OK" is not found although "OK" is in the file: the word left after the prefix is dropped is
// not looked up on its own. The empty text is never marked, even at level 1.
TEST_F(Nlm, LookupsAtBothCheckingLevels) {
  load("fr_le_v3.lng");
  const struct {
    const char* in;
    const char* level0;
    const char* level1;
    bool found;
  } cases[] = {
      {"OK", "Valider", "Valider", true},
      {"OK  \t", "Valider", "Valider", true},  // trailing white space is not looked up
      {"OK\n", "OK\n", "#OK\n", false},        // a line end stays in the key
      {"Missing", "Missing", "#Missing", false},
      {"##12Missing", "Missing", "#Missing", false},
      {"##12OK", "OK", "#OK", false},
      {"", "", "", false},
  };
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    for (const auto& c : cases) {
      // Starts as the opposite of the expected answer, so a call that leaves it alone fails.
      bool found = !c.found;
      EXPECT_STREQ(level == 0 ? c.level0 : c.level1, NLM_translate_string(c.in, &found)) << c.in;
      EXPECT_EQ(c.found, found) << c.in;
    }
  }
  MACH__checking_level = 0;
  const char* missing = "Missing";
  // Compares addresses, not characters: at level 0 a missing text is handed back as the caller's
  // own pointer, without a copy.
  EXPECT_EQ(missing, NLM_translate_string(missing, nullptr)) << "the text itself";
}

// Checking level 1 and a missing text are not enough for a report. The loaded file must also count
// as a test translation, which is judged by what it gives for "OK".
TEST_F(Nlm, TestTranslationIsDetectedThroughOk) {
  MACH__checking_level = 1;
  load("fr_le_v3.lng");  // "OK" is "Valider": no test translation, no reports
  EXPECT_EQ("", stdout_of([] { NLM_translate_string("Missing", nullptr); }));
  EXPECT_EQ(std::string::npos, log_text().find("NLM FAILURE"));
}

TEST_F(Nlm, ReportsGoToEverySinkThatIsOn) {
  MACH__checking_level = 1;
  load("test_le_v3.lng");
  // Static because the callback is registered as a plain function, so the lambda cannot capture a
  // local.
  static std::string listed;
  listUIprintf_register([](const char* format, va_list args) {
    char buf[256];
    std::vsnprintf(buf, sizeof buf, format, args);
    listed += buf;
  });
  // Defaults: log and standard output.
  EXPECT_EQ("NLM FAILURE: \"Missing\"\n", stdout_of([] {
              // The trailing blanks stay in the returned text, while the report names the text
              // without them.
              EXPECT_STREQ("#Missing  ", NLM_translate_string("Missing  ", nullptr));
            }));
  EXPECT_NE(std::string::npos, log_text().find("NLM FAILURE: \"Missing\"\n"));
  int notes_before = 0;
  ERROR_ask_statistics(&notes_before, nullptr, nullptr);
  // Swaps the two default sinks for the two others, so each is seen both on and off.
  NLM_set_debug_value(NLM_debug_syslog, false);
  NLM_set_debug_value(NLM_debug_term, false);
  NLM_set_debug_value(NLM_debug_note, true);
  NLM_set_debug_value(NLM_debug_listing, true);
  EXPECT_EQ("", stdout_of([] { NLM_translate_string("Other", nullptr); }));
  EXPECT_EQ("NLM FAILURE: \"Other\"\n", listed);
  int notes = 0;
  ERROR_ask_statistics(&notes, nullptr, nullptr);
  EXPECT_EQ(notes_before + 1, notes);
  // With the syslog sink off, the text is still expected in the log while the note sink is on.
  EXPECT_NE(std::string::npos, log_text().find("NLM FAILURE: \"Other\""));
  // Reporting off altogether.
  NLM_set_debug_value(NLM_debug_report, false);
  // The note and listing sinks are still on here, so silence shows that the report switch
  // overrules them.
  listed.clear();
  NLM_translate_string("Third", nullptr);
  EXPECT_EQ("", listed);
  // The callback would otherwise stay registered for the tests that follow.
  listUIprintf_register(nullptr);
}

// Every text of the exception list, distinct and not empty, goes unreported where a text
// outside it is reported; so do marked texts and counted lines holding "*".
TEST_F(Nlm, ExceptionsAndMarkedTextsAreNeverReported) {
  MACH__checking_level = 1;
  load("test_le_v3.lng");
  int count = 0;
  const char* const* exceptions = NLM__ask_exceptions(&count);
  // Pins the size of the list: adding or removing an exception means changing this number too.
  EXPECT_EQ(24, count);
  std::set<std::string> seen;
  for (int i = 0; i < count; ++i) {
    ASSERT_NE(nullptr, exceptions[i]) << i;
    EXPECT_NE('\0', exceptions[i][0]) << i;
    // The set refuses a text it already holds, so a duplicate in the list fails here.
    EXPECT_TRUE(seen.insert(exceptions[i]).second) << exceptions[i];
  }
  // One capture covers all the calls, so a single stray report from any of them makes the output
  // non-empty.
  const std::string out = stdout_of([&] {
    for (int i = 0; i < count; ++i) NLM_translate_string(exceptions[i], nullptr);
    NLM_translate_string("#marked", nullptr);
    LINE in = line("A*B"), out_line;
    EXPECT_EQ(0, nat111(&in, &out_line));
    EXPECT_EQ("A*B", text_of(out_line));
  });
  EXPECT_EQ("", out);
  EXPECT_EQ(std::string::npos, log_text().find("NLM FAILURE"));
  // The same setting reports a text outside the list.
  EXPECT_EQ("NLM FAILURE: \"Missing\"\n",
            stdout_of([] { NLM_translate_string("Missing", nullptr); }));
}

// Texts of the exception list as users know them, blanks included.
TEST_F(Nlm, KnownExceptions) {
  MACH__checking_level = 1;
  load("test_le_v3.lng");
  EXPECT_EQ("", stdout_of([] {
              for (const char* text : {"TFR-ISO", "L9", "Dark-Red", "Calvermoore V12.0", " -"})
                NLM_translate_string(text, nullptr);
            }));
  // Near misses are reported.
  EXPECT_EQ("NLM FAILURE: \"Dark-red\"\nNLM FAILURE: \"L3\"\n", stdout_of([] {
              // The match is exact, including case: "Dark-Red" is exempt and "Dark-red" is not,
              // just as "L9" is and "L3" is not.
              for (const char* text : {"Dark-red", "L3"}) NLM_translate_string(text, nullptr);
            }));
}

TEST_F(Nlm, DebugValuesOnlyUnderChecking) {
  MACH__checking_level = 0;
  // This setting must be dropped, not stored for later: the defaults checked below at level 1
  // still have the note sink off.
  NLM_set_debug_value(NLM_debug_note, true);
  for (int which = 0; which <= 6; ++which) EXPECT_FALSE(NLM_ask_debug_value(which));
  MACH__checking_level = 1;
  // Indexed by the debug value's number. Values 1 to 3 start on, 4 and 5 start off, and 0 and 6
  // lie outside the range and read as false.
  const bool defaults[] = {false, true, true, true, false, false, false};
  for (int which = 0; which <= 6; ++which)
    EXPECT_EQ(defaults[which], NLM_ask_debug_value(which)) << which;
}

// A recognised sink name turns on that sink and turns the others off; "off" stops the reports but
// leaves the sinks as they were. Names are matched with their case, so "term" changes nothing.
TEST_F(Nlm, DetectSettingChoosesTheSinks) {
  const struct {
    const char* value;
    bool report, syslog, term, listing;
  } cases[] = {{"off", false, true, true, false},
               {"SYSLOG", true, true, false, false},
               {"TERM", true, false, true, false},
               {"INFO_WIN", true, false, false, true},
               {"term", true, true, true, false}};
  for (const auto& c : cases) {
    // Each case starts from the defaults.
    for (int which = 1; which <= 5; ++which) {
      // Has to be 1 before the values are set, because at level 0 setting them has no effect.
      MACH__checking_level = 1;
      NLM_set_debug_value(which, which <= 3);
    }
    setenv("ZRII_NLM_DETECT", c.value, 1);
    // The first start runs at level 0 and must ignore the variable, so even "off" leaves reporting
    // on. The second start, at level 1, applies it.
    MACH__checking_level = 0;
    nat000("x");
    MACH__checking_level = 1;
    EXPECT_TRUE(NLM_ask_debug_value(NLM_debug_report)) << "ignored at level 0: " << c.value;
    nat000("x");
    EXPECT_EQ(c.report, NLM_ask_debug_value(NLM_debug_report)) << c.value;
    EXPECT_EQ(c.syslog, NLM_ask_debug_value(NLM_debug_syslog)) << c.value;
    EXPECT_EQ(c.term, NLM_ask_debug_value(NLM_debug_term)) << c.value;
    EXPECT_EQ(c.listing, NLM_ask_debug_value(NLM_debug_listing)) << c.value;
    EXPECT_FALSE(NLM_ask_debug_value(NLM_debug_note));
  }
  EXPECT_EQ(nullptr, NLM__ask_loaded_files()) << "nothing named, nothing loaded";
}

// Covers both ways a start finds its file: the type name inside the ZRII_LANGUAGE directory, and
// the full path in ZRII_LANGUAGE_FILE.
TEST_F(Nlm, StartLoadsTheFileOfTheEnvironment) {
  setenv("ZRII_LANGUAGE", nat_test::data_dir().c_str(), 1);
  nat000("fr_old_v3");  // the type's extension is added
  C_LINE name;
  nat004(&name);
  EXPECT_EQ("ANCIEN", text_of(name));
  // ZRII_LANGUAGE_FILE comes first.
  setenv("ZRII_LANGUAGE_FILE", data_file("fr_le_v1.lng").c_str(), 1);
  // The argument is the same as before, so had it been used again the file would already be loaded
  // and there would be no second record.
  nat000("fr_old_v3");
  ASSERT_NE(nullptr, NLM__ask_loaded_files()->next);
  EXPECT_EQ(data_file("fr_le_v1.lng"), NLM__ask_loaded_files()->next->path);
}

// nat111 answers 1 for a translated line and 0 otherwise. With a file loaded, the number prefix of
// an unknown text survives at level 0 ("##12Gone") but gives way to the mark at level 1 ("#Gone");
// with no file loaded it is dropped.
TEST_F(Nlm, CountedLinesThroughNat111) {
  const struct {
    const char* in;
    int level;
    int result;
    const char* out;
  } cases[] = {
      {"OK", 0, 1, "Valider"},       {"OK", 1, 1, "Valider"},        {"Missing", 0, 0, "Missing"},
      {"Missing", 1, 0, "#Missing"}, {"##12Gone", 0, 0, "##12Gone"}, {"##12Gone", 1, 0, "#Gone"},
      {"A*B", 1, 0, "A*B"},
  };
  LINE in = line("##12word"), out;
  EXPECT_EQ(0, nat111(&in, &out));
  EXPECT_EQ("word", text_of(out)) << "no file loaded";
  load("fr_le_v3.lng");
  for (const auto& c : cases) {
    MACH__checking_level = c.level;
    in = line(c.in);
    EXPECT_EQ(c.result, nat111(&in, &out)) << c.in;
    EXPECT_EQ(c.out, text_of(out)) << c.in << " at level " << c.level;
  }
  // A length past the line's room is taken as 132; "#" and the text are cut to 132.
  MACH__checking_level = 1;
  in = line(std::string(132, 'z'));
  in.length = 5000;
  EXPECT_EQ(0, nat111(&in, &out));
  EXPECT_EQ(132u, out.length);
  EXPECT_EQ("#" + std::string(131, 'z'), text_of(out));
  // In and out may be the same line.
  in = line("OK");
  // The input must be read before the output is written, or the key would be overwritten during
  // its own lookup.
  EXPECT_EQ(1, nat111(&in, &in));
  EXPECT_EQ("Valider", text_of(in));
}

// One call of nat101: length characters of text from start, with at most maximum written.
// call_nat101 does not read level, so the caller sets MACH__checking_level first. A null out means
// the caller checks the result itself.
struct Nat101Case {
  const char* text;
  int start, length, maximum, level;
  const char* out;
};

// Fills the buffer with "!" and requires every byte from the returned length on to be untouched,
// so an overrun is caught even when the returned text is right.
std::string call_nat101(const Nat101Case& c) {
  char out[200];
  std::memset(out, '!', sizeof out);
  int length = -7;
  nat101(c.text, &c.start, &c.length, &c.maximum, out, &length);
  // Never past the maximum, nor past 132.
  const int max = c.maximum < 0 ? 0 : c.maximum > 132 ? 132 : c.maximum;
  EXPECT_LE(length, max);
  for (int i = length; i < 200; ++i)
    if (out[i] != '!') {
      ADD_FAILURE() << "written past the result at " << i;
      break;
    }
  // A negative length is turned into 0, since as a size_t it would ask for an enormous string.
  return std::string(out, size_t(length < 0 ? 0 : length));
}

// The mark counts towards the maximum: "Missing" cut to 5 gives "#Miss", the "#" and four letters.
// A negative start is taken as 0, a negative length as an empty text (which still gets its "#" at
// level 1), and a negative maximum leaves no room at all.
TEST_F(Nlm, Nat101CutsToTheMaximum) {
  const std::string z300(300, 'z');
  EXPECT_EQ("word", call_nat101({"##12word", 0, 8, 132, 1, nullptr})) << "no file loaded";
  EXPECT_EQ("Mis", call_nat101({"Missing", 0, 7, 3, 1, nullptr})) << "no file loaded";
  load("fr_le_v3.lng");
  const Nat101Case cases[] = {
      {"Missing", 0, 7, 5, 1, "#Miss"},
      {"Missing", 0, 7, 10, 1, "#Missing"},  // n + 1 characters
      {"Missing", 0, 7, 7, 1, "#Missin"},
      {"Missing", 0, 7, 5, 0, "Missi"},
      {"Missing", 0, 7, 10, 0, "Missing"},
      {"xxOK", 2, 2, 132, 0, "Valider"},
      {"xxOK", 2, 2, 3, 1, "Val"},
      {"OK", -5, 2, 132, 0, "Valider"},
      {"OK", 0, -3, 132, 1, "#"},
      {"OK", 0, 2, -1, 1, ""},
      {z300.c_str(), 0, 300, 500, 0, nullptr},
  };
  for (const auto& c : cases) {
    MACH__checking_level = c.level;
    // The 300-character text asks for up to 500 but must stop at the 132 characters of a line.
    if (c.out == nullptr) {
      EXPECT_EQ(std::string(132, 'z'), call_nat101(c));
      continue;
    }
    EXPECT_EQ(c.out, call_nat101(c)) << c.text << " max " << c.maximum << " level " << c.level;
  }
}

// Word, "-", word: the parts are looked up when the whole is not there.
TEST_F(Nlm, Nat101JoinsTranslatedParts) {
  // One translated part is enough to keep the "#" away, as in "Open-Thing" at level 1. Only when
  // neither part is known is the whole text marked, as in "#Thing-Stuff".
  load("fr_le_v3.lng");
  const struct {
    const char* text;
    const char* level0;
    const char* level1;
  } cases[] = {
      {"Open-File", "Ouvrir-Fichier", "Ouvrir-Fichier"},
      {"Open- File", "Ouvrir-Fichier", "Ouvrir-Fichier"},  // the blank goes with a translation
      {"Open- Thing", "Ouvrir- Thing", "Ouvrir- Thing"},   // and stays without one
      {"Open-Thing", "Ouvrir-Thing", "Ouvrir-Thing"},
      {"Thing-File", "Thing-Fichier", "Thing-Fichier"},
      {"Thing-Stuff", "Thing-Stuff", "#Thing-Stuff"},
      {"Open-", "Ouvrir-", "Ouvrir-"},
  };
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    for (const auto& c : cases) {
      const int length = int(std::strlen(c.text));
      EXPECT_EQ(level == 0 ? c.level0 : c.level1,
                call_nat101({c.text, 0, length, 132, level, nullptr}))
          << c.text << " level " << level;
    }
  }
  MACH__checking_level = 0;
  LINE in = line("Open-File"), out;
  // The counted-line form joins parts in the same way, and takes a length past the room, such as
  // 900, as 132.
  nat100(&in, &out);
  EXPECT_EQ("Ouvrir-Fichier", text_of(out));
  in = line(std::string(132, 'q'));
  in.length = 900;
  nat100(&in, &out);
  EXPECT_EQ(std::string(132, 'q'), text_of(out));
}

// The four hits-log modes against Python's own formatting of the same counts.
TEST_F(Nlm, HitsLogModes) {
  if (!nat_test::have("/usr/bin/python3", "python3")) return;
  load("fr_le_v3.lng");
  // The three counts differ widely, which fixes the order of the log (highest count first) and
  // fills its six-character column. "Save" translates to itself, so its translation is left out,
  // and "Missing" has no entry to count.
  for (int i = 0; i < 3; ++i) nat110("OK");
  for (int i = 0; i < 12345; ++i) nat110("File");
  nat110("Save");
  nat110("Missing");
  setenv("ZRII_LANGUAGE", dir_.c_str(), 1);
  const char* script =
      "hits = [(12345, 'File', 'Fichier'), (3, 'OK', 'Valider'), (1, 'Save', 'Save')]\n"
      "import sys\n"
      "mode = sys.argv[1]\n"
      "for n, s, t in hits:\n"
      "    if mode == 'FILE': print(\"'%s'\" % s)\n"
      "    if mode == 'TRANS': print(\"'%s' = '%s'\" % (s, t) if s != t else \"'%s'\" % s)\n"
      "    if mode == 'COUNT': print(\"%6d '%s'\" % (n, s))\n"
      "    if mode == 'ALL': print(\"%6d '%s' = '%s'\" % (n, s, t) if s != t else \"%6d '%s'\" % "
      "(n, s))\n";
  const std::string script_file = path("hits.py");
  FILE* f = std::fopen(script_file.c_str(), "w");
  std::fputs(script, f);
  std::fclose(f);
  for (const char* mode : {"FILE", "TRANS", "COUNT", "ALL"}) {
    setenv("ZRII_NLMHITS", mode, 1);
    // Each run must replace the log of the mode before it, because the whole file is compared.
    nat060();
    const std::string expected = nat_test::run("/usr/bin/python3 '" + script_file + "' " + mode);
    EXPECT_EQ(expected, nat_test::slurp(path("zrii.hits"))) << mode;
  }
  // Removed so that the listing at the end can only find a log written by the two runs below.
  std::remove(path("zrii.hits").c_str());
  // Not one of the four modes, so no log may be written.
  setenv("ZRII_NLMHITS", "COUNTS", 1);
  nat060();
  setenv("ZRII_NLMHITS", "COUNT", 1);
  // Builds a directory path of 258 characters (dir_, a slash and the filling), for which no log
  // may appear in dir_ either.
  setenv("ZRII_LANGUAGE", (dir_ + "/" + std::string(257 - dir_.size(), 'd')).c_str(), 1);
  nat060();
  EXPECT_EQ("", nat_test::run("ls '" + dir_ + "' | grep zrii"));
}

// A version-4 file under an ISO 8859-1 session: translations as iconv gives them, "#" for one
// that has no form there.
TEST_F(Nlm, VersionFourTextsInTheSessionCodeSet) {
  if (!nat_test::have("/usr/bin/iconv", "libc-bin")) return;
  setenv("LC_ALL", "C", 1);
  TEXT_init_module();
  // Set directly after the module has initialised, so the test does not depend on an ISO 8859-1
  // locale being installed.
  TEXT__session_codeset = TEXT_CODESET_LATIN1_8;
  load("utf8_be_v4.lng");
  const std::string expected =
      nat_test::run("printf 'R\\303\\251sum\\303\\251' | /usr/bin/iconv -f UTF-8 -t ISO-8859-1");
  // Six characters at one byte each, where UTF-8 needs eight. A failed iconv run would give an
  // empty string and stop the test here.
  ASSERT_EQ(6u, expected.size());
  EXPECT_EQ(expected, NLM_translate_string("Resume", nullptr));
  // The first use converts the stored text in place; converting it again would take ISO 8859-1
  // bytes for UTF-8.
  EXPECT_EQ(expected, NLM_translate_string("Resume", nullptr)) << "converted once";
  EXPECT_STREQ("Couleur", NLM_translate_string("Color", nullptr));
  EXPECT_STREQ("#", NLM_translate_string("Euro", nullptr));
  int rc = 0;
  nat_test::run("printf '\\342\\202\\254' | /usr/bin/iconv -f UTF-8 -t ISO-8859-1 2>/dev/null",
                &rc);
  EXPECT_NE(0, rc) << "iconv agrees the euro sign has no ISO 8859-1 form";
  // The code set is global, so it is put back for the tests that follow.
  TEXT__session_codeset = TEXT_CODESET_ASCII;
}

TEST_F(Nlm, DescriptiveNamesAreTranslated) {
  load("fr_le_v3.lng");
  // The name belongs to the caller, so it is copied before it is freed.
  auto take = [](char* s) {
    std::string r = s;
    SM_free(s);
    return r;
  };
  EXPECT_EQ("CKP Fichier", take(CFI_ask_descriptive_name(1)));
  EXPECT_EQ("Fichiers de piece", take(CFI_ask_descriptive_name(2)));
  EXPECT_EQ("Macro Files", take(CFI_ask_descriptive_name(108)));
}

// Under checking an untranslated text comes back as a new "#" text; a name built from it
// must not keep it, nor free a translation that belongs to a loaded file.
TEST_F(Nlm, DescriptiveNamesKeepNoBlocks) {
  const struct {
    const char* loads;  // loaded before the row, and kept for the rows after it
    int type;
    const char* level0;
    const char* level1;
  } cases[] = {
      {nullptr, 2, "Part Files", "Part Files"},
      {nullptr, 1, "CKP File", "CKP File"},
      {"utf8_be_v4.lng", 2, "Part Files", "#Part Files"},
      {nullptr, 1, "CKP File", "CKP #File"},
      {"fr_le_v3.lng", 2, "Fichiers de piece", "Fichiers de piece"},
      {nullptr, 1, "CKP Fichier", "CKP Fichier"},
      {nullptr, 108, "Macro Files", "#Macro Files"},
  };
  // The rows build on each other. "Part Files" is missing from the version-4 file but is found
  // once the French file is loaded behind it, so a lookup goes on past the first file.
  for (const auto& c : cases) {
    if (c.loads != nullptr) load(c.loads);
    for (int level : {0, 1}) {
      MACH__checking_level = level;
      // Counted after the row's load, because a loaded file rightly keeps its blocks.
      const uint64_t before = testkit::live_blocks(SM_persistent_area);
      char* name = CFI_ask_descriptive_name(c.type);
      ASSERT_NE(nullptr, name);
      EXPECT_STREQ(level == 0 ? c.level0 : c.level1, name) << c.type << " at " << level;
      SM_free(name);
      EXPECT_EQ(before, testkit::live_blocks(SM_persistent_area)) << c.type << " at " << level;
    }
  }
  MACH__checking_level = 0;
}

// What the fuzz target does: a file built without being kept, and freed again.
TEST_F(Nlm, FilesReadAndFreedWithoutBeingKept) {
  const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
  setenv("LC_ALL", "C", 1);
  TEXT_init_module();
  // Starts as non-zero so that 0 proves the call set it.
  int status = 1;
  NLM__file_s* f = NLM__read_file(data_file("utf8_be_v4.lng").c_str(), &status);
  ASSERT_EQ(0, status);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(3, f->count);
  EXPECT_EQ(4, f->version);
  EXPECT_STREQ("Couleur", NLM__lookup_in(f, "Color", 5));
  EXPECT_STREQ("#", NLM__lookup_in(f, "Euro", 4)) << "no euro sign in ASCII";
  EXPECT_EQ(nullptr, NLM__lookup_in(f, "Colour", 6));
  // Building a file and looking texts up in it must not put it on the loaded list; the test owns
  // it and frees it.
  EXPECT_EQ(nullptr, NLM__ask_loaded_files());
  NLM__free_file(f);
  EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area));
}

}  // namespace
