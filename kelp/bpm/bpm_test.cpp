// The back-pointer manager in the booted world: its start and stop, a model test against a map
// of lists, the edges of the table, its checks on hand-damaged tables, and the watch list.

#include "kelp/bpm/bpm.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelp/bpm/bpm_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_tag_fixture.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

// Written as numbers although bpm_private.h has macros for them, so a changed macro makes these
// tests fail instead of following it.
constexpr int kNoReference = 620001;
constexpr int kNotInitialised = 620002;
constexpr int kNegativeMaximum = 620004;

// Fixture over the tagged world. It reaches the manager's records through their schema names, so
// the tests need no C layout of them and can both inspect and damage them.
class BpmTest : public om_tag_test::TaggedWorldTest {
 protected:
  // Fields of the manager's objects, through its own schema.
  static int offset(const char* klass, const char* attribute) {
    return OM_ask_attribute_offset(OM_lookup_class(klass), OM_lookup_attribute(attribute));
  }
  template <typename T>
  static T get(const OM_object_s* o, const char* klass, const char* attribute) {
    // T has to have the size of the stored field, because sizeof v bytes are copied whatever the
    // attribute's real type is.
    T v{};
    std::memcpy(&v, (const char*)o + offset(klass, attribute), sizeof v);
    return v;
  }
  template <typename T>
  static void put(OM_object_s* o, const char* klass, const char* attribute, T v) {
    // Writes straight into the object, past the manager. A test that damages a table this way has
    // to write the old value back itself.
    std::memcpy((char*)o + offset(klass, attribute), &v, sizeof v);
  }
  static OM_object_s* module_root() { return BPM__ask_module_root(); }
  static int root_int(const char* attribute) {
    return get<int>(module_root(), "BPM_module_root", attribute);
  }
  // Read from the root on every call, so a caller sees the table the root names now, also after a
  // growth or an undo.
  static OM_pointer_vla_s* table() {
    return get<OM_pointer_vla_s*>(module_root(), "BPM_module_root", "hash_table");
  }
  // The entry of a tag, found by walking its bucket as the manager does.
  static OM_object_s* entry_of(unsigned tag) {
    // The mask is the table size less one: with 4096 buckets, tag 5000 falls in bucket 5000 & 4095
    // = 904. The mask is read from the root too, so the walk stays right for a grown table.
    for (auto* e = (OM_object_s*)table()->values[tag & (unsigned)root_int("hash_mask")];
         e != nullptr; e = get<OM_object_s*>(e, "BPM_hash_table_entry", "next"))
      if (get<uint32_t>(e, "BPM_hash_table_entry", "tag_hashed") == tag) return e;
    // Null tells that the tag has no entry, which the tests expect once the last record of an
    // object is gone.
    return nullptr;
  }
  // What a query reports: the referencing objects newest first.
  static std::vector<OM_object_s*> referencing(OM_object_s* referenced) {
    // Asks twice: with a maximum of 0 the query stores nothing but still reports the number of
    // records, which sizes the vector for the second call.
    int n = 0;
    BPM_ask_backreferences(referenced, 0, nullptr, nullptr, &n);
    std::vector<OM_object_s*> objects((size_t)n);
    BPM_ask_backreferences(referenced, n, objects.data(), nullptr, &n);
    return objects;
  }
};

// ---- Start and stop ----

TEST_F(BpmTest, TheBootStartsTheManagerWithItsSchemaRootAndTable) {
  OM_schema_s* schema = OM_lookup_schema("BPM", 1);
  ASSERT_NE(nullptr, schema);
  // Classes and attributes keep the object ids files know them by.
  const struct {
    // A row with an attribute checks that attribute's object id, and one without checks the id of
    // the class object.
    const char* klass;
    const char* attribute;  // null: the class itself
    unsigned id;
  } rows[] = {
      {"BPM_module_root", nullptr, 10},
      {"BPM_hash_table_entry", nullptr, 11},
      {"BPM_backpointer", nullptr, 12},
      {"BPM_module_root", "hash_table", 13},
      {"BPM_module_root", "current_table_size", 14},
      {"BPM_module_root", "hash_mask", 15},
      {"BPM_module_root", "current_entry_count", 16},
      {"BPM_module_root", "number_of_growths", 17},
      {"BPM_hash_table_entry", "next", 18},
      {"BPM_hash_table_entry", "backpointers", 19},
      {"BPM_hash_table_entry", "tag_hashed", 20},
      {"BPM_backpointer", "next", 21},
      {"BPM_backpointer", "att", 22},
      {"BPM_backpointer", "referencing_object", 23},
  };
  for (const auto& r : rows) {
    // The numbers in the rows are object ids, not class ids. The class id found here is just the
    // way to the class object or attribute whose object id is compared.
    const int klass = OM_find_class_in_schema(schema, r.klass)->id;
    if (r.attribute == nullptr) {
      EXPECT_EQ(r.id, OM_ask_object_id_of_object(OM_ask_class_of_class_id(klass))) << r.klass;
      EXPECT_TRUE(OM_has_class_property(klass, 0x1000)) << r.klass;
    } else {
      EXPECT_EQ(r.id, OM_ask_object_id_of_attribute(klass, OM_lookup_attribute(r.attribute)))
          << r.klass << "." << r.attribute;
    }
  }
  EXPECT_EQ(OM_lookup_class("BPM_backpointer"), BPM_ask_backpointer_class());
  EXPECT_TRUE(OM_is_subclass(OM_lookup_class("BPM_module_root"), OM_tagged_object_c));
  // The module root heads its own root object.
  OM_object_s* r = module_root();
  ASSERT_NE(nullptr, r);
  EXPECT_EQ((void*)r, OM_ask_file_head(OM_ask_root_object(r)));
  EXPECT_EQ(4096, root_int("current_table_size"));
  // The mask must stay one less than the size, 4096 - 1 = 4095, or tags would be looked up in the
  // wrong buckets.
  EXPECT_EQ(4095, root_int("hash_mask"));
  EXPECT_EQ(0, root_int("current_entry_count"));
  EXPECT_EQ(0, root_int("number_of_growths"));
  EXPECT_EQ(4096, table()->number_of_elements);
  EXPECT_EQ(r, table()->reference_vla_owner);
  EXPECT_STREQ("A BPM routine was called before the BPM was initialised",
               ERROR_decode(kNotInitialised));
  BPM_check_structures();
}

TEST_F(BpmTest, AStopForgetsTheRootAndTheTextsAndAStartMakesANewRoot) {
  MACH__checking_level = 1;  // the error registry asserts on a range registered twice
  OM_object_s* first = module_root();
  // Taken before the stop, so that the equal count at the end shows that the second start found
  // the old classes and did not define them again.
  const int classes = OM_ask_number_of_classes();
  // A second start while running must neither replace the root nor register the texts again.
  BPM_init_module();  // running already: nothing
  EXPECT_EQ(first, module_root());
  EXPECT_EQ(620000, ERROR_ask_base(kNotInitialised));
  BPM_exit_module();
  EXPECT_EQ(nullptr, module_root());
  EXPECT_EQ(nullptr, ERROR_decode(kNotInitialised));
  EXPECT_EQ(kNotInitialised, caught([] { BPM_check_structures(); }).code);
  // Making objects does not depend on the manager; recording a reference between them does, and
  // raises 620002.
  OM_object_s* a = make();
  EXPECT_EQ(kNotInitialised, caught([&] { BPM_add_reference(a, make(), nullptr); }).code);
  EXPECT_TRUE(OM_valid_pointer(first)) << "the old root's objects stay";
  BPM_exit_module();  // not running: nothing
  BPM_init_module();  // the schema is found again, a new root made
  EXPECT_STREQ("A BPM routine was called before the BPM was initialised",
               ERROR_decode(kNotInitialised));
  ASSERT_NE(nullptr, module_root());
  // The first root is still allocated, so the new one cannot have been given the same address.
  EXPECT_NE(first, module_root());
  EXPECT_EQ(classes, OM_ask_number_of_classes());
  BPM_check_structures();
}

// ---- Adding, removing and asking ----

TEST_F(BpmTest, RecordsAreKeptUnderTheReferencedObjectsTagNewestFirst) {
  OM_object_s* target = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  const OM_attribute_s* ref = att(c_.ref);
  const OM_attribute_s* friend_ = att(c_.friend_);
  // A fresh object has no tag. The query used here and below does not allocate one, so the tag
  // seen after the add can come from the add alone.
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(target));
  BPM_add_reference(a, target, ref);
  const unsigned tag = OM_ask_object_tag_noalloc(target);
  EXPECT_NE(0u, tag) << "the referenced object was given its tag";
  BPM_add_reference(b, target, friend_);
  BPM_add_reference_no_rog_ref(a, target, friend_);
  // Added as a, b, a and reported newest first, which reads the same in both directions; the
  // attribute ids below settle the order, since the ref record was added first and has to come
  // last.
  EXPECT_EQ((std::vector<OM_object_s*>{a, b, a}), referencing(target));
  int ids[3] = {};
  OM_object_s* objects[3] = {};
  int n = 0;
  BPM_ask_backreferences(target, 3, objects, ids, &n);
  EXPECT_EQ(3, n);
  EXPECT_EQ((std::vector<int>{c_.friend_, c_.friend_, c_.ref}), std::vector<int>(ids, ids + 3));
  EXPECT_TRUE(BPM_has_reference(a, target, ref));
  EXPECT_TRUE(BPM_has_reference(b, target, nullptr));
  EXPECT_FALSE(BPM_has_reference(b, target, ref));
  EXPECT_EQ(2, BPM_count_references(a, target));
  EXPECT_EQ(3, BPM_count_all_backreferences(target));
  // Three records but one entry: the count is of referenced objects, not of references.
  EXPECT_EQ(1, root_int("current_entry_count"));
  ASSERT_NE(nullptr, entry_of(tag));
  BPM_check_structures();
  // The newest from a, whatever its attribute.
  BPM_remove_reference(a, target, nullptr);
  // Of the two records from a, the null attribute took the newer one, with friend_. What is left
  // is b's record and then a's first one, with ref.
  EXPECT_EQ((std::vector<OM_object_s*>{b, a}), referencing(target));
  EXPECT_TRUE(BPM_has_reference(a, target, ref));
  EXPECT_FALSE(BPM_has_reference(a, target, friend_));
  BPM_remove_reference(b, target, friend_);
  // One record from a remains, so the entry has to stay although b's is gone.
  EXPECT_EQ(1, root_int("current_entry_count"));
  // The last record takes the entry with it.
  BPM_remove_reference(a, target, ref);
  EXPECT_EQ(nullptr, entry_of(tag));
  EXPECT_EQ(0, root_int("current_entry_count"));
  EXPECT_EQ(0, BPM_count_all_backreferences(target));
  BPM_check_structures();
}

TEST_F(BpmTest, RemovingOrReplacingWhatWasNeverRecordedRaises620001AndChangesNothing) {
  OM_object_s* target = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  const OM_attribute_s* ref = att(c_.ref);
  // No entry at all.
  auto e = caught([&] { BPM_remove_reference(a, target, nullptr); });
  EXPECT_EQ(kNoReference, e.code);
  // No entry exists yet for the target, so this takes the path where the lookup of the tag fails,
  // before any list could be searched.
  EXPECT_NE(std::string::npos, e.message.find("There is no BPM reference from ")) << e.message;
  BPM_add_reference(a, target, ref);
  // An entry without that record: another referencing object, another attribute.
  EXPECT_EQ(kNoReference, caught([&] { BPM_remove_reference(b, target, nullptr); }).code);
  EXPECT_EQ(kNoReference, caught([&] { BPM_remove_reference(a, target, att(c_.friend_)); }).code);
  // Replacing needs the exact attribute: null is no wildcard here.
  EXPECT_EQ(kNoReference,
            caught([&] { BPM_replace_referencing_object(a, b, nullptr, target); }).code);
  // Four refusals later the list is as it was after the one add.
  EXPECT_EQ((std::vector<OM_object_s*>{a}), referencing(target));
  BPM_replace_referencing_object(a, b, ref, target);
  EXPECT_EQ((std::vector<OM_object_s*>{b}), referencing(target));
  // The record was handed over, not copied: nothing from a is left under the target.
  EXPECT_FALSE(BPM_has_reference(a, target, nullptr));
  EXPECT_STREQ("An attempt was made to remove or replace a non-existent reference",
               ERROR_decode(kNoReference));
  BPM_check_structures();
}

TEST_F(BpmTest, AnObjectThatCannotHaveBackReferencesIsAnsweredWithoutATag) {
  OM_object_s* never = make();
  OM_object_s* a = make();
  // Precondition of the test: with either flag set the queries would no longer be able to answer
  // from the flags alone.
  ASSERT_EQ(0, never->om_flags & (OM_owns_tag_flag | 0x4000));
  // Starts at -1 so that the 0 below proves that the query writes the count even when it has
  // nothing to report.
  int n = -1;
  BPM_ask_backreferences(never, 5, nullptr, nullptr, &n);
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, BPM_count_all_backreferences(never));
  EXPECT_EQ(0, BPM_count_references(a, never));
  EXPECT_FALSE(BPM_has_reference(a, never, nullptr));
  // The callback would stop the walk at its first record, so an answer of false shows that it was
  // never called.
  EXPECT_FALSE(BPM_traverse_backreferences(
      never, [](OM_object_s*, OM_attribute_s*, void*) { return true; }, nullptr));
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(never)) << "no tag was given";
}

TEST_F(BpmTest, AskWithMaxZeroStillCountsAndANegativeMaxRaises620004) {
  OM_object_s* target = make();
  OM_object_s* a = make();
  // The same pair without attribute three times: equal references are kept as separate records and
  // not merged, hence the count of 3.
  for (int i = 0; i < 3; ++i) BPM_add_reference(a, target, nullptr);
  int n = -1;
  BPM_ask_backreferences(target, 0, nullptr, nullptr, &n);
  EXPECT_EQ(3, n);
  OM_object_s* two[2] = {};
  // The 7s make the stored 0 visible; an id left untouched would fail the test.
  int ids[2] = {7, 7};
  BPM_ask_backreferences(target, 2, two, ids, &n);
  // The count is of all records, also when the maximum of 2 cuts the list short.
  EXPECT_EQ(3, n);
  EXPECT_EQ(a, two[1]);
  EXPECT_EQ(0, ids[0]) << "a record without attribute reports id 0";
  const auto e = caught([&] { BPM_ask_backreferences(target, -1, two, nullptr, &n); });
  EXPECT_EQ(kNegativeMaximum, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("Negative maximum number of returned references (-1) forbidden"));
  EXPECT_STREQ("A negative maximum number of references cannot be used",
               ERROR_decode(kNegativeMaximum));
}

TEST_F(BpmTest, ATraversalGoesNewestFirstStopsOnTrueAndMayRemoveTheRecordItIsGiven) {
  OM_object_s* target = make();
  OM_object_s* objects[4];
  for (OM_object_s*& o : objects) {
    o = make();
    BPM_add_reference(o, target, att(c_.ref));
  }
  // The callback is a plain function pointer and cannot capture, so the target, the record of the
  // walk and the stopping point travel through the data pointer.
  struct Walk {
    OM_object_s* target;
    std::vector<OM_object_s*> seen;
    size_t stop_after;
  };
  const auto remove_each = [](OM_object_s* referencing, OM_attribute_s* attribute, void* data) {
    auto* w = (Walk*)data;
    w->seen.push_back(referencing);
    // Unlinks the record the walk stands on, so the walk must already know its successor before it
    // calls the function.
    BPM_remove_reference(referencing, w->target, attribute);
    // True on the call that makes the size equal to stop_after: with 2 the walk ends after two
    // records, while 99 is out of reach for the two that are left.
    return w->seen.size() == w->stop_after;
  };
  Walk stopped{target, {}, 2};
  EXPECT_TRUE(BPM_traverse_backreferences(target, remove_each, &stopped));
  EXPECT_EQ((std::vector<OM_object_s*>{objects[3], objects[2]}), stopped.seen);
  Walk all{target, {}, 99};
  EXPECT_FALSE(BPM_traverse_backreferences(target, remove_each, &all));
  // The second walk starts at what the first one left, so its newest record is objects[1].
  EXPECT_EQ((std::vector<OM_object_s*>{objects[1], objects[0]}), all.seen);
  // Removing the last record also removed the entry in the middle of the walk, and the walk still
  // came to a proper end.
  EXPECT_EQ(0, root_int("current_entry_count"));
  BPM_check_structures();
}

// ---- The model test ----

// Random adds, removes (with and without attribute, and of records that do not exist),
// replaces and every query over a few hundred objects, against a map of lists kept newest first;
// the structure check after every step, and an undo back to a mark in the middle.
TEST_F(BpmTest, ModelOfRandomOperations) {
  // The variable repeats a failed run; without it a fresh seed is drawn. The seed is printed
  // before the first step, so it is known even when the run breaks off.
  const char* given = std::getenv("BPM_MODEL_SEED");
  const unsigned seed = given != nullptr ? (unsigned)std::strtoul(given, nullptr, 10)
                                         : (unsigned)std::random_device{}();
  std::printf("BPM model seed %u (BPM_MODEL_SEED repeats it)\n", seed);
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  // n must not be 0, as it is the divisor; the callers that pass a list size check for an empty
  // list first.
  const auto pick = [&rng](size_t n) { return (size_t)(rng() % n); };

  std::vector<OM_object_s*> objects(300);
  for (OM_object_s*& o : objects) o = make();
  // Referenced objects come from the first 40, so that lists grow long.
  const size_t n_referenced = 40;
  // Null is one of the four, so about a quarter of the added records carry no attribute.
  const OM_attribute_s* atts[] = {nullptr, att(c_.ref), att(c_.friend_), att(c_.plain)};

  struct Rec {
    OM_object_s* referencing;
    const OM_attribute_s* attribute;
  };
  using Model = std::map<OM_object_s*, std::deque<Rec>>;
  // Keyed by the referenced object, with the newest record at the front of each list, the order in
  // which the manager reports them.
  Model model;
  Model snapshot;
  int mark = 0;

  // Compares the manager's answers with the model for all 40 referenced objects. The arrays hold
  // one element more than the model has records, so an empty list still has storage and a surplus
  // record has a place to go.
  const auto expect_lists = [&](const char* when) {
    for (size_t i = 0; i < n_referenced; ++i) {
      OM_object_s* target = objects[i];
      // Indexing adds an empty list for an object not yet referenced. That does no harm, since
      // empty lists are skipped wherever lists are chosen or counted.
      const std::deque<Rec>& want = model[target];
      int n = -1;
      std::vector<OM_object_s*> got(want.size() + 1);
      std::vector<int> ids(want.size() + 1);
      BPM_ask_backreferences(target, (int)got.size(), got.data(), ids.data(), &n);
      // Must hold before the loop below compares place by place. A failed assertion leaves just
      // this lambda, and the HasFailure test then ends the run.
      ASSERT_EQ((int)want.size(), n) << when << " object " << i;
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(want[k].referencing, got[k]) << when << " object " << i << " record " << k;
        EXPECT_EQ(want[k].attribute != nullptr ? want[k].attribute->id : 0, ids[k]);
      }
    }
  };
  // The first record from referencing with the attribute (any, when any is true).
  const auto find = [](std::deque<Rec>& list, OM_object_s* referencing,
                       const OM_attribute_s* attribute, bool any) {
    // Searching from the front finds the newest match, the one the manager is to remove or
    // replace.
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->referencing == referencing && (any || it->attribute == attribute)) return it;
    return list.end();
  };
  // A record of the model chosen at random: its referenced object and place.
  const auto some_record = [&](OM_object_s** target) -> Rec* {
    // Collects the objects that have records, because a list emptied by removals stays in the map.
    std::vector<OM_object_s*> with;
    for (auto& [t, list] : model)
      if (!list.empty()) with.push_back(t);
    // Leaves the caller's target untouched; the callers give up the step on null.
    if (with.empty()) return nullptr;
    *target = with[pick(with.size())];
    std::deque<Rec>& list = model[*target];
    // The pointer leads into the deque and does not survive its next change, so the callers copy
    // the record before they touch the list.
    return &list[pick(list.size())];
  };

  for (int step = 0; step < 2500; ++step) {
    if (step == 800) {
      // The mark and the copy of the model are taken at the same point, so the undo at step 1700
      // has to discard the effect of exactly 900 steps, 800 to 1699, on both sides.
      mark = OM_place_undo_mark();
      snapshot = model;
    }
    if (step == 1700) {
      ASSERT_TRUE(OM_undo(mark));
      model = snapshot;
      expect_lists("after the undo");
      BPM_check_structures();
    }
    // Referencing objects come from all 300, so one of the first 40 may also refer to itself.
    OM_object_s* referencing = objects[pick(objects.size())];
    OM_object_s* target = objects[pick(n_referenced)];
    const OM_attribute_s* attribute = atts[pick(4)];
    // Three cases in nine add and two remove an existing record, so on the whole the lists grow
    // over the run.
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2:
        BPM_add_reference(referencing, target, attribute);
        model[target].push_front({referencing, attribute});
        break;
      case 3:
      case 4: {  // an existing record, by its attribute or by none
        Rec* r = some_record(&target);
        if (r == nullptr) break;
        const Rec chosen = *r;
        // A null attribute asks for any record from the referencing object.
        const bool any = rng() % 2 == 0 || chosen.attribute == nullptr;
        std::deque<Rec>& list = model[target];
        // With a null attribute this may erase a newer record from the same object than the one
        // chosen, which is what the manager does too. The search cannot fail, as the chosen record
        // itself matches.
        list.erase(find(list, chosen.referencing, chosen.attribute, any));
        BPM_remove_reference(chosen.referencing, target, any ? nullptr : chosen.attribute);
        break;
      }
      case 5: {  // a record that may not exist: refused with nothing changed
        std::deque<Rec>& list = model[target];
        // A null attribute is a wildcard when removing and asking, so here it matches any record
        // from the referencing object.
        const auto it = find(list, referencing, attribute, attribute == nullptr);
        if (it != list.end()) {
          list.erase(it);
          BPM_remove_reference(referencing, target, attribute);
        } else {
          // The model is left alone on this path; the checks after it would show any change the
          // refused call had made.
          EXPECT_EQ(620001,
                    caught([&] { BPM_remove_reference(referencing, target, attribute); }).code);
        }
        break;
      }
      case 6: {  // replace needs the exact attribute
        Rec* r = some_record(&target);
        if (r == nullptr) break;
        const Rec chosen = *r;
        std::deque<Rec>& list = model[target];
        // The record keeps its place in the list and changes its referencing object alone. It is
        // the newest with that exact attribute, even if an older equal one was chosen.
        find(list, chosen.referencing, chosen.attribute, false)->referencing = referencing;
        BPM_replace_referencing_object(chosen.referencing, referencing, chosen.attribute, target);
        break;
      }
      case 7: {
        std::deque<Rec>& list = model[target];
        EXPECT_EQ(find(list, referencing, attribute, attribute == nullptr) != list.end(),
                  BPM_has_reference(referencing, target, attribute));
        int n = 0;
        // The comparison adds 1 for each match, giving the number of records from this one object.
        for (const Rec& r : list) n += r.referencing == referencing;
        EXPECT_EQ(n, BPM_count_references(referencing, target));
        EXPECT_EQ((int)list.size(), BPM_count_all_backreferences(target));
        break;
      }
      case 8: {
        std::vector<OM_object_s*> walked;
        BPM_traverse_backreferences(
            target,
            [](OM_object_s* r, OM_attribute_s*, void* data) {
              ((std::vector<OM_object_s*>*)data)->push_back(r);
              return false;
            },
            &walked);
        std::vector<OM_object_s*> want;
        for (const Rec& r : model[target]) want.push_back(r.referencing);
        EXPECT_EQ(want, walked);
        break;
      }
    }
    // Run after every step, so that damage to the table is reported at the step that caused it.
    BPM_check_structures();
    if (step % 100 == 0) expect_lists("during the run");
    if (HasFailure()) break;
  }
  expect_lists("at the end");
  // Entries exist just for objects that have records, so empty lists in the model must not count.
  int entries = 0;
  for (const auto& [t, list] : model) entries += !list.empty();
  EXPECT_EQ(entries, BPM_ask_statistics().n_entries);
}

// ---- The table's growth ----

TEST_F(BpmTest, TheEntryThatReachesEightPerBucketGrowsTheTableFourfoldAndAnUndoShrinksIt) {
  // 8 times 4096 is 32768: the entry that brings the count to this number triggers the growth, not
  // the one after it.
  constexpr int kGrowAt = 8 * 4096;
  std::vector<OM_object_s*> targets(kGrowAt);
  for (OM_object_s*& t : targets) {
    t = make();
    // Tags are given before the undo mark, so the undo takes back the references and the table but
    // not the tags.
    OM_ask_object_tag(t);
  }
  OM_object_s* referencing = make();
  const int mark = OM_place_undo_mark();
  // Each target is referenced once and so makes one entry; 32767 of them leave the table one short
  // of growing.
  for (int i = 0; i < kGrowAt - 1; ++i) BPM_add_reference(referencing, targets[i], nullptr);
  EXPECT_EQ(4096, root_int("current_table_size"));
  EXPECT_EQ(0, root_int("number_of_growths"));
  BPM_add_reference(referencing, targets[kGrowAt - 1], nullptr);
  // Four times 4096. Under the new mask of 16383 tag 5000 belongs in bucket 5000, no longer in
  // 904, so the entries must be spread anew.
  EXPECT_EQ(16384, root_int("current_table_size"));
  EXPECT_EQ(16383, root_int("hash_mask"));
  EXPECT_EQ(16384, table()->number_of_elements);
  EXPECT_EQ(1, root_int("number_of_growths"));
  EXPECT_EQ(kGrowAt, root_int("current_entry_count"));
  BPM_check_structures();
  int found = 0;
  // Finds every entry through the new mask; an entry left in its old bucket would be missing from
  // the sum.
  for (OM_object_s* t : targets) found += BPM_has_reference(referencing, t, nullptr);
  EXPECT_EQ(kGrowAt, found);
  const BPM_statistics_s s = BPM_ask_statistics();
  EXPECT_EQ(kGrowAt, s.n_backreferences);
  EXPECT_EQ(1, s.max_backreferences);
  EXPECT_EQ(16384, s.hash_table_size);
  EXPECT_EQ(1, s.n_growths);
  // The size, mask, array and counters have to go back together. An old array with the new mask
  // would be indexed beyond its 4096 buckets.
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(4096, root_int("current_table_size"));
  EXPECT_EQ(4095, root_int("hash_mask"));
  EXPECT_EQ(4096, table()->number_of_elements);
  EXPECT_EQ(0, root_int("number_of_growths"));
  EXPECT_EQ(0, root_int("current_entry_count"));
  EXPECT_FALSE(BPM_has_reference(referencing, targets[5], nullptr));
  BPM_check_structures();
}

// ---- The structure check on hand-damaged tables ----

TEST_F(BpmTest, TheCheckNamesEachFaultOfAHandDamagedTable) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_object_s* r = make();
  BPM_add_reference(r, a, nullptr);
  BPM_add_reference(make(), a, nullptr);
  BPM_add_reference(r, b, nullptr);
  const unsigned ta = OM_ask_object_tag(a);
  const unsigned tb = OM_ask_object_tag(b);
  OM_object_s* ea = entry_of(ta);
  OM_object_s* eb = entry_of(tb);
  ASSERT_NE(nullptr, ea);
  ASSERT_NE(nullptr, eb);
  const char* E = "BPM_hash_table_entry";
  const char* B = "BPM_backpointer";
  // The newest of a's two records; second is the one from r and ends the list, which is why the
  // repair below can write null into its next field.
  OM_object_s* first = get<OM_object_s*>(ea, E, "backpointers");
  OM_object_s* second = get<OM_object_s*>(first, B, "next");
  // Uses the mask of the first table size, as two entries are far from making it grow.
  const int bucket_b = (int)(tb & 4095u);
  char text[256];
  // Returns a copy, because the next row formats into the same buffer.
  const auto message = [&](const char* format, auto... args) {
    std::snprintf(text, sizeof text, format, args...);
    return std::string(text);
  };
  // A row breaks one thing, names the text the check must raise and puts the old state back. An
  // empty message marks the row whose text depends on the order of the tags.
  struct Row {
    const char* what;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"an entry in the wrong bucket", [&] { put<uint32_t>(ea, E, "tag_hashed", ta + 1); },
       [&] { put<uint32_t>(ea, E, "tag_hashed", ta); },
       message("Mismatched hash value %d instead of %d for tag %u", (int)((ta + 1) & 4095u),
               (int)(ta & 4095u), ta + 1)},
      {"an entry without records", [&] { put<OM_object_s*>(ea, E, "backpointers", nullptr); },
       [&] { put<OM_object_s*>(ea, E, "backpointers", first); },
       message("tag %u is in BPM but has no internal data structures", ta)},
      {"a chain that runs into itself",
       [&] {
         // With b's own bucket emptied, eb is reached through a's chain alone. That chain runs ea,
         // eb, eb, so both elements have eb as successor, the pair the message names.
         table()->values[bucket_b] = nullptr;
         put<OM_object_s*>(ea, E, "next", eb);
         put<OM_object_s*>(eb, E, "next", eb);
       },
       [&] {
         // Null is the right value for both only because the two entries lie in different buckets,
         // each alone in its chain.
         put<OM_object_s*>(ea, E, "next", nullptr);
         put<OM_object_s*>(eb, E, "next", nullptr);
         table()->values[bucket_b] = eb;
       },
       message("loop in hash table chain: elements &%p and &%p have the same successor", (void*)ea,
               (void*)eb)},
      {"two entries of one tag",
       [&] {
         // Moves eb behind ea and gives it a's tag. The tag then fits the bucket it is found in,
         // so the doubled tag is what remains to be reported.
         table()->values[bucket_b] = nullptr;
         put<OM_object_s*>(ea, E, "next", eb);
         put<uint32_t>(eb, E, "tag_hashed", ta);
       },
       [&] {
         put<OM_object_s*>(ea, E, "next", nullptr);
         put<uint32_t>(eb, E, "tag_hashed", tb);
         table()->values[bucket_b] = eb;
       },
       message("tag %u has two entries in hash table", ta)},
      {"two entries sharing a list", [&] { put<OM_object_s*>(eb, E, "backpointers", first); },
       [&] { put<OM_object_s*>(eb, E, "backpointers", get<OM_object_s*>(eb, E, "next")); }, ""},
      {"a list that runs into itself", [&] { put<OM_object_s*>(second, B, "next", second); },
       [&] { put<OM_object_s*>(second, B, "next", nullptr); },
       message("loop in backpointer list chain: elements &%p and &%p have the same successor",
               (void*)first, (void*)second)},
      {"a wrong entry count",
       [&] { put<int>(module_root(), "BPM_module_root", "current_entry_count", 3); },
       [&] { put<int>(module_root(), "BPM_module_root", "current_entry_count", 2); },
       "Error in BPM statistics: BPM currently stores information for 2 pointers, not 3"},
  };
  // Read before the first damage is done, so it is b's true list and can be put back after the row
  // that makes both entries share one.
  OM_object_s* eb_list = get<OM_object_s*>(eb, E, "backpointers");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Copies, since the rows are constant and the row with the empty message gets its text and its
    // repair here.
    std::string want = row.message;
    std::function<void()> repair = row.repair;
    if (want.empty()) {
      // Which of the two tags the check meets first depends on their order in the table.
      want = " sharing internal BPM data";
      repair = [&] { put<OM_object_s*>(eb, E, "backpointers", eb_list); };
    }
    row.damage();
    const auto e = caught([] { BPM_check_structures(); });
    // Comes before the expectations, so that the table is whole again even when one of them fails.
    repair();
    EXPECT_EQ(ERROR_code_internal, e.code);
    EXPECT_NE(std::string::npos, e.message.find(want)) << e.message;
    // Proves the repair complete; otherwise the next row could report the fault of this one.
    BPM_check_structures();
  }
}

// ---- Statistics and the watch list ----

TEST_F(BpmTest, TheStatisticsReportGoesLineByLineThroughThePrintFunction) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  // Three records to a and one to b make the 4 stored, the most of 3 and the 2 objects in the
  // report.
  for (int i = 0; i < 3; ++i) BPM_add_reference(make(), a, nullptr);
  BPM_add_reference(a, b, nullptr);
  std::string report;
  BPM_custom_print_statistics(&report, [](void* stream, const char* format, int value) {
    char line[128];
    // Heading lines have no place for a number; the value passed along with them is ignored by the
    // formatting.
    std::snprintf(line, sizeof line, format, value);
    *(std::string*)stream += line;
  });
  EXPECT_EQ(
      "\n\nBackpointer Manager Statistics\n"
      "==============================\n"
      "Number of backreferences stored 4\n"
      "Most backreferences from a single object 3\n"
      "Number of objects with backreferences 2\n"
      "Hashtable size 4096\n"
      "Longest hashtable chain 1\n"
      "Number of times hashtable grown 0\n",
      report);
}

TEST_F(BpmTest, WatchedObjectsAreReportedAsLogLinesOrNotes) {
  MACH__checking_level = 1;
  OM_object_s* referencing = make();
  OM_object_s* referenced = make();
  OM_object_s* quiet = make();
  // A watch joins a role, as referencing or as referenced object, with the operations to report.
  // The note bit sends the report to the note handler instead of the log.
  BPM_watch_object(referencing, BPM_watch_as_referencing | BPM_watch_add);
  BPM_watch_object(referenced, BPM_watch_as_referenced | BPM_watch_query | BPM_watch_as_note);
  BPM_watch_object(quiet, BPM_watch_as_referenced);
  int count = 0;
  OM_object_s** objects = nullptr;
  int* flags = nullptr;
  BPM_list_watched_objects(&count, &objects, &flags);
  ASSERT_EQ(3, count);
  EXPECT_EQ(quiet, objects[0]);
  // Newest first: quiet, referenced, referencing, so the object watched first is at index 2.
  EXPECT_EQ(referencing, objects[2]);
  EXPECT_EQ(BPM_watch_as_referencing | BPM_watch_add, flags[2]);
  // Both arrays belong to the caller and are freed one by one.
  SM_free(objects);
  SM_free(flags);

  std::vector<std::string> notes;
  // The note handler is a plain function and cannot capture. A static pointer is reachable without
  // a capture, and it is set to this run's vector below.
  static std::vector<std::string>* capture = nullptr;
  capture = &notes;
  ERROR_set_note_handler([](const char*, int, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    capture->push_back(text);
  });
  // Remembers the end of the log, so that lines written earlier are not searched.
  const long before = std::ftell(log_);
  BPM_add_reference(referencing, referenced, nullptr);
  BPM_add_reference(quiet, referenced, nullptr);  // quiet: flags without an operation
  // Asking is a query: the referenced object is watched for that, the referencing one for adds
  // alone, so this gives one note and no log line.
  EXPECT_TRUE(BPM_has_reference(referencing, referenced, nullptr));
  BPM_count_all_backreferences(referenced);
  // Ends the capture while the vector it writes to still exists.
  ERROR_cancel_note_handler();
  const std::string log = testkit::stream_text(log_).substr((size_t)before);
  char line[200];
  // The log line names the routine BPM_add_reference_p, not the public BPM_add_reference, and ends
  // with a newline, which the notes lack.
  std::snprintf(line, sizeof line,
                "BPM WATCH POINT: BPM_add_reference_p called on referencing_object %p and "
                "referenced_object %p\n",
                (void*)referencing, (void*)referenced);
  EXPECT_NE(std::string::npos, log.find(line)) << log;
  char has[200];
  std::snprintf(has, sizeof has,
                "BPM WATCH POINT: BPM_has_reference called on referencing_object %p and "
                "referenced_object %p",
                (void*)referencing, (void*)referenced);
  char all[200];
  std::snprintf(all, sizeof all,
                "BPM WATCH POINT: BPM_count_all_backreferences called on referenced_object %p",
                (void*)referenced);
  // The whole list is compared, so a note from either add, or a second one from a query, would
  // fail the test.
  EXPECT_EQ((std::vector<std::string>{has, all}), notes);

  // Flags are replaced, records unlinked.
  BPM_watch_object(quiet, BPM_watch_as_referenced | BPM_watch_remove);
  BPM_unwatch_object(referencing);
  BPM_list_watched_objects(&count, &objects, &flags);
  ASSERT_EQ(2, count);
  // Still at index 0: watching quiet again changed its flags in place and made no second record,
  // as the count of 2 shows.
  EXPECT_EQ(BPM_watch_as_referenced | BPM_watch_remove, flags[0]);
  EXPECT_EQ(referenced, objects[1]);
  SM_free(objects);
  SM_free(flags);
  // The watch list is process-wide and not undone, so the test has to empty it or later tests
  // would find its objects there.
  BPM_unwatch_object(quiet);
  BPM_unwatch_object(referenced);
  BPM_list_watched_objects(&count, &objects, &flags);
  EXPECT_EQ(0, count);
  // Both variables still held the freed arrays, so null here shows that the call overwrites them
  // when the list is empty.
  EXPECT_EQ(nullptr, objects);
  EXPECT_EQ(nullptr, flags);
}

}  // namespace
