/*
 * Lays out hand-coded records from tables that give each class its fields in order.
 * hand_coded_record walks such a table, taking the caller's values by field name and filling the
 * gaps with defaults. format_4_records uses it for a root object and its save audit, linking the
 * records by object index. hand_coded_twin uses it to rewrite the records of a format-7 file,
 * first naming their values through the stored order of meta_order.h. The field order in the
 * tables is therefore the order of the values in each record.
 */
#include "testkit/omfile/hand_coded.h"

#include <stdexcept>

namespace testkit::omfile {

// An empty string is still a string and gets code 3; only an absent optional becomes NULL.
Value flagged_string(const std::optional<std::string>& text) {
  // Flag byte 3 and what follows are a reference code 3 value; flag byte 0 is code 0.
  return text ? ref_string(*text) : ref_null();
}

// An array that is present but has no elements is likewise not NULL: it keeps code 1.
Value flagged_array(const std::optional<std::vector<Value>>& elements) {
  // Flag byte 1 and what follows are a reference code 1 value, pad included.
  return elements ? ref_array(*elements) : ref_null();
}

Value flag_byte(int flag) { return ref_code(flag); }

// The length given does not change the characters written, so skipped_string("abc", 5) announces
// five and supplies three. The length is narrowed to int16, so a text may have at most 32767
// characters to be announced correctly. An empty text yields one value and any other text two,
// which is why hand_coded_record takes a list of values for each field.
std::vector<Value> skipped_string(const std::string& text, std::optional<int> length) {
  std::vector<Value> out{att_short((int16_t)(length ? *length : (int)text.size()))};
  if (!text.empty()) out.push_back(chars(text));
  return out;
}

namespace {

HandField f(std::string name, HandCoding coding) { return HandField{std::move(name), coding}; }

// second_name and dropped_index have no counterpart in the stored order of OM_attribute, so a twin
// gets their defaults. The constrained attribute reuses this list and adds its three indices at
// the end.
std::vector<HandField> attribute_fields() {
  using C = HandCoding;
  return {f("name", C::flagged_string),       f("second_name", C::flagged_string_dropped),
          f("next_attribute", C::index),      f("defining_class", C::index),
          f("dropped_index", C::index),       f("pointer_classes", C::flagged_array),
          f("dims", C::flagged_array),        f("strides", C::flagged_array),
          f("size", C::int_),                 f("length", C::int_),
          f("type", C::int_),                 f("properties", C::int_)};
}

}  // namespace

const std::vector<HandCodedOrder>& hand_coded_orders() {
  using C = HandCoding;
  // Built once, on the first call, and not changed afterwards, so the pointers that
  // hand_coded_order returns into it stay valid.
  static const std::vector<HandCodedOrder> orders = [] {
    std::vector<HandCodedOrder> o;
    o.push_back({"OM_class",
                 2,
                 6,
                 {f("skipped_1", C::skipped_string), f("skipped_2", C::skipped_string),
                  f("skipped_3", C::skipped_string), f("skipped_4", C::skipped_string),
                  f("skipped_5", C::skipped_string), f("next_class_in_schema", C::index),
                  f("vla_class", C::index), f("superclass_links", C::index),
                  f("attributes", C::index), f("variable_attribute", C::index),
                  f("name", C::flagged_string), f("second_name", C::flagged_string_dropped),
                  f("flat_attributes", C::flagged_array), f("pointer_offsets", C::flagged_array),
                  f("pointer_properties", C::flagged_array), f("size", C::int_),
                  f("state", C::int_), f("properties", C::int_), f("alignment", C::int_)}});
    o.push_back({"OM_attribute", 2, 6, attribute_fields()});
    std::vector<HandField> constrained = attribute_fields();
    for (const char* name : {"initial_value", "lower_bound", "upper_bound"})
      constrained.push_back(f(name, C::index));
    o.push_back({"OM_constrained_attribute", 2, 6, constrained});
    o.push_back({"OM_root_object",
                 4,
                 4,
                 {f("file_head", C::index), f("name", C::flagged_string),
                  f("save_audit", C::index), f("local_file_stubs", C::index),
                  f("next_object_id", C::int32), f("version", C::int16),
                  f("read_only", C::byte), f("modified", C::byte)}});
    o.push_back({"OM_save_audit_trail",
                 4,
                 4,
                 {f("program_version", C::flagged_string), f("next", C::index),
                  f("saves", C::index)}});
    o.push_back({"OM_save_audit_trail_entry",
                 4,
                 4,
                 {f("user", C::flagged_string), f("previous_save", C::index),
                  f("save_time", C::int32), f("version", C::int16), f("machine", C::int16)}});
    return o;
  }();
  return orders;
}

const HandCodedOrder* hand_coded_order(const std::string& class_name) {
  for (const HandCodedOrder& o : hand_coded_orders())
    if (o.class_name == class_name) return &o;
  return nullptr;
}

std::vector<Value> hand_coded_record(const std::string& class_name,
                                     const std::map<std::string, std::vector<Value>>& values) {
  const HandCodedOrder* order = hand_coded_order(class_name);
  if (order == nullptr) throw std::invalid_argument("no hand-coded record for " + class_name);
  // Names are checked before anything is laid out; otherwise a misspelt field would silently be
  // written with its default.
  for (const auto& [name, given] : values) {
    bool known = false;
    for (const HandField& field : order->fields) known = known || field.name == name;
    if (!known) throw std::invalid_argument(class_name + " has no hand-coded field " + name);
  }
  std::vector<Value> out;
  for (const HandField& field : order->fields) {
    auto found = values.find(field.name);
    if (found != values.end()) {
      // The values go in as given, without a check against the field's coding. An empty list
      // leaves the field out of the record altogether, which is not the same as leaving its name
      // out of the map.
      out.insert(out.end(), found->second.begin(), found->second.end());
      continue;
    }
    switch (field.coding) {
      case HandCoding::skipped_string:
        // Only the length is written: with length 0 no characters follow.
        out.push_back(att_short(0));
        break;
      case HandCoding::index:
        out.push_back(index(-1));
        break;
      case HandCoding::flagged_string:
      case HandCoding::flagged_string_dropped:
      case HandCoding::flagged_array:
        out.push_back(flag_byte(0));
        break;
      case HandCoding::int_:
        out.push_back(att_int(0));
        break;
      case HandCoding::int32:
        out.push_back(i32(0));
        break;
      case HandCoding::int16:
        out.push_back(i16(0));
        break;
      case HandCoding::byte:
        out.push_back(i8(0));
        break;
    }
  }
  return out;
}

Format4Records format_4_records(const Root& root, int64_t trail_index, int64_t entry_first) {
  Format4Records out;
  // A program version alone is enough for a trail; its saves index is then -1 and there are no
  // entries.
  const bool trail = !root.saves.empty() || !root.program_version.empty();
  out.root = hand_coded_record(
      "OM_root_object",
      {{"file_head", {index(root.file_head)}},
       {"name", {flagged_string(root.name)}},
       {"save_audit", {index(trail ? trail_index : -1)}},
       {"next_object_id", {i32(root.next_object_id)}},
       {"version", {i16(root.version)}},
       {"read_only", {i8(root.read_only ? 1 : 0)}},
       {"modified", {i8(root.modified ? 1 : 0)}}});
  if (!trail) return out;
  // next is not given, so it takes the default -1: this is the only trail.
  out.trail = hand_coded_record(
      "OM_save_audit_trail",
      {{"program_version", {flagged_string(root.program_version)}},
       {"saves", {index(root.saves.empty() ? -1 : entry_first)}}});
  for (size_t i = 0; i < root.saves.size(); ++i) {
    const Save& s = root.saves[i];
    // Saves run from newest to oldest, so the previous save is the following entry. With three
    // saves and entry_first 10, the entries at 10, 11 and 12 refer to 11, 12 and -1. The caller
    // must place the entries at consecutive object numbers from entry_first for these links to
    // hold.
    const int64_t previous = i + 1 < root.saves.size() ? entry_first + (int64_t)i + 1 : -1;
    out.entries.push_back(hand_coded_record(
        "OM_save_audit_trail_entry",
        {{"user", {flagged_string(s.user)}},
         {"previous_save", {index(previous)}},
         {"save_time", {i32(s.save_time)}},
         {"version", {i16(s.version)}},
         {"machine", {i16(s.machine)}}}));
  }
  return out;
}

File hand_coded_twin(const File& seven, int format) {
  if (format != 5 && format != 6)
    throw std::invalid_argument("no hand-coded twin in format " + std::to_string(format));
  File twin = seven;
  twin.format = format;
  for (Record& record : twin.records) {
    // The record's class: objects are numbered class by class, in class table order.
    int64_t first = 0;
    const ClassEntry* entry = nullptr;
    for (const ClassEntry& c : twin.classes) {
      // first is the number of the class's first object. With counts 0, 0, 1, 1, 2, object 2
      // passes the first four entries, which bring first to 2, and matches the fifth because 2 <
      // 4. An entry with count 0 can match nothing that an earlier entry has not.
      if (record.object < first + c.count) {
        entry = &c;
        break;
      }
      first += c.count;
    }
    if (entry == nullptr) throw std::invalid_argument("a record of no class");
    // Classes are matched by exact name, and the null test must come before last_format is read.
    // The root object and the save audit classes end at format 4, so their records stay as they
    // are in formats 5 and 6.
    if (hand_coded_order(entry->name) == nullptr || entry->name.rfind("OM_", 0) != 0 ||
        hand_coded_order(entry->name)->last_format < format)
      continue;
    const MetaClassOrder* order = meta_class_order(entry->name);
    if (order == nullptr) throw std::invalid_argument("no stored order of " + entry->name);
    std::map<std::string, std::vector<Value>> by_name;
    size_t v = 0;
    for (const MetaAttribute& a : order->attributes) {
      // An attribute that is not stored has no value in the record, so v must not move on for it.
      // In OM_attribute tag is skipped, and values 0 and 1 are name and next_attribute.
      if (a.stored == Stored::nothing) continue;
      if (v >= record.values.size()) throw std::invalid_argument("a short record of " + entry->name);
      by_name[a.name] = {record.values[v++]};
    }
    // Fields that exist only in the hand-coded record, such as the skipped strings and second_name
    // of OM_class, are filled in here with defaults. A stored attribute without a hand-coded field
    // of the same name would throw, so the two tables must agree on names.
    record.values = hand_coded_record(entry->name, by_name);
  }
  return twin;
}

}  // namespace testkit::omfile
