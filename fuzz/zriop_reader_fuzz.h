// What the targets over the part reader's object data share: the statuses a read may give, the
// count of live objects that every undo must bring back, and the check of the storage manager's
// live blocks over an input.
#ifndef FUZZ_ZRIOP_READER_FUZZ_H
#define FUZZ_ZRIOP_READER_FUZZ_H

#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "read_internals.h"
#include "kelp/error/error.h"
#include "kelp/om/om.h"
#include "kelp/pfedit/pfedit.h"

namespace zriop_reader_fuzz {

// The texts that carry on the code of a call that failed: the readers' own, and the part
// reader's for an object that a walk reads alone when a pointer reaches it.
inline const std::vector<const char*>& carried_internals() {
  static const std::vector<const char*> texts = [] {
    std::vector<const char*> t = fuzz_support::carried_internals();
    t.push_back("Reading object %u of %s failed");
    return t;
  }();
  return texts;
}

// 0, a documented code of the interface, the object manager, tags, schema conversion, the
// part-file layer or the file layer, or an internal error that the object reader names for
// damage.
inline bool status_ok(int status) {
  constexpr int kOmBase = 580000, kTagBase = 590000, kConvBase = 780000, kCfiBase = 1020000;
  if (status == 0) return true;
  if (status == ERROR_code_internal)
    return fuzz_support::last_named_internal(ERROR_code_internal, fuzz_support::read_internals(),
                                             carried_internals());
  return fuzz_support::documented(
      status, {400000, kOmBase, kTagBase, kConvBase, PFEDIT_ERROR_BASE, kCfiBase});
}

inline int64_t objects() {
  OM_statistics_s s{};
  OM_ask_statistics(&s);
  return static_cast<int64_t>(s.n_allocs - s.n_frees);
}

// Runs f, one input, and checks that the storage manager's live blocks come back to their count
// before it. What an input is the first to need and the run keeps (a schema it names, read once
// for the run) is no leak: when the count moved, the input runs again, and that second run must
// leave the count where the first left it, as a leak would not.
template <class F>
void run_checking_blocks(F f) {
  const int64_t before = fuzz_support::live_blocks();
  f();
  const int64_t after = fuzz_support::live_blocks();
  if (after == before) return;
  f();
  fuzz_support::check_blocks(after);
}

}  // namespace zriop_reader_fuzz

#endif
