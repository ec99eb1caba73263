/* Assembly reading and the bounding boxes of box records, placed by a part occurrence or not. */
#ifndef ZRIOP_ZRIOP_ASSEMBLY_H
#define ZRIOP_ZRIOP_ASSEMBLY_H

#include "kelp/pfedit/pfedit.h"
#include "zriop/zriop_om.h"

ZR_BEGIN_C

typedef struct OCC_part_occurrence_s OCC_part_occurrence_s;

/* Bit of an occurrence's display flags: its box is placed by the occurrence's transform. */
#define ZRIOP_DISPLAY_PLACES_BOX 64
/* The record-area type of a box record. */
#define ZRIOP_AREA_BOX 4221538

/* The occurrence objects of the part's assembly partition (400014 without one) and the part's
   units; the caller reads under a mark of its own. */
int ZRIOP__read_assembly(ZRIOP_part_s* part, OCC_part_s** assy, PART_units* units);
/* A part-unit transform in the kernel's metres: false for units other than millimetres and
   inches, and for a homogeneous scale ([3][3]) of 0 or not finite; out is then the copy of in. */
bool ZRIOP__transform_zr_to_kd(const double in[4][4], PART_units units, double out[4][4]);
/* The box of the occurrence's box record (six zeros without one): minimum x, y, z, then
   maximum. */
bool ZRIOP__get_bounding_box(OCC_part_occurrence_s* occ, PART_units units, double box[6]);
/* The axis-aligned box of a box record (a BBOXVL object), placed by the occurrence when it is
   given and its display flags say so. */
bool get_box_of_record(const void* record, OCC_part_occurrence_s* occ, PART_units units,
                       double box[6]);
void get_corners_of_box(const double centre[3], const double half[3], const double orient[9],
                        double corners[8][3]);
void get_min_point(int n, const double (*points)[3], double minimum[3]);
void get_max_point(int n, const double (*points)[3], double maximum[3]);

ZR_END_C

#ifdef __cplusplus
#include <vector>

/* The objects of a sibling chain, the way an assembly keeps its instances and an occurrence its
   children: the owner's `children`, then each one's `next_child`. A chain that loops raises the
   corrupt-data error 580044 naming `what`; an object that was not read ends the chain, and
   *unread, when given, tells whether one did. */
std::vector<void*> ZRIOP__child_chain(const void* owner, const char* what, bool* unread);
#endif

#endif
