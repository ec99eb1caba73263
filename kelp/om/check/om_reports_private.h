#ifndef KELP_OM_OM_REPORTS_PRIVATE_H
#define KELP_OM_OM_REPORTS_PRIVATE_H

/* Inside the library only: the pieces of the reports that other reports and the heap use. */

#include "kelp/om/check/om_reports.h"
#include "kelp/om/om.h"

ZR_BEGIN_C

/* The text of one value object of a constrained attribute, without a newline. */
void OM__print_value_object(void* destination, OM_print_fn_t print, const OM_object_s* value);

/* The plain statistics report. In world-count mode nothing is allocated: the per-class lines
   come from the world's instance counts, and the totals of objects and size from the live
   blocks the scan meets, so the mismatch warning means what it means otherwise. */
void OM__print_statistics(void* destination, OM_print_fn_t print, bool world_counts);
/* The plain report in world-count mode to the system log stream (the standard error stream
   while no log is open); the heap's out-of-memory report writes it first. */
void OM__log_brief_statistics(void);

/* Tests only: the allocator figures the report headers show instead of OM_ask_statistics's
   (null: the real ones). */
void OM__set_report_statistics_override(const OM_statistics_s* statistics);

/* The free-size histogram's bucket width: the machine's largest alignment. */
int OM__report_bucket_width(void);
/* The histogram: a free block of s bytes counts in bucket s / width, the last bucket taking
   every larger one. Written eight entries a line, the last bucket with "...". */
#define OM__FREE_SIZE_BUCKETS 64
void OM__print_free_size_distribution(void* destination, OM_print_fn_t print,
                                      const uint32_t counts[OM__FREE_SIZE_BUCKETS]);

ZR_END_C

#endif
