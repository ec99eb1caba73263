// Tags: the page table, the data managers, making, deleting and asking about tags.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag_errors.h"
#include "kelp/tag/tag_groups_private.h"
#include "kelp/tag/tag_private.h"
#include "kelp/undo/undo.h"

// Keeps a paged table that turns small integers into object pointers: the bits of a tag above the
// low six choose a page, the low six a slot, so tag 130 is slot 2 of page 2. A slot is either on
// its page's free chain or, once allocated, carries its object, file and sub file id. Creation
// takes slots from the data manager's current page, which take_page renews from free-page stacks
// or a new row, and deletion chains the slot back or retires it. Pages and files are logged before
// they change, and undo handlers reverse page moves. The tables exist only between TAG_init_module
// and the matching last TAG_exit_module.
TAG__module_s TAG__module;
// Goes up at each real start and is left alone by forget_everything, which is how undo records of
// an earlier run are told from those of the present one.
unsigned TAG__generation = 0;
// new_row may move this table when it grows, so a TAG_page_s pointer must be fetched again after
// anything that can make a page. The entry arrays are separate blocks and stay where they are.
TAG_page_s* TAG_all_pages = nullptr;
// One past the highest page made, in spite of the name: pages 0 up to this number minus one exist.
unsigned TAG_last_allocated_page = 0;
const char TAG__deleted_sentinel = 0;

namespace {

TAG__module_s& m = TAG__module;

// The TAG area and the tables in it die with the storage manager's run.
SM__Hold hold;

// Room for 16 pages of 64 slots, 1024 in all, before new_row first doubles the table.
constexpr unsigned kInitialPages = 16;

bool checking() { return MACH__checking_level >= 1; }

// Drops the state without freeing its memory, which belongs to the storage area. The reallocate
// flag has to be set after the memset, because zero would mean that deleted slots are retired.
void forget_everything() {
  std::memset(&m, 0, sizeof m);
  m.reallocate = true;
  TAG_all_pages = nullptr;
  TAG_last_allocated_page = 0;
  TAG__reset_file_module();
  hold.drop();
}

[[noreturn]] void raise_not_started() {
  ERROR_severe(ERROR_line, TAG__code_severe, "The tag module has not been started");
}

void require_running() {
  if (!TAG__running()) raise_not_started();
}

// ---- Pages ----

TAG_page_s* row(unsigned page) { return &TAG_all_pages[page]; }

// Pushing a page on a free-page stack marks it as stacked, popping unmarks it.
void stack_page(TAG__page_stack_s* stack, unsigned page) {
  // The flag is set after the push, which may have to grow the array. TAG_delete_tag reads the
  // flag to detect a full page that is still on a stack.
  TAG__push_page(stack, page);
  row(page)->flags |= TAG_PAGE_STACKED;
}

unsigned unstack_page(TAG__page_stack_s* stack) {
  const unsigned page = TAG__pop_page(stack);
  if (page < TAG_last_allocated_page) row(page)->flags &= uint8_t(~TAG_PAGE_STACKED);
  return page;
}

// Links the slots in ascending order, each to the next and the last to null, so that a new page
// hands out its lowest tag first. The entry array must exist already.
void init_free_chain(unsigned page) {
  TAG_page_s* r = row(page);
  r->mark_record = nullptr;
  TAG_entry_s* e = r->entries;
  for (int i = 0; i < TAG_PAGE_SIZE; ++i) {
    e[i].object = m.free_marker;
    e[i].file = nullptr;
    e[i].link.next_free = i + 1 < TAG_PAGE_SIZE ? &e[i + 1] : nullptr;
    e[i].sub_file_id = 0;
  }
  r->first_free = 0;
  // Slot 0 of page 0 would be tag 0, which is NULL_TAG. It is taken off the chain, so the first
  // tag handed out from this page is 1.
  if (page == 0) {
    e[0].object = nullptr;
    e[0].link.next_free = nullptr;
    r->first_free = 1;
  }
}

// Undo records name a page by number, with the data manager and the module's generation: a
// record that outlives the module's run (its markpoint kept past TAG_exit_module) does nothing.
void* pack(unsigned dm, unsigned page) {
  // The generation sits from bit 32 up, the data manager in bits 26 to 31 and the page below.
  // Generation 1, manager 2, page 5 gives 4294967296 + 134217728 + 5 = 4429185029. This needs
  // pointers of 64 bits and page numbers below 2 to the 26th.
  return reinterpret_cast<void*>((uintptr_t(TAG__generation) << 32) | (uintptr_t(dm) << 26) |
                                 page);
}

bool unpack(void* data, unsigned* dm, unsigned* page) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(data);
  *dm = unsigned((v >> 26) & 0x3F);
  *page = unsigned(v & TAG_MAX_PAGES);
  // Both outputs are written even when the answer is false, so callers must test the answer before
  // they index anything with them.
  return unsigned(v >> 32) == TAG__generation && TAG__running() && int(*dm) < m.n_dms &&
         *page < TAG_last_allocated_page;
}

// Undo of a page's making: the page goes to the global stack, fresh.
void unmake_page(void* data) {
  unsigned dm = 0, page = 0;
  if (!unpack(data, &dm, &page)) return;
  TAG_page_s* r = row(page);
  // The entry array stays with the page, so take_page can reuse the page from the global stack
  // without allocating.
  init_free_chain(page);
  // Cleared before stack_page, which sets the stacked flag; the other order would lose it.
  r->flags = 0;
  TAG_data_manager_s* d = &m.dms[r->data_manager];
  // The data manager's record goes back with its tag mark; without one, it must at least not
  // keep taking tags from a page that is on the global stack now.
  if (d->current_page == int32_t(page)) d->current_page = -1;
  stack_page(&m.global_free, page);
}

// Undo of a pop from a data manager's free-page stack.
void push_back_free_page(void* data) {
  unsigned dm = 0, page = 0;
  if (!unpack(data, &dm, &page)) return;
  TAG_data_manager_s* d = &m.dms[dm];
  // A page must not be current and stacked at once, or it could be taken a second time while
  // creations still draw on it.
  if (d->current_page == int32_t(page)) d->current_page = -1;
  stack_page(&d->free_pages, page);
}

// Undo of a push on a data manager's free-page stack.
void pop_free_page_again(void* data) {
  unsigned dm = 0, page = 0;
  if (!unpack(data, &dm, &page)) return;
  // The page that the deletion pushed has to be on top again by now. Another number means that the
  // stack and the undo records disagree, and that stops with a severe error.
  const unsigned popped = unstack_page(&m.dms[dm].free_pages);
  if (popped != page)
    ERROR_severe(ERROR_line, TAG__code_severe, "POPPED page %u on backing, expected %u", popped,
                 page);
}

unsigned new_row() {
  if (TAG_last_allocated_page >= m.page_capacity) {
    if (m.page_capacity >= TAG_MAX_PAGES)
      ERROR_raise(ERROR_line, TAG__code_out_of_space, "Run out of free entries in page table");
    // Doubled in 64 bits so that the product can't wrap before it is cut down to TAG_MAX_PAGES.
    uint64_t capacity = uint64_t(m.page_capacity) * 2;
    if (capacity > TAG_MAX_PAGES) capacity = TAG_MAX_PAGES;
    auto* pages =
        static_cast<TAG_page_s*>(TAG__realloc(TAG_all_pages, size_t(capacity) * sizeof(TAG_page_s)));
    // The grown part comes uninitialised. Zeroing it gives the unused rows null entries, which
    // TAG__row_of treats as no page.
    std::memset(pages + m.page_capacity, 0,
                size_t(capacity - m.page_capacity) * sizeof(TAG_page_s));
    TAG_all_pages = pages;
    m.page_capacity = unsigned(capacity);
    ++m.page_table_growths;
  }
  // Allocated before the page count goes up, so a failure here leaves no row without entries among
  // the counted ones.
  auto* entries = static_cast<TAG_entry_s*>(TAG__alloc(TAG_PAGE_SIZE * sizeof(TAG_entry_s)));
  const unsigned page = TAG_last_allocated_page;
  TAG_page_s* r = row(page);
  std::memset(r, 0, sizeof *r);
  r->entries = entries;
  ++TAG_last_allocated_page;
  return page;
}

// Gives the data manager a current page with at least one free slot: first from its own partly
// used pages, then from the global stack of unmade pages, and only then by a new row.
void take_page(TAG_data_manager_s* dm) {
  const unsigned char index = TAG__dm_index(dm);
  if (dm->free_pages.count > 0) {
    const unsigned page = unstack_page(&dm->free_pages);
    UNDO_set_handler(pack(index, page), push_back_free_page, nullptr);
    // TAG_delete_tag stacks a page when its first slot comes free, so a page from this stack
    // without a free slot shows damaged tables.
    if (row(page)->first_free < 0)
      ERROR_severe(ERROR_line, TAG__code_severe, "Page %u is on stack but full", page);
    dm->current_page = int32_t(page);
    return;
  }
  const unsigned page = m.global_free.count > 0 ? unstack_page(&m.global_free) : new_row();
  TAG_page_s* r = row(page);
  // A page set up here counts as logged from the start, so the creation that follows doesn't call
  // TAG__log_page for it. Undo resets the page as a whole through unmake_page.
  r->flags = TAG_PAGE_LOGGED;
  TAG__push_page(&dm->logged_pages, page);
  // unmake_page reads the owner from the row, so this must be set before its handler is
  // registered.
  r->data_manager = index;
  init_free_chain(page);
  UNDO_set_handler(pack(index, page), unmake_page, nullptr);
  ++dm->pages_reserved;
  dm->current_page = int32_t(page);
}

// Compares addresses as integers because the pointer may come from anywhere. It must fall on the
// start of a registered record: with two managers, offsets of 0 and 1 record size pass, while 2
// sizes or half a size fail.
bool valid_dm_record(const TAG_data_manager_s* dm) {
  if (dm == nullptr || m.dms == nullptr) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(dm), b = reinterpret_cast<uintptr_t>(m.dms);
  return a >= b && a < b + uintptr_t(m.n_dms) * sizeof(TAG_data_manager_s) &&
         (a - b) % sizeof(TAG_data_manager_s) == 0;
}

// The entry of a tag whose page exists, or null.
TAG_entry_s* entry_of(unsigned tag) {
  TAG_page_s* r = TAG__row_of(tag);
  // The slot itself may be free or deleted; callers have to look at its object or file to find
  // out.
  return r != nullptr ? &r->entries[tag & 63] : nullptr;
}

bool on_free_chain(const TAG_page_s* r, const TAG_entry_s* e) {
  if (r->first_free < 0) return false;
  int steps = 0;
  // The step limit ends the walk even if damaged links run in a circle.
  for (const TAG_entry_s* f = &r->entries[r->first_free]; f != nullptr && steps <= TAG_PAGE_SIZE;
       f = f->link.next_free, ++steps)
    if (f == e) return true;
  return false;
}

// Reports an answer only for tags under watch, and only when checking is on, so ordinary queries
// print nothing.
void report_bool(unsigned tag, const char* name, bool answer) {
  if (checking() && TAG__watched_for_asks(tag))
    ERROR_lprintf("TAG WATCH POINT: %s returns %s for tag %u\n", name, answer ? "TRUE" : "FALSE",
                  tag);
}
void report_int(unsigned tag, const char* name, long long answer) {
  if (checking() && TAG__watched_for_asks(tag))
    ERROR_lprintf("TAG WATCH POINT: %s returns %lld for tag %u\n", name, answer, tag);
}
void report_pointer(unsigned tag, const char* name, const void* answer) {
  if (checking() && TAG__watched_for_asks(tag))
    ERROR_lprintf("TAG WATCH POINT: %s returns &%p for tag %u\n", name, answer, tag);
}

// The queries that go through checked_entry call this first, so a watch on a tag is looked at even
// when the tag then turns out to be invalid.
void ask_check(unsigned tag, const char* name) {
  if (checking()) TAG__watch_check(tag, TAG_WATCH_ASK, name);
}

// The entry of an existing tag for the queries that refuse NULL_TAG and missing pages.
TAG_entry_s* checked_entry(unsigned tag, const char* null_text, const char* name) {
  // The text goes through a %s so that a percent sign in it could not be read as a conversion.
  if (tag == NULL_TAG) ERROR_raise(ERROR_line, TAG__code_bad_tag, "%s", null_text);
  TAG_entry_s* e = entry_of(tag);
  if (e == nullptr) ERROR_raise(ERROR_line, TAG__code_bad_tag, "Invalid tag %u passed to %s", tag, name);
  return e;
}

// The file's tags in its order, as a transient array (null when it has none).
unsigned* tags_of(TAG_file_s* file, int* count) {
  *count = 0;
  const int n = file->num_tags;
  if (n <= 0) return nullptr;
  struct Collect {
    unsigned* tags;
    int count;
    int n;
  } collect{static_cast<unsigned*>(SM_alloc(size_t(n) * sizeof(unsigned))), 0, n};
  // The walk may find fewer or more tags than num_tags says. Extra ones are not written past the
  // array, and the count returned is the number really collected. The caller frees the array with
  // SM_free.
  TAG_apply_to_tags_in_file(
      file,
      [](unsigned tag, void* d) {
        auto* c = static_cast<Collect*>(d);
        if (c->count >= c->n) return true;
        c->tags[c->count++] = tag;
        return false;
      },
      &collect);
  *count = collect.count;
  return collect.tags;
}

// What the delayed freeing needs once the module's own state has been cleared: the area's number
// and the storage manager session it belongs to.
struct AreaToFree {
  int area;
  unsigned session;
};

void free_area(void* data) {
  const auto* a = static_cast<const AreaToFree*>(data);
  // A later run of the storage manager has areas of its own under the same numbers.
  if (a->area > 0 && SM__is_started() && SM__ask_session() == a->session) SM_free_area(a->area);
}

}  // namespace

// ---- Internal services ----

void* TAG__alloc(size_t bytes) { return SM_alloc_in_area(m.area, bytes); }

// Accepts a null block, so the page and file stacks can start with no array and get one at the
// first push.
void* TAG__realloc(void* block, size_t bytes) {
  return block == nullptr ? TAG__alloc(bytes) : SM_realloc_in_area(m.area, block, bytes);
}

char* TAG__string_copy(const char* text) { return SM_string_copy_in_area(m.area, text); }

// Has a side effect: when the storage manager's run has ended under the module, the stale state is
// cleared and the start count falls to zero. Code that touches the tables must ask here, or test
// the hold, beforehand.
bool TAG__running(void) {
  if (m.start_count > 0 && !hold.current()) forget_everything();
  return m.start_count > 0;
}

// The format must take exactly one int, the refused number. The record returned doesn't move,
// since TAG_init_module allocates room for the full number of managers at once.
TAG_data_manager_s* TAG__dm(unsigned char dm, const char* format) {
  require_running();
  if (int(dm) >= m.n_dms) ERROR_raise(ERROR_line, TAG__code_bad_dm, format, int(dm));
  return &m.dms[dm];
}

// Meaningful only for a pointer into the manager table; valid_dm_record is the test for one that
// comes from a caller.
unsigned char TAG__dm_index(const TAG_data_manager_s* dm) {
  return (unsigned char)(dm - m.dms);
}

// Null stands for a page that doesn't exist or a module that isn't running. The row may move when
// the table grows, so callers ask again after events and index changes instead of keeping it.
TAG_page_s* TAG__row_of(unsigned tag) {
  const unsigned page = tag >> 6;
  if (page >= TAG_last_allocated_page || !TAG__running()) return nullptr;
  TAG_page_s* r = row(page);
  return r->entries != nullptr ? r : nullptr;
}

// Capacity starts at 64 and doubles, so the 65th push moves the array to room for 128.
void TAG__push_page(TAG__page_stack_s* stack, unsigned page) {
  if (stack->count >= stack->capacity) {
    // The arrays are never restored by an undo (only the counts go back, by the handlers that
    // push and pop), so the old array can go at once.
    const int capacity = stack->capacity == 0 ? 64 : stack->capacity * 2;
    stack->pages =
        static_cast<unsigned*>(TAG__realloc(stack->pages, size_t(capacity) * sizeof(unsigned)));
    stack->capacity = capacity;
  }
  stack->pages[stack->count++] = page;
}

// take_page looks at the count first; pop_free_page_again doesn't and depends on the check here.
unsigned TAG__pop_page(TAG__page_stack_s* stack) {
  if (stack->count <= 0)
    ERROR_severe(ERROR_line, TAG__code_severe, "Attempt to pop empty stack &%p",
                 static_cast<void*>(stack));
  return stack->pages[--stack->count];
}

void TAG__push_file(TAG__file_stack_s* stack, TAG_file_s* file) {
  if (stack->count >= stack->capacity) {
    const int capacity = stack->capacity == 0 ? 64 : stack->capacity * 2;
    stack->files = static_cast<TAG_file_s**>(
        TAG__realloc(stack->files, size_t(capacity) * sizeof(TAG_file_s*)));
    stack->capacity = capacity;
  }
  stack->files[stack->count++] = file;
}

// ---- Start and stop ----

extern "C" {

// Starts nest: a further call while running only raises the count, and each needs its own
// TAG_exit_module.
void TAG_init_module(void) {
  if (TAG__running()) {
    ++m.start_count;
    return;
  }
  forget_everything();
  ++TAG__generation;
  STR_init_module();
  SM_init_module();
  UNDO_init_module();
  // Must follow forget_everything, which would set both fields back. The variable counts only when
  // checking is on, and its value isn't looked at.
  if (checking() && std::getenv("TAG_DONT_REALLOCATE_TAGS") != nullptr) {
    m.reallocate = false;
    m.free_marker = TAG__DELETED;
  }
  TAG__install_undo_hooks();
  m.area = SM_create_area("TAG area", 32768);
  hold.take();
  // Set before the tables are filled because TAG_register_data_manager refuses to work unless the
  // module counts as running.
  m.start_count = 1;
  try {
    m.dms = static_cast<TAG_data_manager_s*>(
        SM_calloc_in_area(m.area, TAG_MAX_DATA_MANAGERS, sizeof(TAG_data_manager_s)));
    TAG_all_pages =
        static_cast<TAG_page_s*>(SM_calloc_in_area(m.area, kInitialPages, sizeof(TAG_page_s)));
    m.page_capacity = kInitialPages;
    // The first registration, so this manager gets index 0.
    TAG_register_data_manager("RM", TAG_file, TAG_id_type_b);
    TAG__init_error_table();
    TAG__reset_file_groups();
    if (checking()) {
      if (const char* text = std::getenv("TAG_WATCH_TAGS")) TAG__set_watches_from_text(text);
    }
  } catch (...) {
    // With the count at zero and the hold dropped, a failed start is not taken for a running
    // module, and the next call begins afresh.
    m.start_count = 0;
    hold.drop();
    throw;
  }
}

void TAG_exit_module(void) {
  if (!TAG__running()) {
    if (checking()) ERROR_assertion_failed(ERROR_line, "false");
    return;
  }
  // Only the exit that matches the first start goes on to take the module down.
  if (--m.start_count > 0) return;
  TAG__free_watches();
  TAG__drop_file_groups();
  // Persistent memory, because the note is used after this function has returned. It must be
  // filled before forget_everything clears the area number.
  auto* a = static_cast<AreaToFree*>(SM_alloc_persistent(sizeof(AreaToFree)));
  a->area = m.area;
  a->session = SM__ask_session();
  UNDO_set_delayed_call(a, free_area, SM_free);
  // Done before UNDO_exit_module, so a page handler that runs from here on finds the module
  // stopped, and unpack makes it do nothing.
  forget_everything();
  UNDO_exit_module();
  TAG__exit_error_table();
  SM_exit_module();
}

// Returns the manager's index, which later calls use as its id. The name is looked up before the
// limit is tested, so a permitted repeat succeeds even with a full table.
unsigned char TAG_register_data_manager(const char* name, int location, int id_type) {
  require_running();
  unsigned char existing = 0;
  if (name != nullptr && TAG_ask_dm_of_name_tol(name, &existing)) {
    // The existing record stays as it is; the location and id type of the repeated call are not
    // compared with it.
    if (m.allow_reregistration) return existing;
    ERROR_raise(ERROR_line, TAG__code_dm_registered,
                "Attempt to register data manager %s more than once", name);
  }
  if (m.n_dms >= TAG_MAX_DATA_MANAGERS)
    ERROR_raise(ERROR_line, TAG__code_too_many_dms, "Too many data managers registered");
  if (location != TAG_file && location != TAG_database)
    ERROR_raise(ERROR_line, TAG__code_bad_location, "Invalid location");
  if (name == nullptr || std::strlen(name) != 2)
    ERROR_raise(ERROR_line, TAG__code_bad_dm_name, "Invalid data manager name");
  if (id_type != TAG_id_type_b)
    ERROR_raise(ERROR_line, TAG__code_bad_id_type, "Invalid identifier type given");
  TAG_data_manager_s* dm = &m.dms[m.n_dms];
  std::memset(dm, 0, sizeof *dm);
  dm->location = uint8_t(location);
  // Two characters and the terminator, as the length test above guarantees.
  std::memcpy(dm->name, name, 3);
  dm->current_page = -1;
  dm->mark_markpoint = UNDO_ask_latest_markpoint();
  TAG__create_file_table(dm);
  // The count goes up last. If TAG__create_file_table fails, the slot stays unregistered and the
  // next registration clears and reuses it.
  return (unsigned char)(m.n_dms++);
}

// Lasts until the module's state is cleared. A real start clears it too, so the call belongs after
// TAG_init_module.
void TAG_allow_dm_reregistration(void) {
  m.allow_reregistration = true;
  ERROR_lprintf("TAG - allowing DMs to be re-registered.\n");
}

// Never raises: an unknown or null name and a stopped module all give false, with the output left
// untouched. The output pointer may be null when only existence matters.
bool TAG_ask_dm_of_name_tol(const char* name, unsigned char* dm) {
  if (name == nullptr || !TAG__running()) return false;
  for (int i = 0; i < m.n_dms; ++i) {
    if (std::strcmp(m.dms[i].name, name) == 0) {
      if (dm != nullptr) *dm = (unsigned char)i;
      return true;
    }
  }
  return false;
}

unsigned char TAG_ask_dm_of_name(const char* name) {
  unsigned char dm = 0;
  if (!TAG_ask_dm_of_name_tol(name, &dm))
    ERROR_raise(ERROR_line, TAG__code_bad_dm_name, " Cannot find data manager for name %s\n",
                name != nullptr ? name : "(NULL)");
  return dm;
}

// The caller's buffer must have room for three characters, terminator included.
void TAG_ask_name_of_dm(unsigned char dm, char* name) {
  std::memcpy(name, TAG__dm(dm, " Data manager %d invalid")->name, 3);
}

int TAG_ask_location_of_dm(unsigned char dm) {
  return TAG__dm(dm, " Data manager %d invalid")->location;
}

int TAG_ask_registered_data_mgrs(void) { return TAG__running() ? m.n_dms : 0; }

// Copies the table, so the caller's own may go away afterwards. Null removes all the callbacks,
// and the version and loaded queries then fall back on their defaults.
void TAG_register_callbacks(const TAG_callbacks_s* callbacks) {
  if (callbacks == nullptr)
    m.callbacks = TAG_callbacks_s{};
  else
    m.callbacks = *callbacks;
}

// Once a function is set it can't be replaced or removed; even a null here is then a severe error.
void TAG_register_create_file_fn(unsigned char dm, void (*fn)(TAG_file_s*)) {
  TAG_data_manager_s* d = TAG__dm(dm, " Data manager %d invalid");
  if (d->file_created != nullptr)
    ERROR_severe(ERROR_line, TAG__code_severe,
                 "Trying to register a file-created-fn for dm %s twice", d->name);
  d->file_created = fn;
}

// From now on deleted slots keep a mark and are not handed out again. Belongs right after the
// start, before tags are made: free slots set up earlier hold null instead of the mark, and
// TAG_allocated_tag then goes by the mark alone.
void TAG_dont_reallocate_tags(void) {
  m.reallocate = false;
  m.free_marker = TAG__DELETED;
}

// ---- Making and deleting ----

unsigned TAG_create_tag_for_pointer(TAG_file_s* file, unsigned sub_file_id, unsigned version,
                                    void* object) {
  (void)version;
  require_running();
  if (file == nullptr || !valid_dm_record(file->data_manager))
    ERROR_severe(ERROR_line, TAG__code_severe,
                 "Trying to allocate tag in file for different data manager");
  TAG_data_manager_s* dm = file->data_manager;
  TAG__follow_markpoint(dm);
  // No current page means that none was chosen yet, the last one filled up, or an undo took it
  // away.
  if (dm->current_page < 0) take_page(dm);
  const unsigned page = unsigned(dm->current_page);
  TAG_page_s* r = row(page);
  if (r->first_free < 0)
    ERROR_severe(ERROR_line, TAG__code_severe, "no tags free on current page");
  const int slot = r->first_free;
  TAG_entry_s* e = &r->entries[slot];
  // Logging has to come before the first change to the page, so that undo has the earlier
  // contents.
  if ((r->flags & TAG_PAGE_LOGGED) == 0) TAG__log_page(dm, r);
  // What the steps below change, for a creation that fails after taking the entry.
  const TAG_entry_s saved_entry = *e;
  const int16_t saved_first_free = r->first_free;
  // Saved after take_page, so a creation that fails keeps the newly taken page as the current one
  // instead of losing track of it.
  const int32_t saved_current_page = dm->current_page;
  // A null link means that this was the page's last free slot. The page then belongs to no stack
  // and is not current until a deletion frees one of its slots.
  if (e->link.next_free == nullptr) {
    r->first_free = -1;
    dm->current_page = -1;
  } else {
    r->first_free = int16_t(e->link.next_free - r->entries);
  }
  e->object = object;
  e->file = file;
  e->link.next_tag = 0;
  e->sub_file_id = sub_file_id;
  // Slot 2 of page 2 gives 2 * 64 + 2 = 130, which the shift and mask elsewhere take apart again.
  const unsigned tag = page * TAG_PAGE_SIZE + unsigned(slot);
  // A creation that a listener refuses, or whose bookkeeping fails, gives the entry back: the
  // tables stay as they were, the tag unallocated and the next creation taking the same slot.
  // The creation is noted for undo last, so that a failure leaves no note to undo either.
  bool indexed = false;
  try {
    // The entry is already filled in, so a listener can look the new tag up. It may also make tags
    // itself and move the page table, which is why the row is fetched again below.
    TAG__raise_event(TAG_EVENT_CREATED, tag);
    if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
    TAG__add_tag_to_file_index(dm, row(page), e, tag);
    indexed = true;
    TAG__note_created(row(page), tag);
  } catch (...) {
    TAG_page_s* taken = row(page);
    TAG_entry_s* entry = &taken->entries[slot];
    if (indexed) TAG__remove_tag_from_file_index(dm, taken, entry, tag);
    *entry = saved_entry;
    taken->first_free = saved_first_free;
    dm->current_page = saved_current_page;
    throw;
  }
  // The counts rise only after the steps guarded above, so the failure path has no counts to
  // restore.
  ++dm->tags_allocated;
  ++file->num_tags;
  if (checking()) TAG__watch_check(tag, TAG_WATCH_ALLOCATION, "TAG_create_tag_for_pointer");
  return tag;
}

void TAG_delete_tag(unsigned tag) {
  require_running();
  if (checking()) {
    // The watch comes before validation, so a watched tag is noticed even when its deletion is
    // refused.
    TAG__watch_check(tag, TAG_WATCH_DELETION, "TAG_delete_tag");
    if (!TAG_allocated_tag(tag))
      ERROR_raise(ERROR_line, TAG__code_bad_tag, "Attempt to delete a deleted tag %u", tag);
  }
  TAG_page_s* r = TAG__row_of(tag);
  if (r == nullptr)
    ERROR_raise(ERROR_line, TAG__code_bad_tag, "Invalid tag %u passed to TAG_delete_tag", tag);
  if (tag == NULL_TAG) ERROR_raise(ERROR_line, TAG__code_bad_tag, "Can't delete tag 0");
  const unsigned page = tag >> 6;
  TAG_entry_s* e = &r->entries[tag & 63];
  // A free or deleted slot must not be chained in twice, checking or not.
  if (e->object == TAG__DELETED || e->file == nullptr)
    ERROR_raise(ERROR_line, TAG__code_bad_tag, "Attempt to delete a deleted tag %u", tag);
  TAG_data_manager_s* dm = &m.dms[r->data_manager];
  TAG__follow_markpoint(dm);
  if ((r->flags & TAG_PAGE_LOGGED) == 0) TAG__log_page(dm, r);
  // Raised while the entry still has its object and file, so a listener can inspect the tag. If it
  // throws, the tag is still allocated.
  TAG__raise_event(TAG_EVENT_DELETED, tag);
  TAG__note_deleted(row(page), tag);
  // Kept because the entry's file is cleared below, after the index removal that still needs it in
  // place.
  TAG_file_s* file = e->file;
  TAG__remove_tag_from_file_index(dm, row(page), e, tag);
  r = row(page);
  --dm->tags_allocated;
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  --file->num_tags;
  e->file = nullptr;
  e->sub_file_id = 0;
  // A retired slot doesn't go back on the chain, so its number is not given out again and a stale
  // tag can be recognised by the mark.
  if (!m.reallocate) {
    e->object = TAG__DELETED;
    return;
  }
  e->object = m.free_marker;
  // The page already has free slots, so the freed one goes to the head of the chain. With
  // first_free at 5, deleting slot 2 links 2 to 5 and makes first_free 2, the next to be reused.
  if (r->first_free >= 0) {
    e->link.next_free = &r->entries[r->first_free];
    r->first_free = int16_t(tag & 63);
    return;
  }
  // The page was full until now, so it should be on no stack. Pushing it twice would let it be
  // taken twice.
  if (r->flags & TAG_PAGE_STACKED)
    ERROR_severe(ERROR_line, TAG__code_severe, "Full page %u is already stacked", page);
  e->link.next_free = nullptr;
  r->first_free = int16_t(tag & 63);
  stack_page(&dm->free_pages, page);
  UNDO_set_handler(pack(r->data_manager, page), pop_free_page_again, nullptr);
}

// Moves every tag of one file to another of the same data manager. Tag numbers and object pointers
// stay the same; sub file ids come from next_id, one call for each moved tag, or become 0 without
// it.
void TAG_import_file(TAG_file_s* file, TAG_file_s* imported_file, unsigned (*next_id)(void*),
                     void* data) {
  require_running();
  if (file == nullptr || imported_file == nullptr || !valid_dm_record(file->data_manager))
    ERROR_raise(ERROR_line, TAG__code_illegal_file, "An illegal file was given to the tag system");
  TAG_data_manager_s* dm = file->data_manager;
  // Refused at every checking level, before any change: moving tags between data managers,
  // or into one that keeps no file index, would corrupt both.
  if (dm->location != TAG_file) {
    ERROR_assertion_failed(ERROR_line, "data_manager->location == TAG_file");
    ERROR_raise(ERROR_line, TAG__code_illegal_file, "An illegal file was given to the tag system");
  }
  if (imported_file->data_manager != dm) {
    ERROR_assertion_failed(ERROR_line, "dm_id == DATA_MANAGER_ID(imported_file->dm)");
    ERROR_raise(ERROR_line, TAG__code_illegal_file, "An illegal file was given to the tag system");
  }
  // Nothing to move, and the check for an emptied file at the end would fail.
  if (file == imported_file) return;
  TAG__follow_markpoint(dm);
  if ((file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(file);
  if ((imported_file->flags & TAG_FILE_LOGGED) == 0) TAG__log_file(imported_file);
  // The index changes under the walk, so the tags are taken first.
  int count = 0;
  unsigned* tags = tags_of(imported_file, &count);
  try {
    for (int i = 0; i < count; ++i) {
      const unsigned tag = tags[i];
      TAG_page_s* r = TAG__row_of(tag);
      TAG_entry_s* e = &r->entries[tag & 63];
      if (e->file != imported_file) {
        ERROR_assertion_failed(ERROR_line, "id->file_id == move_data->from_file");
        continue;
      }
      if ((r->flags & TAG_PAGE_LOGGED) == 0) TAG__log_page(dm, r);
      // Removed while the entry still has its old file and sub file id, and added again only after
      // both are replaced, so each index change sees the matching entry.
      TAG__remove_tag_from_file_index(dm, TAG__row_of(tag), e, tag);
      --imported_file->num_tags;
      e->file = file;
      e->sub_file_id = next_id != nullptr ? next_id(data) : 0;
      TAG__add_tag_to_file_index(dm, TAG__row_of(tag), e, tag);
      ++file->num_tags;
    }
  } catch (...) {
    SM_free(tags);
    throw;
  }
  SM_free(tags);
  // Both the count and the index must show that nothing was left behind, including tags skipped
  // above.
  if (imported_file->num_tags != 0 ||
      (imported_file->tag_index.index != nullptr && imported_file->tag_index.index->count != 0))
    ERROR_severe(ERROR_line, TAG__code_severe, "This file should now be empty");
}

void TAG_list_tags_in_file(TAG_file_s* file) {
  if (file == nullptr) return;
  ERROR_lprintf("Listing allocated tags in %s\n",
                file->filename != nullptr ? file->filename : "(NULL)");
  TAG_apply_to_tags_in_file(
      file,
      [](unsigned tag, void*) {
        // A database file without a tag is visited with 0, which is no tag.
        if (tag != NULL_TAG) ERROR_lprintf("    %u\n", tag);
        return false;
      },
      nullptr);
}

// Stops at the first deletion that fails and passes the error on; tags deleted before it stay
// deleted.
void TAG__delete_tags_in_file(TAG_file_s* file) {
  // Deleting changes the chains under the walk: the tags are taken first.
  int count = 0;
  unsigned* tags = tags_of(file, &count);
  try {
    for (int i = 0; i < count; ++i) TAG_delete_tag(tags[i]);
  } catch (...) {
    SM_free(tags);
    throw;
  }
  SM_free(tags);
}

// ---- Queries ----

void* TAG_ask_pointer_of_tag(unsigned tag) {
  // Unlike the checked variant, this gives null for a tag whose page doesn't exist. A free slot
  // gives null too, unless free slots carry the deleted mark, which is a severe error.
  const unsigned page = tag >> 6;
  if (page >= TAG_last_allocated_page || tag == NULL_TAG) return nullptr;
  // Tests the hold directly to keep the common path short. When it has lapsed, TAG__running is
  // called only to clear the stale tables.
  if (!hold.current()) {
    TAG__running();
    return nullptr;
  }
  const TAG_page_s* r = &TAG_all_pages[page];
  if (r->entries == nullptr) return nullptr;
  void* object = r->entries[tag & 63].object;
  ++m.lookups;
  if (object == TAG__DELETED)
    ERROR_severe(ERROR_line, TAG__code_bad_tag, "TAG_ask_pointer_of_tag called on deleted tag %u",
                 tag);
  if (MACH__checking_level >= 1) {
    ask_check(tag, "TAG_ask_pointer_of_tag");
    report_pointer(tag, "TAG_ask_pointer_of_tag", object);
  }
  return object;
}

// Null is accepted and returned as null, but a tag on a missing page raises an error instead of
// looking like an empty one.
void* TAG_ask_pointer_of_tag_checked(unsigned tag) {
  if (tag == NULL_TAG) return nullptr;
  ask_check(tag, "TAG_ask_pointer_of_tag_checked");
  TAG_entry_s* e = entry_of(tag);
  if (e == nullptr)
    ERROR_raise(ERROR_line, TAG__code_bad_tag,
                "Invalid tag %u passed to TAG_ask_pointer_of_tag_checked", tag);
  ++m.lookups;
  if (e->object == TAG__DELETED)
    ERROR_severe(ERROR_line, TAG__code_bad_tag,
                 "TAG_ask_pointer_of_tag_checked called on deleted tag %u", tag);
  report_pointer(tag, "TAG_ask_pointer_of_tag_checked", e->object);
  return e->object;
}

void TAG_set_tag_pointer(unsigned tag, void* object) {
  if (tag == NULL_TAG) ERROR_raise(ERROR_line, TAG__code_bad_tag, "Can't set pointer of NULL_TAG");
  TAG_page_s* r = TAG__row_of(tag);
  if (r == nullptr)
    ERROR_raise(ERROR_line, TAG__code_bad_tag, "Invalid tag %u passed to TAG_set_tag_pointer", tag);
  TAG_entry_s* e = &r->entries[tag & 63];
  if (e->object == TAG__DELETED)
    ERROR_severe(ERROR_line, TAG__code_bad_tag, "TAG_set_tag_pointer called on deleted tag %u", tag);
  TAG_data_manager_s* dm = &m.dms[r->data_manager];
  TAG__follow_markpoint(dm);
  // The old pointer must be logged before it is overwritten, or undo could not bring it back.
  if ((r->flags & TAG_PAGE_LOGGED) == 0) TAG__log_page(dm, r);
  e->object = object;
  if (checking()) TAG__watch_check(tag, TAG_WATCH_SET, "TAG_set_tag_pointer");
}

// A listener that throws at the first event keeps the old pointer in place. The second event is
// sent only after the pointer was really set.
void TAG_replace_tag_pointer(unsigned tag, void* object) {
  TAG__raise_event(TAG_EVENT_BEFORE_REPLACE, tag);
  TAG_set_tag_pointer(tag, object);
  TAG__raise_event(TAG_EVENT_AFTER_REPLACE, tag);
}

bool TAG_allocated_tag(unsigned tag) {
  ask_check(tag, "TAG_allocated_tag");
  bool answer;
  // NULL_TAG counts as allocated, although it can't be deleted or given a pointer.
  if (tag == NULL_TAG) {
    answer = true;
  } else {
    TAG_page_s* r = TAG__row_of(tag);
    if (r == nullptr) {
      answer = false;
    } else {
      const TAG_entry_s* e = &r->entries[tag & 63];
      // With reallocation a free slot holds null, just as a live tag with a null object does, so
      // only the free chain can tell them apart. Without it the deleted mark is enough.
      answer = m.reallocate ? !on_free_chain(r, e) && e->object != TAG__DELETED
                            : e->object != TAG__DELETED;
    }
  }
  report_bool(tag, "TAG_allocated_tag", answer);
  return answer;
}

unsigned TAG_ask_version_of_tag(unsigned tag) {
  ask_check(tag, "TAG_ask_version_of_tag");
  TAG_entry_s* e = checked_entry(tag, "NULL_TAG doesn't have a version", "TAG_ask_version_of_tag");
  if (e->object == TAG__DELETED)
    ERROR_severe(ERROR_line, TAG__code_bad_tag, "Attempt to ask version of deleted tag %u", tag);
  // A tag without an object, or a module without a version callback, has version 0.
  const unsigned version = e->object == nullptr || m.callbacks.version == nullptr
                               ? 0
                               : m.callbacks.version(e->object);
  report_int(tag, "TAG_ask_version_of_tag", version);
  return version;
}

bool TAG_ask_tag_loaded(unsigned tag) {
  ask_check(tag, "TAG_ask_tag_loaded");
  if (tag == NULL_TAG)
    ERROR_raise(ERROR_line, TAG__code_bad_tag,
                "Did you really mean to ask the loaded state of NULL_TAG?");
  // Without a callback each tag counts as loaded. The tag's existence isn't checked here.
  const bool loaded = m.callbacks.is_loaded == nullptr || m.callbacks.is_loaded(tag);
  report_bool(tag, "TAG_ask_tag_loaded", loaded);
  return loaded;
}

unsigned TAG_ask_sub_file_id_of_tag(unsigned tag) {
  ask_check(tag, "TAG_ask_sub_file_id_of_tag");
  TAG_entry_s* e = checked_entry(tag, "NULL_TAG doesn't have a sub file id",
                                 "TAG_ask_sub_file_id_of_tag");
  const TAG_page_s* r = TAG__row_of(tag);
  // Tags of a database manager have no sub file id of their own to report, so the answer is 0
  // whatever the entry holds.
  const unsigned id = m.dms[r->data_manager].location == TAG_database ? 0 : e->sub_file_id;
  report_int(tag, "TAG_ask_sub_file_id_of_tag", id);
  return id;
}

TAG_file_s* TAG_ask_file_id_of_tag(unsigned tag) {
  ask_check(tag, "TAG_ask_file_id_of_tag");
  TAG_entry_s* e =
      checked_entry(tag, "NULL_TAG doesn't have a sub file id", "TAG_ask_file_id_of_tag");
  report_pointer(tag, "TAG_ask_file_id_of_tag", e->file);
  return e->file;
}

TAG_file_group_s* TAG_ask_group_of_tag(unsigned tag) {
  ask_check(tag, "TAG_ask_group_of_tag");
  TAG_entry_s* e = checked_entry(tag, "NULL_TAG doesn't have a group", "TAG_ask_group_of_tag");
  // A free slot has no file and therefore no group; the answer is null, not an error.
  TAG_file_group_s* group = e->file != nullptr ? e->file->tag_file_group : nullptr;
  report_pointer(tag, "TAG_ask_group_of_tag", group);
  return group;
}

unsigned char TAG_ask_dm_of_tag(unsigned tag) {
  ask_check(tag, "TAG_ask_dm_of_tag");
  TAG_entry_s* e = checked_entry(tag, "NULL_TAG doesn't have a data manager", "TAG_ask_dm_of_tag");
  // A free slot has no file; its page still says whose it is.
  const unsigned char dm =
      e->file != nullptr ? TAG__dm_index(e->file->data_manager) : TAG__row_of(tag)->data_manager;
  report_int(tag, "TAG_ask_dm_of_tag", dm);
  return dm;
}

void TAG_ask_details_of_tag(unsigned tag, TAG_file_s** file, unsigned* sub_file_id,
                            unsigned* version, bool* loaded) {
  // All four questions are asked before any output is written, so an error leaves the caller's
  // variables untouched. Each output pointer may be null, but its question is still asked and can
  // still raise.
  TAG_file_s* f = TAG_ask_file_id_of_tag(tag);
  const unsigned id = TAG_ask_sub_file_id_of_tag(tag);
  const unsigned v = TAG_ask_version_of_tag(tag);
  const bool l = TAG_ask_tag_loaded(tag);
  if (file != nullptr) *file = f;
  if (sub_file_id != nullptr) *sub_file_id = id;
  if (version != nullptr) *version = v;
  if (loaded != nullptr) *loaded = l;
}

}  // extern "C"
