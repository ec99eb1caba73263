/* Names of the part-data classes and attributes that the part reader looks up in the object
   manager. Objects are read through typed attribute access by the ids of these names, never
   through structures whose layout would have to match the one laid out from the schema files.
   testkit/partdata/SCHEMAS.md lists the same names; a test holds the two together. */
#ifndef ZRIOP_PART_SCHEMA_H
#define ZRIOP_PART_SCHEMA_H

/* Classes */
#define ZRIOP_CLASS_RM_PART "RM_part"
#define ZRIOP_CLASS_DISPLAYABLE_ENTITY "RM_displayable_entity"
#define ZRIOP_CLASS_ONE_LINK_AREA "RM_one_link_record_area"
#define ZRIOP_CLASS_COMPLEX_AREA "RM_complex_record_area"
#define ZRIOP_CLASS_RECORD_AREA "RM_record_area"
#define ZRIOP_CLASS_BOX "BBOXVL"
#define ZRIOP_CLASS_SOLID_BODY "SOLID_body"
#define ZRIOP_CLASS_SOLID_FACE "SOLID_face"
#define ZRIOP_CLASS_PART_ATTRIBUTE "ES_part_attribute"
#define ZRIOP_CLASS_FACET_MODEL "FACET_model"
#define ZRIOP_CLASS_FACET_TOPOLOGY "FACET_topology"
#define ZRIOP_CLASS_REFERENCE_SET "ES_base_reference_set"
#define ZRIOP_CLASS_OCC_PART "OCC_part"
#define ZRIOP_CLASS_OCC_INSTANCE "OCC_instance"
#define ZRIOP_CLASS_OCC_PART_OCCURRENCE "OCC_part_occurrence"
#define ZRIOP_CLASS_OCC_PART_REFERENCE "OCC_part_reference"
#define ZRIOP_CLASS_OCC_ENTITY_OCCURRENCE "OCC_entity_occurrence"

/* Attributes named by the reader's own description */
#define ZRIOP_ATT_ENTITY_TYPE_CHAINS "entity_type_chains"
#define ZRIOP_ATT_NEXT "next"
#define ZRIOP_ATT_FIRST_RECORD_AREA "first_record_area"
#define ZRIOP_ATT_TYPE_CODE "type_code"
#define ZRIOP_ATT_RECORDS "records"
#define ZRIOP_ATT_STATUS "status"
#define ZRIOP_ATT_RED "red"
#define ZRIOP_ATT_GREEN "green"
#define ZRIOP_ATT_BLUE "blue"
#define ZRIOP_ATT_NAME "name"
#define ZRIOP_ATT_TITLE "title"
#define ZRIOP_ATT_VALUE "value"
#define ZRIOP_ATT_CENTRD "centrd"
#define ZRIOP_ATT_CORNER "corner"
#define ZRIOP_ATT_ORIENT "orient"
#define ZRIOP_ATT_EXPANDED_TRANSFORM "expanded_transform"
#define ZRIOP_ATT_DISPLAY_FLAGS "display_flags"

/* Attributes whose names the part files' description leaves open: the names chosen here */
#define ZRIOP_ATT_ENTITY_SUBTYPE "entity_subtype"
#define ZRIOP_ATT_COLOR "color"
#define ZRIOP_ATT_LAYER "layer"
#define ZRIOP_ATT_KERNEL_TAG "kernel_tag"
#define ZRIOP_ATT_OWNING_BODY "owning_body"
#define ZRIOP_ATT_FACES "faces"
#define ZRIOP_ATT_FACET_TOPOLOGY "facet_topology"

#endif
