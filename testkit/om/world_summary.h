// A one-line summary of what a world holds: live objects and every tag file with its tag count.
// Tests compare it before and after work that must leave nothing behind. Header only, so it
// binds to whichever copy of the object manager the test links.
#ifndef TESTKIT_OM_WORLD_SUMMARY_H
#define TESTKIT_OM_WORLD_SUMMARY_H

#include <string>

#include "kelp/om/om.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace testkit::om {

inline std::string world_summary() {
  OM_statistics_s s{};
  OM_ask_statistics(&s);
  std::string out = "objects " + std::to_string(s.n_allocs - s.n_frees);
  for (int dm = 0; dm < TAG_ask_registered_data_mgrs(); ++dm) {
    int n = 0;
    TAG_file_s** files = nullptr;
    TAG_list_file_ids_of_dm((unsigned char)dm, &n, &files);
    for (int i = 0; i < n; ++i)
      out += std::string("; ") + TAG_ask_filename_of_file_id(files[i]) + " " +
             std::to_string(TAG_ask_num_tags_in_file(files[i]));
    if (files != nullptr) SM_free(files);
  }
  return out;
}

}  // namespace testkit::om

#endif
