// What the targets over the quick-access folders share: the module started as a host starts it
// (the object manager over the meta world, the file layer, the terminate reason), transaction
// files in the target's scratch directory on the memory file system, assertions that stop the process at checking level 1,
// the XML library of the folders' metadata, and the counts every input must leave as it found.
#ifndef FUZZ_QAF_HOST_H
#define FUZZ_QAF_HOST_H

#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kelp/callback/callback.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf.h"
#include "testkit/om/meta_world.h"

#include "fuzz_support.h"

namespace qaf_host {

// Starts everything once; transaction files go to dir. The XML library is loaded from
// library_dir.
inline void start(const std::string& dir, const char* library_dir) {
  static FILE* log = fuzz_support::discarding_log();
  fuzz_support::name_time_zone();
  ERROR__set_log_stream(log);
  ERROR_set_traceback(false);
  ERROR_set_signals_enabled(false);
  testkit::om::start_meta_world_once();
  fuzz_support::check(CFI_initialize() == 0);
  OM_init_module();
  setenv("ZRII_QAF_TMP_DIR", dir.c_str(), 1);
  CALLBACK_add_reason("ZRII: terminate");
  QAF_init_module_zr();
  fuzz_support::abort_on_assertions();
  ERROR_set_assertion_handler(fuzz_support::assertion_stops);
  setenv("ZRII_LIB_PATH", library_dir, 1);
  fuzz_support::check(QAF_init_zrxml() == 0);
}

// The directory of a file.
inline std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The entries of a directory; -1 when it cannot be read.
inline int entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

inline int64_t live_objects() {
  OM_statistics_s st{};
  OM_ask_statistics(&st);
  return (int64_t)(st.n_allocs - st.n_frees);
}

// The status of a call, returned or raised (as a host sees the module's failures): 0 or a code
// that documented accepts.
template <class F, class D>
int status_of(F f, D documented) {
  try {
    const int status = f();
    fuzz_support::check(status == 0 || documented(status));
    return status;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_quiet);
    fuzz_support::check(code != 0 && documented(code));
    return code;
  }
}

// Runs one input (f) as first_input_twice does, then checks that it left as many storage-manager
// blocks and objects as it found.
template <class F>
int one_input(F f) {
  return fuzz_support::first_input_twice([&] {
    const int64_t blocks = fuzz_support::live_blocks();
    const int64_t objects = live_objects();
    f();
    fuzz_support::check_blocks(blocks);
    if (!fuzz_support::detail::warming()) fuzz_support::check(live_objects() == objects);
    return 0;
  });
}

}  // namespace qaf_host

#endif
