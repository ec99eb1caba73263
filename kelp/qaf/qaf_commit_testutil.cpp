/*
 * Builds the part files the commit tests start from, records transacted writes and deletes against
 * them, and reads the results back. A Tree maps slash-separated stream paths to their bytes;
 * storages exist in it only as prefixes, so an empty storage cannot be expressed. transacted_write
 * and transacted_delete meet in the file map kept for the part's name, and model_write and
 * model_delete make the same changes on a Tree. Results come back as a Tree through the library
 * (read_tree) or as text lines through Python's olefile (ole_listings), for which listing renders
 * a Tree in the same format.
 */
#include "kelp/qaf/qaf_commit_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "kelp/md5/md5.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "testkit/partfile/partfile.h"

namespace qaf_test {

// The storage and the stream in it share one name; write_old_file expects this key in each tree it
// is given.
const char* const kPartStream = "ZR_PART/ZR_PART";

namespace {

// Empty components are dropped, so "a//b" and "/a/b" both give a and b.
std::vector<std::string> split(const std::string& location) {
  std::vector<std::string> parts;
  std::stringstream in(location);
  std::string part;
  while (std::getline(in, part, '/'))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Lower-case digits, as hashlib's hexdigest prints them, because the two are compared as text.
std::string md5_hex(const std::string& bytes) {
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, (const unsigned char*)bytes.data(), (unsigned)bytes.size());
  unsigned char d[16];
  MD5_Final(d, &c);
  char out[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in out[32], hence 33 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

// Goes down through the storages and adds only streams to the tree, so a storage without any
// stream below it leaves no trace. The caller keeps ownership of storage; what is opened here is
// closed here.
void read_into(CFI__struct_store_s* storage, const std::string& prefix, Tree* tree) {
  UF_CFI_stg_stats_s* list = nullptr;
  const int n = CFI_ask_storage_contents(storage, &list);
  for (int i = 0; i < n; ++i) {
    const std::string p = prefix + list[i].name;
    if (list[i].kind == CFI_STG_KIND_STORAGE) {
      CFI__struct_store_s* sub = CFI_open_storage(storage, list[i].name, "R");
      read_into(sub, p + "/", tree);
      CFI_close_storage(sub);
    } else {
      CFI__struct_store_s* s = CFI_open_stream(storage, list[i].name, "R");
      char* data = nullptr;
      // data can still be null afterwards, as for an empty stream, so the string is built from ""
      // in that case.
      const int len = QAF__read_stream_data(s, &data);
      (*tree)[p] = std::string(data != nullptr ? data : "", (size_t)len);
      SM_free(data);
      CFI_close_stream(s);
    }
  }
  SM_free(list);
}

}  // namespace

// The part stream is passed separately from the rest; at() throws if the tree has none.
void write_old_file(const std::string& path, const Tree& tree) {
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [p, bytes] : tree)
    if (p != kPartStream) extra.emplace_back(p, bytes);
  testkit::partfile::write_compound_gsf(path, tree.at(kPartStream), "ZR_PART", extra);
}

// Does what a transacted write amounts to: the bytes go into the part's transaction file under the
// same location, then the map marks that location modified. The part file itself is not touched.
void transacted_write(const std::string& part, const std::string& location,
                      const std::string& bytes) {
  QAF_file_map_s* map = QAF__ask_file_map(part.c_str(), true, nullptr);
  const std::string temp = QAF__file_map_temp_filename(map);
  std::vector<CFI__struct_store_s*> open;
  // The name is reserved before the file is a compound file, so the first write has to create it
  // with "N"; later writes must open it with "W" to keep the earlier streams.
  open.push_back(CFI_open_storage_file(temp.c_str(),
                                       QAF__transaction_file_created(temp.c_str()) ? "W" : "N"));
  const std::vector<std::string> parts = split(location);
  // Opens each storage on the way and leaves the last component for the stream: for
  // images/drawings/s1 the stack ends up as root, images, drawings.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int kind = -1;
    const bool there = CFI_ask_if_storage_child_exists(open.back(), parts[i].c_str(), &kind);
    // An earlier write may have left a stream where a storage is needed now; it has to go before
    // the storage can be created.
    if (there && kind != CFI_STG_KIND_STORAGE) CFI_delete_element(open.back(), parts[i].c_str());
    open.push_back(CFI_open_storage(open.back(), parts[i].c_str(),
                                    there && kind == CFI_STG_KIND_STORAGE ? "W" : "N"));
  }
  int kind = -1;
  // The reverse conflict: a storage from an earlier write stands where the stream is to go.
  if (CFI_ask_if_storage_child_exists(open.back(), parts.back().c_str(), &kind) &&
      kind != CFI_STG_KIND_STREAM)
    CFI_delete_element(open.back(), parts.back().c_str());
  CFI__struct_store_s* stream = CFI_open_stream(open.back(), parts.back().c_str(), "N");
  if (!bytes.empty()) CFI_write_to_stream(stream, (unsigned)bytes.size(), bytes.data());
  EXPECT_EQ(0, CFI_close_stream(stream));
  // Innermost first, so a child is closed before the storage it was opened from.
  while (!open.empty()) {
    EXPECT_EQ(0, CFI_close_storage(open.back()));
    open.pop_back();
  }
  // Marked last, when the data is in the closed file, so the map does not announce bytes that are
  // not there yet.
  QAF__file_map_set_node_status(map, location.c_str(), QAF_NODE_MODIFIED);
}

// Only the map changes, and it is created if the part has none; bytes written earlier for the
// location stay in the transaction file.
void transacted_delete(const std::string& part, const std::string& location) {
  QAF_file_map_s* map = QAF__ask_file_map(part.c_str(), true, nullptr);
  QAF__file_map_set_node_status(map, location.c_str(), QAF_NODE_DELETED);
}

void model_write(Tree* tree, const std::string& location, const std::string& bytes) {
  (*tree)[location] = bytes;
}

void model_delete(Tree* tree, const std::string& location) {
  for (auto it = tree->begin(); it != tree->end();) {
    // The slash keeps the match to whole names: deleting images/drawings/s1 takes s1 and
    // s1/preview but would leave a sibling s10.
    if (it->first == location || it->first.rfind(location + "/", 0) == 0)
      it = tree->erase(it);
    else
      ++it;
  }
}

// The set sorts the lines and merges repeats: images/gif and images/preview give "S images" once
// and two F lines.
std::vector<std::string> listing(const Tree& tree) {
  std::set<std::string> lines;
  for (const auto& [p, bytes] : tree) {
    const std::vector<std::string> parts = split(p);
    std::string prefix;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix += (i ? "/" : "") + parts[i];
      lines.insert("S " + prefix);
    }
    lines.insert("F " + p + " " + md5_hex(bytes));
  }
  return {lines.begin(), lines.end()};
}

// Returns, for each file, its sorted lines with the CLSID line last. When Python or olefile is
// missing, the test fails with a hint and the map comes back empty.
std::map<std::string, std::vector<std::string>> ole_listings(const std::vector<std::string>& files) {
  std::map<std::string, std::vector<std::string>> out;
  if (access("/usr/bin/python3", X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/python3 is missing: install the Debian package python3";
    return out;
  }
  char tmpl[] = "/tmp/qaf_ole_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return out;
  close(fd);
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before Python reads it.
  std::ofstream(tmpl) << "import sys, hashlib\n"
                         "try:\n    import olefile\nexcept ImportError:\n"
                         "    print('NO OLEFILE'); sys.exit(3)\n"
                         "for f in sys.argv[1:]:\n"
                         "    print('FILE ' + f)\n"
                         "    try:\n"
                         "        o = olefile.OleFileIO(f)\n"
                         "    except Exception as e:\n"
                         "        print('ERROR'); continue\n"
                         "    for e in o.listdir(streams=True, storages=True):\n"
                         "        p = '/'.join(e)\n"
                         "        if o.get_type(e) == olefile.STGTY_STREAM:\n"
                         "            print('F ' + p + ' ' + hashlib.md5(o.openstream(e).read()).hexdigest())\n"
                         "        else:\n"
                         "            print('S ' + p)\n"
                         "    print('CLSID ' + o.root.clsid)\n"
                         "    o.close()\n";
  std::string command = std::string("/usr/bin/python3 ") + tmpl;
  // The quotes keep a path with spaces in one piece for the shell; a path must not contain a
  // single quote itself.
  for (const std::string& f : files) command += " '" + f + "'";
  FILE* p = popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  unlink(tmpl);
  // Looked at before the exit status, which is also nonzero here (the script exits with 3), so the
  // failure names the missing package.
  if (text.rfind("NO OLEFILE", 0) == 0) {
    ADD_FAILURE() << "python module olefile is missing: install the Debian package python3-olefile";
    return out;
  }
  EXPECT_EQ(0, status);
  std::stringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("FILE ", 0) == 0) {
      current = line.substr(5);
      // Creates the entry even when no line follows, so a caller can tell a file that was reported
      // from one that was not.
      out[current];
    } else {
      // A file olefile cannot open has the single line ERROR, which matches no listing and so
      // fails the comparison.
      out[current].push_back(line);
    }
  }
  for (auto& [f, lines] : out) {
    // The class goes last, apart from the sorted tree.
    std::string clsid;
    auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("CLSID ", 0) == 0; });
    if (it != lines.end()) {
      clsid = *it;
      lines.erase(it);
    }
    // olefile lists elements in its own order; sorting gives the order of the set in listing.
    std::sort(lines.begin(), lines.end());
    if (!clsid.empty()) lines.push_back(clsid);
  }
  return out;
}

// Reads by the library's own functions, so it shows what the library sees; ole_listings is the
// independent check.
Tree read_tree(const std::string& path) {
  Tree tree;
  CFI__struct_store_s* root = CFI_open_storage_file(path.c_str(), "R");
  read_into(root, "", &tree);
  CFI_close_storage(root);
  return tree;
}

}  // namespace qaf_test
