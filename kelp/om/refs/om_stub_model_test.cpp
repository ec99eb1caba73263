// A seeded random sequence of stub-reference creation, deletion and fix-up over a few stubs,
// against a std::set of field addresses per stub: after every step the tree's in-order walk is
// the set, the tree keeps the red-black rules, the world list keeps its order and the stub
// check is silent; an undo to a random mark restores trees, lists, fields and counts.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/refs/om_stub_fixture.h"

namespace om_stub_test {
namespace {

// The black height of the subtree, or -1 after recording the first fault.
int black_height(const OM_stub_reference_s* node, bool parent_red, std::string* fault) {
  // An empty subtree counts as 1, not 0, so a sound tree gives a positive number and -1 is left to
  // mean a fault.
  if (node == nullptr) return 1;
  const bool red = (node->om_flags & OM_stub_red_flag) != 0;
  if (red && parent_red) {
    *fault = "red node below a red node";
    return -1;
  }
  const int l = black_height(node->left, red, fault);
  const int r = black_height(node->right, red, fault);
  if (l < 0 || r < 0) return -1;
  if (l != r) {
    *fault = "black heights differ";
    return -1;
  }
  // A red node adds nothing. A black root over two red leaves gives 1 + 1 = 2, the same as a black
  // root alone.
  return l + (red ? 0 : 1);
}


struct Field {
  OM_object_s* object;
  int offset;
  // The key is the field's address, the number the stub's tree is ordered by, so a std::set of
  // keys iterates in the order of the tree's walk.
  uintptr_t key() const { return OM__stub_reference_key(object, offset); }
};

// The expected state, held as plain addresses. A copy saved with an undo mark fits the world again
// after the undo because the undo has to bring deleted stubs back at their old addresses.
struct Model {
  std::vector<OM_stub_s*> stubs;
  std::map<OM_stub_s*, std::set<uintptr_t>> refs;
  std::map<uintptr_t, OM_stub_s*> field_stub;  // fields that refer to a stub
};

class StubModel : public StubTest {
 protected:
  // 40 holders with 4 pointer fields each give 160 fields to share among 4 stubs. The stub base
  // leaves those 4 out, so the base plus model_.stubs.size() is the expected instance count at
  // each check.
  void SetUp() override {
    StubTest::SetUp();
    for (int i = 0; i < 40; ++i) {
      OM_object_s* o = holder();
      for (int id : {c_.ptr, c_.ptr2, c_.peer, c_.sub}) fields_.push_back({o, offset(id)});
    }
    for (int i = 0; i < 4; ++i) model_.stubs.push_back(OM__create_inter_file_stub(0));
    base_refs_ = instances(OM_stub_reference_c);
    base_stubs_ = instances(OM_stub_c) - 4;
  }

  const OM_attribute_s* attribute_at(const Field& f) const {
    return OM__ask_attribute_at_offset(f.object, f.offset);
  }

  // Draws 0 to 4 make a reference, 5 to 7 delete one and 8 or 9 move one. With no free field a
  // make draw falls through to a deletion; a delete or move draw with no used field does nothing.
  void step(std::mt19937& rng) {
    const int what = (int)(rng() % 10);
    std::vector<size_t> used, free;
    for (size_t i = 0; i < fields_.size(); ++i)
      (model_.field_stub.count(fields_[i].key()) ? used : free).push_back(i);
    if (what < 5 && !free.empty()) {
      const Field f = fields_[free[rng() % free.size()]];
      OM_stub_s* stub = model_.stubs[rng() % model_.stubs.size()];
      OM__make_stub_reference(f.object, f.offset, stub, 0, attribute_at(f), nullptr, false);
      model_.refs[stub].insert(f.key());
      model_.field_stub[f.key()] = stub;
    } else if (what < 8 && !used.empty()) {
      const Field f = fields_[used[rng() % used.size()]];
      OM_stub_s* stub = model_.field_stub.at(f.key());
      OM_delete_stub_reference_from(stub, f.object, f.offset);
      model_.field_stub.erase(f.key());
      model_.refs[stub].erase(f.key());
      if (model_.refs[stub].empty()) {
        // The stub went with its last reference; another takes its place.
        model_.refs.erase(stub);
        // The old stub's entry has left refs before this point, so a new stub that happens to get
        // the same address starts with an empty set.
        for (OM_stub_s*& s : model_.stubs)
          if (s == stub) s = OM__create_inter_file_stub(0);
      }
    } else if (!used.empty() && !free.empty()) {
      const Field from = fields_[used[rng() % used.size()]];
      const Field to = fields_[free[rng() % free.size()]];
      OM_stub_s* stub = model_.field_stub.at(from.key());
      // The move writes raw bytes, so both objects are logged first; without that an undo could
      // not bring the old field values back. The fix-up further down re-keys the reference and
      // relies on the fields having been written here.
      OM__log_if_unlogged(from.object);
      OM__log_if_unlogged(to.object);
      std::memcpy((char*)to.object + to.offset, &stub, sizeof stub);
      std::memset((char*)from.object + from.offset, 0, sizeof stub);
      OM_fixup_stub_reference(stub, from.object, from.offset, to.object, to.offset);
      model_.field_stub.erase(from.key());
      model_.field_stub[to.key()] = stub;
      model_.refs[stub].erase(from.key());
      model_.refs[stub].insert(to.key());
    }
  }

  // A failed ASSERT leaves just this method, so the test body looks at HasFatalFailure() after
  // each call before going on.
  void verify(const std::string& when) {
    SCOPED_TRACE(when);
    int total = 0;
    for (OM_stub_s* stub : model_.stubs) {
      ASSERT_TRUE(OM_is_stub(stub));
      std::vector<uintptr_t> walked;
      for (OM_stub_reference_s* r = OM__first_stub_reference(stub); r != nullptr;
           r = OM__next_stub_reference(stub, r))
        walked.push_back(OM__stub_reference_key(r->object, r->offset));
      const std::set<uintptr_t>& expected = model_.refs[stub];
      ASSERT_EQ(std::vector<uintptr_t>(expected.begin(), expected.end()), walked);
      total += (int)walked.size();
      std::string fault;
      if (stub->referencers != nullptr) {
        // black_height starts with parent_red false and would accept a red root, so the root's
        // colour is tested apart.
        EXPECT_EQ(0, stub->referencers->om_flags & OM_stub_red_flag) << "red root";
        EXPECT_GT(black_height(stub->referencers, false, &fault), 0) << fault;
      }
      std::string messages;
      OM_check_control_s control = string_control(&messages);
      EXPECT_EQ(0, OM__check_stub(stub, &control)) << messages;
      EXPECT_EQ("", messages);
    }
    for (const Field& f : fields_) {
      auto it = model_.field_stub.find(f.key());
      EXPECT_EQ(it != model_.field_stub.end() ? it->second : nullptr, pointer_at(f.object, f.offset));
    }
    // The world list: every stub once, the unreferenced ones first, prev links back.
    std::vector<OM_stub_s*> listed;
    auto* first = (OM_stub_s*)OM_ask_world()->inter_file_stubs;
    bool seen_referenced = false;
    // The size bound lets in one stub too many and then stops: with 4 stubs a cyclic or overlong
    // list ends at 5 entries and fails the size test below instead of looping forever.
    for (OM_stub_s* s = first; s != nullptr && listed.size() <= model_.stubs.size(); s = s->next) {
      if (!listed.empty()) {
        EXPECT_EQ(listed.back(), s->prev);
      }
      listed.push_back(s);
      if (s->referencers != nullptr) {
        seen_referenced = true;
      } else {
        // The order matters because OM__delete_unreferenced_inter_file_stubs stops at the first
        // referenced stub and would not reach an unreferenced one behind it.
        EXPECT_FALSE(seen_referenced) << "an unreferenced stub after a referenced one";
      }
    }
    ASSERT_EQ(model_.stubs.size(), listed.size());
    EXPECT_EQ(listed.back(), first->prev);
    EXPECT_EQ(std::set<OM_stub_s*>(model_.stubs.begin(), model_.stubs.end()),
              std::set<OM_stub_s*>(listed.begin(), listed.end()));
    // The instance counts catch references and stubs that were unlinked but never freed, which the
    // tree and list walks cannot see.
    EXPECT_EQ(base_refs_ + total, instances(OM_stub_reference_c));
    EXPECT_EQ(base_stubs_ + (int)model_.stubs.size(), instances(OM_stub_c));
  }

  std::vector<Field> fields_;
  Model model_;
  int base_refs_ = 0;
  int base_stubs_ = 0;
};

TEST_F(StubModel, RandomReferencesAgreeWithTheModelAndUndoRestoresThem) {
  const unsigned seed = testing::UnitTest::GetInstance()->random_seed() != 0
                            ? (unsigned)testing::UnitTest::GetInstance()->random_seed()
                            : 20261217u;
  std::printf("stub model seed %u\n", seed);
  std::mt19937 rng(seed);
  std::vector<std::pair<int, Model>> marks;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    marks.emplace_back(OM_place_undo_mark(), model_);
    for (int i = 0; i < 80; ++i) {
      step(rng);
      verify("step " + std::to_string(i));
      if (HasFatalFailure()) return;
    }
    if (round % 3 == 2) {
      // Any remaining mark may be chosen, so one undo can go back over several rounds. With marks
      // 0 to 2 and k = 1, rounds 1 and 2 are undone, the model saved with mark 1 returns, and mark
      // 0 alone is kept.
      const size_t k = rng() % marks.size();
      ASSERT_TRUE(OM_undo(marks[k].first));
      model_ = marks[k].second;
      marks.resize(k);
      verify("undo");
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(0, OM_check_storage());
}

}  // namespace
}  // namespace om_stub_test
