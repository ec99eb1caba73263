// What the compressed-form tests need beyond the public header.
#ifndef KELP_CGM_CGM_PRIVATE_H
#define KELP_CGM_CGM_PRIVATE_H

#include <cstdint>

#include "kelp/cgm/cgm.h"

// The longest data CGM_DRAWING_uncompress_cgm_data gives: the inflated bytes, the end text
// included, are gathered in one block, which must stay below the storage manager's 2^31-byte
// limit.
constexpr int64_t CGM__MAX_DATA_LENGTH = INT32_MAX - CGM_DRAWING_END_TEXT_LENGTH;

// CGM_DRAWING_uncompress_cgm_data with a lower bound on the data length than the int's, so that
// the refusal of a too long result can be shown without gigabytes of output.
int CGM__uncompress_cgm_data(const char* compressed, int length, char** data, int64_t max_length);

// CGM_DRAWING_compress_cgm_data that also gives the code of a failure (0 on success).
int CGM__compress_cgm_data(CGM_DRAWING_data_s* data, char** compressed, int* code);

// The name length n of a named-inside sheet's data of length bytes: 0..31 when the header and
// the n name bytes at data + 4 are all there. Otherwise -1, after the structure note with the
// first four bytes (-1 for those the data lacks).
int CGM__sheet_name_length(const char* data, int length);

#endif
