#ifndef KELP_OM_MAPS_OM_SCHEMA_MODULE_H
#define KELP_OM_MAPS_OM_SCHEMA_MODULE_H

/* Inside the library only: the tables of a built-in schema module, written by
   gen_om_schema_module.py, and the code that runs its four entry points over them. */

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* A row of the class table. */
typedef struct OM__schema_class_row_s {
  int* id_variable; /* OM_<class>_c */
  const char* name;
  unsigned object_id; /* fixed object id of the class object; 0 for none */
} OM__schema_class_row_s;

/* A row of the attribute table. */
typedef struct OM__schema_attribute_row_s {
  int* id_variable; /* ATT_<name>__<SCHEMA><n>, shared by the attributes of one name */
  const char* name;
  int* class_id_variable; /* of the class that declares it */
  unsigned object_id;     /* fixed object id of the attribute record; 0 for none */
} OM__schema_attribute_row_s;

/* How the boot makes a class, in making order. */
typedef struct OM__schema_class_make_s {
  int row; /* into the class table */
  const char* superclass;
  int properties;
} OM__schema_class_make_s;

/* How an attribute of the attribute table is made (same row). */
typedef struct OM__schema_attribute_make_s {
  int type;
  int n_dims;                /* 0 scalar, 1 one dimension of variable length */
  int properties;
  const char* pointer_class; /* NULL: any object */
} OM__schema_attribute_make_s;

/* An attribute name of another schema whose id the module keeps. */
typedef struct OM__schema_common_row_s {
  int* id_variable;
  const char* name;
} OM__schema_common_row_s;

/* One class's method tables: its initialiser, or the public descriptor of another class. */
typedef struct OM__schema_method_row_s {
  int* class_id_variable;
  void (*init_class)(void);
  const char* descriptor_of;
} OM__schema_method_row_s;

typedef struct OM__schema_module_s {
  const char* name;
  int version;
  const OM__schema_class_row_s* classes; /* class table order */
  int n_classes;
  const OM__schema_class_make_s* made_classes; /* making order */
  const OM__schema_attribute_row_s* attributes;
  int n_attributes;
  const OM__schema_attribute_make_s* made_attributes;
  const OM__schema_common_row_s* common;
  int n_common;
  const OM__schema_method_row_s* methods;
  int n_methods;
  /* The class and attribute whose record shows the schema complete. */
  const char* marker_class;
  const char* marker_attribute;
  /* A schema found complete right after its boot only has its common ids looked up. */
  bool complete_after_boot;
  void (*boot_requires)(void); /* run by the boot between making the schema and its classes */
  void (*init_requires)(void); /* run by the start before making the attributes */
  void (*methods_first)(void); /* run by the start before installing the methods */
} OM__schema_module_s;

extern const OM__schema_module_s OM__OM_maps_module;
extern const OM__schema_module_s OM__OM_BASIC_module;
extern const OM__schema_module_s OM__OM_RESOLVE_RULE_module;

void OM__schema_module_init_ids(const OM__schema_module_s* module);
OM_schema_s* OM__schema_module_boot(const OM__schema_module_s* module);
void OM__schema_module_init_methods(const OM__schema_module_s* module);
OM_schema_s* OM__schema_module_init_schema(const OM__schema_module_s* module);

/* Sets every id variable of the built-in schema modules back to 0: their classes and
   attributes went with the world. */
void OM__forget_schema_module_ids(void);

ZR_END_C

#endif
