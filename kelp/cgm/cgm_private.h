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

#endif
