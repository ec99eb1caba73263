// Classes and attributes: the world's dictionary (class index and table, attribute index and
// table), lookups by name and id, the superclass bit vectors behind OM_is_subclass, creation,
// inheritance and renaming, and the storable and tagged initialisers.

#include <climits>
#include <cstring>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_compare.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"
#include "kelp/undo/undo.h"

namespace {

// The indexes grow in steps, so OM__replace_array does not copy them for each new id. A first
// class index has 64 entries: ids 1 to 63 fit, and id 64 makes it 128 long. The attribute indexes
// step by 256.
constexpr int kClassIndexGrowth = 64;
constexpr int kAttributeIndexGrowth = 256;
constexpr int kVectorTableGrowth = 32;
// Class ids are held in an object's 16-bit isa.
constexpr int kMaxClasses = INT16_MAX + 1;

// By the convention of this code an object is logged before its fields are written, so that an
// undo can bring back the old contents. A new write to an object that already exists needs this
// call in front of it.
void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// For code that cannot go on without a world: it raises instead of returning null, so callers use
// the result unchecked. The lookups call OM_ask_world themselves and answer "not found" when there
// is no world.
OM_world_s* the_world() {
  OM_world_s* w = OM_ask_world();
  if (w == nullptr) ERROR_internal(ERROR_line, "The object manager has no world");
  return w;
}

// Gives the string's own storage, not a copy, so the result lives no longer than the string. The
// "?" for a null or empty string keeps null out of messages and table lookups.
const char* chars(const OM_string_s* s) {
  return s != nullptr && s->number_of_elements > 0 ? s->values : "?";
}

// The record of a current class id, null for an empty slot or an id outside the table.
OM_class_s* current_record(int class_id) { return OM__live_class(class_id); }

// The record of any class id; classes of old schemas are the converter's.
OM_class_s* class_record(int class_id) {
  // The converter is asked whether it knows the id before it is asked for the record, so an
  // unknown negative id ends as null here.
  if (class_id < 0) return CONV_valid_class_id(class_id) ? CONV_ask_class_p(class_id) : nullptr;
  return current_record(class_id);
}

// The format must take exactly one int, the class id. Being noreturn, it lets callers use the
// record after their null test without a further branch.
[[noreturn]] void raise_invalid_class(const char* format, int class_id) {
  ERROR_raise(ERROR_line, OM__code_bad_class_id, format, class_id);
}

// Turns an id into a record that is not null, or raises with the caller's text. It takes current
// ids and the negative ids of old schemas alike, so a caller that handles current classes alone
// has to test the sign itself.
OM_class_s* valid_class(int class_id, const char* format) {
  OM_class_s* klass = OM_valid_class_id(class_id) ? class_record(class_id) : nullptr;
  if (klass == nullptr) raise_invalid_class(format, class_id);
  return klass;
}

// Follows the first link only. That is enough because OM_inherit refuses a class that already has
// a superclass link.
OM_class_s* superclass_of(const OM_class_s* klass) {
  const OM_class_link_s* link = klass->superclass_links;
  return link != nullptr ? link->superclass : nullptr;
}

// Superclass links come from files: a walk longer than the class count is a loop.
void check_depth(int depth, const OM_class_s* klass) {
  // A path without a loop cannot pass more classes than exist. With 91 classes, depth 92 still
  // passes and depth 93 raises.
  if (depth > OM_number_of_classes + 1)
    ERROR_internal(ERROR_line, "Superclass links of class %s form a loop", OM__class_name(klass));
}

// The member pointer picks the table of the world, so one function serves the class table and the
// attribute table and raises the same way for both.
OM_2hash_set_s* table(OM_2hash_set_s* OM_world_s::*field, const char* what) {
  OM_2hash_set_s* t = the_world()->*field;
  if (t == nullptr) ERROR_internal(ERROR_line, "The world has no %s", what);
  return t;
}

// ---- New meta objects ----

// A new meta object takes its class's descriptor once more than one schema exists, as objects
// made by OM_create_object do.
void set_descriptor(OM_methodic_object_s* object, int class_id) {
  // Works without a world, without counts and before OM_schema_c has an id: each of these leaves
  // several_schemas false, and the bounds test keeps the read inside the array. With a schema
  // count of 1 the descriptor becomes null, with 2 it becomes the class's own.
  const OM_world_s* w = OM_ask_world();
  const OM_int_vla_s* counts = w != nullptr ? w->object_counts : nullptr;
  const bool several_schemas = counts != nullptr && OM_schema_c > 0 &&
                               OM_schema_c < counts->number_of_elements &&
                               counts->values[OM_schema_c] > 1;
  const OM_class_s* klass = current_record(class_id);
  log(object);
  object->om_method_descriptor =
      several_schemas && klass != nullptr ? (OM_method_descriptor_s*)klass->class_descriptor
                                          : nullptr;
}

// A block for a new meta object of the class: the laid-out size, or the record's own size
// while the meta classes are being made.
OM_object_s* new_meta_object(int class_id, size_t record_size) {
  // Works before the class has a record or a size: record_size then stands in for the laid-out
  // size. Counting the instance and setting the descriptor are left to the callers.
  const OM_class_s* klass = current_record(class_id);
  const int size = klass != nullptr && klass->size > 0 ? klass->size : (int)record_size;
  // A smaller block would let the initialisers write their fields past its end.
  if ((size_t)size < record_size)
    ERROR_internal(ERROR_line, "Class %s has instance size %d below its record's %zu",
                   OM__class_name(klass), size, record_size);
  auto* object = (OM_object_s*)OM__alloc_in_main_area(size);
  // Clears what follows the object header and leaves the header as the allocator gave it, except
  // for isa, which is set next. The cast to 16 bits fits because OM__allocate_class_id gives out
  // no id above 32767.
  std::memset((char*)object + sizeof(OM_object_s), 0, (size_t)size - sizeof(OM_object_s));
  object->isa = (int16_t)class_id;
  return object;
}

// ---- Superclass bit vectors ----
//
// Two tables indexed by class id in the persistent area: the vector of superclass ids of each
// class, and the class count when it was built (0: not built). A vector is a cache: freeing it
// is always safe, the next question builds it again.

struct Vectors {
  // An entry of vectors and the entry of counts at the same index are set together and cleared
  // together: a null vector goes with count 0. Both tables have length entries.
  uint32_t** vectors = nullptr;
  int* counts = nullptr;
  int length = 0;
};
// This is plain process state, outside the logged objects, so an undo does not restore it by
// itself. build_vector registers a handler for that, and sv_hold tells whether the storage manager
// that owns the tables is still the running one.
Vectors sv;
SM__Hold sv_hold;

// Has to run before sv is read or written, or a function could follow pointers into a storage
// manager that is gone.
void sv_current() {
  // The tables went with a storage manager that has stopped.
  if (sv_hold.lapsed()) {
    // The pointers are dropped without SM_free, because their memory went with the storage manager
    // that gave it.
    sv = Vectors{};
    sv_hold.drop();
  }
}

// Makes both tables at least n long and keeps what they hold. Lengths are multiples of 32: from
// empty, n = 91 gives 96, and growing that for n = 97 gives 128. The tables do not shrink here.
void sv_grow(int n) {
  sv_current();
  if (n <= sv.length) return;
  int64_t length = sv.length;
  while (length < n) length += kVectorTableGrowth;
  auto* vectors = (uint32_t**)SM_calloc_persistent((size_t)length, sizeof(uint32_t*));
  int* counts = nullptr;
  // Both new tables exist before sv is touched. If the second allocation raises, the first is
  // given back and the old tables stay in use unchanged.
  try {
    counts = (int*)SM_calloc_persistent((size_t)length, sizeof(int));
  } catch (...) {
    SM_free(vectors);
    throw;
  }
  // Only the arrays of pointers and counts are copied and freed. The vectors themselves move over
  // by pointer and stay valid.
  if (sv.length > 0) {
    std::memcpy(vectors, sv.vectors, sizeof(uint32_t*) * (size_t)sv.length);
    std::memcpy(counts, sv.counts, sizeof(int) * (size_t)sv.length);
    SM_free(sv.vectors);
    SM_free(sv.counts);
  }
  sv.vectors = vectors;
  sv.counts = counts;
  sv.length = (int)length;
  // Ties the tables to the storage manager now running, which sv_current checks later.
  sv_hold.take();
}

// Ids outside the tables and classes without a vector are ignored, so callers may pass any id,
// including the negative ones of old schemas.
void sv_free(int class_id) {
  sv_current();
  if (class_id < 0 || class_id >= sv.length || sv.vectors[class_id] == nullptr) return;
  SM_free(sv.vectors[class_id]);
  sv.vectors[class_id] = nullptr;
  sv.counts[class_id] = 0;
}

// The class id itself travels in the data pointer, so there is nothing to free and nothing that
// could go stale before the handler runs.
void undo_vector_build(void* data) { sv_free((int)(intptr_t)data); }

// Sets the bit of the class and, by recursion, those of the classes above it. Class 37 has bit 5
// of word 1, as 37 / 32 = 1 and 37 % 32 = 5.
void set_superclass_bits(uint32_t* bits, int n, const OM_class_s* klass) {
  const int id = klass->id;
  // The vector has room for ids below n. A class outside that range is skipped together with
  // whatever is reached only through it.
  if (id < 0 || id >= n) return;
  uint32_t& word = bits[id / 32];
  const uint32_t bit = 1u << (id % 32);
  // A class already set was reached before: this also ends a loop among the links.
  if ((word & bit) != 0) return;
  word |= bit;
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link)
    if (link->superclass != nullptr) set_superclass_bits(bits, n, link->superclass);
}

// Builds the vector anew from the links as they are now. Ids outside the world's table are
// ignored, so classes of old schemas get no vector and OM_is_subclass walks their links instead.
void build_vector(OM_class_s* klass, int class_id) {
  const int n = OM_number_of_classes;
  if (class_id < 0 || class_id >= n) return;
  sv_grow(n);
  // The old vector goes first. If the allocation below then raises, the class has count 0 and
  // counts as not built, instead of keeping an outdated answer.
  sv_free(class_id);
  // One bit for each class id, rounded up to whole words: 91 classes take (91 + 31) / 32 = 3
  // words. The memory comes cleared, so a bit that is not set means no.
  auto* bits = (uint32_t*)SM_calloc_persistent(((size_t)n + 31) / 32, sizeof(uint32_t));
  // The class's own bit is set before the walk, so links that lead back to the class stop there.
  bits[class_id / 32] |= 1u << (class_id % 32);
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link)
    if (link->superclass != nullptr) set_superclass_bits(bits, n, link->superclass);
  sv.vectors[class_id] = bits;
  sv.counts[class_id] = n;
  // Links made since an undo mark vanish when the mark is rolled back, and a vector built from
  // them would then be wrong. The handler frees it, and the next question builds a new one.
  UNDO_set_handler((void*)(intptr_t)class_id, undo_vector_build, nullptr);
}

// Whether a vector was built for the class or for any class below it.
bool vector_built_below(const OM_class_s* klass, int depth) {
  // The subclasses are searched too because their vectors contain the superclasses of this class.
  // A change above it outdates them as much as its own.
  check_depth(depth, klass);
  sv_current();
  if (klass->id >= 0 && klass->id < sv.length && sv.counts[klass->id] != 0) return true;
  for (const OM_class_link_s* link = klass->subclass_links; link != nullptr;
       link = link->next_subclass_link)
    if (link->subclass != nullptr && vector_built_below(link->subclass, depth + 1)) return true;
  return false;
}

// Covers the same classes as vector_built_below, so what made that function answer true is gone
// afterwards.
void free_vectors_below(const OM_class_s* klass, int depth) {
  check_depth(depth, klass);
  sv_free(klass->id);
  for (const OM_class_link_s* link = klass->subclass_links; link != nullptr;
       link = link->next_subclass_link)
    if (link->subclass != nullptr) free_vectors_below(link->subclass, depth + 1);
}

// ---- The storable initialiser's debug watch ----

bool first_storable_init_done = false;
// Decided once, by the first OM_init_storable_object, and kept until
// OM__reset_first_storable_init. A change of the debug flag in between has no effect.
bool watch_storable_objects = false;

}  // namespace

// ---- Array replacement and ids ----

OM_variable_object_s* OM__replace_array(OM_object_s* holder, OM_variable_object_s** field,
                                        int class_id, int n, OM_object_s* owner) {
  // Gives the holder an array of n elements that starts with the old contents. Class id 0 keeps
  // the class of the old array. The returned array may be a new block, so pointers to the old one
  // must not be used after the call.
  OM_variable_object_s* old = *field;
  if (old != nullptr && class_id == 0) class_id = old->isa;
  if (n < 0) ERROR_internal(ERROR_line, "Bad element count %d for a replaced array", n);
  int fixed = 0, element = 0;
  if (!OM__ask_vla_layout(class_id, &fixed, &element))
    ERROR_internal(ERROR_line, "Class %d is no array class", class_id);
  const bool references = class_id != OM_int_vla_c;
  // An integer array that is long enough stays, even when longer than n: 5 elements with n = 3
  // return the same 5. A reference array is made anew in each case, and with n = 3 it would keep
  // its first 3 elements.
  if (old != nullptr && !references && old->number_of_elements >= n) return old;
  if (MACH__checking_level > 0 && old != nullptr && references &&
      ((OM_reference_vla_s*)old)->reference_vla_owner != owner)
    ERROR_assertion_failed(ERROR_line,
                           "vla == NULL || (vla != NULL && vla->reference_vla_owner == owner)");
  OM_variable_object_s* fresh = OM__create_vla(class_id, n);
  // Copies the shorter of the old and new lengths. The products are taken in 64 bits so that count
  // times element size does not overflow an int.
  const int64_t kept = old == nullptr ? 0 : old->number_of_elements < n ? old->number_of_elements : n;
  char* values = (char*)fresh + fixed;
  if (kept > 0) std::memcpy(values, (const char*)old + fixed, (size_t)(kept * element));
  // The added tail must be zero because its entries are read as empty: a null in the class index
  // is a free slot, a null in the attribute index a deleted name.
  std::memset(values + kept * element, 0, (size_t)(((int64_t)n - kept) * element));
  if (references) ((OM_reference_vla_s*)fresh)->reference_vla_owner = owner;
  log(holder);
  *field = fresh;
  // The old array goes last, when the field already points to the new one. The size handed back is
  // worked out from the capacity, not from number_of_elements.
  if (old != nullptr) {
    log(old);
    OM__free_counted((OM_object_s*)old,
                     (int)((int64_t)fixed + (int64_t)OM__ask_vla_capacity(old) * element));
  }
  return fresh;
}

int OM__allocate_class_id(OM_class_s* klass) {
  // number_of_classes is one above the last id given. Deleting a class empties its slot without
  // lowering this number, so deletion does not make an id available again.
  OM_world_s* w = the_world();
  // Id 0 stands for an invalid class: the first class is 1.
  const int id = w->number_of_classes > 0 ? w->number_of_classes : 1;
  if (id >= kMaxClasses) ERROR_internal(ERROR_line, "No class id is left above %d", id - 1);
  // The bit-vector tables grow first: nothing of the world changes if they cannot. A vector
  // already there belonged to a class whose making an undo mark rolled back without the undo
  // markpoint that would have freed it.
  sv_grow(id + 1);
  sv_free(id);
  // The test is against the array's real length, not a remembered one. With 64 entries, id 64
  // leads to 128. An index that lags far behind the count is made just long enough for the id, and
  // the length stops at the class limit.
  if (w->class_index == nullptr || id >= w->class_index->number_of_elements) {
    const int64_t old_length = w->class_index != nullptr ? w->class_index->number_of_elements : 0;
    int64_t length = old_length + kClassIndexGrowth;
    if (length <= id) length = id + 1;
    if (length > kMaxClasses) length = kMaxClasses;
    // object_counts is replaced before class_index. If the second replacement raises, the counts
    // are longer than the index rather than shorter, and a retry finds them long enough and keeps
    // them.
    OM__replace_array((OM_object_s*)w, (OM_variable_object_s**)&w->object_counts, OM_int_vla_c,
                      (int)length, nullptr);
    OM__replace_array((OM_object_s*)w, (OM_variable_object_s**)&w->class_index, OM_pointer_vla_c,
                      (int)length, (OM_object_s*)w);
  }
  log(w->class_index);
  w->class_index->values[id] = klass;
  log(w);
  w->number_of_classes = id + 1;
  log(klass);
  klass->id = id;
  // Refreshed last, when the slot, the count and the class's id agree. Without it OM_is_subclass
  // and OM_next_class_id would work with the table as it was before.
  OM__refresh_world_mirrors();
  return id;
}

int OM__allocate_attribute_id(OM_attribute_s* attribute) {
  // Attributes of one name share one id across classes. If "x" of one class has id 7, "x" of
  // another class gets 7 as well, and the indexes and the count stay as they are.
  OM_world_s* w = the_world();
  auto* set = (OM_set_s*)table(&OM_world_s::attribute_table, "attribute table");
  // The insertion doubles as the lookup: when it answers with a different attribute, the name is
  // taken and that attribute stays the table's entry for it.
  if (auto* named = (OM_attribute_s*)OM_2hash_set_insert(set, (OM_object_s*)attribute);
      named != nullptr && named != attribute) {
    log(attribute);
    attribute->id = named->id;
    return named->id;
  }
  // Id 0 answers an unknown name: the first attribute id is 1.
  const int id = w->number_of_attribute_ids > 0 ? w->number_of_attribute_ids : 1;
  // The count stored below is id + 1, which has to fit an int.
  if (id == INT_MAX) ERROR_internal(ERROR_line, "No attribute id is left");
  // The name index and the level index are both indexed by attribute id, so both must cover the
  // new id before it is given out.
  if (w->attribute_index == nullptr || id >= w->attribute_index->number_of_elements ||
      w->level_index == nullptr || id >= w->level_index->number_of_elements) {
    const int64_t old_length =
        w->attribute_index != nullptr ? w->attribute_index->number_of_elements : 0;
    int64_t length = old_length + kAttributeIndexGrowth;
    if (length <= id) length = (int64_t)id + 1;
    // Keeps the byte size of the pointers within an int. With 8-byte pointers the limit is
    // 268435455 entries.
    if (length > INT_MAX / (int64_t)sizeof(void*))
      ERROR_internal(ERROR_line, "No attribute id is left above %d", id - 1);
    OM__replace_array((OM_object_s*)w, (OM_variable_object_s**)&w->attribute_index,
                      OM_pointer_vla_c, (int)length, (OM_object_s*)w);
    OM__replace_array((OM_object_s*)w, (OM_variable_object_s**)&w->level_index, OM_pointer_vla_c,
                      (int)length, (OM_object_s*)w);
  }
  // The index holds its own reference to the name, which release_attribute_id gives back.
  // OM_unshared_string_count is a special value, not a count, and must not be incremented.
  OM_string_s* name = attribute->name;
  if (name != nullptr && name->reference_count != OM_unshared_string_count) {
    log(name);
    ++name->reference_count;
  }
  log(w->attribute_index);
  // The index holds the name string, not the attribute, since several attributes may share the id.
  // The name thus outlives the deletion of one of them.
  w->attribute_index->values[id] = name;
  log(w);
  w->number_of_attribute_ids = id + 1;
  log(attribute);
  attribute->id = id;
  OM__refresh_world_mirrors();
  return id;
}

// ---- Superclass vectors ----

void OM__build_superclass_vector(OM_class_s* klass) { build_vector(klass, klass->id); }

// Drops the cached vector of one class. With no vector there, or an id outside the tables, it does
// nothing.
void OM__free_superclass_vector(int class_id) { sv_free(class_id); }

void OM__free_superclass_vectors(void) {
  // If the storage manager has stopped, this empties sv, and the frees below find nothing to do.
  sv_current();
  for (int i = 0; i < sv.length; ++i)
    if (sv.vectors[i] != nullptr) SM_free(sv.vectors[i]);
  if (sv.vectors != nullptr) SM_free(sv.vectors);
  if (sv.counts != nullptr) SM_free(sv.counts);
  // Starts over from empty tables, so a later sv_grow allocates new ones instead of copying from
  // freed memory.
  sv = Vectors{};
  sv_hold.drop();
}

// The result also bounds the superclass ids the vector can answer for. 0 means not built or an id
// outside the tables.
int OM__superclass_vector_count(int class_id) {
  sv_current();
  return class_id >= 0 && class_id < sv.length ? sv.counts[class_id] : 0;
}

// ---- Lookups ----

int OM_lookup_class(const char* name) {
  // Answers -1 for a null name, for no world or class table, for an unknown name and for a record
  // whose id is -1. The attribute lookup uses 0 for "unknown", so the two results must not be
  // tested alike.
  const OM_world_s* w = OM_ask_world();
  if (name == nullptr || w == nullptr || w->class_table == nullptr) return -1;
  const auto* klass = (const OM_class_s*)OM_2hash_set_lookup((OM_set_s*)w->class_table, name);
  return klass != nullptr && klass->id != -1 ? klass->id : -1;
}

int OM_special_lookup_class(int* id_cell, const char* name) {
  const int id = OM_lookup_class(name);
  if (id_cell == nullptr) return id;
  // The cell lies outside the logged objects, so its bytes are saved before the write and a
  // rollback puts the old id back. An unknown name writes -1 into the cell.
  UNDO_save_bytes(id_cell, (int)sizeof *id_cell);
  *id_cell = id;
  return id;
}

int OM_lookup_attribute(const char* name) {
  // Answers 0 for an unknown name. No attribute has that id, because OM__allocate_attribute_id
  // starts at 1.
  const OM_world_s* w = OM_ask_world();
  if (name == nullptr || w == nullptr || w->attribute_table == nullptr) return 0;
  const auto* attribute =
      (const OM_attribute_s*)OM_2hash_set_lookup((OM_set_s*)w->attribute_table, name);
  return attribute != nullptr ? attribute->id : 0;
}

int OM_special_lookup_attribute(int* id_cell, const char* name) {
  const int id = OM_lookup_attribute(name);
  if (id_cell == nullptr) return id;
  // Saved for undo as in OM_special_lookup_class. An unknown name leaves 0 in the cell.
  UNDO_save_bytes(id_cell, (int)sizeof *id_cell);
  *id_cell = id;
  return id;
}

bool OM_valid_class_id(int class_id) {
  if (class_id < 0) return CONV_valid_class_id(class_id);
  return current_record(class_id) != nullptr;
}

bool OM_valid_attribute_id(int attribute_id) {
  // An id is valid while its name is in the index. Deleting the last attribute of a name empties
  // that entry, so the id turns invalid although it is still below the count. Id 0 is not valid,
  // as its entry is left null.
  const OM_world_s* w = OM_ask_world();
  return w != nullptr && attribute_id >= 0 && attribute_id < w->number_of_attribute_ids &&
         w->attribute_index != nullptr &&
         attribute_id < w->attribute_index->number_of_elements &&
         w->attribute_index->values[attribute_id] != nullptr;
}

int OM_next_class_id(int class_id) {
  // Steps through the current classes in rising id order: start with a negative id, pass back each
  // result, and stop at -1. Empty slots are passed over, so classes may be deleted during the
  // walk.
  const int n = OM_ask_number_of_classes();
  for (int id = class_id < 0 ? 0 : class_id + 1; id < n; ++id) {
    if (OM__class_table[id] == nullptr) continue;
    if (!OM_valid_class_id(id))
      raise_invalid_class("Deleted or invalid class_id %d", id);
    return id;
  }
  return -1;
}

int OM_ask_num_att_ids(void) {
  // This is one above the highest id given, not the number of attributes: after ids 1 to 10 it
  // answers 11.
  const OM_world_s* w = OM_ask_world();
  return w != nullptr ? w->number_of_attribute_ids : 0;
}

// ---- Class records and names ----

OM_class_s* OM_ask_class_of_class_id(int class_id) {
  return valid_class(class_id, "OM_ask_class_of_class_id: bad class id %d");
}

const char* OM_ask_class_name(int class_id) {
  // The special ids get a text instead of an error, so a message about a deleted object can still
  // name its class. Other invalid ids raise.
  switch (class_id) {
    case OM_not_in_use:
      return "Bad Class Id (OM_not_in_use) [Deleted Object?]";
    case OM_null_class_id:
      return "Bad Class Id (OM_null)";
    case OM_invalid_class_id:
      return "Bad Class Id (OM_invalid)";
    default:
      break;
  }
  const OM_class_s* klass = class_record(class_id);
  if (klass == nullptr) raise_invalid_class("Class id %d is invalid", class_id);
  return chars(klass->name);
}

const char* OM_ask_attribute_name(int attribute_id) {
  const OM_world_s* w = OM_ask_world();
  // Without a world n is 0, so the test below raises for any id before it reads through w.
  const int n = w != nullptr ? w->number_of_attribute_ids : 0;
  if (attribute_id < 0 || attribute_id >= n || w->attribute_index == nullptr ||
      attribute_id >= w->attribute_index->number_of_elements)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_id, "Attempt to get name of bad attribute id %d",
                attribute_id);
  const auto* name = (const OM_string_s*)w->attribute_index->values[attribute_id];
  // An id that was given out but has no name left raises a different code from one out of range,
  // so a caller can tell a deleted attribute from a bad id.
  if (name == nullptr)
    ERROR_raise(ERROR_line, OM__code_deleted_attribute,
                "Attempt to get name of deleted attribute %d", attribute_id);
  return name->values;
}

// An object of any other class comes back unchanged, and so does null. Callers can pass a file
// head without knowing which kind it is.
void* OM__through_schema_cache(void* object) {
  const int cache = OM_lookup_class("DDS_cache");
  if (object == nullptr || cache <= 0 || ((const OM_object_s*)object)->isa != cache) return object;
  const int root = OM_lookup_attribute("cache_root");
  const int offset = root > 0 ? OM_ask_attribute_offset(cache, root) : -1;
  if (offset < 0) ERROR_internal(ERROR_line, "DDS_cache without cache_root");
  // The offset is known only at run time, so the pointer is copied out of the object's bytes.
  void* held = nullptr;
  std::memcpy(&held, (const char*)object + offset, sizeof held);
  return held;
}

namespace {
// The schema is the file head of the class's root object, or what a host's cache of schemas
// there holds; NULL when that is no schema.
OM_schema_s* schema_of(const OM_class_s* klass) {
  // A class without a root object has no file, and OM_ask_root_object is not called for it.
  const OM_root_object_s* root =
      klass->root_object != nullptr ? OM_ask_root_object(klass) : nullptr;
  const auto* head = root != nullptr
                         ? (const OM_object_s*)OM__through_schema_cache(root->file_head)
                         : nullptr;
  return head != nullptr && head->isa == OM_schema_c ? (OM_schema_s*)head : nullptr;
}
}  // namespace

OM_schema_s* OM__ask_class_schema(const OM_class_s* klass) {
  // The raising form. Code that has its own answer to a missing schema, such as the deletion
  // checks, calls schema_of instead.
  OM_schema_s* schema = schema_of(klass);
  if (schema == nullptr)
    ERROR_raise(ERROR_line, OM__code_inconsistent,
                "OM_ask_class_schema: can't find schema from class");
  return schema;
}

OM_schema_s* OM_ask_class_schema(int class_id) {
  return OM__ask_class_schema(valid_class(class_id, "Deleted or invalid class_id %d"));
}

// ---- Hierarchy ----

bool OM_is_subclass(int class_id, int superclass_id) {
  if (class_id < 0) {
    // Classes of old schemas answer by their links.
    if (class_id == superclass_id) return true;
    // The walk compares ids along the superclass links, and the depth check ends it if damaged
    // links form a loop.
    int depth = 0;
    for (const OM_class_s* c = class_record(class_id); c != nullptr; c = superclass_of(c)) {
      if (c->id == superclass_id) return true;
      check_depth(++depth, c);
    }
    return false;
  }
  const int n = OM_ask_number_of_classes();
  if (class_id >= n)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Class id %d is invalid (argument 1)", class_id);
  if (superclass_id < 0 || superclass_id >= n)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Superclass id %d is invalid (argument 2)",
                superclass_id);
  if (class_id == superclass_id) return true;
  // An empty slot has no superclasses, and gets no vector that a later class would outdate.
  OM_class_s* klass = OM__class_table[class_id];
  if (klass == nullptr) return false;
  sv_current();
  // The vector is built at the first question about the class and then reused, so later questions
  // cost one bit test.
  if (class_id >= sv.length || sv.counts[class_id] == 0) build_vector(klass, class_id);
  // An id at or above the count belongs to a class made after the vector. It cannot be a
  // superclass, since OM_inherit does not leave an older vector in place. With count 91,
  // superclass id 95 answers false without reading past the bits.
  if (superclass_id >= sv.counts[class_id]) return false;
  return (sv.vectors[class_id][superclass_id / 32] & (1u << (superclass_id % 32))) != 0;
}

// ---- Storable and tagged objects ----

bool OM__meta_schema_complete(void) {
  // Complete once the meta root exists: it is the first root object of the world.
  const OM_world_s* world = OM_ask_world();
  return world != nullptr && world->root_objects != nullptr;
}

void OM__reset_first_storable_init(void) {
  // Makes the next storable initialisation read the debug flag again and set the watch handler if
  // the flag is on.
  first_storable_init_done = false;
  watch_storable_objects = false;
}

namespace {

// The root object of the object's file. While the meta schema is not complete the field is
// taken as it is.
OM_root_object_s* root_object_of(const void* object_in_file) {
  if (object_in_file == nullptr) return nullptr;
  OM_root_object_s* root = ((const OM_storable_object_s*)object_in_file)->root_object;
  if (root == nullptr || !OM__meta_schema_complete()) return root;
  return OM_ask_root_object(object_in_file);
}

// Answers false where OM_is_subclass would raise, by testing both ids first. The test for a
// positive id covers class variables that have no id yet.
bool derives_from_class(const OM_object_s* object, int class_id) {
  return class_id > 0 && OM_valid_class_id(object->isa) && OM_valid_class_id(class_id) &&
         OM_is_subclass(object->isa, class_id);
}

}  // namespace

void OM_init_storable_object(OM_storable_object_s* object, const void* object_in_file) {
  // While the meta schema is being made, the classes needed for this test may not exist yet, so it
  // waits until the schema is complete.
  if (OM__meta_schema_complete() && !derives_from_class((OM_object_s*)object, OM_storable_object_c))
    ERROR_internal(ERROR_line, "object &%p is of class %s which is not storable", (void*)object,
                   OM_ask_class_name(object->isa));
  // An object can be named as its own file only when its root_object is already set. Otherwise the
  // link would be read from the field this call is about to fill.
  if (object_in_file == object && object->root_object == nullptr)
    ERROR_internal(ERROR_line, "can not use &%p as object_in_file during its own creation",
                   (void*)object);
  if (!first_storable_init_done) {
    first_storable_init_done = true;
    watch_storable_objects =
        MACH__checking_level > 0 && RDEBUG_ask_flag("JA_om_watch", 1) == RDEBUG_ON;
    if (watch_storable_objects) OM_set_watch_handler(OM__default_watch_handler());
  }
  // Worked out before the object is written, because object_in_file may be the object itself.
  OM_root_object_s* root = root_object_of(object_in_file);
  log(object);
  object->root_object = root;
  object->save_label = 0;
  if (watch_storable_objects) OM_watch_object((OM_object_s*)object);
}

namespace {

// Ids are handed out by root objects only: a file whose root link leads elsewhere, as before
// the meta schema is complete, is refused before anything is changed.
void check_ids_available(const OM_tagged_object_s* object, const void* object_in_file) {
  // An object without a file passes, since give_object_id asks for no id then. It has to run
  // before OM_init_storable_object, which already changes the object.
  const OM_root_object_s* root = root_object_of(object_in_file);
  if (root != nullptr && (OM_root_object_c <= 0 || !derives_from_class((const OM_object_s*)root,
                                                                         OM_root_object_c)))
    ERROR_internal(ERROR_line, "object ids not available for &%p", (const void*)object);
}

// An object of a file takes its object id now; its tag is taken when first asked for, even in a
// file whose root object or head owns a tag. Taking it here at once would spend a tag-table
// entry on every object made, also on those made and dropped again inside an undo mark; the id
// already fixes the sub-file id under which the tag is made when one is asked of the object.
void give_object_id(OM_tagged_object_s* object) {
  // Has to follow OM_init_storable_object: whether an id is given depends on the root_object set
  // there. An object without a file gets neither id nor tag.
  log(object);
  object->tag = 0;
  if (object->root_object != nullptr) OM_set_object_id(object);
}

}  // namespace

// For the class and attribute records made here. It leaves out the tests of the tag flag and of
// the tagged class that OM_init_tagged_object makes, but refuses a file without ids as that does.
void OM__init_tagged_object_unchecked(OM_tagged_object_s* object, const void* object_in_file) {
  check_ids_available(object, object_in_file);
  OM_init_storable_object((OM_storable_object_s*)object, object_in_file);
  give_object_id(object);
}

void OM_init_tagged_object(OM_tagged_object_s* object, const void* object_in_file) {
  // Initialising sets the tag field to 0, so an object that already owns a tag would lose track of
  // it.
  if ((object->om_flags & OM_owns_tag_flag) != 0)
    ERROR_internal(ERROR_line, "Attempt to reinitialise tagged object &%p", (void*)object);
  if (OM__meta_schema_complete() && !derives_from_class((OM_object_s*)object, OM_tagged_object_c))
    ERROR_internal(ERROR_line, "object &%p is of class %s which is not tagged", (void*)object,
                   OM_ask_class_name(object->isa));
  check_ids_available(object, object_in_file);
  OM_init_storable_object((OM_storable_object_s*)object, object_in_file);
  give_object_id(object);
}

// ---- Creating classes ----

namespace {

// Used for new classes and for renaming, so renaming a class to the name it already has is refused
// as a duplicate. A name of exactly OM_max_name_length characters is accepted.
void check_class_name(const char* name) {
  if (name == nullptr) ERROR_internal(ERROR_line, "A class needs a name");
  if (std::strlen(name) > OM_max_name_length)
    ERROR_raise(ERROR_line, OM__code_name_too_long,
                "Attempt to define a class \"%s\" with too long a name (> %d characters)", name,
                OM_max_name_length);
  if (OM_lookup_class(name) != -1)
    ERROR_raise(ERROR_line, OM__code_duplicate_name, "Attempt to create two classes named \"%s\"",
                name);
}

// Superclass id -1 stands for a root class and gives null. Otherwise the superclass has to exist
// and to allow inheritance.
OM_class_s* check_superclass(int superclass_id, const char* subclass_name) {
  if (superclass_id == -1) return nullptr;
  OM_class_s* superclass = valid_class(superclass_id, "Deleted or invalid superclass_id %d");
  if ((superclass->properties & OM_uninheritable_class_property) != 0)
    ERROR_raise(ERROR_line, OM__code_uninheritable,
                "Attempt to inherit \"%s\" from uninheritable class \"%s\"", subclass_name,
                OM__class_name(superclass));
  return superclass;
}

// The table finds records by name, so the class must have its name before this call.
void insert_into_class_table(OM_class_s* klass) {
  auto* set = (OM_set_s*)table(&OM_world_s::class_table, "class table");
  // A record of the name whose id is -1 counts as absent: the new class takes its place.
  auto* present = (OM_object_s*)OM_2hash_set_lookup(set, chars(klass->name));
  if (present != nullptr && present != (OM_object_s*)klass) OM_2hash_set_remove(set, present);
  OM_2hash_set_insert(set, (OM_object_s*)klass);
}

// The caller owns one reference to the returned string and gives it back with OM__release_string,
// as OM_rename_class does with the old name.
OM_string_s* take_name(const char* name) {
  OM_string_s* s = OM__intern_string(name);
  log(s);
  ++s->reference_count;
  return s;
}

// Every check of a new class, made before anything is changed.
void check_new_class(int superclass_id, const char* name) {
  check_class_name(name);
  check_superclass(superclass_id, name);
}

void init_class(OM_class_s* klass, OM_schema_s* schema, int superclass_id, const char* name) {
  // Repeated here because OM_init_class comes straight to this function, without the check
  // OM_create_class makes.
  check_new_class(superclass_id, name);
  log(klass);
  // Clears from next_class_in_schema to the end of the record. The fields in front belong to the
  // base objects and are set by the tagged initialiser below. A field added to OM_class_s before
  // that member would not be cleared.
  std::memset((char*)klass + offsetof(OM_class_s, next_class_in_schema), 0,
              sizeof(OM_class_s) - offsetof(OM_class_s, next_class_in_schema));
  klass->level = -1;
  klass->index = -1;
  klass->name = take_name(name);
  OM__init_tagged_object_unchecked((OM_tagged_object_s*)klass, schema);

  // Comes before OM_inherit, which finds both classes by id and would refuse this one while its
  // slot is empty.
  const int id = OM__allocate_class_id(klass);
  insert_into_class_table(klass);
  set_descriptor((OM_methodic_object_s*)klass, OM_class_c);

  if (superclass_id != -1) {
    OM_inherit(id, superclass_id);
    const OM_class_s* superclass = class_record(superclass_id);
    log(klass);
    // The versioned state passes down at creation only; a later change in the superclass does not
    // reach the class through this code.
    klass->state |= superclass->state & OM_class_versioned;
  }
  if (schema != nullptr) {
    log(klass);
    // New classes go to the front, so the schema's chain runs from the newest to the oldest. A
    // class made without a schema is on no chain.
    klass->next_class_in_schema = schema->first_class;
    log(schema);
    schema->first_class = klass;
  }
}

// Counts a new meta object of the class, as OM_create_object counts its objects.
void count_new_object(OM_object_s* object) {
  // The leak tracker is told only when checking is on and the class is marked for it; the instance
  // count is kept in either case.
  const OM_class_s* klass = current_record(object->isa);
  if (MACH__checking_level > 0 && klass != nullptr && (klass->state & OM_class_leak_tracked) != 0)
    OM__track_object(object, klass, 1);
  OM__count_instance(object->isa, 1);
}

}  // namespace

int OM_create_class(OM_schema_s* schema, int superclass_id, const char* name) {
  // Checked before the block is allocated, so a refused name or superclass leaves no unused object
  // in the heap.
  check_new_class(superclass_id, name);
  auto* klass = (OM_class_s*)new_meta_object(OM_class_c, sizeof(OM_class_s));
  init_class(klass, schema, superclass_id, name);
  // Counted after the initialisation, so a class whose creation raised part way is not in the
  // count.
  count_new_object((OM_object_s*)klass);
  return klass->id;
}

void OM_init_class(OM_class_s* klass, OM_schema_s* schema, int superclass_id, const char* name) {
  // For a record the caller already has. Unlike OM_create_class it neither allocates nor counts an
  // instance.
  init_class(klass, schema, superclass_id, name);
}

// ---- Inheritance ----

void OM_inherit(int subclass_id, int superclass_id) {
  // Makes one link object and puts it on two chains: the superclass links of the subclass and the
  // subclass links of the superclass. The refusals come first, so a refused call leaves both
  // classes as they were.
  OM_class_s* superclass = valid_class(superclass_id, "Deleted or invalid superclass_id %d");
  OM_class_s* subclass = valid_class(subclass_id, "Deleted or invalid subclass_id %d");
  if ((superclass->properties & OM_uninheritable_class_property) != 0)
    ERROR_raise(ERROR_line, OM__code_uninheritable,
                "Attempt to inherit \"%s\" from uninheritable class \"%s\"",
                OM__class_name(subclass), OM__class_name(superclass));
  if (subclass->attributes != nullptr)
    ERROR_raise(ERROR_line, OM__code_not_possible_yet,
                "For the moment you must call OM_inherit before defining any attributes");
  // The new link would close a circle if the superclass already derived from the subclass, and the
  // walks up and down the hierarchy would not end by themselves.
  if (OM__derives_from_class_id(superclass, subclass->id))
    ERROR_raise(ERROR_line, OM__code_cyclic_class, "Attempt to create a cyclic class structure");
  if (subclass->superclass_links != nullptr)
    ERROR_internal(ERROR_line, "multiple inheritance is no longer supported");
  // A vector built before the change would leave out the new superclasses. Checking reports the
  // caller's mistake; otherwise the vectors are dropped and built again when next asked.
  const bool outdated = vector_built_below(subclass, 0);
  if (outdated && MACH__checking_level > 0)
    ERROR_internal(ERROR_line, "Attempt to change superclass after having set up subclass bitmap for %s",
                   OM__class_name(subclass));

  auto* link = (OM_class_link_s*)new_meta_object(OM_class_link_c, sizeof(OM_class_link_s));
  count_new_object((OM_object_s*)link);
  set_descriptor((OM_methodic_object_s*)link, OM_class_link_c);
  // The subclass is passed as the object in the file, so the link belongs to the file of the
  // subclass, not to that of the superclass.
  OM_init_storable_object((OM_storable_object_s*)link, subclass);
  link->superclass = superclass;
  link->subclass = subclass;
  link->next_superclass_link = nullptr;
  // The link goes to the front of the superclass's chain, which therefore lists the newest
  // subclass first. The chain above has a single entry, as a class has one superclass.
  link->next_subclass_link = superclass->subclass_links;
  log(subclass);
  subclass->superclass_links = link;
  log(superclass);
  superclass->subclass_links = link;
  // An inherited variable attribute counts as the subclass's own, so plan_attribute refuses a
  // second one there.
  if (superclass->variable_attribute != nullptr)
    subclass->variable_attribute = superclass->variable_attribute;
  // Freed after the links are in place, so the next build already sees the new superclass.
  if (outdated) free_vectors_below(subclass, 0);
}

// ---- Creating attributes ----

namespace {

// What an attribute will be, worked out before anything is changed.
struct AttributePlan {
  OM_class_s* klass;
  int type;
  int n_dims;       // after a relation's implied dimension
  // Borrowed, either from the caller or from kLinkSetDims, so a plan must not outlive the call it
  // was made for.
  const int* dims;
  // The element count: -1 for a variable attribute, 0 for an optional one, otherwise the product
  // of the fixed dimensions.
  int length;
  int properties;
  OM_class_s* pointer_class;  // null: unrestricted
};

// The single open dimension a relation gets when it is declared without dimensions.
const int kLinkSetDims[] = {-1};

// Case does not count, so "Name" and "name" are the same attribute name. A null or empty name
// matches nothing.
bool same_name(const OM_string_s* name, const char* text, size_t length) {
  return name != nullptr && name->number_of_elements > 0 &&
         std::strlen(name->values) == length && STR_compare_i(name->values, text) == 0;
}

// An attribute of the name in the class or a superclass.
const OM_attribute_s* find_named(const OM_class_s* klass, const char* name, size_t length,
                                 int depth) {
  // Searches the class itself first and then upwards, so the nearest attribute is found.
  // Subclasses are not searched.
  check_depth(depth, klass);
  for (const OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
    if (same_name(a->name, name, length)) return a;
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link)
    if (link->superclass != nullptr)
      if (const OM_attribute_s* a = find_named(link->superclass, name, length, depth + 1))
        return a;
  return nullptr;
}

// Holds the refusals of a new attribute and changes nothing in the dictionary, so it may run twice
// for one attribute: OM_create_attribute runs it before allocating, and init_attribute runs it
// again for the plan.
AttributePlan plan_attribute(int class_id, const char* name, int type, int n_dims,
                             const int* dims, int properties, int pointer_class) {
  AttributePlan plan{};
  // Done before the type is used: a string with the UTF-8 property is planned as the UTF-8 string
  // type, so both ways of asking for it give the same attribute.
  if (type == OM_string_type && (properties & OM_utf8_string_property) != 0)
    type = OM_utf8_string_type;
  OM_class_s* klass = valid_class(class_id, "Deleted or invalid class_id %d");
  const char* class_name = OM__class_name(klass);
  if (name == nullptr) ERROR_internal(ERROR_line, "An attribute of class %s needs a name", class_name);
  const size_t length = std::strlen(name);
  if (length > OM_max_name_length)
    ERROR_raise(ERROR_line, OM__code_name_too_long,
                "Attempt to define an attribute \"%s\" with too long a name in class \"%s\" (> %d "
                "characters)",
                name, class_name, OM_max_name_length);
  if (find_named(klass, name, length, 0) != nullptr)
    ERROR_raise(ERROR_line, OM__code_duplicate_name,
                "Attempt to define two attributes named \"%s\" in class \"%s\"", name, class_name);
  if (n_dims < 0 && (OM_variable_object_c <= 0 || !OM__derives_from_class_id(klass, OM_variable_object_c)))
    ERROR_raise(ERROR_line, OM__code_not_variable_class,
                "Attempt to add variable attribute to non-variable class \"%s\"", class_name);
  if ((klass->state & OM_class_initialised) != 0)
    ERROR_raise(ERROR_line, OM__code_not_possible_yet,
                "NYI: Attempt to define attribute named \"%s\" in already initialised class \"%s\"",
                name, class_name);
  if ((properties & OM_pom_only_properties) != 0 && (klass->properties & OM_pom_class_property) == 0)
    ERROR_raise(ERROR_line, OM__code_pom_only_property,
                "Attribute property %d only meaningful in POM classes",
                properties & OM_pom_only_properties);
  if ((properties & OM_classvar_property) != 0 && (properties & OM_transient_property) != 0)
    ERROR_raise(ERROR_line, OM__code_transient_classvar, "Transient class variables not allowed");
  if ((properties & OM_subobject_property) != 0 && type != OM_pointer_type)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_property,
                "subobject property only allowed on pointer attributes");
  // A relation is one open dimension. Leaving the dimensions out or giving {-1} means the same,
  // and other shapes are refused.
  if (type == OM_relation_type) {
    if (n_dims == 0) {
      n_dims = 1;
      dims = kLinkSetDims;
    } else if (n_dims != 1 || dims == nullptr || dims[0] != -1) {
      ERROR_raise(ERROR_line, OM__code_bad_attribute_property, "bad link_set array specification");
    }
  }
  // init_attribute copies n_dims sizes from this array, so a missing array is refused here.
  if (n_dims > 0 && dims == nullptr)
    ERROR_internal(ERROR_line, "Attribute %s of class %s has %d dimensions and no sizes", name,
                   class_name, n_dims);
  // The element count is computed in 64 bits: an object holds at most INT_MAX bytes.
  int64_t elements = n_dims < 0 ? -1 : 1;
  bool variable_dimension = false;
  // Multiplies the sizes up to the first open dimension. {3, 4} gives 12, while {3, -1, 4} stays
  // at 3 and sets variable_dimension. Sizes after the open one are still checked for values below
  // -1.
  for (int i = 0; i < n_dims; ++i) {
    if (dims[i] < -1)
      ERROR_raise(ERROR_line, OM__code_bad_attribute_property,
                  "Bad dimension %d of attribute \"%s\" in class \"%s\"", dims[i], name,
                  class_name);
    if (dims[i] == -1) variable_dimension = true;
    if (variable_dimension) continue;
    elements *= dims[i];
    // Tested after each factor. The product is at most INT_MAX before the next one, so a single
    // multiplication cannot overflow 64 bits.
    if (elements > INT_MAX)
      ERROR_raise(ERROR_line, OM__code_bad_attribute_property,
                  "Attribute \"%s\" in class \"%s\" has more elements than an object can hold",
                  name, class_name);
  }
  // Comes before the variable test: an optional attribute has length 0 even when declared
  // variable, so it does not become the class's variable attribute.
  if ((properties & OM_optional_property) != 0) elements = 0;
  if (elements < 0 && klass->variable_attribute != nullptr)
    ERROR_raise(ERROR_line, OM__code_two_variable_attributes,
                "Attempt to have two variable attributes in class \"%s\"", class_name);
  // Added here for strings and open dimensions, whether or not the caller passed it.
  if (variable_dimension || type == OM_string_type || type == OM_utf8_string_type)
    properties |= OM_deref_property;
  // For types other than pointer and tag the pointer class is ignored without being checked. For
  // these two, -1 means no restriction.
  if ((type == OM_pointer_type || type == OM_tag_type) && pointer_class != -1)
    plan.pointer_class = valid_class(pointer_class, "Deleted or invalid class_id %d");
  plan.klass = klass;
  plan.type = type;
  plan.n_dims = n_dims;
  plan.dims = dims;
  plan.length = (int)elements;
  plan.properties = properties;
  return plan;
}

OM_int_vla_s* new_int_array(int n) {
  return (OM_int_vla_s*)OM__create_simple_vla(OM_int_type, n);
}

// The attribute goes after the last fixed-length attribute, in front of the variable one.
void chain_attribute(OM_class_s* klass, OM_attribute_s* attribute) {
  // Keeps the attributes in the order they were made, with the variable one last. Adding c to a,
  // b, v, where v is variable, gives a, b, c, v. The length of the new attribute must be set
  // before the call.
  OM_attribute_s* previous = nullptr;
  for (OM_attribute_s* a = klass->attributes; a != nullptr && a->length >= 0; a = a->next_attribute)
    previous = a;
  if (previous == nullptr) {
    attribute->next_attribute = klass->attributes;
    log(klass);
    klass->attributes = attribute;
  } else {
    attribute->next_attribute = previous->next_attribute;
    log(previous);
    previous->next_attribute = attribute;
  }
}

void init_attribute(OM_attribute_s* attribute, int class_id, const char* name, int type,
                    int n_dims, const int* dims, int properties, int pointer_class) {
  const AttributePlan plan =
      plan_attribute(class_id, name, type, n_dims, dims, properties, pointer_class);
  OM_class_s* klass = plan.klass;
  // A negative class id belongs to an old schema. Such an attribute is numbered by the converter
  // and stays out of the world's tables.
  const bool current = class_id >= 0;

  log(attribute);
  // A record passed to OM_init_attribute was not cleared by new_meta_object, so its fields are set
  // one by one.
  attribute->name = take_name(name);
  attribute->type = plan.type;
  attribute->defining_class = klass;
  attribute->properties = 0;
  attribute->pointer_classes = nullptr;
  attribute->dims = nullptr;
  attribute->strides = nullptr;
  attribute->id = 0;
  attribute->rtc = 0;
  // The class is passed as the object in the file, so the attribute joins the file of its class.
  OM__init_tagged_object_unchecked((OM_tagged_object_s*)attribute, klass);
  attribute->size = -1;
  attribute->offset = -1;
  attribute->length = plan.length;
  chain_attribute(klass, attribute);
  if (plan.n_dims > 0) {
    OM_int_vla_s* dims_array = new_int_array(plan.n_dims);
    std::memcpy(dims_array->values, plan.dims, sizeof(int32_t) * (size_t)plan.n_dims);
    OM_int_vla_s* strides = new_int_array(plan.n_dims);
    log(attribute);
    attribute->dims = dims_array;
    attribute->strides = strides;
  }
  if (plan.length < 0) {
    // Recorded so that plan_attribute refuses a second variable attribute in this class.
    log(klass);
    klass->variable_attribute = attribute;
  }
  log(attribute);
  attribute->properties = plan.properties;

  if (current) {
    // The id comes first because the level index is kept by attribute id.
    OM__allocate_attribute_id(attribute);
    OM__set_class_level_and_index(klass);
    OM__update_attribute_index(klass, attribute, true);
    set_descriptor((OM_methodic_object_s*)attribute, attribute->isa);
  } else {
    set_descriptor((OM_methodic_object_s*)attribute, attribute->isa);
    CONV_allocate_attribute(class_id, attribute);
    // Offset -1 means that no place in the object is known yet.
    CONV_set_attribute_offset(class_id, attribute->id, -1);
  }
  // Has to come last: OM_restrict_pointer_classes finds the attribute by its id in the class's
  // chain, so it needs to be chained and numbered.
  if (plan.pointer_class != nullptr)
    OM_restrict_pointer_classes(class_id, attribute->id, 1, &pointer_class);
}

}  // namespace

int OM_create_attribute(int class_id, const char* name, int type, int n_dims, const int* dims,
                        int properties, int pointer_class) {
  // The plan is thrown away; the call is there to raise before a block is allocated for a refused
  // attribute.
  plan_attribute(class_id, name, type, n_dims, dims, properties, pointer_class);
  auto* attribute = (OM_attribute_s*)new_meta_object(OM_attribute_c, sizeof(OM_attribute_s));
  init_attribute(attribute, class_id, name, type, n_dims, dims, properties, pointer_class);
  count_new_object((OM_object_s*)attribute);
  return attribute->id;
}

void OM_init_attribute(OM_attribute_s* attribute, int class_id, const char* name, int type,
                       int n_dims, const int* dims, int properties, int pointer_class) {
  // For a record the caller already has; allocation and counting are the caller's, as with
  // OM_init_class.
  init_attribute(attribute, class_id, name, type, n_dims, dims, properties, pointer_class);
}

// ---- Pointer classes ----

void OM_restrict_pointer_classes(int class_id, int attribute_id, int n, const int* class_ids) {
  // Replaces the whole list of allowed classes rather than adding to it; n = 0 lifts the
  // restriction. The attribute must be the class's own, because inherited ones are not on its
  // chain.
  OM_class_s* klass = valid_class(class_id, "Deleted or invalid class_id %d");
  OM_attribute_s* attribute = klass->attributes;
  while (attribute != nullptr && attribute->id != attribute_id) attribute = attribute->next_attribute;
  if (attribute == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_id, "Deleted or invalid attribute_id %d",
                attribute_id);
  if (n < 0 || (n > 0 && class_ids == nullptr))
    ERROR_internal(ERROR_line, "Bad list of %d pointer classes for attribute %s", n,
                   chars(attribute->name));
  // The whole list is checked before the new array is made, so one bad id leaves the old
  // restriction in force.
  for (int i = 0; i < n; ++i) valid_class(class_ids[i], "Deleted or invalid class_id %d");

  OM_pointer_vla_s* old = attribute->pointer_classes;
  OM_pointer_vla_s* fresh = nullptr;
  if (n > 0) {
    fresh = (OM_pointer_vla_s*)OM__create_simple_vla(OM_pointer_type, n);
    for (int i = 0; i < n; ++i) fresh->values[i] = class_record(class_ids[i]);
  }
  OM__store_vla((OM_object_s*)attribute, (OM_variable_object_s**)&attribute->pointer_classes,
                (OM_variable_object_s*)fresh);
  // Freed after the attribute holds the new array, so the field does not point to a freed block.
  if (old != nullptr) {
    log(old);
    OM__free_counted((OM_object_s*)old,
                     (int)((int64_t)sizeof(OM_pointer_vla_s) +
                           (int64_t)sizeof(void*) * OM__ask_vla_capacity((OM_variable_object_s*)old)));
  }
}

// ---- Renaming ----

void OM_rename_class(int class_id, const char* name) {
  OM_class_s* klass = valid_class(class_id, "Deleted or invalid class_id %d");
  check_class_name(name);
  auto* set = (OM_set_s*)table(&OM_world_s::class_table, "class table");
  // Removed while the record still has its old name. The table finds records by name, so after the
  // change it would look for this one in the wrong place.
  if (!OM_2hash_set_remove(set, (OM_object_s*)klass))
    ERROR_raise(ERROR_line, OM__code_class_not_in_table, "Class %s not found in hash table",
                OM__class_name(klass));
  OM_string_s* old = klass->name;
  // The new name is taken before the old one is released, so the class has a valid name
  // throughout.
  OM_string_s* fresh = take_name(name);
  log(klass);
  klass->name = fresh;
  OM__release_string(old);
  OM_2hash_set_insert(set, (OM_object_s*)klass);
}

// ---- Deletion ----

namespace {

// Whether the class is on its schema's chain of classes.
bool in_schema_chain(const OM_class_s* klass, const OM_schema_s* schema) {
  int depth = 0;
  for (const OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema) {
    check_depth(++depth, klass);
    if (c == klass) return true;
  }
  return false;
}

// Whether the link is on its superclass's chain of subclass links (a link without superclass is
// on no chain and needs none).
bool in_subclass_chain(const OM_class_link_s* link, const OM_class_s* klass) {
  const OM_class_s* superclass = link->superclass;
  if (superclass == nullptr) return true;
  int depth = 0;
  for (const OM_class_link_s* l = superclass->subclass_links; l != nullptr;
       l = l->next_subclass_link) {
    check_depth(++depth, klass);
    if (l == link) return true;
  }
  return false;
}

// Takes the link out of its superclass's chain of subclass links.
void unlink_subclass_link(OM_class_link_s* link) {
  // Handles the link at the head and further down separately, as a different object is written in
  // each case. A link that is not on the chain changes nothing, which is why refuse_deletion looks
  // for it beforehand.
  OM_class_s* superclass = link->superclass;
  if (superclass == nullptr) return;
  if (superclass->subclass_links == link) {
    log(superclass);
    superclass->subclass_links = link->next_subclass_link;
    return;
  }
  int depth = 0;
  for (OM_class_link_s* l = superclass->subclass_links; l != nullptr; l = l->next_subclass_link) {
    check_depth(++depth, superclass);
    if (l->next_subclass_link != link) continue;
    log(l);
    l->next_subclass_link = link->next_subclass_link;
    return;
  }
}

// Closes the gap in the schema's chain and then clears the class's own next pointer, so the record
// no longer leads into a chain it has left.
void unlink_from_schema(OM_class_s* klass, OM_schema_s* schema) {
  if (schema->first_class == klass) {
    log(schema);
    schema->first_class = klass->next_class_in_schema;
  } else {
    int depth = 0;
    for (OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema) {
      check_depth(++depth, klass);
      if (c->next_class_in_schema != klass) continue;
      log(c);
      c->next_class_in_schema = klass->next_class_in_schema;
      break;
    }
  }
  log(klass);
  klass->next_class_in_schema = nullptr;
}

// Another attribute of the name in any class, case ignored; NULL when there is none.
OM_attribute_s* other_attribute_named(const OM_attribute_s* attribute) {
  // Searches the current classes in id order, which costs a walk over the whole dictionary.
  // Old-schema classes, with their negative ids, are not searched.
  const char* name = chars(attribute->name);
  const OM_world_s* w = the_world();
  const int n = w->class_index != nullptr ? w->class_index->number_of_elements : 0;
  for (int id = 1; id < n; ++id) {
    const OM_class_s* klass = current_record(id);
    if (klass == nullptr) continue;
    int depth = 0;
    for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
      // The class count does not bound the attributes of one class, so the heap's allocation count
      // serves as the limit for a loop.
      if ((uint64_t)++depth > OM__heap.n_allocs + 1)
        ERROR_internal(ERROR_line, "Attributes of class %s form a loop", OM__class_name(klass));
      if (a != attribute && STR_compare_i(chars(a->name), name) == 0) return a;
    }
  }
  return nullptr;
}

// The id no attribute has any more: its name and its entry of the attribute index go.
void release_attribute_id(int id, bool unload) {
  // Call this only when no attribute uses the id any more, since the other attributes of the name
  // share the entries cleared here. The id itself is not given out again, because the count stays.
  OM_world_s* w = the_world();
  if (w->attribute_index != nullptr && id > 0 && id < w->attribute_index->number_of_elements) {
    auto* name = (OM_string_s*)w->attribute_index->values[id];
    if (name != nullptr) {
      log(w->attribute_index);
      w->attribute_index->values[id] = nullptr;
      OM__release_string(name);
    }
  }
  if (w->level_index != nullptr && id > 0 && id < w->level_index->number_of_elements) {
    auto* levels = (OM_attribute_level_index_s*)w->level_index->values[id];
    if (levels != nullptr) {
      log(w->level_index);
      w->level_index->values[id] = nullptr;
      // On an unload the data records are left alone and only the array that lists them is
      // deleted. Otherwise each slot is emptied before its record goes, so the array does not
      // point to a deleted one.
      if (!unload)
        for (int i = 0; i < levels->number_of_elements; ++i) {
          OM_attribute_data_s* data = levels->values[i];
          if (data == nullptr) continue;
          log(levels);
          levels->values[i] = nullptr;
          OM_delete_object(data);
        }
      OM_delete_object(levels);
    }
  }
  OM__refresh_world_mirrors();
}

// The offsets of the class's own attributes and of its subclasses' are laid out again: the
// fields after a deleted attribute move.
void forget_offsets(OM_class_s* klass, int depth) {
  // Offset -1 is the state init_attribute starts from. Attributes already there are passed over,
  // which spares logging them.
  check_depth(depth, klass);
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
    if (a->offset == -1) continue;
    log(a);
    a->offset = -1;
  }
  for (const OM_class_link_s* link = klass->subclass_links; link != nullptr;
       link = link->next_subclass_link)
    if (link->subclass != nullptr) forget_offsets(link->subclass, depth + 1);
}

// A deleted attribute answers no run-time code: its pairs go from the tables of its class and of
// the subclasses that gave it a code, so no lookup hands out a record no longer in use.
void forget_run_time_codes(OM_class_s* klass, const OM_attribute_s* attribute, int depth) {
  check_depth(depth, klass);
  OM__drop_rtc_pairs_of(klass, attribute);
  for (const OM_class_link_s* link = klass->subclass_links; link != nullptr;
       link = link->next_subclass_link)
    if (link->subclass != nullptr) forget_run_time_codes(link->subclass, attribute, depth + 1);
}

}  // namespace

namespace {

// What would refuse the class's deletion, raised before anything changes; the class's schema.
OM_schema_s* refuse_deletion(const OM_class_s* klass) {
  if (klass->subclass_links != nullptr)
    ERROR_raise(ERROR_line, OM__code_class_has_subclasses,
                "OM__delete_class: class \"%s\" has subclasses", OM__class_name(klass));
  // The schema of a class is found through its file.
  OM_schema_s* schema = schema_of(klass);
  if (schema == nullptr)
    ERROR_raise(ERROR_line, OM__code_class_not_in_schema,
                "OM__delete_class: class id \"%s\" not in a schema!", OM__class_name(klass));
  // Chains that have lost the class would leave it half deleted.
  if (!in_schema_chain(klass, schema))
    ERROR_raise(ERROR_line, OM__code_class_not_in_schema,
                "OM__delete_class: can't find class id %d in its schema", klass->id);
  // unlink_subclass_link says nothing when a link is missing from its chain, so the mismatch has
  // to be found here, before the deletion has begun.
  int depth = 0;
  for (const OM_class_link_s* link = klass->superclass_links; link != nullptr;
       link = link->next_superclass_link) {
    check_depth(++depth, klass);
    if (!in_subclass_chain(link, klass))
      ERROR_raise(ERROR_line, OM__code_inconsistent, "OM__delete_class: link chains in a mess");
  }
  return schema;
}

// The variable-array classes go with the class that owns them: whatever would refuse their
// deletion refuses the owner's before the owner changes.
void refuse_vla_classes_deletion(const OM_class_s* klass) {
  // Current and old classes together bound a chain without a loop.
  const int64_t bound = (int64_t)OM_number_of_classes - CONV_ask_min_class_id() + 1;
  int64_t depth = 0;
  for (const OM_class_s* vla = klass->vla_class; vla != nullptr; vla = vla->vla_class) {
    if (vla == klass || ++depth > bound)
      ERROR_raise(ERROR_line, OM__code_inconsistent,
                  "OM__delete_class: variable-array classes of class \"%s\" form a loop",
                  OM__class_name(klass));
    // The owner's own instances are refused by OM__uninitialise_class. Those of its array classes
    // would come to light only when these are deleted, after the owner had already left its
    // schema.
    refuse_deletion(vla);
    OM__refuse_class_with_instances(vla);
  }
}

// A class of the schema that names the class as its variable-array class forgets it, so that
// deleting a schema class by class never meets a class already gone.
void forget_as_vla_class(const OM_class_s* klass, OM_schema_s* schema) {
  int depth = 0;
  for (OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema) {
    check_depth(++depth, klass);
    if (c->vla_class != klass) continue;
    log(c);
    c->vla_class = nullptr;
  }
}

}  // namespace

void OM__delete_class(OM_class_s* klass) {
  // Takes the class out of what refers to it: schema chain, superclass links, class table, class
  // index and cached vector. The checks come first, because a refusal further down would leave it
  // half removed. The record itself is not freed in this function.
  OM_schema_s* schema = refuse_deletion(klass);
  refuse_vla_classes_deletion(klass);
  // Refuses a class with instances before anything else changes.
  OM__uninitialise_class(klass);
  // Old classes that the converter paired with this one map to no class from now on.
  if (klass->id > 0) CONV_delete_class(klass->id);
  unlink_from_schema(klass, schema);
  forget_as_vla_class(klass, schema);
  // Takes the head link each time and removes it from both chains before deleting it, so neither
  // chain leads to a deleted link.
  while (OM_class_link_s* link = klass->superclass_links) {
    unlink_subclass_link(link);
    log(klass);
    klass->superclass_links = link->next_superclass_link;
    OM_delete_object(link);
  }
  if (OM_class_s* vla = klass->vla_class) {
    // Cleared before the deletion, so the owner does not name a class that is going away.
    log(klass);
    klass->vla_class = nullptr;
    OM_delete_object(vla);
  }
  for (int depth = 0; klass->attributes != nullptr; ++depth) {
    OM_attribute_s* first = klass->attributes;
    check_depth(depth, klass);
    OM_delete_object(first);
    // Each deletion must take the attribute off the chain, as OM__delete_attribute does. If the
    // head is still the same, the loop would delete it again, so this raises.
    if (klass->attributes == first)
      ERROR_internal(ERROR_line, "Attribute %s stays in class %s after its deletion",
                     chars(first->name), OM__class_name(klass));
  }
  log(klass);
  klass->variable_attribute = nullptr;
  auto* set = (OM_set_s*)table(&OM_world_s::class_table, "class table");
  // The table entry is removed only if it is this very record, since another record may stand
  // under the name.
  if ((OM_class_s*)OM_2hash_set_lookup(set, chars(klass->name)) == klass)
    OM_2hash_set_remove(set, (OM_object_s*)klass);
  OM_world_s* w = the_world();
  const int id = klass->id;
  // The slot is emptied but number_of_classes stays, so the ids of the other classes keep their
  // meaning. A negative id of an old schema has no slot here.
  if (w->class_index != nullptr && id > 0 && id < w->class_index->number_of_elements &&
      w->class_index->values[id] == klass) {
    log(w->class_index);
    w->class_index->values[id] = nullptr;
  }
  sv_free(id);
  OM__refresh_world_mirrors();
}

void OM__delete_attribute(OM_attribute_s* attribute, bool unload) {
  // Takes the attribute off its class's chain, then settles what happens to the id it may share
  // with attributes of the same name. An attribute without a defining class skips the first part.
  OM_class_s* klass = attribute->defining_class;
  if (klass != nullptr) {
    OM__uninitialise_class(klass);
    OM_attribute_s* previous = nullptr;
    int depth = 0;
    OM_attribute_s* a = klass->attributes;
    for (; a != nullptr && a != attribute; a = a->next_attribute) {
      check_depth(++depth, klass);
      // A class read from a damaged file can chain to what is no attribute.
      if (!OM_valid_pointer(a))
        ERROR_internal(ERROR_line, "Class %s has a bad attribute chain at &%p",
                       OM__class_name(klass), (void*)a);
      previous = a;
    }
    if (a == nullptr)
      ERROR_raise(ERROR_line, OM__code_attribute_not_in_class,
                  "OM__delete_attribute: attribute \"%s\" not in class \"%s\"",
                  chars(attribute->name), OM__class_name(klass));
    if (previous == nullptr) {
      log(klass);
      klass->attributes = attribute->next_attribute;
    } else {
      log(previous);
      previous->next_attribute = attribute->next_attribute;
    }
    // The class's variable part was this attribute; its subclasses are laid out anew too.
    if (klass->variable_attribute == attribute) {
      log(klass);
      klass->variable_attribute = nullptr;
    }
    // Has to follow the unchaining: the walk then covers the attributes that remain, in this class
    // and below it.
    forget_offsets(klass, 0);
    forget_run_time_codes(klass, attribute, 0);
  }
  log(attribute);
  attribute->next_attribute = nullptr;
  auto* set = (OM_set_s*)table(&OM_world_s::attribute_table, "attribute table");
  // The table holds one attribute for each name. If it is not this one, another attribute still
  // uses the name and the id, and both stay.
  if ((OM_attribute_s*)OM_2hash_set_lookup(set, chars(attribute->name)) != attribute) return;
  if (!OM_2hash_set_remove(set, (OM_object_s*)attribute))
    ERROR_internal(ERROR_line, "attribute &%p not found in attribute table", (void*)attribute);
  // If "x" of two classes shares id 7 and the table's one is deleted, the other takes its place
  // and keeps id 7. Deleting that one too finds no other and releases the id.
  if (OM_attribute_s* other = other_attribute_named(attribute); other != nullptr) {
    OM_2hash_set_insert(set, (OM_object_s*)other);
    return;
  }
  release_attribute_id(attribute->id, unload);
}

void OM_delete_class(int class_id) {
  OM_class_s* klass =
      valid_class(class_id, MACH__checking_level > 0 ? "Bad class id %d"
                                                     : "Previously deleted or invalid class_id %d");
  // The record goes through OM_delete_object, the same route OM__delete_class takes for the array
  // classes and attributes of a class.
  OM_delete_object(klass);
}

void OM_delete_attribute(int class_id, int attribute_id) {
  OM_class_s* klass = valid_class(class_id, "Previously deleted or invalid class_id %d");
  // Looks at the class's own attributes only; an inherited one has to be deleted through the class
  // that defines it.
  OM_attribute_s* attribute = klass->attributes;
  while (attribute != nullptr && attribute->id != attribute_id) attribute = attribute->next_attribute;
  if (attribute == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_id, "Deleted or invalid attribute_id %d",
                attribute_id);
  OM_delete_object(attribute);
}

// ---- The attribute list ----

void OM_ask_class_attributes(int class_id, int* n, int** attribute_ids) {
  // The caller owns the returned array, which comes from SM_alloc; a class without attributes
  // gives 0 and null. Asking may initialise the class, and plan_attribute refuses new attributes
  // for an initialised class.
  OM_class_s* klass = valid_class(class_id, "Deleted or invalid class_id %d");
  // Classes of old schemas are laid out by the converter's reading, never here.
  if (class_id >= 0 && (klass->state & OM_class_initialised) == 0) OM__initialise_class(klass);
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int count = flat != nullptr ? flat->number_of_elements : 0;
  int* ids = nullptr;
  if (count > 0) {
    // The ids are copied out, so the caller's list does not change when the class is laid out
    // again later.
    ids = (int*)SM_alloc(sizeof(int) * (size_t)count);
    for (int i = 0; i < count; ++i) ids[i] = ((const OM_attribute_s*)flat->values[i])->id;
  }
  *n = count;
  *attribute_ids = ids;
}
