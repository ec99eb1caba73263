/*
 * Gives the tag module's error codes their message texts. The start function hands the fixed table
 * and its code range to the error module, with ERROR_decode_in_table as the function that finds a
 * code's text, and the stop function withdraws the same range. Nothing here records whether the
 * table is registered, so the caller has to pair the two calls.
 */
#include "kelp/tag/tag_errors.h"

#include "kelp/error/error.h"

namespace {

constexpr int error_base = 590000;
// The range covers 590000 to 594999, far more than the 18 rows, so a row can be added without
// changing what is registered.
constexpr int error_count = 5000;

// Rows in code order; a code without a row decodes to no text.
const ERROR_code_message_s error_table[] = {
    {590001, "Ran out of space trying to allocate a tag."},
    {590002, "Too many data managers."},
    {590003, "Attempt to register data manager more than once."},
    {590004, "Attempt to allocate database tag with non zero sub file id."},
    {590005, "Attempt to set value of tag to wrong type."},
    {590006, "Tag already hashed."},
    {590007, "An illegal file was given to the tag system."},
    {590008, "A deleted file was given to the tag system."},
    {590009, "An attempt was made to register a data manager with an invalid name."},
    {590010, "An invalid tag was passed to the tag module."},
    {590011, "The tag module has encountered a severe problem."},
    {590012, "An invalid data manager id was passed to the tag module."},
    {590013, "File of tag has not been given a filename yet."},
    {590014, "An invalid handle was given to the tag module."},
    {590015, "Filename must be unique within a data manager."},
    {590016, "A handle cannot be decoded until the owning file is registered."},
    {590017, "An attempt was made to look up a file by name which is not yet registered."},
    {590018, "The undo mechanism has encountered a severe problem."},
    {0, nullptr},
};

}  // namespace

void TAG__init_error_table() {
  ERROR_register_decoder_fn(error_base, error_count, ERROR_decode_in_table, error_table);
}

void TAG__exit_error_table() { ERROR_unregister_decoder_fn(error_base, error_count); }
