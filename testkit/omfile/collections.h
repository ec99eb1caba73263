// Files holding one set or map of the object manager's own classes beside the objects it keys and
// holds, for the reader's tests of what sets and maps are after a read, and for fuzz seeds.
//
// The layout: object 0 the root object (sub-file id 1, its file_head the collection), object 1
// the collection (sub-file id 10 when its class is tagged), then the things (sub-file ids 20, 21, ...): objects of class
// "MF_thing" of schema "MF" 1, tagged, with one stored int "n" written as the thing's number
// (0, 1, ...). A b-tree set's nodes follow the things, untagged. The reader's world must hold the
// schema "MF" with that class.
#ifndef TESTKIT_OMFILE_COLLECTIONS_H
#define TESTKIT_OMFILE_COLLECTIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testkit/omfile/omfile.h"

namespace testkit::omfile {

using NamedValues = std::map<std::string, Value>;

// The stored values of an object of class cls (of meta_order.h's tables) in record order, from
// values by attribute name. Throws std::invalid_argument for an unknown class or a missing value.
std::vector<Value> record_of(const std::string& cls, const NamedValues& values);

struct Collection {
  std::string cls;       // e.g. "OM_hash_set", "OM_int_map", "OM_b2tree_set", "OM_auto_set"
  NamedValues values = {};              // the collection's own stored values
  int things = 0;                       // MF_thing objects
  std::vector<NamedValues> nodes = {};  // OM_b2tree_node objects, after the things
  bool compact = false;
};

// Object numbers in a collection file.
constexpr int64_t kCollectionObject = 1;
constexpr int64_t thing_object(int i) { return 2 + i; }
inline int64_t node_object(const Collection& c, int i) { return 2 + c.things + i; }
// Sub-file ids.
constexpr int32_t kCollectionId = 10;
constexpr int32_t thing_id(int i) { return 20 + i; }

File collection_file(const Collection& c);

// An int array value by reference (code 1 and the elements), as the arrays of sets and maps are.
Value int_array(const std::vector<int32_t>& v);
// An array of object indices by reference (-1 for an empty slot).
Value index_array(const std::vector<int64_t>& v);
// An array of strings by reference; an absent optional is a null element (code 0).
Value string_array(const std::vector<const char*>& v);

}  // namespace testkit::omfile

#endif
