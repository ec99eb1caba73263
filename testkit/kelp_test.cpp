/*
 * Turns printed or written output into strings that a test can compare. The printer appends to a
 * string; the two readers flush a stream, then read it whole or from an offset, and leave it at
 * its end for the next write.
 */
#include "testkit/kelp_test.h"

#include <cstdarg>

namespace testkit {

int print_to_string(void* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[1024];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::string& out = *static_cast<std::string*>(destination);
  if (n < 0) return n;
  if (size_t(n) < sizeof line) {
    out.append(line, size_t(n));
    return n;
  }
  // A longer line is formatted again into room of its own.
  std::string long_line(size_t(n) + 1, '\0');
  // The first vsnprintf used up args, so the second pass must start them anew.
  va_start(args, format);
  std::vsnprintf(long_line.data(), long_line.size(), format, args);
  va_end(args);
  out.append(long_line.data(), size_t(n));
  return n;
}

std::string stream_text(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

std::string text_since(FILE* f, long* read) {
  std::fflush(f);
  // This is the end only if the stream stands there, as both readers leave it.
  const long end = std::ftell(f);
  std::string text;
  if (end > *read) {
    text.resize(static_cast<size_t>(end - *read));
    std::fseek(f, *read, SEEK_SET);
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fseek(f, end, SEEK_SET);
    *read = end;
  }
  return text;
}

}  // namespace testkit
