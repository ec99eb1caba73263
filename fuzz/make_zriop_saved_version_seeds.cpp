// Writes the seeds of corpus/zriop_saved_version/ into the directory given: body partitions of
// the stand-in kernel's builder in the binary form, header included, at several schema keys,
// one with a part-1 line long enough to push the end line past the first kilobyte, and bare keys.
#include <cstdio>
#include <string>

#include "platform/kernel/zrtestkernel.h"

namespace {

const char kBody[] =
    "body 5\nattrib body_id i=5\nface 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\nface 12\n";

const struct {
  const char* name;
  const char* key;
  size_t pad;  // characters added to the part-1 KEY line
} kSeeds[] = {
    {"seven_digits", "SCH_1203000_1", 0}, {"six_digits", "SCH_805000_1", 0},
    {"five_digits", "SCH_80500_1", 0},    {"signed", "SCH_+123456_1", 0},
    {"long_header", "SCH_1302000_1", 1500},
};

bool write(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (const auto& seed : kSeeds) {
    const std::string description = std::string("schema ") + seed.key + "\n" + kBody;
    void* data = nullptr;
    size_t size = 0;
    if (zrtestkernel_build(description.c_str(), 0, &data, &size) != 0) {
      std::fprintf(stderr, "%s: %s\n", seed.name, zrtestkernel_message());
      return 1;
    }
    std::string bytes(static_cast<const char*>(data), size);
    zrtestkernel_free(data);
    const std::string line = "KEY=zrtestkernel_build";
    const size_t at = bytes.find(line);
    if (seed.pad > 0 && at != std::string::npos)
      bytes.insert(at + line.size(), std::string(seed.pad, 'k'));
    if (!write(dir + "/" + seed.name, bytes) || !write(dir + "/key_" + seed.name, seed.key))
      return 1;
  }
  return 0;
}
