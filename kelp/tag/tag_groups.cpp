// Tag-file groups: a chained hash table of named groups, each with a list of its files, and the
// textual form of a tag.
//
// Every write is undoable. A record is saved whole the first time it changes under a markpoint
// (its own markpoint field tells which markpoint that was, and is saved with it, so a roll back
// also restores the knowledge of what was saved). New storage carries a handler that frees it
// when rolled back; storage given up is freed by a delayed call, so that a roll back can still
// restore it, and goes only when the markpoint is committed.

#include "kelp/tag/tag_groups.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag_groups_private.h"
#include "kelp/undo/undo.h"

namespace {

struct GroupTable {
  TAG_file_group_s** buckets;
  int n_buckets;
  int n_items;
  int markpoint; /* at which the table was last saved */
};

constexpr GroupTable empty_table = {nullptr, 0, 0, -1};
constexpr int first_bucket_count = 128;

GroupTable group_table = empty_table;
// The table and its groups live in the storage manager's persistent area.
SM__Hold hold;
TAG_delete_group_fn_t delete_group_fn = nullptr;

bool checking() { return MACH__checking_level > 0; }

// A table of a storage-manager run that has ended went with that run.
void start_afresh_if_lapsed() {
  if (!hold.lapsed()) return;
  group_table = empty_table;
  hold.drop();
}

// The storage manager answers null only under a handler that does not raise.
[[noreturn]] void raise_no_storage(const char* what) {
  ERROR_raise(ERROR_line, SM__is_started() ? SM_err_out_of_memory : SM_err_not_initialised,
              "No storage for %s", what);
}

void* alloc_persistent(size_t size, const char* what) {
  void* p = SM_alloc_persistent(size);
  if (p == nullptr) raise_no_storage(what);
  return p;
}

char* copy_name(const char* name) {
  char* copy = SM_string_copy_persistent(name);
  if (copy == nullptr) raise_no_storage("the name of a tag file group");
  return copy;
}

int bucket_of(const char* name) {
  return static_cast<int>(TAG__hash_name(name) % static_cast<uint32_t>(group_table.n_buckets));
}

TAG_file_group_s* find_group(const char* name) {
  if (group_table.n_buckets == 0) return nullptr;
  for (TAG_file_group_s* g = group_table.buckets[bucket_of(name)]; g != nullptr; g = g->next)
    if (std::strcmp(g->name, name) == 0) return g;
  return nullptr;
}

bool in_table(const TAG_file_group_s* group) {
  for (int b = 0; b < group_table.n_buckets; ++b)
    for (const TAG_file_group_s* g = group_table.buckets[b]; g != nullptr; g = g->next)
      if (g == group) return true;
  return false;
}

// A group pointer of no table (none exists, or an earlier run's) is never read; with checking
// on, the group must be one of the table's.
void check_group(const TAG_file_group_s* group, const char* routine) {
  start_afresh_if_lapsed();
  if (group == nullptr) ERROR_internal(ERROR_line, "%s called with a NULL tag file group", routine);
  if (!hold.current() || group_table.n_items == 0 || (checking() && !in_table(group)))
    ERROR_internal(ERROR_line, "%s called with tag file group &%p, which is not in the group table",
                   routine, static_cast<const void*>(group));
}

void check_name(const char* name, const char* routine) {
  if (name == nullptr) ERROR_internal(ERROR_line, "%s called with a NULL group name", routine);
}

/* ---- undo recording ---- */

void save_group(TAG_file_group_s* group) {
  const int markpoint = UNDO_ask_latest_markpoint();
  if (group->markpoint == markpoint) return;
  UNDO_save_bytes(group, sizeof *group);
  group->markpoint = markpoint;
}

void save_table() {
  const int markpoint = UNDO_ask_latest_markpoint();
  if (group_table.markpoint == markpoint) return;
  UNDO_save_bytes(&group_table, sizeof group_table);
  if (group_table.buckets != nullptr)
    UNDO_save_bytes(group_table.buckets,
                    group_table.n_buckets * static_cast<int>(sizeof(TAG_file_group_s*)));
  group_table.markpoint = markpoint;
}

void free_group_record(void* data) { TAG__free_file_group(static_cast<TAG_file_group_s*>(data)); }

/* ---- the table (the caller has saved it) ---- */

void link_group(TAG_file_group_s* group) {
  TAG_file_group_s** head = &group_table.buckets[bucket_of(group->name)];
  save_group(group);
  group->next = *head;
  group->previous = nullptr;
  if (*head != nullptr) {
    save_group(*head);
    (*head)->previous = group;
  }
  *head = group;
  ++group_table.n_items;
}

void unlink_group(TAG_file_group_s* group) {
  save_table();
  TAG_file_group_s** head = &group_table.buckets[bucket_of(group->name)];
  if (*head == group) *head = group->next;
  if (group->next != nullptr) {
    save_group(group->next);
    group->next->previous = group->previous;
  }
  if (group->previous != nullptr) {
    save_group(group->previous);
    group->previous->next = group->next;
  }
  --group_table.n_items;
}

void grow() {
  const int64_t n_buckets =
      group_table.n_buckets == 0 ? first_bucket_count : int64_t(group_table.n_buckets) * 2;
  // Saved for undo as one block of int length.
  if (n_buckets * int64_t(sizeof(TAG_file_group_s*)) > INT32_MAX)
    ERROR_raise(ERROR_line, SM_err_out_of_memory, "Too many tag file groups (%d)",
                group_table.n_items);
  void* fresh = SM_calloc_persistent(size_t(n_buckets), sizeof(TAG_file_group_s*));
  if (fresh == nullptr) raise_no_storage("the tag file group table");
  hold.take();
  UNDO_set_handler(fresh, SM_free, nullptr);
  TAG_file_group_s** old = group_table.buckets;
  const int old_n_buckets = group_table.n_buckets;
  const int old_n_items = group_table.n_items;
  group_table.buckets = static_cast<TAG_file_group_s**>(fresh);
  group_table.n_buckets = static_cast<int>(n_buckets);
  group_table.n_items = 0;
  for (int b = 0; b < old_n_buckets; ++b) {
    for (TAG_file_group_s* g = old[b]; g != nullptr;) {
      TAG_file_group_s* next = g->next;
      link_group(g);
      g = next;
    }
  }
  if (checking() && old_n_items != group_table.n_items)
    ERROR_assertion_failed(ERROR_line, "old_n_items == group_table.n_items");
  if (old != nullptr) UNDO_set_delayed_call(old, SM_free, nullptr);
}

// Makes room for one more group before anything of the group is made, so a refusal leaves no
// half-made group behind.
void make_room_for_one_more() {
  save_table();
  if (int64_t(group_table.n_items) * 4 >= int64_t(group_table.n_buckets) * 3) grow();
}

TAG_file_group_s* create_group(const char* name) {
  if (checking() && find_group(name) != nullptr)
    ERROR_assertion_failed(ERROR_line, "find_group(name) == NULL");
  make_room_for_one_more();
  auto* group =
      static_cast<TAG_file_group_s*>(alloc_persistent(sizeof(TAG_file_group_s), "a tag file group"));
  try {
    group->name = copy_name(name);
  } catch (...) {
    SM_free(group);
    throw;
  }
  group->next = nullptr;
  group->previous = nullptr;
  group->files = nullptr;
  group->user_data = nullptr;
  group->markpoint = -1;
  UNDO_set_handler(group, free_group_record, nullptr);
  link_group(group);
  return group;
}

void delete_group(TAG_file_group_s* group) {
  if (delete_group_fn != nullptr) delete_group_fn(group);
  unlink_group(group);
  UNDO_set_delayed_call(group, free_group_record, nullptr);
}

}  // namespace

uint32_t TAG__hash_name(const char* name) {
  uint32_t h = 0;
  for (const char* c = name; *c != '\0'; ++c)
    h = h * 27u + static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(*c)));
  return h;
}

/* ---- internal ---- */

void TAG__free_file_group(TAG_file_group_s* group) {
  if (checking() && group->files != nullptr)
    ERROR_internal(ERROR_line, "Freeing file group &%p which does not have a NULL file list",
                   static_cast<void*>(group));
  SM_free(group->name);
  SM_free(group);
}

void TAG__add_file_to_group(TAG_file_group_s* group, TAG_file_s* file) {
  check_group(group, "TAG__add_file_to_group");
  auto* node = static_cast<TAG__file_group_node_s*>(
      alloc_persistent(sizeof(TAG__file_group_node_s), "a file of a tag file group"));
  UNDO_set_handler(node, SM_free, nullptr);
  save_group(group);
  node->file = file;
  node->next = group->files;
  group->files = node;
}

void TAG__remove_file_from_group(TAG_file_group_s* group, TAG_file_s* file) {
  check_group(group, "TAG__remove_file_from_group");
  if (group->files == nullptr) {
    if (checking())
      ERROR_internal(ERROR_line, "Trying to remove file &%p from file group &%p which has no files",
                     static_cast<void*>(file), static_cast<void*>(group));
    return;
  }
  TAG__file_group_node_s* previous = nullptr;
  TAG__file_group_node_s* node = group->files;
  while (node != nullptr && node->file != file) {
    previous = node;
    node = node->next;
  }
  if (node == nullptr) {
    if (checking())
      ERROR_internal(ERROR_line, "Tag file group &%p does not contain tag file &%p",
                     static_cast<void*>(group), static_cast<void*>(file));
    return;
  }
  if (previous != nullptr) {
    UNDO_save_bytes(previous, sizeof *previous);
    previous->next = node->next;
  } else {
    save_group(group);
    group->files = node->next;
  }
  UNDO_set_delayed_call(node, SM_free, nullptr);
  if (group->files == nullptr) delete_group(group);
}

void TAG__reset_file_groups() {
  start_afresh_if_lapsed();
  // A table left by a start without a stop is let go as a stop would.
  if (group_table.buckets != nullptr && hold.current()) TAG__drop_file_groups();
  group_table = empty_table;
  hold.drop();
}

void TAG__drop_file_groups() {
  delete_group_fn = nullptr;
  start_afresh_if_lapsed();
  if (group_table.buckets == nullptr) return;
  for (int b = 0; b < group_table.n_buckets; ++b) {
    while (TAG_file_group_s* group = group_table.buckets[b]) {
      if (group->files == nullptr) {
        delete_group(group);
        continue;
      }
      // The last removal deletes the group.
      while (group_table.buckets[b] == group) TAG__remove_file_from_group(group, group->files->file);
    }
  }
  save_table();
  UNDO_set_delayed_call(group_table.buckets, SM_free, nullptr);
  group_table.buckets = nullptr;
  group_table.n_buckets = 0;
  group_table.n_items = 0;
}

void TAG__ask_group_table(int* n_buckets, int* n_groups) {
  start_afresh_if_lapsed();
  *n_buckets = group_table.n_buckets;
  *n_groups = group_table.n_items;
}

int TAG__ask_group_bucket(const TAG_file_group_s* group) {
  check_group(group, "TAG__ask_group_bucket");
  return bucket_of(group->name);
}

/* ---- exported ---- */

extern "C" {

TAG_file_group_s* TAG_establish_group(const char* name) {
  check_name(name, "TAG_establish_group");
  start_afresh_if_lapsed();
  if (TAG_file_group_s* group = find_group(name)) return group;
  return create_group(name);
}

TAG_file_group_s* TAG_ask_group_of_name(const char* name) {
  check_name(name, "TAG_ask_group_of_name");
  start_afresh_if_lapsed();
  return find_group(name);
}

const char* TAG_ask_group_name(const TAG_file_group_s* group) {
  check_group(group, "TAG_ask_group_name");
  return group->name;
}

void TAG_set_group_name(TAG_file_group_s* group, const char* name) {
  check_group(group, "TAG_set_group_name");
  check_name(name, "TAG_set_group_name");
  if (std::strcmp(group->name, name) == 0) return;
  if (checking()) {
    const TAG_file_group_s* other = find_group(name);
    if (other != nullptr && other != group)
      ERROR_assertion_failed(ERROR_line, "find_group(name) == NULL");
  }
  char* copy = copy_name(name);
  UNDO_set_handler(copy, SM_free, nullptr);
  unlink_group(group);
  save_group(group);
  char* old = group->name;
  group->name = copy;
  // The group's own removal made the room it takes again.
  link_group(group);
  UNDO_set_delayed_call(old, SM_free, nullptr);
}

void* TAG_ask_group_user_data(const TAG_file_group_s* group) {
  check_group(group, "TAG_ask_group_user_data");
  return group->user_data;
}

void TAG_set_group_user_data(TAG_file_group_s* group, void* data) {
  check_group(group, "TAG_set_group_user_data");
  save_group(group);
  group->user_data = data;
}

void TAG_register_delete_group_fn(TAG_delete_group_fn_t fn) { delete_group_fn = fn; }

void TAG_ask_files_in_group(const TAG_file_group_s* group, int* count, TAG_file_s*** files) {
  check_group(group, "TAG_ask_files_in_group");
  int n = 0;
  for (const TAG__file_group_node_s* node = group->files; node != nullptr; node = node->next) ++n;
  if (count != nullptr) *count = n;
  if (files == nullptr) return;
  *files = nullptr;
  if (n == 0) return;
  auto* array = static_cast<TAG_file_s**>(SM_alloc(size_t(n) * sizeof(TAG_file_s*)));
  if (array == nullptr) raise_no_storage("the files of a tag file group");
  int i = 0;
  for (const TAG__file_group_node_s* node = group->files; node != nullptr; node = node->next)
    array[i++] = node->file;
  *files = array;
}

char* TAG_textual_tag(unsigned tag, char* buffer) {
  if (buffer == nullptr) return nullptr;
  std::snprintf(buffer, 9, "%08x", tag);
  return buffer;
}

bool TAG_tag_from_text(const char* text, unsigned* tag) {
  if (text == nullptr) return false;
  unsigned value = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else
      return false;  // upper case, any other character, or a text shorter than 8
    value = value << 4 | digit;
  }
  if (text[8] != '\0') return false;
  if (tag != nullptr) *tag = value;
  return true;
}

}  // extern "C"
