// The automatic sets OM_tag_auto_set and OM_auto_set: their registries, the tag-event callback of
// each class that keeps the registered sets up to date, and the methods of OM_auto_set, which
// holds its members as links and answers by tags.

#include "kelp/om/maps/om_auto_set.h"

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/maps/om_tag_set_class.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"

namespace {

using kelp::om::ClassCascade;
using kelp::om::slot_as;
using kelp::om::slot_word;
using Obj = void*;

constexpr unsigned kPriv = OM_private_descriptor_word;
constexpr unsigned kPub = OM_public_descriptor_word;
constexpr int kRegisterSlot = 27, kUnregisterSlot = 28;

bool checking() { return MACH__checking_level > 0; }

// ---- Registries ----

// One per class. The set is an object of the world it was made in and goes with that world; the
// callback stays registered with the tag manager for as long as its table lasts, which is the
// storage manager's run.
struct Registry {
  OM_set_s* set = nullptr;
  OM_world_s* world = nullptr;
  int callback = -1;
  SM__Hold hold;
};
Registry tag_auto_registry, auto_registry;

void forget_set(Registry& r) {
  r.set = nullptr;
  r.world = nullptr;
}

Registry& running(Registry& r) {
  if (r.hold.lapsed()) {
    forget_set(r);
    // A table that outlived the run would otherwise call this class twice from now on.
    if (r.callback != -1) TAG_unregister_event_cb(r.callback);
    r.callback = -1;
    r.hold.drop();
  }
  return r;
}

Registry& registry_of(int class_id) {
  if (class_id == OM_tag_auto_set_c && class_id > 0) return running(tag_auto_registry);
  if (class_id == OM_auto_set_c && class_id > 0) return running(auto_registry);
  ERROR_internal(ERROR_line, "Class %d has no registry of automatic sets", class_id);
}

// The registry's set, or NULL when there is none in the running world.
OM_set_s* registered_set(Registry& r) {
  if (r.set == nullptr) return nullptr;
  if (r.world != OM_ask_world()) {
    forget_set(r);
    return nullptr;
  }
  return r.set;
}

void on_event(Registry& r, int event, unsigned tag, bool (*remove)(Obj, unsigned),
              bool (*insert)(Obj, unsigned)) {
  if (event != TAG_EVENT_DELETED && event != TAG_EVENT_BEFORE_REPLACE &&
      event != TAG_EVENT_AFTER_REPLACE)
    return;
  if (event != TAG_EVENT_AFTER_REPLACE && TAG_ask_pointer_of_tag(tag) == nullptr) return;
  OM_set_s* all = registered_set(running(r));
  if (all == nullptr) return;
  OM_set_iterator_s* it = OM_create_set_iterator(all);
  try {
    for (OM_object_s* a_set = OM_next_member_of_set(it); a_set != nullptr;
         a_set = OM_next_member_of_set(it)) {
      const bool pending = OM_ask_logical(a_set, ATT_replace_pendi__OM_BASIC7452);
      if (event == TAG_EVENT_AFTER_REPLACE) {
        if (!pending) continue;
        if (TAG_ask_pointer_of_tag(tag) != nullptr) insert(a_set, tag);
        OM_set_logical(a_set, ATT_replace_pendi__OM_BASIC7452, false);
        continue;
      }
      if (checking() && pending) ERROR_assertion_failed(ERROR_line, "!a_set->replace_pending");
      if (remove(a_set, tag) && event == TAG_EVENT_BEFORE_REPLACE)
        OM_set_logical(a_set, ATT_replace_pendi__OM_BASIC7452, true);
    }
  } catch (...) {
    OM_delete_set_iterator(it);
    throw;
  }
  OM_delete_set_iterator(it);
}

void register_set(Registry& r, Obj set, void (*callback)(TAG_event_t, unsigned, void*)) {
  if (registered_set(r) == nullptr) {
    UNDO_save_bytes(&r.set, (int)sizeof r.set);
    OM_root_object_s* root = OM_create_root_object(nullptr, nullptr);
    OM_set_s* made = OM_create_set(root);
    OM_set_file_head(made, made);
    r.set = made;
    r.world = OM_ask_world();
    r.hold.take();
  }
  if (r.callback == -1) {
    r.callback = TAG_register_event_cb(callback, nullptr);
    r.hold.take();
  }
  OM_insert_into_set(r.set, (OM_object_s*)set);
}

void unregister_set(Registry& r, Obj set) {
  if (OM_set_s* all = registered_set(running(r))) OM_delete_from_set(all, (OM_object_s*)set);
}

// The registry, the event callback and the private methods of one class, which takes a tag out
// with Remove and puts it back with Insert.
template <Registry& R, bool (*Remove)(Obj, unsigned), bool (*Insert)(Obj, unsigned)>
struct Automatic {
  static void event(TAG_event_t e, unsigned tag, void*) { on_event(R, e, tag, Remove, Insert); }
  static int enter(Obj s) {
    register_set(running(R), s, event);
    return 0;
  }
  static int leave(Obj s) {
    unregister_set(R, s);
    return 0;
  }
};

// ---- OM_tag_auto_set ----

bool tag_set_remove(Obj s, unsigned tag) {
  return slot_as<bool (*)(Obj, unsigned)>(OM__public_slot(s, OM_tag_set_remove_tag_slot))(s, tag);
}
bool tag_set_insert(Obj s, unsigned tag) {
  return slot_as<bool (*)(Obj, unsigned)>(OM__public_slot(s, OM_tag_set_insert_tag_slot))(s, tag);
}

using TagAuto = Automatic<tag_auto_registry, tag_set_remove, tag_set_insert>;

void init_tag_auto_set(Obj s, const void* near_object, int initial_size) {
  // The tag set's own initialiser, then the registration.
  const OM_class_descriptor_block_s* init = OM_ask_class_descriptor(OM_tag_set_c)->init_descriptor;
  slot_as<void (*)(Obj, const void*, int)>(init->methods[0])(s, near_object, initial_size);
  OM_set_logical(s, ATT_replace_pendi__OM_BASIC7452, false);
  TagAuto::enter(s);
}
OM_set_s* create_tag_auto_set(const void* near_object, int initial_size) {
  auto* s = (OM_set_s*)OM_create_object(OM_tag_auto_set_c);
  init_tag_auto_set(s, near_object, initial_size);
  return s;
}

// ---- OM_auto_set ----

int links() { return ATT_links__OM_BASIC5537; }

OM_object_s* object_of(unsigned tag) {
  if (checking()) OM_check_tag_class(ERROR_line, tag, OM_object_c);
  return tag != 0 ? (OM_object_s*)TAG_ask_pointer_of_tag(tag) : nullptr;
}

bool auto_insert(Obj s, unsigned tag) { return OM_add_link(s, links(), object_of(tag)); }
bool auto_is_member(Obj s, unsigned tag) {
  OM_object_s* o = object_of(tag);
  return o != nullptr && OM_has_link(s, links(), o);
}
bool auto_delete(Obj s, unsigned tag) {
  OM_object_s* o = object_of(tag);
  return o != nullptr && OM_remove_link(s, links(), o);
}
int auto_flatten(Obj s, int* n, unsigned** tags) {
  OM_object_s** members = nullptr;
  const int count = OM_ask_links(s, links(), &members);
  unsigned* out = nullptr;
  if (count > 0) {
    try {
      out = (unsigned*)SM_alloc((size_t)count * sizeof(unsigned));
      for (int i = 0; i < count; ++i) out[i] = OM_ask_object_tag(members[i]);
    } catch (...) {
      SM_free(out);
      SM_free(members);
      throw;
    }
  }
  SM_free(members);
  if (n != nullptr) *n = count;
  if (tags != nullptr)
    *tags = out;
  else
    SM_free(out);
  return count;
}
int auto_sizeof(Obj s) { return OM_ask_link_count(s, links()); }
int auto_delete_all(Obj s) {
  OM_remove_all_links(s, links());
  return 0;
}

// The tag events reach an OM_auto_set as well when the object behind a member's tag is a stub:
// the member unloaded (after-replace: the tag names the new stub) or read again (before-replace:
// the tag still names its stub). The set holds such a member as a link to the stub with the
// stub's reference on its slot: the store rule of a link set refuses a stub, and a link dropped
// at the before-replace of a read could take the stub's last reference, and the stub with it,
// while the reader is replacing it. The stub's resolution then puts the object read in its place.
bool auto_event_remove(Obj s, unsigned tag) {
  OM_object_s* o = object_of(tag);
  if (OM_is_stub(o)) return false;
  return auto_delete(s, tag);
}
bool auto_event_insert(Obj s, unsigned tag) {
  OM_object_s* o = object_of(tag);
  if (OM_is_stub(o)) return OM__add_stub_link(s, links(), (OM_stub_s*)o);
  return auto_insert(s, tag);
}

using Auto = Automatic<auto_registry, auto_event_remove, auto_event_insert>;

// How a reference in an attribute is treated: the links are a link set, as the inherited answer
// has it; every other attribute keeps the answer of the classes above.
int auto_reference_kind(Obj, Obj, int attribute_id, Obj, int* kind) {
  if (attribute_id != 0 && attribute_id == links()) {
    if (kind != nullptr) *kind = 2;
    return 2;
  }
  return kind != nullptr ? *kind : 0;
}

void init_auto_set(Obj s, const void* near_object, int) {
  Auto::enter(s);
  OM_set_logical(s, ATT_replace_pendi__OM_BASIC7452, false);
  OM_init_storable_object((OM_storable_object_s*)s, near_object);
}
OM_auto_set_s* create_auto_set(const void* near_object) {
  auto* s = (OM_auto_set_s*)OM_create_object(OM_auto_set_c);
  init_auto_set(s, near_object, 0);
  return s;
}

const void* checked(const void* set) {
  if (set == nullptr) ERROR_internal(ERROR_line, "No automatic set");
  return set;
}

template <class Fn>
Fn public_method(const void* set, int slot) {
  return slot_as<Fn>(OM__public_slot(checked(set), slot));
}

// ---- Descriptors ----

struct TagAutoBlocks {
  void* pub[133];
  void* prot[14];
  void* priv[29];
  void* init[3];
  void* creator[3];
};
struct AutoBlocks {
  void* pub[122];
  void* prot[14];
  void* priv[29];
  void* init[3];
  void* creator[3];
};
TagAutoBlocks tag_auto_blocks;
AutoBlocks auto_blocks;

}  // namespace

void OM_tag_auto_set__init_class(void) {
  // A new world has no registries yet.
  forget_set(tag_auto_registry);
  auto& B = tag_auto_blocks;
  if (!om_map::build_class<tag_auto_blocks>(OM_tag_auto_set_c, OM_tag_set_c)) return;
  using DeleteOwn = ClassCascade<om_map::start<tag_auto_blocks>, kPriv, 5, true, int, Obj>;
  using UnloadOwn = ClassCascade<om_map::start<tag_auto_blocks>, kPriv, 7, true, int, Obj>;
  B.priv[4] = slot_word(DeleteOwn::run);
  B.priv[5] = slot_word(TagAuto::leave);
  // An unloaded set is gone as much as a deleted one: the registry must not keep it.
  B.priv[6] = slot_word(UnloadOwn::run);
  B.priv[7] = slot_word(TagAuto::leave);
  B.priv[kRegisterSlot] = slot_word(TagAuto::enter);
  B.priv[kUnregisterSlot] = slot_word(TagAuto::leave);
  B.init[2] = slot_word(init_tag_auto_set);
  B.creator[2] = slot_word(create_tag_auto_set);
}

void OM_auto_set__init_class(void) {
  forget_set(auto_registry);
  auto& B = auto_blocks;
  if (!om_map::build_class<auto_blocks>(OM_auto_set_c, OM_storable_object_c)) return;
  using Kind = ClassCascade<om_map::start<auto_blocks>, kPub, 67, false, int, Obj, Obj, int, Obj, int*>;
  using PostRead = ClassCascade<om_map::start<auto_blocks>, kPriv, 3, false, int, Obj>;
  using DeleteOwn = ClassCascade<om_map::start<auto_blocks>, kPriv, 5, true, int, Obj>;
  using UnloadOwn = ClassCascade<om_map::start<auto_blocks>, kPriv, 7, true, int, Obj>;
  using PreDelete = ClassCascade<om_map::start<auto_blocks>, kPriv, 9, true, int, Obj>;
  B.pub[66] = slot_word(Kind::run);
  B.pub[67] = slot_word(auto_reference_kind);
  B.pub[OM_auto_set_insert_slot] = slot_word(auto_insert);
  B.pub[OM_auto_set_is_member_slot] = slot_word(auto_is_member);
  B.pub[OM_auto_set_delete_slot] = slot_word(auto_delete);
  B.pub[OM_auto_set_flatten_slot] = slot_word(auto_flatten);
  B.pub[OM_auto_set_sizeof_slot] = slot_word(auto_sizeof);
  B.pub[OM_auto_set_delete_all_slot] = slot_word(auto_delete_all);
  B.priv[2] = slot_word(PostRead::run);
  B.priv[3] = slot_word(Auto::enter);
  B.priv[4] = slot_word(DeleteOwn::run);
  B.priv[5] = slot_word(Auto::leave);
  B.priv[6] = slot_word(UnloadOwn::run);
  B.priv[7] = slot_word(Auto::leave);
  B.priv[8] = slot_word(PreDelete::run);
  B.priv[9] = slot_word(Auto::leave);
  B.priv[kRegisterSlot] = slot_word(Auto::enter);
  B.priv[kUnregisterSlot] = slot_word(Auto::leave);
  B.init[2] = slot_word(init_auto_set);
  B.creator[2] = slot_word(create_auto_set);
}

OM_auto_set_s* OM_create_auto_set(const void* near_object) {
  const OM_class_descriptor_block_s* creator = OM_ask_class_descriptor(OM_auto_set_c)->creator_descriptor;
  return slot_as<OM_auto_set_s* (*)(const void*)>(creator->methods[0])(near_object);
}

bool OM_insert_into_auto_set(OM_auto_set_s* set, unsigned tag) {
  return public_method<bool (*)(Obj, unsigned)>(set, OM_auto_set_insert_slot)(set, tag);
}
bool OM_is_member_of_auto_set(OM_auto_set_s* set, unsigned tag) {
  return public_method<bool (*)(Obj, unsigned)>(set, OM_auto_set_is_member_slot)(set, tag);
}
bool OM_delete_from_auto_set(OM_auto_set_s* set, unsigned tag) {
  return public_method<bool (*)(Obj, unsigned)>(set, OM_auto_set_delete_slot)(set, tag);
}
int OM_flatten_auto_set(OM_auto_set_s* set, int* n, unsigned** tags) {
  return public_method<int (*)(Obj, int*, unsigned**)>(set, OM_auto_set_flatten_slot)(set, n, tags);
}
int OM_sizeof_auto_set(OM_auto_set_s* set) {
  return public_method<int (*)(Obj)>(set, OM_auto_set_sizeof_slot)(set);
}
void OM_delete_all_from_auto_set(OM_auto_set_s* set) {
  public_method<int (*)(Obj)>(set, OM_auto_set_delete_all_slot)(set);
}

namespace {
struct ForAll {
  bool (*fn)(unsigned, void*);
  void* data;
};
bool call_with_tag(OM_object_s* member, void* data) {
  const auto* f = (const ForAll*)data;
  return f->fn(OM_ask_object_tag(member), f->data);
}
}  // namespace

bool OM_for_all_in_auto_set(OM_auto_set_s* set, bool (*fn)(unsigned tag, void* data), void* data) {
  ForAll f{fn, data};
  checked(set);
  return OM_for_all_links(set, links(), call_with_tag, &f);
}

unsigned OM_next_member_of_auto_set(OM_auto_set_s* set, unsigned previous) {
  checked(set);
  OM_object_s* from = previous != 0 ? object_of(previous) : nullptr;
  // A walk that lost its object would otherwise start again from the first member, for ever.
  if (previous != 0 && from == nullptr)
    ERROR_internal(ERROR_line, "tag %u has no object in auto set &%p", previous, (void*)set);
  OM_object_s* next = OM_next_link(set, links(), from);
  return next != nullptr ? OM_ask_object_tag(next) : 0;
}

OM_set_s* OM__create_tag_auto_set_object(const void* near_object) {
  return create_tag_auto_set(near_object, 0);
}

OM_set_s* OM__ask_auto_set_registry(int class_id) { return registered_set(registry_of(class_id)); }
int OM__ask_auto_set_event_cb(int class_id) { return registry_of(class_id).callback; }
