// Java programs: the settings first, which need no virtual machine, then programs run in a real
// one. Each test runs in a process of its own, so each of the later ones starts its own virtual
// machine. The test classes are compiled and packed by the ldr_java.classes test.
#include <gtest/gtest.h>
#include <jni.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/ldr/java/ldr_java_private.h"
#include "kelp/ldr/ldr.h"
#include "kelp/ldr/ldr_test_util.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace fs = std::filesystem;

namespace {

const char kPackage[] = "install the Debian package openjdk-17-jdk-headless";
const std::string kClasses = LDR_JAVA_CLASSES;
const char* const kJavaVariables[] = {"ZRII_JVM_LIBRARY_DIR", "ZRII_JAVA_LIB_PATH",
                                      "ZRII_ROOT_DIR",        "ZRII_CLASSPATH_PRELOAD",
                                      "ZRII_JVM_OPTIONS",     "ZRII_CLASSPATH"};
const char kNoJvmLibrary[] =
    "Could not locate the Java Virtual Machine (JVM) library.\n"
    "To correct this, first check whether the Java Runtime Environment is correctly installed.\n"
    "Then, set ZRII_JVM_LIBRARY_DIR to the directory where the Java Virtual Machine (JVM) library "
    "is located.  This can be done\n"
    "by changing the value using the Override Java Parameters command or by changing the value in "
    "the\n"
    "zrii_env file.  If you change the value in the zrii_env file, a restart is required in order "
    "for the\n"
    "change to take affect.  For more information, see the Ht Open for Java Programmer's Guide.\n";

// The JDK's home from javac's real path, or "" without a JDK.
std::string java_home() {
  int status = 0;
  std::string out = ldrtest::run("readlink -f \"$(command -v javac)\" 2>/dev/null", &status);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (status != 0 || out.empty()) return "";
  return fs::path(out).parent_path().parent_path().string();
}

void set(const char* name, const char* value) {
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

class JavaTest : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    // The system's signal handlers would take the virtual machine's own.
    ERROR_set_signals_enabled(false);
    LoggedStorageTest::SetUp();
    for (const char* v : kJavaVariables) unsetenv(v);
  }

  std::string log_text() { return testkit::stream_text(log_); }

  // The settings of a run: the JDK's virtual machine, the interface jar under ZRII_ROOT_DIR and
  // the helper directory on ZRII_CLASSPATH, written with quotes.
  void use_jdk() {
    const std::string home = java_home();
    ASSERT_FALSE(home.empty()) << "javac not found: " << kPackage;
    set("ZRII_JVM_LIBRARY_DIR", (home + "/lib/server").c_str());
    set("ZRII_ROOT_DIR", (kClasses + "/root").c_str());
    set("ZRII_CLASSPATH", ("\"" + kClasses + "/extra\"").c_str());
    set("ZRII_JVM_OPTIONS", "-Xmx64m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Dname=\"a b\"");
  }

  LDR_image_s* load(const std::string& path) {
    LDR_image_s* image = LDR_load_image(path.c_str(), LDR_MODE_PATH);
    EXPECT_NE(image, nullptr);
    return image;
  }

  ldrtest::TempDir tmp_;
};

std::string take(char* text) {
  std::string s = text != nullptr ? text : "";
  SM_free(text);
  return s;
}

// ---- Options of the virtual machine ----

TEST_F(JavaTest, OptionsAreCutIntoTokens) {
  struct Row {
    const char* text;
    int code;
    std::vector<std::string> options;
    const char* refused;
  };
  const Row rows[] = {
      {"-Xmx512m -Dname=\"a b\"", 0, {"-Xmx512m", "-Dname=a b"}, ""},
      {"   -Xss1m", 0, {"-Xss1m"}, ""},
      {"", 0, {}, ""},
      {"   ", 0, {}, ""},
      {"-Dq=\\\"x\\\"", 0, {"-Dq=\"x\""}, ""},
      {"-Dp=a\\b", 0, {"-Dp=a\\b"}, ""},
      {"-Da=\"x y\"z  -Xss1m", 0, {"-Da=x yz", "-Xss1m"}, ""},
      // An open quote runs to the end: the parse has no mismatched-quote refusal.
      {"-Xss1m \"-Dopen=a b", 0, {"-Xss1m", "-Dopen=a b"}, ""},
      {"-cp /dir -Xss1m", 3600020, {}, "-cp /dir"},
      {"-Xss1m -classpath /a:/b", 3600020, {"-Xss1m"}, "-classpath /a:/b"},
      {"-cp", 3600020, {}, "-cp"},
      {"-Djava.class.path=/x -Xss1m", 3600020, {}, "-Djava.class.path=/x"},
      {"Xmx1g -Xss1m", 3600021, {}, "Xmx1g"},
      {"-Xss1m \"\"", 3600021, {"-Xss1m"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<std::string> options;
    std::string refused = "stale";
    EXPECT_EQ(LDR__parse_jvm_options(row.text, &options, &refused), row.code);
    EXPECT_EQ(options, row.options);
    EXPECT_EQ(refused, row.refused);
  }
}

TEST_F(JavaTest, OptionsAreLoggedAsWritten) {
  struct Row {
    const char* text;
    const char* log;
  };
  const Row rows[] = {
      {"  ", ""},
      {"-Xss1m -Dx=1", "Using custom JVM options : \n-Xss1m \n-Dx=1 \n"},
      {"-cp /dir",
       "Using custom JVM options : \nUse ZRII_CLASSPATH to set the classpath instead of using \n "
       "JMV option: -cp /dir \n"},
      {"Xmx1g",
       "Using custom JVM options : \nInvalid option for ZRII_JVM_OPTIONS: Xmx1g \nMissing leading "
       "'-'.  This option will be ignored. \n"},
  };
  long read = 0;
  testkit::text_since(log_, &read);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<std::string> options;
    std::string refused;
    LDR__parse_jvm_options(row.text, &options, &refused);
    EXPECT_EQ(testkit::text_since(log_, &read), row.log);
  }
}

TEST_F(JavaTest, CheckFunctions) {
  char* option = nullptr;
  EXPECT_EQ(LDR_check_zrii_jvm_options("-Xss1m -cp /a", &option), 3600020);
  EXPECT_EQ(take(option), "-cp /a");
  EXPECT_EQ(LDR_check_zrii_jvm_options("bad", &option), 3600021);
  EXPECT_EQ(take(option), "bad");
  EXPECT_EQ(LDR_check_zrii_jvm_options("-Xss1m", &option), 0);
  EXPECT_EQ(option, nullptr);
  EXPECT_EQ(LDR_check_zrii_jvm_options(nullptr, &option), 0);
  EXPECT_EQ(LDR_check_zrii_jvm_options("bad", nullptr), 3600021);

  const std::string file = tmp_.path() + "/file";
  ldrtest::write_bytes(file, "x");
  const struct {
    const char* directory;
    int code;
  } dirs[] = {{tmp_.path().c_str(), 0},
              {file.c_str(), 3600018},
              {"/nonexistent/jvm/dir", 3600018},
              {nullptr, 3600018}};
  for (const auto& row : dirs) {
    SCOPED_TRACE(row.directory != nullptr ? row.directory : "(null)");
    EXPECT_EQ(LDR_check_zrii_jvm_library(row.directory), row.code);
  }
  EXPECT_EQ(LDR_check_zrii_classpath("anything;at all"), 0);
  EXPECT_EQ(LDR_check_zrii_classpath(nullptr), 0);
}

TEST_F(JavaTest, SignalHandlerAnswers) {
  EXPECT_EQ(testkit::raised([] { LDR_install_java_signal_handlers(); }).code, 0);
  EXPECT_EQ(testkit::raised([] { LDR__java_signal_status(0); }).code, 0);
  const testkit::Raised failed = testkit::raised([] { LDR__java_signal_status(1); });
  EXPECT_EQ(failed.code, 3600023);
  EXPECT_EQ(failed.message, "Install java signal handlers failed");
  const testkit::Raised odd = testkit::raised([] { LDR__java_signal_status(2); });
  EXPECT_EQ(odd.code, ERROR_code_internal);
  EXPECT_NE(odd.message.find("Unexpected error code from ERROR_install_java_signal_handlers"),
            std::string::npos);
}

// ---- The class-path option ----

TEST_F(JavaTest, ClassPathFromTheRootDirectory) {
  const std::string root = tmp_.path();
  for (const char* jar : {"HtOpenUF.jar", "HtOpen.jar", "Other.jar"})
    ldrtest::write_bytes(root + "/" + jar, "PK");
  set("ZRII_ROOT_DIR", ("\"" + root + "\"").c_str());
  EXPECT_EQ(LDR__java_class_path_option(),
            "-Djava.class.path=" + root + "/HtOpen.jar:" + root + "/HtOpenUF.jar");

  // A preload is class-path text of the virtual machine's own and goes on unchanged.
  set("ZRII_CLASSPATH_PRELOAD", "/p/x.jar:/p/y");
  EXPECT_EQ(LDR__java_class_path_option(),
            "-Djava.class.path=" + root + "/HtOpen.jar:" + root + "/HtOpenUF.jar:/p/x.jar:/p/y");
  EXPECT_EQ(log_text().find("No Jar files found"), std::string::npos);
}

TEST_F(JavaTest, ClassPathFromTheLibraryPath) {
  const std::string a = tmp_.path() + "/a";
  const std::string b = tmp_.path() + "/b";
  const std::string root = tmp_.path() + "/root";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(root);
  ldrtest::write_bytes(a + "/HtOpenUI.jar", "PK");
  fs::create_directories(a + "/HtOpen.jar");  // a directory is no jar
  ldrtest::write_bytes(b + "/HtOpen.jar", "PK");
  ldrtest::write_bytes(b + "/HtOpenUI.jar", "PK");
  ldrtest::write_bytes(root + "/HtOpenRemote.jar", "PK");
  set("ZRII_ROOT_DIR", root.c_str());  // not searched while the library path is set
  set("ZRII_JAVA_LIB_PATH", ("\"" + a + "\";;" + b).c_str());
  // Jars in their fixed order, each from the first directory that holds it.
  EXPECT_EQ(LDR__java_class_path_option(),
            "-Djava.class.path=" + b + "/HtOpen.jar:" + a + "/HtOpenUI.jar");
}

TEST_F(JavaTest, ClassPathWithoutJars) {
  EXPECT_EQ(LDR__java_class_path_option(), "-Djava.class.path=");
  EXPECT_NE(log_text().find("No Jar files found in installation!\n"), std::string::npos);
  // No empty element in front of the preload: it would put the current directory on the path.
  set("ZRII_ROOT_DIR", tmp_.path().c_str());
  set("ZRII_CLASSPATH_PRELOAD", "/p/x.jar");
  EXPECT_EQ(LDR__java_class_path_option(), "-Djava.class.path=/p/x.jar");
  set("ZRII_CLASSPATH_PRELOAD", "");
  EXPECT_EQ(LDR__java_class_path_option(), "-Djava.class.path=");
}

TEST_F(JavaTest, ListsLoseTheirQuotesAndKeepEmptyEntries) {
  using V = std::vector<std::string>;
  EXPECT_EQ(LDR__java_split_list(nullptr), V{});
  EXPECT_EQ(LDR__java_split_list(""), V{});
  EXPECT_EQ(LDR__java_split_list("\"/a b\";;/c\""), (V{"/a b", "", "/c"}));
  EXPECT_EQ(LDR__java_split_list("/a;"), (V{"/a", ""}));
}

// ---- Start failures: no virtual machine is created ----

TEST_F(JavaTest, StartWithoutAUsableLibraryDirectory) {
  const std::string file = tmp_.path() + "/file";
  ldrtest::write_bytes(file, "x");
  for (const char* value : {static_cast<const char*>(nullptr), file.c_str(), "/nonexistent/x"}) {
    SCOPED_TRACE(value != nullptr ? value : "(null)");
    set("ZRII_JVM_LIBRARY_DIR", value);
    const testkit::Raised r = testkit::raised([] { LDR_start_jvm(); });
    EXPECT_EQ(r.code, 3600018);
    EXPECT_EQ(r.message, std::string(kNoJvmLibrary) + "This variable's current value is : " +
                             (value != nullptr ? value : "(null)") + " . \n");
  }
  EXPECT_EQ(LDR_get_jvm(), nullptr);

  // The load turns it into an outcome with the code's text and the variable's value.
  set("ZRII_JVM_LIBRARY_DIR", nullptr);
  void* handle = &handle;
  char* text = nullptr;
  EXPECT_EQ(LDR_load_java_class((kClasses + "/prog/Prog.class").c_str(), nullptr, &handle, &text),
            LDR_jvm_library_not_found);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(take(text),
            std::string(kNoJvmLibrary) + "The current value of ZRII_JVM_LIBRARY_DIR is (null)\n");

  // And the loader gives that outcome for a Java file.
  LDR_success_t outcome = LDR_success;
  EXPECT_EQ(LDR_load_user_image((kClasses + "/prog/Prog.class").c_str(), LDR_MODE_PATH, &outcome),
            nullptr);
  EXPECT_EQ(outcome, LDR_jvm_library_not_found);
  EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 0);
}

TEST_F(JavaTest, StartWithoutTheLibrary) {
  set("ZRII_JVM_LIBRARY_DIR", tmp_.path().c_str());
  const testkit::Raised r = testkit::raised([] { LDR_start_jvm(); });
  EXPECT_EQ(r.code, 3600018);
  EXPECT_EQ(r.message,
            "Can not locate the jvm library.  Make sure ZRII_JVM_LIBRARY_DIR enviroment variable "
            "is properly defined.");
  EXPECT_EQ(LDR_get_jvm(), nullptr);
  EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 0);
}

// The library is loaded and left again before any virtual machine is created.
TEST_F(JavaTest, RefusedOptionLeavesNoLibraryLoaded) {
  use_jdk();
  const struct {
    const char* options;
    int code;
    const char* message;
  } rows[] = {{"-Xss1m -cp /x", 3600020, "Invalid option: -cp /x"},
              {"Xss1m", 3600021, "Invalid option: Xss1m"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    set("ZRII_JVM_OPTIONS", row.options);
    const testkit::Raised r = testkit::raised([] { LDR_start_jvm(); });
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(LDR_get_jvm(), nullptr);
    EXPECT_EQ(LDR_find_image_by_name("jvm", LDR_MODE_ANY), nullptr);
  }
}

// The signatures the tests call are the ones the compiler gave the test classes.
TEST_F(JavaTest, TestClassesHaveTheDescriptorsUsed) {
  const std::string home = java_home();
  ASSERT_FALSE(home.empty()) << "javac not found: " << kPackage;
  using Methods = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* class_dir;
    const char* class_name;
    Methods methods;  // name, descriptor
  } rows[] = {
      {"/interface",
       "htopen.BaseSession_impl",
       {{"LoadJar", "(Ljava/lang/String;)Ljava/lang/Class;"},
        {"CustomLoadClass", "([Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Class;"}}},
      {"/prog",
       "Prog",
       {{"main", "([Ljava/lang/String;)V"},
        {"answer", "()I"},
        {"count", "([Ljava/lang/String;)I"},
        {"property", "([Ljava/lang/String;)I"},
        {"boom", "([Ljava/lang/String;)V"},
        {"getUnloadOption", "()I"},
        {"usedHeap", "()I"}}},
      {"/prog", "IntMain", {{"main", "([Ljava/lang/String;)I"}}},
      {"/app", "JarProg", {{"answer", "()I"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.class_name);
    int status = 0;
    const std::string out = ldrtest::run(home + "/bin/javap -s -p -cp '" + kClasses +
                                             row.class_dir + "' " + row.class_name + " 2>&1",
                                         &status);
    ASSERT_EQ(status, 0) << out;
    for (const auto& [name, descriptor] : row.methods) {
      // "  public static <type> name(...);" and below it "    descriptor: ...".
      const size_t at = out.find(" " + name + "(");
      ASSERT_NE(at, std::string::npos) << name << "\n" << out;
      EXPECT_EQ(out.rfind("  public static ", at), out.rfind('\n', at) + 1) << name;
      const size_t next = out.find('\n', at);
      EXPECT_EQ(out.substr(next + 1, out.find('\n', next + 1) - next - 1),
                "    descriptor: " + descriptor)
          << name;
    }
  }
}

// ---- Programs in a virtual machine ----

TEST_F(JavaTest, ClassRunsThroughTheLoader) {
  use_jdk();
  const std::string path = kClasses + "/prog/Prog.class";
  EXPECT_EQ(LDR_ask_path_of_java_program_running(), nullptr);
  LDR_image_s* image = load(path);
  ASSERT_NE(image, nullptr) << LDR_ask_failure_reason();
  EXPECT_EQ(image->library_type, LDR_type_java_class);
  ASSERT_NE(LDR_get_jvm(), nullptr);
  EXPECT_EQ(LDR_start_jvm(), LDR_get_jvm());

  EXPECT_EQ(LDR_invoke(image, "answer", LDR_proctype_int, nullptr), 42);
  EXPECT_EQ(LDR_invoke(image, "main", LDR_proctype_void, nullptr), 0);
  EXPECT_EQ(LDR_invoke(image, "last", LDR_proctype_int, nullptr), 0);  // no text, no element
  EXPECT_EQ(LDR_invoke(image, "main", LDR_proctype_text, "x"), 0);
  EXPECT_EQ(LDR_invoke(image, "last", LDR_proctype_int, nullptr), 1);
  EXPECT_EQ(LDR_invoke(image, "count", LDR_proctype_text, "x"), 101);
  EXPECT_EQ(LDR_invoke(image, "count", LDR_proctype_text, ""), 100);
  EXPECT_EQ(LDR_ask_path_of_java_program_running(), nullptr);
  // -Dname="a b" reached the virtual machine as one option, without its quotes.
  EXPECT_EQ(LDR_invoke(image, "property", LDR_proctype_text, "a b"), 1);
  const std::string class_path = LDR__java_class_path_option().substr(18);
  EXPECT_EQ(class_path, kClasses + "/root/HtOpen.jar");
  EXPECT_EQ(LDR_invoke(image, "classPath", LDR_proctype_text, class_path.c_str()), 1);
  // Helper is found only through ZRII_CLASSPATH.
  EXPECT_EQ(LDR_invoke(image, "helper", LDR_proctype_int, nullptr), 5);

  const std::string log = log_text();
  EXPECT_NE(log.find("Running Java class: Prog located at " + kClasses + "/prog\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Java classpath is \n" + kClasses + "/prog \n" + kClasses + "/extra \n"),
            std::string::npos)
      << log;

  for (const char* name : {"main", "count", "getUnloadOption"}) {
    SCOPED_TRACE(name);
    char* text = nullptr;
    EXPECT_TRUE(LDR_check_method(image, name, &text));
    EXPECT_EQ(text, nullptr);
  }
  // answer has no argument array: not a method the loader can run with one.
  char* text = nullptr;
  EXPECT_FALSE(LDR_check_method(image, "answer", &text));
  const std::string check_text = take(text);
  // The int form was looked for last, and its failure is the exception reported.
  EXPECT_EQ(check_text.rfind("Caught exception: java.lang.NoSuchMethodError: ", 0), 0u)
      << check_text;
  EXPECT_NE(check_text.find("answer([Ljava/lang/String;)I"), std::string::npos) << check_text;
  EXPECT_FALSE(LDR_check_method(image, "absent"));

  void* handle = image->handle;
  EXPECT_EQ(testkit::raised([&] { LDR_unload_image(image, 0); }).code, 0);
  EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 1);  // the "jvm" library stays
  // The handle is gone: it is not taken for a program any more.
  int result = -1;
  EXPECT_EQ(take(LDR_run_java_method(path.c_str(), handle, "answer", 2, nullptr, &result)),
            "Invalid library handle");
  EXPECT_EQ(result, 0);
}

TEST_F(JavaTest, MissingMethodsAndTheIntMain) {
  use_jdk();
  LDR_image_s* int_main = load(kClasses + "/prog/IntMain.class");
  ASSERT_NE(int_main, nullptr) << LDR_ask_failure_reason();
  const testkit::Raised r =
      testkit::raised([&] { LDR_invoke(int_main, "main", LDR_proctype_void, nullptr); });
  EXPECT_EQ(r.code, 67);
  EXPECT_EQ(r.message, "Class does not have a main method");
  int result = 0;
  EXPECT_EQ(take(LDR_run_java_method("IntMain", int_main->handle, "main", 1, "x", &result)),
            "Class does not have a main method");
  EXPECT_EQ(result, 3600015);
  EXPECT_FALSE(LDR_check_method(int_main, "main"));

  LDR_image_s* prog = load(kClasses + "/prog/Prog.class");
  ASSERT_NE(prog, nullptr) << LDR_ask_failure_reason();
  const struct {
    const char* method;
    int proctype;
  } rows[] = {{"count", 2}, {"answer", 1}, {"absent", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    EXPECT_EQ(
        take(LDR_run_java_method("Prog", prog->handle, row.method, row.proctype, nullptr, &result)),
        std::string("Class does not have a ") + row.method + " method");
    EXPECT_EQ(result, 3600015);
  }
  EXPECT_EQ(LDR_invoke(prog, "answer", 7, nullptr), 1105017);
  EXPECT_EQ(LDR_invoke(prog, "answer", LDR_proctype_int, nullptr), 42);
}

TEST_F(JavaTest, JavaExceptionsBecomeErrorsOfTheLibrary) {
  use_jdk();
  LDR_image_s* image = load(kClasses + "/prog/Prog.class");
  ASSERT_NE(image, nullptr) << LDR_ask_failure_reason();
  const testkit::Raised r =
      testkit::raised([&] { LDR_invoke(image, "boom", LDR_proctype_text, "x"); });
  EXPECT_EQ(r.code, 67);
  EXPECT_EQ(r.message.rfind("Caught exception: java.lang.IllegalStateException: boom\n", 0), 0u)
      << r.message;
  EXPECT_NE(r.message.find("\n   at Prog.boom(Prog.java:"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.back(), '\n');
  // The exception was taken: the next call runs.
  EXPECT_EQ(LDR_invoke(image, "answer", LDR_proctype_int, nullptr), 42);
}

TEST_F(JavaTest, JarsAndFilesThatAreNoProgram) {
  use_jdk();
  LDR_image_s* jar = load(kClasses + "/app.jar");
  ASSERT_NE(jar, nullptr) << LDR_ask_failure_reason();
  EXPECT_EQ(jar->library_type, LDR_type_java_archive);
  EXPECT_EQ(LDR_invoke(jar, "answer", LDR_proctype_int, nullptr), 17);
  EXPECT_NE(log_text().find("Running Java jar: " + kClasses + "/app.jar \n"), std::string::npos);

  // Neither class nor jar: no class at all.
  const std::string notes = tmp_.path() + "/notes.txt";
  ldrtest::write_bytes(notes, "text");
  void* handle = nullptr;
  char* text = nullptr;
  EXPECT_EQ(LDR_load_java_class(notes.c_str(), nullptr, &handle, &text), LDR_java_class_not_found);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(take(text), "Can't find the specified Java class");

  // A class file the interface cannot define: its exception follows the code's text.
  const std::string broken = tmp_.path() + "/Broken.class";
  ldrtest::write_bytes(broken, std::string("\xCA\xFE\xBA\xBE\0\0\0\0", 8));
  EXPECT_EQ(LDR_load_java_class(broken.c_str(), nullptr, &handle, &text), LDR_java_class_not_found);
  const std::string broken_text = take(text);
  EXPECT_EQ(
      broken_text.rfind("Can't find the specified Java class\nCaught exception: java.lang.", 0), 0u)
      << broken_text;
  EXPECT_NE(broken_text.find("   at "), std::string::npos) << broken_text;
  EXPECT_EQ(LDR_invoke(jar, "answer", LDR_proctype_int, nullptr), 17);
}

// An installation without the interface jar: the machine starts, no program can be found.
TEST_F(JavaTest, WithoutTheInterfaceJarNoClassIsFound) {
  use_jdk();
  set("ZRII_ROOT_DIR", tmp_.path().c_str());
  void* handle = nullptr;
  char* text = nullptr;
  EXPECT_EQ(LDR_load_java_class((kClasses + "/prog/Prog.class").c_str(), nullptr, &handle, &text),
            LDR_java_class_not_found);
  EXPECT_EQ(handle, nullptr);
  const std::string load_text = take(text);
  EXPECT_EQ(load_text.rfind("Can't find the specified Java class\nCaught exception: "
                            "java.lang.NoClassDefFoundError: htopen/BaseSession_impl\n",
                            0),
            0u)
      << load_text;
  EXPECT_NE(LDR_get_jvm(), nullptr);
  EXPECT_NE(log_text().find("No Jar files found in installation!\n"), std::string::npos);
}

// A handle's environment belongs to the thread that loaded the program; any other thread is
// turned away before the virtual machine is called.
TEST_F(JavaTest, OtherThreadsAreTurnedAway) {
  use_jdk();
  const std::string path = kClasses + "/prog/Prog.class";
  LDR_image_s* image = load(path);
  ASSERT_NE(image, nullptr) << LDR_ask_failure_reason();
  int result = -1;
  std::string run_text;
  std::string check_text;
  bool found = true;
  testkit::Raised invoked;
  testkit::Raised unloaded;
  LDR_success_t outcome = LDR_success;
  std::string load_text;
  std::string attached_text;
  std::thread other([&] {
    run_text =
        take(LDR_run_java_method(path.c_str(), image->handle, "answer", 2, nullptr, &result));
    char* text = nullptr;
    found = LDR_check_method(image, "main", &text);
    check_text = take(text);
    invoked = testkit::raised([&] { LDR_invoke(image, "answer", LDR_proctype_int, nullptr); });
    unloaded = testkit::raised([&] { LDR_unload_image(image, 0); });
    void* handle = nullptr;
    outcome = LDR_load_java_class(path.c_str(), nullptr, &handle, &text);
    load_text = take(text);
    // Attached, the thread has an environment of its own, which is still not the handle's.
    auto* vm = static_cast<JavaVM*>(LDR_get_jvm());
    void* env = nullptr;
    if (vm->AttachCurrentThread(&env, nullptr) == JNI_OK) {
      attached_text =
          take(LDR_run_java_method(path.c_str(), image->handle, "answer", 2, nullptr, &result));
      vm->DetachCurrentThread();
    }
  });
  other.join();
  EXPECT_EQ(run_text, "Can't initialize the Java VM");
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(check_text, "Can't initialize the Java VM");
  EXPECT_EQ(invoked.code, 67);
  EXPECT_EQ(invoked.message, "Can't initialize the Java VM");
  EXPECT_EQ(unloaded.code, 3600013);
  EXPECT_EQ(unloaded.message, "Can't initialize the Java VM");
  EXPECT_EQ(outcome, LDR_jvm_not_initialized);
  EXPECT_EQ(load_text, "Can't initialize the Java Virtual Machine (JVM)");
  EXPECT_EQ(attached_text, "Can't initialize the Java VM");

  // The program is untouched and still runs, and unloads, on its own thread.
  EXPECT_EQ(LDR_invoke(image, "answer", LDR_proctype_int, nullptr), 42);
  EXPECT_EQ(testkit::raised([&] { LDR_unload_image(image, 1); }).code, 0);
}

// Each call makes Java strings and arrays; they must not outlive it.
// A failed load whose Java exception is read for its text keeps nothing of that exception: the
// host thread never returns to Java, so a reference left in its base frame would keep the
// throwable for the life of the thread.
TEST_F(JavaTest, ManyFailedLoadsKeepTheHeapFlat) {
  use_jdk();
  LDR_image_s* image = load(kClasses + "/prog/Prog.class");
  ASSERT_NE(image, nullptr) << LDR_ask_failure_reason();
  const std::string broken = tmp_.path() + "/Broken.class";
  ldrtest::write_bytes(broken, std::string("\xCA\xFE\xBA\xBE\0\0\0\0", 8));
  auto loads = [&](int n) {
    for (int i = 0; i < n; ++i) {
      void* handle = nullptr;
      char* text = nullptr;
      ASSERT_EQ(LDR_load_java_class(broken.c_str(), nullptr, &handle, &text),
                LDR_java_class_not_found);
      ASSERT_NE(take(text).find("Caught exception: "), std::string::npos);
    }
  };
  loads(100);
  const int before = LDR_invoke(image, "usedHeap", LDR_proctype_int, nullptr);
  loads(3000);
  const int after = LDR_invoke(image, "usedHeap", LDR_proctype_int, nullptr);
  EXPECT_LT(after - before, 1024) << "KiB before " << before << ", after " << after;
}

TEST_F(JavaTest, ManyCallsKeepTheHeapFlat) {
  use_jdk();
  LDR_image_s* image = load(kClasses + "/prog/Prog.class");
  ASSERT_NE(image, nullptr) << LDR_ask_failure_reason();
  const std::string text(1000, 'x');  // about 1 KiB of heap a call if it were kept
  auto calls = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(LDR_invoke(image, "count", LDR_proctype_text, text.c_str()), 101);
      ASSERT_FALSE(LDR_check_method(image, "absent"));
    }
  };
  calls(200);
  const int before = LDR_invoke(image, "usedHeap", LDR_proctype_int, nullptr);
  calls(10000);
  const int after = LDR_invoke(image, "usedHeap", LDR_proctype_int, nullptr);
  EXPECT_LT(after - before, 1024) << "KiB before " << before << ", after " << after;
}

}  // namespace
