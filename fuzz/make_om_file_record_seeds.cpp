// Writes the seeds of corpus/om_file_record/ into the directory named by its argument: files of
// the test writer whose records hold every value kind of the record schema
// (testkit/om/record_schema.h), plain and compact, in both byte orders and older formats, and
// damaged ones (bad counts, codes, indices, holders and sub-objects, deep nesting). Byte 0 of
// each seed is the fuzz target's mode byte.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "om_seeds.h"
#include "testkit/omfile/omfile.h"

namespace {

using namespace testkit::omfile;
using testkit::omfile::index;
using Values = std::vector<Value>;

using om_seeds::seed;

// Entries: 0 OM_object, 1 OM_subobject, 2 OM_tagged_object, 3 S_nums, 4 S_part, 5 S_refs,
// 6 OM_opt_att_value, 7 OM_opt_int_value, 8 OM_opt_pointer_values, 9 S_opt, 10 S_more,
// 11 S_words.
File base(bool compact, ByteOrder order = ByteOrder::little, int format = 7) {
  File f;
  f.format = format;
  f.order = order;
  f.flags = kOptAttTable | (compact ? kCompact : 0);
  // An entry's position is the number that sub() and holder() take. The fourth argument is the
  // object count, the last the parent's entry. Objects are numbered in table order, so the counts
  // 1, 2, 1, 1, 1 give S_refs objects 1 and 2 and must add up to the six records below.
  f.classes = {class_entry("OM", 1, "OM_object", 0),          class_entry("OM", 1, "OM_subobject", 0, 0),
               class_entry("OM", 1, "OM_tagged_object", 0, 0), class_entry("S", 1, "S_nums", 1, 0),
               class_entry("S", 1, "S_part", 0, 1),            class_entry("S", 1, "S_refs", 2, 2),
               class_entry("OM", 1, "OM_opt_att_value", 0, 1), class_entry("OM", 1, "OM_opt_int_value", 0, 6),
               class_entry("OM", 1, "OM_opt_pointer_values", 0, 6), class_entry("S", 1, "S_opt", 1, 0),
               class_entry("S", 1, "S_more", 1, 0),            class_entry("S", 1, "S_words", 1, 0)};
  // holder() names an attribute by its position here: 0 is "extra", 1 is "many".
  f.opt_atts = {opt_att("S", 1, "S_opt", "extra"), opt_att("S", 1, "S_opt", "many")};
  // One id for each S_refs object, the only objects of a class under OM_tagged_object.
  f.sub_file_ids = {10, 11};
  FileRef other;
  other.name = "other";
  // refer() enters the reference in f's own tables, so x is good only for f.external().
  const int32_t x = f.refer(other, 5, 1);
  // S_nums: d f i trio dt s c b l.
  f.records.push_back({0, {att_double(0.1), f32(1.5), att_int(-7), att_int(1), att_int(300), att_int(-70000),
                           date(2024, 2, 29, 1, 2, 3), att_short(-2), chars("q"), i8(5), i8(1)}});
  // S_refs: fn sub name shared wide ints ptrs p t.
  f.records.push_back({1, {function("fn_one"), sub(4, {sub(4, {sub_null(), att_int(2)}), att_int(1)}),
                           ref_string("name"), ref_string("shared"), ref_utf8("wide"),
                           ref_array({att_int(1), att_int(2)}),
                           ref_array({index(0), index(-1), index(-2), f.external(x)}), index(2), index(1)}});
  // The sparse twin of object 1: an empty function name, null references, and an empty array
  // beside a null one.
  f.records.push_back({2, {function(""), sub_null(), ref_null(), ref_string("shared"), ref_string("8bit"),
                           ref_null(), ref_array({}), index(-2), f.external(x)}});
  // S_opt: om_opt_att_values n.
  f.records.push_back({3, {holder_chain({holder(7, 0, {att_int(42)}),
                                         holder(8, 1, {ref_array({index(1), index(-1)})})}),
                           att_int(9)}});
  // S_more: links kt.
  f.records.push_back({4, {ref_array({index(1), index(-1), index(-2)}), kernel_tag(1, 2, 3)}});
  // S_words: words.
  f.records.push_back({5, {ref_array({ref_utf8("a"), ref_string("b"), ref_null()})}});
  return f;
}

}  // namespace

// The directory has to be taken before the first seed is written; if that fails, the exit code is
// 2.
int main(int argc, char** argv) {
  if (!om_seeds::take_directory(argc, argv)) return 2;
  om_seeds::write_twins([](bool compact, ByteOrder order) { return base(compact, order); });
  for (int format : {3, 5, 6}) {
    File f = base(format == 5, ByteOrder::little, format);
    if (format == 3) {
      // Format 3 keeps the sub-file id in the record itself, so both tagged objects get one here.
      f.records[1].sub_file_id = 77;
      f.records[2].sub_file_id = 0;
    }
    seed("format" + std::to_string(format), 0x00, f);
  }

  // Damaged records.
  auto damaged = [](bool compact, int record, int value, Value v) {
    // Each call starts from a fresh base, so a seed carries one damage only. Record and value are
    // unchecked positions in base's lists; in record 1, for instance, value 5 is ints and value 7
    // is p.
    File f = base(compact);
    f.records[(size_t)record].values[(size_t)value] = std::move(v);
    return f;
  };
  for (bool compact : {false, true}) {
    const std::string form = compact ? "_compact" : "_plain";
    Value huge = ref_array({att_int(1)});
    // Setting count changes the claimed length alone; the array still has its single element.
    huge.count = 0x7FFFFFFF;
    seed("array_count_huge" + form, 0x00, damaged(compact, 1, 5, huge));
    Value negative = ref_array({att_int(1)});
    negative.count = -5;
    seed("array_count_negative" + form, 0x00, damaged(compact, 1, 5, negative));
    Value long_text = ref_string("abc");
    long_text.count = 0x7FFFFFF0;
    seed("string_length_huge" + form, 0x00, damaged(compact, 1, 2, long_text));
    Value fn = function("abcdef");
    // Claims 30000 characters for a name of six.
    fn.count = 30000;
    seed("function_length_huge" + form, 0x00, damaged(compact, 1, 0, fn));
    seed("function_name_32" + form, 0x00, damaged(compact, 1, 0, function(std::string(32, 'n'))));
    seed("vla_code_2" + form, 0x00, damaged(compact, 1, 2, ref_code(2)));
    seed("pointer_bad" + form, 0x00, damaged(compact, 1, 7, i32(-3)));
    // The same file as the seed before, under the other mode byte.
    seed("pointer_bad_ignored" + form, 0x01, damaged(compact, 1, 7, i32(-3)));
    // 40 lies beyond the six objects and the one external reference together.
    seed("external_out_of_range" + form, 0x01, damaged(compact, 1, 8, index(40)));
    // The class table ends at entry 11, so 12 is the first index past it.
    seed("subobject_index_c" + form, 0x00, damaged(compact, 1, 1, sub(12, {})));
    // Entry 5, S_refs, descends from OM_tagged_object and not from OM_subobject.
    seed("subobject_tagged" + form, 0x00, damaged(compact, 1, 1, sub(5, {})));
    seed("holder_attr_p_bad" + form, 0x00,
         damaged(compact, 3, 0, holder_chain({holder(7, -2, {att_int(1)})})));
    // Entry 7 holds an int, but attribute 1, "many", takes the pointer array of entry 8 in base,
    // and the value given is a null reference.
    seed("holder_mismatch" + form, 0x00,
         damaged(compact, 3, 0, holder_chain({holder(7, 1, {ref_null()})})));
    seed("utf8_vla_in_vla" + form, 0x00,
         damaged(compact, 5, 0, ref_array({ref_utf8("a"), ref_array({})})));
  }
  // Builds S_part values from the inside out: the null ends up under 1001 levels, numbered 0
  // innermost to 1000 outermost. Moving deep into the record keeps each pass from copying the
  // whole chain built so far.
  Value deep = sub_null();
  for (int i = 0; i < 1001; ++i) {
    Values record;
    record.push_back(std::move(deep));
    record.push_back(att_int(i));
    deep = sub(4, std::move(record));
  }
  File f = base(true);
  f.records[1].values[1] = std::move(deep);
  seed("nested_too_deep", 0x00, f);
  f = base(false);
  // The explicit length 5 keeps the zero bytes, at which a plain literal would end.
  f.records[1].values[5] = raw(std::string("\x01\x00\x00\x00\x00", 5) + "\x7f\xff\xff");
  seed("array_cut_short", 0x00, f);
  return 0;
}
