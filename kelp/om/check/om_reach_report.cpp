// Reports over the objects reachable from one object: counts by class, a dump of each, and a
// dump of each of the start object's file. Each marks what it reaches so that an object met
// twice is handled once, then clears the marks with a second traversal.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/check/om_print_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/check/om_reports_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kCodeTraversalFailed = 580127;

bool marked(const OM_object_s* o) { return (o->om_flags & OM__traversal_mark_flag) != 0; }

void set_mark(OM_object_s* o) {
  o->om_flags |= OM__traversal_mark_flag;
  ++OM__number_of_traversal_marks;
}

// Answers true when the object was marked already; marks it otherwise.
bool first_visit(OM_object_s* o) {
  if (marked(o)) return false;
  set_mark(o);
  return true;
}

bool clear_fn(OM_object_s* o, void*) {
  if (!marked(o)) return true;
  o->om_flags &= (uint16_t)~OM__traversal_mark_flag;
  --OM__number_of_traversal_marks;
  return false;
}

// A storable object of another file than the report's: neither reported nor entered.
bool of_other_file(const OM_object_s* o, const OM_root_object_s* root) {
  return OM_storable_object_c > 0 && OM_is_subclass(o->isa, OM_storable_object_c) &&
         OM_ask_root_object(o) != root;
}

struct FileData {
  OM_root_object_s* root;
  void* destination;
  OM_print_fn_t print;
};

bool print_fn(OM_object_s* o, void*) {
  if (!first_visit(o)) return true;
  OM__print_object_with_options(stdout, OM__print_to_stream, o, OM_PRINT_NON_NULL);
  return false;
}

bool print_in_file_fn(OM_object_s* o, void* data) {
  const auto* d = (const FileData*)data;
  if (of_other_file(o, d->root)) return true;
  if (!first_visit(o)) return true;
  OM__print_object_with_options(d->destination, d->print, o, OM_PRINT_NON_NULL);
  return false;
}

bool clear_in_file_fn(OM_object_s* o, void* data) {
  if (of_other_file(o, ((const FileData*)data)->root)) return true;
  return clear_fn(o, data);
}

// One traversal; a raised error is absorbed and reported as false.
bool traverse(OM_object_s* start, OM_traverse_fn_t fn, void* data) {
  try {
    OM_traverse(start, fn, 0, data);
    return true;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    return false;
  }
}

// Outstanding marks cleared, the marking traversal, then the clearing one; true when both ran
// through. No mark is left either way.
bool marked_walk(OM_object_s* start, OM_traverse_fn_t mark, void* mark_data,
                 OM_traverse_fn_t clear, void* clear_data) {
  if (!OM_validate_traversal()) OM_recover_from_traversal_fail(true);
  const bool first = traverse(start, mark, mark_data);
  const bool second = traverse(start, clear, clear_data);
  if (!second) OM_recover_from_traversal_fail(false);
  return first && second;
}

struct CountEntry {
  int class_id;
  const char* name;
  uint32_t count;
};

struct Counts {
  CountEntry* entries;
  int n;
};

bool count_fn(OM_object_s* o, void* data) {
  if (!first_visit(o)) return true;
  auto* c = (Counts*)data;
  if (o->isa >= 0 && o->isa < c->n) ++c->entries[o->isa].count;
  return false;
}

}  // namespace

void OM_print_object_counts(OM_object_s* object, OM_special_print_options_s* options) {
  void* destination = options->destination;
  OM_print_fn_t print = options->print;
  if (object == nullptr) {
    print(destination, "\nNULL object\n");
    return;
  }
  Counts counts{nullptr, OM_ask_number_of_classes()};
  counts.entries = (CountEntry*)SM_alloc(sizeof(CountEntry) * (size_t)std::max(counts.n, 1));
  try {
    for (int i = 0; i < counts.n; ++i) counts.entries[i] = CountEntry{i, nullptr, 0};
    if (!marked_walk(object, count_fn, &counts, clear_fn, nullptr))
      ERROR_raise(ERROR_line, kCodeTraversalFailed,
                  "OM_print_object_counts failed in traversal - see log file for details");
    CountEntry* e = counts.entries;
    for (int i = 0; i < counts.n; ++i)
      if (e[i].count > 0) e[i].name = OM_ask_class_name(i);
    if (options->sort_by == 1) {
      std::stable_sort(e, e + counts.n, [](const CountEntry& a, const CountEntry& b) {
        if (a.name == nullptr || b.name == nullptr) return a.name != nullptr && b.name == nullptr;
        return std::strcmp(a.name, b.name) < 0;
      });
    } else if (options->sort_by != 0) {
      std::stable_sort(e, e + counts.n,
                       [](const CountEntry& a, const CountEntry& b) { return a.count > b.count; });
    }
    print(destination, "\nObject counts for &%p (%s)\n", (void*)object,
          OM_ask_class_name(object->isa));
    print(destination, "==========================================\n");
    print(destination, "%-32s: %-8s\n", "Class name", "Count");
    for (int i = 0; i < counts.n; ++i)
      if (e[i].count > 0) print(destination, "%-32s: %-8u\n", e[i].name, e[i].count);
  } catch (...) {
    // Freed rather than left in the transient area for a later clear-out: nothing else holds
    // the array, and a host that catches the error and goes on would otherwise keep it.
    SM_free(counts.entries);
    throw;
  }
  SM_free(counts.entries);
}

void OM_print_structure(OM_object_s* object) {
  if (!marked_walk(object, print_fn, nullptr, clear_fn, nullptr))
    ERROR_raise(ERROR_line, kCodeTraversalFailed,
                "OM_print_structure failed in traversal - see log file for details");
}

void OM_custom_print_file_structure(void* destination, OM_print_fn_t print, OM_object_s* object) {
  if (object == nullptr) return;
  FileData data{OM_ask_root_object(object), destination, print};
  if (!marked_walk(object, print_in_file_fn, &data, clear_in_file_fn, &data))
    ERROR_internal(ERROR_line, "Traversing the objects failed");
}

void OM_print_file_structure(OM_object_s* object) {
  OM_custom_print_file_structure(stdout, OM__print_to_stream, object);
}
