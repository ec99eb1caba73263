/*
 * Checks how configuration variables are loaded from files, expanded, translated, set and printed.
 * A typical test writes a file below the fixture's dir_, loads it unlocked with ENV_load_file or
 * locked with ENV__load_file, and reads names back with tr, which gives "<null>" for a name
 * without a value. Errors raised by a load are caught by raised and compared by code and message;
 * printed listings are collected through capture or from standard output. Definitions, the process
 * environment, the checking level and the assertion handler are shared by the whole process, so
 * variables a file refers to must be set before the load, and tests that change the handler put it
 * back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelp/env/env.h"
#include "kelp/env/env_private.h"
#include "kelp/env/env_test_support.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm_private.h"

namespace {

using envtest::capture;
using envtest::printed;
using envtest::raised;
using envtest::tr;

// Registers the error texts before each test, with the tokens and checking level the base fixture
// left. Tests that need debug tokens at that moment use EnvTokens further down.
class Env : public envtest::EnvFixture {
 protected:
  void SetUp() override {
    EnvFixture::SetUp();
    ENV_init_module();
  }
};

// ---- Translation order ----

TEST_F(Env, LockedBeatsProcessBeatsUnlocked) {
  setenv("A", "2", 1);
  // The true makes these definitions locked, like those of the master file; ENV_load_file offers
  // no such choice.
  ASSERT_EQ(0, ENV__load_file(file("master", "A=1\n").c_str(), true));
  EXPECT_EQ("1", tr("A"));

  setenv("B", "2", 1);
  ASSERT_EQ(0, ENV_load_file(file("env", "B=1\n").c_str()));
  EXPECT_EQ("2", tr("B"));
  // With the process value gone, the unlocked definition loaded earlier becomes visible; it was
  // kept, not dropped, when the process had a value of its own.
  unsetenv("B");
  EXPECT_EQ("1", tr("B"));

  EXPECT_EQ("<null>", tr("NOWHERE_DEFINED"));
  EXPECT_EQ(nullptr, ENV_translate_variable(nullptr));
}

TEST_F(Env, UnsetRootDirectoryRaises) {
  // Other undefined names translate to NULL. The root directory is the exception: the lookup
  // itself raises, so a caller cannot go on without it.
  const envtest::Raised r = raised([] { ENV_translate_variable("ZRII_ROOT_DIR"); });
  EXPECT_EQ(ENV_err_no_root_dir, r.code);
  EXPECT_EQ("You must set the value of ZRII_ROOT_DIR prior to running\n", r.message);
  setenv("ZRII_ROOT_DIR", "/r", 1);
  EXPECT_EQ("/r", tr("ZRII_ROOT_DIR"));
}

TEST_F(Env, ErrorTextsDecode) {
  EXPECT_STREQ("No Translation exists for environment variable", ERROR_decode(1035000));
  EXPECT_STREQ("No matching close quote found in environment file", ERROR_decode(1035012));
  // The code for an #else without #if has no entry in the table, so decoding gives NULL although
  // the code lies in the module's range. Its message is composed when it is raised.
  EXPECT_EQ(nullptr, ERROR_decode(ENV_err_else_without_if));
}

// ---- Lines of a file ----

TEST_F(Env, DefinitionLines) {
  // HOME must be set before the load, because references are expanded while the lines are read,
  // not when a name is translated.
  setenv("HOME", "/home/me", 1);
  // One line per rule of the syntax. Adjoining quoted pieces join, so C is "a b" followed by c; an
  // unquoted value ends at white space, so D keeps only x. A name begins with a letter or
  // underscore, which drops 9DIGIT and -MINUS without an error. The last line has no line feed and
  // still counts.
  const std::string text =
      "B=x\n"
      "B=y\n"
      "C = \"a b\"'c'\n"
      "D=x y\n"
      "E=$HOME/x\n"
      "F=${E}y\n"
      "DOLLAR=$$\n"
      "   _UNDER9=u  # what follows the value is ignored\n"
      "\tTAB=t\n"
      "NOEQUALS value\n"
      "9DIGIT=1\n"
      "-MINUS=1\n"
      "#COMMENT=1\n"
      "EMPTY=\n"
      "QUOTED_EMPTY=''\n"
      "CRLF=r\r\n"
      "QUOTES_IN_VALUE=it\"'\"s\n"
      "LATER=$B$D\n"
      "LAST=no line feed";
  ASSERT_EQ(0, ENV_load_file(file("lines", text).c_str()));
  // LATER combines two rules: B keeps its first definition x, and D was cut to x at the space, so
  // $B$D gives xx. F shows a reference to a name defined one line earlier: ${E}y becomes
  // /home/me/xy.
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"B", "x"},
      {"C", "a bc"},
      {"D", "x"},
      {"E", "/home/me/x"},
      {"F", "/home/me/xy"},
      {"DOLLAR", "$"},
      {"_UNDER9", "u"},
      {"TAB", "t"},
      {"NOEQUALS", "<null>"},
      {"9DIGIT", "<null>"},
      {"-MINUS", "<null>"},
      {"COMMENT", "<null>"},
      {"EMPTY", ""},
      {"QUOTED_EMPTY", ""},
      {"CRLF", "r"},
      {"QUOTES_IN_VALUE", "it's"},
      {"LATER", "xx"},
      {"LAST", "no"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, tr(c.name)) << c.name;
}

TEST_F(Env, LongValueIsReadWhole) {
  // Read in pieces of 254 characters, this line would end LONG after 249 characters of its
  // value and define ZZ from the next piece.
  const std::string value = std::string(249, 'a') + "ZZ=1" + std::string(10000 - 253, 'b');
  // The value has 249 + 4 + 9747 = 10000 characters. "LONG=" adds five in front, so ZZ=1 starts at
  // offset 254, exactly where a second piece of that size would begin and could be taken for a
  // definition.
  ASSERT_EQ(0, ENV_load_file(file("long", "LONG=" + value + "\nAFTER=1\n").c_str()));
  EXPECT_EQ(value, tr("LONG"));
  EXPECT_EQ("<null>", tr("ZZ"));
  EXPECT_EQ("1", tr("AFTER"));
}

// The second load finds both names already defined. The listing has one row per definition, so a
// second copy would show up there, while tr could not tell the difference.
TEST_F(Env, LoadingTheSameFileTwiceAddsNothing) {
  const std::string path = file("twice", "T1=1\nT2=2\n");
  ASSERT_EQ(0, ENV_load_file(path.c_str()));
  ASSERT_EQ(0, ENV_load_file(path.c_str()));
  // printed() gathers output across calls, so it is emptied before the call whose text is
  // compared.
  printed().clear();
  ENV_print_filtered(nullptr, capture, ENV_unlocked_variables);
  EXPECT_EQ(
      " ************** Unlocked Calvermoore Configuration Variables **************\n"
      "    T1                               1\n"
      "    T2                               2\n",
      printed());
}

TEST_F(Env, FilesThatCannotBeOpened) {
  EXPECT_EQ(ENV_err_no_env_file, ENV_load_file((dir_ + "/absent").c_str()));
  // Opening a directory for reading can succeed on Linux, so a load has to look at the kind of
  // file and not rely on the open failing.
  EXPECT_EQ(ENV_err_no_env_file, ENV_load_file(dir_.c_str()));  // a directory
  EXPECT_EQ(ENV_err_no_env_file, ENV_load_file(nullptr));
  // The depth is restored: a nested load still works afterwards.
  ASSERT_EQ(0, ENV_load_file(file("ok", "OK=1\n").c_str()));
  EXPECT_EQ("1", tr("OK"));
}

// ---- Conditions ----

TEST_F(Env, Conditions) {
  setenv("K", "v", 1);
  // An undefined name turns the whole condition false, even with !=, so USER must really be absent
  // for those two rows.
  unsetenv("USER");
  const std::string existing = file("exists", "");
  // The platform word is compared without regard to case; ix86wn is accepted too, but the shorter
  // ix86 and the longer ix86wntx are not. In the comparisons white space matters: "$K =v" holds,
  // while "$K=v" does not.
  const struct {
    const char* condition;
    bool holds;
  } cases[] = {
      {"ix86wnt", true},
      {"IX86WNT", true},
      {"ix86wn", true},
      {"ix86", false},
      {"ix86wntx", false},
      {"ix86wnt ", true},
      {"$USER != root", false},  // an undefined name makes any condition false
      {"$USER = root", false},
      {"$K = v", true},
      {"$K = w", false},
      {"$K != v", false},
      {"$K != w", true},
      {"$K =v", true},
      {"${K} = \"v\"", true},
      {"$K=v", false},  // the word runs to white space and no "=" follows it
      {"$K v", false},
      {"K = K", true},
      {"FILE /nothere", false},
      {"FILE !/nothere", true},
      {"FILE != /nothere", true},
      {"FILE", false},
  };
  // Row i becomes an #if block that defines Ci as then or else. Since both branches define the
  // name, a block that went missing would read "<null>" and not pass for a false condition.
  std::string text;
  std::vector<std::string> files = {"FILE " + existing, "FILE !" + existing};
  int i = 0;
  for (const auto& c : cases) {
    text += std::string("#if ") + c.condition + "\nC" + std::to_string(i) + "=then\n#else\nC" +
            std::to_string(i) + "=else\n#endif\n";
    ++i;
  }
  // The path of an existing file is known only at run time, so these two conditions stand outside
  // the table.
  text += "#if FILE " + existing + "\nF0=then\n#else\nF0=else\n#endif\n";
  text += "#if FILE !" + existing + "\nF1=then\n#else\nF1=else\n#endif\n";
  text += "  #if ix86wnt\nINDENTED=then\n  #endif\n";
  ASSERT_EQ(0, ENV_load_file(file("conditions", text).c_str()));
  // Starts from 0 again so that the names are rebuilt in the order in which the rows were written.
  i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.holds ? "then" : "else", tr(("C" + std::to_string(i)).c_str())) << c.condition;
    ++i;
  }
  EXPECT_EQ("then", tr("F0"));
  EXPECT_EQ("else", tr("F1"));
  EXPECT_EQ("then", tr("INDENTED"));
}

// Without an #else the skipping runs up to the #endif, and reading resumes on the line after it.
TEST_F(Env, FalseBranchWithoutElseSkipsToEndif) {
  ASSERT_EQ(0, ENV_load_file(file("skip", "#if FILE /nothere\nA=1\n#endif\nB=2\n").c_str()));
  EXPECT_EQ("<null>", tr("A"));
  EXPECT_EQ("2", tr("B"));
}

TEST_F(Env, SkippedLinesAreNotInspected) {
  // The inner #if is skipped unseen, so its #endif closes the outer one and the last #endif
  // has no #if.
  const std::string path = file("nested", "#if FILE /nothere\n#if ix86wnt\n#endif\nA=1\n#endif\n");
  const envtest::Raised r = raised([&] { ENV_load_file(path.c_str()); });
  EXPECT_EQ(ENV_err_extra_endif, r.code);
  EXPECT_EQ("The #endif on line 5 of file " + path + " has no #if\n", r.message);
  EXPECT_EQ("<null>", tr("A"));
}

// ---- Errors: nothing of a failed load is committed ----

TEST_F(Env, LoadErrors) {
  const struct {
    const char* what;
    const char* text;  // each begins with a definition of FIRST, which must not survive
    int code;
    const char* message;  // %s is the file
  } cases[] = {
      {"else without if", "FIRST=1\n#else\n", ENV_err_else_without_if,
       "The #else on line 2 of file %s has no #if\n"},
      {"extra endif", "FIRST=1\n#if ix86wnt\n#endif\n#endif\n", ENV_err_extra_endif,
       "The #endif on line 4 of file %s has no #if\n"},
      {"open if at the end", "FIRST=1\n#if ix86wnt\n#if ix86wnt\nA=1\n", ENV_err_if_without_endif,
       "A #if on line 3 of file %s has no #endif\n"},
      {"end while skipping", "FIRST=1\n#if ix86wnt\n#endif\n#if FILE /nothere\nA=1\n",
       ENV_err_if_without_endif, "A #if on line 4 of file %s has no #endif\n"},
      {"end while skipping an else", "FIRST=1\n#if ix86wnt\n#else\nA=1\n", ENV_err_if_without_endif,
       "A #if on line 2 of file %s has no #endif\n"},
      {"open else branch", "FIRST=1\n#if FILE /nothere\n#else\nA=1\n", ENV_err_if_without_endif,
       "A #if on line 2 of file %s has no #endif\n"},
      {"missing double quote", "FIRST=1\nA=\"abc\n", ENV_err_no_close_quote,
       "Line 2 of file %s is missing an ending \"\n"},
      {"missing single quote", "FIRST=1\nA=x'abc\n", ENV_err_no_close_quote,
       "Line 2 of file %s is missing an ending '\n"},
      {"missing quote in a condition", "FIRST=1\n#if FILE \"/x\n#endif\n", ENV_err_no_close_quote,
       "Line 2 of file %s is missing an ending \"\n"},
      {"open brace", "FIRST=1\nG=${H\n", ENV_err_no_translation,
       "Line 2 of file %s did not expand correctly\n ${H expanded to NULL\n"},
      // A password's value is masked in the message, as in every report of values.
      {"password that does not expand", "FIRST=1\nDB_PASSWORD=hunter2${oops\n",
       ENV_err_no_translation,
       "Line 2 of file %s did not expand correctly\n ****** expanded to NULL\n"},
      {"include of an absent file", "FIRST=1\n#include \"/nothere/x\"\n", ENV_err_include_missing,
       "The include file /nothere/x included in file %s does not exist\n"},
      {"include that does not expand", "FIRST=1\n#include ${X\n", ENV_err_include_missing,
       "The #include on line 2 of file %s could not be expanded\n ${X expanded to NULL\n"},
  };
  // The counter gives every case a file of its own, error0 and so on, so each message must name
  // the right path.
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = file("error" + std::to_string(i++), c.text);
    const envtest::Raised r = raised([&] { ENV_load_file(path.c_str()); });
    std::string expected = c.message;
    // Each message holds one %s. A new row without it would make find return npos and replace
    // throw.
    expected.replace(expected.find("%s"), 2, path);
    EXPECT_EQ(c.code, r.code) << c.what;
    EXPECT_EQ(expected, r.message) << c.what;
    // FIRST was read without trouble before the error, so its absence shows that definitions are
    // held back until the whole file is done.
    EXPECT_EQ("<null>", tr("FIRST")) << c.what;
    EXPECT_EQ("<null>", tr("A")) << c.what;
  }
  // The failures left nothing behind: a good file loads and commits.
  ASSERT_EQ(0, ENV_load_file(file("good", "FIRST=2\n").c_str()));
  EXPECT_EQ("2", tr("FIRST"));
}

// The error arises two includes deep, and the message gives the line within the inner file.
// Definitions read by the outer and middle files before it must be dropped as well, not just those
// of the file at fault.
TEST_F(Env, FailedNestedIncludeCommitsNothing) {
  file("inner", "INNER=1\n#endif\n");
  const std::string middle = file("middle", "MIDDLE=1\n#include \"" + dir_ + "/inner\"\n");
  const std::string outer = file("outer", "OUTER=1\n#include " + middle + "\nAFTER=1\n");
  const envtest::Raised r = raised([&] { ENV_load_file(outer.c_str()); });
  EXPECT_EQ(ENV_err_extra_endif, r.code);
  EXPECT_EQ("The #endif on line 2 of file " + dir_ + "/inner has no #if\n", r.message);
  for (const char* name : {"OUTER", "MIDDLE", "INNER", "AFTER"}) EXPECT_EQ("<null>", tr(name));

  // A good nesting commits everything in file order, and the depth counts from the start again.
  file("inner", "INNER=1\n");
  // The outer and middle files are unchanged; only inner was rewritten. AFTER shows that reading
  // continues in the including file behind the #include line.
  ASSERT_EQ(0, ENV_load_file(outer.c_str()));
  for (const char* name : {"OUTER", "MIDDLE", "INNER", "AFTER"}) EXPECT_EQ("1", tr(name));
}

TEST_F(Env, IncludeDepth) {
  // f1 includes f2 ... up to fn; ten files load, eleven raise.
  auto chain = [&](const std::string& prefix, int n) {
    // File k defines its own name and includes file k + 1; the last one includes nothing. The path
    // of the first file is returned, so loading it opens the whole chain.
    for (int k = 1; k <= n; ++k) {
      const std::string next =
          k < n ? "#include \"" + dir_ + "/" + prefix + std::to_string(k + 1) + "\"\n" : "";
      file(prefix + std::to_string(k), prefix + std::to_string(k) + "=1\n" + next);
    }
    return dir_ + "/" + prefix + "1";
  };
  ASSERT_EQ(0, ENV_load_file(chain("ten", 10).c_str()));
  EXPECT_EQ("1", tr("ten10"));

  // The eleventh file goes past the limit, and the message names that file rather than the one
  // that includes it. The ten files before it are given up too.
  const envtest::Raised deep = raised([&] { ENV_load_file(chain("eleven", 11).c_str()); });
  EXPECT_EQ(ENV_err_include_loop, deep.code);
  EXPECT_EQ("A recursive #include was found in the environment file " + dir_ + "/eleven11 \n",
            deep.message);
  EXPECT_EQ("<null>", tr("eleven1"));

  // A file that includes itself is stopped by the same depth limit; SELF is read at several levels
  // and committed at none.
  const std::string self = dir_ + "/self";
  file("self", "SELF=1\n#include " + self + "\n");
  EXPECT_EQ(ENV_err_include_loop, raised([&] { ENV_load_file(self.c_str()); }).code);
  EXPECT_EQ("<null>", tr("SELF"));
  // The raise left ten levels open, so this load succeeds only if the depth was put back.
  ASSERT_EQ(0, ENV_load_file(file("ok", "OK=1\n").c_str()));
  EXPECT_EQ("1", tr("OK"));
}

TEST_F(Env, IncludePathsExpand) {
  setenv("INCDIR", dir_.c_str(), 1);
  file("sub dir/part", "PART=1\n");
  file("plain", "PLAIN=1\n");
  // In quotes a path may hold spaces and is still expanded. Without quotes it ends at white space,
  // so the trailing words are ignored.
  ASSERT_EQ(0, ENV_load_file(file("main",
                                  "#include \"$INCDIR/sub dir/part\"\n"
                                  "#include ${INCDIR}/plain trailing words\n")
                                 .c_str()));
  EXPECT_EQ("1", tr("PART"));
  EXPECT_EQ("1", tr("PLAIN"));
}

// ---- Expansion ----

TEST_F(Env, ExpandName) {
  // REF holds a reference in its value, while SELF and TWICE can never be used up. Each
  // replacement in TWICE turns one reference into two, so after the 100 permitted ones 101 are
  // left; at about 600 characters it is the count that ends it, not the length.
  setenv("K", "v", 1);
  setenv("REF", "<$K>", 1);
  setenv("SELF", "$SELF", 1);
  setenv("TWICE", "$TWICE$TWICE", 1);
  unsetenv("NONE");
  // A NULL result comes with two different statuses: 0 for a "${" without "}",
  // ENV_err_no_translation when a bound was hit. A caller must therefore test the pointer and not
  // the status alone. In "$Kx" the name is Kx, and "a$$K" yields a$K because a dollar made from
  // "$$" does not start a reference.
  const struct {
    const char* text;
    const char* result;  // nullptr for NULL
    int status;
  } cases[] = {
      {"plain", "plain", 0},
      {"", "", 0},
      {"$K", "v", 0},
      {"${K}x", "vx", 0},
      {"$K-x", "v-x", 0},
      {"$Kx", "", ENV_err_no_translation},
      {"a$NONE.b", "a.b", ENV_err_no_translation},
      {"$$", "$", 0},
      {"a$$K", "a$K", 0},
      {"$$$$", "$$", 0},
      {"$", "", ENV_err_no_translation},
      {"${}", "", ENV_err_no_translation},
      {"$REF", "<v>", 0},  // references inside values are expanded too
      {"${K", nullptr, 0},
      {"x${", nullptr, 0},
      {"$SELF", nullptr, ENV_err_no_translation},  // the bound ends what never would
      {"$TWICE", nullptr, ENV_err_no_translation},
  };
  for (const auto& c : cases) {
    // Starting from -1, a value the table does not use, shows that the status is written in every
    // case, also when it is 0.
    int status = -1;
    char* out = ENV_expand_name(c.text, &status);
    if (c.result == nullptr) {
      EXPECT_EQ(nullptr, out) << c.text;
    } else {
      ASSERT_NE(nullptr, out) << c.text;
      EXPECT_STREQ(c.result, out) << c.text;
      EXPECT_EQ(SM_type_transient, SM_ask_type(out)) << c.text;
      SM_free(out);
    }
    EXPECT_EQ(c.status, status) << c.text;
  }
  // Neither a text nor a place for the status is required; a NULL text gives NULL.
  EXPECT_EQ(nullptr, ENV_expand_name(nullptr, nullptr));
}

TEST_F(Env, ExpansionGrowthIsBounded) {
  // Few references, each adding much: the size bound ends it before the count bound.
  setenv("BIG", (std::string(300000, 'x') + "$BIG").c_str(), 1);
  int status = 0;
  EXPECT_EQ(nullptr, ENV_expand_name("$BIG", &status));
  EXPECT_EQ(ENV_err_no_translation, status);
  // Up to the bounds everything expands.
  setenv("MANY", std::string(ENV_EXPAND_MAX_SUBSTITUTIONS / 2, 'y').c_str(), 1);
  std::string text;
  for (int k = 0; k < ENV_EXPAND_MAX_SUBSTITUTIONS; ++k) text += "$MANY";
  char* out = ENV_expand_name(text.c_str(), &status);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(size_t(ENV_EXPAND_MAX_SUBSTITUTIONS * ENV_EXPAND_MAX_SUBSTITUTIONS / 2), strlen(out));
  EXPECT_EQ(0, status);
  SM_free(out);

  // Removing references cannot loop: any number of names without a value expand to nothing.
  std::string unset = "<";
  // Runs 301 times with two references each, so 602 are removed. That is far above the limit of
  // 100, which counts only replacements that insert text.
  for (int k = 0; k <= 3 * ENV_EXPAND_MAX_SUBSTITUTIONS; ++k)
    unset += "$ENV_TEST_UNSET_" + std::to_string(k % 7) + "${ENV_TEST_UNSET_X}";
  unset += ">";
  out = ENV_expand_name(unset.c_str(), &status);
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("<>", out);
  EXPECT_EQ(ENV_err_no_translation, status);
  SM_free(out);
  // The same text as a value in a file loads without error: names without a value leave a status
  // behind, but only a NULL expansion makes a load raise.
  ASSERT_EQ(0, ENV_load_file(file("unset", "FIRST=1\nEMPTY=" + unset + "\n").c_str()));
  EXPECT_EQ("<>", tr("EMPTY"));
}

TEST_F(Env, SelfReferenceOnLoadIsBounded) {
  setenv("SELF", "$SELF", 1);
  const std::string a = file("a", "X=$SELF\n");
  // The message quotes the value as it stands in the file, not the state the expansion had reached
  // when it was stopped.
  envtest::Raised r = raised([&] { ENV_load_file(a.c_str()); });
  EXPECT_EQ(ENV_err_no_translation, r.code);
  EXPECT_EQ("Line 1 of file " + a + " did not expand correctly\n $SELF expanded to NULL\n",
            r.message);

  // A definition of the same file that names itself once its dollars are halved.
  const std::string b = file("b", "A=$$A$$A\nB=$A\n");
  r = raised([&] { ENV_load_file(b.c_str()); });
  EXPECT_EQ(ENV_err_no_translation, r.code);
  EXPECT_EQ("Line 2 of file " + b + " did not expand correctly\n $A expanded to NULL\n", r.message);
  EXPECT_EQ("<null>", tr("A"));
}

TEST_F(Env, LaterLinesUseEarlierDefinitionsOfTheFile) {
  ASSERT_EQ(0,
            ENV_load_file(file("f", "P=one\nQ=${P}-two\n#if $P = one\nR=yes\n#endif\n").c_str()));
  EXPECT_EQ("one-two", tr("Q"));
  EXPECT_EQ("yes", tr("R"));
}

// ---- Setting ----

TEST_F(Env, SetVariable) {
  EXPECT_EQ(ENV_err_null_pointer, ENV_set_variable(nullptr, "x"));
  EXPECT_EQ(ENV_err_null_pointer, ENV_set_variable("SV", nullptr));
  // An equals sign or an empty name cannot be represented in the process environment, so setenv
  // refuses them and the failure is passed on as a code.
  EXPECT_EQ(ENV_err_cannot_set, ENV_set_variable("S=V", "x"));
  EXPECT_EQ(ENV_err_cannot_set, ENV_set_variable("", "x"));
  EXPECT_EQ(0, ENV_set_variable("SV", "x"));
  EXPECT_STREQ("x", getenv("SV"));
  // An empty value must not remove the variable; getenv has to give an empty string and not NULL.
  EXPECT_EQ(0, ENV_set_variable("SV", ""));
  ASSERT_NE(nullptr, getenv("SV"));
  EXPECT_STREQ("", getenv("SV"));
}

TEST_F(Env, SetProcessVariable) {
  EXPECT_EQ(ENV_err_null_pointer, ENV_set_process_variable(nullptr, "x"));
  EXPECT_EQ(ENV_err_null_pointer, ENV_set_process_variable("P", nullptr));
  EXPECT_EQ(ENV_err_cannot_set, ENV_set_process_variable("P=Q", "x"));
  EXPECT_EQ(ENV_err_cannot_set, ENV_set_process_variable("", "x"));

  setenv("P", "process", 1);
  EXPECT_EQ(0, ENV_set_process_variable("P", "locked"));
  EXPECT_EQ("locked", tr("P"));
  // The first locked definition stands: the second call fails and the value stays as it was.
  EXPECT_EQ(ENV_err_cannot_set, ENV_set_process_variable("P", "again"));
  EXPECT_EQ("locked", tr("P"));
  EXPECT_STREQ("process", getenv("P"));  // the process environment is not touched

  // A file cannot define it again; a locked definition may go in front of an unlocked one.
  ASSERT_EQ(0, ENV_load_file(file("f", "P=file\nU=unlocked\n").c_str()));
  EXPECT_EQ("locked", tr("P"));
  // U has only an unlocked definition, which does not block a locked one. The new definition goes
  // ahead of it and hides it.
  EXPECT_EQ(0, ENV_set_process_variable("U", "locked"));
  EXPECT_EQ("locked", tr("U"));
}

TEST_F(Env, FtnTranslate) {
  setenv("FV", "abcd", 1);
  unsetenv("FNONE");
  // The layout the function expects: an int followed directly by the characters. The 16 characters
  // of room match the largest capacity in the table.
  struct Counted {
    int length;
    char text[16];
  };
  // The capacity counts the terminator. For the value abcd, 5 is an exact fit, 4 keeps abc, and 1
  // leaves room for the terminator alone. At 0 and below not even the length may be written.
  const struct {
    const char* name;
    int capacity;
    int status;
    int length;  // -1: the result is not written
    const char* text;
  } cases[] = {
      {"FV", 5, 0, 4, "abcd"},
      {"FV", 16, 0, 4, "abcd"},
      {"FV", 4, ENV_err_buffer_too_small, 3, "abc"},
      {"FV", 1, ENV_err_buffer_too_small, 0, ""},
      {"FV", 0, ENV_err_buffer_too_small, -1, nullptr},
      {"FV", -3, ENV_err_buffer_too_small, -1, nullptr},
      {"FNONE", 8, ENV_err_no_translation, 0, ""},
  };
  for (const auto& c : cases) {
    Counted name{};
    name.length = static_cast<int>(strlen(c.name));
    // The Z characters follow the name without a terminator, so reading beyond the given length
    // would look up FVZZ and so on instead of FV.
    memset(name.text, 'Z', sizeof name.text);  // counted, not terminated
    memcpy(name.text, c.name, strlen(c.name));
    Counted result;
    // A known pattern in every byte makes it possible to see below which bytes the call wrote.
    memset(&result, 0x55, sizeof result);
    int status = -1;
    env_ftn_translate_variable(&name, c.capacity, &result, &status);
    EXPECT_EQ(c.status, status) << c.name << " " << c.capacity;
    if (c.length < 0) {
      // An untouched int of four bytes filled with 0x55 reads as 0x55555555.
      EXPECT_EQ(0x55555555, result.length);
      EXPECT_EQ(0x55, static_cast<unsigned char>(result.text[0]));
    } else {
      EXPECT_EQ(c.length, result.length);
      EXPECT_EQ(std::string(c.text), std::string(result.text, static_cast<size_t>(c.length)));
      EXPECT_EQ('\0', result.text[c.length]);
      // The byte behind the terminator must still hold the pattern. With capacity 4 this is
      // text[4], the first byte outside the room the caller gave.
      EXPECT_EQ(0x55, static_cast<unsigned char>(result.text[c.length + 1]));
    }
  }
}

TEST_F(Env, RegistryIsAbsent) {
  EXPECT_EQ(nullptr, ENV_translate_registry_variable(nullptr, "Software\\Vendor", "Path"));
  // Without checking the request leaves no trace. The note appears only after the checking level
  // is raised.
  EXPECT_EQ("", new_log());
  MACH__checking_level = 1;
  EXPECT_EQ(nullptr, ENV_translate_registry_variable(nullptr, "Software\\Vendor", "Path"));
  const std::string log = new_log();
  EXPECT_NE(log.find("value Path of key Software\\Vendor"), std::string::npos) << log;
}

// ---- Printing ----

TEST_F(Env, PrintFilteredHeadingsAndMasking) {
  ASSERT_EQ(0, ENV__load_file(file("master", "LOCKED_ONE=L\n").c_str(), true));
  ASSERT_EQ(0, ENV_load_file(file("env",
                                  "PLAIN=p\nDB_PASSWORD=secret1\ndb_password=secret2\n"
                                  "MyPassWord_x=secret3\n")
                                 .c_str()));
  // The unlocked listing prints translations, not the stored values, so PLAIN appears with the
  // process value although the file says p.
  setenv("PLAIN", "from process", 1);
  const std::string unlocked_rows =
      "    PLAIN                            from process\n"
      "    DB_PASSWORD                      ******\n"
      "    db_password                      ******\n"
      "    MyPassWord_x                     ******\n";
  const std::string locked_rows = "    LOCKED_ONE                       L\n";

  printed().clear();
  ENV_print_filtered(nullptr, capture, ENV_unlocked_variables);
  EXPECT_EQ(" ************** Unlocked Calvermoore Configuration Variables **************\n" +
                unlocked_rows,
            printed());
  printed().clear();
  ENV_print_filtered(nullptr, capture, ENV_locked_variables);
  EXPECT_EQ(
      " **************  Locked Calvermoore Configuration Variables  **************\n" + locked_rows,
      printed());
  printed().clear();
  // The unlocked rows come first and the locked ones last, although the master file was loaded
  // before the other.
  ENV_print_filtered(nullptr, capture, ENV_all_variables);
  EXPECT_EQ(" **************     Calvermoore Configuration Variables      **************\n" +
                unlocked_rows + locked_rows,
            printed());
  printed().clear();
  ENV_print_filtered(nullptr, capture, static_cast<ENV_lock_filter_t>(4));
  EXPECT_EQ("", printed());
}

// Accepts names with the prefix PT_. The entry without an equals sign appears in the filtered
// listing all the same, although its text lacks the prefix.
bool only_test_names(const char* name) { return std::strncmp(name, "PT_", 3) == 0; }

TEST_F(Env, PrintProcessEnvironment) {
  // An environment of our own, with a string that has no "=".
  char a[] = "PT_A=1";
  char b[] = "PT_db_Password=hidden";
  char c[] = "NO_EQUALS_SIGN";
  char d[] = "OTHER=2";
  // environ is an array of pointers to writable strings closed by a null pointer, hence the char
  // arrays above and the nullptr at the end.
  char* mine[] = {a, b, c, d, nullptr};
  char** saved = environ;
  environ = mine;
  printed().clear();
  ENV_print_filtered(only_test_names, capture, ENV_process_environment);
  // Takes a copy, because the buffer is cleared for the second listing right after.
  const std::string filtered = printed();
  printed().clear();
  ENV_print_filtered(nullptr, capture, ENV_process_environment);
  const std::string all = printed();
  // The real environment must be back before the test returns, since the replacement lives in
  // local arrays. It is restored ahead of the comparisons, so that code run by them sees the usual
  // variables.
  environ = saved;

  const std::string heading =
      "\n **************        System Environment Variables          **************\n";
  EXPECT_EQ(heading +
                "    PT_A                             1\n"
                "    PT_db_Password                   ******\n"
                "    NO_EQUALS_SIGN\n",
            filtered);
  EXPECT_EQ(heading +
                "    PT_A                             1\n"
                "    PT_db_Password                   ******\n"
                "    NO_EQUALS_SIGN\n"
                "    OTHER                            2\n",
            all);
}

TEST_F(Env, PrintAllMasksPasswords) {
  ASSERT_EQ(0, ENV_load_file(file("env", "X1=one\nAPP_PASSWORD=secret\n").c_str()));
  testing::internal::CaptureStdout();
  // This listing has its own row format and no heading, so masking has to be shown here separately
  // from ENV_print_filtered.
  ENV_print_all();
  std::fflush(stdout);
  EXPECT_EQ("Value of X1 \t is   one\nValue of APP_PASSWORD \t is   ******\n",
            testing::internal::GetCapturedStdout());
}

// Ends the storage manager's run, however often it was started, and starts a new one.
void restart_storage_manager() {
  while (SM__is_started()) SM_exit_module();
  SM_init_module();
}

// The storage manager is restarted without ENV_init_module being called afterwards. The listing
// must then be empty instead of walking definitions from the ended run, and the next definition
// must start a fresh list.
TEST_F(Env, PrintAllAfterAStorageManagerRestartShowsOnlyTheNewRun) {
  ASSERT_EQ(0, ENV_set_process_variable("OLD_ONE", "1"));
  ASSERT_EQ(0, ENV_set_process_variable("OLD_TWO", "2"));
  restart_storage_manager();
  testing::internal::CaptureStdout();
  ENV_print_all();
  std::fflush(stdout);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  ASSERT_EQ(0, ENV_set_process_variable("NEW_ONE", "3"));
  testing::internal::CaptureStdout();
  ENV_print_all();
  std::fflush(stdout);
  EXPECT_EQ("Value of NEW_ONE \t is   3\n", testing::internal::GetCapturedStdout());
}

TEST_F(Env, ErrorTextsDecodeAgainAfterAStorageManagerRestart) {
  // The base is that of the whole table, so any of its 5000 codes, here 1035008, leads back to
  // 1035000.
  ASSERT_EQ(1035000, ERROR_ask_base(1035008));
  restart_storage_manager();
  // ENV_init_module acts once per run of the storage manager: after a restart it has to register
  // the texts again, although it was already called in SetUp.
  ENV_init_module();
  EXPECT_EQ(1035000, ERROR_ask_base(1035008));
  EXPECT_STREQ("Environment file zrii_env.dat does not exist", ERROR_decode(1035008));
}

TEST_F(Env, Versions) {
  ENV_version_s v;
  ENV_ask_version(&v);
  EXPECT_EQ(4, v.major_version);
  EXPECT_EQ(0, v.minor_version);
  EXPECT_EQ(0, v.sub_minor_version);
  EXPECT_EQ(25, v.build_number);
  EXPECT_STREQ("Ht", v.short_product_name);
  EXPECT_STREQ("Ht 4", v.version_text);
  EXPECT_STREQ("Ht 4.0.0.25", v.full_version_text);
  EXPECT_STREQ("Ht Manager", v.manager_product_name);
  EXPECT_STREQ("V4.0.0.25", ENV_ask_version_string());
  // Each starting value differs from the expected one, major 0 against 22 and minor -1 against 0
  // for example, so an output that was left unwritten would be noticed.
  int major = 0, minor = -1, sub = -1, build = 0;
  ENV_ask_old_version(&major, &minor, &sub, &build);
  EXPECT_EQ(22, major);
  EXPECT_EQ(0, minor);
  EXPECT_EQ(0, sub);
  EXPECT_EQ(25, build);
  EXPECT_STREQ("V22.0.0.25", ENV_ask_old_version_string());
  testing::internal::CaptureStdout();
  ENV_print_version();
  std::fflush(stdout);
  EXPECT_EQ("Ht 4.0.0.25\n", testing::internal::GetCapturedStdout());
}

// ---- The checked build ----

std::vector<std::string> assertions;
// Records the text and returns false, after which execution goes on behind the assertion. The
// tests below depend on that, since they keep translating after one was reported.
bool let_pass(const char*, int, const char* text) {
  assertions.emplace_back(text);
  return false;
}

TEST_F(Env, TranslatedMoreThan1000Times) {
  // Translations are counted only with checking on, so this has to come before the first call to
  // be counted.
  MACH__checking_level = 1;
  ERROR_set_assertion_handler(let_pass);
  setenv("FROM_PROCESS", "p", 1);
  unsetenv("FROM_NOWHERE");
  ASSERT_EQ(0, ENV_load_file(file("f", "FROM_FILE=f\n").c_str()));
  // A value from the process, no value and a value from a file are three outcomes of the lookup;
  // the count has to work for each of them, and separately for each name.
  for (const char* name : {"FROM_PROCESS", "FROM_NOWHERE", "FROM_FILE"}) {
    assertions.clear();
    // A thousand calls pass in silence and the next one, the 1001st, is reported.
    for (int k = 0; k < 1000; ++k) ENV_translate_variable(name);
    EXPECT_TRUE(assertions.empty()) << name;
    ENV_translate_variable(name);
    ASSERT_EQ(1u, assertions.size()) << name;
    EXPECT_EQ(std::string("count < 1000: ") + name +
                  ": Environment variable translated more than 1000 times, this is a "
                  "performance problem",
              assertions[0]);
    // The count starts again.
    for (int k = 0; k < 1000; ++k) ENV_translate_variable(name);
    // Still the one assertion from before: the report set the count back, so another thousand
    // calls are allowed.
    EXPECT_EQ(1u, assertions.size()) << name;
  }
  ERROR_set_assertion_handler(nullptr);

  // Without checking nothing is counted.
  MACH__checking_level = 0;
  // The handler has been removed by now, so an assertion raised here would no longer be collected
  // by let_pass.
  for (int k = 0; k < 3000; ++k) ENV_translate_variable("FROM_PROCESS");
}

// The count is the callers': a file, or one expansion, that names a variable again and again
// translates it once, so outside input never trips the check meant for callers.
TEST_F(Env, ALoadOrAnExpansionTranslatesEachNameOnce) {
  MACH__checking_level = 1;
  assertions.clear();
  ERROR_set_assertion_handler(let_pass);
  setenv("REFERRED", "r", 1);
  unsetenv("UNSET");
  std::string text;
  // 1200 lines use both names, more than the thousand translations permitted; counting every
  // reference would trip the check for REFERRED and for UNSET alike.
  for (int k = 0; k < 1200; ++k) text += "V" + std::to_string(k) + "=$REFERRED$UNSET\n";
  // A value that names itself expands up to the bound in every condition that uses it.
  text += "SELF=$$SELF$$SELF\n";
  // Twenty conditions with up to 100 replacements each would make about 2000 uses of SELF. A
  // condition that does not expand is false rather than an error, so the load still returns 0 and
  // NEVER stays undefined.
  for (int k = 0; k < 20; ++k) text += "#if $SELF = 1\nNEVER=1\n#endif\n";
  ASSERT_EQ(0, ENV_load_file(file("many", text).c_str()));
  EXPECT_EQ("r", tr("V0"));
  EXPECT_EQ("r", tr("V1199"));
  EXPECT_EQ("<null>", tr("NEVER"));
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(assertions.empty()) << assertions.front();
  // The load counted REFERRED once: the thousandth translation after it is the first too many.
  for (int k = 0; k < 999; ++k) ENV_translate_variable("REFERRED");
  EXPECT_TRUE(assertions.empty()) << assertions.front();
  ENV_translate_variable("REFERRED");
  EXPECT_EQ(1u, assertions.size());

  assertions.clear();
  setenv("LOOP", "$LOOP", 1);
  // Twenty expansions that each run into the bound of 100 would make 2000 lookups of LOOP if every
  // replacement were counted. Counted once per expansion they stay at 20.
  for (int k = 0; k < 20; ++k) {
    int status = 0;
    EXPECT_EQ(nullptr, ENV_expand_name("$LOOP", &status));
    EXPECT_EQ(ENV_err_no_translation, status);
  }
  EXPECT_TRUE(assertions.empty()) << assertions.front();
  ERROR_set_assertion_handler(nullptr);
  MACH__checking_level = 0;
}

// Values, paths and names of any length are read whole; a message quotes each by its head and
// full length, so that it fits the error's buffer and the checked build's formatter never finds
// it cut.
TEST_F(Env, LongTextsInMessagesShowTheirLength) {
  MACH__checking_level = 1;
  assertions.clear();
  ERROR_set_assertion_handler(let_pass);
  // The open "${B" at the end makes the expansion fail, so the whole value, 5003 bytes long, has
  // to be quoted in the message.
  const std::string value = std::string(5000, 'a') + "${B";
  // Two-byte characters from the second byte on, so that the head ends inside one.
  std::string wide = "a";
  // The first byte of each pair falls on an odd offset and the second on an even one, so a head
  // cut at an even length would split a character and must be shortened.
  for (int k = 0; k < 1500; ++k) wide += "\xc3\xa9";
  std::string deep = dir_;  // a file whose path alone outgrows a message
  // Five components of 200 characters, each within the usual limit of 255 for a file name, make
  // the path more than 1000 characters long. The last component is the file itself.
  for (int k = 0; k < 5; ++k) deep += "/" + std::string(200, char('p' + k));
  const struct {
    const char* what;
    std::string path;
    std::string text;
    int code;
    std::string head;     // the message up to the first cut text
    std::string quoted;   // the text that is cut
    std::string tail;     // the message after it
  } cases[] = {
      {"value that does not expand", dir_ + "/value", "FIRST=1\nA=" + value + "\n",
       ENV_err_no_translation, "Line 2 of file " + dir_ + "/value did not expand correctly\n ",
       value, " expanded to NULL\n"},
      {"cut inside a character", dir_ + "/wide", "A=" + wide + "${B\n", ENV_err_no_translation,
       "Line 1 of file " + dir_ + "/wide did not expand correctly\n ", wide + "${B",
       " expanded to NULL\n"},
      {"include that does not expand", dir_ + "/include", "#include " + value + "\n",
       ENV_err_include_missing,
       "The #include on line 1 of file " + dir_ + "/include could not be expanded\n ", value,
       " expanded to NULL\n"},
      {"absent include", dir_ + "/absent", "#include /" + std::string(3000, 'x') + "\n",
       ENV_err_include_missing, "The include file ", "/" + std::string(3000, 'x'),
       " included in file " + dir_ + "/absent does not exist\n"},
      {"long path", deep, "#else\n", ENV_err_else_without_if, "The #else on line 1 of file ",
       deep, " has no #if\n"},
  };
  for (const auto& c : cases) {
    // file() takes a path relative to dir_, so the directory and its slash are cut off again.
    file(c.path.substr(dir_.size() + 1), c.text);
    const envtest::Raised r = raised([&] { ENV_load_file(c.path.c_str()); });
    EXPECT_EQ(c.code, r.code) << c.what;
    const std::string note = "... (" + std::to_string(c.quoted.size()) + " bytes)";
    // Must be fatal: the lengths are subtracted below as unsigned numbers, and a message that is
    // too short would make them wrap around.
    ASSERT_GT(r.message.size(), c.head.size() + note.size() + c.tail.size()) << c.what;
    EXPECT_LE(r.message.size(), size_t{ERROR_MESSAGE_MAX}) << c.what;
    EXPECT_EQ(c.head, r.message.substr(0, c.head.size())) << c.what;
    EXPECT_EQ(note + c.tail, r.message.substr(r.message.size() - note.size() - c.tail.size()))
        << c.what;
    // What lies between the known beginning and the length note is the quoted head. How long it is
    // depends on the room left, so it is only required to be 200 bytes or more and a true
    // beginning of the text.
    const std::string shown = r.message.substr(
        c.head.size(), r.message.size() - c.head.size() - note.size() - c.tail.size());
    EXPECT_GE(shown.size(), 200u) << c.what;
    EXPECT_EQ(c.quoted.substr(0, shown.size()), shown) << c.what;
    // Whole characters only: the head never ends in a lead byte or between its followers.
    const unsigned char next = static_cast<unsigned char>(c.quoted[shown.size()]);
    EXPECT_NE(0x80, next & 0xC0) << c.what;
  }
  EXPECT_TRUE(assertions.empty()) << assertions.front();
  ERROR_set_assertion_handler(nullptr);
  MACH__checking_level = 0;
}

// Debug tokens exist only with checking on; the module reads them as they are.
class EnvTokens : public Env {
 protected:
  // Calls the base SetUp directly and passes over that of Env: ENV_init_module takes the watched
  // name on its first call only, so checking, ZRII_DEBUG, ZRII_ENV_WATCH and the debug tokens must
  // be in place before it runs.
  void SetUp() override {
    envtest::EnvFixture::SetUp();
    MACH__checking_level = 1;
    setenv("ZRII_DEBUG", "arch_env,arch_env2", 1);
    setenv("ZRII_ENV_WATCH", "WATCHED_PASSWORD", 1);
    RDEBUG_init_module();
    ENV_init_module();
  }
};

// The watched name is translated with three outcomes: no value, a value from the process, and a
// value from a file. Its absence is reported as NULL, since there is nothing to mask.
TEST_F(EnvTokens, ReportsMaskEveryPassword) {
  setenv("SHOWN", "visible", 1);
  unsetenv("WATCHED_PASSWORD");
  unsetenv("ABSENT");
  testing::internal::CaptureStdout();
  ENV_translate_variable("WATCHED_PASSWORD");
  setenv("WATCHED_PASSWORD", "hunter2", 1);
  ENV_translate_variable("SHOWN");
  ENV_translate_variable("WATCHED_PASSWORD");
  ENV_translate_variable("ABSENT");
  // The process value would hide the unlocked definition loaded next, so it has to go first.
  unsetenv("WATCHED_PASSWORD");
  ASSERT_EQ(0, ENV_load_file(file("f", "WATCHED_PASSWORD=fromfile\n").c_str()));
  ENV_translate_variable("WATCHED_PASSWORD");
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // The whole output is compared in order. SHOWN and ABSENT produce one line each, the watched
  // name two, and the load adds a line of its own where it defines the name, masked as well.
  EXPECT_EQ(
      "   Environment variable WATCHED_PASSWORD=NULL\n"
      "Watched Variable: WATCHED_PASSWORD=NULL \n"
      "   Environment variable SHOWN=visible\n"
      "   Environment variable WATCHED_PASSWORD=******\n"
      "Watched Variable: WATCHED_PASSWORD=****** \n"
      "   Environment variable ABSENT=NULL\n"
      "defining WATCHED_PASSWORD=****** \n"
      "   Environment variable WATCHED_PASSWORD=******\n"
      "Watched Variable: WATCHED_PASSWORD=****** \n",
      out);
}

}  // namespace
