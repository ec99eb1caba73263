/*
 * Gives the text tests their fixture, short helpers and an outside converter to compare with.
 * SetUp sends the error log to a temporary file, start() then brings up the storage before the
 * text module that uses it, and log() reads the file back during the test. TearDown detaches the
 * stream before closing it. The pad and flag helpers read raw memory around a text's address, so
 * they need a pointer to its start, not into it.
 */
#include "kelp/text/text_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace text_test {

void TextTest::SetUp() {
  setenv("LC_ALL", "C", 1);
  log_ = std::tmpfile();
  ERROR__set_log_stream(log_);
}

void TextTest::start(int level) {
  SM_init_module();  // reads the level from the environment: set it afterwards
  MACH__checking_level = level;
  TEXT_init_module();
}

void TextTest::TearDown() {
  ERROR__set_log_stream(nullptr);
  std::fclose(log_);
}

std::string TextTest::log() { return testkit::stream_text(log_); }

TEXT_s* T(const char* utf8) { return TEXT_create_string(utf8); }
std::string S(const TEXT_s* t) { return t == nullptr ? "<null>" : TEXT_to_utf8(t); }

unsigned char header_pad(const TEXT_s* t) { return reinterpret_cast<const unsigned char*>(t)[-1]; }
unsigned char trailing_pad(const TEXT_s* t) {
  const char* s = reinterpret_cast<const char*>(t);
  // Skips the terminator: for "abc" this is the byte at offset 4.
  return reinterpret_cast<const unsigned char*>(s)[std::strlen(s) + 1];
}
unsigned char flags(const TEXT_s* t) {
  // The header lies directly before the text. The sizes are made signed first, as negating an
  // unsigned one would wrap around.
  return reinterpret_cast<const unsigned char*>(
      t)[-static_cast<long>(TEXT__HEADER_SIZE) + static_cast<long>(TEXT__FLAGS_OFFSET)];
}

std::string run_iconv(const std::string& from, const std::string& to, const std::string& input,
                      bool* ok) {
  if (access("/usr/bin/iconv", X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/iconv is missing: install the Debian package libc-bin";
    if (ok != nullptr) *ok = false;
    return "";
  }
  char in_name[] = "/tmp/text_iconv_inXXXXXX";
  char out_name[] = "/tmp/text_iconv_outXXXXXX";
  const int in_fd = mkstemp(in_name);
  const int out_fd = mkstemp(out_name);
  if (in_fd < 0 || out_fd < 0) {
    ADD_FAILURE() << "cannot make temporary files";
    return "";
  }
  if (write(in_fd, input.data(), input.size()) != ssize_t(input.size())) ADD_FAILURE();
  close(in_fd);
  close(out_fd);
  const std::string command =
      "/usr/bin/iconv -f " + from + " -t " + to + " " + in_name + " > " + out_name + " 2>/dev/null";
  const int status = std::system(command.c_str());
  std::ifstream f(out_name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  unlink(in_name);
  unlink(out_name);
  if (ok != nullptr) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s.str();
}

}  // namespace text_test
