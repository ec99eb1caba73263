// What the tag manager's tests share: a started module with its log in a temporary file, and
// a recorder of tag events.
#ifndef KELP_TAG_TAG_TEST_SUPPORT_H
#define KELP_TAG_TAG_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/tag/tag.h"
#include "kelp/tag/tag_private.h"
#include "kelp/undo/undo.h"
#include "testkit/kelp_test.h"

namespace tagtest {

using Event = std::pair<int, unsigned>;  // (event, tag)

// Records every tag event while it lives.
class EventRecorder {
 public:
  EventRecorder() { id_ = TAG_register_event_cb(record, this); }
  ~EventRecorder() { TAG_unregister_event_cb(id_); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;
  std::vector<Event> take() { return std::exchange(events_, {}); }

 private:
  static void record(TAG_event_t event, unsigned tag, void* data) {
    static_cast<EventRecorder*>(data)->events_.emplace_back(int(event), tag);
  }
  int id_ = 0;
  std::vector<Event> events_;
};

// The tag module started at a checking level, with the log in a temporary file.
class TagTest : public ::testing::Test {
 protected:
  explicit TagTest(int checking = 0) : checking_(checking) {}
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    // The storage manager's first start resets the checking level; the tag module reads its
    // switches at the level that runs when it starts.
    SM_init_module();
    MACH__checking_level = checking_;
    TAG_init_module();
  }
  void TearDown() override {
    TAG_exit_module();
    SM_exit_module();
    MACH__checking_level = 0;
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  // What the log received since the last call.
  std::string log_since() { return testkit::text_since(log_, &read_); }

  FILE* log_ = nullptr;
  long read_ = 0;
  int checking_ = 0;
};

class CheckedTagTest : public TagTest {
 protected:
  CheckedTagTest() : TagTest(1) {}
};

// A markpoint with a tag mark for every data manager, as a reader of a part sets it.
inline int place_mark() {
  const int markpoint = TAG_place_undo_mark(0);
  for (int dm = 1; dm < TAG_ask_registered_data_mgrs(); ++dm) TAG_undo_mark_set((unsigned char)dm);
  return markpoint;
}

}  // namespace tagtest

#endif
