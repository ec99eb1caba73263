// Shell commands, files and temporary directories for tests; nothing here needs the library.
#ifndef TESTKIT_FILES_H
#define TESTKIT_FILES_H

#include <functional>
#include <string>

namespace testkit {

// s in single quotes for the shell, its own quotes kept.
std::string shell_quoted(const std::string& s);

// Standard output of a shell command; *status gets what pclose gives.
std::string run(const std::string& command, int* status = nullptr);

// As run, less the newlines at the end.
std::string run_line(const std::string& command, int* status = nullptr);

// As run_line; fails the test when the command cannot run or does not exit 0.
std::string run_ok(const std::string& command);

// The whole file; empty when it cannot be read.
std::string slurp(const std::string& path);

// Replaces the file with data.
void spit(const std::string& path, const std::string& data);

// Bytes as "4F 4D 01 ..." for readable differences.
std::string hex(const std::string& bytes);

// Bytes from such a text, the reverse of hex(); spaces between bytes are optional.
std::string unhex(const std::string& text);

// Whether anything, a dangling link too, is at path.
bool exists(const std::string& path);

// Fails the test naming the Debian package to install when the checker at path is missing.
bool have(const char* path, const char* package);

// Runs body in a forked child and gives its result, the child's exit code (0 to 255); -1 when
// the child could not be made or did not exit.
int in_child(const std::function<int()>& body);

// The same in a child that may write no file beyond limit bytes: such a write fails (its
// signal is ignored) as on a full disk.
int in_child_with_file_limit(long limit, const std::function<int()>& body);

// In a child: makes every later call of the system call nr fail with error. False when the
// kernel refuses the filter.
bool refuse_system_call(long nr, int error);

// A new directory /tmp/<prefix>XXXXXX, removed with everything in it, however protected.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the directory could not be made.
  const std::string& name() const { return name_; }
  std::string path(const std::string& leaf) const { return name_ + "/" + leaf; }
  // Removes the directory now.
  void remove();

 private:
  std::string name_;
};

}  // namespace testkit

#endif
