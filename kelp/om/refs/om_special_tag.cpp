// Special tags: a tag for any object address, kept in a map from address to tag and in one tag
// file of the object manager's data manager.

#include <cstdint>
#include <new>
#include <unordered_map>

#include "kelp/error/error.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_special_tag_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"

namespace {

constexpr char kFileName[] = "Special file for subobject JA tags";

struct SpecialTags {
  std::unordered_map<uintptr_t, unsigned> map;
  TAG_file_s* file = nullptr;
  // Numbers the tags of the file within it; never undone, so that an undo that keeps the file
  // cannot hand out a number twice.
  unsigned counter = 0;
  // Tells the undo records of a forgotten run from those of the running one.
  unsigned generation = 1;
  // The file lies in the storage of the run that made it.
  SM__Hold hold;
};

SpecialTags& special_tags() {
  static SpecialTags tags;
  return tags;
}

// What an undo record holds: the address and tag of one entry of the map.
struct Entry {
  uintptr_t address;
  unsigned tag;
  unsigned generation;
};

void forget(SpecialTags& s) {
  s.map.clear();
  s.file = nullptr;
  s.counter = 0;
  ++s.generation;
  s.hold.drop();
}

SpecialTags& running() {
  SpecialTags& s = special_tags();
  if (s.hold.lapsed()) forget(s);
  return s;
}

[[noreturn]] void raise_no_room() {
  ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to record a special tag");
}

Entry* new_entry(uintptr_t address, unsigned tag, unsigned generation) {
  auto* entry = (Entry*)SM_alloc_persistent(sizeof(Entry));
  if (entry == nullptr) raise_no_room();
  *entry = Entry{address, tag, generation};
  return entry;
}

// Undoing a request: the address has no special tag again.
void undo_request(void* data) {
  const auto* entry = (const Entry*)data;
  SpecialTags& s = special_tags();
  if (entry->generation != s.generation) return;
  const auto found = s.map.find(entry->address);
  if (found != s.map.end() && found->second == entry->tag) s.map.erase(found);
}

// Undoing a deletion: the address has its special tag back.
void undo_deletion(void* data) {
  const auto* entry = (const Entry*)data;
  SpecialTags& s = special_tags();
  if (entry->generation != s.generation) return;
  try {
    s.map[entry->address] = entry->tag;
  } catch (const std::bad_alloc&) {
    raise_no_room();
  }
}

}  // namespace

unsigned OM_ask_special_tag(void* object) {
  if (object == nullptr) return 0;
  SpecialTags& s = running();
  if (s.file == nullptr) {
    UNDO_save_bytes(&s.file, (int)sizeof s.file);
    s.file = TAG_create_file(OM_ask_tag_data_manager_id(), kFileName);
    s.hold.take();
    s.counter = 0;
  }
  const uintptr_t address = (uintptr_t)object;
  const auto found = s.map.find(address);
  if (found != s.map.end()) return found->second;

  // Room for the entry first, so that a tag is never made that the map cannot hold.
  try {
    s.map.emplace(address, 0u);
  } catch (const std::bad_alloc&) {
    raise_no_room();
  }
  const unsigned generation = s.generation;
  Entry* entry = nullptr;
  unsigned tag = 0;
  try {
    entry = new_entry(address, 0, generation);
    tag = TAG_create_tag_for_pointer(s.file, ++s.counter, 0, object);
  } catch (...) {
    s.map.erase(address);
    if (entry != nullptr) SM_free(entry);
    throw;
  }
  entry->tag = tag;
  const auto made = s.map.find(address);
  if (made != s.map.end()) made->second = tag;
  UNDO_set_handler(entry, undo_request, SM_free);
  return tag;
}

void OM_delete_special_tag(void* object) {
  SpecialTags& s = running();
  const auto found = s.map.find((uintptr_t)object);
  if (found == s.map.end()) return;
  const unsigned tag = found->second;
  UNDO_set_handler(new_entry((uintptr_t)object, tag, s.generation), undo_deletion, SM_free);
  TAG_delete_tag(tag);
  s.map.erase((uintptr_t)object);
}

void OM__forget_special_tags(void) { forget(special_tags()); }
