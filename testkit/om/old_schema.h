// Schemas made at run time for the schema converter's tests: a current schema through the
// dictionary's own functions, and an old schema built as a schema-file read leaves it (class
// and attribute records with no ids, laid out with converter ids when the loaded classes are
// initialised). Classes and attributes carry the object ids given, which are what identifies
// them across versions.
#ifndef TESTKIT_OM_OLD_SCHEMA_H
#define TESTKIT_OM_OLD_SCHEMA_H

#include <vector>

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

}  // namespace testkit::om

#endif
