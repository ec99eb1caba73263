// The schema search's tests: the meta world booted, the file interface started, a private
// directory for the places, and the log lines that tell of schema files read.
#ifndef KELP_CONV_CONV_SEARCH_FIXTURE_H
#define KELP_CONV_CONV_SEARCH_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/tag/tag.h"
#include "testkit/files.h"
#include "testkit/om/meta_world_test.h"

namespace conv_search_test {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The lines of the log that tell of schema files read or failed, without the error reports.
inline std::string transmit_lines(const std::string& log) {
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(start, end - start);
    if (line.rfind("  Read in schema transmit file", 0) == 0 ||
        line.rfind("  Failed to read in schema transmit file", 0) == 0)
      out += line;
    start = end;
  }
  return out;
}

class ConvSearchTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    testkit::om::MetaWorldTest::SetUp();
    ASSERT_FALSE(temp_.name().empty());
    ASSERT_EQ(0, CFI_initialize());
  }
  void TearDown() override {
    OM_register_transmit_name_fn(nullptr);
    OM_set_default_io_functions();
    int status = 0;
    fm1901(&status);
    testkit::om::MetaWorldTest::TearDown();
  }
  std::string dir(const std::string& leaf) {
    const std::string d = temp_.path(leaf);
    testkit::run_ok("mkdir -p " + testkit::shell_quoted(d));
    return d;
  }
  // What the log gained since the last call.
  std::string new_log() { return testkit::text_since(log_, &log_seen_); }
  bool tag_file_exists(const char* name) {
    return TAG_ask_file_id_of_filename_tol(OM_ask_tag_data_manager_id(), name) != nullptr;
  }

  testkit::TempDir temp_{"convsearch"};
  long log_seen_ = 0;
};

}  // namespace conv_search_test

#endif
