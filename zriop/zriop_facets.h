/* Reading one facet partition into a facet data record. */
#ifndef ZRIOP_ZRIOP_FACETS_H
#define ZRIOP_ZRIOP_FACETS_H

#include "zriop/zriop.h"

ZR_BEGIN_C

/* 0 with *result the record, or 0 with no record for unsupported classes or a model coarser
   than a requested tolerance (-1.0: any); else the code of the failure, no record. */
int ZRIOP__read_facet_data(ZRIOP_part_s* part, int partition_id, unsigned sub_file_id, double t1,
                           double t2, double t3, double t4, ZRIOP_facet_data_s** result);

ZR_END_C

#endif
