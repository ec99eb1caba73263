// What the part reader's targets leave behind them, removed at exit: the reader's system log (a
// new file in $TMPDIR or /tmp, kept once a failure came back as a code, and the failures of a
// fuzzing run are its inputs'), and the kit's schemas in the target's scratch directory.
#ifndef FUZZ_ZRIOP_SCRATCH_H
#define FUZZ_ZRIOP_SCRATCH_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "kelp/error/error.h"
#include "testkit/partdata/partdata.h"

namespace zriop_scratch {

// After the reader's start, which named the log.
inline void remove_log_at_exit() {
  static const std::string log = ERROR_ask_system_log() != nullptr ? ERROR_ask_system_log() : "";
  std::atexit([] {
    if (!log.empty()) unlink(log.c_str());
  });
}

// dir/schemas, made once per run with the kit's part schemas and the extra (leaf, text) files,
// and removed with them at exit.
inline std::string kit_schemas(const std::string& dir,
                               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  const std::string schemas = dir + "/schemas";
  fuzz_support::check(mkdir(schemas.c_str(), 0700) == 0);
  testkit::partdata::write_part_schemas(schemas);
  for (const auto& [leaf, text] : extra)
    fuzz_support::check(fuzz_support::write_input(
        schemas + "/" + leaf, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::vector<std::string> files;
  if (DIR* d = opendir(schemas.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(schemas + "/" + e->d_name);
    closedir(d);
  }
  fuzz_support::remove_at_exit(files, schemas);
  return schemas;
}

}  // namespace zriop_scratch

#endif
