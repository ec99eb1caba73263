// A fixture for tests that read parts written by the fixture kit: the kit's schemas in a
// directory of the test's own, given to the part reader, and the parts it opened closed again.
#ifndef ZRIOP_ZRIOP_KIT_TEST_SUPPORT_H
#define ZRIOP_ZRIOP_KIT_TEST_SUPPORT_H

#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "kelp/om/om.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/partdata/partdata.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_parts_test_support.h"

namespace zriop_parts_test {

// What the storage manager, the object manager and the tag manager hold now: live blocks of
// every area, objects, tags and tag files.
struct Held {
  uint64_t blocks = 0;
  long objects = 0;
  int tags = 0;
  int tag_files = 0;
  bool operator==(const Held&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << h.blocks << " blocks, " << h.objects << " objects, " << h.tags << " tags, "
             << h.tag_files << " tag files";
}
inline Held held() {
  Held h;
  for (int area = SM_next_area(SM_any_area); area != SM_any_area; area = SM_next_area(area)) {
    SM_statistics_s s{};
    SM_ask_area_statistics(area, &s);
    h.blocks += s.persistent_allocs - s.persistent_frees + s.transient_allocs - s.transient_frees;
  }
  OM_statistics_s s{};
  OM_ask_statistics(&s);
  h.objects = static_cast<long>(s.n_allocs - s.n_frees);
  for (TAG_tag_stats_s* t = TAG_tag_statistics(); t != nullptr;) {
    h.tags += t->tags_allocated - t->tags_free;
    h.tag_files += t->n_files;
    TAG_tag_stats_s* next = t->next;
    SM_free(t->name);
    SM_free(t->files);
    SM_free(t);
    t = next;
  }
  return h;
}

class KitPartTest : public PartTest {
 protected:
  void SetUp() override {
    PartTest::SetUp();
    if (HasFatalFailure()) return;
    schemas_ = dir_.path("schemas");
    ASSERT_EQ(0, mkdir(schemas_.c_str(), 0700));
    testkit::partdata::write_part_schemas(schemas_);
    ASSERT_EQ(0, ZRIOP_set_zr_schema_directory(schemas_.c_str()));
  }
  void TearDown() override {
    for (ZRIOP_part_s* p : parts_) ZRIOP_close_part(p);
    PartTest::TearDown();
  }

  // The journal of a run of the library started with ZRIOP_JOURNAL set, in which work ran.
  std::string journalled(const std::function<void()>& work) {
    ZRIOP_exit_module();
    const std::string journal = dir_.path("journal.txt");
    setenv("ZRIOP_JOURNAL", journal.c_str(), 1);
    EXPECT_EQ(0, ZRIOP_init_module());
    EXPECT_EQ(0, ZRIOP_set_zr_schema_directory(schemas_.c_str()));
    work();
    ZRIOP_exit_module();
    unsetenv("ZRIOP_JOURNAL");
    return testkit::slurp(journal);
  }

  // The part the description gives, written under leaf and opened; closed by the tear-down.
  ZRIOP_part_s* open_part(const testkit::partdata::Part& description,
                          const std::string& leaf = "a.prt") {
    const std::string p = dir_.path(leaf);
    testkit::partfile::write_file(p, testkit::partdata::part_bytes(description));
    ZRIOP_part_s* part = open(p);
    if (part != nullptr) parts_.push_back(part);
    return part;
  }

  // The objects alive now.
  static long objects() {
    OM_statistics_s s{};
    OM_ask_statistics(&s);
    return static_cast<long>(s.n_allocs - s.n_frees);
  }

  std::string schemas_;
  std::vector<ZRIOP_part_s*> parts_;
};

}  // namespace zriop_parts_test

#endif
