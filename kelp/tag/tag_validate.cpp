// Validation of the tag tables and the statistics of the tag manager.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag_private.h"

namespace {

TAG__module_s& m = TAG__module;

void say(bool verbose, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints only in a verbose run, so the checks can call it unconditionally. The flush puts each
// line out at once, so the findings are already visible when a later check raises a severe error.
void say(bool verbose, const char* format, ...) {
  if (!verbose) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// A null passed to %s is undefined in printf, so a file without a name is shown as "(NULL)".
const char* name_of(const TAG_file_s* f) { return f->filename != nullptr ? f->filename : "(NULL)"; }

// Whether the page lies on the stack; every page met on the way must say it is stacked.
bool find_on_stack(const TAG__page_stack_s* stack, unsigned page) {
  // Walks from the top down and stops at the wanted page, so the entries below it are not checked
  // by this call. Page numbers beyond the allocated rows skip the flag test, because there is no
  // row to read.
  for (int i = stack->count - 1; i >= 0; --i) {
    const unsigned p = stack->pages[i];
    if (p < TAG_last_allocated_page && (TAG_all_pages[p].flags & TAG_PAGE_STACKED) == 0)
      ERROR_severe(ERROR_line, TAG__code_severe, "Page %d is stacked but not marked as such", int(p));
    if (p == page) return true;
  }
  return false;
}

// Counts the free tags of one page from two sources: the chain that starts at first_free and, when
// reallocation is off, a scan for slots marked deleted. Example with reallocation off: a chain of
// 5 slots, 2 of them deleted, plus 3 deleted slots off the chain gives 3 from the chain and 5 from
// the scan, 8 in all.
int free_tags_of(unsigned page) {
  const TAG_page_s* r = &TAG_all_pages[page];
  int free_tags = 0;
  if (r->first_free >= 0) {
    // Deleted slots are not counted on the chain, so the count alone would never end a chain
    // that loops through them: every step is counted apart, and a page holds no longer chain.
    int steps = 0;
    for (const TAG_entry_s* e = &r->entries[r->first_free]; e != nullptr; e = e->link.next_free) {
      if (++steps > TAG_PAGE_SIZE)
        ERROR_severe(ERROR_line, TAG__code_severe, "Too many free tags on free chain for page %d",
                     int(page));
      // With reallocation off, a deleted slot may or may not lie on the chain. Skipping it here
      // and leaving it to the scan counts it exactly once either way. With reallocation on there
      // is no scan, so chained deleted slots must be counted here.
      if (!m.reallocate && e->object == TAG__DELETED) continue;  // counted below
      if (++free_tags > TAG_PAGE_SIZE)
        ERROR_severe(ERROR_line, TAG__code_severe, "Too many free tags on free chain for page %d",
                     int(page));
    }
  }
  if (!m.reallocate)
    for (int i = 0; i < TAG_PAGE_SIZE; ++i)
      if (r->entries[i].object == TAG__DELETED) ++free_tags;
  // The chain and the scan each stay within a page's size, but their sum could still exceed it, so
  // the total is tested again. A larger total would make the used count in validate_dm negative.
  if (free_tags > TAG_PAGE_SIZE)
    ERROR_severe(ERROR_line, TAG__code_severe, "Too many free tags on free chain for page %d",
                 int(page));
  return free_tags;
}

// Checks the manager's tags_allocated against two independent totals: the tags its files claim,
// and the slots in use on its pages. A tag lost from a file but still set in a page, or the
// reverse, therefore shows up as a mismatch. With verbose set, the figures are printed before the
// severe error is raised.
void validate_dm(unsigned char index, bool verbose) {
  TAG_data_manager_s* dm = &m.dms[index];
  say(verbose, "Data manager %s, %u tags allocated\n", dm->name, dm->tags_allocated);
  uint64_t in_files = 0;
  const TAG__file_table_s* t = dm->files;
  for (uint32_t b = 0; b < t->size; ++b) {
    for (TAG_file_s* f = t->buckets[b]; f != nullptr; f = f->hash_next) {
      // An unexpected tag count in a database manager's file is only mentioned in verbose output;
      // it is not an error by itself. The index check below still applies to that file.
      if (dm->location == TAG_database) {
        if (f->num_tags != 0 && f->num_tags != 1)
          say(verbose, "File %s belongs to a database data manager but has %u tags\n", name_of(f),
              unsigned(f->num_tags));
      } else {
        say(verbose, "File %s, %u tags allocated\n", name_of(f), unsigned(f->num_tags));
      }
      // The file's own index is counted afresh and must agree with num_tags before num_tags is
      // added to the sum, so a wrong file is named rather than merely upsetting the total.
      unsigned counted = 0;
      TAG__check_file_index(f, &counted);
      if (counted != unsigned(f->num_tags))
        ERROR_severe(ERROR_line, TAG__code_severe, "File %s tag allocation mismatch %d %d",
                     name_of(f), int(counted), f->num_tags);
      in_files += unsigned(f->num_tags);
    }
  }
  if (in_files != dm->tags_allocated) {
    say(verbose, "File allocation (%u) and dm->allocation (%u) don't match\n", unsigned(in_files),
        dm->tags_allocated);
    ERROR_severe(ERROR_line, TAG__code_severe,
                 "File allocation (%u) and dm->allocation (%u) don't match", unsigned(in_files),
                 dm->tags_allocated);
  }
  uint64_t used = 0;
  // Rows without entries and rows of other managers are passed over, so each page is counted for
  // one manager only.
  for (unsigned p = 0; p < TAG_last_allocated_page; ++p) {
    const TAG_page_s* r = &TAG_all_pages[p];
    if (r->entries == nullptr || r->data_manager != index) continue;
    if (r->flags & TAG_PAGE_STACKED) {
      // A page on the global stack may still carry this manager's index, but it adds nothing to
      // the used count. The global stack is tried first; a stacked page found there needs no place
      // on the manager's own stack.
      if (find_on_stack(&m.global_free, p)) {
        say(verbose, "Page %u is STACKED on global stack\n", p);
        continue;
      }
      // A page on the manager's own stack goes on to be counted, since it can have free slots and
      // used ones at the same time.
      if (!find_on_stack(&dm->free_pages, p))
        ERROR_severe(ERROR_line, TAG__code_severe,
                     "Page %u is marked as stacked but not on correct stack", p);
    }
    const int free_tags = free_tags_of(p);
    // Page 0 offers one tag fewer because tag 0 is never counted as allocated. With 64 slots and
    // 10 free, page 0 adds 53 used tags and another page adds 54.
    used += unsigned((p == 0 ? TAG_PAGE_SIZE - 1 : TAG_PAGE_SIZE) - free_tags);
    say(verbose, "Page %d has %d tags free\n", int(p), free_tags);
  }
  if (used != dm->tags_allocated) {
    say(verbose, "DM (%s) allocation (%u) and actual allocation (%u) disagree\n", dm->name,
        dm->tags_allocated, unsigned(used));
    ERROR_severe(ERROR_line, TAG__code_severe,
                 "DM (%s) allocation (%u) and actual allocation (%u) disagree", dm->name,
                 dm->tags_allocated, unsigned(used));
  }
}

// Has the shape of TAG_print_fn_t, so the statistics can be sent to a stream; destination must be
// an open FILE.
int print_to_file(void* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(static_cast<FILE*>(destination), format, args);
  va_end(args);
  return n;
}

const char* load_word(int state) {
  switch (state) {
    case TAG_file_fully_loaded:
      return "fully";
    case TAG_file_partially_loaded:
      return "partially";
    case TAG_file_not_loaded:
      return "not";
    default:
      return "???";
  }
}

// Releases the records with the name and file array each one owns. The TAG_file_s objects the
// array points to belong to the tag tables and are left alone. The next link is read before its
// record is freed.
void free_statistics(TAG_tag_stats_s* list) {
  while (list != nullptr) {
    TAG_tag_stats_s* next = list->next;
    SM_free(list->name);
    SM_free(list->files);
    SM_free(list);
    list = next;
  }
}

}  // namespace

extern "C" {

// Does nothing while the module is not running, as there are no tables to check.
void TAG_validate_world(bool verbose) {
  if (!TAG__running()) return;
  for (int i = 0; i < m.n_dms; ++i) validate_dm((unsigned char)i, verbose);
}

// Returns one record per data manager, or null while the module is not running. Records are put at
// the front, so with three managers the list reads 2, 1, 0. The caller owns the list and must free
// it with its names and file arrays.
TAG_tag_stats_s* TAG_tag_statistics(void) {
  if (!TAG__running()) return nullptr;
  TAG_tag_stats_s* list = nullptr;
  try {
    for (int i = 0; i < m.n_dms; ++i) {
      const TAG_data_manager_s* dm = &m.dms[i];
      auto* s = static_cast<TAG_tag_stats_s*>(SM_calloc(1, sizeof(TAG_tag_stats_s)));
      // The record joins the list before its name and files are filled in, so if one of those
      // calls throws, the handler below frees it with the rest. The zeroed allocation keeps its
      // unfilled pointers null.
      s->next = list;
      list = s;
      s->name = SM_string_copy(dm->name);
      s->data_manager = (unsigned char)i;
      s->pages_reserved = int(dm->pages_reserved);
      s->tags_allocated = int(dm->tags_allocated);
      TAG_list_file_ids_of_dm((unsigned char)i, &s->n_files, &s->files);
    }
  } catch (...) {
    free_statistics(list);
    throw;
  }
  return list;
}

// Prints a snapshot taken by TAG_tag_statistics, then the lookup count. With the module not
// running the list is null, and only the headings and that count appear. A throwing print function
// still gets the list freed before the exception goes on.
void TAG_custom_print_statistics(void* destination, TAG_print_fn_t print) {
  TAG_tag_stats_s* list = TAG_tag_statistics();
  try {
    print(destination, "\n\nTag Manager Statistics\n");
    print(destination, "======================\n");
    for (const TAG_tag_stats_s* s = list; s != nullptr; s = s->next) {
      print(destination, "Statistics for %s\n", s->name);
      print(destination, "Pages reserved = %d\n", s->pages_reserved);
      print(destination, "Pages free = %d\n", s->pages_free);
      print(destination, "Tags allocated = %d\n", s->tags_allocated);
      print(destination, "Tags free = %d\n", s->tags_free);
      TAG_hash_stat_s* h = TAG_ask_file_stats(s->data_manager);
      print(destination, "\nFile hashing stats\n");
      print(destination, "Table size = %d\n", h->table_size);
      print(destination, "Total number of entries = %d\n", h->total_entries);
      print(destination, "Longest chain = %d\n", h->longest_chain);
      print(destination, "Number of chain at max length = %d\n", h->chains_at_longest);
      print(destination, "Unused entries = %d\n", h->unused_entries);
      print(destination, "Table regrown %d times\n", h->times_regrown);
      print(destination, "Average chain length = %.4g\n", h->average_chain_length);
      print(destination, "Table is %.4g%% full\n\n", h->percent_full);
      SM_free(h);
      print(destination, "Number of active files = %d\n", s->n_files);
      for (int i = 0; i < s->n_files; ++i) {
        // The array holds pointers to the live file records, so the print function must not delete
        // files while the loop runs.
        const TAG_file_s* f = s->files[i];
        print(destination,
              "    file_id &%p (group &%p) of filename \"%s\" is %s loaded and has %d active "
              "tags\n",
              static_cast<const void*>(f), static_cast<const void*>(f->tag_file_group),
              name_of(f), load_word(f->load_state), f->num_tags);
      }
      print(destination, "\n");
    }
    print(destination, "Tag lookups = %d\n", int(m.lookups));
  } catch (...) {
    free_statistics(list);
    throw;
  }
  free_statistics(list);
}

void TAG_print_statistics(void) { TAG_custom_print_statistics(stdout, print_to_file); }

}  // extern "C"
