// Undo of the tag tables: logged pages, the mark records that raise the tag events of a mark,
// starting a tag mark, and the undo module's error routine and handler.

#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag_private.h"
#include "kelp/undo/undo.h"

namespace {

// A page row as it was before its first change in a mark.
struct LoggedPage {
  unsigned generation;
  unsigned index;
  TAG_page_s words;
};

struct MarkRecord {
  TAG_mark_record_s marks;
  unsigned generation;
};

bool same_run(unsigned generation) { return generation == TAG__generation && TAG__running(); }

void restore_logged_page(void* data) {
  const auto* logged = static_cast<const LoggedPage*>(data);
  if (!same_run(logged->generation)) return;
  if (logged->index >= TAG_last_allocated_page) {
    if (MACH__checking_level >= 1)
      ERROR_assertion_failed(ERROR_line, "logged_page->index < TAG_last_allocated_page");
    return;
  }
  TAG_all_pages[logged->index] = logged->words;
}

void raise_marked(const TAG_mark_record_s* marks, int created_event, int deleted_event) {
  for (unsigned i = 0; i < TAG_PAGE_SIZE; ++i) {
    const uint64_t bit = uint64_t(1) << i;
    if (marks->created & bit) TAG__raise_event(created_event, marks->first_tag + i);
    if (marks->deleted & bit) TAG__raise_event(deleted_event, marks->first_tag + i);
  }
}

// Rolling back the mark: its creations and deletions are taken back.
void undo_marks(void* data) {
  auto* record = static_cast<MarkRecord*>(data);
  if (!same_run(record->generation)) return;
  const TAG_mark_record_s marks = record->marks;
  record->marks.created = record->marks.deleted = 0;
  raise_marked(&marks, TAG_EVENT_CREATE_UNDONE, TAG_EVENT_DELETE_UNDONE);
}

// The mark is dropped: what is left of its creations and deletions is permanent.
void remove_marks(void* data) {
  auto* record = static_cast<MarkRecord*>(data);
  if (same_run(record->generation)) {
    const unsigned page = record->marks.first_tag >> 6;
    if (page < TAG_last_allocated_page) {
      if (TAG_all_pages[page].mark_record == &record->marks)
        TAG_all_pages[page].mark_record = nullptr;
      const TAG_mark_record_s marks = record->marks;
      record->marks.created = record->marks.deleted = 0;
      raise_marked(&marks, TAG_EVENT_CREATE_PERMANENT, TAG_EVENT_DELETE_PERMANENT);
    } else if (MACH__checking_level >= 1) {
      ERROR_assertion_failed(ERROR_line, "page_index < TAG_last_allocated_page");
    }
  }
  SM_free(record);
}

TAG_mark_record_s* mark_record_of(TAG_page_s* row, unsigned tag) {
  if (row->mark_record != nullptr) return row->mark_record;
  if ((row->flags & TAG_PAGE_LOGGED) == 0)
    ERROR_severe(ERROR_line, TAG__code_severe, "Page is not logged");
  auto* record = static_cast<MarkRecord*>(SM_alloc_persistent(sizeof(MarkRecord)));
  std::memset(record, 0, sizeof *record);
  record->marks.first_tag = tag & ~63u;
  record->generation = TAG__generation;
  row->mark_record = &record->marks;
  UNDO_set_handler(record, undo_marks, remove_marks);
  return &record->marks;
}

bool markpoint_exists() { return UNDO_ask_latest_markpoint() >= 0; }

void undo_error_routine(char* message) {
  ERROR_severe(ERROR_line, TAG__code_undo, "%s", message != nullptr ? message : "");
}

int undo_error_handler(int code) {
  ERROR_lprintf("Serious UNDO error %d encountered\n", code);
  void* (*caller)(void) = nullptr;
  UNDO_who_was_responsible(&caller);
  char name[ERROR_ROUTINE_NAME_SIZE] = "";
  if (caller != nullptr && ERROR_routine_name(reinterpret_cast<const void*>(caller), name) == 0 &&
      name[0] != '\0')
    ERROR_lprintf("***** GUILTY SETTING routine was %s *******\n", name);
  else
    ERROR_lprintf("***** SETTING routine name not available\n");
  return 2;
}

}  // namespace

void TAG__log_page(TAG_data_manager_s* dm, TAG_page_s* row) {
  if (row->mark_record != nullptr) ERROR_severe(ERROR_line, TAG__code_severe, "Page has mark data!");
  const unsigned index = unsigned(row - TAG_all_pages);
  auto* logged = static_cast<LoggedPage*>(SM_alloc_persistent(sizeof(LoggedPage)));
  logged->generation = TAG__generation;
  logged->index = index;
  logged->words = *row;
  TAG__push_page(&dm->logged_pages, index);
  UNDO_set_handler(logged, restore_logged_page, SM_free);
  UNDO_save_bytes(row->entries, int(TAG_PAGE_SIZE * sizeof(TAG_entry_s)));
  row->flags |= TAG_PAGE_LOGGED;
}

void TAG__note_created(TAG_page_s* row, unsigned tag) {
  if (!markpoint_exists()) {
    TAG__raise_event(TAG_EVENT_CREATE_PERMANENT, tag);
    return;
  }
  mark_record_of(row, tag)->created |= uint64_t(1) << (tag & 63);
}

void TAG__note_deleted(TAG_page_s* row, unsigned tag) {
  if (!markpoint_exists()) {
    TAG__raise_event(TAG_EVENT_DELETE_PERMANENT, tag);
    return;
  }
  TAG_mark_record_s* marks = mark_record_of(row, tag);
  const uint64_t bit = uint64_t(1) << (tag & 63);
  if (marks->created & bit)
    marks->created &= ~bit;
  else
    marks->deleted |= bit;
}

void TAG__install_undo_hooks(void) {
  UNDO_change_error_routine(undo_error_routine);
  UNDO_change_error_handler(undo_error_handler);
}

namespace {

// What a tag mark saves once goes into the markpoint that is the latest at the time. Once
// another markpoint is the latest (one set without a tag mark for this data manager, as a
// schema search marks only the object manager's, or an older one after a roll back or a
// forget), a change saved only in the first would not go back with the second, and a roll back
// to it would leave the tables naming files and tags it has freed; so the next change begins a
// new tag mark.
void start_mark(TAG_data_manager_s* d) {
  // The counts are what an undo must give back; they are saved again at the mark's first
  // change. The stacks are bookkeeping of the mark that ends here, and their arrays are never
  // restored (a restored pointer could name an array that a later growth released).
  d->counts_saved = false;
  while (d->logged_pages.count > 0) {
    const unsigned page = TAG__pop_page(&d->logged_pages);
    if (page >= TAG_last_allocated_page) continue;
    TAG_all_pages[page].flags &= uint8_t(~TAG_PAGE_LOGGED);
    TAG_all_pages[page].mark_record = nullptr;
  }
  for (int i = d->logged_files.count - 1; i >= 0; --i) {
    TAG_file_s* file = d->logged_files.files[i];
    if (file == nullptr) continue;
    file->flags &= uint8_t(~TAG_FILE_LOGGED);
    TAG__file_index_mark_set(file);
  }
  // The array stays for the next mark.
  d->logged_files.count = 0;
  TAG__file_table_mark_set(d);
  d->mark_markpoint = UNDO_ask_latest_markpoint();
}

}  // namespace

void TAG__follow_markpoint(TAG_data_manager_s* dm) {
  if (UNDO_ask_latest_markpoint() != dm->mark_markpoint) start_mark(dm);
  if (dm->counts_saved) return;
  // Saved as the counts are first changed rather than when the mark begins: a roll back that
  // keeps its markpoint takes this save back, and the flag with it.
  UNDO_save_bytes(&dm->tags_allocated,
                  int(offsetof(TAG_data_manager_s, counts_saved) + sizeof(dm->counts_saved) -
                      offsetof(TAG_data_manager_s, tags_allocated)));
  dm->counts_saved = true;
}

extern "C" {

void TAG_undo_mark_set(unsigned char dm) { start_mark(TAG__dm(dm, " Data manager %d invalid")); }

int TAG_place_undo_mark(unsigned char dm) {
  const int markpoint = UNDO_set_markpoint();
  TAG_undo_mark_set(dm);
  return markpoint;
}

int TAG_undo(unsigned char dm, int markpoint) {
  (void)dm;
  return UNDO_to_markpoint(markpoint, nullptr, nullptr);
}

}  // extern "C"
