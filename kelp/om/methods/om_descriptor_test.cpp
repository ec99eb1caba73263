// Class descriptors: their word layout, building from the superclass, the queries, cascading
// caches and the printer.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_descriptor_private.h"
#include "kelp/sm/sm.h"
#include "kelp/undo/undo.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using testkit::om::kPlain;
using testkit::om::kRich;
using testkit::om::kVariable;

// The builder takes block sizes in bytes while the arrays here are counted in words, so each size
// passed to it is a word count times this.
constexpr size_t W = sizeof(void*);

// Word counts of the test descriptors: the root's public block has the 116 words of
// OM_methodic_object's, its subclasses' blocks are larger.
constexpr int kRootPublic = 116, kRootProtected = 6, kRootPrivate = 15, kRootInit = 4;
// The larger blocks leave the subclass words of its own: public words 116 to 119 lie past the
// root's block. The private block has the root's 15 words, since a size equal to the superclass's
// is allowed and only a smaller one is refused. The creator block holds two header words and one
// slot.
constexpr int kSubPublic = 120, kSubProtected = 7, kSubPrivate = 15, kSubInit = 5, kCreator = 3;

// A class's five blocks as static data of its module would be: word arrays.
template <int Public, int Protected, int Private, int Init, int Creator>
struct Blocks {
  // The braces zero each array, so a slot that no test fills reads as NULL. The empty cascade over
  // private word 12 depends on it.
  std::array<void*, Public> pub{};
  std::array<void*, Protected> prot{};
  std::array<void*, Private> priv{};
  std::array<void*, Init> init{};
  // With Creator == 0 one unused word stands here, and build() passes NULL and size 0 instead of
  // it.
  std::array<void*, Creator == 0 ? 1 : Creator> creator{};

  // The header words that building writes are addresses of this object's own arrays. A copy of
  // built blocks therefore still points at the original's protected, private, initialiser and
  // creator blocks.
  OM_public_class_descriptor_s* descriptor() {
    return reinterpret_cast<OM_public_class_descriptor_s*>(pub.data());
  }
  // The superclass must have been built before, except for id 0, which builds a root. Building
  // overwrites the header words and each slot the superclass also has, so a slot meant to differ
  // from the superclass's is set after this call. Slots past the superclass's block and the
  // creator's slots may be set before it.
  void build(int class_id, int superclass_id) {
    OM_init_class_descriptor(class_id, superclass_id, Public * W, pub.data(), Protected * W,
                             prot.data(), Private * W, priv.data(), Init * W, init.data(),
                             Creator * W, Creator == 0 ? nullptr : creator.data());
  }
};
using RootBlocks = Blocks<kRootPublic, kRootProtected, kRootPrivate, kRootInit, 0>;
using SubBlocks = Blocks<kSubPublic, kSubProtected, kSubPrivate, kSubInit, kCreator>;

// Functions to store in slots; distinct addresses.
template <int N>
void* method() {
  // Each instantiation returns the address of its own static variable, so the bodies differ and
  // identical functions cannot be folded into one address. The tests compare the addresses and do
  // not call the functions through the slots.
  static volatile int n = N;
  return (void*)&n;
}
void* as_word(OM_function_fn_t fn) { return reinterpret_cast<void*>(fn); }

// The class records point at blocks inside the fixture object, and the library notes the cells of
// each cascading cache, so both the blocks and the caches have to be dealt with before the object
// goes.
class DescriptorTest : public testkit::om::FixtureWorldTest {
 protected:
  // The base class comes first because it makes the fx_ world used below.
  void SetUp() override {
    FixtureWorldTest::SetUp();
    UNDO_init_module();
    // The fixture gives fx_plain a stand-in address; these tests build real descriptors.
    fx_.klass(kPlain)->class_descriptor = nullptr;
    // Counted last, so that what the set-up itself allocates is part of the baseline and only
    // blocks left by the test show up in TearDown.
    persistent_ = testkit::live_blocks(SM_persistent_area);
  }
  void TearDown() override {
    // A test may end with markpoints still set. The latest is forgotten until none is left, while
    // the undo module is still running.
    for (int id = UNDO_ask_latest_markpoint(); id > 0; id = UNDO_ask_latest_markpoint())
      UNDO_forget_markpoint(id);
    // Each built cache keeps its function array in the persistent area, so the caches must be
    // forgotten before the blocks are counted.
    OM__forget_cascading_caches();
    OM__free_superclass_vectors();  // the subclass tests' own storage
    EXPECT_EQ(persistent_, testkit::live_blocks(SM_persistent_area)) << "caches leaked";
    UNDO_exit_module();
    FixtureWorldTest::TearDown();
  }
  // The root with a few slots of its own, and fx_plain under it.
  void build_root_and_plain() {
    // The root has no superclass to copy from, so slots set before its building stay. Among them
    // are the last words of three blocks, 115 of 116, 5 of 6 and 3 of 4, so that a copy that stops
    // one word early is noticed.
    root_.pub[8] = as_word(method<8>);
    root_.pub[115] = as_word(method<115>);
    root_.prot[5] = as_word(method<5>);
    root_.priv[2] = as_word(method<2>);
    root_.priv[5] = as_word(method<55>);
    root_.init[3] = as_word(method<3>);
    root_.build(OM_methodic_object_c, 0);
    plain_.creator[2] = as_word(method<1002>);
    plain_.pub[117] = as_word(method<117>);  // beyond the root's block: the class's own
    plain_.build(kPlain, OM_methodic_object_c);
  }
  RootBlocks root_;
  SubBlocks plain_;
  SubBlocks rich_;
  uint64_t persistent_ = 0;
};

// A public block starts with eight header words and the other blocks with two, which is why the
// slot loops in the tests below begin at 8 and at 2.
TEST(DescriptorLayout, WordsArePointerSized) {
  // The 32-bit layout of 4-byte words, re-derived with the real word: word n lies at n * W.
  EXPECT_EQ(8 * W, offsetof(OM_public_class_descriptor_s, methods));
  EXPECT_EQ(2 * W, offsetof(OM_public_class_descriptor_s, super_descriptor));
  EXPECT_EQ(5 * W, offsetof(OM_public_class_descriptor_s, private_descriptor));
  EXPECT_EQ(2 * W, offsetof(OM_class_descriptor_block_s, methods));
  EXPECT_EQ(W, offsetof(OM_class_descriptor_block_s, public_descriptor));
  EXPECT_EQ(11 * W, OM_descriptor_offset(11));
  EXPECT_EQ(W, sizeof(OM_function_fn_t));
}

TEST_F(DescriptorTest, TheRootGetsItsHeaderWordsAndKeepsItsSlots) {
  build_root_and_plain();
  const OM_public_class_descriptor_s* d = root_.descriptor();
  // OM_methodic_object's public descriptor is 116 words: 464 bytes with 4-byte words, 928
  // with 8-byte ones.
  EXPECT_EQ(116 * W, d->size);
  EXPECT_EQ(OM_methodic_object_c, d->class_id);
  EXPECT_EQ(nullptr, d->super_descriptor);
  EXPECT_EQ(d, d->descriptor);
  EXPECT_EQ((void*)root_.prot.data(), d->protected_descriptor);
  EXPECT_EQ((void*)root_.priv.data(), d->private_descriptor);
  EXPECT_EQ((void*)root_.init.data(), d->init_descriptor);
  EXPECT_EQ(nullptr, d->creator_descriptor);
  // Each smaller block points back to the public block, so the whole descriptor can be reached
  // from any of them.
  for (auto* block : {d->protected_descriptor, d->private_descriptor, d->init_descriptor})
    EXPECT_EQ(d, block->public_descriptor);
  EXPECT_EQ(kRootProtected * W, d->protected_descriptor->size);
  EXPECT_EQ(kRootPrivate * W, d->private_descriptor->size);
  EXPECT_EQ(kRootInit * W, d->init_descriptor->size);
  EXPECT_EQ(as_word(method<8>), root_.pub[8]);
  EXPECT_EQ(as_word(method<115>), root_.pub[115]);
  EXPECT_EQ(as_word(method<2>), root_.priv[2]);
  EXPECT_EQ(d, OM_ask_class_descriptor(OM_methodic_object_c));
  EXPECT_EQ(OM_methodic_object_c, OM_ask_class_of_descriptor(d));
}

TEST_F(DescriptorTest, ASubclassCopiesItsSuperclassesFourTablesButNotTheCreator) {
  build_root_and_plain();
  const OM_public_class_descriptor_s* d = plain_.descriptor();
  EXPECT_EQ(kSubPublic * W, d->size);
  EXPECT_EQ(kPlain, d->class_id);
  EXPECT_EQ(root_.descriptor(), d->super_descriptor);
  EXPECT_EQ(d, d->descriptor);
  EXPECT_EQ((void*)plain_.creator.data(), d->creator_descriptor);
  EXPECT_EQ(kCreator * W, d->creator_descriptor->size);
  EXPECT_EQ(d, d->creator_descriptor->public_descriptor);
  // Every slot the superclass has, as the superclass has it; beyond, the class's own words.
  for (int w = 8; w < kRootPublic; ++w) EXPECT_EQ(root_.pub[w], plain_.pub[w]) << w;
  EXPECT_EQ(as_word(method<117>), plain_.pub[117]);
  for (int w = 2; w < kRootProtected; ++w) EXPECT_EQ(root_.prot[w], plain_.prot[w]) << w;
  for (int w = 2; w < kRootPrivate; ++w) EXPECT_EQ(root_.priv[w], plain_.priv[w]) << w;
  for (int w = 2; w < kRootInit; ++w) EXPECT_EQ(root_.init[w], plain_.init[w]) << w;
  EXPECT_EQ(as_word(method<1002>), plain_.creator[2]);
  EXPECT_EQ(d, OM_ask_class_descriptor(kPlain));
  EXPECT_EQ(d, fx_.klass(kPlain)->class_descriptor);

  OM_public_class_descriptor_s* out = nullptr;
  EXPECT_EQ(root_.descriptor(), OM_ask_super_descriptor(kPlain, &out));
  EXPECT_EQ(root_.descriptor(), out);
  // For the root the answer is NULL, and the out cell, which still holds the root's descriptor
  // from the call before, must be overwritten with NULL too.
  EXPECT_EQ(nullptr, OM_ask_super_descriptor(OM_methodic_object_c, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(nullptr, OM_ask_super_descriptor(kRich, nullptr));  // no descriptor yet
}

TEST_F(DescriptorTest, ARefusedBuildingChangesNothing) {
  build_root_and_plain();
  // Only two words long: a builder that wrote its eight header words before judging the size would
  // write past the end.
  std::array<void*, 2> tiny{};
  struct Case {
    const char* what;
    int class_id, superclass_id;
    int public_size, protected_size, creator_size;
    bool null_private, tiny_public;
    int code;
    const char* text;
  };
  // Each row breaks one rule. The sizes are one word short of fx_plain's, 119 against 120 public
  // words and 6 against 7 protected ones. In the last row fx_rich is its own superclass, which
  // passes the subclass rule, so the missing descriptor is what gets refused.
  const Case cases[] = {
      {"bad class id", 5000, kPlain, kSubPublic, kSubProtected, 0, false, false, 580039,
       "Bad class id 5000"},
      {"negative class id", -1, kPlain, kSubPublic, kSubProtected, 0, false, false, 580039,
       "Bad class id -1"},
      {"bad superclass id", kRich, 4000, kSubPublic, kSubProtected, 0, false, false, 580039,
       "Bad class id 4000"},
      {"no private block", kRich, kPlain, kSubPublic, kSubProtected, 0, true, false, 65,
       "private_descriptor != NULL"},
      {"creator size without a block", kRich, kPlain, kSubPublic, kSubProtected, 3, false, false,
       65, "creator_descriptor != NULL || creator_size == 0"},
      {"public block smaller than its header", kRich, kPlain, 2, kSubProtected, 0, false, true, 65,
       "public_size >= 8 words"},
      {"public block smaller than the superclass's", kRich, kPlain, kSubPublic - 1, kSubProtected,
       0, false, false, 65, "public_size >= super_public_descriptor->size"},
      {"protected block smaller than the superclass's", kRich, kPlain, kSubPublic,
       kSubProtected - 1, 0, false, false, 65,
       "protected_size >= super_protected_descriptor->size"},
      {"superclass without a descriptor", kRich, kRich, kSubPublic, kSubProtected, 0, false,
       false, 65, "super_public_descriptor != NULL"},
  };
  // These refusals must come with checking off as well as on; the level only changes the wording,
  // as level 1 puts "Assertion failed: " before the condition.
  for (int level : {0, 1}) {
    for (const Case& c : cases) {
      MACH__checking_level = level;
      SubBlocks blocks;
      blocks.pub[9] = as_word(method<9>);
      // Taken after slot 9 is set. Slot 9 is one the superclass also has, so a building that
      // copied slots before refusing would change it.
      const SubBlocks before = blocks;
      // The creator block stays NULL in each row, so the row with a creator size of 3 words is the
      // one that breaks the creator rule.
      void* creator = nullptr;
      const auto got = caught([&] {
        OM_init_class_descriptor(c.class_id, c.superclass_id, c.public_size * (int)W,
                                 c.tiny_public ? tiny.data() : blocks.pub.data(),
                                 c.protected_size * (int)W, blocks.prot.data(),
                                 kSubPrivate * (int)W, c.null_private ? nullptr : blocks.priv.data(),
                                 kSubInit * (int)W, blocks.init.data(), c.creator_size * (int)W,
                                 creator);
      });
      // Put back before the expectations, so that they and the next round's set-up run without
      // checking.
      MACH__checking_level = 0;
      EXPECT_EQ(c.code, got.code) << c.what << " at level " << level;
      EXPECT_NE(std::string::npos, got.message.find(c.text))
          << c.what << " at level " << level << ": " << got.message;
      if (level == 1 && c.code == 65) {
        EXPECT_NE(std::string::npos, got.message.find(std::string("Assertion failed: ") + c.text))
            << c.what << ": " << got.message;
      }
      EXPECT_EQ(before.pub, blocks.pub) << c.what;
      EXPECT_EQ(before.prot, blocks.prot) << c.what;
      EXPECT_EQ(before.priv, blocks.priv) << c.what;
      EXPECT_EQ(nullptr, fx_.klass(kRich)->class_descriptor) << c.what;
    }
  }
}

TEST_F(DescriptorTest, CheckingAssertsTheClassRules) {
  build_root_and_plain();
  const std::string prefix = "Assertion failed: ";
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* text;
  };
  SubBlocks other;
  // Calls instead of arguments, because the rules belong to three different functions. The blocks
  // and descriptors that the calls capture outlive the loop below.
  const Case cases[] = {
      {"building under a class that is not a superclass",
       [&] { other.build(kRich, kVariable); },
       "OM_is_subclass(class_id, superclass_id)"},
      {"setting on a class that is not methodic",
       [&] { OM_set_class_descriptor(kVariable, plain_.descriptor()); },
       "OM_is_subclass(classp->id, OM_methodic_object_c)"},
      {"setting over another descriptor",
       [&] { OM_set_class_descriptor(kPlain, root_.descriptor()); },
       "classp->class_descriptor == NULL || classp->class_descriptor == class_descriptor"},
      {"setting NULL", [&] { OM_set_class_descriptor(kRich, nullptr); },
       "class_descriptor != NULL"},
      {"asking a class that is not methodic", [&] { OM_ask_class_descriptor(kVariable); },
       "OM_is_subclass(class_id, OM_methodic_object_c)"},
  };
  for (const Case& c : cases) {
    MACH__checking_level = 1;
    const auto got = caught(c.call);
    MACH__checking_level = 0;
    EXPECT_EQ(65, got.code) << c.what;
    EXPECT_NE(std::string::npos, got.message.find(prefix + c.text)) << c.what << ": " << got.message;
  }
  EXPECT_EQ(plain_.descriptor(), OM_ask_class_descriptor(kPlain)) << "a refusal changed it";
  EXPECT_EQ(nullptr, OM_ask_class_descriptor(kRich));
  // Setting the same descriptor again is allowed, and bad ids are refused at any level.
  MACH__checking_level = 1;
  OM_set_class_descriptor(kPlain, plain_.descriptor());
  MACH__checking_level = 0;
  EXPECT_EQ(580039, caught([] { OM_ask_class_descriptor(4000); }).code);
  EXPECT_EQ(580039, caught([] { OM_set_class_descriptor(-2, nullptr); }).code);
  EXPECT_EQ(580039, caught([] { OM_ask_super_descriptor(4000, nullptr); }).code);
  EXPECT_EQ(65, caught([] { OM_ask_class_of_descriptor(nullptr); }).code);
}

TEST_F(DescriptorTest, AnUndoTakesTheBuildingBack) {
  build_root_and_plain();
  // Slot 9 lies in the part copied from the superclass, so building replaces method<9> with
  // fx_plain's NULL. The undo has to bring method<9> back, which shows that the class's static
  // words are restored and not only its record.
  rich_.pub[9] = as_word(method<9>);
  const SubBlocks before = rich_;
  // Two marks are placed, one of the object manager and one of the undo module, both before the
  // building. They are undone in the reverse order below.
  const int om_mark = OM_place_undo_mark();
  const int mark = UNDO_set_markpoint();
  rich_.build(kRich, kPlain);
  // Starts as the root's descriptor, so that the three states can be told apart: the call writes
  // fx_plain's descriptor here, and after the undo the root's must be back. The caller's cell is
  // thus restored as well.
  OM_public_class_descriptor_s* out = root_.descriptor();
  OM_ask_super_descriptor(kRich, &out);
  EXPECT_EQ(plain_.descriptor(), out);
  EXPECT_EQ(rich_.descriptor(), OM_ask_class_descriptor(kRich));
  EXPECT_EQ(as_word(method<8>), rich_.pub[8]);

  ASSERT_EQ(0, UNDO_to_markpoint(mark, nullptr, nullptr));
  ASSERT_TRUE(OM_undo(om_mark));
  EXPECT_EQ(before.pub, rich_.pub);
  EXPECT_EQ(before.prot, rich_.prot);
  EXPECT_EQ(before.priv, rich_.priv);
  EXPECT_EQ(before.init, rich_.init);
  EXPECT_EQ(before.creator, rich_.creator);
  EXPECT_EQ(root_.descriptor(), out);
  EXPECT_EQ(nullptr, OM_ask_class_descriptor(kRich));
}

using DescriptorWithoutWorldTest = testkit::LoggedStorageTest;

// With no class table a question about a class is answered with NULL and raises no error, whatever
// the id.
TEST_F(DescriptorWithoutWorldTest, NoDescriptorBeforeTheClassTableExists) {
  EXPECT_EQ(nullptr, OM_ask_class_descriptor(OM_methodic_object_c));
  EXPECT_EQ(nullptr, OM_ask_class_descriptor(88));
}

// ---- Cascading caches ----

// A dispatcher as a class module has one: builds its cache on the first call.
struct Dispatcher {
  // The first offset picks the word of the public descriptor that points to a block, the second
  // the slot inside that block. Two hops are needed because each class on the chain has blocks of
  // its own.
  unsigned descriptor_offset, function_offset;
  int stop_class;
  bool up;
  // Both -1 and 0 mean that there is nothing to call yet: -1 before the first build, 0 after the
  // cache was forgotten or when no function was found.
  int n = -1;
  OM_function_fn_t* functions = nullptr;
  int builds = 0;

  // The addresses of n and functions go to the library, which writes to them again when the cache
  // is undone or forgotten. A dispatcher must therefore outlive its cache, and the tests forget
  // the caches before a dispatcher goes out of scope.
  std::vector<OM_function_fn_t> call(OM_public_class_descriptor_s* d) {
    if (n <= 0) {
      ++builds;
      OM_init_cascading_method(d, descriptor_offset, function_offset, stop_class, up, &n,
                               &functions);
    }
    return std::vector<OM_function_fn_t>(functions, functions + n);
  }
};

constexpr unsigned kPrivate = OM_descriptor_offset(OM_private_descriptor_word);
// The word after the dispatcher's slot holds the class's own part, which is priv[5] in the blocks
// above.
constexpr unsigned kDeleteOwn = OM_descriptor_offset(OM_private_delete_slot + 1);

TEST_F(DescriptorTest, ACascadeTakesEachFunctionOnceAtTheHighestClassThatInstalledIt) {
  build_root_and_plain();
  rich_.build(kRich, kPlain);
  // Only the root has an own part: one function, whichever the order.
  for (bool up : {true, false}) {
    // fx_rich and fx_plain hold copies of the root's method<55>, so the chain reads 55, 55, 55 and
    // must give one function, not three.
    Dispatcher delete_own{kPrivate, kDeleteOwn, OM_methodic_object_c, up};
    EXPECT_EQ(std::vector<OM_function_fn_t>{method<55>}, delete_own.call(rich_.descriptor()))
        << up;
    OM__forget_cascading_caches();
  }
  // fx_rich installs its own part: two, derived first going up, base first going down.
  rich_.priv[5] = as_word(method<56>);
  // The chain now reads 56 for fx_rich, 55 for fx_plain and 55 for the root. Going up, 56 is taken
  // at fx_rich, and 55 is taken once, at the root that installed it. Stopping at fx_rich leaves
  // only 56.
  const struct {
    bool up;
    int stop;
    std::vector<OM_function_fn_t> expected;
  } rows[] = {
      {true, OM_methodic_object_c, {method<56>, method<55>}},
      {false, OM_methodic_object_c, {method<55>, method<56>}},
      // Stopping at fx_plain: its inherited function still differs from fx_rich's.
      {true, kPlain, {method<56>, method<55>}},
      {false, kRich, {method<56>}},
      // A stop class not in the chain walks to the root.
      {true, kVariable, {method<56>, method<55>}},
  };
  for (const auto& r : rows) {
    Dispatcher delete_own{kPrivate, kDeleteOwn, r.stop, r.up};
    EXPECT_EQ(r.expected, delete_own.call(rich_.descriptor())) << r.up << " stop " << r.stop;
    OM__forget_cascading_caches();
  }
  // A slot past the end of the superclasses' blocks exists only where it is.
  rich_.pub[117] = as_word(method<217>);
  // The public descriptor holds a word pointing to itself, so public slots are reached by the same
  // two hops as private ones. Word 117 exists in the 120 words of fx_rich and fx_plain but not in
  // the root's 116, so the root must be passed over without reading it.
  Dispatcher own_slot{OM_descriptor_offset(OM_public_descriptor_word), OM_descriptor_offset(117),
                      OM_methodic_object_c, true};
  EXPECT_EQ((std::vector<OM_function_fn_t>{method<217>, method<117>}),
            own_slot.call(rich_.descriptor()));
  // None at all: an empty cache, which the dispatcher asks for again next time.
  Dispatcher none{kPrivate, OM_descriptor_offset(12), OM_methodic_object_c, true};
  EXPECT_TRUE(none.call(rich_.descriptor()).empty());
  EXPECT_EQ(nullptr, none.functions);
  OM__forget_cascading_caches();  // before the dispatchers' cells go
}

TEST_F(DescriptorTest, ACacheIsBuiltOnceAndAnUndoOverItsFirstCallEmptiesIt) {
  build_root_and_plain();
  rich_.build(kRich, kPlain);
  rich_.priv[5] = as_word(method<56>);
  Dispatcher d{kPrivate, kDeleteOwn, OM_methodic_object_c, true};
  // Set before the first call, so that the undo below goes back over the building of the cache.
  const int mark = UNDO_set_markpoint();
  const auto first = d.call(rich_.descriptor());
  OM_function_fn_t* array = d.functions;
  EXPECT_EQ(2u, first.size());
  EXPECT_EQ(first, d.call(rich_.descriptor()));
  EXPECT_EQ(first, d.call(rich_.descriptor()));
  EXPECT_EQ(1, d.builds);
  EXPECT_EQ(array, d.functions);
  EXPECT_EQ(1, OM__count_cascading_caches());
  // One block more than at the start: the function array of the single cache.
  EXPECT_EQ(persistent_ + 1, testkit::live_blocks(SM_persistent_area));

  ASSERT_EQ(0, UNDO_to_markpoint(mark, nullptr, nullptr));
  // An undo brings back the value from before the first call, which is -1, while forgetting a
  // cache leaves 0. The dispatcher builds again after either.
  EXPECT_EQ(-1, d.n);
  EXPECT_EQ(nullptr, d.functions);
  EXPECT_EQ(0, OM__count_cascading_caches());
  EXPECT_EQ(persistent_, testkit::live_blocks(SM_persistent_area));
  // The next call builds it again.
  EXPECT_EQ(first, d.call(rich_.descriptor()));
  EXPECT_EQ(2, d.builds);
  OM__forget_cascading_caches();  // before the dispatcher's cells go
}

TEST_F(DescriptorTest, TheObjectHeapsShutdownForgetsEveryCache) {
  build_root_and_plain();
  Dispatcher d{kPrivate, kDeleteOwn, OM_methodic_object_c, true};
  d.call(plain_.descriptor());
  ASSERT_EQ(1, d.n);
  ASSERT_EQ(1, OM__count_cascading_caches());
  // Unlike in the other tests, nothing here asks for the caches to be forgotten; the shutdown has
  // to do it.
  OM__shutdown_heap();
  EXPECT_EQ(0, d.n);
  EXPECT_EQ(nullptr, d.functions);
  EXPECT_EQ(0, OM__count_cascading_caches());
  // Booted again because the base class's TearDown still follows and expects a running heap.
  OM__boot_heap();
  // The heap's shutdown releases storage of its own too.
  persistent_ = testkit::live_blocks(SM_persistent_area);
}

TEST_F(DescriptorTest, CheckingAssertsACacheIsNotBuiltTwice) {
  build_root_and_plain();
  OM_function_fn_t one[1] = {method<1>};
  const struct {
    int n;
    OM_function_fn_t* functions;
    const char* text;
  } rows[] = {
      {1, nullptr, "*n_functions == -1 || *n_functions == 0"},
      {0, one, "*functions == NULL"},
  };
  // The first row breaks the rule on the count. The second has the allowed count 0, so it gets
  // past that rule and breaks the one on the array. Both cells must come out as they went in.
  for (const auto& r : rows) {
    int n = r.n;
    OM_function_fn_t* functions = r.functions;
    MACH__checking_level = 1;
    const auto got = caught([&] {
      OM_init_cascading_method(plain_.descriptor(), kPrivate, kDeleteOwn, OM_methodic_object_c,
                               true, &n, &functions);
    });
    MACH__checking_level = 0;
    EXPECT_EQ(65, got.code);
    EXPECT_NE(std::string::npos, got.message.find(std::string("Assertion failed: ") + r.text))
        << got.message;
    EXPECT_EQ(r.n, n);
    EXPECT_EQ(r.functions, functions);
  }
}

// ---- Printing ----

std::string routine(const void* address) {
  // Starts out empty, so an address for which no name is written gives an empty string. Expected
  // texts go through this same lookup, so they hold for whatever form the symbol tables give the
  // names.
  char name[ERROR_ROUTINE_NAME_SIZE] = {0};
  ERROR_routine_name(address, name);
  return name;
}

// The lines a printed table holds: one per slot word.
template <size_t N>
std::string table(const char* kind, const char* class_name, const std::array<void*, N>& words,
                  size_t first) {
  std::string out = std::string("The ") + kind + " class descriptor for class " + class_name + ":\n";
  for (size_t w = first; w < N; ++w) out += "    " + routine(words[w]) + "\n";
  return out + "\n";
}

TEST_F(DescriptorTest, ThePrinterShowsFiveTablesWithTheRoutineOfEverySlot) {
  build_root_and_plain();
  // Names come from the symbol tables: each routine its own.
  ASSERT_NE("", routine(as_word(method<55>)));
  // If two routines shared a name, a printer that showed the wrong slot would still pass.
  ASSERT_NE(routine(as_word(method<55>)), routine(as_word(method<56>)));
  std::string out;
  OM_print_class_descriptors(&out, testkit::print_to_string, kPlain, plain_.descriptor());
  const std::string expected = table("public", "fx_plain", plain_.pub, 8) +
                               table("protected", "fx_plain", plain_.prot, 2) +
                               table("private", "fx_plain", plain_.priv, 2) +
                               table("initialiser", "fx_plain", plain_.init, 2) +
                               table("creator", "fx_plain", plain_.creator, 2);
  EXPECT_EQ(expected, out);
  EXPECT_NE(std::string::npos, out.find("    " + routine(as_word(method<55>)) + "\n"));

  // Without a creator block; and a superclass's descriptor printed for its subclass is fine.
  out.clear();
  // The root has no creator block, so the last table is replaced by one line. The class asked
  // about, and not the descriptor's own class, names each table.
  OM_print_class_descriptors(&out, testkit::print_to_string, kPlain, root_.descriptor());
  EXPECT_EQ(table("public", "fx_plain", root_.pub, 8) + table("protected", "fx_plain", root_.prot, 2) +
                table("private", "fx_plain", root_.priv, 2) +
                table("initialiser", "fx_plain", root_.init, 2) +
                "No creator class descriptor found for class fx_plain\n\n",
            out);
}

TEST_F(DescriptorTest, ThePrinterNamesADescriptorOfAnotherBranch) {
  build_root_and_plain();
  std::string out;
  // fx_plain is below the class asked about and not above it. The printer reports that first and
  // still prints the tables, under the name of the class asked about.
  OM_print_class_descriptors(&out, testkit::print_to_string, OM_methodic_object_c,
                             plain_.descriptor());
  EXPECT_EQ(0u, out.find("ERROR: Found the class descriptor from non-superclass fx_plain for "
                         "class OM_methodic_object"))
      << out;
  EXPECT_NE(std::string::npos, out.find("The creator class descriptor for class "
                                        "OM_methodic_object:\n"));
  out.clear();
  OM_print_class_descriptors(&out, testkit::print_to_string, kPlain, nullptr);
  std::string none;
  for (const char* kind : {"public", "protected", "private", "initialiser", "creator"})
    none += std::string("No ") + kind + " class descriptor found for class fx_plain\n\n";
  EXPECT_EQ(none, out);
}

class DescriptorFaultTest : public DescriptorTest {
 protected:
  void SetUp() override {
    // Faults become exceptions only with the error module's signal handlers.
    ERROR_set_signals_enabled(true);
    // The error module is started before the base set-up, so its signal handlers are in place for
    // all that follows.
    ERROR_init_module_no_log_file();
    DescriptorTest::SetUp();
  }
};

TEST_F(DescriptorFaultTest, ATableWhoseReadingFaultsIsReportedAndThePrinterGoesOn) {
  build_root_and_plain();
  // A page without access rights, so that any read of it faults.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, page);
  // The copy keeps plain_'s block addresses in its header words, so only the private word changed
  // next leads to the bad page and the other tables print as plain_'s.
  SubBlocks broken = plain_;
  broken.pub[OM_private_descriptor_word] = page;
  std::string out;
  OM_print_class_descriptors(&out, testkit::print_to_string, kPlain, broken.descriptor());
  ::munmap(page, 4096);
  // The private table's heading is printed before its block is read, so it stands above the report
  // of the fault. The two tables after it show that the printer went on.
  const std::string expected = table("public", "fx_plain", broken.pub, 8) +
                               table("protected", "fx_plain", plain_.prot, 2) +
                               "The private class descriptor for class fx_plain:\n"
                               "Blew up accessing the private class descriptor for class fx_plain\n"
                               "Ignoring this and bashing on...\n\n" +
                               table("initialiser", "fx_plain", plain_.init, 2) +
                               table("creator", "fx_plain", plain_.creator, 2);
  EXPECT_EQ(expected, out);
}

}  // namespace
