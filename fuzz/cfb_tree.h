// A compound file from a list of storages and streams, laid out by the hand builder of
// testkit/cfb_builder.h: for seed generators and for targets that build a file around their input.
#ifndef FUZZ_CFB_TREE_H
#define FUZZ_CFB_TREE_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cfb_builder.h"

namespace fuzz_cfb {

// An element of the tree, named by its path ("a/b"): a storage or a stream with its bytes.
struct Element {
  std::string path;
  bool stream;
  std::string bytes;
};

// The image of the elements (parents before their children), streams below the cutoff in the
// mini stream, laid out and ready for changes before its bytes are taken.
inline testkit::CfbImage image(const std::vector<Element>& elements, int major = 3) {
  testkit::CfbImage img(major);
  std::map<std::string, uint32_t> index{{"", 0}};
  std::map<uint32_t, std::vector<uint32_t>> children;
  for (const Element& e : elements) {
    const size_t slash = e.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
    const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    if (index.count(parent) == 0) throw std::invalid_argument("no parent for " + e.path);
    testkit::CfbEntry c;
    c.name = std::u16string(name.begin(), name.end());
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

}  // namespace fuzz_cfb

#endif
