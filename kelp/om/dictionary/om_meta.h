#ifndef KELP_OM_OM_META_H
#define KELP_OM_OM_META_H

/* The records the object manager describes itself with: the headers every object starts with,
   classes, attributes, class links, schemas, the world and the arrays they hold. Their fields
   come in the order the class layout gives them, so that the layout of the meta classes and
   these declarations agree; the sizes of the records whose classes are laid out last are
   sizeof of these structures. Included by kelp/om/om.h. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/clock/clock.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

typedef struct OM_object_s OM_object_s;
typedef struct OM_class_s OM_class_s;
typedef struct OM_attribute_s OM_attribute_s;
typedef struct OM_class_link_s OM_class_link_s;
typedef struct OM_schema_s OM_schema_s;
typedef struct OM_string_s OM_string_s;
typedef struct OM_root_object_s OM_root_object_s;
typedef struct OM_method_descriptor_s OM_method_descriptor_s;
/* Classes whose records are built elsewhere; pointers to them are opaque here. */
typedef struct OM_2hash_set_s OM_2hash_set_s;
typedef struct OM_set_s OM_set_s;
typedef struct OM_tombstone_s OM_tombstone_s;

/* ---- Object headers ---- */

/* Bits of om_flags beyond those of the heap (kelp/om/om.h); the traversal, undo and watch bits
   are the object manager's own. */
#define OM_owns_tag_flag 0x0002
#define OM_copy_flag 0x0010
#define OM_power_of_two_capacity_flag 0x0080 /* variable objects */
#define OM_has_stub_references_flag 0x0100
#define OM_alternative_logged_flag 0x1000
#define OM_tag_passed_to_stub_flag 0x2000
#define OM_chunked_capacity_flag 0x4000 /* variable objects */

typedef struct OM_methodic_object_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
} OM_methodic_object_s;

typedef struct OM_storable_object_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
} OM_storable_object_s;

typedef struct OM_tagged_object_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
} OM_tagged_object_s;

typedef struct OM_subobject_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_object_s* subobject_owner;
} OM_subobject_s;

/* Variable objects carry no descriptor: the element count follows om_flags. */
typedef struct OM_variable_object_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
} OM_variable_object_s;

typedef OM_variable_object_s OM_vla_s;

typedef struct OM_reference_vla_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  OM_object_s* reference_vla_owner;
} OM_reference_vla_s;

typedef struct OM_pointer_vla_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  OM_object_s* reference_vla_owner;
  void* values[];
} OM_pointer_vla_s;

typedef struct OM_int_vla_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  int32_t values[];
} OM_int_vla_s;

/* ---- Typed arrays: the other variable-length array classes ----

   Each class's fixed part ends where its values begin; offsetof(..., values) is that size and
   sizeof one value the element size. OM_function_vla_s is declared in kelp/om/om.h, beside the
   function value it holds. */

typedef struct OM_tag_vla_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  OM_object_s* reference_vla_owner;
  uint32_t values[];
} OM_tag_vla_s;

typedef struct OM_link_set_vla_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  OM_object_s* reference_vla_owner;
  int32_t size;
  int32_t n_deleted_entries;
  OM_object_s* values[];
} OM_link_set_vla_s;

#define OM__SIMPLE_VLA_CLASS(NAME, TYPE)                                                       \
  typedef struct NAME##_s {                                                                    \
    int16_t isa;                                                                               \
    uint16_t om_flags;                                                                         \
    int32_t number_of_elements;                                                                \
    TYPE values[];                                                                             \
  } NAME##_s;
OM__SIMPLE_VLA_CLASS(OM_short_vla, int16_t)
OM__SIMPLE_VLA_CLASS(OM_byte_vla, uint8_t)
OM__SIMPLE_VLA_CLASS(OM_double_vla, double)
OM__SIMPLE_VLA_CLASS(OM_float_vla, float)
OM__SIMPLE_VLA_CLASS(OM_logical_vla, bool)
OM__SIMPLE_VLA_CLASS(OM_char_vla, char)
OM__SIMPLE_VLA_CLASS(OM_date_vla, date_s)
OM__SIMPLE_VLA_CLASS(OM_string_vla, OM_string_s*)
OM__SIMPLE_VLA_CLASS(OM_utf8_string_vla, struct OM_utf8_string_s*)
OM__SIMPLE_VLA_CLASS(OM_untyped_pointer_vla, void*)
OM__SIMPLE_VLA_CLASS(OM_ki_tag_vla, int32_t)
#undef OM__SIMPLE_VLA_CLASS

/* A shared string; reference_count 0x7FFFFFFF marks one that is not shared. */
struct OM_string_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  int32_t reference_count;
  char values[];
};

/* The attribute index: for one attribute id, per class level, the records of the classes of
   that level from first_index on. */
typedef struct OM_attribute_data_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  int32_t first_index;
  OM_attribute_s* values[];
} OM_attribute_data_s;

typedef struct OM_attribute_level_index_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  OM_attribute_data_s* values[];
} OM_attribute_level_index_s;

/* ---- Classes, attributes, class links, schemas ---- */

/* Attribute types (OM_type_t). */
#define OM_logical_type 0
#define OM_char_type 1
#define OM_short_type 2
#define OM_int_type 3
#define OM_pointer_type 4
#define OM_float_type 5
#define OM_double_type 6
#define OM_byte_type 7
#define OM_date_type 8
#define OM_tag_type 9
#define OM_class_type 12
#define OM_string_type 13
#define OM_function_type 14
#define OM_u_pointer_type 15
#define OM_utf8_string_type 16
#define OM_ki_tag_type 17
#define OM_relation_type 18
#define OM_descriptor_type 19

/* Class properties and state. */
#define OM_uninstantiable_class_property 0x1
#define OM_class_initialised 0x1
#define OM_class_has_initial_values 0x4
#define OM_class_versioned 0x10
#define OM_class_methodic 0x20
#define OM_class_leak_tracked 0x80

/* Attribute properties. */
#define OM_transient_property 0x1
#define OM_initial_value_property 0x2
#define OM_lower_bound_property 0x4
#define OM_upper_bound_property 0x8
#define OM_deref_property 0x200
#define OM_optional_property 0x8000
#define OM_subobject_property 0x10000

struct OM_class_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  OM_class_s* next_class_in_schema;
  OM_class_s* vla_class;
  OM_class_link_s* superclass_links;
  OM_class_link_s* subclass_links;
  OM_attribute_s* attributes;
  OM_attribute_s* variable_attribute;
  OM_string_s* name;
  OM_pointer_vla_s* flat_attributes;
  OM_int_vla_s* pointer_offsets;
  OM_int_vla_s* pointer_properties;
  void* class_descriptor; /* opaque until descriptors exist */
  void* units_ranges;
  void* rtc_to_att_table;
  void* om_opt_att_values_att;
  int32_t size;
  int32_t state;
  int32_t id;
  int32_t level;
  int32_t index;
  int32_t properties;
  int32_t alignment;
};

struct OM_attribute_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  OM_string_s* name;
  OM_attribute_s* next_attribute;
  OM_class_s* defining_class;
  OM_pointer_vla_s* pointer_classes;
  OM_int_vla_s* dims;
  OM_int_vla_s* strides;
  int32_t size;
  int32_t length;
  int32_t type;
  int32_t id;
  int32_t properties;
  int32_t offset;
  int32_t rtc;
};

/* The limits of a constrained attribute are value objects (OM_value_s) after the fields of
   an attribute. */
typedef struct OM_constrained_attribute_s {
  OM_attribute_s attribute;
  OM_object_s* initial_value;
  OM_object_s* lower_bound;
  OM_object_s* upper_bound;
} OM_constrained_attribute_s;

struct OM_class_link_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  OM_class_link_s* next_superclass_link;
  OM_class_link_s* next_subclass_link;
  OM_class_s* superclass;
  OM_class_s* subclass;
};

struct OM_schema_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  OM_class_s* first_class;
  OM_string_s* name;
  OM_schema_s* next;
  int32_t version;
  bool doing_schema_evolution;
};

/* ---- Value objects: initial values and bounds of constrained attributes ---- */

#define OM__VALUE_CLASS(NAME, TYPE)                                                            \
  typedef struct NAME##_s {                                                                    \
    int16_t isa;                                                                               \
    uint16_t om_flags;                                                                         \
    OM_method_descriptor_s* om_method_descriptor;                                              \
    OM_root_object_s* root_object;                                                             \
    int32_t save_label;                                                                        \
    TYPE value;                                                                                \
  } NAME##_s;
OM__VALUE_CLASS(OM_int_value, int32_t)
OM__VALUE_CLASS(OM_logical_value, bool)
OM__VALUE_CLASS(OM_real_value, double)
OM__VALUE_CLASS(OM_char_value, char)
OM__VALUE_CLASS(OM_string_value, OM_string_s*)
OM__VALUE_CLASS(OM_date_value, date_s)
#undef OM__VALUE_CLASS

/* ---- The world ---- */

typedef struct OM_world_s {
  int16_t isa;
  uint16_t om_flags;
  OM_pointer_vla_s* level_index;     /* OM_attribute_level_index_s* per attribute id */
  OM_pointer_vla_s* class_index;     /* OM_class_s* per class id */
  OM_2hash_set_s* class_table;
  OM_pointer_vla_s* attribute_index; /* OM_string_s* name per attribute id */
  OM_2hash_set_s* attribute_table;
  OM_set_s* schema_table;
  OM_root_object_s* root_objects;
  OM_object_s* inter_file_stubs;
  OM_2hash_set_s* string_table;
  OM_2hash_set_s* utf8_string_table;
  OM_int_vla_s* max_indices;
  OM_int_vla_s* object_counts;
  OM_tombstone_s* tombstone;
  OM_set_s* root_object_group_set;
  int32_t number_of_classes;
  int32_t number_of_attribute_ids;
  int32_t n_levels;
  int32_t state;
  uint32_t tombstone_tag;
} OM_world_s;

/* ---- Class ids of the meta schema: 0 until the meta schema (or a test world) sets them ---- */

#define OM__META_CLASSES(X) \
  X(OM_empty, 1) \
  X(OM_object, 2) \
  X(OM_methodic_object, 3) \
  X(OM_subobject, 4) \
  X(OM_storable_object, 5) \
  X(OM_class_link, 6) \
  X(OM_tagged_object, 7) \
  X(OM_versioned_object, 8) \
  X(OM_class, 9) \
  X(OM_variable_object, 10) \
  X(OM_vla, 11) \
  X(OM_reference_vla, 12) \
  X(OM_string, 13) \
  X(OM_utf8_string, 14) \
  X(OM_attribute, 15) \
  X(OM_pointer_vla, 16) \
  X(OM_link_set_vla, 17) \
  X(OM_int_vla, 18) \
  X(OM_attribute_data, 19) \
  X(OM_attribute_level_index, 20) \
  X(OM_world, 21) \
  X(OM_schema, 22) \
  X(OM_root_object, 23) \
  X(OM_set, 24) \
  X(OM_2hash_set, 25) \
  X(OM_b2tree_node, 26) \
  X(OM_b2tree_set, 27) \
  X(OM_save_audit_trail_entry, 28) \
  X(OM_save_audit_trail, 29) \
  X(OM_stub, 30) \
  X(OM_stub_reference, 31) \
  X(OM_tombstone, 32) \
  X(OM_double_vla, 33) \
  X(OM_logical_vla, 34) \
  X(OM_char_vla, 35) \
  X(OM_short_vla, 36) \
  X(OM_float_vla, 37) \
  X(OM_byte_vla, 38) \
  X(OM_date_vla, 39) \
  X(OM_tag_vla, 40) \
  X(OM_string_vla, 41) \
  X(OM_utf8_string_vla, 42) \
  X(OM_function_vla, 43) \
  X(OM_untyped_pointer_vla, 44) \
  X(OM_ki_tag_vla, 45) \
  X(OM_opt_att_value, 46) \
  X(OM_opt_byte_value, 47) \
  X(OM_opt_char_value, 48) \
  X(OM_opt_string_value, 49) \
  X(OM_opt_utf8_string_value, 50) \
  X(OM_opt_logical_value, 51) \
  X(OM_opt_short_value, 52) \
  X(OM_opt_int_value, 53) \
  X(OM_opt_float_value, 54) \
  X(OM_opt_double_value, 55) \
  X(OM_opt_tag_value, 56) \
  X(OM_opt_ki_tag_value, 57) \
  X(OM_opt_date_value, 58) \
  X(OM_opt_function_value, 59) \
  X(OM_opt_pointer_value, 60) \
  X(OM_opt_untyped_ptr_value, 61) \
  X(OM_opt_byte_values, 62) \
  X(OM_opt_char_values, 63) \
  X(OM_opt_string_values, 64) \
  X(OM_opt_utf8_string_values, 65) \
  X(OM_opt_logical_values, 66) \
  X(OM_opt_short_values, 67) \
  X(OM_opt_int_values, 68) \
  X(OM_opt_float_values, 69) \
  X(OM_opt_double_values, 70) \
  X(OM_opt_tag_values, 71) \
  X(OM_opt_ki_tag_values, 72) \
  X(OM_opt_date_values, 73) \
  X(OM_opt_function_values, 74) \
  X(OM_opt_pointer_values, 75) \
  X(OM_opt_link_set_values, 76) \
  X(OM_opt_untyped_ptr_values, 77) \
  X(OM_file_history, 78) \
  X(OM_oset, 79) \
  X(OM_constrained_attribute, 80) \
  X(OM_value, 81) \
  X(OM_string_value, 82) \
  X(OM_date_value, 83) \
  X(OM_logical_value, 84) \
  X(OM_char_value, 85) \
  X(OM_int_value, 86) \
  X(OM_real_value, 87)

#define OM__DECLARE_CLASS_ID(NAME, ID) extern ZR_EXPORT int NAME##_c;
OM__META_CLASSES(OM__DECLARE_CLASS_ID)
#undef OM__DECLARE_CLASS_ID

/* ---- The world and its lookups ---- */

/* The class count: one more than the highest class id handed out; 0 while no world exists. */
extern ZR_EXPORT int OM_number_of_classes;

/* Null before the world exists. */
ZR_EXPORT OM_world_s* OM_ask_world(void);
ZR_EXPORT int OM_ask_number_of_classes(void);
ZR_EXPORT unsigned char OM_ask_tag_data_manager_id(void);
/* The record of the attribute in the class; 580039 for a dead class id, 580058 for a dead
   attribute id, 580001 when the class lacks the attribute. */
ZR_EXPORT OM_attribute_s* OM_ask_attribute_p(int class_id, int attribute_id);
ZR_EXPORT int OM_ask_attribute_offset(int class_id, int attribute_id);
/* As OM_ask_attribute_p, but null for a dead attribute id or an attribute the class lacks. */
ZR_EXPORT OM_attribute_s* OM_ask_attribute_p_ne(int class_id, int attribute_id);

/* ---- Objects ---- */

/* A new zeroed instance of a fixed-size class with its descriptor and initial values. */
ZR_EXPORT OM_object_s* OM_create_object(int class_id);

/* ---- Traversal ---- */

/* Objects whose traversal mark is set; whoever sets or clears a mark keeps it up to date. */
extern ZR_EXPORT int OM__number_of_traversal_marks;

/* Answers true to stop the descent into the object. */
typedef bool (*OM_traverse_fn_t)(OM_object_s* object, void* data);
/* Presents every object reachable from start through pointer fields to fn; fields whose
   attribute has a property in excluded are not followed. */
ZR_EXPORT void OM_traverse(void* start, OM_traverse_fn_t fn, int excluded, void* data);
/* True when no object is marked. */
ZR_EXPORT bool OM_validate_traversal(void);
/* Clears every traversal mark; marks the walk cannot account for are reported as a note when
   note is true, else raised. */
ZR_EXPORT void OM_recover_from_traversal_fail(bool note);

/* ---- Variable-length arrays ---- */

/* Attribute properties that decide how an array's elements are kept. */
#define OM_two_way_property 0x4000
#define OM_utf8_string_property 0x10000000

/* The array class that holds elements of the attribute type; -1 for a type without one (10, 11,
   12, 19, and any number outside 0..19). Until the meta schema is built every type has none. */
ZR_EXPORT int OM_ask_vla_class_for_type(int type);
/* The element number of the byte offset from the array's start; the internal error when the
   offset is not the start of one of its elements. */
ZR_EXPORT int OM_ask_index_of_offset_in_vla(const OM_variable_object_s* vla, int offset);

ZR_END_C

#endif
