// Revision names: a file name may carry a revision behind the separator "%MRN=".

#include <climits>
#include <cstddef>
#include <cstring>

#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/om/om.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"

namespace {

constexpr char separator[] = "%MRN=";
// sizeof also counts the closing null, so one is taken off. That leaves 5, the number of bytes to
// step over from the separator to the revision.
constexpr size_t separator_length = sizeof separator - 1;

// Turns a failed copy into a raised error, and the code tells a storage module that was not
// started from one that ran out.
char* checked(char* copy) {
  if (copy == nullptr)
    ERROR_raise(ERROR_line, SM__is_started() ? SM_err_out_of_memory : SM_err_not_initialised,
                "No storage for a copy of a file name");
  return copy;
}

// -1 until the first question; then the answer for the rest of the process.
int multiple_revisions = -1;

}  // namespace

extern "C" {

bool OM_has_mr_revision(const char* name) {
  return name != nullptr && std::strstr(name, separator) != nullptr;
}

char* OM_ask_revision_separator(void) { return checked(SM_string_copy(separator)); }

char* OM_ask_stripped_leaf_and_revision(const char* name, char** revision_out) {
  if (revision_out != nullptr) *revision_out = nullptr;
  if (name == nullptr) return nullptr;
  // Taking the last separator leaves earlier ones in the leaf, so "a%MRN=b%MRN=c" gives "a%MRN=b"
  // and "c".
  const char* at = STR_find_last_occurrence(name, separator);
  if (at == nullptr) return checked(SM_string_copy(name));
  const ptrdiff_t leaf_length = at - name;
  // The length is cast to int for the copy below, so a larger one must stop here.
  if (leaf_length > INT_MAX)
    ERROR_raise(ERROR_line, SM_err_bad_size, "A file name of %td bytes is too long", leaf_length);
  char* leaf = checked(SM_string_ncopy(name, static_cast<int>(leaf_length)));
  if (revision_out != nullptr) {
    try {
      *revision_out = checked(SM_string_copy(at + separator_length));
    } catch (...) {
      // The caller has not received the leaf yet, so nobody else could free it.
      SM_free(leaf);
      throw;
    }
  }
  return leaf;
}

bool OM_ask_multiple_revisions_supported(void) {
  if (multiple_revisions < 0) {
    // Only the presence of a variable counts, never its text.
    bool on = ENV_translate_variable("ZRII_ENABLE_MULTIREVS") != nullptr;
    if (on && ENV_translate_variable("ZRII_DISABLE_MULTIREVS") != nullptr) on = false;
    multiple_revisions = on ? 1 : 0;
    if (on) ERROR_lprintf("Session is running with Multiple Revisions enabled\n");
  }
  return multiple_revisions == 1;
}

}  // extern "C"
