#include "testkit/omfile/meta_order.h"

#include <utility>

namespace testkit::omfile {

namespace {

// Sort values of the layout (smaller first): double and function 1; pointer, string, untyped
// pointer, link set and anything stored by reference (arrays of variable length, strings) 2; the
// holder-chain attribute 3; float 4; int, tag and kernel tag 5; short and date 6; char and byte 7;
// logical 8. The first pass compares each attribute with every later one and swaps when the
// earlier is larger; the second and third are one bubble pass forwards and one backwards.
//
// Every class below inherits only transient attributes from OM_object (isa, om_flags),
// OM_methodic_object (om_method_descriptor), OM_subobject (subobject_owner),
// OM_storable_object (root_object, save_label) and OM_reference_vla (reference_vla_owner), so
// its record holds OM_tagged_object's tag (when tagged), OM_variable_object's number_of_elements
// (for the arrays) and then its own stored attributes.

MetaAttribute a(std::string name, MetaType type, Stored stored = Stored::value) {
  return MetaAttribute{std::move(name), type, stored, false};
}

// The variable part of an array class.
MetaAttribute elements(MetaType type, Stored stored = Stored::value) {
  return MetaAttribute{"values", type, stored, true};
}

// An array class: number_of_elements, then the elements. OM_reference_vla's owner and
// OM_link_set_vla's size and n_deleted_entries are transient. Inside a by-reference array value
// the count comes first in its own encoding and only the elements follow.
MetaClassOrder array_class(std::string name, MetaType type, Stored stored = Stored::value) {
  return MetaClassOrder{
      std::move(name), false, {a("number_of_elements", kInt), elements(type, stored)}};
}

// A holder: OM_opt_att_value's next (sub-object) and attr_p, in declaration order (both sort 2),
// then the holder class's one own attribute, whose type decides its encoding: strings and arrays
// of variable length are stored by reference, the link set too (a relation always has one
// variable dimension). The untyped-pointer holders' value is transient, so they hold no value.
MetaClassOrder holder_class(std::string name, std::vector<MetaAttribute> own) {
  std::vector<MetaAttribute> attributes = {a("next", kPointer, Stored::sub_object),
                                           a("attr_p", kPointer, Stored::opt_att_handle)};
  for (MetaAttribute& x : own) attributes.push_back(std::move(x));
  return MetaClassOrder{std::move(name), false, std::move(attributes)};
}

MetaClassOrder holder_value(std::string name, MetaType type, Stored stored = Stored::value) {
  return holder_class(std::move(name), {a("value", type, stored)});
}

MetaClassOrder holder_values(std::string name, MetaType type) {
  return holder_class(std::move(name), {a("values", type, Stored::by_reference)});
}

// The holder classes' value types, in the order of their classes: OM_opt_<name>_value for one
// value, then OM_opt_<name>_values for an array, each list closed by the untyped pointer's.
const struct {
  const char* name;
  MetaType type;
} kHolderTypes[] = {
    {"byte", kByte},         {"char", kChar},
    {"string", kString},     {"utf8_string", kUtf8String},
    {"logical", kLogical},   {"short", kShort},
    {"int", kInt},           {"float", kFloat},
    {"double", kDouble},     {"tag", kTag},
    {"ki_tag", kKiTag},      {"date", kDate},
    {"function", kFunction}, {"pointer", kPointer},
};

std::vector<MetaClassOrder> holder_orders() {
  std::vector<MetaClassOrder> out = {holder_class("OM_opt_att_value", {})};
  for (const auto& t : kHolderTypes) {
    const bool text = t.type == kString || t.type == kUtf8String;
    out.push_back(holder_value(std::string("OM_opt_") + t.name + "_value", t.type,
                               text ? Stored::by_reference : Stored::value));
  }
  out.push_back(holder_class("OM_opt_untyped_ptr_value", {}));
  for (const auto& t : kHolderTypes)
    out.push_back(holder_values(std::string("OM_opt_") + t.name + "_values", t.type));
  out.push_back(holder_values("OM_opt_link_set_values", kRelation));
  out.push_back(holder_class("OM_opt_untyped_ptr_values", {}));
  return out;
}

// The classes of schema files: the schema, its classes and their links, attributes and the
// constrained attributes' values. Own attributes with their sort values, in declaration order;
// where no swap is noted, the order is already non-decreasing and the passes keep it.
std::vector<MetaClassOrder> schema_orders() {
  const Stored ref = Stored::by_reference;
  // OM_attribute: name 2 (a string), next_attribute 2, defining_class 2, pointer_classes 2 (an
  // array), dims 2, strides 2, size 5, length 5, type 5, id 5, properties 5, offset 5, rtc 5.
  // Transient: id, offset, rtc.
  const std::vector<MetaAttribute> attribute = {
      a("tag", kTag, Stored::nothing), a("name", kString, ref),
      a("next_attribute", kPointer),   a("defining_class", kPointer),
      a("pointer_classes", kPointer, ref), a("dims", kInt, ref),
      a("strides", kInt, ref),         a("size", kInt),
      a("length", kInt),               a("type", kInt),
      a("properties", kInt)};
  std::vector<MetaAttribute> constrained = attribute;
  // initial_value, lower_bound, upper_bound: 2 each.
  for (const char* name : {"initial_value", "lower_bound", "upper_bound"})
    constrained.push_back(a(name, kPointer));
  return {
      // next_class_in_schema, vla_class, superclass_links, subclass_links, attributes,
      // variable_attribute 2; name 2; flat_attributes, pointer_offsets, pointer_properties 2
      // (arrays); class_descriptor, units_ranges, rtc_to_att_table, om_opt_att_values_att 2;
      // size, state, id, level, index, properties, alignment 5. Transient: subclass_links, the
      // four untyped pointers, id, level, index.
      MetaClassOrder{"OM_class",
                     true,
                     {a("tag", kTag, Stored::nothing), a("next_class_in_schema", kPointer),
                      a("vla_class", kPointer), a("superclass_links", kPointer),
                      a("attributes", kPointer), a("variable_attribute", kPointer),
                      a("name", kString, ref), a("flat_attributes", kPointer, ref),
                      a("pointer_offsets", kInt, ref), a("pointer_properties", kInt, ref),
                      a("size", kInt), a("state", kInt), a("properties", kInt),
                      a("alignment", kInt)}},
      // next_superclass_link, next_subclass_link, superclass, subclass: 2 each; the subclass
      // chain is transient, rebuilt as classes are read.
      MetaClassOrder{"OM_class_link",
                     false,
                     {a("next_superclass_link", kPointer), a("superclass", kPointer),
                      a("subclass", kPointer)}},
      MetaClassOrder{"OM_attribute", true, attribute},
      MetaClassOrder{"OM_constrained_attribute", true, constrained},
      // first_class 2, name 2, next 2, version 5, doing_schema_evolution 8. Transient: next
      // and doing_schema_evolution.
      MetaClassOrder{"OM_schema",
                     true,
                     {a("tag", kTag, Stored::nothing), a("first_class", kPointer),
                      a("name", kString, ref), a("version", kInt)}},
      // The value classes under OM_value, which derives from OM_storable_object: untagged, one
      // value each.
      MetaClassOrder{"OM_string_value", false, {a("value", kString, ref)}},
      MetaClassOrder{"OM_date_value", false, {a("value", kDate)}},
      MetaClassOrder{"OM_logical_value", false, {a("value", kLogical)}},
      MetaClassOrder{"OM_char_value", false, {a("value", kChar)}},
      MetaClassOrder{"OM_int_value", false, {a("value", kInt)}},
      MetaClassOrder{"OM_real_value", false, {a("value", kDouble)}},
  };
}

std::vector<MetaClassOrder> make_orders() {
  const Stored ref = Stored::by_reference;
  std::vector<MetaClassOrder> orders = {
      array_class("OM_pointer_vla", kPointer),
      // Its elements are object indices, -1 an empty slot and -2 a deleted one.
      array_class("OM_link_set_vla", kPointer),
      array_class("OM_int_vla", kInt),
      // Own attributes in declaration order, with sort values: file_head 2, name 2 (a string),
      // world_next 2, save_audit 2, local_file_stubs 2, file_id 2, untagged_objects 2 (an
      // array), storable_object_list 2, referenced_save_histories 2, sorted_entries 2,
      // root_object_group 2, next_object_id 5, status_flags 5, version 6, read_only 8, modified 8:
      // already in order. Transient: world_next, local_file_stubs, file_id, untagged_objects,
      // storable_object_list, referenced_save_histories, sorted_entries, root_object_group,
      // status_flags.
      MetaClassOrder{
          "OM_root_object",
          true,
          {a("tag", kTag, Stored::nothing), a("file_head", kPointer), a("name", kString, ref),
           a("save_audit", kPointer, Stored::sub_object), a("next_object_id", kInt),
           a("version", kShort), a("read_only", kLogical), a("modified", kLogical)}},
      // Declared user 2, previous_save 2, save_time 5, version 6, machine 6, magic_cookie 5,
      // max_object_id 5. The first pass swaps version with magic_cookie, then machine with
      // max_object_id; the bubble passes find nothing more.
      MetaClassOrder{"OM_save_audit_trail_entry",
                     false,
                     {a("user", kString, ref), a("previous_save", kPointer, Stored::sub_object),
                      a("save_time", kInt), a("magic_cookie", kInt), a("max_object_id", kInt),
                      a("version", kShort), a("machine", kShort)}},
      // program_version 2, next 2, saves 2: declaration order.
      MetaClassOrder{"OM_save_audit_trail",
                     false,
                     {a("program_version", kString, ref), a("next", kPointer, Stored::sub_object),
                      a("saves", kPointer, Stored::sub_object)}},
      array_class("OM_double_vla", kDouble),
      array_class("OM_logical_vla", kLogical),
      array_class("OM_char_vla", kChar),
      array_class("OM_short_vla", kShort),
      array_class("OM_float_vla", kFloat),
      array_class("OM_byte_vla", kByte),
      array_class("OM_date_vla", kDate),
      array_class("OM_tag_vla", kTag),
      // Each element a by-reference string with its own code byte.
      array_class("OM_string_vla", kString, ref),
      array_class("OM_utf8_string_vla", kUtf8String, ref),
      array_class("OM_function_vla", kFunction),
      array_class("OM_untyped_pointer_vla", kUntypedPointer),
      array_class("OM_ki_tag_vla", kKiTag),
      // Under OM_object, not tagged, and every attribute (save_time, magic_cookie, file_id,
      // reference_count, root_object) transient: its record is empty. A file carries a history
      // as the pairs of a version-"2" file reference instead.
      MetaClassOrder{"OM_file_history", false, {}},
      // The sets. OM_set's size (sort 5) is its one attribute. The double-hash set's four
      // functions (1), its two tables (2, by reference) and its count and space (5) are declared
      // in layout order already; so are the tree set's functions and root, and a node's three
      // pointers (2) before its balance (6). A node is storable but not tagged.
      MetaClassOrder{"OM_set", true, {a("tag", kTag, Stored::nothing), a("size", kInt)}},
      MetaClassOrder{"OM_2hash_set",
                     true,
                     {a("tag", kTag, Stored::nothing), a("size", kInt),
                      a("lookup_compare", kFunction), a("object_compare", kFunction),
                      a("key_hash", kFunction), a("object_hash", kFunction),
                      a("table_hash", kInt, ref), a("table_object", kPointer, ref),
                      a("count", kInt), a("space", kInt)}},
      MetaClassOrder{"OM_b2tree_node",
                     false,
                     {a("left", kPointer), a("right", kPointer), a("object", kPointer),
                      a("balance", kShort)}},
      MetaClassOrder{"OM_b2tree_set",
                     true,
                     {a("tag", kTag, Stored::nothing), a("size", kInt),
                      a("lookup_compare", kFunction), a("object_compare", kFunction),
                      a("b2tree_root", kPointer)}},
  };
  // The holders come between the arrays and the file history.
  std::vector<MetaClassOrder> holders = holder_orders();
  orders.insert(orders.end() - 5, holders.begin(), holders.end());
  for (MetaClassOrder& c : schema_orders()) orders.push_back(std::move(c));
  return orders;
}

// The map schema's index classes keep size, space and count (all sort 5, in declaration order);
// each key kind adds its key table and, for ints, the slot statuses, for strings the map of
// deleted entries (all arrays, sort 2); each map class its value table. A tag map's
// rehashed_in_session is transient. Inherited attributes come first.
std::vector<MetaClassOrder> make_map_orders() {
  const Stored ref = Stored::by_reference;
  const std::vector<MetaAttribute> index = {a("tag", kTag, Stored::nothing), a("size", kInt),
                                            a("space", kInt), a("count", kInt)};
  auto with = [&](std::vector<MetaAttribute> own) {
    std::vector<MetaAttribute> all = index;
    for (MetaAttribute& x : own) all.push_back(std::move(x));
    return all;
  };
  const MetaAttribute ints = a("ints", kInt, ref), statuses = a("statuses", kInt, ref);
  const MetaAttribute strings = a("strings", kString, ref),
                      deleted = a("deleted_entry_map", kInt, ref);
  const MetaAttribute tags = a("objects", kTag, ref), objects = a("objects", kPointer, ref);
  const std::vector<MetaAttribute> tag_set = {a("tag", kTag, Stored::nothing), a("size", kInt),
                                              a("entries", kTag, ref), a("count", kInt)};
  std::vector<MetaClassOrder> orders = {
      // OM_set's size, then the table (2) before count and space (5).
      MetaClassOrder{"OM_hash_set",
                     true,
                     {a("tag", kTag, Stored::nothing), a("size", kInt),
                      a("table_object", kPointer, ref), a("count", kInt), a("space", kInt)}},
      MetaClassOrder{"OM_int_map", true, with({ints, statuses, a("associated_values", kInt, ref)})},
      MetaClassOrder{"OM_int_object_map",
                     true,
                     with({ints, statuses, a("associated_values", kPointer, ref)})},
      MetaClassOrder{"OM_int_string_map",
                     true,
                     with({ints, statuses, a("associated_strings", kString, ref)})},
      MetaClassOrder{"OM_string_int_map",
                     true,
                     with({strings, deleted, a("associated_values", kInt, ref)})},
      MetaClassOrder{"OM_string_object_map",
                     true,
                     with({strings, deleted, a("associated_objects", kPointer, ref)})},
      MetaClassOrder{"OM_tag_map", true, with({tags, a("associated_objects", kTag, ref)})},
      MetaClassOrder{"OM_tag_int_map", true, with({tags, a("associated_values", kInt, ref)})},
      MetaClassOrder{"OM_tag_object_map",
                     true,
                     with({tags, a("associated_objects", kPointer, ref)})},
      MetaClassOrder{"OM_object_map", true, with({objects, a("associated_objects", kPointer, ref)})},
      MetaClassOrder{"OM_object_string_map",
                     true,
                     with({objects, a("associated_strings", kString, ref)})},
      // The tag sets: OM_set's size, then the table (2) before count (5); a tag auto set's
      // replace_pending is transient. An auto set is storable but not tagged, and its links are
      // all it stores (replace_pending and undo_set_data are transient).
      MetaClassOrder{"OM_tag_set", true, tag_set},
      MetaClassOrder{"OM_tag_auto_set", true, tag_set},
      MetaClassOrder{"OM_auto_set", false, {a("links", kRelation, ref)}},
  };
  // A one-to-many map adds nothing to the map it derives from.
  for (const char* key : {"object", "tag", "tag_object", "int_object"}) {
    for (size_t i = 0; i < orders.size(); ++i) {
      if (orders[i].name != std::string("OM_") + key + "_map") continue;
      MetaClassOrder one2many = orders[i];
      one2many.name = std::string("OM_one2many_") + key + "_map";
      orders.push_back(std::move(one2many));
      break;
    }
  }
  return orders;
}

}  // namespace

const std::vector<MetaClassOrder>& meta_class_orders() {
  static const std::vector<MetaClassOrder> orders = make_orders();
  return orders;
}

const std::vector<MetaClassOrder>& map_class_orders() {
  static const std::vector<MetaClassOrder> orders = make_map_orders();
  return orders;
}

const MetaClassOrder* meta_class_order(const std::string& name) {
  for (const auto* list : {&meta_class_orders(), &map_class_orders()})
    for (const MetaClassOrder& c : *list)
      if (c.name == name) return &c;
  return nullptr;
}

}  // namespace testkit::omfile
