// Compound files for the commit's tests: old part files made by `gsf createole` from a
// directory tree, transaction files written through the file layer, and the tree of a file as
// Debian's olefile reads it.
#ifndef KELP_QAF_QAF_COMMIT_TESTUTIL_H
#define KELP_QAF_QAF_COMMIT_TESTUTIL_H

#include <map>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"

namespace qaf_test {

// Stream paths ("images/preview") and their bytes; storages are the paths' prefixes.
using Tree = std::map<std::string, std::string>;

// The part data every old file holds, which the commit leaves to the part-file layer.
extern const char* const kPartStream;

// An old part file made by gsf from a directory tree: tree (which must hold kPartStream).
void write_old_file(const std::string& path, const Tree& tree);

// A transacted write of the location: the stream written into the part's transaction file
// (made on the first write), the location marked modified.
void transacted_write(const std::string& part, const std::string& location,
                      const std::string& bytes);
// A transacted delete: the location marked deleted.
void transacted_delete(const std::string& part, const std::string& location);

// The model's effect of the same operations.
void model_write(Tree* tree, const std::string& location, const std::string& bytes);
void model_delete(Tree* tree, const std::string& location);

// "S path" for each storage and "F path md5" for each stream, sorted: from the model, and from
// the files as olefile reads them (one run for all; a file that does not open gives "ERROR").
std::vector<std::string> listing(const Tree& tree);
std::map<std::string, std::vector<std::string>> ole_listings(const std::vector<std::string>& files);

// The tree of a compound file through the file layer: streams and their bytes.
Tree read_tree(const std::string& path);

}  // namespace qaf_test

#endif
