// Helpers shared by the loader's tests.
#ifndef KELP_LDR_LDR_TEST_UTIL_H
#define KELP_LDR_LDR_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ldrtest {

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/ldr_test_XXXXXX";
    // mkdtemp writes the generated name over the X's in place, so the template has to be a
    // writable array. If it fails, path_ stays empty.
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failure through ec, where the other one would throw out of
    // a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // With a copy, two objects would each remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened gives "", just as an empty one does.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed ASSERT_TRUE returns from this function only, so the calling test runs on.
  ASSERT_TRUE(out.good()) << path;
}

// The standard output of a shell command, and its exit status.
inline std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A print function that keeps what it is given.
inline std::string& recorded() {
  static std::string text;
  return text;
}

inline int record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // For record("%d-%s", 12, "ab") n is 5: chunk gets five characters, and the extra byte passed
  // below is for the terminator.
  std::string chunk(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::vsnprintf(chunk.data(), chunk.size() + 1, format, again);
  va_end(again);
  recorded() += chunk;
  return n;
}

}  // namespace ldrtest

#endif
