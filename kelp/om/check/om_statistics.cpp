// The statistics reports: the allocator's totals, then one scan of every block of the object
// heap, free blocks included.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/check/om_print_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/refs/om_reference_private.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/check/om_reports_private.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

// The last bucket is open-ended. Sizes too large for the table are clamped into it during the
// scan, and its printed label carries dots to show that.
constexpr int kBuckets = OM__FREE_SIZE_BUCKETS;

// Borrowed, not copied: while it is set, each report reads through this pointer when it starts, so
// the pointed-to record must stay alive until the override is cleared with null.
const OM_statistics_s* statistics_override = nullptr;

// Returned by value, so a report holds one snapshot: the header and the mismatch check at the end
// use the same figures, even if the allocator's own counters move in between. An override replaces
// the whole record, including the allocation counts that the scan is compared with.
OM_statistics_s allocator_figures() {
  if (statistics_override != nullptr) return *statistics_override;
  OM_statistics_s st;
  OM_ask_statistics(&st);
  return st;
}

// The header; the special report writes its 64-bit figures left-aligned as the plain one does,
// with the conversion that matches them.
void header(void* destination, OM_print_fn_t print, const OM_statistics_s& st) {
  print(destination, "\n   Object Manager Statistics\n");
  print(destination, "===============================\n");
  print(destination, "nbytes_in_use:               %" PRIu64 "\n", st.nbytes_in_use);
  print(destination, "nbytes_with_overhead:        %" PRIu64 "\n", st.nbytes_with_overhead);
  print(destination, "nbytes_from_os:              %" PRIu64 "\n", st.nbytes_from_os);
  print(destination, "nbytes_from_os_for_rollback: %" PRIu64 "\n", st.nbytes_from_os_for_rollback);
  print(destination, "n_rollmarks_set:             %d\n", st.n_rollmarks_set);
  print(destination, "n_rollbacks_done:            %d\n", st.n_rollbacks_done);
  print(destination, "n_rollbacks_possible:        %d\n", st.n_rollbacks_possible);
  print(destination, "n_allocs:                    %" PRIu64 "\n", st.n_allocs);
  print(destination, "n_frees:                     %" PRIu64 "\n", st.n_frees);
}

// What one scan of the heap finds that both reports show.
struct Scan {
  // The counters start at zero and the scan only adds to them, so each report needs a fresh Scan.
  uint32_t histogram[kBuckets] = {};
  uint32_t free_blocks = 0;
  // The last two count subsets of vlas; an array with neither capacity flag appears in vlas alone.
  uint32_t vlas = 0, power_of_two = 0, chunked = 0;
  // The spare figures come only from arrays with a capacity flag, while elements_in_use covers the
  // arrays of both sorts.
  uint64_t elements_in_use = 0, elements_spare = 0, spare_bytes = 0;
  uint64_t live_objects = 0, live_bytes = 0;
};

// Turns a live block's class id into its class record. The validity test is made at any checking
// level; the separate refusal of negative ids is made only at level 1 and above.
const OM_class_s* class_in_scan(int class_id) {
  if (!OM_valid_class_id(class_id)) ERROR_internal(ERROR_line, "Invalid id %d found in scan", class_id);
  if (MACH__checking_level >= 1 && class_id < 0)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  return OM_ask_class_of_class_id(class_id);
}

// Cells (stubs and their references) have no class record with a variable attribute.
const OM_attribute_s* variable_attribute_of(const OM_class_s* klass) {
  return klass != nullptr ? klass->variable_attribute : nullptr;
}

// Adds one array to the scan's totals. The variable attribute must be the one from the object's
// own class record, because its length and size give the width of one entry.
void count_array(Scan& scan, const OM_object_s* object, const OM_attribute_s* variable) {
  const auto* vla = (const OM_variable_object_s*)object;
  ++scan.vlas;
  // A negative element count adds nothing here; cast directly to unsigned it would become a huge
  // number.
  scan.elements_in_use += (uint64_t)(vla->number_of_elements > 0 ? vla->number_of_elements : 0);
  const bool power = (object->om_flags & OM_power_of_two_capacity_flag) != 0;
  const bool chunked = (object->om_flags & OM_chunked_capacity_flag) != 0;
  if (power) ++scan.power_of_two;
  if (chunked) ++scan.chunked;
  if (!power && !chunked) return;
  // Computed in signed 64 bits so that a capacity below the element count gives a negative result,
  // which the next test drops, instead of wrapping round.
  const int64_t spare = (int64_t)OM__ask_vla_capacity(vla) - vla->number_of_elements;
  if (spare <= 0) return;
  scan.elements_spare += (uint64_t)spare;
  // A negative length means that one entry holds several items, so the item size is multiplied by
  // it. With length -3 and size 8 an entry takes 24 bytes, and 5 spare entries add 120 to
  // spare_bytes; with a length of zero or more an entry takes just the size.
  const int64_t element = variable->length < 0 ? -(int64_t)variable->length * variable->size
                                                : variable->size;
  scan.spare_bytes += (uint64_t)spare * (uint64_t)(element > 0 ? element : 0);
}

// Walks every block; live(object, class record) for each live one.
template <class Live>
void scan_heap(Scan& scan, Live&& live) {
  // The same width must be used here and in OM__print_free_size_distribution, or the printed
  // labels would not match the counted sizes.
  const int width = OM__report_bucket_width();
  OM_object_iterator_s it;
  OM__init_object_iterator(&it, 0, 2);
  for (OM_object_s* o = OM__next_object_iterator(&it); o != nullptr; o = OM__next_object_iterator(&it)) {
    // Free blocks have to be sorted out first: what follows takes isa for a class id and reads the
    // block as an object.
    if (o->isa == OM_not_in_use) {
      // A free cell keeps only its links: its size is the cell size, not a field of its own.
      const unsigned free_size =
          OM__is_in_stub_space(o) ? (unsigned)OM__CELL_SIZE : OM__free_block_size(o);
      // Division rounds down, so a bucket's label is the smallest size it holds. With a width of
      // 8, sizes 40 to 47 all land in bucket 5, which is printed as 40.
      const unsigned bucket = free_size / (unsigned)width;
      ++scan.histogram[bucket < kBuckets ? bucket : kBuckets - 1];
      ++scan.free_blocks;
      continue;
    }
    const OM_class_s* klass = class_in_scan(o->isa);
    ++scan.live_objects;
    scan.live_bytes += (uint64_t)OM__sizeof_object(o);
    const OM_attribute_s* variable = variable_attribute_of(klass);
    if (variable != nullptr) count_array(scan, o, variable);
    // The callback runs in the middle of the iteration, after the shared totals have been updated.
    // The callbacks in this file keep their own tables in SM_alloc memory rather than in new
    // objects, which would change the heap being walked.
    live(o, klass);
  }
}

void array_lines(void* destination, OM_print_fn_t print, const Scan& scan) {
  print(destination,
        "There are %u VLAs of which %u are in 'power of two mode' and %u are 'chunked'\n",
        scan.vlas, scan.power_of_two, scan.chunked);
  print(destination,
        "%" PRIu64 " VLAs entries are in use and %" PRIu64 " are not in use (%" PRIu64
        " unused bytes)\n",
        scan.elements_in_use, scan.elements_spare, scan.spare_bytes);
}

void mismatch_warning(void* destination, OM_print_fn_t print, const OM_statistics_s& st,
                      uint64_t objects) {
  // The live count should equal allocations minus frees: 500 allocations and 120 frees call for
  // 380 objects. A difference only prints the warning, and the report goes on. Callers pass the
  // sum of their own rows, so an object left out of the rows also shows up here.
  if (objects != st.n_allocs - st.n_frees)
    print(destination, "**** WARNING: object count mismatch\n");
}

// Per-class figures of the plain report, freed whatever ends the report.
struct ClassTotals {
  // Both pointers stay null when the world's counts are used or there are no classes; code that
  // reads them tests for this first.
  uint32_t* counts = nullptr;
  uint64_t* bytes = nullptr;
  // Runs on normal return and when an exception leaves the report, for instance from the print
  // function. The struct owns both arrays, so a copy of it would free them twice.
  ~ClassTotals() {
    if (counts != nullptr) SM_free(counts);
    if (bytes != nullptr) SM_free(bytes);
  }
};

}  // namespace

// The width serves as a divisor in the scan, so it must be positive.
int OM__report_bucket_width(void) { return MACH_ask_max_alignment(); }

// Expects counts gathered with the current bucket width. Empty buckets are skipped, so a heap
// without free blocks prints the title alone.
void OM__print_free_size_distribution(void* destination, OM_print_fn_t print,
                                      const uint32_t counts[OM__FREE_SIZE_BUCKETS]) {
  const int width = OM__report_bucket_width();
  print(destination, "Free size distribution:\n");
  int on_line = 0;
  for (int b = 0; b < kBuckets; ++b) {
    if (counts[b] == 0) continue;
    // The separator goes before an entry rather than after it, so no line ends in a comma.
    if (on_line > 0) print(destination, ", ");
    if (b == kBuckets - 1)
      print(destination, "%3d...: %u", b * width, counts[b]);
    else
      print(destination, "%3d: %5u", b * width, counts[b]);
    // Eight entries fill a line. Resetting on_line here keeps the final newline from being printed
    // twice: ten used buckets give a line of eight and a line of two, and exactly eight give one
    // line with no blank line after it.
    if (++on_line == 8) {
      print(destination, "\n");
      on_line = 0;
    }
  }
  if (on_line > 0) print(destination, "\n");
}

// Passing null returns the reports to the allocator's own figures.
void OM__set_report_statistics_override(const OM_statistics_s* statistics) {
  statistics_override = statistics;
}

// Prints the plain report. With world_counts the class lines come from the world's counters and
// carry no byte totals, and no per-class tables are allocated; otherwise the scan fills the
// tables. The heap is scanned in both modes, since the array, free-block and total figures depend
// on it.
void OM__print_statistics(void* destination, OM_print_fn_t print, bool world_counts) {
  const OM_statistics_s st = allocator_figures();
  header(destination, print, st);
  print(destination, "\n      PER-CLASS STATISTICS\n\n");
  const int n_classes = OM_ask_number_of_classes();
  ClassTotals totals;
  if (!world_counts && n_classes > 0) {
    // Each pointer is stored in totals as soon as it is obtained, so the first table is still
    // freed if getting the second one throws.
    totals.counts = (uint32_t*)SM_alloc(sizeof(uint32_t) * (size_t)n_classes);
    totals.bytes = (uint64_t*)SM_alloc(sizeof(uint64_t) * (size_t)n_classes);
    std::memset(totals.counts, 0, sizeof(uint32_t) * (size_t)n_classes);
    std::memset(totals.bytes, 0, sizeof(uint64_t) * (size_t)n_classes);
  }
  Scan scan;
  scan_heap(scan, [&](const OM_object_s* o, const OM_class_s*) {
    // The tables have n_classes slots, so an id at or beyond that number would write past their
    // end. A null table means that the world's counts are in use and there is nothing to add per
    // class.
    if (totals.counts == nullptr || o->isa >= n_classes) return;
    ++totals.counts[o->isa];
    totals.bytes[o->isa] += (uint64_t)OM__sizeof_object(o);
  });
  uint64_t objects = 0, size = 0;
  if (world_counts) {
    const OM_world_s* world = OM_ask_world();
    const OM_int_vla_s* counts = world != nullptr ? world->object_counts : nullptr;
    // The smaller of the two lengths keeps the loop inside the counter array and inside the range
    // of known classes; without a world or its counters no class lines are printed.
    const int n = counts != nullptr ? std::min(counts->number_of_elements, n_classes) : 0;
    for (int c = 0; c < n; ++c)
      if (counts->values[c] > 0)
        print(destination, "%-32s: %8u\n", OM_ask_class_name(c), (unsigned)counts->values[c]);
    // The scan met every live block without allocating: its totals stand for the world's.
    objects = scan.live_objects;
    size = scan.live_bytes;
  } else {
    for (int c = 0; c < n_classes; ++c) {
      if (totals.counts == nullptr || totals.counts[c] == 0) continue;
      print(destination, "%-32s: %8u   ( total %8" PRIu64 " bytes )\n", OM_ask_class_name(c),
            totals.counts[c], totals.bytes[c]);
      // Summed from the tables, not taken from the scan, so the totals agree with the lines
      // printed above them.
      objects += totals.counts[c];
      size += totals.bytes[c];
    }
  }
  array_lines(destination, print, scan);
  print(destination, "Number of free blocks   : %u\n", scan.free_blocks);
  print(destination, "Total number of objects : %" PRIu64 "\n", objects);
  print(destination, "Total size              : %" PRIu64 "\n", size);
  mismatch_warning(destination, print, st, objects);
  OM__print_free_size_distribution(destination, print, scan.histogram);
}

void OM_print_statistics(void) { OM__print_statistics(stdout, OM__print_to_stream, false); }

void OM_custom_print_statistics(void* destination, OM_print_fn_t print) {
  OM__print_statistics(destination, print, false);
}

// Writes the report that uses the world's counts to the system log, or to standard error when
// there is no log stream.
void OM__log_brief_statistics(void) {
  FILE* log = ERROR_ask_system_log_stream();
  if (log == nullptr) log = stderr;
  try {
    OM__print_statistics(log, OM__print_to_stream, true);
  } catch (...) {
    // Flushing before the rethrow gets the part already written into the log even though the
    // report was cut short.
    std::fflush(log);
    throw;
  }
  std::fflush(log);
}

// ---- The special report ----

void OM_init_special_print_options(OM_special_print_options_s* options) {
  options->destination = stdout;
  options->print = OM__print_to_stream;
  // Zero means no sorting: rows come out in class id order, with the four string rows last.
  options->sort_by = 0;
  options->flag = false;
}

namespace {

// The element types whose referenced arrays the special report counts, in its order.
constexpr int kKinds = 5;
// The position of each mark is the index that kind_of returns, and the per-kind arrays in Row and
// AttributeEntry use the same index. A new kind needs a change to kKinds, the marks and kind_of
// together.
constexpr const char* kMarks[kKinds] = {"(S)", "(I)", "(F)", "(D)", "(P)"};

// Returns -1 for element types that the special report does not break out; count_referenced_array
// then ignores the array.
int kind_of(int type) {
  switch (type) {
    case OM_short_type: return 0;
    case OM_int_type: return 1;
    case OM_float_type: return 2;
    case OM_double_type: return 3;
    case OM_pointer_type: return 4;
    default: return -1;
  }
}

// What one attribute contributes to a row: arrays reached through it, by kind, and stub references
// made through it. An entry is valid when zeroed, which entry_for relies on.
struct AttributeEntry {
  int attribute_id;
  uint32_t stub_count;
  uint32_t counts[kKinds];
  uint64_t bytes[kKinds];
};

// One line of the special report. Rows are cleared with memset and moved about by sorting, so the
// struct must stay plain data; the entries pointer travels with its row, and Rows does the
// freeing.
struct Row {
  int class_id;
  const char* name;
  uint32_t object_count;
  uint64_t total_object_size;
  uint64_t total_object_size_in_system;
  uint32_t object_size;
  uint32_t array_counts[kKinds];
  uint64_t array_bytes[kKinds];
  // n_entries counts the entries in use, room those allocated; n_entries never exceeds room.
  int n_entries;
  int room;
  AttributeEntry* entries;
  uint32_t stub_count;
};

// The rows, their entry arrays freed whatever ends the report.
struct Rows {
  Row* rows = nullptr;
  int n = 0;
  // Reads the entries pointer of each row, so the rows must be zeroed right after allocation,
  // before anything can throw.
  ~Rows() {
    if (rows == nullptr) return;
    for (int i = 0; i < n; ++i)
      if (rows[i].entries != nullptr) SM_free(rows[i].entries);
    SM_free(rows);
  }
};

// The entry of the attribute in the row, appended when first met; the array grows when a
// referencing attribute of another class (met through a subobject) needs more room.
AttributeEntry& entry_for(Row& row, int attribute_id) {
  for (int i = 0; i < row.n_entries; ++i)
    if (row.entries[i].attribute_id == attribute_id) return row.entries[i];
  // A full table is replaced by a larger one, which moves the entries: a reference returned
  // earlier must not be used after another call for the same row.
  if (row.n_entries == row.room) {
    int n_attributes = 0;
    int* ids = nullptr;
    // Only the first allocation asks for the class's attributes, and only their number matters, so
    // the id array is freed at once.
    if (row.entries == nullptr && OM_valid_class_id(row.class_id))
      OM_ask_class_attributes(row.class_id, &n_attributes, &ids);
    if (ids != nullptr) SM_free(ids);
    // A class with 3 attributes starts with room for 4; when a fifth attribute turns up,
    // n_attributes is 0 and the doubling gives 8. The minimum of 4 covers classes that report no
    // attributes.
    const int room = std::max({n_attributes, row.room * 2, 4});
    auto* grown = (AttributeEntry*)SM_alloc(sizeof(AttributeEntry) * (size_t)room);
    // Clearing the whole block leaves the unused tail at zero, so an appended entry needs only its
    // id set.
    std::memset(grown, 0, sizeof(AttributeEntry) * (size_t)room);
    if (row.n_entries > 0) std::memcpy(grown, row.entries, sizeof(AttributeEntry) * (size_t)row.n_entries);
    if (row.entries != nullptr) SM_free(row.entries);
    row.entries = grown;
    row.room = room;
  }
  AttributeEntry& e = row.entries[row.n_entries++];
  e.attribute_id = attribute_id;
  return e;
}

struct ArrayWalk {
  Row* row;
};

// Called for each array that the traversal finds. It credits the array to the row of the object
// the walk started from, not to the array's own class.
bool count_referenced_array(OM_object_s* array, OM_object_s*, int, OM_attribute_s* deref,
                            void* data) {
  Row& row = *((ArrayWalk*)data)->row;
  const OM_class_s* klass = OM_valid_class_id(array->isa) ? OM_ask_class_of_class_id(array->isa)
                                                          : nullptr;
  const OM_attribute_s* variable = klass != nullptr ? klass->variable_attribute : nullptr;
  const int kind = variable != nullptr ? kind_of(variable->type) : -1;
  if (kind < 0) return false;
  const uint64_t bytes = (uint64_t)OM_ask_object_system_size(array);
  ++row.array_counts[kind];
  row.array_bytes[kind] += bytes;
  // Without a referencing attribute the array counts in the row but in no entry, so a row's
  // entries can add up to less than the row itself.
  if (deref != nullptr) {
    AttributeEntry& e = entry_for(row, deref->id);
    ++e.counts[kind];
    e.bytes[kind] += bytes;
  }
  return false;
}

// Class ids of zero or less match nothing, which keeps them away from OM_is_subclass.
bool is_a(const OM_object_s* o, int class_id) {
  return class_id > 0 && OM_is_subclass(o->isa, class_id);
}

// Whether the object's referenced arrays are counted for it: a top object that is not itself
// an array, a string, a stub or the tombstone.
bool counts_its_arrays(OM_object_s* o) {
  if (is_a(o, OM_vla_c) || is_a(o, OM_string_c) || is_a(o, OM_utf8_string_c)) return false;
  if (o->isa == OM_stub_c || OM_is_tombstone(o)) return false;
  if (is_a(o, OM_stub_reference_c)) return false;
  return OM_ask_top_object(o) == o;
}

void add_to(Row& row, uint64_t size, uint64_t system) {
  ++row.object_count;
  row.total_object_size += size;
  row.total_object_size_in_system += system;
  // Overwritten, not added up: the column shows the system size of the last object met, which
  // suits classes whose objects are all the same size.
  row.object_size = (uint32_t)system;
}

// The string rows stand for the class row of their class, which must add up to them.
void split_strings(Row* rows, int class_id, int shared, int unshared, const char* shared_name,
                   const char* unshared_name, const char* const checks[3]) {
  // Class ids serve as row indexes here, so this must run before the rows are sorted. If neither
  // string row has objects, the class row stays as it is.
  if (class_id <= 0 || (rows[shared].object_count == 0 && rows[unshared].object_count == 0)) return;
  Row& all = rows[class_id];
  // The scan adds each string to its class row and to exactly one of the two string rows. With 7
  // shared and 3 unshared strings the class row must therefore hold 10.
  if (MACH__checking_level >= 1) {
    if (all.object_count != rows[shared].object_count + rows[unshared].object_count)
      ERROR_assertion_failed(ERROR_line, "%s", checks[0]);
    if (all.total_object_size != rows[shared].total_object_size + rows[unshared].total_object_size)
      ERROR_assertion_failed(ERROR_line, "%s", checks[1]);
    if (all.total_object_size_in_system !=
        rows[shared].total_object_size_in_system + rows[unshared].total_object_size_in_system)
      ERROR_assertion_failed(ERROR_line, "%s", checks[2]);
  }
  // Cleared so that the strings are not counted twice in the totals. With no objects left, the row
  // is also skipped in the output unless it has attribute entries.
  all.object_count = 0;
  all.total_object_size = 0;
  all.total_object_size_in_system = 0;
  all.object_size = 0;
  rows[shared].name = shared_name;
  rows[unshared].name = unshared_name;
}

// Messages in the order count, size, system size, matching the three tests in split_strings.
const char* const kStringChecks[3] = {
    "class_stats[OM_string_c].object_count == class_stats[shared_strings].object_count + "
    "class_stats[unshared_strings].object_count",
    "class_stats[OM_string_c].total_object_size == class_stats[shared_strings].total_object_size "
    "+ class_stats[unshared_strings].total_object_size",
    "class_stats[OM_string_c].total_object_size_in_system == "
    "class_stats[shared_strings].total_object_size_in_system + "
    "class_stats[unshared_strings].total_object_size_in_system"};
const char* const kUtf8Checks[3] = {
    "class_stats[OM_utf8_string_c].object_count == class_stats[shared_utf8_strings].object_count "
    "+ class_stats[unshared_utf8_strings].object_count",
    "class_stats[OM_utf8_string_c].total_object_size == "
    "class_stats[shared_utf8_strings].total_object_size + "
    "class_stats[unshared_utf8_strings].total_object_size",
    "class_stats[OM_utf8_string_c].total_object_size_in_system == "
    "class_stats[shared_utf8_strings].total_object_size_in_system + "
    "class_stats[unshared_utf8_strings].total_object_size_in_system"};

// Names byte by byte as unsigned characters, the unnamed after the named.
bool name_before(const Row& a, const Row& b) {
  // Two unnamed rows compare as equal, which gives the sort the consistent ordering it requires,
  // and strcmp never receives null.
  if (a.name == nullptr || b.name == nullptr) return a.name != nullptr && b.name == nullptr;
  return std::strcmp(a.name, b.name) < 0;  // strcmp compares as unsigned char
}

// Names sort upwards, the figures downwards. The sorts are stable, so rows that tie keep their
// class id order. Afterwards a row's index no longer tells its class.
void sort_rows(Row* rows, int n, int sort_by) {
  switch (sort_by) {
    case 0: return;
    case 1: std::stable_sort(rows, rows + n, name_before); return;
    case 2:
      std::stable_sort(rows, rows + n,
                       [](const Row& a, const Row& b) { return a.object_count > b.object_count; });
      return;
    case 3:
      std::stable_sort(rows, rows + n, [](const Row& a, const Row& b) {
        return a.total_object_size > b.total_object_size;
      });
      return;
    case 4:
      std::stable_sort(rows, rows + n, [](const Row& a, const Row& b) {
        return a.total_object_size_in_system > b.total_object_size_in_system;
      });
      return;
    default: ERROR_internal(ERROR_line, "Unexpected sort-by value: %d", sort_by);
  }
}

// Adds in the element type itself, so array counts are summed in 32 bits and byte figures in 64.
template <class T>
T sum(const T (&values)[kKinds]) {
  T s = 0;
  for (T v : values) s += v;
  return s;
}

}  // namespace

// Prints the special report: one scan fills a table of rows, the strings are split into shared and
// unshared, the rows are sorted, and each row is printed with its attribute lines below it. Apart
// from the column headings, nothing about classes is printed until the scan has finished.
void OM_special_print_statistics(OM_special_print_options_s* options) {
  void* destination = options->destination;
  OM_print_fn_t print = options->print;
  // Refused before anything is written or allocated.
  if (options->sort_by < 0 || options->sort_by > 4)
    ERROR_internal(ERROR_line, "Unexpected sort-by value: %d", options->sort_by);
  const OM_statistics_s st = allocator_figures();
  header(destination, print, st);
  print(destination,
        "\nThe character displayed alongside each referencing top attribute between the curly "
        "braces means: \n");
  print(destination, "S: short \n");
  print(destination, "I: integer \n");
  print(destination, "F: float \n");
  print(destination, "D: double \n");
  print(destination, "P: pointer \n");
  print(destination, "\n      PER-CLASS STATISTICS\n\n");
  print(destination, "%-32s: %-8s %-12s %-11s %-12s %-24s %-11s\n", "Class name", "Count",
        "Object Size", "Total Size", "System Size", "VLAs Count (Size)      ", "Stub Count");

  const int n_classes = OM_ask_number_of_classes();
  // Four extra rows follow the class rows; with 200 classes they are rows 200 to 203.
  const int shared_strings = n_classes, unshared_strings = n_classes + 1,
            shared_utf8 = n_classes + 2, unshared_utf8 = n_classes + 3;
  Rows rows;
  rows.n = n_classes + 4;
  rows.rows = (Row*)SM_alloc(sizeof(Row) * (size_t)rows.n);
  // Zeroing leaves the names and entry pointers null, which the destructor, entry_for and the name
  // sort depend on.
  std::memset((void*)rows.rows, 0, sizeof(Row) * (size_t)rows.n);
  for (int i = 0; i < rows.n; ++i) rows.rows[i].class_id = i;
  Row* r = rows.rows;

  Scan scan;
  scan_heap(scan, [&](OM_object_s* o, const OM_class_s* klass) {
    const int c = o->isa;
    if (c < 0 || c >= n_classes) return;
    const uint64_t size = (uint64_t)OM__sizeof_object(o);
    const uint64_t system = (uint64_t)OM_ask_object_system_size(o);
    add_to(r[c], size, system);
    if (counts_its_arrays(o)) {
      ArrayWalk walk{&r[c]};
      OM__traverse_referenced_objects(o, nullptr, nullptr, 0, true, count_referenced_array, &walk);
    }
    // The reference is credited to the class of the object that holds it, while the reference
    // object itself was already counted in its own class row above.
    if (is_a(o, OM_stub_reference_c)) {
      const auto* reference = (const OM_stub_reference_s*)o;
      const OM_object_s* referencing = reference->object;
      // A missing referencing object becomes -1 and so fails the same test as a bad class id.
      const int rc = referencing != nullptr ? referencing->isa : -1;
      if (rc < 0 || rc >= n_classes || !OM_valid_class_id(rc))
        ERROR_internal(ERROR_line, "Invalid id %d for object referencing a OM_stub_reference", rc);
      ++r[rc].stub_count;
      // A reference without an attribute appears in the row's stub column only.
      if (reference->attribute != nullptr) ++entry_for(r[rc], reference->attribute->id).stub_count;
    }
    // Array objects differ in size, so no single size is shown for their class. This has to follow
    // add_to, which sets the field again for each object.
    if (variable_attribute_of(klass) != nullptr) r[c].object_size = 0;
    // A string row keeps the system size of its last string, though the class row of the
    // strings, an array class, shows none.
    if (OM_string_c > 0 && c == OM_string_c) {
      // Unsharedness is marked by a special value of the reference count, not by a flag.
      const bool unshared = ((const OM_string_s*)o)->reference_count == OM_unshared_string_count;
      add_to(r[unshared ? unshared_strings : shared_strings], size, system);
    } else if (OM_utf8_string_c > 0 && c == OM_utf8_string_c) {
      const bool unshared =
          ((const OM_utf8_string_s*)o)->reference_count == OM_unshared_string_count;
      add_to(r[unshared ? unshared_utf8 : shared_utf8], size, system);
    }
  });
  // Rows without objects keep a null name. The names must be set before the string rows get theirs
  // and before sorting, because this loop still finds a class by its index.
  for (int c = 0; c < n_classes; ++c)
    if (r[c].object_count > 0) r[c].name = OM_ask_class_name(c);
  split_strings(r, OM_string_c, shared_strings, unshared_strings, "OM_string (shared)",
                "OM_string (unshared)", kStringChecks);
  split_strings(r, OM_utf8_string_c, shared_utf8, unshared_utf8, "OM_utf8_string (shared)",
                "OM_utf8_string (unshared)", kUtf8Checks);
  sort_rows(r, rows.n, options->sort_by);

  uint64_t objects = 0, size = 0, system = 0, stubs = 0;
  for (int i = 0; i < rows.n; ++i) {
    const Row& row = r[i];
    if (row.object_count == 0 && row.n_entries == 0) continue;
    // Large enough for any value: 20 digits, two parentheses and the terminator make 23
    // characters.
    char bytes_text[32];
    STR_snprintf(bytes_text, sizeof bytes_text, "(%" PRIu64 ")", sum(row.array_bytes));
    print(destination, "%-32s: %-8u %-12u %-11" PRIu64 " %-12" PRIu64 " %-11u%-13s %-11u\n",
          row.name != nullptr ? row.name : "", row.object_count, row.object_size,
          row.total_object_size, row.total_object_size_in_system, sum(row.array_counts),
          bytes_text, row.stub_count);
    objects += row.object_count;
    size += row.total_object_size;
    system += row.total_object_size_in_system;
    for (int k = 0; k < row.n_entries; ++k) {
      const AttributeEntry& e = row.entries[k];
      // Longer names are cut to 25 characters, the width the attribute lines reserve for them.
      char name[26];
      STR_snprintf(name, sizeof name, "%s", OM_ask_attribute_name(e.attribute_id));
      auto line = [&](const char* mark, uint32_t count, uint64_t bytes) {
        // The padded parts come to 2 + 1 + 25 + 1 + 3 = 32 characters, exactly the first column,
        // and the terminator still fits.
        char left[34];
        STR_snprintf(left, sizeof left, "%-2s %-25s %-3s", "", name, mark);
        char text[32];
        STR_snprintf(text, sizeof text, "(%" PRIu64 ")", bytes);
        print(destination, "%-32s: %-46s %-11u%-13s %-11u\n", left, "", count, text, e.stub_count);
      };
      bool any = false;
      for (int kind = 0; kind < kKinds; ++kind) {
        if (e.counts[kind] == 0) continue;
        any = true;
        line(kMarks[kind], e.counts[kind], e.bytes[kind]);
      }
      // An attribute with stub references but no counted arrays still gets one line, with a blank
      // mark and zero figures.
      if (!any && e.stub_count > 0) line("   ", 0, 0);
      // Added once per entry, because the lines repeat the figure for each kind: an attribute with
      // int and double arrays and 4 stub references shows 4 twice but adds only 4.
      stubs += e.stub_count;
    }
  }
  array_lines(destination, print, scan);
  print(destination, "Number of free blocks   :     %u\n", scan.free_blocks);
  print(destination, "Total number of objects :     %" PRIu64 "\n", objects);
  print(destination, "Total size              :     %" PRIu64 "\n", size);
  print(destination, "Total size in system    :     %" PRIu64 "\n", system);
  print(destination, "Total stub objects      :     %" PRIu64 "\n", stubs);
  mismatch_warning(destination, print, st, objects);
  OM__print_free_size_distribution(destination, print, scan.histogram);
}
