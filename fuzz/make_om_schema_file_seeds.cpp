// Writes the seeds of corpus/om_schema_file/ into the directory named by its argument: the schema
// files of the TS fixture (testkit/omfile/schema_file.h), plain and compact, in both byte orders
// and with IBM reals and EBCDIC text; a small generated schema; a file whose top is a cache of
// schemas or the root object; and damaged ones (counts and lengths in the records of classes and
// attributes, their chains and the external class references). Byte 0 of each seed is the fuzz
// target's mode byte.
#include <string>

#include "om_seeds.h"
#include "testkit/omfile/schema_file.h"

namespace {

using namespace testkit::omfile;
using om_seeds::seed;

File ts(int version, bool compact = false, ByteOrder order = ByteOrder::little,
        SchemaObjects* objects = nullptr) {
  SchemaFileOptions o;
  o.compact = compact;
  o.order = order;
  return schema_file(ts_schema(version), o, objects);
}

// Replaces value `at` of the record of object `object`.
void change(File& f, int32_t object, size_t at, Value v) {
  for (Record& r : f.records)
    if (r.object == object) r.values.at(at) = std::move(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (!om_seeds::take_directory(argc, argv)) return 2;
  om_seeds::write_twins([](bool compact, ByteOrder order) { return ts(1, compact, order); });
  seed("ts_2", 0x00, ts(2));
  seed("ts_2_compact_short_reads", 0x02, ts(2, true));
  TsOptions wrong;
  wrong.stored_version = 11;
  seed("ts_12_says_11", 0x00, ts_schema_file_bytes(12, wrong));
  seed("generated", 0x00, schema_file_bytes(generated_schema(60)));
  SchemaFileOptions cache;
  cache.cache_class = "DDS_cache";
  seed("cache_on_top", 0x00, schema_file_bytes(ts_schema(1), cache));
  SchemaFileOptions root;
  root.root_on_top = true;
  seed("root_on_top", 0x00, schema_file_bytes(ts_schema(1), root));

  // Damage. OM_class records: tag, next_class_in_schema, vla_class, superclass_links,
  // attributes, variable_attribute, name, flat_attributes, pointer_offsets,
  // pointer_properties, size, state, properties, alignment (the tag has no value); OM_attribute
  // records: name, next_attribute, defining_class, pointer_classes, dims, strides, size, length,
  // type, properties.
  SchemaObjects at;
  for (bool compact : {false, true}) {
    const std::string mode = compact ? "_compact" : "";
    File f = ts(1, compact, ByteOrder::little, &at);
    const int32_t part = at.number_of("TS_part"), holder = at.number_of("TS_holder");
    const int32_t values = at.number_of("TS_holder.values");
    const int32_t weight = at.number_of("TS_part.weight");
    File name = f;
    Value long_name = ref_string("TS_part");
    long_name.count = 0x7FFFFFF0;
    change(name, part, 5, long_name);
    seed("class_name_length_huge" + mode, 0x00, name);
    File dims = f;
    Value many = ref_array({att_int(-1)});
    many.count = 0x40000000;
    change(dims, values, 4, many);
    seed("dims_count_huge" + mode, 0x00, dims);
    File negative = f;
    Value below = ref_array({att_int(-1)});
    below.count = -3;
    change(negative, values, 5, below);
    seed("strides_count_negative" + mode, 0x00, negative);
    File loop = f;
    change(loop, part, 0, index(part));  // next_class_in_schema: itself
    seed("class_chain_loop" + mode, 0x00, loop);
    File attribute_loop = f;
    change(attribute_loop, weight, 1, index(weight));  // next_attribute: itself
    seed("attribute_chain_loop" + mode, 0x00, attribute_loop);
    File type = f;
    change(type, weight, 8, att_int(11));  // a type without a size
    seed("attribute_type_11" + mode, 0x00, type);
    File dimension = f;
    change(dimension, values, 4, ref_array({att_int(-7)}));
    seed("dimension_below_minus_one" + mode, 0x00, dimension);
    File length = f;
    change(length, weight, 7, att_int(0x10000000));  // length: no dimensions say so
    seed("attribute_length_huge" + mode, 0x00, length);
    File described = f;
    change(described, weight, 4, ref_array({att_int(0x4000), att_int(0x4000)}));
    change(described, weight, 7, att_int(0x10000000));  // what the dimensions describe
    seed("attribute_dims_huge" + mode, 0x00, described);
    File wrong_class = f;
    change(wrong_class, holder, 2, index(weight));  // superclass_links: an attribute
    seed("links_point_at_an_attribute" + mode, 0x00, wrong_class);
    File externals = f;
    externals.n_external = 1000000;
    seed("external_count_huge" + mode, 0x00, externals);
    File missing = f;
    missing.externals.at(0).class_name = "OM_no_such_class";
    seed("external_class_unknown" + mode, 0x00, missing);
  }
  return 0;
}
