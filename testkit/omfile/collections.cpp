/*
 * Builds an in-memory File around one set or map and the objects it refers to. collection_file
 * gets the superclasses and schemas from chain_of, lays down the class table, then adds the
 * records in the table's order. The two must stay in step, because an object's number follows from
 * the counts of the entries before its class. record_of turns values given by name into stored
 * order, for the collection and its nodes alike.
 */
#include "testkit/omfile/collections.h"

#include <stdexcept>

#include "testkit/omfile/meta_order.h"

namespace testkit::omfile {

namespace {

// Class entries, whose order numbers the objects: 0 OM_object, 1 OM_tagged_object,
// 2 OM_root_object, the collection's chain from its first superclass below OM_tagged_object,
// MF_thing, and last OM_b2tree_node when the collection has nodes.
constexpr int kTaggedEntry = 1;

struct Chain {
  std::string schema;
  int32_t version;
  std::vector<std::string> classes;  // superclasses first, the class last
  std::string leaf_schema = {};      // the class's own schema when it differs
  int32_t leaf_version = 0;
  size_t leaf_from = 0;              // the first class of the leaf schema; 0: the class alone
  int16_t parent = kTaggedEntry;     // the entry the first class derives from
};

// The tests go from special to general: OM_tag_set and OM_tag_auto_set also begin with "OM_tag_",
// so they must be matched before the loop over key kinds would take them for maps.
Chain chain_of(const std::string& cls) {
  // leaf_from stays 0 here, so only cls belongs to OM_BASIC; the tag auto set below starts at 1,
  // which puts OM_tag_set there as well.
  if (cls == "OM_hash_set" || cls == "OM_tag_set") return {"OM", 1, {"OM_set", cls}, "OM_BASIC", 8};
  if (cls == "OM_tag_auto_set")
    return {"OM", 1, {"OM_set", "OM_tag_set", cls}, "OM_BASIC", 8, 1};
  // Under OM_storable_object, which has no entry of its own: the entry of OM_object stands in.
  if (cls == "OM_auto_set") return {"OM_BASIC", 8, {cls}, "", 0, 0, 0};
  if (cls == "OM_2hash_set" || cls == "OM_b2tree_set" || cls == "OM_set")
    return {"OM", 1,
            cls == "OM_set" ? std::vector<std::string>{cls} : std::vector<std::string>{"OM_set", cls},
            "", 0};
  // A one-to-many map is its single-valued superclass with sets for values.
  const std::string one2many = "OM_one2many_";
  if (cls.rfind(one2many, 0) == 0) {
    // OM_one2many_tag_map becomes OM_tag_map, whose chain is OM_index_for_map,
    // OM_index_for_tag_map, OM_tag_map; the one-to-many class then goes last.
    Chain c = chain_of("OM_" + cls.substr(one2many.size()));
    c.classes.push_back(cls);
    return c;
  }
  for (const char* key : {"int", "string", "tag", "object"}) {
    const std::string prefix = std::string("OM_") + key + "_";
    if (cls.rfind(prefix, 0) == 0)
      return {"OM_maps", 11, {"OM_index_for_map", std::string("OM_index_for_") + key + "_map", cls}, "", 0};
  }
  throw std::invalid_argument("no class chain for " + cls);
}

}  // namespace

std::vector<Value> record_of(const std::string& cls, const NamedValues& values) {
  const MetaClassOrder* order = meta_class_order(cls);
  if (order == nullptr) throw std::invalid_argument("no stored order for " + cls);
  std::vector<Value> out;
  for (const MetaAttribute& a : order->attributes) {
    // The caller need not give a value for an attribute that is not stored, such as tag.
    if (a.stored == Stored::nothing) continue;
    auto found = values.find(a.name);
    if (found == values.end()) throw std::invalid_argument("no value for " + cls + "::" + a.name);
    out.push_back(found->second);
  }
  return out;
}

File collection_file(const Collection& c) {
  File f;
  if (c.compact) f.flags |= kCompact;
  const Chain chain = chain_of(c.cls);
  f.classes = {class_entry("OM", 1, "OM_object", 0), class_entry("OM", 1, "OM_tagged_object", 0, 0),
               class_entry("OM", 1, "OM_root_object", 1, kTaggedEntry)};
  int16_t parent = chain.parent;
  const size_t leaf_from = chain.leaf_from != 0 ? chain.leaf_from : chain.classes.size() - 1;
  // Superclasses get count 0 and so use up no object number, which leaves object 1 to the
  // collection. For OM_hash_set, OM_set becomes entry 3 under entry 1, and OM_hash_set entry 4
  // under entry 3.
  for (size_t i = 0; i < chain.classes.size(); ++i) {
    const bool leaf = i + 1 == chain.classes.size();
    const bool own_schema = i >= leaf_from && !chain.leaf_schema.empty();
    f.classes.push_back(class_entry(own_schema ? chain.leaf_schema : chain.schema,
                                    own_schema ? chain.leaf_version : chain.version,
                                    chain.classes[i], leaf ? 1 : 0, parent));
    parent = (int16_t)(f.classes.size() - 1);
  }
  f.classes.push_back(class_entry("MF", 1, "MF_thing", c.things, kTaggedEntry));
  if (!c.nodes.empty())
    f.classes.push_back(class_entry("OM", 1, "OM_b2tree_node", (int32_t)c.nodes.size(), 0));

  Root root;
  root.file_head = kCollectionObject;
  root.name = "part";
  root.next_object_id = 100;
  f.records.push_back({0, root_values(root)});
  f.sub_file_ids.push_back(1);
  f.records.push_back({(int32_t)kCollectionObject, record_of(c.cls, c.values)});
  // The lookup cannot give null, since record_of has already thrown for an unknown class. Ids are
  // listed for tagged objects only, in object order: an OM_auto_set with two things gives 1, 20,
  // 21.
  if (meta_class_order(c.cls)->tagged) f.sub_file_ids.push_back(kCollectionId);
  for (int i = 0; i < c.things; ++i) {
    f.records.push_back({(int32_t)thing_object(i), {att_int(i)}});
    f.sub_file_ids.push_back(thing_id(i));
  }
  for (size_t i = 0; i < c.nodes.size(); ++i)
    f.records.push_back({(int32_t)node_object(c, (int)i), record_of("OM_b2tree_node", c.nodes[i])});
  return f;
}

Value int_array(const std::vector<int32_t>& v) {
  std::vector<Value> elements;
  for (int32_t x : v) elements.push_back(att_int(x));
  return ref_array(std::move(elements));
}

Value index_array(const std::vector<int64_t>& v) {
  std::vector<Value> elements;
  for (int64_t x : v) elements.push_back(index(x));
  return ref_array(std::move(elements));
}

Value string_array(const std::vector<const char*>& v) {
  std::vector<Value> elements;
  // A null pointer keeps its place as a null element, so positions still match the slots of the
  // other tables.
  for (const char* s : v) elements.push_back(s != nullptr ? ref_string(s) : ref_null());
  return ref_array(std::move(elements));
}

}  // namespace testkit::omfile
