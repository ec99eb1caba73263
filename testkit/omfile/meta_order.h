// The stored attribute order of the object manager's own classes whose objects object files hold:
// the root object, the save audit trail and its entries, the optional-attribute holders, the typed
// arrays, the link-set array, the file history, the sets, the maps, and the schema, class,
// class-link, attribute and value classes that schema files hold. Written out by hand from the
// meta schema's attribute table: each class's flat attribute list (superclasses first), its own
// attributes put in layout order by the three sorting passes over their sort values, and the
// attributes that a record leaves out (transient, class variable, optional) dropped.
//
// It is a check, never a source: an agreement test compares it with the object manager's own
// layout of these classes. The writer's record helpers (root_values, holder_chain) follow it.
#ifndef TESTKIT_OMFILE_META_ORDER_H
#define TESTKIT_OMFILE_META_ORDER_H

#include <string>
#include <vector>

namespace testkit::omfile {

// Attribute type codes as records use them.
enum MetaType : int {
  kLogical = 0,
  kChar = 1,
  kShort = 2,
  kInt = 3,
  kPointer = 4,
  kFloat = 5,
  kDouble = 6,
  kByte = 7,
  kDate = 8,
  kTag = 9,
  kString = 13,
  kFunction = 14,
  kUntypedPointer = 15,
  kUtf8String = 16,
  kKiTag = 17,
  kRelation = 18,
};

// How an attribute's value sits in a record.
enum class Stored {
  value,           // the type's own encoding (filing types through their write function)
  by_reference,    // a reference code and what it announces: strings, arrays, link sets
  sub_object,      // a class index and the owned object's record
  opt_att_handle,  // an optional-attribute table index (attr_p)
  nothing,         // the tag of a tagged object: in the plan, no bytes (format 3: see Record)
};

struct MetaAttribute {
  std::string name;
  MetaType type;
  Stored stored;
  bool variable = false;  // the variable part: the array's elements, after number_of_elements
};

struct MetaClassOrder {
  std::string name;
  bool tagged = false;                    // derives from OM_tagged_object: has a sub-file id
  std::vector<MetaAttribute> attributes;  // stored attributes, in record order
};

// Every class of the table, in meta-schema class order.
const std::vector<MetaClassOrder>& meta_class_orders();
// The hash set, tag sets and auto set of schema "OM_BASIC" and the map classes of schema
// "OM_maps" (the built-in schemas that the object-manager start makes).
const std::vector<MetaClassOrder>& map_class_orders();
// The class of that name in either table, or nullptr.
const MetaClassOrder* meta_class_order(const std::string& name);

}  // namespace testkit::omfile

#endif
