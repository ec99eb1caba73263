// Writes the seeds of corpus/qaf_folders/ into the directory given: compound part files laid out
// by hand (testkit/cfb_builder.h) with quick-access folders beside the part's own storage: the
// usual folders with their metadata, a preview past the mini-stream cutoff, 4096-byte sectors, a
// deep tree, kinds that clash with what the folders expect, metadata that does not parse or
// whose times do not convert, no metadata, a stream longer than the file, a directory whose
// links loop, a cut file, and a file that is no compound file.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cfb_tree.h"

namespace {

using testkit::CfbImage;

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

std::string entry(const std::string& location, const std::string& create,
                  const std::string& modify) {
  return "<folderProperties location=\"" + location + "\"><createTime>" + create +
         "</createTime><modifyTime>" + modify + "</modifyTime></folderProperties>";
}

std::string document(const std::vector<std::string>& entries) {
  std::string text = std::string(kDecl) + "<folderContents>";
  for (const std::string& e : entries) text += "\n" + e;
  return text + "</folderContents>";
}

using fuzz_cfb::Element;
using fuzz_cfb::image;

void write(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + path);
}

std::vector<Element> folders() {
  return {
      {"ZR_PART", false, ""},
      {"ZR_PART/ZR_PART", true, "part data"},
      {"images", false, ""},
      {"images/preview", true, "old preview"},
      {"images/gif", true, "GIF89a old"},
      {"images/drawings", false, ""},
      {"images/drawings/s1", false, ""},
      {"images/drawings/s1/preview", true, "sheet one"},
      {"Drawing QAF", false, ""},
      {"Drawing QAF/Stream1", true, "annotations"},
      {"qafmetadata", true,
       document({entry("images/preview", "2001-09-09T01:46:40", "2023-11-14T22:13:20"),
                 entry("images/drawings/s1/preview", "2003-03-03T03:03:03",
                       "2004-04-04T04:04:04"),
                 entry("Drawing QAF/Stream1", "1970-01-01T00:00:00", "2038-01-19T03:14:07")})},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s directory\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string full = image(folders()).bytes();
  write(dir, "folders", full);
  write(dir, "folders_4096", image(folders(), 4).bytes());

  std::vector<Element> e = folders();
  e[3].bytes = std::string(5000, 'p');
  write(dir, "big_preview", image(e).bytes());

  e = folders();
  e.pop_back();
  write(dir, "no_metadata", image(e).bytes());

  e = folders();
  e.back().bytes = std::string(kDecl) + "<folderContents><folderProperties location=\"images/gif\">";
  write(dir, "metadata_not_closed", image(e).bytes());
  e.back().bytes = document({entry("images/preview", "yesterday", "2001-13-40T25:61:61"),
                             entry("images/gif", "", "2001-09-09T01:46:40+99:00")});
  write(dir, "metadata_bad_times", image(e).bytes());

  write(dir, "clashing_kinds",
        image({{"images", true, "a stream where a storage goes"},
               {"qafmetadata", false, ""},
               {"qafmetadata/m", true, "y"},
               {"Drawing QAF", true, "stream"}})
            .bytes());

  write(dir, "deep_tree",
        image({{"images", false, ""},
               {"images/d1", false, ""},
               {"images/d1/d2", false, ""},
               {"images/d1/d2/d3", false, ""},
               {"images/d1/d2/d3/d4", false, ""},
               {"images/d1/d2/d3/d4/leaf", true, "deep"},
               {"images/abcdefghijklmnopqrstuvwxyz01234", true, "a name of 31"},
               {"a name with blanks", true, "b"}})
            .bytes());

  // A stream that says it holds more than the file has.
  CfbImage img = image(folders());
  img.entries[4].size = 0x90000000u;
  write(dir, "stream_past_file", img.bytes());

  // Below "images", "preview" heads the tree of siblings; "gif", on its left, points back to it.
  img = image(folders());
  img.entries[5].left = 4;
  write(dir, "sibling_loop", img.bytes());

  write(dir, "folders_cut", full.substr(0, full.size() - 700));
  write(dir, "plain_file", "not a compound file at all");
  return 0;
}
