/*
 * Gives tests shell commands, whole-file access, hex text, forked children and temporary
 * directories. The run functions share read_command, which gathers a command's standard output
 * through a pipe. Changes that a process cannot take back, such as a lowered file limit, belong in
 * a child made by in_child.
 */
#include "testkit/files.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace testkit {

namespace {

// The status is the raw one from pclose, not the exit code: exit 3 arrives as 768. If popen fails,
// status is left untouched.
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
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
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
  // A file that cannot be opened gives an empty string, just like an empty file.
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string hex(const std::string& bytes) {
  std::string out;
  // Room for two digits, a space and the terminator.
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // The two digits of a byte must be adjacent; spaces may stand only between pairs. stoi throws
    // if no hex digit is found.
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

bool have(const char* path, const char* package) {
  if (access(path, X_OK) == 0) return true;
  ADD_FAILURE() << path << " is missing: install the Debian package " << package;
  return false;
}

int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == -1) return -1;
  // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
  // otherwise run or be flushed twice. Only the low 8 bits of the result survive, so 256 reads as
  // 0.
  if (pid == 0) _exit(body());
  int status = 0;
  // A child killed by a signal gives -1, as a failed fork does.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int in_child_with_file_limit(long limit, const std::function<int()>& body) {
  return in_child([&] {
    // With the signal ignored, a write beyond the limit fails with EFBIG instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 255;
    return body();
  });
}

// Installs a filter that makes system call nr fail with error. Calls from another architecture
// pass, since their numbers mean something else. The filter cannot be removed and children inherit
// it, so call this within in_child.
bool refuse_system_call(long nr, int error) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer. If it fails,
  // name_ stays empty and remove does nothing.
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
  // Clearing the name makes a later call, including the destructor's, do nothing.
  name_.clear();
}

}  // namespace testkit
