// Writes the seeds of corpus/qaf_folders/ into the directory given: compound part files laid out
// by hand (testkit/cfb_builder.h) with quick-access folders beside the part's own storage: the
// usual folders with their metadata, a preview past the mini-stream cutoff, 4096-byte sectors, a
// deep tree, kinds that clash with what the folders expect, metadata that does not parse or
// whose times do not convert, no metadata, a stream longer than the file, a directory whose
// links loop, a cut file, and a file that is no compound file.
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testkit/cfb_builder.h"

namespace {

using testkit::CfbEntry;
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

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// An element of the tree: a storage when it has no bytes.
struct Element {
  std::string path;
  bool stream;
  std::string bytes;
};

// The compound file of the elements (parents before their children), streams below the cutoff
// in the mini stream.
CfbImage image(const std::vector<Element>& elements, int major = 3) {
  CfbImage img(major);
  std::map<std::string, uint32_t> index{{"", 0}};
  std::map<uint32_t, std::vector<uint32_t>> children;
  for (const Element& e : elements) {
    const size_t slash = e.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    if (index.count(parent) == 0) throw std::invalid_argument("no parent for " + e.path);
    CfbEntry c;
    c.name = wide(name);
    c.type = e.stream ? 2 : 1;
    if (e.stream) {
      c.size = e.bytes.size();
      if (!e.bytes.empty())
        c.start = e.bytes.size() < img.cutoff ? img.put_mini(e.bytes) : img.put_regular(e.bytes);
    }
    const uint32_t at = img.add_entry(c);
    index[e.path] = at;
    children[index[parent]].push_back(at);
  }
  for (auto& [parent, kids] : children) img.set_children(parent, kids);
  img.layout();
  return img;
}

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
