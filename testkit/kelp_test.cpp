#include "testkit/kelp_test.h"

namespace testkit {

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
