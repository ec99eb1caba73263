// Writes the seeds of corpus/om_file_reader/ into the directory named by its argument: whole
// files of the test writer, a root object and records of every value kind of the record schema
// (testkit/om/record_schema.h), plain and compact, in both byte orders and older formats, with
// references to another file; the hand-coded records of formats 2 to 6; damaged ones (bad
// counts and lengths in records and in the file and external reference tables, bad codes, flag
// bytes and indices, save audits owned twice, schema names that are no file names); and files of
// one hash set, map, tree set, tag set, auto set or one-to-many map (testkit/omfile/collections.h),
// sound, full, and with sizes, counts, lengths, tree links and tree members that lie.
// Byte 0 of each seed is the fuzz target's mode byte.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "om_seeds.h"
#include "testkit/omfile/collections.h"
#include "testkit/omfile/hand_coded.h"
#include "testkit/omfile/omfile.h"

namespace {

using namespace testkit::omfile;
using testkit::omfile::index;

using om_seeds::seed;

// Entries: 0 OM_object, 1 OM_subobject, 2 OM_tagged_object, 3 OM_root_object (object 0), 4 S_nums
// (object 1), 5 S_part, 6 S_refs (objects 2 and 3), 7 OM_opt_att_value, 8 OM_opt_int_value,
// 9 OM_opt_pointer_values, 10 S_opt (4), 11 S_more (5), 12 S_words (6). The root object comes
// first, as the system writes it.
constexpr int kRootEntry = 3, kPartEntry = 5, kRefsEntry = 6, kOptIntEntry = 8, kOptPointersEntry = 9;
// Records, in file order.
constexpr int kRootRecord = 0, kRefsRecord = 2, kSecondRefsRecord = 3, kOptRecord = 4;

// ---- Sets and maps ----

std::vector<int64_t> members(int n, int space, int first_slot = 0) {
  std::vector<int64_t> v((size_t)space, -1);
  for (int i = 0; i < n && i < space; ++i) v[(size_t)((first_slot + 3 * i) % space)] = thing_object(i);
  return v;
}

NamedValues index_values(int size, int space, int count) {
  return {{"size", att_int(size)}, {"space", att_int(space)}, {"count", att_int(count)}};
}

void seed_collection(const std::string& name, const Collection& c) {
  seed("collection_" + name, 0x00, collection_file(c));
}

void collection_seeds() {
  // Hash sets.
  auto hash_set = [](int size, int count, int space, std::vector<int64_t> table, int things) {
    return Collection{"OM_hash_set",
                      {{"size", att_int(size)}, {"count", att_int(count)}, {"space", att_int(space)},
                       {"table_object", index_array(table)}},
                      things};
  };
  seed_collection("hash_set", hash_set(8, 8, 16, members(8, 16), 10));
  Collection c = hash_set(16, 16, 16, members(16, 16), 16);
  c.compact = true;
  seed_collection("hash_set_full_compact", c);
  std::vector<int64_t> tombstones = members(6, 16);
  tombstones[1] = tombstones[4] = -2;
  seed_collection("hash_set_tombstones", hash_set(6, 8, 16, tombstones, 6));
  seed_collection("hash_set_counts_lie", hash_set(1000, -5, 16, members(8, 16), 8));
  seed_collection("hash_set_space_24", hash_set(2, 2, 24, members(2, 24), 2));
  seed_collection("hash_set_space_huge", hash_set(2, 2, 1 << 30, members(2, 16), 2));
  seed_collection("hash_set_table_short", hash_set(2, 2, 32, members(2, 16), 2));
  std::vector<int64_t> twice = members(4, 16);
  twice[10] = thing_object(0);
  seed_collection("hash_set_member_twice", hash_set(5, 5, 16, twice, 4));

  // Maps of each key kind: int keys 1000 + i, string keys "k<i>", tags and objects the things.
  // The arrays have min(space, 64) elements whatever space says.
  auto int_map = [](int space, int n, int statuses_length, int32_t status_word) {
    const size_t length = (size_t)std::min(space, 64);
    std::vector<int32_t> keys(length, 0), values(length, 0);
    for (size_t i = 0; i < (size_t)n && i < length; ++i) keys[i] = 1000 + (int32_t)i, values[i] = (int32_t)i;
    NamedValues v = index_values(n, space, n);
    v["ints"] = int_array(keys);
    v["statuses"] = int_array(std::vector<int32_t>((size_t)statuses_length, status_word));
    v["associated_values"] = int_array(values);
    return Collection{"OM_int_map", v};
  };
  seed_collection("int_map", int_map(16, 3, 1, 0x55555556));
  seed_collection("int_map_full", int_map(16, 16, 1, (int32_t)0xAAAAAAAAu));
  seed_collection("int_map_statuses_zero", int_map(16, 4, 1, 0));
  seed_collection("int_map_statuses_long", int_map(16, 4, 9, 0x55555555));
  seed_collection("int_map_space_huge", int_map(1 << 30, 2, 1, 0x55555555));
  std::vector<const char*> strings(16, nullptr);
  const char* texts[] = {"k0", "k1", "k2", "k3"};
  for (int i = 0; i < 4; ++i) strings[(size_t)(5 * i % 16)] = texts[i];
  NamedValues sv = index_values(4, 16, 5);
  sv["strings"] = string_array(strings);
  sv["deleted_entry_map"] = int_array({0x2});
  sv["associated_values"] = int_array(std::vector<int32_t>(16, 7));
  seed_collection("string_int_map", {"OM_string_int_map", sv});
  sv["deleted_entry_map"] = int_array({0, 0, 0});
  seed_collection("string_int_map_deleted_long", {"OM_string_int_map", sv});
  NamedValues so = index_values(4, 16, 4);
  so["strings"] = string_array(strings);
  so["deleted_entry_map"] = int_array({0});
  so["associated_objects"] = index_array(members(4, 16, 0));
  seed_collection("string_object_map", {"OM_string_object_map", so, 4});
  NamedValues tv = index_values(6, 32, 6);
  tv["objects"] = index_array(members(6, 32, 5));
  std::vector<int32_t> numbers(32, 0);
  for (int i = 0; i < 32; ++i) numbers[(size_t)i] = 3 * i;
  tv["associated_values"] = int_array(numbers);
  seed_collection("tag_int_map", {"OM_tag_int_map", tv, 6});
  tv["associated_values"] = int_array(std::vector<int32_t>(16, 1));
  seed_collection("tag_int_map_values_short", {"OM_tag_int_map", tv, 6});
  NamedValues tm = index_values(16, 16, 16);
  tm["objects"] = index_array(members(16, 16));
  tm["associated_objects"] = index_array(members(16, 16, 1));
  seed_collection("tag_map_full", {"OM_tag_map", tm, 16});
  NamedValues om = index_values(5, 16, 5);
  om["objects"] = index_array(members(5, 16, 2));
  om["associated_objects"] = index_array(members(5, 16, 7));
  seed_collection("object_map", {"OM_object_map", om, 5});
  NamedValues os = index_values(3, 16, 3);
  os["objects"] = index_array(members(3, 16));
  os["associated_strings"] = string_array(strings);
  seed_collection("object_string_map", {"OM_object_string_map", os, 3});

  // Tree sets of things ordered by number (the functions "mf_lookup" and "mf_object").
  auto tree = [](int things, std::vector<std::vector<int>> nodes, int root, int size) {
    Collection c{"OM_b2tree_set", {}, things};
    for (const auto& n : nodes)  // thing (-1: none), left, right, balance
      c.nodes.push_back({{"object", index(n[0] < 0 ? -1 : thing_object(n[0]))},
                         {"left", index(n[1] < 0 ? -1 : 2 + things + n[1])},
                         {"right", index(n[2] < 0 ? -1 : 2 + things + n[2])},
                         {"balance", att_short((int16_t)n[3])}});
    c.values = {{"size", att_int(size)},
                {"lookup_compare", function("mf_lookup")},
                {"object_compare", function("mf_object")},
                {"b2tree_root", index(root < 0 ? -1 : 2 + things + root)}};
    return c;
  };
  const std::vector<std::vector<int>> balanced = {{3, 1, 2, 0}, {1, 3, 4, 0}, {5, 5, 6, 0}, {0, -1, -1, 0},
                                                  {2, -1, -1, 0}, {4, -1, -1, 0}, {6, -1, -1, 0}};
  seed_collection("tree_set", tree(7, balanced, 0, 7));
  std::vector<std::vector<int>> cyclic = balanced;
  cyclic[6][2] = 0;
  seed_collection("tree_set_cyclic", tree(7, cyclic, 0, 7));
  std::vector<std::vector<int>> shared = balanced;
  shared[2][1] = 1;
  seed_collection("tree_set_shared_node", tree(7, shared, 0, 7));
  std::vector<std::vector<int>> deep;
  for (int i = 0; i < 101; ++i) deep.push_back({i, -1, i + 1 < 101 ? i + 1 : -1, 1});
  seed_collection("tree_set_101_levels", tree(101, deep, 0, 101));
  std::vector<std::vector<int>> unbalanced;
  for (int i = 0; i < 5; ++i) unbalanced.push_back({4 - i, i + 1 < 5 ? i + 1 : -1, -1, 0});
  seed_collection("tree_set_unbalanced", tree(5, unbalanced, 0, 2));
  // A node without its member (thing 0's), and thing 1 held by its own node and by its right
  // child's.
  std::vector<std::vector<int>> no_member = balanced;
  no_member[3][0] = -1;
  seed_collection("tree_set_node_without_member", tree(7, no_member, 0, 7));
  std::vector<std::vector<int>> member_twice = balanced;
  member_twice[4][0] = 1;
  seed_collection("tree_set_member_twice", tree(7, member_twice, 0, 7));
  Collection unknown = tree(7, balanced, 0, 7);
  unknown.values["lookup_compare"] = function("mf_object");
  unknown.values["object_compare"] = function("mf_lookup");
  seed_collection("tree_set_functions_swapped", unknown);

  // Tag sets and tag auto sets: tables of 16 slots, full, with figures that lie, of lengths no
  // table has, and claiming more slots than the file holds.
  auto tag_set = [](const char* cls, int size, int count, std::vector<int64_t> slots, int things,
                    std::optional<int64_t> claimed = std::nullopt) {
    Value entries = index_array(slots);
    entries.count = claimed;
    return Collection{cls, {{"size", att_int(size)}, {"count", att_int(count)}, {"entries", entries}},
                      things};
  };
  for (const char* cls : {"OM_tag_set", "OM_tag_auto_set"}) {
    const std::string name = cls == std::string("OM_tag_set") ? "tag_set" : "tag_auto_set";
    seed_collection(name, tag_set(cls, 5, 5, members(5, 16, 1), 6));
    Collection full = tag_set(cls, 16, 16, members(16, 16), 16);
    full.compact = true;
    seed_collection(name + "_full_compact", full);
    seed_collection(name + "_counts_lie", tag_set(cls, 1 << 30, -3, members(6, 16), 6));
    seed_collection(name + "_entries_17", tag_set(cls, 3, 3, members(3, 17), 3));
    seed_collection(name + "_entries_8", tag_set(cls, 3, 3, members(3, 8), 3));
    seed_collection(name + "_entries_claimed_huge", tag_set(cls, 3, 3, members(3, 16), 3, 1 << 30));
    std::vector<int64_t> twice = members(4, 16);
    twice[11] = thing_object(0);
    seed_collection(name + "_member_twice", tag_set(cls, 5, 5, twice, 4));
  }

  // Auto sets: links with empty and deleted slots, full, a member twice, and a claimed length.
  auto auto_set = [](std::vector<int64_t> slots, int things, std::optional<int64_t> claimed = std::nullopt) {
    Value links = index_array(slots);
    links.count = claimed;
    return Collection{"OM_auto_set", {{"links", links}}, things};
  };
  std::vector<int64_t> links = members(5, 16, 2);
  links[0] = -2;
  seed_collection("auto_set", auto_set(links, 6));
  Collection full_links = auto_set(members(16, 16), 16);
  full_links.compact = true;
  seed_collection("auto_set_full_compact", full_links);
  std::vector<int64_t> linked_twice = members(4, 16);
  linked_twice[13] = thing_object(1);
  seed_collection("auto_set_member_twice", auto_set(linked_twice, 4));
  seed_collection("auto_set_links_17", auto_set(members(3, 17), 3));
  seed_collection("auto_set_links_claimed_huge", auto_set(members(3, 16), 3, 1 << 30));

  // One-to-many maps: empty, full with things where sets belong (as a damaged file may have it),
  // and with tables that disagree with their space.
  for (const char* key : {"object", "tag", "tag_object"}) {
    const std::string cls = std::string("OM_one2many_") + key + "_map";
    NamedValues empty = index_values(0, 16, 0);
    empty["objects"] = index_array(std::vector<int64_t>(16, -1));
    empty["associated_objects"] = index_array(std::vector<int64_t>(16, -1));
    seed_collection(cls.substr(3), {cls, empty});
    NamedValues full_map = index_values(16, 16, 16);
    full_map["objects"] = index_array(members(16, 16));
    full_map["associated_objects"] = index_array(members(16, 16, 5));
    seed_collection(cls.substr(3) + "_full", {cls, full_map, 16});
    NamedValues short_values = index_values(2, 32, 2);
    short_values["objects"] = index_array(members(2, 32));
    short_values["associated_objects"] = index_array(members(2, 16));
    seed_collection(cls.substr(3) + "_values_short", {cls, short_values, 2});
  }
  NamedValues io = index_values(3, 16, 3);
  std::vector<int32_t> keys(16, 0);
  for (int i = 0; i < 3; ++i) keys[(size_t)(4 * i)] = 1000 + i;
  io["ints"] = int_array(keys);
  io["statuses"] = int_array({0x55565656});  // slots 0, 4 and 8 in use, the others empty
  io["associated_values"] = index_array(members(3, 16));
  seed_collection("one2many_int_object_map", {"OM_one2many_int_object_map", io, 3});
  io["space"] = att_int(1 << 30);
  seed_collection("one2many_int_object_map_space_huge", {"OM_one2many_int_object_map", io, 3});
}

File base(bool compact, ByteOrder order = ByteOrder::little, int format = 7) {
  File f;
  f.format = format;
  f.order = order;
  f.flags = kOptAttTable | (compact ? kCompact : 0);
  f.classes = {class_entry("OM", 1, "OM_object", 0),          class_entry("OM", 1, "OM_subobject", 0, 0),
               class_entry("OM", 1, "OM_tagged_object", 0, 0), class_entry("OM", 1, "OM_root_object", 1, 2),
               class_entry("S", 1, "S_nums", 1, 0),            class_entry("S", 1, "S_part", 0, 1),
               class_entry("S", 1, "S_refs", 2, 2),            class_entry("OM", 1, "OM_opt_att_value", 0, 1),
               class_entry("OM", 1, "OM_opt_int_value", 0, 7), class_entry("OM", 1, "OM_opt_pointer_values", 0, 7),
               class_entry("S", 1, "S_opt", 1, 0),             class_entry("S", 1, "S_more", 1, 0),
               class_entry("S", 1, "S_words", 1, 0)};
  f.opt_atts = {opt_att("S", 1, "S_opt", "extra"), opt_att("S", 1, "S_opt", "many")};
  f.sub_file_ids = {1, 10, 11};
  FileRef other;
  other.name = "other";
  const int32_t x = f.refer(other, 5, 1);
  auto id = [format](int32_t v) { return format == 3 ? std::optional<int32_t>(v) : std::nullopt; };
  Root root;
  root.file_head = 2;
  root.name = "part";
  root.next_object_id = 20;
  f.records.push_back({0, root_values(root), id(1)});
  // S_nums: d f i trio dt s c b l.
  f.records.push_back({1, {att_double(0.1), f32(1.5), att_int(-7), att_int(1), att_int(300), att_int(-70000),
                           date(2024, 2, 29, 1, 2, 3), att_short(-2), chars("q"), i8(5), i8(1)}});
  // S_refs: fn sub name shared wide ints ptrs p t. Object 2 points forward at 3, back at the
  // root and at the untagged numbers.
  f.records.push_back({2, {function("fn_one"),
                           sub(kPartEntry, {sub(kPartEntry, {sub_null(), att_int(2)}), att_int(1)}),
                           ref_string("name"), ref_string("shared"), ref_utf8("wide"),
                           ref_array({att_int(1), att_int(2)}),
                           ref_array({index(1), index(-1), index(-2), index(0), f.external(x)}),
                           index(3), index(2)},
                       id(10)});
  f.records.push_back({3, {function(""), sub_null(), ref_null(), ref_string("shared"), ref_string("8bit"),
                           ref_null(), ref_array({}), index(2), f.external(x)},
                       id(11)});
  // S_opt: om_opt_att_values n.
  f.records.push_back({4, {holder_chain({holder(kOptIntEntry, 0, {att_int(42)}),
                                         holder(kOptPointersEntry, 1, {ref_array({index(2), index(-1)})})}),
                           att_int(9)}});
  // S_more: links (a power of two of slots) kt.
  f.records.push_back({5, {ref_array({index(2), index(-1), index(-2), index(3)}), kernel_tag(1, 2, 3)}});
  // S_words: words.
  f.records.push_back({6, {ref_array({ref_utf8("a"), ref_string("b"), ref_null()})}});
  return f;
}

// A format-4 file: the root object (object 0), its trail (1) and two saves (2, 3) as hand-coded
// records of their own, and the numbers (4).
File format_4(bool compact) {
  File f;
  f.format = 4;
  f.flags = compact ? kCompact : 0;
  f.classes = {class_entry("OM", 1, "OM_object", 0), class_entry("OM", 1, "OM_subobject", 0),
               class_entry("OM", 1, "OM_tagged_object", 0), class_entry("OM", 1, "OM_root_object", 1),
               class_entry("OM", 1, "OM_save_audit_trail", 1),
               class_entry("OM", 1, "OM_save_audit_trail_entry", 2), class_entry("S", 1, "S_nums", 1)};
  f.sub_file_ids = {1};
  Root root;
  root.file_head = 4;
  root.name = "part";
  root.program_version = "program";
  Save newer, older;
  newer.user = "b";
  newer.save_time = 20;
  older.user = "a";
  older.save_time = 10;
  root.saves = {newer, older};
  root.next_object_id = 20;
  const Format4Records records = format_4_records(root, 1, 2);
  f.records = {{0, records.root}, {1, records.trail}, {2, records.entries[0]}, {3, records.entries[1]}};
  f.records.push_back({4, {att_double(0.5), f32(2), att_int(3), att_int(4), att_int(5), att_int(6),
                           date(2001, 1, 1, 0, 0, 0), att_short(7), chars("z"), i8(1), i8(0)}});
  return f;
}

// Objects of the meta-schema classes as formats 2 to 6 code them by hand: a class (object 0)
// whose attributes are an attribute (1) and a constrained attribute (2), each defined by it. In
// format 3 each record starts with its sub-file id.
File hand_coded_meta(int format, bool compact) {
  File f;
  f.format = format;
  f.flags = compact ? kCompact : 0;
  f.classes = {class_entry("OM", 1, "OM_class", 1), class_entry("OM", 1, "OM_attribute", 1),
               class_entry("OM", 1, "OM_constrained_attribute", 1)};
  std::vector<std::vector<Value>> records = {
      hand_coded_record("OM_class",
                        {{"skipped_1", skipped_string("old")},
                         {"attributes", {index(1)}},
                         {"name", {flagged_string("F_thing")}},
                         {"flat_attributes", {flagged_array(std::vector<Value>{index(1), index(2)})}},
                         {"pointer_offsets", {flagged_array(std::vector<Value>{att_int(8)})}},
                         {"size", {att_int(24)}}}),
      hand_coded_record("OM_attribute",
                        {{"name", {flagged_string("count")}},
                         {"next_attribute", {index(2)}},
                         {"defining_class", {index(0)}},
                         {"dims", {flagged_array(std::vector<Value>{att_int(2)})}},
                         {"size", {att_int(4)}},
                         {"length", {att_int(2)}},
                         {"type", {att_int(3)}}}),
      hand_coded_record("OM_constrained_attribute",
                        {{"name", {flagged_string("limit")}},
                         {"defining_class", {index(0)}},
                         {"size", {att_int(8)}},
                         {"length", {att_int(1)}},
                         {"type", {att_int(6)}}})};
  for (size_t i = 0; i < records.size(); ++i) {
    if (format == 3) records[i].insert(records[i].begin(), i32(30 + (int32_t)i));
    f.records.push_back({(int32_t)i, records[i]});
  }
  if (format != 3) f.sub_file_ids = {30, 31, 32};
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (!om_seeds::take_directory(argc, argv)) return 2;
  om_seeds::write_twins([](bool compact, ByteOrder order) { return base(compact, order); });
  for (int format : {3, 5, 6}) seed("format" + std::to_string(format), 0x00, base(format == 5, ByteOrder::little, format));
  seed("format2", 0x00, base(false, ByteOrder::little, 2));

  // Hand-coded records: the format-4 root object and save audit, the meta-schema classes of
  // formats 2 to 6; and damaged ones.
  seed("format4_plain", 0x00, format_4(false));
  seed("format4_compact", 0x00, format_4(true));
  for (int format : {2, 3, 5, 6})
    seed("hand_coded_meta_format" + std::to_string(format), 0x00, hand_coded_meta(format, format == 6));
  {
    File f = format_4(false);
    // The older save owned twice: by the newer one and by itself; then the two owning each other.
    f.records[3].values[1] = index(3);
    seed("format4_save_owned_by_itself", 0x00, f);
    f = format_4(false);
    f.records[3].values[1] = index(2);
    seed("format4_save_audit_loop", 0x00, f);
    f = format_4(true);
    f.records[0].values[2] = index(4);
    seed("format4_save_audit_of_another_class", 0x00, f);
    f = format_4(false);
    f.records[1].values[0] = flag_byte(2);
    seed("format4_flag_byte_bad", 0x00, f);
  }
  for (bool compact : {false, true}) {
    const std::string form = compact ? "_compact" : "_plain";
    auto meta = [compact](size_t record, size_t value, Value v) {
      File f = hand_coded_meta(6, compact);
      f.records[record].values[value] = std::move(v);
      return f;
    };
    Value negative = flagged_array(std::vector<Value>{att_int(1)});
    negative.count = -1;
    seed("flagged_array_count_negative" + form, 0x00, meta(0, 13, negative));
    Value huge = flagged_array(std::vector<Value>{att_int(1)});
    huge.count = 0x7FFFFFFF;
    seed("flagged_array_count_huge" + form, 0x00, meta(1, 6, huge));
    Value long_name = flagged_string("x");
    long_name.count = 0x7FFFFFF0;
    seed("flagged_string_length_huge" + form, 0x00, meta(1, 0, long_name));
    seed("flagged_string_flag_1" + form, 0x00, meta(2, 0, flag_byte(1)));
    seed("flagged_array_flag_2" + form, 0x00, meta(2, 5, flag_byte(2)));
    seed("meta_index_far" + form, 0x00, meta(1, 3, index(9)));
    seed("skipped_string_length_huge" + form, 0x00, meta(0, 0, att_short(32000)));
  }

  // Other files: a version-2 reference with its history, a renamed file referring to itself, a
  // class and an attribute reference.
  {
    File f = base(true);
    FileRef history;
    history.version = '2';
    history.manager = "OM";
    history.name = "hist";
    history.revision = "A";
    history.handle = "handle";
    history.history = {{100, 7}, {200, 8}};
    f.records[kSecondRefsRecord].values[8] = f.external(f.refer(history, 9, 2));
    seed("history", 0x00, f);
    File renamed = base(false);
    renamed.saved = "old";
    FileRef self;
    self.name = "old";
    self.revision = "B";
    renamed.records[kSecondRefsRecord].values[8] = renamed.external(renamed.refer(self, 10, 1));
    seed("renamed_self", 0x00, renamed);
    File meta = base(false);
    meta.externals.push_back(ext_class("S", 1, "S_part"));
    meta.externals.push_back(ext_attribute("S", 1, "S_nums", "i"));
    meta.records[kSecondRefsRecord].values[7] = meta.external(1);
    meta.records[kRefsRecord].values[7] = meta.external(2);
    seed("class_and_attribute_refs", 0x00, meta);
  }

  // Damaged records.
  auto damaged = [](bool compact, int record, int value, Value v) {
    File f = base(compact);
    f.records[(size_t)record].values[(size_t)value] = std::move(v);
    return f;
  };
  for (bool compact : {false, true}) {
    const std::string form = compact ? "_compact" : "_plain";
    Value huge = ref_array({att_int(1)});
    huge.count = 0x7FFFFFFF;
    seed("array_count_huge" + form, 0x00, damaged(compact, kRefsRecord, 5, huge));
    Value long_text = ref_string("abc");
    long_text.count = 0x7FFFFFF0;
    seed("string_length_huge" + form, 0x00, damaged(compact, kRefsRecord, 2, long_text));
    seed("vla_code_2" + form, 0x00, damaged(compact, kRefsRecord, 2, ref_code(2)));
    seed("pointer_bad" + form, 0x00, damaged(compact, kRefsRecord, 7, i32(-3)));
    seed("pointer_far" + form, 0x00, damaged(compact, kRefsRecord, 7, i32(1000)));
    seed("external_out_of_range" + form, 0x00, damaged(compact, kRefsRecord, 8, index(40)));
    seed("subobject_tagged" + form, 0x00, damaged(compact, kRefsRecord, 1, sub(kRefsEntry, {})));
    seed("holder_attr_p_bad" + form, 0x00,
         damaged(compact, kOptRecord, 0, holder_chain({holder(kOptIntEntry, -2, {att_int(1)})})));
  }
  // Two objects with one sub-file id.
  File clash = base(false);
  clash.sub_file_ids = {1, 10, 10};
  seed("sub_file_id_clash", 0x00, clash);
  // No root object: the numbers come first.
  File rootless = base(false);
  rootless.classes[kRootEntry].count = 0;
  rootless.records.erase(rootless.records.begin());
  rootless.sub_file_ids.erase(rootless.sub_file_ids.begin());
  for (Record& r : rootless.records) r.object -= 1;
  rootless.records[1] = {1, {function(""), sub_null(), ref_null(), ref_null(), ref_null(), ref_null(),
                             ref_array({index(0)}), index(-1), index(-1)}};
  rootless.records[2] = {2, {function(""), sub_null(), ref_null(), ref_null(), ref_null(), ref_null(),
                             ref_null(), index(1), index(-1)}};
  rootless.records[3].values[0] = sub_null();
  rootless.records[4].values[0] = ref_array({index(1), index(-1), index(-1), index(-1)});
  seed("no_root", 0x00, rootless);
  // A link set of 3 slots, which cannot be probed.
  File odd = base(false);
  odd.records[5].values[0] = ref_array({index(2), index(-1), index(-2)});
  seed("link_set_3_slots", 0x00, odd);

  // Damaged tables after the records.
  File f = base(false);
  f.n_files = 0x7FFFFFFF;
  seed("files_count_huge", 0x00, f);
  f = base(false);
  f.n_external = -3;
  seed("externals_count_negative", 0x00, f);
  f = base(false);
  f.n_external = 0x7FFFFFFF;
  seed("externals_count_huge", 0x00, f);
  // A sub-object of another class as the root object's save audit trail.
  f = base(false);
  f.records[kRootRecord].values[2] = sub(kPartEntry, {sub_null(), att_int(1)});
  seed("save_audit_of_another_class", 0x00, f);
  f = base(false);
  f.files[0].field_length = 0x7FFFFFF0;
  seed("file_name_length_huge", 0x00, f);
  f = base(false);
  f.files[0].field_length = 1;
  seed("file_name_too_short", 0x00, f);
  f = base(true);
  FileRef bad_history;
  bad_history.version = '2';
  bad_history.name = "hist";
  bad_history.history = {{1, 2}};
  bad_history.history_count = 0x7FFFFFFF;
  f.records[kSecondRefsRecord].values[8] = f.external(f.refer(bad_history, 9, 2));
  seed("history_count_huge", 0x00, f);
  f = base(false);
  f.externals[0].kind = 9;
  seed("external_kind_unknown", 0x00, f);
  f = base(false);
  f.externals.push_back(ext_class(std::string(40, 'S'), 1, "S_part"));
  f.records[kSecondRefsRecord].values[7] = f.external(1);
  seed("external_schema_name_long", 0x00, f);

  // Schema names that are no file names.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"slash", "S/x"}, {"dotdot", ".."}, {"backslash", "a\\b"}, {"control", std::string("S\x01", 2)}};
  for (const auto& [label, name] : names) {
    f = base(false);
    f.classes[4].schema = name;
    seed("schema_name_" + label, 0x00, f);
  }

  collection_seeds();
  return 0;
}
