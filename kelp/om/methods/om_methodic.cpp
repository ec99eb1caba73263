// The methodic-object base class: its descriptors and default methods, the names of objects,
// and the calls of an object's private cascading methods.

#include <cstdint>
#include <cstring>

#include "kelp/callback/callback.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/nlm/nlm.h"
#include "kelp/om/maps/om_resolve_rule.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/refs/om_xfer.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

// Builds the method tables of the base methodic object, the abstract set and the two-hash set, and
// calls through them. Each init function registers a static block of words for its class and fills
// it with default methods, overrides and cascade dispatchers; an object then holds a pointer to
// its class's table. Calls on an object go through slot_of for public slots or call_private for
// private ones, so the table pointer must be set first. The name functions sort a pointer or tag
// into kinds before any dispatch, and answer for null, deleted or non-methodic values themselves.
constexpr size_t kWord = OM_DESCRIPTOR_WORD_SIZE;

// OM_methodic_object's descriptors: static data of this module, as every class keeps its own.
constexpr int kPublicWords = 116, kProtectedWords = 14, kPrivateWords = 27, kInitWords = 2;
// The blocks are static, so they start as all null words. A null word 0 is what the init function
// takes to mean that the class has not been set up yet.
void* public_block[kPublicWords];
void* protected_block[kProtectedWords];
void* private_block[kPrivateWords];
void* init_block[kInitWords];

// Views the raw words as a descriptor. It is a function because the cascades take it as a template
// argument and so learn which class their walk starts from.
OM_public_class_descriptor_s* base_descriptor() {
  return reinterpret_cast<OM_public_class_descriptor_s*>(public_block);
}

using kelp::om::ClassCascade;
using kelp::om::slot_as;
using kelp::om::slot_word;

// The base class's dispatchers walk from OM_methodic_object only, so they run its own parts.
template <unsigned BlockWord, int OwnSlot, bool Up, class R, class... A>
using Cascade = ClassCascade<base_descriptor, BlockWord, OwnSlot, Up, R, A...>;

// These choose the descriptor block, public or private, in which a cascade looks for its own-part
// slot.
constexpr unsigned kPub = OM_public_descriptor_word;
constexpr unsigned kPriv = OM_private_descriptor_word;

// ---- Default methods ----

using Obj = void*;

// Own parts that do nothing and answer 0. Their parameters follow the cascade aliases in
// install_defaults: three objects for public slots 13, 17, 54, 56, 58 and 60, one for public 62
// and most private parts, two for public 89, and an object with an int for private 14.
int do_nothing_own(Obj, Obj, Obj) { return 0; }
int do_nothing_own_1(Obj) { return 0; }
int do_nothing_own_2(Obj, Obj) { return 0; }
int do_nothing_own_2i(Obj, int) { return 0; }

void nothing(Obj) {}
intptr_t zero(Obj) { return 0; }
// Slot 38 is called with the replaced reference's attribute id: its default takes it too.
intptr_t no_reference_replaced(Obj, int) { return 0; }
intptr_t yes(Obj) { return 1; }

// The copy-set methods: the copy context is the transfer record, whose copy set holds the
// objects the transfer copies.
OM_set_s* copy_set_of(Obj object, Obj context) {
  // The context arrives untyped and is taken to be a transfer record. A null record or a record
  // without a set is an internal error, so the callers use the result without testing it.
  const auto* transfer = (const OM_xfer_data_s*)context;
  if (transfer == nullptr || transfer->copy_set == nullptr)
    ERROR_internal(ERROR_line, "Transfer of &%p has no copy set", object);
  return transfer->copy_set;
}

// Reports through status whether the object is in the copy set: 2 for a member, 1 for a non-member
// when nothing was reported before. A value already there is never lowered, so with status 2 on
// entry a non-member leaves 2, and with 0 it gives 1.
int copy_set_state(Obj object, Obj, Obj context, int* status) {
  OM_set_s* set = copy_set_of(object, context);
  if (OM_is_member_of_set(set, (OM_object_s*)object))
    *status = 2;
  else if (*status == 0)
    *status = 1;
  return 0;
}

// Puts the object itself into the copy set, unless its class is a subobject class; such an object
// is left out but still moves status from 0 to 1.
int add_to_copy_set(Obj object, Obj, Obj context, int* status) {
  // A class id of zero or less means there is no subobject class to compare with, so the subclass
  // test is skipped and the object is inserted.
  if (OM_subobject_c <= 0 || !OM_is_subclass(((OM_object_s*)object)->isa, OM_subobject_c)) {
    OM_set_s* set = copy_set_of(object, context);
    // A non-null answer means that the object was a member before the call. Adding an object twice
    // in one transfer is therefore an internal error and not a harmless repeat.
    if (OM_insert_into_set(set, (OM_object_s*)object) != nullptr)
      ERROR_internal(ERROR_line, "&%p is already in the copy set", object);
  }
  if (*status == 0) *status = 1;
  return 0;
}

// Prefers the name held by the live class and falls back to a lookup by class id. It reads only
// the object's class id, so it also works in error messages about an object whose method table is
// null, but the object must be readable.
const char* class_name_of(const void* object) {
  const OM_class_s* klass = OM__live_class(((const OM_object_s*)object)->isa);
  return klass != nullptr ? OM__class_name(klass) : OM_ask_class_name(((const OM_object_s*)object)->isa);
}

// Whether the attribute, in the object's class, has any of the bits; stored through flag.
int attribute_has(Obj object, int attribute_id, int bits, int* flag) {
  // Attribute id 0 names no attribute: the flag keeps the value it came with, and that value is
  // the answer, or 0 without a flag. With a flag of 1, id 0 answers 1.
  if (attribute_id == 0) return flag != nullptr ? *flag : 0;
  const OM_attribute_s* a = OM_ask_attribute_p(((const OM_object_s*)object)->isa, attribute_id);
  // The mask may hold several bits and one match is enough. The result is brought down to 0 or 1,
  // so callers never see the raw bit value.
  const int answer = (a->properties & bits) != 0;
  if (flag != nullptr) *flag = answer;
  return answer;
}
// The object asked about is the second argument in this and the following reference methods; the
// first is ignored. They differ in the property bit they test.
int traverse_on_transfer(Obj, Obj object, int attribute_id, Obj, Obj, Obj, int* flag) {
  return attribute_has(object, attribute_id, 0x1000000, flag);
}
int traverse_on_delete(Obj, Obj object, int attribute_id, Obj, int* flag) {
  return attribute_has(object, attribute_id, 0x800000, flag);
}
int notify(Obj, Obj object, int attribute_id, Obj, int* flag) {
  return attribute_has(object, attribute_id, 0x200000, flag);
}
int allow(Obj, Obj object, int attribute_id, Obj, int* flag) {
  // Clearing the flag first changes the answer for attribute id 0: attribute_has then returns 0,
  // where the other reference methods would return whatever the flag held.
  if (flag != nullptr) *flag = 0;
  return attribute_has(object, attribute_id, 0x400000, flag);
}
// Answers 0 for no attribute, 2 for a relation or an attribute whose last dimension is variable,
// and 1 for the rest. Outside relations, dimensions {3, -1} give 2, while {3} and {-1, 3} give 1,
// since only the last one counts.
int reference_kind(Obj, Obj object, int attribute_id, Obj, int* kind) {
  int k = 0;
  if (attribute_id != 0) {
    const OM_attribute_s* a = OM_ask_attribute_p(((const OM_object_s*)object)->isa, attribute_id);
    // Attributes without dimensions have a null pointer or a zero count, and both must be ruled
    // out before the last element is indexed.
    const bool variable_last = a->dims != nullptr && a->dims->number_of_elements > 0 &&
                               a->dims->values[a->dims->number_of_elements - 1] == -1;
    k = a->type == OM_relation_type || variable_last ? 2 : 1;
  }
  if (kind != nullptr) *kind = k;
  return k;
}

intptr_t no_group(Obj) { return 0; }

// Each output is optional, so a caller may pass null for the ones it does not want.
void three_zeros(Obj, int* a, int* b, int* c) {
  if (a != nullptr) *a = 0;
  if (b != nullptr) *b = 0;
  if (c != nullptr) *c = 0;
}

// It does not return, which is why the three methods below can promise a value without a return
// statement. A class must replace their slots, 33, 34 and 36, before they can be called.
[[noreturn]] void abstract_method(const char* method, Obj object) {
  ERROR_internal(ERROR_line, "Attempt to invoke method %s on %s &%p", method, class_name_of(object),
                 object);
}
intptr_t ask_attribute_value(Obj object) { abstract_method("ask_attribute_value", object); }
intptr_t set_attribute_value(Obj object) { abstract_method("set_attribute_value", object); }
intptr_t create_klink(Obj object) { abstract_method("create_klink", object); }

// Returns a literal, which must not be freed, unlike the results of new_empty and blank.
const char* empty_text(Obj) { return ""; }

// Asks the registered callbacks whether the object may be updated. The record starts as allowed,
// so the answer is true only if a callback clears can_update.
bool update_vetoed(Obj object) {
  const int reason = OM__can_update_object_reason();
  OM_can_update_obj_cb_data_s record{object, 1};
  // The reason doubles as the number of the callback list. With a reason of zero or less no list
  // is called and the record stays at 1, which means no veto.
  if (reason > 0) CALLBACK_call_list(reason, &record);
  return record.can_update == 0;
}

// Called through the check cascade's slot type, which answers an int.
int check_object(Obj, OM_check_control_s* control) {
  if (control != nullptr) OM_set_check_status(control, 0);
  return 0;
}

// Compares an array pointer with its count and always sets the flag, if given, to 1. A pointer
// with n = 0 gives 130945, a null pointer with n = 4 gives 130969, and the other pairings give
// 81823, including a negative n.
int check_array_arguments(Obj, Obj a, Obj, int n, Obj, int* flag) {
  if (flag != nullptr) *flag = 1;
  if (a != nullptr && n == 0) return 130945;
  if (a == nullptr && n > 0) return 130969;
  return 81823;
}

// Answers 0 both as the return value and through the optional output; minus_one below differs only
// in returning -1.
int zero_out(Obj, int* out) {
  if (out != nullptr) *out = 0;
  return 0;
}

// The slots of the name methods.
constexpr int kDebugClassName = 82, kDebugObjectName = 83, kUserClassName = 84,
              kUserObjectName = 85, kSetUserName = 86, kAskSlot94 = 94;

using NameFn = const char* (*)(Obj);
using NewNameFn = char* (*)(Obj);
using SetNameFn = int (*)(Obj, const char*);
using AnswerFn = intptr_t (*)(Obj);

// Finds a public method in the table that the object carries, not by asking the class again, so an
// object whose table pointer is stale would run the stale methods.
OM_function_fn_t slot_of(const void* object, int slot) {
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  // This must come before the size test, which reads the descriptor.
  if (d == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has a NULL class descriptor", class_name_of(object), object);
  // The size is in bytes and covers the whole block, header words included. In a table of 116
  // words slot 115 is the last that passes: slot 116 would need 117 words.
  if ((uint64_t)(slot + 1) * kWord > d->size)
    ERROR_internal(ERROR_line, "%s &%p has no method in slot %d", class_name_of(object), object,
                   slot);
  // Slot numbers count from the start of the block, but the methods array begins after the header
  // words, so their number is taken off.
  return d->methods[slot - OM_public_descriptor_first_slot];
}

const char* debug_class_name(Obj object) { return class_name_of(object); }
// Gets the class name through the object's own slot, so a class that replaces only the debug class
// name also changes this text. The result is newly allocated.
char* debug_object_name(Obj object) {
  return SM_sprintf("<%s> &%p", slot_as<NameFn>(slot_of(object, kDebugClassName))(object),
                    object);
}
// Copies even an empty string, because the user-name functions hand out strings that are released
// with SM_free.
char* new_empty(Obj) { return SM_string_copy(""); }
// The default for slot 86. OM_set_user_object_name raises a nonzero result as an error, so a class
// must replace this slot to accept names.
int names_cannot_be_set(Obj, const char*) { return OM__code_bad_object; }
char* blank(Obj) { return SM_string_copy("blank"); }
// Answers for the second object by calling slot 94 of its table. The default there answers 0, so
// the result is 0 until that object's class replaces the slot.
intptr_t ask_other(Obj, Obj other) {
  return slot_as<AnswerFn>(slot_of(other, kAskSlot94))(other);
}
// The host decides which rule governs a reference to the stub.
OM_object_s* default_resolve_rule(Obj, int, int, Obj stub) {
  return OM__ask_default_stubref_resolve_rule((const OM_stub_s*)stub);
}
// Goes back through the public entry, which checks the object and then calls slot 86. A method
// placed in slot 86 must not call this for the same object, or the two would call each other
// without end.
int set_name(Obj object, const char* name) { return OM_set_user_object_name(object, name); }
int minus_one(Obj, int* out) {
  if (out != nullptr) *out = 0;
  return -1;
}
Obj itself(Obj object) { return object; }
// Complains only when checking is on. With a checking level of 0 the call does nothing and answers
// 0.
int set_maintenance_root(Obj object) {
  if (MACH__checking_level > 0) {
    OM_error_print_object(object);
    ERROR_severe(ERROR_line, OM__code_maintenance_root,
                 "Method set_maintenance_root should only be called on file-heads which support "
                 "MAINT attributes");
  }
  return 0;
}

// The index is the word within the block, header included, and is not checked. It is the same
// numbering that slot_of accepts, so a method set at 82 is found by asking for slot 82.
void set_public(int slot, void* fn) { public_block[slot] = fn; }
void set_private(int slot, void* fn) { private_block[slot] = fn; }

// Fills the base tables. Each cascade takes two neighbouring slots: a dispatcher, and after it the
// class's own part, whose number is the alias's second argument. Slot 8 holds the dispatcher that
// walks the parts in slot 9, for example. When adding a cascade keep the two numbers in step, or
// the walk runs an unrelated slot.
void install_defaults() {
  using Copy = Cascade<kPub, 9, true, int, Obj, Obj, Obj, int*>;
  using AddCopy = Cascade<kPub, 11, true, int, Obj, Obj, Obj, int*>;
  using Own13 = Cascade<kPub, 13, false, int, Obj, Obj, Obj>;
  using Transfer = Cascade<kPub, 15, false, int, Obj, Obj, int, Obj, Obj, Obj, int*>;
  using Own17 = Cascade<kPub, 17, false, int, Obj, Obj, Obj>;
  using Delete = Cascade<kPub, 41, false, int, Obj, Obj, int, Obj, int*>;
  using Notify = Cascade<kPub, 43, false, int, Obj, Obj, int, Obj, int*>;
  using Check = Cascade<kPub, 49, false, int, Obj, OM_check_control_s*>;
  using Own54 = Cascade<kPub, 54, false, int, Obj, Obj, Obj>;
  using Own56 = Cascade<kPub, 56, false, int, Obj, Obj, Obj>;
  using Own58 = Cascade<kPub, 58, false, int, Obj, Obj, Obj>;
  using Own60 = Cascade<kPub, 60, false, int, Obj, Obj, Obj>;
  using Own62 = Cascade<kPub, 62, true, int, Obj>;
  using Kind = Cascade<kPub, 67, false, int, Obj, Obj, int, Obj, int*>;
  using Allow = Cascade<kPub, 72, false, int, Obj, Obj, int, Obj, int*>;
  using Own89 = Cascade<kPub, 89, false, int, Obj, Obj>;

  set_public(8, slot_word(Copy::run));
  set_public(9, slot_word(copy_set_state));
  set_public(10, slot_word(AddCopy::run));
  set_public(11, slot_word(add_to_copy_set));
  set_public(12, slot_word(Own13::run));
  set_public(13, slot_word(do_nothing_own));
  set_public(14, slot_word(Transfer::run));
  set_public(15, slot_word(traverse_on_transfer));
  set_public(16, slot_word(Own17::run));
  set_public(17, slot_word(do_nothing_own));
  set_public(18, slot_word(no_group));
  // A class that leaves these slots alone gets a method without effect or answer; the slots in the
  // next loop get one that answers 0.
  for (int s : {19, 20, 22, 27, 28, 37, 39, 46, 50, 52, 63, 64, 65, 68, 69, 70, 76, 77, 80, 98, 99,
                100})
    set_public(s, slot_word(nothing));
  for (int s : {21, 24, 25, 26, 29, 30, 31, 44, 47, 51, 73, 75, 78, 79, 90, 91, 93, 94, 95, 96,
                103})
    set_public(s, slot_word(zero));
  set_public(38, slot_word(no_reference_replaced));
  set_public(23, slot_word(yes));
  set_public(32, slot_word(three_zeros));
  set_public(33, slot_word(ask_attribute_value));
  set_public(34, slot_word(set_attribute_value));
  set_public(35, slot_word(empty_text));
  set_public(36, slot_word(create_klink));
  set_public(40, slot_word(Delete::run));
  set_public(41, slot_word(traverse_on_delete));
  set_public(42, slot_word(Notify::run));
  set_public(43, slot_word(notify));
  set_public(45, slot_word(update_vetoed));
  set_public(48, slot_word(Check::run));
  set_public(49, slot_word(check_object));
  set_public(53, slot_word(Own54::run));
  set_public(54, slot_word(do_nothing_own));
  set_public(55, slot_word(Own56::run));
  set_public(56, slot_word(do_nothing_own));
  set_public(57, slot_word(Own58::run));
  set_public(58, slot_word(do_nothing_own));
  set_public(59, slot_word(Own60::run));
  set_public(60, slot_word(do_nothing_own));
  set_public(61, slot_word(Own62::run));
  set_public(62, slot_word(do_nothing_own_1));
  set_public(66, slot_word(Kind::run));
  set_public(67, slot_word(reference_kind));
  set_public(71, slot_word(Allow::run));
  set_public(72, slot_word(allow));
  set_public(74, slot_word(check_array_arguments));
  set_public(81, slot_word(zero_out));
  set_public(kDebugClassName, slot_word(debug_class_name));
  set_public(kDebugObjectName, slot_word(debug_object_name));
  set_public(kUserClassName, slot_word(new_empty));
  set_public(kUserObjectName, slot_word(new_empty));
  set_public(kSetUserName, slot_word(names_cannot_be_set));
  set_public(87, slot_word(blank));
  set_public(88, slot_word(Own89::run));
  set_public(89, slot_word(do_nothing_own_2));
  set_public(92, slot_word(ask_other));
  set_public(97, slot_word(default_resolve_rule));
  set_public(101, slot_word(set_name));
  set_public(102, slot_word(minus_one));
  set_public(104, slot_word(itself));
  set_public(105, slot_word(set_maintenance_root));

  using PostRead = Cascade<kPriv, 3, false, int, Obj>;
  using DeleteOwn = Cascade<kPriv, 5, true, int, Obj>;
  using Unload = Cascade<kPriv, 7, true, int, Obj>;
  using PreDelete = Cascade<kPriv, 9, true, int, Obj>;
  using PostCopy = Cascade<kPriv, 11, false, int, Obj>;
  using PostReadVersion = Cascade<kPriv, 14, false, int, Obj, int>;
  set_private(2, slot_word(PostRead::run));
  set_private(4, slot_word(DeleteOwn::run));
  set_private(6, slot_word(Unload::run));
  set_private(8, slot_word(PreDelete::run));
  set_private(10, slot_word(PostCopy::run));
  // These are the own parts of the five cascades above. The base class adds no work of its own, so
  // a walk that ends here just gets 0.
  for (int s : {3, 5, 7, 9, 11}) set_private(s, slot_word(do_nothing_own_1));
  set_private(12, slot_word(nothing));
  set_private(13, slot_word(PostReadVersion::run));
  set_private(14, slot_word(do_nothing_own_2i));
}

}  // namespace

void OM_methodic_object__init_class(void) {
  // A second call registers the finished block again without rebuilding it, so the slots already
  // filled stay as they are.
  if (public_block[0] != nullptr) {
    OM_set_class_descriptor(OM_methodic_object_c, base_descriptor());
    return;
  }
  // Sizes are passed in bytes, hence the products. The defaults go in after this call, which sets
  // up the blocks they are written to.
  OM_init_class_descriptor(OM_methodic_object_c, OM_object_c, kPublicWords * kWord, public_block,
                           kProtectedWords * kWord, protected_block, kPrivateWords * kWord,
                           private_block, kInitWords * kWord, init_block, 0, nullptr);
  install_defaults();
}

// Brings the object's table pointer in line with its class and returns that table. An object that
// is already right is neither logged nor written.
OM_method_descriptor_s* OM__set_object_descriptor(void* object) {
  auto* o = (OM_methodic_object_s*)object;
  OM_method_descriptor_s* d = OM_ask_class_descriptor(o->isa);
  if (o->om_method_descriptor != d) {
    // The object must be logged before the pointer changes, so that the undo record holds the old
    // value.
    OM__log_if_unlogged((OM_object_s*)o);
    o->om_method_descriptor = d;
  }
  return d;
}

// ---- The method tables of the meta classes ----

namespace {

// OM_set's descriptors: the two methods the abstract set implements, the abstract others, and
// its own parts of the two transfer cascades, which every set class inherits.
constexpr int kSetPublicWords = 127;
void* base_set_public_block[kSetPublicWords];
void* base_set_protected_block[kProtectedWords];
void* base_set_private_block[kPrivateWords];
void* base_set_init_block[kInitWords];

OM_public_class_descriptor_s* base_set_descriptor() {
  return reinterpret_cast<OM_public_class_descriptor_s*>(base_set_public_block);
}

void init_set_class() {
  // As for the base class, a filled word 0 means the table exists and only needs registering
  // again.
  if (base_set_public_block[0] != nullptr) {
    OM_set_class_descriptor(OM_set_c,
                            reinterpret_cast<OM_public_class_descriptor_s*>(base_set_public_block));
    return;
  }
  OM_init_class_descriptor(OM_set_c, OM_tagged_object_c, kSetPublicWords * kWord,
                           base_set_public_block, kProtectedWords * kWord,
                           base_set_protected_block, kPrivateWords * kWord, base_set_private_block,
                           kInitWords * kWord, base_set_init_block, 0, nullptr);
  // The transfer dispatchers walk from the set class, so that its own parts run with those of
  // every object; the set classes below take them with the rest of the table.
  using PrepareDependents = ClassCascade<base_set_descriptor, kPub, 11, true, int, Obj, Obj, Obj, int*>;
  using AfterTransfer = ClassCascade<base_set_descriptor, kPub, 13, false, int, Obj, Obj, Obj>;
  // Both halves of each pair are replaced: the own part alone would not be enough, as the
  // inherited dispatcher walks from the base class and would pass over it.
  base_set_public_block[10] = slot_word(PrepareDependents::run);
  base_set_public_block[11] = slot_word(OM_set_prepare_dependents);
  base_set_public_block[12] = slot_word(AfterTransfer::run);
  base_set_public_block[13] = slot_word(OM_set_after_transfer);
  base_set_public_block[OM_set_sizeof_slot] = slot_word(OM_set_sizeof);
  base_set_public_block[OM_set_lookup_slot] = slot_word(OM_set_lookup);
  base_set_public_block[OM_set_contains_slot] = slot_word(OM_set_contains);
  base_set_public_block[OM_set_insert_slot] = slot_word(OM_set_insert);
  base_set_public_block[OM_set_remove_slot] = slot_word(OM_set_remove);
  base_set_public_block[OM_set_remove_all_slot] = slot_word(OM_set_remove_all);
  base_set_public_block[OM_set_apply_to_all_slot] = slot_word(OM_set_apply_to_all);
  base_set_public_block[OM_set_flatten_slot] = slot_word(OM_set_flatten);
  base_set_public_block[OM_set_next_member_slot] = slot_word(OM_set_next_member);
  base_set_public_block[OM_set_create_iterator_slot] = slot_word(OM_set_create_iterator);
}

// OM_2hash_set's descriptors: the set methods in the slots from 117, and its own check.
void* set_public_block[kSetPublicWords];
void* set_protected_block[kProtectedWords];
void* set_private_block[kPrivateWords];
void* set_init_block[kInitWords];

// Serves as the starting class for this set's own cascades, as base_descriptor does for the base
// class.
OM_public_class_descriptor_s* set_descriptor() {
  return reinterpret_cast<OM_public_class_descriptor_s*>(set_public_block);
}

int check_2hash_set(Obj set, OM_check_control_s* control) {
  return OM_2hash_set_check((OM_set_s*)set, control);
}
// Fits the set's method to slot 38, whose default ignores the attribute id and answers 0.
intptr_t reference_replaced(Obj set, int attribute_id) {
  return OM_2hash_set_reference_replaced((OM_set_s*)set, attribute_id);
}
// Hashes stored in a file, or before a copy, may belong to another run or to other objects.
int rehash_members(Obj set) {
  OM_2hash_set_rehash_members((OM_set_s*)set);
  return 0;
}
// A deleted or unloaded set lets go of its members and its tables.
int remove_all_members(Obj set) {
  OM_2hash_set_remove_all((OM_set_s*)set);
  return 0;
}

}  // namespace

// OM_set's table must be complete before this runs, since this class takes its inherited slots
// from there. The transfer pairs in slots 10 to 13 are not written here for that reason.
void OM_2hash_set__init_class(void) {
  if (set_public_block[0] != nullptr) {
    OM_set_class_descriptor(OM_2hash_set_c, set_descriptor());
    return;
  }
  OM_init_class_descriptor(OM_2hash_set_c, OM_set_c, kSetPublicWords * kWord, set_public_block,
                           kProtectedWords * kWord, set_protected_block, kPrivateWords * kWord,
                           set_private_block, kInitWords * kWord, set_init_block, 0, nullptr);
  using Check = ClassCascade<set_descriptor, kPub, 49, false, int, Obj, OM_check_control_s*>;
  // The private dispatchers walk from this class, so that its own parts run with those above.
  using PostRead = ClassCascade<set_descriptor, kPriv, 3, false, int, Obj>;
  using DeleteOwn = ClassCascade<set_descriptor, kPriv, 5, true, int, Obj>;
  using Unload = ClassCascade<set_descriptor, kPriv, 7, true, int, Obj>;
  using PostCopy = ClassCascade<set_descriptor, kPriv, 11, false, int, Obj>;
  // Reading and copying share one own part, and so do deleting and unloading. Private slots 8, 9,
  // 13 and 14 are left alone, so this class adds nothing to those cascades.
  set_private_block[2] = slot_word(PostRead::run);
  set_private_block[3] = slot_word(rehash_members);
  set_private_block[4] = slot_word(DeleteOwn::run);
  set_private_block[5] = slot_word(remove_all_members);
  set_private_block[6] = slot_word(Unload::run);
  set_private_block[7] = slot_word(remove_all_members);
  set_private_block[10] = slot_word(PostCopy::run);
  set_private_block[11] = slot_word(rehash_members);
  set_public_block[38] = slot_word(reference_replaced);
  set_public_block[48] = slot_word(Check::run);
  set_public_block[49] = slot_word(check_2hash_set);
  // Size and flatten use the same functions as the parent's table; the other set slots get the
  // two-hash versions.
  set_public_block[OM_set_sizeof_slot] = slot_word(OM_set_sizeof);
  set_public_block[OM_set_lookup_slot] = slot_word(OM_2hash_set_lookup);
  set_public_block[OM_set_contains_slot] = slot_word(OM_2hash_set_contains);
  set_public_block[OM_set_insert_slot] = slot_word(OM_2hash_set_insert);
  set_public_block[OM_set_remove_slot] = slot_word(OM_2hash_set_remove);
  set_public_block[OM_set_remove_all_slot] = slot_word(OM_2hash_set_remove_all);
  set_public_block[OM_set_apply_to_all_slot] = slot_word(OM_2hash_set_apply_to_all);
  set_public_block[OM_set_flatten_slot] = slot_word(OM_set_flatten);
  set_public_block[OM_set_next_member_slot] = slot_word(OM_2hash_set_next_member);
  set_public_block[OM_set_create_iterator_slot] = slot_word(OM_2hash_set_create_iterator);
}

void OM_set__init_class(void) { init_set_class(); }

// Gives a table pointer to existing objects that were made before their classes had tables. It
// should run after the classes concerned have registered their descriptors, because each object
// receives what its class holds at that moment.
void OM__give_meta_objects_descriptors(void) {
  OM_object_iterator_s it;
  OM__init_object_iterator(&it, 0, 0);
  for (OM_object_s* o = OM__next_object_iterator(&it); o != nullptr; o = OM__next_object_iterator(&it)) {
    // Entries without a positive class id or a live class are skipped first, so the subclass test
    // sees only real classes.
    if (o->isa <= 0 || OM__live_class(o->isa) == nullptr) continue;
    if (!OM_is_subclass(o->isa, OM_methodic_object_c)) continue;
    // The tombstone is locked against writes as soon as it is made, before any class has
    // method tables: its descriptor is the one write it still takes.
    const bool locked = OM_is_object_locked(o);
    // The lock is put back only where it was found, so objects that were writable before stay
    // writable.
    if (locked) OM_unlock_object(o);
    OM__set_object_descriptor(o);
    if (locked) OM_lock_object(o);
  }
}

// ---- Calls of the private cascading methods ----

namespace {

// Calls a dispatcher in the private block, which then runs the parts of the classes it walks. The
// slot number is not checked against the block's size, and the dispatcher's int result is dropped.
void call_private(void* object, int slot) {
  const OM_method_descriptor_s* d = ((const OM_methodic_object_s*)object)->om_method_descriptor;
  if (d == nullptr || d->private_descriptor == nullptr)
    ERROR_internal(ERROR_line, "%s &%p has a NULL class descriptor", class_name_of(object), object);
  using Fn = int (*)(void*);
  slot_as<Fn>(d->private_descriptor->methods[slot - OM_descriptor_block_first_slot])(object);
}

}  // namespace

OM_function_fn_t OM__public_slot(const void* object, int slot) { return slot_of(object, slot); }
const char* OM__class_name_of_object(const void* object) { return class_name_of(object); }

void OM__call_post_read_methods(void* object) { call_private(object, OM_private_post_read_slot); }
void OM__call_delete_methods(void* object) { call_private(object, OM_private_delete_slot); }
void OM__call_unload_methods(void* object) { call_private(object, OM_private_unload_slot); }
void OM__call_pre_delete_methods(void* object) { call_private(object, OM_private_pre_delete_slot); }
void OM__call_post_copy_methods(void* object) { call_private(object, OM_private_post_copy_slot); }

// Compares the object's table with the one its class holds now, and reports the first mismatch
// found before printing the descriptors. If the class itself has none, the state of the object's
// own pointer is not reported separately.
void OM_print_method_descriptors(void* destination, OM_print_fn_t print, void* object) {
  const auto* o = (const OM_methodic_object_s*)object;
  const char* name = class_name_of(object);
  OM_public_class_descriptor_s* class_descriptor = OM_ask_class_descriptor(o->isa);
  if (class_descriptor == nullptr) {
    print(destination, "ERROR: Class %s has a NULL class descriptor", name);
  } else if (o->om_method_descriptor == nullptr) {
    print(destination, "ERROR: %s &%p has a NULL class descriptor", name, object);
  } else if (o->om_method_descriptor != class_descriptor) {
    // Each table records the id of the class it was made for, which is how the message can name
    // where a wrong table came from.
    print(destination, "ERROR: %s &%p has the class descriptor from class %s instead of from %s",
          name, object, OM_ask_class_name((int)o->om_method_descriptor->class_id),
          OM_ask_class_name((int)class_descriptor->class_id));
  }
  OM_print_class_descriptors(destination, print, o->isa, o->om_method_descriptor);
}

// ---- Names ----

namespace {

enum class Kind { null, non_om, om_null, deleted, block_end, sm_copy, invalid, plain, methodic };

// Decided through the heap before the object is read, so a wild pointer is never read.
Kind kind_of(const void* object) {
  if (object == nullptr) return Kind::null;
  // Both tests must fail before the pointer is rejected: one that is not a valid OM pointer may
  // still have a readable header, and is then sorted by its contents.
  if (!OM_valid_pointer(object) && !OM__heap_header_readable(object)) return Kind::non_om;
  const auto* o = (const OM_object_s*)object;
  // The three special class ids are tested before the live-class lookup, which would otherwise
  // lump them together as invalid.
  if (o->isa == OM_null_class_id) return Kind::om_null;
  if (o->isa == OM_not_in_use) return Kind::deleted;
  if (o->isa == OM_end_of_chunk) return Kind::block_end;
  // A copy can carry the class id of a live class, so the flag has to be tested first; otherwise
  // the copy would count as methodic and its methods would be called.
  if ((o->om_flags & OM_copy_flag) != 0) return Kind::sm_copy;
  if (OM__live_class(o->isa) == nullptr) return Kind::invalid;
  return OM_is_subclass(o->isa, OM_methodic_object_c) ? Kind::methodic : Kind::plain;
}

void check_class_of(void* object) {
  if (MACH__checking_level > 0) OM_check_ptr_class(ERROR_line, object, OM_methodic_object_c);
}

// Returns the tag unchanged so that the check can sit inside the call that turns the tag into a
// pointer.
unsigned check_class_of_tag(unsigned tag) {
  if (MACH__checking_level > 0) OM_check_tag_class(ERROR_line, tag, OM_methodic_object_c);
  return tag;
}

// True only for a tag that is in use now. The functions by tag rely on it before they ask for a
// pointer.
bool tag_has_object(unsigned tag) { return tag != NULL_TAG && TAG_allocated_tag(tag); }

}  // namespace

// Works for any pointer value, which suits it to error messages. Every branch returns a newly
// allocated string, fixed texts included, so the caller can release the result the same way in all
// cases.
char* OM_ask_debug_object_name(void* object) {
  switch (kind_of(object)) {
    case Kind::null: return SM_string_copy("<NULL>");
    case Kind::non_om: return SM_sprintf("<Non-OM Object> &%p", object);
    case Kind::om_null: return SM_sprintf("<OM_null> &%p", object);
    case Kind::deleted: return SM_sprintf("<Deleted Object> &%p", object);
    case Kind::block_end: return SM_sprintf("<OM_block_end> &%p", object);
    case Kind::sm_copy: return SM_sprintf("<SM copy of OM object> &%p", object);
    case Kind::invalid:
      return SM_sprintf("<Invalid Class %u> &%p", (unsigned)((OM_object_s*)object)->isa, object);
    case Kind::plain: return SM_sprintf("<%s> &%p", class_name_of(object), object);
    case Kind::methodic: break;
  }
  // Only the methodic kind gets here, so the object has a live class and a table can be expected.
  // The class's own method may build the text differently from the plain form above.
  return slot_as<NewNameFn>(slot_of(object, kDebugObjectName))(object);
}

// Sorts like OM_ask_debug_object_name, but returns fixed or class-owned text that the caller must
// not free.
const char* OM_ask_debug_class_name(void* object) {
  switch (kind_of(object)) {
    case Kind::null: return "NULL";
    case Kind::non_om: return "Non-OM";
    case Kind::om_null: return "OM_null";
    case Kind::deleted: return "Deleted Object";
    case Kind::block_end: return "OM_block_end";
    case Kind::sm_copy: return "SM copy of OM object";
    case Kind::invalid: return "Invalid Class";
    case Kind::plain: return class_name_of(object);
    case Kind::methodic: break;
  }
  return slot_as<NameFn>(slot_of(object, kDebugClassName))(object);
}

// Gives an empty allocated string for everything that is not a live methodic object, so the caller
// cannot tell such a value from an object without a name.
char* OM_ask_user_object_name(void* object) {
  if (kind_of(object) != Kind::methodic) return SM_string_copy("");
  check_class_of(object);
  return slot_as<NewNameFn>(slot_of(object, kUserObjectName))(object);
}

char* OM_ask_user_class_name(void* object) {
  if (kind_of(object) != Kind::methodic) return SM_string_copy(nat110("Invalid Object"));
  check_class_of(object);
  return slot_as<NewNameFn>(slot_of(object, kUserClassName))(object);
}

// Checks the kind, then leaves the naming to slot 86. Unlike the asking functions it raises an
// error for each unsuitable object; plain objects, which have no method table, fall under the
// default case.
int OM_set_user_object_name(void* object, const char* name) {
  switch (kind_of(object)) {
    case Kind::null:
      ERROR_raise(ERROR_line, OM__code_name_on_null, "Attempt made to set name on NULL object");
    case Kind::non_om:
      ERROR_raise(ERROR_line, OM__code_bad_object, "Attempt made to set name on non-OM object");
    case Kind::om_null:
      ERROR_raise(ERROR_line, OM__code_bad_object, "Attempt made to set name on OM_null object");
    case Kind::methodic: break;
    default:
      ERROR_raise(ERROR_line, OM__code_name_on_dead,
                  "Attempt made to set name on deleted/invalid object");
  }
  check_class_of(object);
  const int r = slot_as<SetNameFn>(slot_of(object, kSetUserName))(object, name);
  if (r != 0) {
    char* user_class = OM_ask_user_class_name(object);
    // The class name is copied to the stack and released before the error is raised, because
    // control does not come back here afterwards. Names longer than 127 characters are cut.
    char text[128];
    std::snprintf(text, sizeof text, "%s", user_class);
    SM_free(user_class);
    ERROR_raise(ERROR_line, r, "Failure trying to set name on %s", text);
  }
  return 0;
}

// Handles the two tags without an object first, then passes the pointer on. The object can still
// turn out to be of any kind, which the pointer version sorts out.
char* OM_ask_debug_object_name_of_tag(unsigned tag) {
  if (tag == NULL_TAG) return SM_string_copy("<NULL_TAG>");
  if (!tag_has_object(tag)) return SM_sprintf("<Deleted Tag> [%u]", tag);
  return OM_ask_debug_object_name(TAG_ask_pointer_of_tag(check_class_of_tag(tag)));
}

const char* OM_ask_debug_class_name_of_tag(unsigned tag) {
  if (tag == NULL_TAG) return "NULL_TAG";
  if (!tag_has_object(tag)) return "Deleted Tag";
  return OM_ask_debug_class_name(TAG_ask_pointer_of_tag(check_class_of_tag(tag)));
}

// A null tag gives an empty name, but a tag no longer in use gives a visible text, so the result
// is not always a name the user chose.
char* OM_ask_user_object_name_of_tag(unsigned tag) {
  if (tag == NULL_TAG) return SM_string_copy("");
  if (!tag_has_object(tag)) return SM_string_copy("Deleted Tag");
  return OM_ask_user_object_name(TAG_ask_pointer_of_tag(check_class_of_tag(tag)));
}

char* OM_ask_user_class_name_of_tag(unsigned tag) {
  if (tag == NULL_TAG) return SM_string_copy(nat110("NULL"));
  if (!tag_has_object(tag)) return SM_string_copy(nat110("Deleted Entity"));
  return OM_ask_user_class_name(TAG_ask_pointer_of_tag(check_class_of_tag(tag)));
}

// The tag is tested in two steps so that a null tag and a deleted object raise different codes. A
// failure in the naming itself is raised by the pointer version.
int OM_set_user_object_name_of_tag(unsigned tag, const char* name) {
  if (tag == NULL_TAG)
    ERROR_raise(ERROR_line, OM__code_bad_object, "Attempt made to set name on NULL tag");
  if (!tag_has_object(tag))
    ERROR_raise(ERROR_line, OM__code_name_on_dead, "Attempt made to set name on deleted object");
  return OM_set_user_object_name(TAG_ask_pointer_of_tag(check_class_of_tag(tag)), name);
}
