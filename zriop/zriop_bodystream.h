#ifndef ZRIOP_ZRIOP_BODYSTREAM_H
#define ZRIOP_ZRIOP_BODYSTREAM_H

/* The pieces behind a body's kernel stream, for the exports and their tests. */

#include <stddef.h>

#include "kelp/cfi/cfi.h"
#include "kelp/cstream/cstream.h"
#include "zriop/zriop.h"
#include "zriop/zriop_qb.h"

struct PFEDIT_stream_s;

/* How much of a body partition is searched for its schema key. */
#define ZRIOP_SAVED_VERSION_WINDOW 65536

ZR_BEGIN_C

/* The version in a schema key "X_<digits>_Y": 7 digits as 2+2+3, 6 as 1+2+3 (major, minor,
   build); 0, or -1 when it does not decode. */
int decode_version(const char* key, QB_SESSION_kernel_version_t* version);
/* The version of the schema key behind the transmit header in the bytes: 0, -1 for a key that
   does not decode, ZRIOP_err_kernel_version_unreadable for no header end, no "KD" or a string
   that runs outside the bytes. */
int ZRIOP__saved_version_of(const void* data, size_t size, QB_SESSION_kernel_version_t* version);
/* The same over the first ZRIOP_SAVED_VERSION_WINDOW bytes of partition p of the file. */
int get_saved_version(struct PFEDIT_stream_s* file, int partition,
                      QB_SESSION_kernel_version_t* version);
/* The version a refile transmits a body in when none is asked: 10 x major + minor, the minor
   capped at 1 for majors 7 and 9 to 12 and dropped for any other. */
int ZRIOP__transmit_version(const QB_SESSION_kernel_version_t* saved);

/* The order of solid records for the colour search: flagged first, by body, class, entity. */
int compare_info(const ZRIOP_solid_info_s* a, const ZRIOP_solid_info_s* b);
/* The GUID of the part's unique-id string, Data1 0. Raises what reopening the file raises. */
void construct_guid(ZRIOP_part_s* part, UUID_t* guid);
/* Puts the part's colours on the faces of a received body: 0 or a kernel status + 820000. */
int transfer_colors(ZRIOP_part_s* part, int body_id, int body);
/* Gives the stream to the kernel (which owns it from here) and transmits what it received into
   a memory stream: 0 and *new_stream, or the failure and null. */
int refileKorvadine(ZRIOP_part_s* part, CSTREAM_s* stream, int body_id, int version,
                    CSTREAM_s** new_stream);

/* The body stream of the partition with that id, as stored or refiled; ZRIOP_err_no_such_body
   and a null stream when there is none. On any failure *stream is null. */
int ZRIOP__open_korvadine_stream_of_id(ZRIOP_part_s* part, int id, int version,
                                       CSTREAM_s** stream);

ZR_END_C

#endif
