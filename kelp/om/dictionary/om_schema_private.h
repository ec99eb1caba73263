#ifndef KELP_OM_OM_SCHEMA_PRIVATE_H
#define KELP_OM_OM_SCHEMA_PRIVATE_H

/* Inside the library only: the world's name sets, the schema registry's helpers and the build
   of the meta schema. */

#include <stddef.h>

#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag.h"

/* Codes raised by schemas (the others they share with classes, om_class_private.h). */
#define OM__code_bad_schema_version 580048

ZR_BEGIN_C

/* Sizes the world's three name sets start with. */
#define OM__class_table_size 4000
#define OM__attribute_table_size 8000
#define OM__schema_table_size 500

/* Makes the world's class_table, attribute_table and schema_table: two-function hash sets of
   class, attribute and schema objects keyed by name, case ignored except between two "%UL="
   names. Their twelve functions are registered by name ("class_lookup_compare" ...
   "schema_object_hash") first, so that sets read back resolve them. */
void OM__create_world_name_sets(OM_world_s* world);

/* ---- The schema registry ---- */

/* The schema's class of exactly that name, or NULL. */
OM_class_s* OM__lookup_class_in_schema(const OM_schema_s* schema, const char* class_name);
/* Enters the schema in the world's schema table: the head of a new name, or right behind the
   head of its name's chain. */
void OM__add_schema_to_table(OM_schema_s* schema);
/* A schema read from a file enters the schema table; 580016 when one of the same name and
   version is registered already. */
void OM__add_read_schema(OM_schema_s* schema);
/* Takes the schema out of the schema table: a head of its name's chain is replaced by the next
   version, any other leaves the chain. 580504 "Schema name not found in table" or "Schema not
   hanging off world" when the table does not hold it. */
void OM__remove_schema_from_table(OM_schema_s* schema);
/* Establishes the tag file "OM schema <name> <version>" in the object manager's data
   manager. */
TAG_file_s* OM__establish_schema_file(const char* name, int version);
/* The default transmit name: the name in lower case, "_", the version, ".om_sch"; a new
   transient string of exactly that length. */
char* OM__default_schema_transmit_name(const char* name, int version);

/* ---- The meta schema ---- */

/* Builds the meta schema "OM" version 1 in a booted heap that holds no world yet: the world
   with its name sets and string tables, the schema, its classes and attributes with their ids
   and fixed object ids, and the layout of every class, checked against the C structures. */
void OM__create_meta_schema(void);
/* The same over given tables, so that a test can change a row; the steps index the two
   tables. 580504 "Inconsistency in OM__create_meta_schema last class made %s" when a class
   with a preset id gets another. */
void OM__build_meta_schema(const OM__meta_class_row_s* classes,
                           const OM__meta_attribute_row_s* attributes, const OM__meta_step_s* steps,
                           int n_steps);
/* True while OM__build_meta_schema runs: the class ids are set before their classes exist, so
   the checks that wait for the meta schema to exist must not run yet. */
bool OM__meta_schema_building(void);
/* The meta schema object, NULL before the build. */
OM_schema_s* OM__ask_meta_schema(void);
/* The internal error naming the class (and attribute) where the laid-out size or an attribute
   offset of a meta class differs from its C structure. */
void OM__check_meta_layout(void);

/* Where a structure holds the field of an attribute. */
typedef struct OM__field_fact_s {
  const char* attribute;
  int offset;
} OM__field_fact_s;
/* The internal error naming the class (and attribute) when the laid-out class differs from
   the structure: its size (for a class with a variable part, where the elements start), one
   field per attribute of the class, inherited ones included, at the attribute's offset. */
void OM__check_class_layout(int class_id, int size, const OM__field_fact_s* fields, int n_fields);
#define OM__FIELD(S, FIELD) \
  { #FIELD, (int)offsetof(S, FIELD) }
#define OM__FIELD_AS(S, ATTRIBUTE, FIELD) \
  { #ATTRIBUTE, (int)offsetof(S, FIELD) }
/* A field of the member M of S: M is empty for S's own fields, or "member.". */
#define OM__FIELD_OF(S, M, FIELD) \
  { #FIELD, (int)offsetof(S, M FIELD) }
/* The fields of the object headers. */
#define OM__OBJECT_FIELDS(S) OM__FIELD(S, isa), OM__FIELD(S, om_flags)
#define OM__METHODIC_FIELDS(S) OM__OBJECT_FIELDS(S), OM__FIELD(S, om_method_descriptor)
#define OM__SUBOBJECT_FIELDS(S) OM__METHODIC_FIELDS(S), OM__FIELD(S, subobject_owner)
#define OM__STORABLE_FIELDS(S) \
  OM__METHODIC_FIELDS(S), OM__FIELD(S, root_object), OM__FIELD(S, save_label)
#define OM__TAGGED_FIELDS(S) OM__STORABLE_FIELDS(S), OM__FIELD(S, tag)
#define OM__VARIABLE_FIELDS(S) OM__OBJECT_FIELDS(S), OM__FIELD(S, number_of_elements)
#define OM__REFERENCE_VLA_FIELDS(S) OM__VARIABLE_FIELDS(S), OM__FIELD(S, reference_vla_owner)

ZR_END_C

#endif
