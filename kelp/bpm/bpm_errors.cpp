/*
 * Registers and removes the decoder that gives the back-pointer codes their texts, looked up in
 * one constant table ended by a zero row. Both calls pass the same base and count, so the stop
 * names the range that the start claimed.
 */
#include "kelp/bpm/bpm_errors.h"

#include "kelp/error/error.h"

namespace {

constexpr int error_base = 620000;
// 620000 + 5000 - 1 makes 624999 the last code of the range.
constexpr int error_count = 5000;

// Rows in code order; a code without a row decodes to no text.
const ERROR_code_message_s error_table[] = {
    {620001, "An attempt was made to remove or replace a non-existent reference"},
    {620002, "A BPM routine was called before the BPM was initialised"},
    {620003, "A negative offset cannot be used when asking about backreferences"},
    {620004, "A negative maximum number of references cannot be used"},
    {620005, "An unknown reference type was passed in"},
    {620006, "The general reference type was used where forbidden"},
    {0, nullptr},
};

}  // namespace

void BPM__init_error_table() {
  ERROR_register_decoder_fn(error_base, error_count, ERROR_decode_in_table, error_table);
}

void BPM__exit_error_table() { ERROR_unregister_decoder_fn(error_base, error_count); }
