/* The XML part description: reference sets into representations, parts and components loaded
   into one storage area, instances and the occurrence tree. */
#ifndef ZRIOP_ZRIOP_XML_BUILDER_H
#define ZRIOP_ZRIOP_XML_BUILDER_H

#include "zriop/zriop.h"

ZR_BEGIN_C

typedef struct OCC_part_s OCC_part_s;
struct OM_set_s;

/* The top description's cache of loaded components, by file name: 32 buckets of nodes, newest
   first. `loading` names the files whose load has begun and not ended, so that a reference back
   to one of them is refused instead of loading it again for ever. */
#define ZRIOP_XML_CACHE_BUCKETS 32
typedef struct ZRIOP_xml_cache_node_s {
  ZRIOP_xml_part_s* description;
  struct ZRIOP_xml_cache_node_s* next;
} ZRIOP_xml_cache_node_s;
typedef struct ZRIOP_xml_loading_s {
  char* name;
  struct ZRIOP_xml_loading_s* next;
} ZRIOP_xml_loading_s;
typedef struct ZRIOP_xml_components_s {
  int area;
  size_t name_offset; /* of `filename` in a ZRIOP_xml_part_s */
  int n_buckets;
  ZRIOP_xml_cache_node_s** buckets;
  ZRIOP_xml_loading_s* loading;
} ZRIOP_xml_components_s;

/* The building list of reference sets. */
typedef struct ZRIOP_xml_set_list_s {
  int n;
  int capacity;
  ZRIOP_group_s** sets;
} ZRIOP_xml_set_list_s;

/* Representations of the part of xp (its `part`), into xp->reps, in xp->top's area; colours from
   xp->top's part. */
void ZRIOP__make_xml_reps(ZRIOP_xml_part_s* xp);
void add_reference_set(ZRIOP_group_s* set, ZRIOP_xml_part_s* xp, ZRIOP_xml_set_list_s* list);
void fill_xml_rep(ZRIOP_xml_part_s* xp, ZRIOP_group_s* set, ZRIOP_xml_rep_s* rep);
void fill_xml_item(ZRIOP_xml_item_s* item, ZRIOP_xml_part_s* owner, const ZRIOP_solid_info_s* info);
/* The colour record of an index in a representation's colour table (struct HASHTABLE_s), made
   from the colour table of xp's part when new; null for 32767 and for an index outside that
   table (with a note). */
ZRIOP_color_s* find_xml_color(int index, struct HASHTABLE_s* table, ZRIOP_xml_part_s* xp);

/* The area of the description xp belongs to. */
int ZRIOP__xml_area(const ZRIOP_xml_part_s* xp);

ZR_END_C

#endif
