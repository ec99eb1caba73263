// Watch points: reporting what happens to chosen tags in the system log.

#include <cstdlib>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag_private.h"

namespace {

TAG__module_s& m = TAG__module;

// A linear search; null means the tag is not watched. The pointer is good only until the record is
// removed, so code that calls out must search again.
TAG__watch_s* find(unsigned tag) {
  for (TAG__watch_s* w = m.watches; w != nullptr; w = w->next)
    if (w->tag == tag) return w;
  return nullptr;
}

// Calls out with the record's flags 0, so that what the callee asks of the tag does not report
// itself; the callee may unwatch the tag, so the record is looked up again afterwards.
template <class F>
void quietly(unsigned tag, F call) {
  TAG__watch_s* w = find(tag);
  const int flags = w != nullptr ? w->flags : 0;
  if (w != nullptr) w->flags = 0;
  try {
    call();
  } catch (...) {
    // The flags go back on the way out of an exception too, or the watch would stay silent for
    // good. They are restored only if they are still 0: when the callee has set new flags with
    // TAG_watch_tag, those are kept.
    if ((w = find(tag)) != nullptr && w->flags == 0) w->flags = flags;
    throw;
  }
  if ((w = find(tag)) != nullptr && w->flags == 0) w->flags = flags;
}

// Reads the slot straight from the page row. The low six bits pick the slot, so tag 130 is slot 2
// of page 2. A tag without a row and a deleted slot both give null, which keeps the TAG__DELETED
// marker from reaching the print callback.
void* object_of(unsigned tag) {
  TAG_page_s* r = TAG__row_of(tag);
  if (r == nullptr) return nullptr;
  void* object = r->entries[tag & 63].object;
  return object == TAG__DELETED ? nullptr : object;
}

}  // namespace

void TAG__watch_check(unsigned tag, int op, const char* name) {
  TAG__watch_s* w = find(tag);
  if (w == nullptr) return;
  // Everything below works from this copy, because a callback may unwatch the tag and free the
  // record w points to.
  const int flags = w->flags;
  if ((flags & op) != 0 && (flags & ~TAG_WATCH_OBJECT) != 0) {
    if (m.callbacks.print_object != nullptr && (flags & TAG_WATCH_PRINT) != 0) {
      void* object = object_of(tag);
      if (object != nullptr) quietly(tag, [&] { m.callbacks.print_object(object); });
    }
    if (flags & TAG_WATCH_TRACEBACK)
      ERROR_note(ERROR_line, "TAG WATCH POINT: %s called on tag %u", name, tag);
    else
      ERROR_lprintf("TAG WATCH POINT: %s called on tag %u\n", name, tag);
  }
  // The object function is told of allocations and sets on the strength of the object flag alone;
  // the flags for those operations govern only the log line above.
  if (m.watch_object_fn != nullptr && (op == TAG_WATCH_ALLOCATION || op == TAG_WATCH_SET) &&
      (flags & TAG_WATCH_OBJECT) != 0)
    quietly(tag, [&] { m.watch_object_fn(tag, true); });
}

// Also answers false while quietly has the flags at 0, so asks made from within a callback are not
// reported.
bool TAG__watched_for_asks(unsigned tag) {
  const TAG__watch_s* w = find(tag);
  return w != nullptr && (w->flags & TAG_WATCH_ASK) != 0;
}

// Reads tags separated by white space, each with an optional colon and letters. "12:AD 0x20"
// watches tag 12 for allocation and deletion, and tag 32 for allocation, deletion, asks and sets.
// Base 0 also takes a leading 0 as octal, so 010 is tag 8.
void TAG__set_watches_from_text(const char* text) {
  if (text == nullptr) return;
  const char* p = text;
  for (;;) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(p, &end, 0);
    // Parsing ends at the first text that is not a number. In "12,13" tag 12 is watched, then the
    // comma stops the loop and 13 is not reached.
    if (end == p) return;
    const unsigned tag = unsigned(value);
    p = end;
    ERROR_lprintf("TAG_WATCH_TAGS: setting watch (with traceback) on %u:", tag);
    int flags = 0;
    if (*p == ':') {
      for (++p;; ++p) {
        const char c = *p;
        if (c == 'A' || c == 'a') {
          flags |= TAG_WATCH_ALLOCATION;
          ERROR_lprintf(" allocation");
        } else if (c == 'D' || c == 'd') {
          flags |= TAG_WATCH_DELETION;
          ERROR_lprintf(" deletion");
        } else if (c == 'K' || c == 'k') {
          flags |= TAG_WATCH_ASK;
          ERROR_lprintf(" ask");
        } else if (c == 'S' || c == 's') {
          flags |= TAG_WATCH_SET;
          ERROR_lprintf(" set");
        } else if (c == 'P' || c == 'p') {
          flags |= TAG_WATCH_PRINT;
          ERROR_lprintf(" print");
        } else if (c == 'O' || c == 'o') {
          flags |= TAG_WATCH_OBJECT;
          ERROR_lprintf(" object");
        } else {
          // The unknown character is not consumed; the next number is read from here.
          break;
        }
      }
    } else {
      flags = TAG_WATCH_ALLOCATION | TAG_WATCH_DELETION | TAG_WATCH_ASK | TAG_WATCH_SET;
      ERROR_lprintf(" all");
    }
    ERROR_lprintf("\n");
    // Traceback is always added, so these watches report through ERROR_note.
    TAG_watch_tag(tag, flags | TAG_WATCH_TRACEBACK);
  }
}

// The head moves on after each release, so the list ends empty. The object function is not told.
void TAG__free_watches(void) {
  while (m.watches != nullptr) {
    TAG__watch_s* next = m.watches->next;
    SM_free(m.watches);
    m.watches = next;
  }
}

extern "C" {

// Replaces the flags of an existing watch rather than adding to them. The object function hears of
// an allocated tag only when its object flag changes, or when a new watch has that flag.
void TAG_watch_tag(unsigned tag, int flags) {
  if (!TAG__running()) return;
  TAG__watch_s* w = find(tag);
  if (w != nullptr) {
    // The allocation test runs quietly too: it is the watch's own question, not the host's.
    if (m.watch_object_fn != nullptr && ((w->flags ^ flags) & TAG_WATCH_OBJECT) != 0)
      quietly(tag, [&] {
        if (TAG_allocated_tag(tag)) m.watch_object_fn(tag, (flags & TAG_WATCH_OBJECT) != 0);
      });
    // The callback may have unwatched the tag; in that case the code goes on to make a new record.
    if ((w = find(tag)) != nullptr) {
      w->flags = flags;
      return;
    }
  } else if (m.watch_object_fn != nullptr && (flags & TAG_WATCH_OBJECT) != 0 &&
             TAG_allocated_tag(tag)) {
    m.watch_object_fn(tag, true);
  }
  w = static_cast<TAG__watch_s*>(SM_alloc_persistent(sizeof(TAG__watch_s)));
  w->tag = tag;
  w->flags = flags;
  w->next = m.watches;
  m.watches = w;
}

void TAG_unwatch_tag(unsigned tag) {
  if (!TAG__running()) return;
  // Walking the links rather than the records lets the first record be removed like the others.
  for (TAG__watch_s** link = &m.watches; *link != nullptr; link = &(*link)->next) {
    if ((*link)->tag != tag) continue;
    TAG__watch_s* w = *link;
    *link = w->next;
    SM_free(w);
    // The record is already gone, so this allocation test cannot set off the watch.
    if (m.watch_object_fn != nullptr && TAG_allocated_tag(tag)) m.watch_object_fn(tag, false);
    return;
  }
}

// Gives 0 for an unwatched tag, and also for a watched one while quietly is calling out.
int TAG_ask_watch_activity_of_tag(unsigned tag) {
  if (!TAG__running()) return 0;
  const TAG__watch_s* w = find(tag);
  return w != nullptr ? w->flags : 0;
}

// Fills two parallel arrays, newest watch first, which the caller owns. Each output pointer may be
// null. With no watches, or the module not running, the count is 0 and the arrays are null.
void TAG_list_watched_tags(int* n, unsigned** tags, int** flags) {
  int count = 0;
  if (TAG__running())
    for (const TAG__watch_s* w = m.watches; w != nullptr; w = w->next) ++count;
  if (n != nullptr) *n = count;
  if (tags != nullptr) *tags = nullptr;
  if (flags != nullptr) *flags = nullptr;
  if (count == 0) return;
  unsigned* t = static_cast<unsigned*>(SM_alloc(size_t(count) * sizeof(unsigned)));
  int* f = static_cast<int*>(SM_alloc(size_t(count) * sizeof(int)));
  int i = 0;
  for (const TAG__watch_s* w = m.watches; w != nullptr; w = w->next, ++i) {
    t[i] = w->tag;
    f[i] = w->flags;
  }
  if (tags != nullptr)
    *tags = t;
  else
    SM_free(t);
  if (flags != nullptr)
    *flags = f;
  else
    SM_free(f);
}

// Null turns the notices off, since each use tests for it. Watches already set are not announced
// to the new function.
void TAG_set_watch_object_fn(void (*fn)(unsigned tag, bool watched)) { m.watch_object_fn = fn; }

}  // extern "C"
