// The methodic base class: its descriptors and defaults in the meta world, and the names of
// objects.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/callback/callback.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/om/methods/om_methodic_testutil.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::om::MetaWorldTest;

// The descriptor sizes below are counted in pointer-sized words, so the same expectations serve
// both 4-byte and 8-byte pointers.
constexpr size_t W = sizeof(void*);

using om_methodic_test::address;

// A public slot's function as the type it is called with.
template <class Fn>
Fn public_slot(const void* object, int slot) {
  // The descriptor is read straight from the object without a check, so the object must be
  // methodic and must already carry one.
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  // The table starts at the first public slot, not at slot 0, so the slot number is shifted down
  // before it is used as an index.
  OM_function_fn_t f = d->methods[slot - OM_public_descriptor_first_slot];
  Fn g;
  // Copying the bytes changes the pointer's type without a cast. Nothing checks that Fn matches
  // the method's real signature, so each caller has to name the right one.
  std::memcpy(&g, &f, sizeof g);
  return g;
}

// A new transient string taken into a std::string and freed.
std::string take(char* s) {
  // A std::string must not be built from a null pointer. The marker "(null)" also keeps a missing
  // string apart from an empty one, which several tests expect.
  std::string r = s != nullptr ? s : "(null)";
  SM_free(s);
  return r;
}

// A methodic object of a class made at run time, without methods of its own: it answers with
// the base class's. Its class has one int attribute, "weight".
struct Plain {
  // Both are dictionary ids. weight holds the id of the attribute, not a value stored in the
  // object.
  int class_id = 0, weight = 0;
  void* object = nullptr;
};
Plain plain_methodic() {
  Plain p;
  p.class_id = OM_create_class(nullptr, OM_methodic_object_c, "PlainMethodic");
  // The attribute is added before the class is initialised and the object is created last, so the
  // object is an instance of the finished class.
  p.weight = OM_create_attribute(p.class_id, "weight", OM_int_type, 0, nullptr, 0, -1);
  OM_initialise_class(p.class_id);
  p.object = OM_create_object(p.class_id);
  return p;
}

using MethodicTest = MetaWorldTest;

TEST_F(MethodicTest, TheBaseClassHasItsBlockSizesAndEveryDefaultSlotFilled) {
  // The public descriptor is the entry point: the protected, private and init blocks are reached
  // through its pointers.
  const OM_public_class_descriptor_s* d = OM_ask_class_descriptor(OM_methodic_object_c);
  ASSERT_NE(nullptr, d);
  // Pointer-sized words: 116 words are 928 bytes here, 464 with 4-byte words.
  EXPECT_EQ(116 * W, d->size);
  EXPECT_EQ(14 * W, d->protected_descriptor->size);
  EXPECT_EQ(27 * W, d->private_descriptor->size);
  EXPECT_EQ(2 * W, d->init_descriptor->size);
  EXPECT_EQ(nullptr, d->creator_descriptor);
  // The methodic base class is where the chain of method tables ends, so there is no super
  // descriptor to point to.
  EXPECT_EQ(nullptr, d->super_descriptor);
  // Slots 8 to 105 are 98 filled entries and slots 106 to 115 are 10 empty ones. With the 8 words
  // before slot 8 they make up the 116 words expected above.
  for (int slot = 8; slot <= 105; ++slot)
    EXPECT_NE(nullptr, d->methods[slot - 8]) << "public slot " << slot;
  for (int slot = 106; slot < 116; ++slot)
    EXPECT_EQ(nullptr, d->methods[slot - 8]) << "public slot " << slot;
  // The protected block has 2 words before its first slot, and slots 2 to 13 add 12 empty entries,
  // which gives its 14 words.
  for (int slot = 2; slot < 14; ++slot)
    EXPECT_EQ(nullptr, d->protected_descriptor->methods[slot - 2]) << "protected slot " << slot;
  // In the private block slots 2 to 14 are 13 defaults and slots 15 to 26 are 12 empty entries.
  // With the 2 leading words that makes 27.
  for (int slot = 2; slot <= 14; ++slot)
    EXPECT_NE(nullptr, d->private_descriptor->methods[slot - 2]) << "private slot " << slot;
  for (int slot = 15; slot < 27; ++slot)
    EXPECT_EQ(nullptr, d->private_descriptor->methods[slot - 2]) << "private slot " << slot;
}

TEST_F(MethodicTest, EveryMethodicMetaObjectCarriesItsClassesDescriptor) {
  OM_object_iterator_s it;
  OM__init_object_iterator(&it, 0, 0);
  int methodic = 0;
  for (OM_object_s* o = OM__next_object_iterator(&it); o != nullptr; o = OM__next_object_iterator(&it)) {
    // An isa of zero or below is no class id: the name tests below use -1, -2 and -3 for null,
    // deleted and block-end headers. Such entries must be passed over before the subclass question
    // is asked.
    if (o->isa <= 0 || !OM_is_subclass(o->isa, OM_methodic_object_c)) continue;
    ++methodic;
    const OM_method_descriptor_s* d = ((OM_methodic_object_s*)o)->om_method_descriptor;
    ASSERT_NE(nullptr, d) << OM_ask_class_name(o->isa) << " &" << address(o);
    // The pointers themselves are compared, so an object has to share the one descriptor of its
    // class; an equal copy would fail.
    EXPECT_EQ(OM_ask_class_descriptor(o->isa), d) << OM_ask_class_name(o->isa);
  }
  // Without a count, a walk that met no methodic object at all would pass the loop unnoticed.
  EXPECT_GT(methodic, 100);
  // A class without tables of its own has the one its class initialiser gives it; OM_class and
  // OM_2hash_set have their own.
  EXPECT_EQ(OM_ask_class_descriptor(OM_storable_object_c), OM_ask_class_descriptor(OM_class_link_c));
  // The class_id inside a descriptor tells which class it was built for, so equality here shows
  // that the class does not borrow an ancestor's tables.
  EXPECT_EQ(OM_class_c, OM_ask_class_descriptor(OM_class_c)->class_id);
  const OM_public_class_descriptor_s* set = OM_ask_class_descriptor(OM_2hash_set_c);
  ASSERT_NE(nullptr, set);
  EXPECT_EQ(OM_2hash_set_c, set->class_id);
  // The super descriptor links a class's tables to those of the class above, here from the hash
  // set to the plain set.
  EXPECT_EQ(OM_ask_class_descriptor(OM_set_c), set->super_descriptor);
}

TEST_F(MethodicTest, TheSetMethodsAnswerThroughTheSetDescriptor) {
  OM_world_s* w = OM_ask_world();
  // The world's class table is itself a set object, so it serves as a live, filled set without any
  // being built here.
  auto* set = (OM_set_s*)w->class_table;
  using Sizeof = int (*)(OM_set_s*);
  using Contains = bool (*)(OM_set_s*, const OM_object_s*);
  // The direct function and the method in the slot must give the same count. The membership
  // question that follows relies on the class record of OM_class being in the table.
  EXPECT_EQ(OM_set_sizeof(set), public_slot<Sizeof>(set, OM_set_sizeof_slot)(set));
  EXPECT_TRUE(public_slot<Contains>(set, OM_set_contains_slot)(
      set, (OM_object_s*)OM_ask_class_of_class_id(OM_class_c)));
}

// A hash set's private parts: after a read or a copy its stored hashes are made again, and a
// delete or an unload lets go of its members; the base class's part runs as well.
TEST_F(MethodicTest, AHashSetsPrivatePartsRehashOrEmptyIt) {
  const struct {
    const char* name;
    void (*call)(void*);
    bool emptied;  // else rehashed
  } rows[] = {{"post-read", OM__call_post_read_methods, false},
              {"post-copy", OM__call_post_copy_methods, false},
              {"delete", OM__call_delete_methods, true},
              {"unload", OM__call_unload_methods, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a new set, because the delete and unload rows empty theirs and the other rows
    // need damaged hashes.
    OM_set_s* set = OM_create_string_set(nullptr);
    OM_string_s* members[3] = {OM_create_string("alpha"), OM_create_string("beta"),
                               OM_create_string("gamma")};
    for (OM_string_s* m : members) ASSERT_TRUE(OM_insert_into_string_set(set, m));
    // The string set is laid out as a hash set with two parallel arrays: index i of table_hash
    // holds the hash of the member at index i of table_object.
    auto* hashed = (OM_2hash_set_s*)set;
    // Hashes as another run stored them: every member's slot holds a stale value.
    for (int i = 0; i < hashed->table_hash->number_of_elements; ++i)
      if (hashed->table_object->values[i] != nullptr) hashed->table_hash->values[i] = 12345 + i;
    // This first check shows that the damage is noticed at all: three members with a stale hash
    // give a status of 3. Without it the status of 0 after the rehash would prove little.
    omtest::CapturedCheck before;
    OM_2hash_set_check(set, &before.control);
    ASSERT_EQ(3, before.control.status);

    const testkit::Raised got = testkit::caught([&] { r.call(set); });
    // A code of 0 means the call raised nothing. The later expectations make sense only then, so
    // the test stops here otherwise.
    ASSERT_EQ(0, got.code) << got.message;
    if (r.emptied) {
      EXPECT_EQ(0, OM_set_sizeof(set));
      // Emptying also drops both tables, not just the member count, so code that runs after these
      // methods must expect null tables.
      EXPECT_EQ(nullptr, hashed->table_object);
      EXPECT_EQ(nullptr, hashed->table_hash);
    } else {
      EXPECT_EQ(3, OM_set_sizeof(set));
      omtest::CapturedCheck after;
      OM_2hash_set_check(set, &after.control);
      EXPECT_EQ(0, after.control.status) << after.text;
      // Membership is asked for each string again, since a consistent set could still have lost a
      // member during the rehash.
      for (OM_string_s* m : members) EXPECT_TRUE(OM_is_member_of_string_set(set, m));
    }
  }
}

// The plain defaults, called on an object whose class has no methods of its own.
TEST_F(MethodicTest, PlainSlotsAnswerTheirDefaults) {
  // The class has no tables of its own, so each slot fetched below is the base class's default.
  void* o = plain_methodic().object;
  using Answer = intptr_t (*)(void*);
  for (int slot : {18, 21, 24, 25, 26, 29, 30, 31, 38, 44, 47, 51, 73, 75, 78, 79, 90, 91, 93, 94,
                   95, 96, 103})
    EXPECT_EQ(0, public_slot<Answer>(o, slot)(o)) << "slot " << slot;
  // Slot 23 is kept apart from the list because its default answer is 1, not 0.
  EXPECT_EQ(1, public_slot<Answer>(o, 23)(o));
  using Nothing = void (*)(void*);
  // These methods give no result to compare. The calls show only that each default can be run on a
  // plain object and returns.
  for (int slot : {19, 20, 22, 27, 28, 37, 39, 46, 50, 52, 63, 64, 65, 68, 69, 70, 76, 77, 80, 98,
                   99, 100})
    public_slot<Nothing>(o, slot)(o);
  EXPECT_STREQ("", public_slot<const char* (*)(void*)>(o, 35)(o));
  // The three outputs start at 7, so one that the method left untouched would show up in the sum.
  int a = 7, b = 7, c = 7;
  public_slot<void (*)(void*, int*, int*, int*)>(o, 32)(o, &a, &b, &c);
  EXPECT_EQ(0, a + b + c);
  int out = 7;
  EXPECT_EQ(0, public_slot<int (*)(void*, int*)>(o, 81)(o, &out));
  EXPECT_EQ(0, out);
  // The output is set to 7 again, because the call before left it at 0 and would hide a method
  // that writes nothing.
  out = 7;
  // Slot 102 differs from slot 81 in its answer, -1 instead of 0, but both clear the output.
  EXPECT_EQ(-1, public_slot<int (*)(void*, int*)>(o, 102)(o, &out));
  EXPECT_EQ(0, out);
  EXPECT_EQ(o, public_slot<void* (*)(void*)>(o, 104)(o));
  // The object is the second argument of this method, and the first is null. Other slots below
  // follow the same order, so the object passed first is not a general rule.
  EXPECT_EQ(0, public_slot<intptr_t (*)(void*, void*)>(o, 92)(nullptr, o));
  EXPECT_EQ(nullptr, public_slot<OM_object_s* (*)(void*, int, int, void*)>(o, 97)(o, 0, 0, nullptr));
  // Slots 83, 84, 85 and 87 hand over a new string that the caller must free, which take does.
  // Slots 35 and 82 are compared in place and their strings are not freed.
  EXPECT_EQ("", take(public_slot<char* (*)(void*)>(o, 84)(o)));
  EXPECT_EQ("", take(public_slot<char* (*)(void*)>(o, 85)(o)));
  EXPECT_EQ("blank", take(public_slot<char* (*)(void*)>(o, 87)(o)));
  // The default refuses every name by returning this code rather than raising it. The name
  // functions turn the refusal into an error, as the last row of the tests on setting names shows.
  EXPECT_EQ(OM__code_bad_object, public_slot<int (*)(void*, const char*)>(o, 86)(o, "name"));
  EXPECT_STREQ("PlainMethodic", public_slot<const char* (*)(void*)>(o, 82)(o));
  EXPECT_EQ("<PlainMethodic> &" + address(o), take(public_slot<char* (*)(void*)>(o, 83)(o)));
  // Slot 105 does nothing without checking, and is a severe error with it.
  EXPECT_EQ(0, public_slot<int (*)(void*)>(o, 105)(o));
  // Checking is switched on just for this call, so the same slot is seen both ways: 0 without
  // checking, an error with it.
  MACH__checking_level = 1;
  const testkit::Raised e = testkit::raised([&] { public_slot<int (*)(void*)>(o, 105)(o); });
  MACH__checking_level = 0;
  EXPECT_EQ(OM__code_maintenance_root, e.code);
  EXPECT_NE(std::string::npos, e.message.find("Method set_maintenance_root should only be called"))
      << e.message;
}

TEST_F(MethodicTest, CascadingDefaultsRunTheBaseClassesOwnParts) {
  const Plain plain = plain_methodic();
  void* o = plain.object;
  const int class_id = plain.class_id;
  // An attribute of the class, with and without the property the traversal asks for.
  const int attribute = plain.weight;
  using Flagged5 = int (*)(void*, void*, int, void*, int*);
  // Each row pairs a traversal slot with the attribute property bit that its default looks at.
  const struct {
    int slot;
    int bit;
  } rows[] = {{40, 0x800000}, {42, 0x200000}, {71, 0x400000}};
  for (const auto& r : rows) {
    // The bit is cleared first so that the row starts from a known state. For slot 40 the flag
    // then goes from 7 to 0, and to 1 once bit 0x800000 is set.
    OM_clear_attribute_property(class_id, attribute, r.bit);
    int flag = 7;
    public_slot<Flagged5>(o, r.slot)(nullptr, o, attribute, nullptr, &flag);
    EXPECT_EQ(0, flag) << "slot " << r.slot;
    OM_set_attribute_property(class_id, attribute, r.bit);
    public_slot<Flagged5>(o, r.slot)(nullptr, o, attribute, nullptr, &flag);
    EXPECT_EQ(1, flag) << "slot " << r.slot;
    // The bit is taken off again, so a later row or slot cannot answer 1 because of a property
    // left behind.
    OM_clear_attribute_property(class_id, attribute, r.bit);
  }
  // Traverse on transfer takes seven arguments, the flag last.
  using Flagged7 = int (*)(void*, void*, int, void*, void*, void*, int*);
  int transfer = 7;
  public_slot<Flagged7>(o, 14)(nullptr, o, attribute, nullptr, nullptr, nullptr, &transfer);
  EXPECT_EQ(0, transfer);
  // Traverse on transfer looks at a bit of its own, 0x1000000, which none of the rows above has
  // touched.
  OM_set_attribute_property(class_id, attribute, 0x1000000);
  public_slot<Flagged7>(o, 14)(nullptr, o, attribute, nullptr, nullptr, nullptr, &transfer);
  EXPECT_EQ(1, transfer);
  OM_clear_attribute_property(class_id, attribute, 0x1000000);
  int kind = 7;
  // Slot 66 goes by the attribute id alone here: id 0 gives 0 and the id of weight gives 1, with
  // the four property bits used above cleared.
  public_slot<Flagged5>(o, 66)(nullptr, o, 0, nullptr, &kind);
  EXPECT_EQ(0, kind);
  public_slot<Flagged5>(o, 66)(nullptr, o, attribute, nullptr, &kind);
  EXPECT_EQ(1, kind);
  // The check records no fault.
  OM_check_control_s control{};
  public_slot<int (*)(void*, OM_check_control_s*)>(o, 48)(o, &control);
  EXPECT_EQ(0, control.status);
  // The private dispatchers run and return.
  OM__call_post_read_methods(o);
  // The object is used again in the calls after this one, so running the delete methods must not
  // free the object itself.
  OM__call_delete_methods(o);
  OM__call_unload_methods(o);
  OM__call_pre_delete_methods(o);
  OM__call_post_copy_methods(o);
}

TEST_F(MethodicTest, AbstractSlotsRaiseTheirTexts) {
  // The record of OM_class is an instance of OM_class, which is why the messages below name that
  // class together with this record's address.
  void* o = OM_ask_class_of_class_id(OM_class_c);
  const struct {
    int slot;
    const char* method;
  } rows[] = {{33, "ask_attribute_value"}, {34, "set_attribute_value"}, {36, "create_klink"}};
  for (const auto& r : rows) {
    const testkit::Raised e = testkit::raised([&] { public_slot<intptr_t (*)(void*)>(o, r.slot)(o); });
    EXPECT_NE(0, e.code) << r.method;
    EXPECT_NE(std::string::npos, e.message.find(std::string("Attempt to invoke method ") + r.method +
                                                " on OM_class &" + address(o)))
        << e.message;
  }
}

TEST_F(MethodicTest, Slot74AnswersByItsArguments) {
  void* o = OM_ask_class_of_class_id(OM_class_c);
  using Fn = int (*)(void*, void*, void*, int, void*, int*);
  // The integer only provides a pointer that is not null; the answers depend on whether it is
  // given and on the count.
  int data = 0;
  const struct {
    void* a;
    int n;
    int answer;
  } rows[] = {{&data, 0, 130945}, {nullptr, 3, 130969}, {&data, 3, 81823}, {nullptr, 0, 81823}};
  // A pointer with count 0 gives 130945, and no pointer with count 3 gives 130969. When both or
  // neither are present the answer is 81823. The flag is set to 1 in all four cases.
  for (const auto& r : rows) {
    int flag = 0;
    EXPECT_EQ(r.answer, public_slot<Fn>(o, 74)(nullptr, r.a, nullptr, r.n, nullptr, &flag)) << r.n;
    EXPECT_EQ(1, flag);
  }
}

// Refuses the update by clearing can_update in the call data, which it shares with the caller.
// Slot 45 answers true when that has happened.
void veto(int, const void* call_data, void*) {
  ((OM_can_update_obj_cb_data_s*)call_data)->can_update = 0;
}

TEST_F(MethodicTest, Slot45ReportsAVetoOfARegisteredFunction) {
  void* o = OM_ask_class_of_class_id(OM_class_c);
  using Fn = bool (*)(void*);
  // With no function registered nothing can refuse, so this gives the answer that the veto below
  // must change.
  EXPECT_FALSE(public_slot<Fn>(o, 45)(o));
  // The boot made the reason; a registered function may veto.
  CALLBACK_registered_fn_s* registration = OM_add_can_update_obj_cb(veto, nullptr);
  EXPECT_TRUE(public_slot<Fn>(o, 45)(o));
  // The registration is kept only to be removed here. Asking once more shows that the veto ends
  // with it.
  CALLBACK_remove_function(registration);
  EXPECT_FALSE(public_slot<Fn>(o, 45)(o));
}

// ---- Names ----

class NameTest : public MetaWorldTest {
 protected:
  void SetUp() override {
    // The base fixture has to come first, since it sets up the world whose tag data manager the
    // next call asks for.
    MetaWorldTest::SetUp();
    // The meta world runs the tag manager with the object manager's data manager.
    file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "names");
  }
  TAG_file_s* file_ = nullptr;
};

TEST_F(NameTest, AnyPointerIsNamedByWhatItIs) {
  OM_string_s* plain = OM_create_string("plain");
  void* methodic = plain_methodic().object;
  int on_stack = 0;
  // The block is freed at once. Only its address is used afterwards, as a pointer into memory that
  // no longer holds an object.
  void* freed = SM_alloc(64);
  SM_free(freed);
  // Objects whose headers say what no live object says, made in heap storage.
  auto* odd = (OM_object_s*)OM_create_string("odd");
  // The true class id is kept so that the header can be repaired after each row that overwrites
  // it.
  const int16_t isa = odd->isa;
  const struct {
    void* object;
    int16_t isa;  // 0: the object's own
    uint16_t flags;
    std::string debug, debug_class;
  } rows[] = {
      {nullptr, 0, 0, "<NULL>", "NULL"},
      {&on_stack, 0, 0, "<Non-OM Object> &" + address(&on_stack), "Non-OM"},
      {freed, 0, 0, "<Non-OM Object> &" + address(freed), "Non-OM"},
      {plain, 0, 0, "<OM_string> &" + address(plain), "OM_string"},
      {methodic, 0, 0, "<PlainMethodic> &" + address(methodic), "PlainMethodic"},
      {odd, -1, 0, "<OM_null> &" + address(odd), "OM_null"},
      {odd, -2, 0, "<Deleted Object> &" + address(odd), "Deleted Object"},
      {odd, -3, 0, "<OM_block_end> &" + address(odd), "OM_block_end"},
      {odd, isa, OM_copy_flag, "<SM copy of OM object> &" + address(odd), "SM copy of OM object"},
      {odd, 4000, 0, "<Invalid Class 4000> &" + address(odd), "Invalid Class"},
  };
  for (const auto& r : rows) {
    // The flags are applied only when a row also gives an isa. That is why the row with the copy
    // flag repeats the object's own class id instead of 0.
    if (r.isa != 0) {
      odd->isa = r.isa;
      odd->om_flags = r.flags;
    }
    EXPECT_EQ(r.debug, take(OM_ask_debug_object_name(r.object)));
    EXPECT_STREQ(r.debug_class.c_str(), OM_ask_debug_class_name(r.object));
    // Only the live methodic object gets an empty user class name; each other pointer, the plain
    // string included, is called "Invalid Object".
    const bool live_methodic = r.object == methodic;
    EXPECT_EQ("", take(OM_ask_user_object_name(r.object))) << r.debug;
    EXPECT_EQ(live_methodic ? "" : "Invalid Object", take(OM_ask_user_class_name(r.object)))
        << r.debug;
    // The header is repaired before the next row, since the object is still in the heap and must
    // look like a live string again.
    odd->isa = isa;
    odd->om_flags = 0;
  }
}

TEST_F(NameTest, SettingANameFailsByWhatTheObjectIs) {
  // A live string is not methodic and so has no method that could take a name. It gets the same
  // code and text as a deleted object.
  OM_string_s* plain = OM_create_string("plain");
  void* methodic = plain_methodic().object;
  int on_stack = 0;
  auto* odd = (OM_object_s*)OM_create_string("odd");
  const struct {
    void* object;
    int16_t isa;
    int code;
    const char* text;
  } rows[] = {
      {nullptr, 0, OM__code_name_on_null, "Attempt made to set name on NULL object"},
      {&on_stack, 0, OM__code_bad_object, "Attempt made to set name on non-OM object"},
      {odd, -1, OM__code_bad_object, "Attempt made to set name on OM_null object"},
      {odd, -2, OM__code_name_on_dead, "Attempt made to set name on deleted/invalid object"},
      {plain, 0, OM__code_name_on_dead, "Attempt made to set name on deleted/invalid object"},
      // The default method refuses every name.
      {methodic, 0, OM__code_bad_object, "Failure trying to set name on "},
  };
  const int16_t isa = odd->isa;
  for (const auto& r : rows) {
    if (r.isa != 0) odd->isa = r.isa;
    const testkit::Raised e = testkit::raised([&] { OM_set_user_object_name(r.object, "n"); });
    // The class id goes back before anything is compared. For rows that leave isa at 0 this writes
    // the same value again.
    odd->isa = isa;
    EXPECT_EQ(r.code, e.code) << r.text;
    EXPECT_NE(std::string::npos, e.message.find(r.text)) << e.message;
  }
}

TEST_F(NameTest, TagsAreNamedThroughTheirObjects) {
  void* methodic = plain_methodic().object;
  const unsigned tag = TAG_create_tag_for_pointer(file_, 1, 0, methodic);
  const unsigned deleted = TAG_create_tag_for_pointer(file_, 2, 0, nullptr);
  // Deleting the tag leaves a number that once was valid but leads to no object, which must be
  // told apart from NULL_TAG.
  TAG_delete_tag(deleted);
  EXPECT_EQ("<NULL_TAG>", take(OM_ask_debug_object_name_of_tag(NULL_TAG)));
  EXPECT_STREQ("NULL_TAG", OM_ask_debug_class_name_of_tag(NULL_TAG));
  EXPECT_EQ("", take(OM_ask_user_object_name_of_tag(NULL_TAG)));
  EXPECT_EQ("NULL", take(OM_ask_user_class_name_of_tag(NULL_TAG)));
  // There is no object whose address could be printed, so the name carries the tag number instead.
  EXPECT_EQ("<Deleted Tag> [" + std::to_string(deleted) + "]",
            take(OM_ask_debug_object_name_of_tag(deleted)));
  EXPECT_STREQ("Deleted Tag", OM_ask_debug_class_name_of_tag(deleted));
  EXPECT_EQ("Deleted Tag", take(OM_ask_user_object_name_of_tag(deleted)));
  EXPECT_EQ("Deleted Entity", take(OM_ask_user_class_name_of_tag(deleted)));
  // A live tag gives the same names as the pointer it stands for.
  EXPECT_EQ("<PlainMethodic> &" + address(methodic), take(OM_ask_debug_object_name_of_tag(tag)));
  EXPECT_STREQ("PlainMethodic", OM_ask_debug_class_name_of_tag(tag));
  const struct {
    unsigned tag;
    int code;
    const char* text;
  } rows[] = {{NULL_TAG, OM__code_bad_object, "Attempt made to set name on NULL tag"},
              {deleted, OM__code_name_on_dead, "Attempt made to set name on deleted object"},
              {tag, OM__code_bad_object, "Failure trying to set name on "}};
  // The first two rows fail on the tag itself. The live tag gets as far as the object's default
  // method, which refuses the name just as it does for a pointer.
  for (const auto& r : rows) {
    const testkit::Raised e = testkit::raised([&] { OM_set_user_object_name_of_tag(r.tag, "n"); });
    EXPECT_EQ(r.code, e.code) << r.text;
    EXPECT_NE(std::string::npos, e.message.find(r.text)) << e.message;
  }
}

TEST_F(NameTest, PrintingMethodDescriptorsReportsAMissingOrForeignDescriptor) {
  auto* o = (OM_methodic_object_s*)plain_methodic().object;
  std::string out;
  OM_print_method_descriptors(&out, testkit::print_to_string, o);
  EXPECT_EQ(std::string::npos, out.find("ERROR:")) << out;
  // The right descriptor is saved, because the test overwrites the object's pointer twice and has
  // to put it back at the end.
  OM_method_descriptor_s* own = o->om_method_descriptor;
  // The message expects OM_methodic_object, not PlainMethodic, as the right source: the class has
  // no tables of its own and uses the base class's.
  o->om_method_descriptor = OM_ask_class_descriptor(OM_2hash_set_c);
  // The text is cleared before each printing so that a match can come only from the latest one.
  out.clear();
  OM_print_method_descriptors(&out, testkit::print_to_string, o);
  EXPECT_NE(std::string::npos,
            out.find("ERROR: PlainMethodic &" + address(o) +
                     " has the class descriptor from class OM_2hash_set instead of from "
                     "OM_methodic_object"))
      << out;
  o->om_method_descriptor = nullptr;
  out.clear();
  OM_print_method_descriptors(&out, testkit::print_to_string, o);
  EXPECT_NE(std::string::npos, out.find("ERROR: PlainMethodic &" + address(o) + " has a NULL class descriptor"))
      << out;
  o->om_method_descriptor = own;
}

}  // namespace
