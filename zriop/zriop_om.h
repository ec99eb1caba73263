/* Reading a part's object data: undo marks around a read, the reads of the object, occurrence
   and facet partitions, and the ids of the part-data names, cached once and saved by every
   mark. */
#ifndef ZRIOP_ZRIOP_OM_H
#define ZRIOP_ZRIOP_OM_H

#include "zriop/zriop.h"

ZR_BEGIN_C

struct OM_root_object_s;
typedef struct OCC_part_s OCC_part_s;

/* Status bits of a solid record. */
#define ZRIOP_SOLID_FLAG 1
#define ZRIOP_FACET_FLAG 2
#define ZRIOP_PARTITION_FLAG 8

/* Entity chains and record-area type codes of the part data. */
#define ZRIOP_CHAIN_PART_ENTITIES 11
#define ZRIOP_CHAIN_COLORS 28
#define ZRIOP_CHAIN_DRAWINGS 62
#define ZRIOP_CHAIN_REFERENCE_SETS 64
#define ZRIOP_CHAIN_FACETS 139
#define ZRIOP_AREA_COLORS 1247942

/* The cached class and attribute ids, looked up on first use (0 until then); every mark saves
   them under undo, the module's stop clears them. */
enum {
  ZRIOP__ID_solid_body,
  ZRIOP__ID_displayable_entity,
  ZRIOP__ID_solid_face,
  ZRIOP__ID_entity_occurrence,
  ZRIOP__ID_one_link_area,
  ZRIOP__ID_complex_area,
  ZRIOP__ID_title,
  ZRIOP__ID_value,
  ZRIOP__ID_first_record_area,
  ZRIOP__ID_entity_type_chains,
  ZRIOP__ID_next,
  ZRIOP__ID_type_code,
  ZRIOP__ID_records,
  ZRIOP__ID_red,
  ZRIOP__ID_green,
  ZRIOP__ID_blue,
  ZRIOP__ID_COUNT
};
extern int ZRIOP__part_ids[ZRIOP__ID_COUNT];
int ZRIOP__part_id(int which);

/* Id caches of other modules that every mark saves under undo beside the part-data ids. */
void ZRIOP__register_id_cache(int* ids, int n);

/* The system undo markpoint of a new mark; undoing to it removes what was read since. */
int ZRIOP__set_mark(void);
/* 0, the raw code of a failure raised by the undo, or 580046 when the object manager kept
   what was read. */
int ZRIOP__undo(int mark);
int ZRIOP__forget_markpoint(int mark);
void om_undo(void* data);

/* Reads into the object manager from the stream, with the kernel tags of solids appended to
   part's records (none when part is null). By class (n_classes above 0): *result is the file's
   top object; else the listed objects into root_object. 0 or the raw code of a failure; the
   object manager's functions are put back in every case. */
int om_read_data(int n_classes, const char* filename, CSTREAM_s* stream,
                 struct OM_root_object_s* root_object, const int* classes, int n_objects,
                 const unsigned* objects, void** result);
int ZRIOP__om_read_data_for(ZRIOP_part_s* part, int n_classes, const char* filename,
                            CSTREAM_s* stream, struct OM_root_object_s* root_object,
                            const int* classes, int n_objects, const unsigned* objects,
                            void** result);
int om_read_file_data(const char* filename, CSTREAM_s* stream);
int ZRIOP__om_read_file_data_for(ZRIOP_part_s* part, const char* filename, CSTREAM_s* stream);

/* A new zeroed solid record at the end of the part's array, which grows when full: 256 records,
   then twice as many. 580044 beyond what an int counts. */
ZRIOP_solid_info_s* ZRIOP__append_solid_info(ZRIOP_part_s* part);

/* The part's objects: rm_part, has_drawings, the colours, the last save time and the solid
   records. 400014 without an object partition. */
int ZRIOP__read_rm(ZRIOP_part_s* part);
/* The schemas that every read of a part's objects takes as current, read when not loaded; an
   error is raised. Read outside an undo mark they stay for later reads. */
void ZRIOP__make_current_schemas(void);
/* The occurrence objects from a stream over the part's assembly partition; closes the stream. */
int ZRIOP__read_part_occurrences(ZRIOP_part_s* part, CSTREAM_s* stream, OCC_part_s** result);
/* A whole facet partition, and the tag of its object of that sub-file id. */
int ZRIOP__read_facet_partition(ZRIOP_part_s* part, int partition_id, unsigned sub_file_id,
                                unsigned* facet_tag);
/* Filled by the facets' module: its look-ups when the schema directory is named. */
extern void (*ZRIOP__facet_lookups)(void);

ZR_END_C

#ifdef __cplusplus
#include <unordered_set>

namespace zriop {

/* Pointers of objects read by class lead to stubs of objects of other classes; those are read
   from the stream of the object file of that name as the walks reach them, one by one or, for
   the elements of one pointer array, together. */
class Loader {
 public:
  Loader(ZRIOP_part_s* part, const char* name, CSTREAM_s* stream, struct OM_root_object_s* root)
      : part_(part), name_(name), stream_(stream), root_(root) {}
  /* The value of a pointer attribute (element `index` of a pointer array when index >= 0), its
     object read when it was a stub. */
  void* ask(void* object, int attribute, int index = -1);
  /* Reads in one go the objects that the first n elements of a pointer array attribute stand
     for as stubs, so that asking for the elements then reads nothing more: each read of an object
     file parses the file's tables again, which costs far more than the records it reads. */
  void read_all(void* object, int attribute, int n);

 private:
  ZRIOP_part_s* part_;
  const char* name_;
  CSTREAM_s* stream_;
  struct OM_root_object_s* root_;
};

/* Entities and record areas are chained through `next`: a walk ends at null or back at its first
   link; a link that leads into the chain elsewhere is a damaged file (580044). */
class Walk {
 public:
  Walk(Loader& loader, void* first) : loader_(loader), first_(first) {}
  /* The next link after current, or null at the end. */
  void* next(void* current);

 private:
  Loader& loader_;
  void* first_;
  std::unordered_set<void*> seen_;
};

}  // namespace zriop

ZR_BEGIN_C
/* The name of a part's tag file: "<leaf> <suffix>", with the number when it is not INT_MIN; a
   new transient text. */
char* ZRIOP__tag_file_name(const ZRIOP_part_s* part, const char* suffix, int number);
/* The head of that entity chain of an RM_part, or null for a chain beyond the array. */
void* ZRIOP__chain_head(void* rm_part, int chain);
ZR_END_C
#endif

#endif
