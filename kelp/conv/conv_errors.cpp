/*
 * Registers the texts of the converter's error codes with the error module and takes them out
 * again. Both functions pass the same base and count, so the range removed is the one that was
 * registered, and the table has static lifetime, so it outlasts each registration.
 */
#include "kelp/conv/conv_errors.h"

#include "kelp/error/error.h"

namespace {

constexpr int error_base = 780000;
// A count, not a last code: the highest code of the range is 780000 + 5000 - 1 = 784999.
constexpr int error_count = 5000;

// Rows in code order; a code without a row decodes to no text.
const ERROR_code_message_s error_table[] = {
    {780001, "Attribute not found in class"},
    {780002, "Invalid attribute found"},
    {780003, "Class id was not allocated by the CONV module"},
    {780004, "No class was found which has the given class id"},
    {780005, "No conversion information found for the given attribute"},
    {780006, "Value out of range for conversion to a short"},
    {780007, "Value out of range for conversion to a float"},
    {780008, "Cannot convert between incompatible types"},
    {780009, "Failed to recover after retrieval failed"},
    {780010, "Failed to recover OM data after retrieval failed"},
    {780011, "Two versions of a schema are the same schema"},
    {780012, "Default schema directory is not defined"},
    {780013, "Could not find schema transmit file"},
    {780014, "Schema is already loaded"},
    {780015, "Operation invalid because schema transmit files have been already loaded"},
    {780016, "Pointer to schema is NULL"},
    {780017, "Value out of range for conversion to a byte"},
    {780018, "No CONV info for the given class lookup"},
    {0, nullptr},
};

}  // namespace

void CONV__init_error_table() {
  ERROR_register_decoder_fn(error_base, error_count, ERROR_decode_in_table, error_table);
}

void CONV__exit_error_table() { ERROR_unregister_decoder_fn(error_base, error_count); }
