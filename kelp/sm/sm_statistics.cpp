// The storage manager's statistics: counters of the areas, histograms of block sizes over the
// block walk, the top allocation sites from resource tracking, and the reports built on them.

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/rsrctrk/rsrctrk.h"
#include "kelp/sm/sm_private.h"

namespace {

// Bounds the distinct site texts kept for one area. Once 200 are known, a block from a new site is
// left out of the result, while blocks of the recorded sites go on being counted.
constexpr int max_sites_per_area = 200;
constexpr int report_frames = 200;

// Lower limits of the fine buckets in steps of 4: bucket 0 holds sizes 0 to 3, bucket 25 holds 100
// to 103, and the last one is open and starts at 252. Each call writes the same values again.
const int* fine_limits() {
  static int limits[64];
  for (int i = 0; i < 64; ++i) limits[i] = 4 * i;
  return limits;
}
constexpr int fine_count = 64;

// Lower limits 0, 4, 8, 16 and so on, doubling up to 1 << 28 in the last, open bucket. The shift
// is i + 1 so that the first bucket spans 0 to 3 and the second 4 to 7.
const int* coarse_limits() {
  static int limits[28];
  limits[0] = 0;
  for (int i = 1; i < 28; ++i) limits[i] = 1 << (i + 1);
  return limits;
}
constexpr int coarse_count = 28;

// Adds to what is already in s, so the caller clears s first. The peaks are summed as well: two
// areas that peaked at 100 and 50 bytes at different moments give 150, which may be more than was
// ever in use at once.
void add_area(SM_statistics_s* s, const SM__area_s& a) {
  // A pool without counters contributes zero to the BSM figures; the area's own counters are still
  // added.
  const BSM_pool_statistics* p = BSM__pool_counters(a.pool);
  const uint64_t from_bsm = p != nullptr ? p->n_bytes : 0;
  const uint64_t max_from_bsm = p != nullptr ? p->max_n_bytes : 0;
  if (a.id == SM_transient_area) {
    s->transient_bytes_in_use += a.requested;
    s->transient_bytes_with_overhead += a.block_bytes;
    s->transient_bytes_from_BSM += from_bsm;
    s->transient_allocs += a.allocs;
    s->transient_frees += a.frees;
    s->transient_max_bytes_in_use += a.max_requested;
    s->transient_max_bytes_from_BSM += max_from_bsm;
  } else {
    s->persistent_bytes_in_use += a.requested;
    s->persistent_bytes_with_overhead += a.block_bytes;
    s->persistent_bytes_from_BSM += from_bsm;
    s->persistent_allocs += a.allocs;
    s->persistent_frees += a.frees;
    s->persistent_max_bytes_in_use += a.max_requested;
    s->persistent_max_bytes_from_BSM += max_from_bsm;
  }
}

// Whether the type selects the area; the type was checked before.
bool selects(SM_type_t type, int area) {
  // The two comparisons must agree: the transient type takes just the transient area, and the
  // persistent type takes every other area.
  return type == SM_type_all || (type == SM_type_transient) == (area == SM_transient_area);
}

bool type_ok(SM_type_t type) {
  if (type == SM_type_persistent || type == SM_type_transient || type == SM_type_all) return true;
  SM__report(SM_err_bad_type, nullptr, int(type));
  return false;
}

// The caller's length of an allocated block, the size word of a free one.
SM__UNSEEN uint64_t block_size_of(const char* p, int area) {
  int32_t sw;
  std::memcpy(&sw, p - 4, sizeof sw);
  // A size word that is not negative belongs to a free block and is 8 less than the full block
  // size.
  if (sw >= 0) return uint64_t(sw);
  const SM__area_s* a = SM__ask_area_record(area);
  // Negating as unsigned is defined for every 32-bit value, even the smallest negative one. In
  // area 0 with 8-byte pointers, a request of 100 bytes is stored as -116; this gives 116, and
  // taking off the 16 link bytes gives 100 again.
  const uint64_t n = uint64_t(0u - uint32_t(sw));
  return n - uint64_t(a != nullptr ? a->link_bytes : 0);
}

// Uses up a walk that SM__walk_start has already accepted. The largest size covers every block
// visited, including those below the first limit and those seen when the caller wants no buckets;
// it is 0 when nothing matched.
void histogram(SM__walk_s& w, int n, const int* limits, uint64_t* counts, uint64_t* max) {
  uint64_t largest = 0;
  for (void* v = SM__walk_next(&w); v != nullptr; v = SM__walk_next(&w)) {
    const uint64_t size = block_size_of(static_cast<const char*>(v), w.current_area);
    if (size > largest) largest = size;
    // Besides skipping sizes below the first bucket, this guarantees the search below that bucket
    // 0 exists and that its limit is not above the size.
    if (n <= 0 || limits == nullptr || size < uint64_t(limits[0])) continue;
    // The last bucket whose limit is not above the size.
    int lo = 0, hi = n - 1;
    // Binary search over limits that must ascend. For size 100 in the fine table the range narrows
    // from 0..63 to 0..31, 16..31, 24..31, 24..27, 24..25 and ends at bucket 25.
    while (lo < hi) {
      // Rounds up, because lo = mid must make progress: with lo 0 and hi 1, rounding down would
      // choose 0 again and never end.
      const int mid = lo + (hi - lo + 1) / 2;
      if (uint64_t(limits[mid]) <= size)
        lo = mid;
      else
        hi = mid - 1;
    }
    if (counts != nullptr) ++counts[lo];
  }
  if (max != nullptr) *max = largest;
}

// Runs before any argument is checked, so a refused query leaves zero counts and a maximum of
// UINT64_MAX. A completed walk overwrites the maximum, which lets print_histogram tell the two
// apart.
void clear_histogram(int n, uint64_t* counts, uint64_t* max) {
  if (counts != nullptr)
    for (int i = 0; i < n; ++i) counts[i] = 0;
  if (max != nullptr) *max = UINT64_MAX;
}

/* ---- top allocators ---- */

struct site_record {
  int n_blocks;
  // Held at INT_MAX when the sum would go beyond it.
  int n_bytes;
  // Owned by the record until hand_out passes it to a frame or frees it.
  char* site;
};

struct site_gathering {
  RSRCTRK_pool_struct_s* pool;
  std::vector<site_record>* records;
  // Holds positions rather than pointers, since the shared vector may move its records when it
  // grows. The index starts empty for each area, so one site used in two areas yields two records.
  std::unordered_map<std::string, size_t> index;  // site text -> record of this area
};

// Called back for each live resource of a tracking pool, with the site_gathering as data. It owns
// the text it receives: the text is either stored in a new record or freed before returning.
void gather_resource(RSRCTRK_pool_struct_s* pool, const void* address, void* data) {
  auto* g = static_cast<site_gathering*>(data);
  char* text = nullptr;
  RSRCTRK_ask_creation_site(pool, address, &text);
  if (text == nullptr) return;
  const int length = SM_length(address);
  auto it = g->index.find(text);
  if (it != g->index.end()) {
    site_record& r = (*g->records)[it->second];
    ++r.n_blocks;
    // Compares against the room left instead of adding first, so the int sum cannot overflow.
    r.n_bytes = length > INT_MAX - r.n_bytes ? INT_MAX : r.n_bytes + length;
    // The record already keeps the text from the first block of this site, so this copy is
    // surplus.
    SM_free(text);
    return;
  }
  // Counts the sites of this area through the index; records may also hold those of areas gathered
  // earlier.
  if (int(g->index.size()) >= max_sites_per_area) {
    SM_free(text);
    return;
  }
  // The position is read before the push below, so it is the one the new record will get. The key
  // is a string of its own and does not depend on the lifetime of text.
  g->index.emplace(text, g->records->size());
  g->records->push_back({1, length, text});
}

void gather_area(int area, std::vector<site_record>& records) {
  const SM__area_s* a = SM__ask_area_record(area);
  // An area without a tracking pool adds no records.
  if (a == nullptr || a->tracking == nullptr) return;
  site_gathering g{a->tracking, &records, {}};
  RSRCTRK_for_all_live_resources(a->tracking, gather_resource, &g);
}

// Takes over every site text in records: the first n go to the frames, whose holder must free
// them, and the rest are freed here. Frames past the last record are not written and keep their
// cleared state.
void hand_out(std::vector<site_record>& records, int n, SM_track_frame_s* frames) {
  // Most bytes first, then most blocks; the text decides the remaining ties, so the order does not
  // depend on how the resources were visited.
  std::sort(records.begin(), records.end(), [](const site_record& x, const site_record& y) {
    if (x.n_bytes != y.n_bytes) return x.n_bytes > y.n_bytes;
    if (x.n_blocks != y.n_blocks) return x.n_blocks > y.n_blocks;
    return std::strcmp(x.site, y.site) > 0;
  });
  // Callers pass n as 0 when they have no frames. Then nothing is given, frames is never touched
  // and all texts are freed.
  const size_t given = std::min(records.size(), size_t(n > 0 ? n : 0));
  for (size_t i = 0; i < records.size(); ++i) {
    if (i < given)
      frames[i] = SM_track_frame_s{records[i].n_blocks, records[i].n_bytes, records[i].site};
    else
      SM_free(records[i].site);
  }
}

void clear_frames(int n, SM_track_frame_s* frames) {
  if (frames == nullptr) return;
  for (int i = 0; i < n; ++i) frames[i] = SM_track_frame_s{0, 0, nullptr};
}

/* ---- output ---- */

enum class Target { screen_and_log, log_only };

void out(Target target, const char* format, ...) __attribute__((format(printf, 2, 3)));
void out(Target target, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass consumes its argument list, so it works on a copy and leaves args for the
  // real formatting.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error gives a negative length and is treated as empty text.
  std::string text(size_t(needed > 0 ? needed : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  if (target == Target::screen_and_log) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
  // Passed as an argument, not as the format, so percent signs in a site text are printed as they
  // are.
  ERROR_lprintf("%s", text.c_str());
}

// Each newline-terminated line of a site, indented; every text is freed.
void print_frames(Target target, SM_track_frame_s* frames, int n) {
  // Set at the first frame of zero bytes. Printing stops there, but the loop runs on so that the
  // remaining texts are released too.
  bool ended = false;
  for (int i = 0; i < n; ++i) {
    char* site = frames[i].site;
    // Cleared because the text is freed below and the caller's array must not keep a dangling
    // pointer.
    frames[i].site = nullptr;
    if (frames[i].n_bytes == 0) ended = true;
    if (!ended && site != nullptr) {
      const char* line = site;
      for (const char* c = site; *c != '\0'; ++c) {
        if (*c == '\n') {
          out(target, "    %.*s\n", int(c - line), line);
          line = c + 1;
        }
      }
      out(target, " %d blocks (%d bytes)\n\n", frames[i].n_blocks, frames[i].n_bytes);
    }
    SM_free(site);
  }
}

// Consumes the frames: print_frames frees their texts, so the caller must not use or free them
// afterwards.
void top_allocators_report(Target target, SM_track_frame_s* frames, int n) {
  out(target, "\n");
  out(target, "****************************\n");
  out(target, "* Reporting top allocators *\n");
  out(target, "****************************\n");
  out(target, "\n");
  print_frames(target, frames, n);
  out(target, "\n");
  out(target, "****************************\n");
  out(target, "* End top allocators report*\n");
  out(target, "****************************\n");
  out(target, "\n");
}

void print_histogram(FILE* file, BSM_print_fn_t print, const char* name, SM_state_t state,
                     bool fine, int area, SM_type_t type) {
  const int* limits = fine ? fine_limits() : coarse_limits();
  const int count = fine ? fine_count : coarse_count;
  // Sized for the larger table, so it also serves the 28 coarse buckets. The query clears the
  // entries in use before anything can fail.
  uint64_t counts[fine_count];
  uint64_t max = 0;
  if (area == SM_any_area)
    SM_ask_current_usage(count, limits, counts, &max, type, state);
  else
    SM_ask_area_current_usage(area, count, limits, counts, &max, state);
  // The query was refused and has already been reported, so nothing is printed.
  if (max == UINT64_MAX) return;
  print(file, "%s %s memory\n", name, state == SM_state_allocated ? "in use" : "free");
  int i = 0;
  // Prints the buckets that end at or below the largest size; the line after the loop closes with
  // that size itself. With fine limits and a maximum of 10 the ranges are 0-3, 4-7 and 8-10.
  for (; i < count - 1 && uint64_t(limits[i + 1]) - 1 <= max; ++i) {
    print(file, "%7d-%7d: %4" PRIu64 " ", limits[i], limits[i + 1] - 1, counts[i]);
    if ((i + 1) % 4 == 0) print(file, "\n");
  }
  print(file, "%7d-%7" PRIu64 ": %4" PRIu64 "\n\n", limits[i], max, counts[i]);
}

void print_half(FILE* file, BSM_print_fn_t print, const SM_statistics_s& s, bool persistent,
                bool with_max_in_use) {
  const char* half = persistent ? "persistent" : "transient";
  // The order must match labels below, and the peak in use must stay first, because leaving it out
  // means starting at index 1.
  const uint64_t values[7] = {
      persistent ? s.persistent_max_bytes_in_use : s.transient_max_bytes_in_use,
      persistent ? s.persistent_bytes_in_use : s.transient_bytes_in_use,
      persistent ? s.persistent_bytes_with_overhead : s.transient_bytes_with_overhead,
      persistent ? s.persistent_max_bytes_from_BSM : s.transient_max_bytes_from_BSM,
      persistent ? s.persistent_bytes_from_BSM : s.transient_bytes_from_BSM,
      persistent ? s.persistent_allocs : s.transient_allocs,
      persistent ? s.persistent_frees : s.transient_frees};
  static const char* const labels[7] = {"max bytes in use",
                                        "bytes in use",
                                        "bytes with overhead",
                                        "max bytes from BSM",
                                        "bytes from BSM",
                                        "allocs",
                                        "frees"};
  for (int i = with_max_in_use ? 0 : 1; i < 7; ++i)
    print(file, "# %s %s %" PRIu64 "\n", half, labels[i], values[i]);
}

}  // namespace

extern "C" {

/* ---- queries ---- */

void SM_ask_statistics(SM_statistics_s* statistics) {
  if (statistics == nullptr) return;
  // Needed because add_area accumulates into the structure.
  std::memset(statistics, 0, sizeof *statistics);
  for (int area = SM_next_area(-2); area >= 0; area = SM_next_area(area))
    add_area(statistics, *SM__ask_area_record(area));
}

void SM_ask_area_statistics(int area, SM_statistics_s* statistics) {
  // Cleared before the area is checked, so a bad area leaves zeros and not old figures. The bad
  // area is reported even when no structure is given.
  if (statistics != nullptr) std::memset(statistics, 0, sizeof *statistics);
  const SM__area_s* a = SM__ask_area_record(area);
  if (a == nullptr) {
    SM__report(SM_err_bad_area, nullptr, area);
    return;
  }
  if (statistics != nullptr) add_area(statistics, *a);
}

void SM_ask_current_usage(int n, const int* limits, uint64_t* counts, uint64_t* max, SM_type_t type,
                          SM_state_t state) {
  clear_histogram(n, counts, max);
  SM__walk_s w;
  // A non-zero answer means that the walk has already reported the bad type or state.
  if (SM__walk_start(&w, SM_any_area, type, state) != 0) return;
  histogram(w, n, limits, counts, max);
}

void SM_ask_area_current_usage(int area, int n, const int* limits, uint64_t* counts, uint64_t* max,
                               SM_state_t state) {
  clear_histogram(n, counts, max);
  // Checked here because the walk's start answers only for a bad type or state.
  if (SM__ask_area_record(area) == nullptr) {
    SM__report(SM_err_bad_area, nullptr, area);
    return;
  }
  SM__walk_s w;
  if (SM__walk_start(&w, area, SM_type_all, state) != 0) return;
  histogram(w, n, limits, counts, max);
}

// Each site text placed in frames belongs to the caller, who releases it with SM_free. Unused
// frames hold zeros and a null site, and a bad type leaves all of them so.
void SM_ask_top_allocators(int n, SM_track_frame_s* frames, SM_type_t type) {
  clear_frames(n, frames);
  if (!type_ok(type)) return;
  std::vector<site_record> records;
  for (int area = SM_next_area(-2); area >= 0; area = SM_next_area(area))
    if (selects(type, area)) gather_area(area, records);
  hand_out(records, frames != nullptr ? n : 0, frames);
}

void SM_ask_top_allocators_in_area(int n, SM_track_frame_s* frames, int area) {
  clear_frames(n, frames);
  if (SM__ask_area_record(area) == nullptr) {
    SM__report(SM_err_bad_area, nullptr, area);
    return;
  }
  std::vector<site_record> records;
  gather_area(area, records);
  hand_out(records, frames != nullptr ? n : 0, frames);
}

// Empties only the tracking pools of the selected areas; the counters that SM_ask_statistics sums
// are not changed here.
void SM_zero_allocators(SM_type_t type) {
  if (!type_ok(type)) return;
  for (int area = SM_next_area(-2); area >= 0; area = SM_next_area(area)) {
    const SM__area_s* a = SM__ask_area_record(area);
    if (selects(type, area) && a->tracking != nullptr) RSRCTRK_empty_pool(a->tracking);
  }
}

void SM_zero_area_allocators(int area) {
  const SM__area_s* a = SM__ask_area_record(area);
  if (a == nullptr) {
    SM__report(SM_err_bad_area, nullptr, area);
    return;
  }
  if (a->tracking != nullptr) RSRCTRK_empty_pool(a->tracking);
}

/* ---- reports ---- */

void SM__custom_print_statistics_part(FILE* file, BSM_print_fn_t print) {
  if (print == nullptr) return;
  print(file, "Storage manager statistics\n");
  print(file, "==========================\n");
  SM_statistics_s s;
  SM_ask_statistics(&s);
  print_half(file, print, s, true, true);
  print_half(file, print, s, false, true);
  for (int area = SM_next_area(-2); area >= 0; area = SM_next_area(area)) {
    const char* name = BSM_ask_pool_name(SM__ask_area_record(area)->pool);
    print(file, "Area %d %s\n", area,
          name != nullptr && name[0] != '\0' ? name : "** Unknown name **");
    print(file, "======================\n");
    SM_statistics_s as;
    SM_ask_area_statistics(area, &as);
    // add_area fills just one half for an area, so a non-zero count here shows that the persistent
    // half holds its figures.
    if (as.persistent_allocs != 0)
      print_half(file, print, as, true, false);
    else
      print_half(file, print, as, false, true);
  }
}

// Each histogram starts a block walk of its own, so a full report walks the blocks eight times:
// two types, two states, fine and coarse.
void SM_custom_print_statistics(FILE* file, BSM_print_fn_t print) {
  if (print == nullptr) return;
  SM__custom_print_statistics_part(file, print);
  for (SM_type_t type : {SM_type_persistent, SM_type_transient}) {
    const char* name = type == SM_type_persistent ? "Persistent" : "Transient";
    for (SM_state_t state : {SM_state_allocated, SM_state_free}) {
      print_histogram(file, print, name, state, true, SM_any_area, type);
      print_histogram(file, print, name, state, false, SM_any_area, type);
    }
  }
}

void SM_print_statistics(void) { SM_custom_print_statistics(stdout, std::fprintf); }

void SM_custom_print_area_statistics(FILE* file, BSM_print_fn_t print, int area) {
  if (print == nullptr) return;
  const SM__area_s* a = SM__ask_area_record(area);
  if (a == nullptr) {
    SM__report(SM_err_bad_area, nullptr, area);
    return;
  }
  const char* pool_name = BSM_ask_pool_name(a->pool);
  // A copy, so the heading does not depend on the pool's own string while the print callbacks run;
  // a missing name becomes empty.
  const std::string name = pool_name != nullptr ? pool_name : "";
  for (SM_state_t state : {SM_state_allocated, SM_state_free}) {
    print_histogram(file, print, name.c_str(), state, true, area, SM_type_all);
    print_histogram(file, print, name.c_str(), state, false, area, SM_type_all);
  }
}

void SM_print_terse_statistics(void) {
  SM_statistics_s s;
  SM_ask_statistics(&s);
  // The casts make the arguments match %lu whatever type uint64_t is on the platform.
  out(Target::screen_and_log, "Storage manager, bytes in use: %lu persistent %lu transient\n",
      static_cast<unsigned long>(s.persistent_bytes_in_use),
      static_cast<unsigned long>(s.transient_bytes_in_use));
}

// After a bad type the frames are all empty, so only the banner lines appear.
void SM_print_top_allocators(SM_type_t type) {
  SM_track_frame_s frames[report_frames];
  SM_ask_top_allocators(report_frames, frames, type);
  top_allocators_report(Target::screen_and_log, frames, report_frames);
}

void SM_lprint_top_allocators(SM_type_t type) {
  SM_track_frame_s frames[report_frames];
  SM_ask_top_allocators(report_frames, frames, type);
  top_allocators_report(Target::log_only, frames, report_frames);
}

void SM_print_top_allocators_in_area(int area) {
  SM_track_frame_s frames[report_frames];
  SM_ask_top_allocators_in_area(report_frames, frames, area);
  top_allocators_report(Target::screen_and_log, frames, report_frames);
}

void SM_lprint_top_allocators_in_area(int area) {
  SM_track_frame_s frames[report_frames];
  SM_ask_top_allocators_in_area(report_frames, frames, area);
  top_allocators_report(Target::log_only, frames, report_frames);
}

void SM_print_top_transient_users(int n) {
  const Target t = Target::screen_and_log;
  SM_statistics_s s;
  SM_ask_statistics(&s);
  out(t, "\n");
  out(t, "*******************************************\n");
  out(t, "* Reporting top users of Transient Memory\n");
  out(t, "* (These are often memory leaks!!)\n");
  out(t, "* Total transient bytes in use: %lu \n",
      static_cast<unsigned long>(s.transient_bytes_in_use));
  out(t, "*******************************************\n");
  out(t, "\n");
  // Keeps the count within the array: 500 becomes 200 and -3 becomes 0, which prints the banners
  // and the total without any sites.
  const int count = std::clamp(n, 0, report_frames);
  SM_track_frame_s frames[report_frames];
  SM_ask_top_allocators(count, frames, SM_type_transient);
  print_frames(t, frames, count);
  out(t, "***************************************\n");
  out(t, "* End top transient allocators report\n");
  out(t, "***************************************\n");
  out(t, "\n");
}

}  // extern "C"
