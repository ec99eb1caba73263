// Writes the seeds of corpus/zrtestkernel_data/ into the directory given: transmit data of the
// stand-in kernel's builder, each in the binary and the text form, with its text header.
#include <cstdio>
#include <string>

#include "platform/kernel/zrtestkernel.h"

namespace {

// Each name is the stem of two output files, so it must be unique, or a later row overwrites an
// earlier one.
const struct {
  const char* name;
  const char* description;
} kSeeds[] = {
    {"empty", ""},
    {"bare_body", "body 1\nface 2\n"},
    {"faces", "body 7\nattrib body_id i=42\nface 10\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=3 i=17\n"
              "attrib VKL/RIDU_COLOUR r=0.5,1,0\nface 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=4 i=1\n"},
    {"old_version", "schema SCH_805003_1\nbody 1\n"},
    {"texts", "define note 5806 5004,5006 s i r\nbody 1\nattrib note s=\"a \\\"q\\\" \\\\ \\x0a\\xff\" "
              "i=-2147483648,2147483647 r=-0,1e-310,1.7976931348623157e+308\nface -1\n"
              "attrib note s=\"\" i= r=\nbody 2\n"},
};

bool write(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  // fclose stands on the left so that the file is closed even after a short write; it also flushes
  // buffered bytes, so a full disk may show only here.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s directory\n", argv[0]);
    return 2;
  }
  for (const auto& seed : kSeeds)
    for (int text : {0, 1}) {
      void* data = nullptr;
      size_t size = 0;
      // A description the builder rejects ends the run with status 1, leaving the files of earlier
      // rows in place.
      if (zrtestkernel_build(seed.description, text, &data, &size) != 0) {
        std::fprintf(stderr, "%s: %s\n", seed.name, zrtestkernel_message());
        return 1;
      }
      // The row "faces" gives faces_binary when text is 0, then faces_text when it is 1.
      const std::string path = std::string(argv[1]) + "/" + seed.name + (text ? "_text" : "_binary");
      // The result is kept rather than tested at once, so that the builder's buffer is released on
      // both paths.
      const bool ok = write(path, data, size);
      zrtestkernel_free(data);
      if (!ok) {
        std::perror(path.c_str());
        return 1;
      }
    }
  return 0;
}
