// Tag files: each data manager's table of files by name, each file's index of its tags by
// sub-file id, and the operations on files.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag_groups_private.h"
#include "kelp/tag/tag_private.h"
#include "kelp/undo/undo.h"

namespace {

TAG__module_s& m = TAG__module;

// Bucket counts must be powers of two, because a hash or sub-file id is masked with size - 1 to
// pick its bucket; growth keeps this by doubling. A file table of 128 buckets doubles when its
// 1024th file goes in, an index of 8 buckets when it gets its 32nd tag.
constexpr uint32_t kFileBuckets = 128;
constexpr uint32_t kIndexBuckets = 8;
constexpr uint32_t kFilesPerBucket = 8;
constexpr uint32_t kTagsPerBucket = 4;
constexpr uint32_t kMaxBuckets = 0x7FFFFFFF;

struct FileModule {
  char* (*mapping_fn)(const char*, void*) = nullptr;
  void* mapping_data = nullptr;
  void (*delete_fn)(TAG_file_s*, void*) = nullptr;
  void* delete_data = nullptr;
  bool rehashing = false;
};
FileModule fm;

bool checking() { return MACH__checking_level >= 1; }

bool multiple_revisions() { return OM_ask_multiple_revisions_supported(); }

// Undo records live in persistent blocks that can outlast the run which made them. The handlers
// compare generations first, since the files and blocks they point to belong to that run and are
// gone after it.
bool same_run(unsigned generation) { return generation == TAG__generation && TAG__running(); }

bool is_unconfigured(const TAG_file_s* f) { return (f->flags & TAG_FILE_UNCONFIGURED) != 0; }

TAG_entry_s* entry(unsigned tag) {
  TAG_page_s* r = TAG__row_of(tag);
  return r != nullptr ? &r->entries[tag & 63] : nullptr;
}

// Must run before a link in the tag's entry is changed, so that the saved page holds the old link.
// A page already logged in this mark is left alone.
void log_page_of(TAG_data_manager_s* dm, unsigned tag) {
  TAG_page_s* r = TAG__row_of(tag);
  if (r != nullptr && (r->flags & TAG_PAGE_LOGGED) == 0) TAG__log_page(dm, r);
}

void require_file(const TAG_file_s* file) {
  // Before the file is read: while the module is stopped, every file it made has gone with it.
  if (!TAG__running())
    ERROR_severe(ERROR_line, TAG__code_severe, "The tag module has not been started");
  if (file == nullptr || file->data_manager == nullptr)
    ERROR_raise(ERROR_line, TAG__code_illegal_file, "An illegal file was given to the tag system");
}

// ---- Names ----

char* map_name(const char* name) {
  // The result is a block that the caller owns and frees with SM_free, whichever path made it. The
  // mapping function's own block is copied and freed here, also when the copy raises, and a null
  // answer from it keeps the name as given.
  if (fm.mapping_fn == nullptr) return TAG__string_copy(name);
  char* mapped = fm.mapping_fn(name, fm.mapping_data);
  if (mapped == nullptr) return TAG__string_copy(name);
  char* copy = nullptr;
  try {
    copy = TAG__string_copy(mapped);
  } catch (...) {
    SM_free(mapped);
    throw;
  }
  SM_free(mapped);
  return copy;
}

// An ordinary and an unconfigured file may share a name, so a match on the text alone is not
// enough: the walk goes on until the flag agrees too. The name must already be mapped.
TAG_file_s* lookup(TAG_data_manager_s* dm, const char* name, bool unconfigured) {
  TAG__file_table_s* t = dm->files;
  for (TAG_file_s* f = t->buckets[TAG__hash_name(name) & (t->size - 1)]; f != nullptr; f = f->hash_next) {
    if (f->filename == nullptr || std::strcmp(f->filename, name) != 0) continue;
    if (checking() && is_unconfigured(f) && !multiple_revisions())
      ERROR_assertion_failed(ERROR_line, "OM_ask_multiple_revisions_supported()");
    if (is_unconfigured(f) == unconfigured) return f;
  }
  return nullptr;
}

TAG_file_s* lookup_mapped(unsigned char dm, const char* name, bool unconfigured) {
  TAG_data_manager_s* d = TAG__dm(dm, " Data manager %d invalid");
  if (name == nullptr) return nullptr;
  char* mapped = map_name(name);
  TAG_file_s* f = lookup(d, mapped, unconfigured && multiple_revisions());
  SM_free(mapped);
  return f;
}

// ---- Releasing memory when the mark that gave it up is committed ----

struct Release {
  unsigned generation;
  void* block;
  // Set by the first release, so that release_and_forget, which runs release_block again, does not
  // free the block twice.
  bool done;
};

void release_block(void* data) {
  auto* r = static_cast<Release*>(data);
  if (!r->done && same_run(r->generation) && r->block != nullptr) SM_free(r->block);
  r->done = true;
}

void release_and_forget(void* data) {
  release_block(data);
  SM_free(data);
}

// Gives up a block of the TAG area: a commit frees it, and so does a roll back, after which the
// restored records no longer name it.
void release_later(void* block) {
  if (block == nullptr) return;
  auto* r = static_cast<Release*>(SM_alloc_persistent(sizeof(Release)));
  *r = Release{TAG__generation, block, false};
  UNDO_set_delayed_call(r, release_block, release_and_forget);
}

// ---- Files ----

void free_file(TAG_file_s* file) {
  TAG_data_manager_s* dm = file->data_manager;
  for (int i = 0; i < dm->logged_files.count; ++i)
    if (dm->logged_files.files[i] == file) dm->logged_files.files[i] = nullptr;
  // The union holds a pointer only for an '@' data manager; for a database one the same bytes are
  // a tag and must not be freed.
  if (dm->location == TAG_file && file->tag_index.index != nullptr) {
    SM_free(file->tag_index.index->buckets);
    SM_free(file->tag_index.index);
  }
  SM_free(file->filename);
  SM_free(file->user_string);
  SM_free(file);
}

// A file that an undo (of its making) or a commit (of its deletion) frees.
struct FileRef {
  unsigned generation;
  TAG_file_s* file;
};

void free_file_of(void* data) {
  auto* ref = static_cast<FileRef*>(data);
  if (same_run(ref->generation) && ref->file != nullptr) free_file(ref->file);
  ref->file = nullptr;
}

// A file's record, name and user string as they were before its first change in a mark.
struct FileLog {
  unsigned generation;
  TAG_file_s* file;
  // A plain copy of the fields. Its string pointers are only tested for null later, never
  // followed, because their blocks may have been released by then; the texts come from the two
  // copies below.
  TAG_file_s record;
  char* filename;
  char* user_string;
};

// The whole record goes back, including the chain link, the tag count and the load state.
// TAG__log_file copies the record before it sets the logged flag, so the flag comes back clear and
// the next change saves the file anew.
void restore_file(void* data) {
  auto* log = static_cast<FileLog*>(data);
  if (!same_run(log->generation)) return;
  TAG_file_s* file = log->file;
  // The strings of the file now are its own: releases still pending hold the earlier ones.
  SM_free(file->filename);
  SM_free(file->user_string);
  *file = log->record;
  file->filename = log->record.filename != nullptr && log->filename != nullptr
                       ? TAG__string_copy(log->filename)
                       : nullptr;
  file->user_string = log->record.user_string != nullptr && log->user_string != nullptr
                          ? TAG__string_copy(log->user_string)
                          : nullptr;
}

void forget_file_log(void* data) {
  auto* log = static_cast<FileLog*>(data);
  SM_free(log->filename);
  SM_free(log->user_string);
  SM_free(log);
}

// ---- The file table ----

void log_table(TAG__file_table_s* t) {
  // The record and the bucket array are saved while logged is still false, so a roll back restores
  // that value as well and the next change is saved again.
  if (t->logged) return;
  UNDO_save_bytes(t, int(sizeof *t));
  UNDO_save_bytes(t->buckets, int(t->size * sizeof(TAG_file_s*)));
  t->logged = true;
}

// Keeps both bucket arrays of a growth until the mark is settled: a roll back needs the old one, a
// commit the new one, and the other is freed.
struct Regrowth {
  unsigned generation;
  void* owner; /* the table or the index */
  void* old_buckets;
  void* new_buckets;
  bool is_index;
  bool undone;
};

// Puts only the array pointer back. Size and count return with the bytes that log_table or
// log_index_buckets saved before the growth.
void undo_regrowth(void* data) {
  auto* g = static_cast<Regrowth*>(data);
  g->undone = true;
  if (!same_run(g->generation)) return;
  if (g->is_index) {
    auto* index = static_cast<TAG_file_index_s*>(g->owner);
    index->buckets = static_cast<unsigned*>(g->old_buckets);
  } else {
    auto* table = static_cast<TAG__file_table_s*>(g->owner);
    table->buckets = static_cast<TAG_file_s**>(g->old_buckets);
  }
  SM_free(g->new_buckets);
}

void forget_regrowth(void* data) {
  auto* g = static_cast<Regrowth*>(data);
  if (!g->undone && same_run(g->generation)) SM_free(g->old_buckets);
  SM_free(g);
}

void register_regrowth(void* owner, void* old_buckets, void* new_buckets, bool is_index) {
  auto* g = static_cast<Regrowth*>(SM_alloc_persistent(sizeof(Regrowth)));
  *g = Regrowth{TAG__generation, owner, old_buckets, new_buckets, is_index, false};
  UNDO_set_handler(g, undo_regrowth, forget_regrowth);
}

void insert_file(TAG_data_manager_s* dm, TAG_file_s* file);

// Doubles the buckets and puts each file in again through insert_file, which logs the file and
// links it into its new bucket. The old array is kept for undo and freed by forget_regrowth.
void grow_file_table(TAG_data_manager_s* dm) {
  TAG__file_table_s* t = dm->files;
  log_table(t);
  if (t->size >= kMaxBuckets) {
    ERROR_note(ERROR_line, "can't extend hash table");
    return;
  }
  const uint32_t size = t->size * 2;
  auto* buckets = static_cast<TAG_file_s**>(SM_calloc_in_area(m.area, size, sizeof(TAG_file_s*)));
  TAG_file_s** old = t->buckets;
  const uint32_t old_size = t->size;
  t->buckets = buckets;
  t->size = size;
  // insert_file counts each file again, so the count must start from 0 or the files would be
  // counted twice.
  t->count = 0;
  for (uint32_t b = 0; b < old_size; ++b) {
    TAG_file_s* f = old[b];
    while (f != nullptr) {
      // Read first, because insert_file overwrites hash_next with the head of the new chain.
      TAG_file_s* next = f->hash_next;
      insert_file(dm, f);
      f = next;
    }
  }
  register_regrowth(t, old, buckets, false);
  ++t->times_grown;
}

// The file becomes the head of its chain. The test for duplicates comes before the first change,
// so its raise leaves table and file untouched; create_or_establish can then free the file, and
// rename_file can put it back under its old name.
void insert_file(TAG_data_manager_s* dm, TAG_file_s* file) {
  TAG__file_table_s* t = dm->files;
  const uint32_t b = TAG__hash_name(file->filename) & (t->size - 1);
  for (TAG_file_s* f = t->buckets[b]; f != nullptr; f = f->hash_next)
    if (f != file && std::strcmp(f->filename, file->filename) == 0 &&
        is_unconfigured(f) == is_unconfigured(file))
      ERROR_raise(ERROR_line, TAG__code_file_registered, "Attempt to register %s more than once",
                  file->filename);
  log_table(t);
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  file->hash_next = t->buckets[b];
  t->buckets[b] = file;
  ++t->count;
  // With 128 buckets the limit is 1024 files, and after doubling the same 1024 files sit under a
  // limit of 2048. The flag keeps the insertions made by grow_file_table from starting a further
  // growth.
  if (uint64_t(t->count) >= uint64_t(t->size) * kFilesPerBucket && !fm.rehashing) {
    UNDO_save_bytes(&fm.rehashing, int(sizeof fm.rehashing));
    fm.rehashing = true;
    try {
      grow_file_table(dm);
    } catch (...) {
      fm.rehashing = false;
      throw;
    }
    fm.rehashing = false;
  }
}

void remove_file(TAG_data_manager_s* dm, TAG_file_s* file) {
  TAG__file_table_s* t = dm->files;
  if (file->filename == nullptr) return;
  const uint32_t b = TAG__hash_name(file->filename) & (t->size - 1);
  TAG_file_s* previous = nullptr;
  TAG_file_s* f = t->buckets[b];
  while (f != nullptr && f != file) {
    previous = f;
    f = f->hash_next;
  }
  if (f == nullptr) return;
  log_table(t);
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  // Unlinking a file further down the chain changes the record of its predecessor, which then
  // needs its own log entry for undo.
  if (previous != nullptr) {
    if ((previous->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(previous);
    previous->hash_next = file->hash_next;
  } else {
    t->buckets[b] = file->hash_next;
  }
  file->hash_next = nullptr;
  --t->count;
}

// ---- Creation ----

TAG_file_s* create_or_establish(unsigned char dm, const char* name, bool establish,
                                bool unconfigured) {
  // Shared by the create and establish calls: for a name already known, establish returns the
  // existing file while create raises. The name is mapped before the search, so two names that map
  // to the same text mean one file.
  TAG_data_manager_s* d = TAG__dm(dm, " Data manager %d invalid");
  if (name == nullptr)
    ERROR_raise(ERROR_line, TAG__code_illegal_file, "NULL filename passed to create file");
  unconfigured = unconfigured && multiple_revisions();
  char* mapped = map_name(name);
  if (TAG_file_s* found = lookup(d, mapped, unconfigured)) {
    SM_free(mapped);
    if (establish) return found;
    ERROR_raise(ERROR_line, TAG__code_file_registered, "Attempt to register %s more than once",
                name);
  }
  TAG__follow_markpoint(d);
  auto* file = static_cast<TAG_file_s*>(SM_calloc_in_area(m.area, 1, sizeof(TAG_file_s)));
  file->filename = mapped;
  file->data_manager = d;
  file->iuser_data = -1;
  file->load_state = TAG_file_not_loaded;
  // Bit 0 keeps the insertion from saving a record that an undo frees anyway.
  file->flags = uint8_t((unconfigured ? TAG_FILE_UNCONFIGURED : 0) | TAG_FILE_LOGGED);
  if (d->location == TAG_file) {
    auto* index = static_cast<TAG_file_index_s*>(SM_calloc_in_area(m.area, 1, sizeof(TAG_file_index_s)));
    index->buckets = static_cast<unsigned*>(SM_calloc_in_area(m.area, kIndexBuckets, sizeof(unsigned)));
    index->size = kIndexBuckets;
    file->tag_index.index = index;
  }
  try {
    insert_file(d, file);
  } catch (...) {
    // No undo handler names the file yet, so it is freed here together with its name and index.
    free_file(file);
    throw;
  }
  file->flags &= uint8_t(~TAG_FILE_LOGGED);
  auto* created = static_cast<FileRef*>(SM_alloc_persistent(sizeof(FileRef)));
  *created = FileRef{TAG__generation, file};
  UNDO_set_handler(created, free_file_of, SM_free);
  if (d->file_created != nullptr) d->file_created(file);
  return file;
}

// With mapped false the name is stored as given. Lookups still map the name they are asked for, so
// such a file is found only under a name that maps to the stored text.
void rename_file(TAG_file_s* file, const char* name, bool mapped) {
  require_file(file);
  if (name == nullptr)
    ERROR_raise(ERROR_line, TAG__code_illegal_file, "NULL filename passed to set filename");
  TAG_data_manager_s* dm = file->data_manager;
  TAG__follow_markpoint(dm);
  char* copy = mapped ? map_name(name) : TAG__string_copy(name);
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  // The bucket is computed from filename, so the file must leave its chain before the name
  // changes; afterwards the search could look in the wrong bucket.
  if (file->filename != nullptr) remove_file(dm, file);
  char* old = file->filename;
  file->filename = copy;
  try {
    insert_file(dm, file);
  } catch (...) {
    // The name is taken: the file keeps its old one and its place.
    file->filename = old;
    SM_free(copy);
    if (old != nullptr) insert_file(dm, file);
    throw;
  }
  // Only a rename that succeeded gives up the old name; on the failing path above the file goes on
  // using it.
  release_later(old);
}

// ---- The index of a file ----

void log_index_record(TAG_file_index_s* index) {
  // The record changes with each count, the bucket array only when a chain gets another head. Each
  // has its own flag, so the array is copied only in a mark that changes it.
  if (index->record_logged) return;
  UNDO_save_bytes(index, int(sizeof *index));
  index->record_logged = true;
}

void log_index_buckets(TAG_file_index_s* index) {
  log_index_record(index);
  if (index->buckets_logged) return;
  UNDO_save_bytes(index->buckets, int(index->size * sizeof(unsigned)));
  index->buckets_logged = true;
}

// Relinks the tags into an array of twice the size, where one more bit of the sub-file id counts.
// With 8 buckets the ids 5 and 13 share bucket 5; with 16, id 5 stays there and 13 & 15 moves the
// other to bucket 13.
void grow_index(TAG_data_manager_s* dm, TAG_file_s* file) {
  TAG_file_index_s* index = file->tag_index.index;
  log_index_buckets(index);
  if (index->size >= kMaxBuckets) {
    ERROR_note(ERROR_line, "can't extend hash table");
    return;
  }
  const uint32_t size = index->size * 2;
  auto* buckets = static_cast<unsigned*>(SM_calloc_in_area(m.area, size, sizeof(unsigned)));
  unsigned* old = index->buckets;
  const uint32_t old_size = index->size;
  uint32_t count = 0;
  for (uint32_t b = 0; b < old_size; ++b) {
    unsigned tag = old[b];
    while (tag != NULL_TAG) {
      TAG_entry_s* e = entry(tag);
      if (e == nullptr) break;
      const unsigned next = unsigned(e->link.next_tag);
      log_page_of(dm, tag);
      e = entry(tag);
      const uint32_t nb = e->sub_file_id & (size - 1);
      e->link.next_tag = buckets[nb];
      buckets[nb] = tag;
      ++count;
      tag = next;
    }
  }
  // The new array is installed only after the tags are linked into it. buckets_logged stays set,
  // so the new array is not saved within this mark; a roll back returns to the old one.
  index->buckets = buckets;
  index->size = size;
  index->count = count;
  register_regrowth(index, old, buckets, true);
  ++index->times_grown;
}

}  // namespace

// ---- For the core ----

void TAG__reset_file_module(void) { fm = FileModule{}; }

void TAG__create_file_table(TAG_data_manager_s* dm) {
  auto* t = static_cast<TAG__file_table_s*>(SM_calloc_in_area(m.area, 1, sizeof(TAG__file_table_s)));
  t->buckets = static_cast<TAG_file_s**>(SM_calloc_in_area(m.area, kFileBuckets, sizeof(TAG_file_s*)));
  t->size = kFileBuckets;
  dm->files = t;
}

// Forgets that the table was saved, so that its first change under the new mark is saved again.
void TAG__file_table_mark_set(TAG_data_manager_s* dm) {
  if (dm->files != nullptr) dm->files->logged = false;
}

void TAG__file_index_mark_set(TAG_file_s* file) {
  if (file->data_manager->location != TAG_file || file->tag_index.index == nullptr) return;
  file->tag_index.index->record_logged = false;
  file->tag_index.index->buckets_logged = false;
}

// Saves the file as it is now, so it must run before the change. Callers test TAG_FILE_LOGGED
// first, which keeps it to one log per mark.
void TAG__log_file(TAG_file_s* file) {
  auto* log = static_cast<FileLog*>(SM_calloc_persistent(1, sizeof(FileLog)));
  log->generation = TAG__generation;
  log->file = file;
  log->record = *file;
  try {
    if (file->filename != nullptr) log->filename = SM_string_copy_persistent(file->filename);
    if (file->user_string != nullptr)
      log->user_string = SM_string_copy_persistent(file->user_string);
  } catch (...) {
    forget_file_log(log);
    throw;
  }
  UNDO_set_handler(log, restore_file, forget_file_log);
  TAG__push_file(&file->data_manager->logged_files, file);
  file->flags |= TAG_FILE_LOGGED;
}

// Links a tag into the chain for its sub-file id. The entry's file and sub_file_id must be set
// before the call, since the chain is derived from them.
void TAG__add_tag_to_file_index(TAG_data_manager_s* dm, TAG_page_s* row, TAG_entry_s* e,
                                unsigned tag) {
  (void)row;
  TAG_file_s* file = e->file;
  if (dm->location == TAG_database) {
    if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
    file->tag_index.tag = tag;
    return;
  }
  TAG_file_index_s* index = file->tag_index.index;
  const uint32_t b = e->sub_file_id & (index->size - 1);
  if (checking()) {
    // Linking a tag that is already in the chain could make the chain run in a circle, so with
    // checking on it is searched for first.
    for (unsigned t = index->buckets[b]; t != NULL_TAG;) {
      if (t == tag) ERROR_internal(ERROR_line, "tag %u already in table", tag);
      TAG_entry_s* te = entry(t);
      if (te == nullptr) break;
      t = unsigned(te->link.next_tag);
    }
  }
  log_index_record(index);
  const unsigned head = index->buckets[b];
  // Logging a page copies it and leaves the rows where they are, so each row is looked up once.
  TAG_page_s* head_row = head != NULL_TAG ? TAG__row_of(head) : nullptr;
  // A chain 10, 7 becomes 10, 12, 7 when tag 12 is added. Both pages are logged before either link
  // changes.
  if (head_row != nullptr) {
    // Second place keeps the bucket array as it is.
    if ((head_row->flags & TAG_PAGE_LOGGED) == 0) TAG__log_page(dm, head_row);
    log_page_of(dm, tag);
    TAG_entry_s* he = &head_row->entries[head & 63];
    e = entry(tag);
    e->link.next_tag = he->link.next_tag;
    he->link.next_tag = tag;
  } else {
    log_page_of(dm, tag);
    log_index_buckets(index);
    e = entry(tag);
    e->link.next_tag = 0;
    index->buckets[b] = tag;
  }
  ++index->count;
  // Growth comes last, when the new tag is linked and counted, so that it is moved with the
  // others.
  if (uint64_t(index->count) >= uint64_t(index->size) * kTagsPerBucket) grow_index(dm, file);
}

// The entry must still hold the file and sub-file id it was added with, since they lead to its
// chain. A tag that is not found there leaves the index as it was.
void TAG__remove_tag_from_file_index(TAG_data_manager_s* dm, TAG_page_s* row, TAG_entry_s* e,
                                     unsigned tag) {
  (void)row;
  TAG_file_s* file = e->file;
  if (file == nullptr)
    ERROR_raise(ERROR_line, TAG__code_null_file, "Unexpected null file id for tag %u", tag);
  if (dm->location == TAG_database) {
    // A handle of the file must not find a tag that is gone.
    if (file->tag_index.tag == tag) {
      if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
      file->tag_index.tag = NULL_TAG;
    }
    return;
  }
  TAG_file_index_s* index = file->tag_index.index;
  const uint32_t b = e->sub_file_id & (index->size - 1);
  if (index->buckets[b] == tag) {
    log_index_buckets(index);
    log_page_of(dm, tag);
    e = entry(tag);
    index->buckets[b] = unsigned(e->link.next_tag);
    e->link.next_tag = 0;
    --index->count;
    return;
  }
  unsigned previous = index->buckets[b];
  uint64_t steps = 0;
  // A sound chain is no longer than the number of entries in the pages, so the step limit ends the
  // walk on a chain that loops.
  const uint64_t limit = uint64_t(TAG_last_allocated_page) * TAG_PAGE_SIZE;
  while (previous != NULL_TAG && steps++ <= limit) {
    TAG_entry_s* pe = entry(previous);
    if (pe == nullptr) return;
    if (pe->link.next_tag == tag) {
      log_index_record(index);
      // The two tags may share a page; the second log call then does nothing. The predecessor
      // takes over the entry's link before that link is cleared, or the rest of the chain would be
      // lost.
      log_page_of(dm, previous);
      pe = entry(previous);
      e = entry(tag);
      pe->link.next_tag = e->link.next_tag;
      log_page_of(dm, tag);
      e = entry(tag);
      e->link.next_tag = 0;
      --index->count;
      return;
    }
    previous = unsigned(pe->link.next_tag);
  }
}

namespace {

struct Link {
  unsigned sub_file_id;
  unsigned tag;
};

// A chain sorted by sub-file id shows its duplicates side by side.
void check_duplicates(TAG_file_s* file, const char* name, Link* chain, size_t n) {
  std::sort(chain, chain + n, [](const Link& a, const Link& b) {
    return a.sub_file_id != b.sub_file_id ? a.sub_file_id < b.sub_file_id : a.tag < b.tag;
  });
  for (size_t i = 1; i < n; ++i) {
    if (chain[i].sub_file_id != chain[i - 1].sub_file_id) continue;
    void* a = entry(chain[i - 1].tag)->object;
    void* o = entry(chain[i].tag)->object;
    if (m.callbacks.print_object != nullptr) {
      m.callbacks.print_object(a);
      m.callbacks.print_object(o);
    }
    ERROR_internal(ERROR_line, "File %s contains duplicate sub file ids %u for objects &%p and &%p",
                   name, chain[i].sub_file_id, a, o);
  }
  (void)file;
}

}  // namespace

// Walks each chain and raises at the first broken rule: a tag must have a page row, hash to the
// chain it is on, name this file and, unless the file allows duplicates, have a sub-file id of its
// own. On success count receives the number of tags found, for comparison with the file's own
// number.
void TAG__check_file_index(TAG_file_s* file, unsigned* count) {
  *count = 0;
  if (file->data_manager->location == TAG_database) {
    // The tag it holds, not 1 always: the validation compares the count with the file's own,
    // and a database file without a tag is sound.
    *count = file->tag_index.tag != NULL_TAG ? 1 : 0;
    return;
  }
  const TAG_file_index_s* index = file->tag_index.index;
  const char* name = file->filename != nullptr ? file->filename : "(NULL)";
  const uint64_t limit = uint64_t(TAG_last_allocated_page) * TAG_PAGE_SIZE;
  size_t capacity = 256;
  Link* chain = static_cast<Link*>(SM_alloc(capacity * sizeof(Link)));
  uint64_t total = 0;
  try {
    for (uint32_t b = 0; b < index->size; ++b) {
      size_t n = 0;
      for (unsigned tag = index->buckets[b]; tag != NULL_TAG;) {
        const TAG_entry_s* e = entry(tag);
        if (e == nullptr)
          ERROR_internal(ERROR_line, "Tag %u in file %s is not a valid tag", tag, name);
        if ((e->sub_file_id & (index->size - 1)) != b)
          ERROR_internal(ERROR_line, "Tag %u has hash value %u but is on chain %u", tag,
                         e->sub_file_id & (index->size - 1), b);
        if (e->file != file)
          ERROR_internal(ERROR_line, "Tag %u in file %s says it is in %s", tag, name,
                         e->file != nullptr && e->file->filename != nullptr ? e->file->filename
                                                                            : "(NULL)");
        // The tests above would pass for ever on a chain that loops, so the total is bounded by
        // the number of entries in the pages.
        if (++total > limit)
          ERROR_internal(ERROR_line, "File %s has a chain that does not end", name);
        if (n == capacity) {
          capacity *= 2;
          chain = static_cast<Link*>(SM_realloc(chain, capacity * sizeof(Link)));
        }
        chain[n++] = Link{e->sub_file_id, tag};
        tag = unsigned(e->link.next_tag);
      }
      // Equal sub-file ids fall into the same bucket, so it is enough to compare the tags within
      // one chain.
      if (!file->duplicate_sub_file_ids && n >= 2) check_duplicates(file, name, chain, n);
    }
  } catch (...) {
    SM_free(chain);
    throw;
  }
  SM_free(chain);
  *count = unsigned(total);
}

// ---- Exported ----

extern "C" {

TAG_file_s* TAG_create_file(unsigned char dm, const char* name) {
  return create_or_establish(dm, name, false, false);
}

TAG_file_s* TAG_establish_file(unsigned char dm, const char* name) {
  return create_or_establish(dm, name, true, false);
}

// When multiple revisions are not supported the unconfigured request is dropped, and this finds or
// makes the ordinary file of that name.
TAG_file_s* TAG_establish_unconfigured_file(unsigned char dm, const char* name) {
  return create_or_establish(dm, name, true, true);
}

TAG_file_s* TAG_ask_file_id_of_filename_tol(unsigned char dm, const char* name) {
  return lookup_mapped(dm, name, false);
}

TAG_file_s* TAG_ask_unconfig_file_id_of_filename_tol(unsigned char dm, const char* name) {
  return lookup_mapped(dm, name, true);
}

TAG_file_s* TAG_ask_file_id_of_filename(unsigned char dm, const char* name) {
  TAG_file_s* f = lookup_mapped(dm, name, false);
  if (f == nullptr)
    ERROR_raise(ERROR_line, TAG__code_unknown_file, "Haven't heard of file %s before",
                name != nullptr ? name : "(NULL)");
  return f;
}

// Either output may be null, so the count can be asked for alone. The files come in bucket order,
// not in order of creation, and that order can change when the table grows.
void TAG_list_file_ids_of_dm(unsigned char dm, int* count, TAG_file_s*** files) {
  TAG_data_manager_s* d = TAG__dm(dm, " Data manager %d invalid");
  const TAG__file_table_s* t = d->files;
  if (count != nullptr) *count = int(t->count);
  if (files == nullptr) return;
  *files = nullptr;
  if (t->count == 0) return;
  auto* list = static_cast<TAG_file_s**>(SM_alloc(size_t(t->count) * sizeof(TAG_file_s*)));
  uint32_t n = 0;
  for (uint32_t b = 0; b < t->size; ++b)
    for (TAG_file_s* f = t->buckets[b]; f != nullptr && n < t->count; f = f->hash_next) list[n++] = f;
  *files = list;
}

TAG_hash_stat_s* TAG_ask_file_stats(unsigned char dm) {
  TAG_data_manager_s* d = TAG__dm(dm, " Data manager %d invalid");
  const TAG__file_table_s* t = d->files;
  auto* s = static_cast<TAG_hash_stat_s*>(SM_calloc(1, sizeof(TAG_hash_stat_s)));
  uint64_t sum = 0;
  for (uint32_t b = 0; b < t->size; ++b) {
    int length = 0;
    for (const TAG_file_s* f = t->buckets[b]; f != nullptr; f = f->hash_next) ++length;
    sum += uint64_t(length);
    // The longest length starts at 0, so in an empty table of 128 buckets all 128 count as longest
    // chains; the first longer chain starts the count again at 1.
    if (length > s->longest_chain) {
      s->longest_chain = length;
      s->chains_at_longest = 1;
    } else if (length == s->longest_chain) {
      ++s->chains_at_longest;
    }
    if (length == 0) ++s->unused_entries;
  }
  s->table_size = int(t->size);
  s->total_entries = int(t->count);
  // Both figures include the empty buckets: 512 files in 128 buckets give an average of 4, and 50
  // percent of the 1024 files at which the table grows.
  s->average_chain_length = t->size == 0 ? 0.0 : double(sum) / double(t->size);
  s->percent_full = t->size == 0 ? 0.0
                                 : (double(unsigned(t->count)) / (double(t->size) * kFilesPerBucket)) * 100.0;
  s->times_regrown = t->times_grown;
  return s;
}

const char* TAG_ask_filename_of_file_id(const TAG_file_s* file) {
  require_file(file);
  return file->filename;
}

char* TAG_ask_stripped_filename_of_file_id(const TAG_file_s* file) {
  require_file(file);
  const char* name = file->filename != nullptr ? file->filename : "";
  if (!multiple_revisions() || !OM_has_mr_revision(name)) return SM_string_copy(name);
  // The revision belongs to the leaf, which ends at the last blank; what follows stays as it is.
  const char* blank = std::strrchr(name, ' ');
  const size_t leaf_length = blank != nullptr ? size_t(blank - name) : std::strlen(name);
  char* leaf = static_cast<char*>(SM_alloc(leaf_length + 1));
  std::memcpy(leaf, name, leaf_length);
  leaf[leaf_length] = '\0';
  char* stripped = nullptr;
  try {
    stripped = OM_ask_stripped_leaf_and_revision(leaf, nullptr);
  } catch (...) {
    SM_free(leaf);
    throw;
  }
  SM_free(leaf);
  // The rest begins with the blank itself. For "ab cd" the leaf "ab" is stripped and " cd" is
  // appended to what is left of it.
  const char* rest = blank != nullptr ? blank : "";
  const size_t stripped_length = std::strlen(stripped);
  char* result = nullptr;
  try {
    result = static_cast<char*>(SM_alloc(stripped_length + std::strlen(rest) + 1));
  } catch (...) {
    SM_free(stripped);
    throw;
  }
  std::memcpy(result, stripped, stripped_length);
  std::strcpy(result + stripped_length, rest);
  SM_free(stripped);
  return result;
}

void TAG_set_filename(TAG_file_s* file, const char* name) { rename_file(file, name, true); }

void TAG_set_filename_unmapped(TAG_file_s* file, const char* name) {
  rename_file(file, name, false);
}

const char* TAG_ask_user_string_of_file_id(const TAG_file_s* file) {
  require_file(file);
  return file->user_string;
}

void TAG_set_user_string_of_file_id(TAG_file_s* file, const char* text) {
  require_file(file);
  // Unchanged text makes no undo record. The pointer test also covers two nulls and a caller that
  // passes the file's own string.
  if (file->user_string == text) return;
  if (file->user_string != nullptr && text != nullptr && std::strcmp(file->user_string, text) == 0)
    return;
  TAG__follow_markpoint(file->data_manager);
  char* copy = text != nullptr ? TAG__string_copy(text) : nullptr;
  if ((file->flags & TAG_FILE_LOGGED) == 0) {
    try {
      TAG__log_file(file);
    } catch (...) {
      SM_free(copy);
      throw;
    }
  }
  char* old = file->user_string;
  file->user_string = copy;
  release_later(old);
}

int TAG_ask_iuser_data_of_file_id(const TAG_file_s* file) {
  require_file(file);
  return file->iuser_data;
}

void TAG_set_iuser_data_of_file_id(TAG_file_s* file, int value) {
  require_file(file);
  TAG__follow_markpoint(file->data_manager);
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  file->iuser_data = value;
}

void* TAG_ask_placeholder_of_file_id(const TAG_file_s* file) {
  require_file(file);
  return file->placeholder;
}

void TAG_set_placeholder_of_file_id(TAG_file_s* file, void* placeholder) {
  require_file(file);
  // Setting it logs nothing, but a roll back that restores a record logged earlier in the mark
  // brings the placeholder of that time back with it.
  file->placeholder = placeholder;
}

TAG_file_load_state_t TAG_ask_load_state_of_file_id(const TAG_file_s* file) {
  require_file(file);
  return TAG_file_load_state_t(file->load_state);
}

void TAG_set_load_state_of_file_id(TAG_file_s* file, TAG_file_load_state_t state) {
  require_file(file);
  TAG__follow_markpoint(file->data_manager);
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  file->load_state = int32_t(state);
}

int TAG_ask_num_tags_in_file(const TAG_file_s* file) {
  require_file(file);
  return file->num_tags;
}

unsigned char TAG_ask_dm_of_file_id(const TAG_file_s* file) {
  require_file(file);
  return TAG__dm_index(file->data_manager);
}

TAG_file_group_s* TAG_ask_group_of_file(const TAG_file_s* file) {
  require_file(file);
  return file->tag_file_group;
}

void TAG_set_group_of_file(TAG_file_s* file, TAG_file_group_s* group) {
  require_file(file);
  if (checking() && file->tag_file_group != nullptr)
    ERROR_assertion_failed(ERROR_line, "file_id->tag_file_group == NULL");
  TAG__follow_markpoint(file->data_manager);
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  file->tag_file_group = group;
  TAG__add_file_to_group(group, file);
}

bool TAG_is_unconfigured_tag_file(const TAG_file_s* file) {
  require_file(file);
  return is_unconfigured(file);
}

void TAG_allow_duplicate_sub_file_ids(TAG_file_s* file) {
  require_file(file);
  // With the flag set, TAG__check_file_index skips its duplicate test; linking a tag does not look
  // at the flag.
  file->duplicate_sub_file_ids = true;
}

// A file that still has tags is not removed: if the client's stub check accepts the object of each
// tag, the file stays in the table and is marked as not loaded, otherwise the call raises. A file
// without tags leaves the table at once, but its memory is kept until the mark is committed.
void TAG_delete_file(TAG_file_s* file) {
  require_file(file);
  TAG_data_manager_s* dm = file->data_manager;
  TAG__follow_markpoint(dm);
  if (file->num_tags > 0) {
    struct Count {
      bool (*check)(void*);
      unsigned accepted;
    } counting{m.callbacks.stub_check, 0};
    if (counting.check != nullptr)
      TAG_apply_to_tags_in_file(
          file,
          [](unsigned tag, void* d) {
            auto* c = static_cast<Count*>(d);
            const TAG_entry_s* e = entry(tag);
            // True stops the walk at the first object that may not stay. With 3 tags and the
            // second one refused, accepted is 1, which is below 3, and the deletion raises.
            if (e == nullptr || !c->check(e->object)) return true;
            ++c->accepted;
            return false;
          },
          &counting);
    if (counting.accepted < unsigned(file->num_tags)) {
      if (m.callbacks.print_object != nullptr) {
        struct Print {
          void (*print)(void*);
          int n;
        } printing{m.callbacks.print_object, 0};
        TAG_apply_to_tags_in_file(
            file,
            [](unsigned tag, void* d) {
              auto* p = static_cast<Print*>(d);
              ERROR_lprintf("The following object has not been unloaded properly:\n");
              const TAG_entry_s* e = entry(tag);
              if (e != nullptr) p->print(e->object);
              return ++p->n >= 5;
            },
            &printing);
      }
      ERROR_internal(ERROR_line, "File %s has some active tags (%u) which could not be deleted",
                     file->filename != nullptr ? file->filename : "(NULL)",
                     unsigned(file->num_tags));
    }
    if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
    file->load_state = TAG_file_not_loaded;
    return;
  }
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  // The list must not keep a file that a commit frees, so its slots are blanked; the count stays,
  // and the list can therefore hold nulls.
  for (int i = 0; i < dm->logged_files.count; ++i)
    if (dm->logged_files.files[i] == file) dm->logged_files.files[i] = nullptr;
  remove_file(dm, file);
  // The function sees the file out of the table but with its name and group still in place.
  if (fm.delete_fn != nullptr) fm.delete_fn(file, fm.delete_data);
  if (file->tag_file_group != nullptr) {
    TAG__remove_file_from_group(file->tag_file_group, file);
  }
  auto* ref = static_cast<FileRef*>(SM_alloc_persistent(sizeof(FileRef)));
  *ref = FileRef{TAG__generation, file};
  // SM_free as the last argument drops only the reference, so after a roll back the file lives on.
  // release_later differs: it passes a function that also frees the block.
  UNDO_set_delayed_call(ref, free_file_of, SM_free);
}

// Files already in the tables keep their stored names; the function applies to names passed in
// from now on, and a null one turns mapping off.
void TAG_register_mapping_fn(char* (*fn)(const char* name, void* data), void* data) {
  fm.mapping_fn = fn;
  fm.mapping_data = data;
}

void TAG_register_delete_file_fn(void (*fn)(TAG_file_s* file, void* data), void* data) {
  fm.delete_fn = fn;
  fm.delete_data = data;
}

void TAG_apply_to_tags_in_file(TAG_file_s* file, bool (*fn)(unsigned tag, void* data), void* data) {
  require_file(file);
  if (fn == nullptr) return;
  if (file->data_manager->location == TAG_database) {
    // A database file is visited once, with 0 when it holds no tag.
    fn(file->tag_index.tag, data);
    return;
  }
  const TAG_file_index_s* index = file->tag_index.index;
  const uint64_t limit = uint64_t(TAG_last_allocated_page) * TAG_PAGE_SIZE;
  uint64_t steps = 0;
  for (uint32_t b = 0; b < index->size; ++b) {
    for (unsigned tag = index->buckets[b]; tag != NULL_TAG && steps++ <= limit;) {
      const TAG_entry_s* e = entry(tag);
      if (e == nullptr) break;
      // Read before fn runs, so fn may unlink the tag it is given without cutting the walk short.
      const unsigned next = unsigned(e->link.next_tag);
      if (fn(tag, data)) return;
      tag = next;
    }
  }
}

}  // extern "C"
