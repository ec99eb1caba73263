// Shared strings: string objects, interning in the world's two string tables with reference
// counts, and sets of strings compared by their characters.

#include <climits>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/str/str.h"

namespace {

// Both sizes are what the set code is asked for, not what it ends up with: the tests see 9000
// become 16384 slots, while 1024 stays 1024. The same sizes serve the world's tables and the
// string sets that callers create, so a string set starts at this size even for a few members.
constexpr int kStringTableSize = 9000;
constexpr int kUtf8StringTableSize = 1024;

// Compared as unsigned bytes, answering -1, 0 or 1.
int compare_bytes(const char* a, const char* b) {
  // strcmp promises no more than the sign of its result, so it is reduced to exactly -1, 0 or 1
  // here.
  const int c = std::strcmp(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The lookup function takes bare characters as its key, while the object function below takes a
// whole string object. Both must call the same strings equal, or a lookup and an insert would
// disagree about who is a member.
int string_lookup_compare(const void* key, const void* member) {
  return compare_bytes((const char*)key, ((const OM_string_s*)member)->values);
}
int string_object_compare(const void* object, const void* member) {
  return compare_bytes(((const OM_string_s*)object)->values, ((const OM_string_s*)member)->values);
}
// This must give the same hash for a text as string_object_hash gives for an object holding it.
// Members go in by object and are looked up by characters, so differing hashes would make them
// unfindable.
uint32_t string_key_hash(const void* key) { return OM_hash_string((const char*)key); }
uint32_t string_object_hash(const void* object) {
  return OM_hash_string(((const OM_string_s*)object)->values);
}
// The UTF-8 class needs its own four functions because its characters start at another offset:
// byte 14 of the object, against byte 12 in a plain string.
int utf8_string_lookup_compare(const void* key, const void* member) {
  return compare_bytes((const char*)key, ((const OM_utf8_string_s*)member)->values);
}
int utf8_string_object_compare(const void* object, const void* member) {
  return compare_bytes(((const OM_utf8_string_s*)object)->values,
                       ((const OM_utf8_string_s*)member)->values);
}
uint32_t utf8_string_key_hash(const void* key) { return OM_hash_string((const char*)key); }
uint32_t utf8_string_object_hash(const void* object) {
  return OM_hash_string(((const OM_utf8_string_s*)object)->values);
}

// The four fields have one type and are filled by position, so swapping two of them would still
// compile.
struct Functions {
  OM_function_s lookup_compare, object_compare, key_hash, object_hash;
};

Functions string_functions() {
  return {OM__family_function("string_lookup_compare", (void (*)(void))string_lookup_compare, OM__family_strings,
                              OM__role_lookup_compare),
          OM__family_function("string_object_compare", (void (*)(void))string_object_compare, OM__family_strings,
                              OM__role_object_compare),
          OM__family_function("string_key_hash", (void (*)(void))string_key_hash, OM__family_strings,
                              OM__role_key_hash),
          OM__family_function("string_object_hash", (void (*)(void))string_object_hash, OM__family_strings,
                              OM__role_object_hash)};
}

Functions utf8_string_functions() {
  return {OM__family_function("utf8_string_lookup_compare", (void (*)(void))utf8_string_lookup_compare, OM__family_utf8_strings,
                              OM__role_lookup_compare),
          OM__family_function("utf8_string_object_compare", (void (*)(void))utf8_string_object_compare, OM__family_utf8_strings,
                              OM__role_object_compare),
          OM__family_function("utf8_string_key_hash", (void (*)(void))utf8_string_key_hash, OM__family_utf8_strings,
                              OM__role_key_hash),
          OM__family_function("utf8_string_object_hash", (void (*)(void))utf8_string_object_hash, OM__family_utf8_strings,
                              OM__role_object_hash)};
}

OM_set_s* make_set(const OM_object_s* near_object, const Functions& f, int size) {
  return OM_create_2hash_set(near_object, f.lookup_compare, f.object_compare, f.key_hash,
                             f.object_hash, size);
}

// Bytes of a string object of n elements (the text and its NUL), with the bytes after the fixed
// part that the class gives each element.
// The characters start right after the last fixed field, where the class's layout puts them,
// and a UTF-8 string has one marker byte after its counted characters.
int64_t string_bytes(int64_t n) { return (int64_t)offsetof(OM_string_s, values) + n; }
// Here n counts the NUL but not the marker. Three bytes of text give n = 4 and 14 + 4 + 1 = 19
// bytes.
int64_t utf8_string_bytes(int64_t n) {
  return (int64_t)offsetof(OM_utf8_string_s, values) + n + 1;
}

// The checks of class ids wait for the classes: until the meta schema has been built, the
// strings and arrays that its build makes carry ids of classes still to come.
bool meta_schema_exists() {
  return OM_ask_world() != nullptr && OM__live_class(OM_class_c) != nullptr &&
         !OM__meta_schema_building();
}

// Does the work common to both classes; bytes supplies the layout. The object comes back zeroed
// but for its header, with n_out set to the text length plus one for the NUL. The caller still has
// to fill in the counts and the characters.
void* new_string_object(int class_id, const char* text, int64_t (*bytes)(int64_t),
                        int64_t* n_out) {
  const size_t length = std::strlen(text);
  // The object's size is length + bytes(1), so this test keeps it within an int for the casts that
  // follow. Subtracting on the right avoids a sum that could wrap.
  if (length >= (size_t)INT_MAX - (size_t)bytes(1))
    ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "String of %zu bytes is too long", length);
  // The class is checked before anything is allocated or counted, so a refusal leaves nothing to
  // take back.
  if (MACH__checking_level > 0 && meta_schema_exists()) OM__ask_class(class_id);
  const int64_t n = (int64_t)length + 1;
  const int64_t size = bytes(n);
  auto* o = (OM_object_s*)OM__alloc_in_main_area((int)size);
  std::memset((char*)o + sizeof(OM_object_s), 0, (size_t)size - sizeof(OM_object_s));
  o->isa = (int16_t)class_id;
  OM__track_new_object(o);
  // Balanced by the -1 in OM__free_counted.
  OM__count_instance(class_id, 1);
  *n_out = n;
  return o;
}

// The pointer to member picks one of the two tables, so interning and release share this check for
// both kinds of string.
OM_2hash_set_s* table(OM_2hash_set_s* OM_world_s::*field) {
  OM_world_s* world = OM_ask_world();
  if (world == nullptr || world->*field == nullptr)
    ERROR_internal(ERROR_line, "The world has no string tables");
  return world->*field;
}

}  // namespace

// ---- Instance counts and freeing of objects made before their classes ----

void OM__count_instance(int class_id, int delta) {
  OM_world_s* world = OM_ask_world();
  OM_int_vla_s* counts = world != nullptr ? world->object_counts : nullptr;
  // The id indexes the array directly, and id 0 is refused along with negative ones.
  if (counts == nullptr || class_id <= 0 || class_id >= counts->number_of_elements)
    ERROR_internal(ERROR_line, "No instance count for class id %d", class_id);
  // Logged before the change, so that undoing to a mark brings the old count back.
  OM__log_if_unlogged((OM_object_s*)counts);
  counts->values[class_id] += delta;
}

// n must be the size the object was allocated with. The class id is read from the object itself,
// so the freeing has to come last.
void OM__free_counted(OM_object_s* object, int n) {
  if (MACH__checking_level > 0 && meta_schema_exists()) OM__ask_class(object->isa);
  OM__untrack_freed_object(object);
  OM__count_instance(object->isa, -1);
  OM__free(object, n, false);
}

// ---- String objects ----

OM_string_s* OM_create_string(const char* text) {
  if (text == nullptr) return nullptr;
  int64_t n = 0;
  auto* s = (OM_string_s*)new_string_object(OM_string_c, text, string_bytes, &n);
  s->number_of_elements = (int32_t)n;
  // This special count marks a string that is in no table and has a single owner; release frees it
  // at once.
  s->reference_count = OM_unshared_string_count;
  std::memcpy(s->values, text, (size_t)n);
  return s;
}

OM_utf8_string_s* OM_create_utf8_string(const char* text) {
  if (text == nullptr) return nullptr;
  int64_t n = 0;
  auto* s = (OM_utf8_string_s*)new_string_object(OM_utf8_string_c, text, utf8_string_bytes, &n);
  s->number_of_elements = (int32_t)n;
  s->reference_count = OM_unshared_string_count;
  s->status = OM_utf8_string_status;
  s->pad = OM_utf8_string_marker;
  std::memcpy(s->values, text, (size_t)n);
  // The marker goes after the NUL, in the extra byte that utf8_string_bytes adds: with n = 4 it is
  // values[4].
  s->values[n] = (char)OM_utf8_string_marker;
  return s;
}

// The result points into the object, so it lasts no longer than the string does.
const char* OM_ask_string_chars(const OM_string_s* string) { return string->values; }

// ---- The world's tables ----

void OM__create_string_tables(void) {
  OM_world_s* world = OM_ask_world();
  if (world == nullptr) ERROR_internal(ERROR_line, "No world to hold the string tables");
  OM_set_s* strings = make_set(nullptr, string_functions(), kStringTableSize);
  OM_set_s* utf8_strings = make_set(nullptr, utf8_string_functions(), kUtf8StringTableSize);
  // Both sets exist before the world is logged and changed, so its two fields are set together.
  OM__log_if_unlogged((OM_object_s*)world);
  world->string_table = (OM_2hash_set_s*)strings;
  world->utf8_string_table = (OM_2hash_set_s*)utf8_strings;
}

// The caller must add its own reference: a new string comes back with count 0, and a found one
// with its count untouched.
OM_string_s* OM__intern_string(const char* text) {
  if (text == nullptr) return nullptr;
  auto* set = (OM_set_s*)table(&OM_world_s::string_table);
  if (auto* found = (OM_string_s*)OM_2hash_set_lookup(set, text)) return found;
  OM_string_s* s = OM_create_string(text);
  // Replaces the unshared mark. Left in place, it would make release free the string while the
  // table still held it.
  s->reference_count = 0;
  OM_2hash_set_insert(set, (OM_object_s*)s);
  return s;
}

OM_utf8_string_s* OM__intern_utf8_string(const char* text) {
  if (text == nullptr) return nullptr;
  auto* set = (OM_set_s*)table(&OM_world_s::utf8_string_table);
  if (auto* found = (OM_utf8_string_s*)OM_2hash_set_lookup(set, text)) return found;
  OM_utf8_string_s* s = OM_create_utf8_string(text);
  s->reference_count = 0;
  OM_2hash_set_insert(set, (OM_object_s*)s);
  return s;
}

namespace {
// Drops one reference of a string of either class; bytes is its size.
template <class S>
void release(S* s, OM_2hash_set_s* OM_world_s::*field, const char* kind, int64_t bytes) {
  if (s->reference_count != OM_unshared_string_count) {
    // A string just interned has count 0, so releasing it before a reference was added ends here
    // too.
    if (s->reference_count < 1)
      ERROR_internal(ERROR_line, "%sstring &%p has invalid reference count %d", kind, (void*)s,
                     s->reference_count);
    OM__log_if_unlogged((OM_object_s*)s);
    // A count of 2 drops to 1 and the string stays; a count of 1 drops to 0 and goes on to
    // removal.
    if (--s->reference_count > 0) return;
    // Removal has to precede freeing, because the set's functions read the characters of s.
    if (!OM_2hash_set_remove((OM_set_s*)table(field), (OM_object_s*)s))
      ERROR_internal(ERROR_line, "failed to find reference counted %sstring &%p in table", kind,
                     (void*)s);
  }
  OM__free_counted((OM_object_s*)s, (int)bytes);
}
}  // namespace

void OM__release_string(OM_string_s* s) {
  if (s == nullptr) return;
  release(s, &OM_world_s::string_table, "", string_bytes(s->number_of_elements));
}

void OM__release_utf8_string(OM_utf8_string_s* s) {
  if (s == nullptr) return;
  release(s, &OM_world_s::utf8_string_table, "UTF8 ", utf8_string_bytes(s->number_of_elements));
}

// ---- String sets ----

OM_set_s* OM_create_string_set(const OM_object_s* near_object) {
  return make_set(near_object, string_functions(), kStringTableSize);
}

OM_set_s* OM_create_utf8_string_set(const OM_object_s* near_object) {
  return make_set(near_object, utf8_string_functions(), kUtf8StringTableSize);
}

bool OM_insert_into_string_set(OM_set_s* set, OM_string_s* string) {
  // The insert answers null when the string went in, and otherwise the equal member already there.
  return OM_2hash_set_insert(set, (OM_object_s*)string) == nullptr;
}

bool OM_is_member_of_string_set(OM_set_s* set, const OM_string_s* string) {
  // The key must be the characters, not the object, since string_lookup_compare and
  // string_key_hash read it as text.
  return OM_2hash_set_lookup(set, string->values) != nullptr;
}

bool OM_delete_from_string_set(OM_set_s* set, OM_string_s* string) {
  // Goes by characters as well, so it can take out a different object than the one passed.
  return OM_2hash_set_remove(set, (OM_object_s*)string);
}
