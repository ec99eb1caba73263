// The trace-back server: opt-in, private directory, confined requests, reply and end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"

namespace {

namespace fs = std::filesystem;

int thread_count() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

std::string server_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for(bool (*condition)(const std::string&), const std::string& arg) {
  for (int i = 0; i < 500; ++i) {
    if (condition(arg)) return true;
    usleep(10000);
  }
  return condition(arg);
}

bool is_gone(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0;
}

// Sends one request and waits for the reply byte; "" when none came within 10 s. A client that
// holds its end open closes it only after the reply.
// The request end, once the server listens (within 10 s); -1 when it does not.
int open_request_end(const std::string& dir) {
  const std::string fifo = dir + "/" ERROR__TRACEBACK_FIFO;
  int w = -1;
  for (int i = 0; i < 1000 && w < 0; ++i) {
    w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) usleep(10000);
  }
  return w;
}

std::string request_once(const std::string& dir, const std::string& bytes, bool hold, int wait_ms) {
  // The server may still hold the reader of an earlier client when this one opens; it then
  // closes that reader and the write meets no reader (EPIPE, SIGPIPE ignored): open again.
  int w = -1;
  for (int attempt = 0; attempt < 100 && w < 0; ++attempt) {
    w = open_request_end(dir);
    if (w < 0) return "";
    // The request as a blocking write, so that a long one is not cut short.
    fcntl(w, F_SETFL, 0);
    if (!bytes.empty() && write(w, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
      const bool no_reader = errno == EPIPE;
      close(w);
      w = -1;
      if (!no_reader) return "";
      usleep(10000);
    }
  }
  if (w < 0) return "";
  if (!hold) close(w);
  const int r = open((dir + "/" ERROR__TRACEBACK_REPLY_FIFO).c_str(), O_RDONLY | O_NONBLOCK);
  if (r < 0) {
    if (hold) close(w);
    return "";
  }
  std::string reply;
  struct pollfd p = {r, POLLIN, 0};
  for (int waited = 0; waited < wait_ms && reply.empty(); waited += 100) {
    // The capture signal may interrupt this wait: it is the main thread the server asks for.
    if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      char c;
      if (read(r, &c, 1) == 1) reply.assign(1, c);
    }
  }
  close(r);
  if (hold) close(w);
  return reply;
}

// The server reads one request per open of its request end, so a request written while it is
// closing the reader of the previous client is lost, and a reply finds no reader when this client
// is slow to open the reply end: a client that hears nothing asks again.
std::string request(const std::string& dir, const std::string& bytes, bool hold = false) {
  std::string reply;
  for (int attempt = 0; attempt < 5 && reply.empty(); ++attempt)
    reply = request_once(dir, bytes, hold, 2000);
  return reply;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_sigpipe_ = signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/error_server_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    base_ = dir;
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(dir));
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  }
  void TearDown() override {
    signal(SIGPIPE, previous_sigpipe_);
    unsetenv("ZRII_TRACEBACK_SERVER");
    ASSERT_EQ(0, chdir(cwd_));
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  // The server's directory inside base_, or "".
  std::string server_dir() {
    for (const auto& entry : fs::directory_iterator(base_))
      if (entry.path().filename().string().rfind("ZRII_traceback.", 0) == 0)
        return entry.path().string();
    return "";
  }
  std::string base_;
  char cwd_[PATH_MAX];
  sighandler_t previous_sigpipe_ = SIG_DFL;
};

TEST_F(ServerTest, OffUnlessAskedForExactly) {
  const int threads = thread_count();
  for (const char* value : {static_cast<const char*>(nullptr), "0", "yes", "1 "}) {
    if (value == nullptr)
      unsetenv("ZRII_TRACEBACK_SERVER");
    else
      setenv("ZRII_TRACEBACK_SERVER", value, 1);
    ERROR__start_trace_back_server();
  }
  EXPECT_EQ(threads, thread_count());
  EXPECT_EQ("", server_dir());
  EXPECT_EQ(nullptr, ERROR__ask_trace_back_server_directory());
}

TEST_F(ServerTest, WritesTheMainThreadsStackIntoAPrivateFile) {
  setenv("ZRII_TRACEBACK_SERVER", "1", 1);
  const int threads = thread_count();
  ERROR_set_system_log("server_log");
  ERROR_init_module();
  ASSERT_EQ(threads + 1, thread_count());
  const std::string dir = server_dir();
  ASSERT_NE("", dir);
  ASSERT_NE(nullptr, ERROR__ask_trace_back_server_directory());
  EXPECT_EQ(dir, ERROR__ask_trace_back_server_directory());
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  for (const char* fifo : {ERROR__TRACEBACK_FIFO, ERROR__TRACEBACK_REPLY_FIFO}) {
    ASSERT_EQ(0, stat((dir + "/" + fifo).c_str(), &st)) << fifo;
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
  EXPECT_NE(std::string::npos,
            server_read_file("server_log")
                .find("Trace-back requests: write a file name to " + dir + "/ZRII_traceback\n"));

  EXPECT_EQ("x", request(dir, "stack1\n"));
  ASSERT_EQ(0, stat((dir + "/stack1").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  const std::string trace = server_read_file(dir + "/stack1");
  // The main thread was waiting for the reply inside this test.
  EXPECT_EQ(0u, trace.find("[ 1] ")) << trace;
  EXPECT_NE(std::string::npos, trace.find("WritesTheMainThreadsStackIntoAPrivateFile")) << trace;
  // The same frames went to the trace-back output, the log.
  EXPECT_NE(std::string::npos, server_read_file("server_log").find(trace));

  // A name that exists already is not overwritten.
  EXPECT_EQ("x", request(dir, "stack1"));
  EXPECT_EQ(trace, server_read_file(dir + "/stack1"));
  ERROR_set_log_file_status(ERROR_log_file_keep);
  ERROR_exit_module();
}

TEST_F(ServerTest, RequestsOutsideItsDirectoryWriteNothingAndStillGetTheReply) {
  setenv("ZRII_TRACEBACK_SERVER", "1", 1);
  ERROR_init_module_no_log_file();
  const std::string dir = server_dir();
  ASSERT_NE("", dir);
  const std::string outside = base_ + "/escaped";
  std::string escaped = outside;
  escaped += '\n';
  std::string long_name(300, 'a');
  long_name += '\n';
  const std::string rows[] = {"../escaped\n", escaped, long_name,
                              ".\n",          "..\n",  std::string("a\0b\n", 4)};
  ::testing::internal::CaptureStderr();
  for (const std::string& row : rows) EXPECT_EQ("x", request(dir, row)) << row;
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_gone(outside));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(2, files);                                           // the two FIFOs
  EXPECT_NE(nullptr, ERROR__ask_trace_back_server_directory());  // still serving
}

TEST_F(ServerTest, AClientClosingWithoutDataDoesNotEndTheServer) {
  setenv("ZRII_TRACEBACK_SERVER", "1", 1);
  ERROR_init_module_no_log_file();
  const std::string dir = server_dir();
  ASSERT_NE("", dir);
  // A client that opens the request end and closes it without writing: the server is the only
  // reader, waiting in its open, so it sees an end of file with no data.
  const int w = open_request_end(dir);
  ASSERT_GE(w, 0);
  close(w);
  ::testing::internal::CaptureStderr();
  // The request end stays open until the reply has come, then closes.
  EXPECT_EQ("x", request(dir, "first\n", true));
  EXPECT_EQ("x", request(dir, "second\n"));
  EXPECT_EQ("x", request(dir, "third\n", true));
  ::testing::internal::GetCapturedStderr();
  for (const char* name : {"first", "second", "third", ERROR__TRACEBACK_FIFO})
    EXPECT_FALSE(is_gone(dir + "/" + name)) << name;
  EXPECT_NE(nullptr, ERROR__ask_trace_back_server_directory());
}

TEST_F(ServerTest, AnEmptyLineEndsTheServerAndRemovesTheFifos) {
  setenv("ZRII_TRACEBACK_SERVER", "1", 1);
  const int threads = thread_count();
  ERROR_init_module_no_log_file();
  const std::string dir = server_dir();
  ASSERT_NE("", dir);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ("x", request(dir, "kept\n"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("x", request(dir, "\n"));
  // The server removes one FIFO after the other.
  EXPECT_TRUE(wait_for(is_gone, dir + "/" ERROR__TRACEBACK_FIFO));
  EXPECT_TRUE(wait_for(is_gone, dir + "/" ERROR__TRACEBACK_REPLY_FIFO));
  EXPECT_FALSE(is_gone(dir + "/kept"));  // trace files stay
  for (int i = 0; i < 500 && thread_count() != threads; ++i) usleep(10000);
  EXPECT_EQ(threads, thread_count());
  EXPECT_EQ(nullptr, ERROR__ask_trace_back_server_directory());
}

TEST(TraceBackRequest, OnePlainFileName) {
  struct Row {
    std::string data;
    const char* name;  // null: refused
  } rows[] = {
      {"trace.txt\n", "trace.txt"},
      {"trace.txt", "trace.txt"},
      {std::string(255, 'n'), nullptr},
      {"", nullptr},
      {"\n", nullptr},
      {"a/b\n", nullptr},
      {"/abs\n", nullptr},
      {".\n", nullptr},
      {"..\n", nullptr},
      {"...\n", "..."},
      {std::string("nul\0x", 5), nullptr},
      {"x\n\n", nullptr},
      {std::string(256, 'n'), nullptr},
  };
  rows[2].name = "";  // filled below: 255 bytes are allowed
  for (const Row& row : rows) {
    char name[ERROR__TRACEBACK_REQUEST_MAX + 1];
    const bool ok = ERROR__traceback_request_name(row.data.data(), row.data.size(), name);
    if (row.name == nullptr) {
      EXPECT_FALSE(ok) << row.data;
    } else {
      ASSERT_TRUE(ok) << row.data;
      EXPECT_EQ(row.name[0] == '\0' ? std::string(255, 'n') : std::string(row.name), name);
    }
  }
}

}  // namespace
