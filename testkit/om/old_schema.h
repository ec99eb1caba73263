// Schemas made at run time for the schema converter's tests: a current schema through the
// dictionary's own functions, and an old schema built as a schema-file read leaves it (class
// and attribute records with no ids, laid out with converter ids when the loaded classes are
// initialised). Classes and attributes carry the object ids given, which are what identifies
// them across versions.
#ifndef TESTKIT_OM_OLD_SCHEMA_H
#define TESTKIT_OM_OLD_SCHEMA_H

#include <string>
#include <vector>

#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/om/om.h"

namespace testkit::om {

struct AttributeSpec {
  const char* name;
  int type;
  unsigned object_id;
  std::vector<int> dims = {};  // none: a scalar; {-1}: an array of variable length
  int properties = 0;
};

struct ClassSpec {
  const char* name;
  const char* superclass;  // a class of the same spec list, else a current class
  unsigned object_id;
  std::vector<AttributeSpec> attributes = {};
};

// A schema whose classes are current classes; returns the schema.
OM_schema_s* make_current_schema(const char* name, int version,
                                 const std::vector<ClassSpec>& classes);
// A schema read as old: its classes get converter ids; returns the schema.
OM_schema_s* make_old_schema(const char* name, int version, const std::vector<ClassSpec>& classes);

// The class of the name in the schema (a converter id for an old one).
OM_class_s* class_in(const OM_schema_s* schema, const char* name);
// The attribute of the name that the class has, own or inherited.
OM_attribute_s* attribute_in(const OM_class_s* klass, const char* name);
// The names of the attributes a record of the class (old or current) holds, in record order:
// its flat attributes without the transient, class-variable and optional ones and without the
// tag of OM_tagged_object.
std::vector<std::string> stored_attribute_names(const OM_class_s* klass);

// Schema "TS" at versions 1 and 2, for the converter's tests. Identity is by object id:
// TS_part (10) loses old_note, old_ref, old_fn and old_text, turns count int into short,
// weight double into float, makes remark optional and gains flag; TS_holder (20) turns values
// int[-1] into short[-1] and names string[-1] into UTF-8 string[-1] (a string attribute with the
// UTF-8 property); TS_legacy (30) of version
// 1 is declared moved to TS_modern (31) with size_mm renamed length_mm (ts_legacy_mapping);
// TS_special_part (40) is new, a subclass of TS_part.
std::vector<ClassSpec> ts_v1_classes();
std::vector<ClassSpec> ts_v2_classes();
extern const OM_attribute_mapping_s ts_legacy_mapping[1];

}  // namespace testkit::om

#endif
