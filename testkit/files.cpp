#include "testkit/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace testkit {

namespace {

bool read_command(const std::string& command, std::string* out, int* status) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return true;
}

void chomp(std::string* s) {
  while (!s->empty() && s->back() == '\n') s->pop_back();
}

}  // namespace

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run(const std::string& command, int* status) {
  std::string out;
  read_command(command, &out, status);
  return out;
}

std::string run_line(const std::string& command, int* status) {
  std::string out = run(command, status);
  chomp(&out);
  return out;
}

std::string run_ok(const std::string& command) {
  std::string out;
  int rc = 0;
  if (!read_command(command, &out, &rc)) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  EXPECT_EQ(0, rc) << command;
  chomp(&out);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool have(const char* path, const char* package) {
  if (access(path, X_OK) == 0) return true;
  ADD_FAILURE() << path << " is missing: install the Debian package " << package;
  return false;
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) name_ = buf.data();
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (name_.empty()) return;
  // A test may have taken the owner's rights away; rm alone would leave such entries behind.
  const std::string q = shell_quoted(name_);
  run("chmod -R u+rwx " + q + " 2>/dev/null; rm -rf " + q);
  name_.clear();
}

}  // namespace testkit
