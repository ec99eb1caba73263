// The XML part description: a part's reference sets and their generated solid and facetted
// forms as representations, parts and their components loaded into one storage area, the
// instances of each assembly and the occurrence tree of the top one.
#include "zriop/zriop_xml_builder.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/hashtable/hashtable.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/sets/om_tag_set.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"
#include "zriop/zriop_assembly.h"
#include "zriop/zriop_bodystream.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_part_schema.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_qb.h"

namespace {

// The index that stands for no colour: find_xml_color returns null for it without a note, and
// add_occurrence_overrides leaves an item with it uncoloured.
constexpr short kNoColor = 32767;
constexpr int kFaceClass = QB_CLASS_face;

// A colour table of one representation: the entry arrays are persistent and go with it.
class ColorTable {
 public:
  // The table is scratch storage from SM_alloc, while the colour records it points to are
  // allocated in the area by find_xml_color, so the records outlive the table that goes with this
  // object.
  ColorTable() : table_(static_cast<HASHTABLE_t*>(SM_alloc(sizeof(HASHTABLE_t)))) {
    HASHTABLE_new(table_, 1, 0);
  }
  ~ColorTable() {
    HASHTABLE_delete(table_);
    SM_free(table_);
  }
  ColorTable(const ColorTable&) = delete;
  ColorTable& operator=(const ColorTable&) = delete;
  HASHTABLE_t* get() { return table_; }

  // Its values into the representation, in the area.
  void give_to(ZRIOP_xml_rep_s* rep, int area) {
    // Copies the record pointers, not the records, so it has to run before the destructor deletes
    // the table. An empty table leaves a zero count and a null array; otherwise the loop stops at
    // the end of the values or at the array's size, whichever comes first.
    rep->n_colors = HASHTABLE_size(table_);
    rep->colors = nullptr;
    if (rep->n_colors == 0) return;
    rep->colors = static_cast<ZRIOP_color_s**>(
        SM_calloc_in_area(area, (size_t)rep->n_colors, sizeof(ZRIOP_color_s*)));
    int i = 0;
    for (void* v = HASHTABLE_first_val(table_); v != nullptr && i < rep->n_colors;
         v = HASHTABLE_next_val(table_))
      rep->colors[i++] = static_cast<ZRIOP_color_s*>(v);
  }

 private:
  HASHTABLE_t* table_;
};

// Both tests are needed: a record with the solid flag can also describe a face, which
// fill_xml_item treats as a kernel item but which is no body of a reference set.
bool is_solid_body(const ZRIOP_solid_info_s& r) {
  return (r.status & ZRIOP_SOLID_FLAG) != 0 && r.type == QB_CLASS_body;
}

// A group record of the description's own, zeroed and named.
ZRIOP_group_s* new_set(int area, const char* name, bool named) {
  // Zeroed storage matters here: the counts and index arrays start empty, and a null
  // next_alternative means that the set is not yet in a ring.
  auto* g = static_cast<ZRIOP_group_s*>(SM_calloc_in_area(area, 1, sizeof(ZRIOP_group_s)));
  g->name = SM_string_copy_in_area(area, name);
  g->layer = -1;
  g->is_named = named;
  return g;
}

// An empty vector gives null rather than an empty block; same() accepts that, since it does not
// touch the pointer when the count is zero.
int* copy_ints(int area, const std::vector<int>& v) {
  if (v.empty()) return nullptr;
  auto* out = static_cast<int*>(SM_alloc_in_area(area, v.size() * sizeof(int)));
  std::memcpy(out, v.data(), v.size() * sizeof(int));
  return out;
}

// The comparison depends on order: {1,2} and {2,1} differ. That is why add_reference_set sorts a
// list before looking for its equal and why extended() sorts what it has grown.
bool same(const int* a, int n, const std::vector<int>& b) {
  return n == (int)b.size() && (n == 0 || std::equal(a, a + n, b.begin()));
}

// A set of the list with no facets (bodies) and exactly these body (facet) record indices.
ZRIOP_group_s* find_equal(const ZRIOP_xml_set_list_s* list, bool bodies,
                          const std::vector<int>& v) {
  // The first match wins, named or generated; the caller looks at is_named to decide what a match
  // means.
  for (int i = 0; i < list->n; ++i) {
    ZRIOP_group_s* g = list->sets[i];
    if (bodies ? g->n_facets == 0 && same(g->solid_info_indices, g->n_bodies, v)
               : g->n_bodies == 0 && same(g->facet_info_indices, g->n_facets, v))
      return g;
  }
  return nullptr;
}

// Room doubles when full, starting from 2. The reallocation can move the array, so callers hold
// the sets themselves and not pointers into list->sets.
void append(ZRIOP_xml_set_list_s* list, ZRIOP_group_s* set, int area) {
  if (list->n == list->capacity) {
    const int capacity = list->capacity == 0 ? 2 : list->capacity * 2;
    list->sets = static_cast<ZRIOP_group_s**>(
        SM_realloc_in_area(area, list->sets, (size_t)capacity * sizeof(ZRIOP_group_s*)));
    list->capacity = capacity;
  }
  list->sets[list->n++] = set;
}

// A null link reads as a link to the set itself, so join_rings needs no special case for a set
// that has not been joined yet.
ZRIOP_group_s* ring_next(ZRIOP_group_s* g) {
  return g->next_alternative != nullptr ? static_cast<ZRIOP_group_s*>(g->next_alternative) : g;
}

// Joins the rings of a and b into one; a set outside any ring is a ring of its own.
void join_rings(ZRIOP_group_s* a, ZRIOP_group_s* b) {
  // Walks a's whole ring first, because swapping the successors of two sets already in one ring
  // would split it in two instead of joining it.
  for (ZRIOP_group_s* g = ring_next(a);; g = ring_next(g)) {
    if (g == b) return;
    if (g == a) break;
  }
  // Exchanging the two successors splices the rings. With a -> x -> a and b alone, after_a is x
  // and after_b is b, which gives a -> b -> x -> a.
  ZRIOP_group_s* after_a = ring_next(a);
  ZRIOP_group_s* after_b = ring_next(b);
  a->next_alternative = after_b;
  b->next_alternative = after_a;
}

// The indices with those of more appended that it lacks, sorted when it grew.
std::vector<int> extended(const int* first, int n_first, const int* more, int n_more) {
  // Extending {1,4} with {4,2} adds only the 2 and gives {1,2,4}. When nothing is added the first
  // list keeps its order, so a caller that needs a sorted result must pass a sorted list.
  std::vector<int> v(first, first + n_first);
  const size_t before = v.size();
  for (int i = 0; i < n_more; ++i)
    if (std::find(v.begin(), v.end(), more[i]) == v.end()) v.push_back(more[i]);
  if (v.size() != before) std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

extern "C" {

// Components use the top's area too, so all their strings, records and representations go in one
// release with the top. xp->top must be set before anything is allocated for xp.
int ZRIOP__xml_area(const ZRIOP_xml_part_s* xp) { return *xp->top->area; }

// One record is made per index and table, so items of the same colour in a representation share a
// pointer. The index is checked against the colours of xp->part, so the xp passed decides whose
// colour table counts: fill_xml_rep passes the top, even for a component's items.
ZRIOP_color_s* find_xml_color(int index, HASHTABLE_t* table, ZRIOP_xml_part_s* xp) {
  if (index == kNoColor) return nullptr;
  const uint32_t key = (uint32_t)index;
  // A hit needs no range check, as an index enters the table only after passing the one below.
  if (void* found = HASHTABLE_elt(table, &key)) return static_cast<ZRIOP_color_s*>(found);
  const ZRIOP_part_s* part = xp->part;
  if (part == nullptr || index < 0 || index >= part->n_colors || part->colors == nullptr) {
    ERROR_note(ERROR_line, "Colour %d is outside the colour table (%d colours) of part %s", index,
               part != nullptr ? part->n_colors : 0, xp->filename != nullptr ? xp->filename : "");
    return nullptr;
  }
  auto* c =
      static_cast<ZRIOP_color_s*>(SM_alloc_in_area(ZRIOP__xml_area(xp), sizeof(ZRIOP_color_s)));
  *c = part->colors[index];
  HASHTABLE_set_elt(table, &key, c);
  return c;
}

// Body 12 gets the key "B12"; facets of partition 3 with sub-file id 7 get "F3-7".
// ZRIOP_open_xt_stream_from_key later accepts the B form. The item must come in zeroed, since the
// facet branch leaves is_face and entity alone and the colour is left to the caller.
void fill_xml_item(ZRIOP_xml_item_s* item, ZRIOP_xml_part_s* owner,
                   const ZRIOP_solid_info_s* info) {
  item->owner = owner;
  if ((info->status & (ZRIOP_SOLID_FLAG | ZRIOP_PARTITION_FLAG)) != 0) {
    STR_snprintf(item->key, sizeof item->key, "B%d", info->body);
    item->is_kernel_body = 1;
    item->is_face = info->type == kFaceClass ? 1 : 0;
    item->entity = item->is_face ? info->entity : 0;
  } else {
    STR_snprintf(item->key, sizeof item->key, "F%d-%u", info->facet_partition,
                 info->facet_sub_file_id);
    item->is_kernel_body = 0;
  }
}

// Turns the record indices of one set into items with keys, owners and colours. The representation
// must be zeroed beforehand, because the face count and face array are grown from whatever they
// hold. The part's records must still be loaded, while the result refers only to storage in the
// area.
void fill_xml_rep(ZRIOP_xml_part_s* xp, ZRIOP_group_s* set, ZRIOP_xml_rep_s* rep) {
  const int area = ZRIOP__xml_area(xp);
  ZRIOP_part_s* part = xp->part;
  // Colours are looked up in the top's table, so the top's part has to be open while a component's
  // representations are filled.
  ZRIOP_xml_part_s* top = xp->top;
  rep->name = SM_string_copy_in_area(area, set->name);
  ColorTable colors;
  auto items = [&](int n) {
    return n > 0 ? static_cast<ZRIOP_xml_item_s*>(
                       SM_calloc_in_area(area, (size_t)n, sizeof(ZRIOP_xml_item_s)))
                 : nullptr;
  };
  rep->n_bodies = set->n_bodies;
  rep->bodies = items(set->n_bodies);
  int face_room = 0;
  for (int i = 0; i < set->n_bodies; ++i) {
    const ZRIOP_solid_info_s& r = part->solid_info[set->solid_info_indices[i]];
    // These tests run only at a raised checking level; otherwise the records are taken as the set
    // lists them.
    if (MACH__checking_level > 0) {
      if ((r.status & ZRIOP_SOLID_FLAG) == 0)
        ERROR_assertion_failed(ERROR_line, "(solid_info->status & ZRIOP_SOLID_FLAG) != 0");
      if (r.type != QB_CLASS_body)
        ERROR_assertion_failed(ERROR_line, "solid_info->type == QB_CLASS_body");
    }
    fill_xml_item(&rep->bodies[i], xp, &r);
    rep->bodies[i].color = find_xml_color(r.color, colors.get(), top);
    for (int k = 0; k < r.n_face_colors; ++k) {
      // Faces of all the set's bodies go into one array, whose final size is not known beforehand.
      // A first body with 6 coloured faces makes room for 6, and the next coloured face raises it
      // to 12.
      if (rep->n_faces == face_room) {
        face_room = face_room == 0 ? std::max(4, r.n_face_colors) : face_room * 2;
        rep->faces = static_cast<ZRIOP_xml_item_s*>(
            SM_realloc_in_area(area, rep->faces, (size_t)face_room * sizeof(ZRIOP_xml_item_s)));
      }
      // Face indices point into the same solid_info array as the bodies.
      const ZRIOP_solid_info_s& face = part->solid_info[r.face_color_indices[k]];
      ZRIOP_xml_item_s* item = &rep->faces[rep->n_faces++];
      // Reallocated storage is not zeroed, and fill_xml_item relies on a cleared item.
      std::memset(item, 0, sizeof *item);
      fill_xml_item(item, xp, &face);
      item->color = find_xml_color(face.color, colors.get(), top);
    }
  }
  // Partition bodies get keys but no colour; the zeroed item leaves it null.
  rep->n_partition_bodies = set->n_partition_bodies;
  rep->partition_bodies = items(set->n_partition_bodies);
  for (int i = 0; i < set->n_partition_bodies; ++i)
    fill_xml_item(&rep->partition_bodies[i], xp, &part->solid_info[set->partition_body_indices[i]]);
  rep->n_facets = set->n_facets;
  rep->facets = items(set->n_facets);
  for (int i = 0; i < set->n_facets; ++i) {
    const ZRIOP_solid_info_s& r = part->solid_info[set->facet_info_indices[i]];
    if (MACH__checking_level > 0 && (r.status & ZRIOP_FACET_FLAG) == 0)
      ERROR_assertion_failed(ERROR_line, "(solid_info->status & ZRIOP_FACET_FLAG) != 0");
    // The F key is written here rather than by fill_xml_item: a record can carry the solid and the
    // facet flag together, and fill_xml_item would then give it a B key.
    ZRIOP_xml_item_s* item = &rep->facets[i];
    item->owner = xp;
    item->is_kernel_body = 0;
    STR_snprintf(item->key, sizeof item->key, "F%d-%u", r.facet_partition, r.facet_sub_file_id);
    item->color = find_xml_color(r.color, colors.get(), top);
  }
  colors.give_to(rep, area);
}

// Adds a set and, where its records allow, its all-facet and all-body forms, then links them in
// one ring of alternatives. A form is made only if every record qualifies: a single body without
// facets means no facetted form. Indices refer to part->solid_info, where one record may serve
// both as a body and as facets.
void add_reference_set(ZRIOP_group_s* set, ZRIOP_xml_part_s* xp, ZRIOP_xml_set_list_s* list) {
  const int area = ZRIOP__xml_area(xp);
  const ZRIOP_part_s* part = xp->part;
  const bool bodies_only = set->n_bodies > 0 && set->n_facets == 0;
  const bool facets_only = set->n_facets > 0 && set->n_bodies == 0;
  if (bodies_only || facets_only) {
    int* indices = bodies_only ? set->solid_info_indices : set->facet_info_indices;
    const int n = bodies_only ? set->n_bodies : set->n_facets;
    // Sorts the set's own index array in place, so that equal contents compare equal in find_equal
    // whatever order they were read in.
    std::sort(indices, indices + n);
    ZRIOP_group_s* equal = find_equal(list, bodies_only, std::vector<int>(indices, indices + n));
    // A generated set with the same contents takes this set's name instead of being listed twice.
    // Say "A" has bodies {0,1}, both facetted, and produced "__facetted_A" with facets {0,1}: a
    // later "B" with just those facets renames it to "B". Its ring already exists, so nothing else
    // is needed. If the equal set already has a name of its own, both are kept.
    if (equal != nullptr && !equal->is_named) {
      equal->name = SM_string_copy_in_area(area, set->name);
      equal->is_named = true;
      return;
    }
  }
  append(list, set, area);

  ZRIOP_group_s* facetted = nullptr;
  // Starting from the count keeps a set without bodies from passing as facetted merely because the
  // loop found nothing against it.
  bool all_facetted = set->n_bodies > 0;
  for (int i = 0; i < set->n_bodies && all_facetted; ++i)
    all_facetted = (part->solid_info[set->solid_info_indices[i]].status & ZRIOP_FACET_FLAG) != 0;
  if (all_facetted) {
    // The form holds the bodies' records as facets together with the set's own facets, without
    // repeats.
    const std::vector<int> v =
        extended(set->solid_info_indices, set->n_bodies, set->facet_info_indices, set->n_facets);
    // An equal set from an earlier call is reused, and joining it below links this set with that
    // one's alternatives as well.
    facetted = find_equal(list, false, v);
    if (facetted == nullptr) {
      char* name = SM_sprintf("__facetted_%s", set->name != nullptr ? set->name : "");
      facetted = new_set(area, name, false);
      SM_free(name);
      facetted->n_facets = (int)v.size();
      facetted->facet_info_indices = copy_ints(area, v);
      append(list, facetted, area);
    }
  }

  ZRIOP_group_s* solid = nullptr;
  // The mirror case: each facet record must also be a solid body before a body-only form is made.
  bool all_solid = set->n_facets > 0;
  for (int i = 0; i < set->n_facets && all_solid; ++i)
    all_solid = is_solid_body(part->solid_info[set->facet_info_indices[i]]);
  if (all_solid) {
    const std::vector<int> v =
        extended(set->facet_info_indices, set->n_facets, set->solid_info_indices, set->n_bodies);
    solid = find_equal(list, true, v);
    if (solid == nullptr) {
      char* name = SM_sprintf("__solid_%s", set->name != nullptr ? set->name : "");
      solid = new_set(area, name, false);
      SM_free(name);
      solid->n_bodies = (int)v.size();
      solid->solid_info_indices = copy_ints(area, v);
      append(list, solid, area);
    }
  }
  // Joined last, once the set and its forms are all in the list. With both forms new, the first
  // call gives set -> solid -> set and the second set -> facetted -> solid -> set.
  if (solid != nullptr) join_rings(set, solid);
  if (facetted != nullptr) join_rings(set, facetted);
}

// Builds the part's representations in two stages: first the complete list of sets, then one
// zeroed representation per set. "EntirePart" is added first and therefore becomes reps[0], which
// fill_occurrence falls back on when it can't find a named set.
void ZRIOP__make_xml_reps(ZRIOP_xml_part_s* xp) {
  const int area = ZRIOP__xml_area(xp);
  ZRIOP_part_s* part = xp->part;
  ZRIOP_xml_set_list_s list{};
  // A first estimate, not a limit: a set holding both bodies and facets can add three entries,
  // itself and two forms, and append grows the array when needed.
  list.capacity = 2 * part->n_groups + 2;
  list.sets = static_cast<ZRIOP_group_s**>(
      SM_alloc_in_area(area, (size_t)list.capacity * sizeof(ZRIOP_group_s*)));

  ZRIOP_group_s* entire = new_set(area, "EntirePart", true);
  std::vector<int> bodies, records, partitions, facets;
  for (int i = 0; i < part->solid_info_count; ++i) {
    const ZRIOP_solid_info_s& r = part->solid_info[i];
    if (is_solid_body(r)) {
      // Two numberings run side by side: bodies holds the ordinal among solid bodies, records the
      // position in solid_info. With bodies at positions 0 and 2 and a partition at 1, bodies is
      // {0,1} and records is {0,2}.
      bodies.push_back((int)bodies.size());
      records.push_back(i);
    }
    if ((r.status & ZRIOP_PARTITION_FLAG) != 0) partitions.push_back(i);
    if ((r.status & ZRIOP_FACET_FLAG) != 0) facets.push_back(i);
  }
  entire->n_bodies = (int)records.size();
  entire->bodies = copy_ints(area, bodies);
  entire->solid_info_indices = copy_ints(area, records);
  entire->n_partition_bodies = (int)partitions.size();
  entire->partition_body_indices = copy_ints(area, partitions);
  entire->n_facets = (int)facets.size();
  entire->facet_info_indices = copy_ints(area, facets);
  add_reference_set(entire, xp, &list);
  // Unnamed groups are skipped; the named ones follow in the part's order, which decides which set
  // of equal contents is met first.
  for (int g = 0; g < part->n_groups; ++g)
    if (part->groups[g].name != nullptr) add_reference_set(&part->groups[g], xp, &list);

  // Allocated only after the list is final, because the sets keep pointers into this array and it
  // must not move afterwards.
  xp->n_reps = list.n;
  xp->reps = static_cast<ZRIOP_xml_rep_s*>(
      SM_calloc_in_area(area, (size_t)list.n, sizeof(ZRIOP_xml_rep_s)));
  // Each set gets its representation before the links are translated, since a ring can point
  // forward as well as back in the list.
  for (int i = 0; i < list.n; ++i) list.sets[i]->xml_rep = &xp->reps[i];
  for (int i = 0; i < list.n; ++i) fill_xml_rep(xp, list.sets[i], &xp->reps[i]);
  // Turns the ring of sets into the same ring of representations; a set outside any ring has a
  // null alternative.
  for (int i = 0; i < list.n; ++i) {
    auto* next = static_cast<ZRIOP_group_s*>(list.sets[i]->next_alternative);
    xp->reps[i].alternative =
        next != nullptr ? static_cast<ZRIOP_xml_rep_s*>(next->xml_rep) : nullptr;
  }
}

}  // extern "C"

// ---- Loading parts, components, instances and occurrences ----

namespace {

// The code raised when links between the objects read loop, nest too deep or contradict one
// another.
constexpr int kCorrupt = 580044;
// The bit of an occurrence's display flags that makes its own colour count.
constexpr int kOwnColorFlag = 1;
// The status bit that keeps a body or face out of an occurrence's overrides.
constexpr int kHiddenStatus = 64;

int att(const char* name) { return OM_lookup_attribute(name); }

// "B<digits>": the whole key, decimal digits only, within an int.
bool parse_body_key(const char* key, int* id) {
  // "B7" and "B007" both give 7, while "B", "B7x" and "B2147483648" are refused. The id is not
  // written on refusal.
  if (key == nullptr || key[0] != 'B' || key[1] < '0' || key[1] > '9') return false;
  long long v = 0;
  for (const char* p = key + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Tested after each digit, so a long run of digits is refused before v can overflow its wider
    // type.
    if (v > INT32_MAX) return false;
  }
  *id = (int)v;
  return true;
}

// A stub stands for an object that is not loaded and carries the tag itself, so it is tested for
// before the object is asked.
unsigned tag_of(const void* object) {
  if (object == nullptr) return 0;
  if (OM_is_stub(object)) return static_cast<const OM_stub_s*>(object)->tag;
  return OM_ask_object_tag(object);
}

// The name the tag module keeps for the file of the tag, or "".
const char* tag_file_name(unsigned tag) {
  TAG_file_s* file = tag != 0 ? TAG_ask_file_id_of_tag(tag) : nullptr;
  const char* name = file != nullptr ? TAG_ask_filename_of_file_id(file) : nullptr;
  return name != nullptr ? name : "";
}

// A component's file: the directory of xp, a delimiter and the tag file's name cut at its last
// blank. Names that would lead out of that directory are refused.
struct ComponentName {
  // Filled in even when the name is refused, so that the failure can be logged with it.
  std::string path;
  bool refused = false;
};

ComponentName component_name(const ZRIOP_xml_part_s* xp, unsigned tag) {
  std::string leaf = tag_file_name(tag);
  // Only the last blank counts: "left wheel 3" becomes "left wheel". A name without a blank is
  // used whole.
  const size_t blank = leaf.rfind(' ');
  if (blank != std::string::npos) leaf.resize(blank);
  ComponentName out;
  char* dir = CFI_append_delimiter(xp->directory);
  out.path = std::string(dir) + leaf;
  SM_free(dir);
  // Tested after the cut, on the name that would be opened: nothing left, the directory itself,
  // its parent, or a name with a slash in it.
  out.refused = leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos;
  return out;
}

ZRIOP_xml_components_s* cache_of(const ZRIOP_xml_part_s* top) { return top->components; }

// Finds a description by its exact file name. The name is read through name_offset, which new_top
// sets to the filename field, and the bucket must be computed as in cache_put and cache_remove.
ZRIOP_xml_part_s* cached(ZRIOP_xml_components_s* cache, const char* name) {
  const unsigned bucket = OM_hash_string(name) % (unsigned)cache->n_buckets;
  for (ZRIOP_xml_cache_node_s* n = cache->buckets[bucket]; n != nullptr; n = n->next) {
    const char* its =
        *reinterpret_cast<char**>(reinterpret_cast<char*>(n->description) + cache->name_offset);
    if (std::strcmp(its, name) == 0) return n->description;
  }
  return nullptr;
}

// What the running load of a top has added to its tables, newest last: a component that fails
// takes back what its load added, since the undo of its mark takes the objects behind them.
struct Added {
  std::vector<uint32_t> instances;           // keys of the top's instance table
  std::vector<ZRIOP_xml_part_s*> components;  // descriptions put in the top's cache
};
// One log serves a top load and all the component loads nested in it. Each load notes the sizes at
// its start, so the entries beyond them are its own and those of the loads inside it.
Added& added() {
  static Added log;
  return log;
}

// The description's filename must be set, as it is the key. The entry is also logged, so that a
// failing outer load can take it out again.
void cache_put(ZRIOP_xml_components_s* cache, ZRIOP_xml_part_s* xp) {
  const unsigned bucket = OM_hash_string(xp->filename) % (unsigned)cache->n_buckets;
  auto* node = static_cast<ZRIOP_xml_cache_node_s*>(
      SM_alloc_in_area(cache->area, sizeof(ZRIOP_xml_cache_node_s)));
  node->description = xp;
  node->next = cache->buckets[bucket];
  cache->buckets[bucket] = node;
  added().components.push_back(xp);
}

// Unlinks by identity, not by name, and frees the node alone; the description stays in the area.
// Walking the links rather than the nodes makes the head of a bucket no special case.
void cache_remove(ZRIOP_xml_components_s* cache, const ZRIOP_xml_part_s* xp) {
  const unsigned bucket = OM_hash_string(xp->filename) % (unsigned)cache->n_buckets;
  for (ZRIOP_xml_cache_node_s** n = &cache->buckets[bucket]; *n != nullptr; n = &(*n)->next)
    if ((*n)->description == xp) {
      ZRIOP_xml_cache_node_s* gone = *n;
      *n = gone->next;
      SM_free(gone);
      return;
    }
}

// Takes back what was added to the top's tables since the sizes given: the components' parts
// are closed (their records hold objects of the mark about to be undone) and the components
// and instances are forgotten, so that nothing leads to what the undo takes.
void take_back(ZRIOP_xml_part_s* top, size_t instances, size_t components) {
  Added& log = added();
  // If a load began with 5 instances and 2 components and fails with 9 and 3, component 2 is
  // closed and dropped from the cache, and the instance keys 5 to 8 leave the table.
  for (size_t i = components; i < log.components.size(); ++i) {
    ZRIOP_xml_part_s* xp = log.components[i];
    if (xp->part != nullptr) ZRIOP_close_part(xp->part);
    xp->part = nullptr;
    cache_remove(top->components, xp);
  }
  for (size_t i = instances; i < log.instances.size(); ++i)
    HASHTABLE_del_elt(top->instance_table, &log.instances[i]);
  // The min keeps a resize from lengthening the log with empty entries.
  log.components.resize(std::min(components, log.components.size()));
  log.instances.resize(std::min(instances, log.instances.size()));
}

// The name a load is known by while it runs: the expanded name, or the name as given.
std::string loading_name(const char* filename) {
  // load_component and load_xml_part both pass names through here, so the comparison in is_loading
  // is between names made the same way. A name that cannot be expanded is used as given.
  char* expanded = nullptr;
  std::string out = filename;
  if (CFI_expand_filename(filename, 2, &expanded) == 0 && expanded != nullptr) out = expanded;
  if (expanded != nullptr) SM_free(expanded);
  return out;
}

// The running loads form a chain from the innermost to the top. Finding a name in it means that an
// assembly contains itself, directly or through its components.
bool is_loading(const ZRIOP_xml_components_s* cache, const std::string& name) {
  for (const ZRIOP_xml_loading_s* l = cache->loading; l != nullptr; l = l->next)
    if (name == l->name) return true;
  return false;
}

// Marks a load as running for as long as the object lives.
class Loading {
 public:
  // The node and its name live in the top's area, so this object has to be gone before free_top
  // releases that area.
  Loading(ZRIOP_xml_components_s* cache, const std::string& name) : cache_(cache) {
    node_ = static_cast<ZRIOP_xml_loading_s*>(SM_alloc_in_area(cache->area, sizeof *node_));
    node_->name = SM_string_copy_in_area(cache->area, name.c_str());
    node_->next = cache->loading;
    cache->loading = node_;
  }
  // Looks for its own node instead of assuming that it is at the head, and then frees the name and
  // the node.
  ~Loading() {
    for (ZRIOP_xml_loading_s** l = &cache_->loading; *l != nullptr; l = &(*l)->next)
      if (*l == node_) {
        *l = node_->next;
        break;
      }
    SM_free(node_->name);
    SM_free(node_);
  }
  Loading(const Loading&) = delete;
  Loading& operator=(const Loading&) = delete;

 private:
  ZRIOP_xml_components_s* cache_;
  ZRIOP_xml_loading_s* node_;
};

// Ends the handling of a caught exception and keeps its code, which load_xml_part returns as its
// status.
int code_of(Kez::Error::Exception& ex) {
  ERROR_CATCH_START(ex, ERROR_recover_default);
  const int code = ex.askCode();
  ex.doDefaultEndAction(ERROR_recover_default);
  return code;
}

// Closes the parts of the cached components but leaves their descriptions in place; the part
// pointer is cleared because the part behind it is gone.
void close_components(ZRIOP_xml_components_s* cache) {
  if (cache == nullptr) return;
  for (int b = 0; b < cache->n_buckets; ++b)
    for (ZRIOP_xml_cache_node_s* n = cache->buckets[b]; n != nullptr; n = n->next) {
      ZRIOP_close_part(n->description->part);
      n->description->part = nullptr;
    }
}

// The top description's own storage, freed by ZRIOP_free_xml_part or a failing top load.
void free_top(ZRIOP_xml_part_s* xp) {
  // The table structure itself is in the area, so it is deleted first. The area number and the
  // description are separate persistent blocks, and the number is read before its block is freed.
  if (xp->instance_table != nullptr) HASHTABLE_delete(xp->instance_table);
  if (xp->area != nullptr) {
    SM_free_area(*xp->area);
    SM_free(xp->area);
  }
  SM_free(xp);
}

// Declared ahead because loading is mutually recursive: a part loads its components through
// load_component, which calls this again with the same top.
int load_xml_part(const char* filename, ZRIOP_xml_part_s** out, ZRIOP_xml_part_s* top, int options);

void log_component_failure(const char* filename, const ZRIOP_xml_part_s* top, int code) {
  ERROR_lprintf("Failed to load component %s in assy %s, code = %d\n", filename, top->filename,
                code);
}

// Returns the component's description or null. A failure is logged and does not stop the assembly,
// which then has an instance or occurrence without a part. Failures are not remembered, so a later
// reference to the same file tries again.
ZRIOP_xml_part_s* load_component(const ComponentName& name, ZRIOP_xml_part_s* top) {
  ZRIOP_xml_components_s* cache = cache_of(top);
  const char* filename = name.path.c_str();
  if (ZRIOP_xml_part_s* found = cached(cache, filename)) return found;
  // If A contains B and B contains A, the load of A is still running when B asks for it, so B's
  // instance of A gets no component and the recursion ends.
  if (name.refused || is_loading(cache, loading_name(filename))) {
    log_component_failure(filename, top, ZRIOP_err_bad_argument);
    return nullptr;
  }
  ZRIOP_xml_part_s* xp = nullptr;
  // The options argument is 0 because a load with a top takes the options of the top's part.
  const int status = load_xml_part(filename, &xp, top, 0);
  if (status != 0) {
    log_component_failure(filename, top, status);
    return nullptr;
  }
  // Cached only after a complete load. Until then the chain of running loads is what knows the
  // name.
  cache_put(cache, xp);
  return xp;
}

// The root part's instances in child order; a loop in the chain is corrupt data.
std::vector<void*> instances_of(void* assy) {
  return ZRIOP__child_chain(assy, "instances of a part", nullptr);
}

// Reads the 16 reals in one call as a 4 by 4 array, which is contiguous, and converts them using
// the part's units.
void converted_transform(void* object, const char* attribute, PART_units units, double out[4][4]) {
  double in[4][4];
  OM_ask_reals(object, att(attribute), 0, 16, &in[0][0]);
  ZRIOP__transform_zr_to_kd(in, units, out);
}

// Records the instances of one part and loads the component of each. It must run before
// build_occurrence, because get_instance_path finds these records through the top's instance
// table.
void load_instances(void* assy, ZRIOP_xml_part_s* xp, PART_units units, OM_set_s* instance_set) {
  const int area = ZRIOP__xml_area(xp);
  const std::vector<void*> tags = instances_of(assy);
  // Sized for all the instances at once and not grown later, since the instance table keeps
  // pointers to the records.
  xp->instances = tags.empty() ? nullptr
                               : static_cast<ZRIOP_xml_instance_s*>(SM_calloc_in_area(
                                     area, tags.size(), sizeof(ZRIOP_xml_instance_s)));
  xp->n_instances = 0;
  const int child = att(ZRIOP_ATT_CHILD);
  for (void* instance : tags) {
    void* part = OM_ask_pointer(instance, child);
    // An instance without a child part gets no record, so n_instances may be less than the room
    // allocated. instance_with_part applies the same rule when paths are built.
    if (part == nullptr) continue;
    ZRIOP_xml_instance_s* record = &xp->instances[xp->n_instances++];
    const unsigned tag = tag_of(instance);
    record->label = SM_sprintf_in_area(area, "%s%i", "O ", (int)TAG_ask_sub_file_id_of_tag(tag));
    // Can recurse into a whole sub-assembly, which adds its own instances to the same table. The
    // result is null if the component failed to load.
    record->component = load_component(component_name(xp, tag_of(part)), xp->top);
    if (record->component != nullptr) record->component->top = xp->top;
    converted_transform(instance, ZRIOP_ATT_TRANSFORM, units, record->transform);
    OM_insert_into_tag_set(instance_set, tag);
    const uint32_t key = tag;
    // Keyed by tag in the top's table, also for a component's instances, as a path in the top's
    // tree can lead through them. The key is logged so that take_back can remove it.
    HASHTABLE_set_elt(xp->top->instance_table, &key, record);
    added().instances.push_back(key);
  }
}

// The part occurrence's children in order.
std::vector<void*> children_of(void* occurrence) {
  return ZRIOP__child_chain(occurrence, "children of an occurrence", nullptr);
}

// The occurrence's instance when it has one that names a child part.
void* instance_with_part(void* occurrence) {
  // The tests agree with load_instances: an instance that got no record there for want of a child
  // is passed over here as well, and so is never looked up.
  void* instance = OM_ask_pointer(occurrence, att(ZRIOP_ATT_OCCURRENCE_INSTANCE));
  if (instance == nullptr || OM_is_stub(instance)) return nullptr;
  return OM_ask_pointer(instance, att(ZRIOP_ATT_CHILD)) != nullptr ? instance : nullptr;
}

// Fills the path from its end while climbing the parents. At depth 2 the occurrence's own instance
// goes to slot 1 and its parent's to slot 0; the root has no instance and takes no slot. Slots
// that are not reached stay null.
void get_instance_path(ZRIOP_xml_part_s* xp, void* occurrence, ZRIOP_xml_occurrence_s* record) {
  ZRIOP_xml_part_s* top = xp->top;
  record->instance_path = static_cast<ZRIOP_xml_instance_s**>(
      SM_calloc_in_area(ZRIOP__xml_area(xp), (size_t)record->depth, sizeof(ZRIOP_xml_instance_s*)));
  if (MACH__checking_level > 0 && occurrence == nullptr)
    ERROR_assertion_failed(ERROR_line, "part_occ != null_tag");
  int index = record->depth - 1;
  std::unordered_set<void*> seen;
  const int parent = att(ZRIOP_ATT_PARENT);
  // Ends at the top occurrence or at a parent that is not loaded.
  for (void* o = occurrence; o != nullptr && !OM_is_stub(o); o = OM_ask_pointer(o, parent)) {
    // A loop among the parents would otherwise keep this walk going.
    if (!seen.insert(o).second)
      ERROR_raise(ERROR_line, kCorrupt, "Corrupt data found: the parents of an occurrence loop");
    void* instance = instance_with_part(o);
    if (instance == nullptr) continue;
    // More instances above it than its depth: the parents disagree with the tree, which only
    // damaged data do; the path has no room for them.
    if (index < 0)
      ERROR_raise(ERROR_line, kCorrupt,
                  "Corrupt data found: the parents of an occurrence disagree with its depth %d",
                  record->depth);
    // The path points to the records made by load_instances, so a missing one is an internal
    // error; the two objects are printed before it is raised.
    const uint32_t key = tag_of(instance);
    auto* found = static_cast<ZRIOP_xml_instance_s*>(HASHTABLE_elt(top->instance_table, &key));
    if (found == nullptr) {
      OM_error_print_object_in_full(o);
      OM_error_print_object_in_full(instance);
      ERROR_internal(ERROR_line, "Cannot find instance %d in table for part %s, top part %s\n",
                     (int)key, xp->filename, top->filename);
    }
    record->instance_path[index--] = found;
  }
}

// The colour record of an index of the part's colour table, or null (with a note) outside it.
ZRIOP_color_s* own_color(ZRIOP_xml_part_s* xp, int index) {
  const ZRIOP_part_s* part = xp->part;
  if (part == nullptr || part->colors == nullptr || index < 0 || index >= part->n_colors) {
    ERROR_note(ERROR_line, "Colour %d of an occurrence is outside the colour table of part %s",
               index, xp->filename);
    return nullptr;
  }
  // Makes a new record for each call, unlike find_xml_color, which shares one per table.
  auto* c =
      static_cast<ZRIOP_color_s*>(SM_alloc_in_area(ZRIOP__xml_area(xp), sizeof(ZRIOP_color_s)));
  *c = part->colors[index];
  return c;
}

// Collects what the occurrence changes about its part: its own colour, and the bodies, faces and
// facets that have entity occurrences. Keys and owner come from the occurrence's part, colours
// from xp, the part holding the occurrence. record->part must be set, and its part still open.
void add_occurrence_overrides(ZRIOP_xml_part_s* xp, ZRIOP_xml_occurrence_s* record,
                              void* occurrence) {
  const int area = ZRIOP__xml_area(xp);
  if ((OM_ask_int(occurrence, att(ZRIOP_ATT_DISPLAY_FLAGS)) & kOwnColorFlag) != 0)
    record->color = own_color(xp, OM_ask_int(occurrence, att(ZRIOP_ATT_COLOR)));
  const int entities = att(ZRIOP_ATT_ENTITY_OCCURRENCES);
  const int n = OM_ask_array_length(occurrence, entities, 0, nullptr);
  // Without a colour or entity occurrences no override is made. A colour alone still gives an
  // override, with no items in it.
  if (n <= 0 && record->color == nullptr) return;
  auto* rep = static_cast<ZRIOP_xml_rep_s*>(SM_calloc_in_area(area, 1, sizeof(ZRIOP_xml_rep_s)));
  record->override = rep;
  ColorTable colors;
  ZRIOP_xml_part_s* owner = record->part;
  ZRIOP_part_s* part = owner->part;
  const int solid_body = ZRIOP__part_id(ZRIOP__ID_solid_body);
  const int solid_face = ZRIOP__part_id(ZRIOP__ID_solid_face);
  const int facet_model = OM_lookup_class(ZRIOP_CLASS_FACET_MODEL);
  const int status = att(ZRIOP_ATT_STATUS), subtype = att(ZRIOP_ATT_ENTITY_SUBTYPE);
  // Grows by one item and returns it cleared. Earlier item pointers may be stale after that, so
  // each pass uses only the one it just got.
  auto grow = [&](ZRIOP_xml_item_s** items, int count) {
    *items = static_cast<ZRIOP_xml_item_s*>(
        SM_realloc_in_area(area, *items, (size_t)(count + 1) * sizeof(ZRIOP_xml_item_s)));
    ZRIOP_xml_item_s* item = &(*items)[count];
    std::memset(item, 0, sizeof *item);
    return item;
  };
  for (int occ_index = 0; occ_index < n; ++occ_index) {
    int i = occ_index;
    void* e = OM_ask_pointer_elem(occurrence, entities, 1, &i);
    // Entities that are not loaded are passed over, as are those whose prototype is missing or not
    // loaded.
    if (e == nullptr || OM_is_stub(e)) continue;
    const unsigned tag = tag_of(OM_ask_pointer(e, att(ZRIOP_ATT_PROTOTYPE)));
    if (tag == 0 || !TAG_ask_tag_loaded(tag)) continue;
    void* prototype = TAG_ask_pointer_of_tag(tag);
    if (prototype == nullptr) continue;
    const short color = (short)OM_ask_int(e, att(ZRIOP_ATT_COLOR));
    const int isa = static_cast<OM_object_s*>(prototype)->isa;
    ZRIOP_xml_item_s* item = nullptr;
    if (isa == solid_body || isa == solid_face) {
      // A hidden prototype gives no override. A face with a nonzero subtype is also left out when
      // its owning body is hidden.
      if ((OM_ask_int(prototype, status) & kHiddenStatus) != 0) continue;
      if (isa == solid_face && OM_ask_int(prototype, subtype) != 0) {
        void* body = OM_ask_pointer(prototype, att(ZRIOP_ATT_OWNING_BODY));
        if (body != nullptr && !OM_is_stub(body) && (OM_ask_int(body, status) & kHiddenStatus) != 0)
          continue;
      }
      const int index = ZRIOP__kernel_tag_field(prototype);
      // -1 means that the prototype has no record and is skipped quietly. Any other index outside
      // solid_info is an internal error, so this test has to come first.
      if (index == -1) continue;
      if (index < -1 || index >= part->solid_info_count) {
        OM_error_print_object_in_full(prototype);
        ERROR_internal(ERROR_line,
                       "Invalid korvadine_tag in prototype - part->solid_info_count = %d",
                       part->solid_info_count);
      }
      const ZRIOP_solid_info_s& r = part->solid_info[index];
      // A record that belongs to another object is reported with both objects printed, and the
      // walk goes on.
      if (r.object != prototype) {
        OM_error_print_object_in_full(prototype);
        OM_error_print_object_in_full(r.object);
        ERROR_note(ERROR_line, "Can't find solid info for prototype %p, occ_index %d", prototype,
                   occ_index);
      }
      item = grow(&rep->bodies, rep->n_bodies++);
      fill_xml_item(item, owner, &r);
    } else if (facet_model != 0 && OM_is_subclass(isa, facet_model)) {
      // The key is built from the topology object, with its partition looked up in the owner's
      // part, to give the same "F3-7" form that fill_xml_rep writes.
      const unsigned topology = tag_of(OM_ask_pointer(prototype, att(ZRIOP_ATT_FACET_TOPOLOGY)));
      if (topology == 0)
        ERROR_raise(ERROR_line, kCorrupt, "Facetted model of an occurrence has no topology");
      item = grow(&rep->facets, rep->n_facets++);
      item->owner = owner;
      STR_snprintf(item->key, sizeof item->key, "F%d-%u", ZRIOP__facet_partition_of(part, topology),
                   TAG_ask_sub_file_id_of_tag(topology));
    } else {
      continue;
    }
    // Zero, negative values and kNoColor leave the item without a colour; a value such as 5 is
    // looked up in xp's colour table.
    item->color =
        color > 0 && color != kNoColor ? find_xml_color(color, colors.get(), xp) : nullptr;
  }
  colors.give_to(rep, area);
}

// The description of the occurrence's part: none without a part reference, xp itself for the
// root occurrence, else the file that the reference names.
ZRIOP_xml_part_s* occurrence_part(ZRIOP_xml_part_s* xp, void* occurrence) {
  // An occurrence without an instance is the root, hence xp. For the others the component was as a
  // rule loaded by load_instances, so load_component finds it in the cache.
  void* reference = OM_ask_pointer(occurrence, att(ZRIOP_ATT_PART_REFERENCE));
  if (reference == nullptr) return nullptr;
  if (OM_ask_pointer(occurrence, att(ZRIOP_ATT_OCCURRENCE_INSTANCE)) == nullptr) return xp;
  const unsigned ref_tag = tag_of(reference);
  unsigned file_tag = ref_tag;
  // A reference in the occurrence's own file is an object that names the part, so the tag is taken
  // from its referenced-part attribute. A stub, or a reference in another file, already carries a
  // tag of the component's file.
  if (!OM_is_stub(reference) &&
      TAG_ask_file_id_of_tag(ref_tag) == TAG_ask_file_id_of_tag(tag_of(occurrence)))
    file_tag = tag_of(OM_ask_pointer(reference, att(ZRIOP_ATT_REFERENCED_PART)));
  if (file_tag == 0) return nullptr;
  return load_component(component_name(xp, file_tag), xp->top);
}

// Completes a record that is already linked into the tree. The depth must be set, as it sizes the
// instance path; the root at depth 0 has none.
void fill_occurrence(ZRIOP_xml_part_s* xp, void* occurrence, PART_units units,
                     ZRIOP_xml_occurrence_s* record) {
  const int area = ZRIOP__xml_area(xp);
  converted_transform(occurrence, ZRIOP_ATT_EXPANDED_TRANSFORM, units, record->transform);
  if (record->depth > 0) get_instance_path(xp, occurrence, record);
  record->label =
      SM_sprintf_in_area(area, "%s%i", "O ", (int)TAG_ask_sub_file_id_of_tag(tag_of(occurrence)));
  record->part = occurrence_part(xp, occurrence);
  ZRIOP_xml_part_s* part = record->part;
  // An occurrence whose part is absent or failed to load keeps its place, transform and label, but
  // has no representation.
  if (part == nullptr || part->n_reps == 0) return;
  const char* name = OM_ask_string(occurrence, att(ZRIOP_ATT_REFERENCE_SET_NAME));
  // A missing or empty name and "None" all select the whole part.
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "None") == 0) name = "EntirePart";
  ZRIOP_xml_rep_s* rep = nullptr;
  for (int i = 0; i < part->n_reps && rep == nullptr; ++i)
    if (part->reps[i].name != nullptr && std::strcmp(part->reps[i].name, name) == 0)
      rep = &part->reps[i];
  // An unknown name is not fatal: the names there are get logged and the first representation is
  // used, which ZRIOP__make_xml_reps makes the one for the entire part.
  if (rep == nullptr) {
    for (int i = 0; i < part->n_reps; ++i)
      ERROR_lprintf("refset %d = %s\n", i, part->reps[i].name != nullptr ? part->reps[i].name : "");
    ERROR_note(ERROR_line, "Cannot find refset %s in part %s", name, part->filename);
    rep = &part->reps[0];
  }
  record->reps = static_cast<ZRIOP_xml_rep_s**>(SM_alloc_in_area(area, sizeof(ZRIOP_xml_rep_s*)));
  record->reps[0] = rep;
  record->n_reps = 1;
  add_occurrence_overrides(xp, record, occurrence);
}

// The root occurrence has no instance and counts as loaded. For any other, an unloaded instance
// makes build_occurrence drop the occurrence and all that is below it.
bool instance_unloaded(void* occurrence) {
  void* instance = OM_ask_pointer(occurrence, att(ZRIOP_ATT_OCCURRENCE_INSTANCE));
  return instance != nullptr && !TAG_ask_tag_loaded(tag_of(instance));
}

// The tree below the occurrence, made without recursion so that a deep tree in a file cannot
// exhaust the stack: records are made and linked parent first, and filled children first.
ZRIOP_xml_occurrence_s* build_occurrence(ZRIOP_xml_part_s* xp, void* root, PART_units units,
                                         int depth) {
  // An occurrence goes through the stack twice: without a record it is to be made, with one it is
  // to be filled.
  struct Step {
    void* occurrence;
    ZRIOP_xml_occurrence_s* parent;
    int depth;
    ZRIOP_xml_occurrence_s* record;  // set once made: the step then fills it
  };
  const int area = ZRIOP__xml_area(xp);
  // For a root R with children A and B the order is: make R, make A, fill A, make B, fill B, fill
  // R.
  std::vector<Step> steps{{root, nullptr, depth, nullptr}};
  std::unordered_set<void*> seen;
  // The last child made for each parent, so that a sibling is appended without walking the list.
  std::unordered_map<ZRIOP_xml_occurrence_s*, ZRIOP_xml_occurrence_s*> last_child;
  ZRIOP_xml_occurrence_s* result = nullptr;
  while (!steps.empty()) {
    Step step = steps.back();
    steps.pop_back();
    if (step.record != nullptr) {
      fill_occurrence(xp, step.occurrence, units, step.record);
      continue;
    }
    if (instance_unloaded(step.occurrence)) continue;
    // Tested only when a record is made; the later fill step of the same occurrence does not come
    // through here.
    if (!seen.insert(step.occurrence).second)
      ERROR_raise(ERROR_line, kCorrupt, "Corrupt data found: an occurrence is its own descendant");
    auto* record = static_cast<ZRIOP_xml_occurrence_s*>(
        SM_calloc_in_area(area, 1, sizeof(ZRIOP_xml_occurrence_s)));
    record->depth = step.depth;
    if (step.parent == nullptr) {
      result = record;
    } else {
      // Siblings are made in order: the last made is the last child so far.
      ZRIOP_xml_occurrence_s*& last = last_child[step.parent];
      (last == nullptr ? step.parent->first_child : last->next) = record;
      last = record;
    }
    // The fill step goes on before the children and so lies beneath them, which is what delays it
    // until the whole subtree is done.
    steps.push_back({step.occurrence, step.parent, step.depth, record});
    const std::vector<void*> children = children_of(step.occurrence);
    // The children's depth is one more, which would overflow an int at this value.
    if (step.depth == INT32_MAX && !children.empty())
      ERROR_raise(ERROR_line, kCorrupt, "Corrupt data found: occurrences nest too deep");
    // Pushed in reverse, so that the first child is popped first and siblings are linked in their
    // original order.
    for (auto c = children.rbegin(); c != children.rend(); ++c)
      steps.push_back({*c, record, step.depth + 1, nullptr});
  }
  return result;
}

// A null text becomes an empty string, so the fields filled from here are not null.
char* copy_in(int area, const char* text) {
  return SM_string_copy_in_area(area, text != nullptr ? text : "");
}

// Copies into the area what must remain after the part is closed. The file name comes early
// because the component cache uses it as its key and later messages print it.
void fill_part_fields(ZRIOP_xml_part_s* xp, const char* filename, PART_units units) {
  const int area = ZRIOP__xml_area(xp);
  ZRIOP_part_s* part = xp->part;
  xp->filename = copy_in(area, filename);
  const int s = ZRIOP__ask_zr_attributes_in_area(part, area, &xp->attributes, &xp->n_attributes);
  if (s != 0)
    ERROR_raise(ERROR_line, s, "Failed to call ZRIOP_ask_zr_attributes for part %s", filename);
  char* expanded = nullptr;
  char* dir = nullptr;
  char* leaf = nullptr;
  // The directory matters beyond description: component_name looks for the components in it. That
  // is why failing to find it ends the load.
  int status = CFI_expand_filename(filename, 2, &expanded);
  if (status == 0) status = CFI_split_filespec(expanded, 2, &dir, &leaf);
  xp->directory = copy_in(area, status == 0 ? dir : "");
  // Freed before the status is tested, because raising the error leaves the function.
  for (char* p : {expanded, dir, leaf})
    if (p != nullptr) SM_free(p);
  if (status != 0)
    ERROR_raise(ERROR_line, status, "Cannot find the directory of part %s", filename);
  xp->units = units == PART_UNITS_INCH ? 2 : 1;
  xp->label = SM_sprintf_in_area(area, "%s/%s", filename, PFEDIT_ask_uid(ZRIOP__part_file(part)));
  xp->id = copy_in(area, "rootpart");
  xp->version = SM_sprintf_in_area(area, "%d", part->last_save_time);
  std::memcpy(xp->box, part->bounding_box, sizeof xp->box);
}

// The top description with its area, cache and instance table.
ZRIOP_xml_part_s* new_top(const char* filename) {
  // Created before the description, which therefore has to be released separately if a later step
  // throws.
  const int area = SM_create_area(filename, 2048);
  ZRIOP_xml_part_s* xp = nullptr;
  try {
    xp = static_cast<ZRIOP_xml_part_s*>(SM_calloc_persistent(1, sizeof(ZRIOP_xml_part_s)));
    xp->top = xp;
    xp->area = static_cast<int*>(SM_alloc_persistent(sizeof(int)));
    *xp->area = area;
    auto* cache = static_cast<ZRIOP_xml_components_s*>(
        SM_calloc_in_area(area, 1, sizeof(ZRIOP_xml_components_s)));
    cache->area = area;
    // Tells cached() where in a description the key lies.
    cache->name_offset = offsetof(ZRIOP_xml_part_s, filename);
    cache->n_buckets = ZRIOP_XML_CACHE_BUCKETS;
    cache->buckets = static_cast<ZRIOP_xml_cache_node_s**>(
        SM_calloc_in_area(area, ZRIOP_XML_CACHE_BUCKETS, sizeof(ZRIOP_xml_cache_node_s*)));
    xp->components = cache;
    auto* table = static_cast<HASHTABLE_t*>(SM_alloc_in_area(area, sizeof(HASHTABLE_t)));
    HASHTABLE_new(table, 1, 0);
    xp->instance_table = table;
  } catch (...) {
    // Once the description holds its area, free_top can release everything. Before that the area
    // and the bare description are freed one by one.
    if (xp != nullptr && xp->area != nullptr) {
      free_top(xp);
    } else {
      SM_free_area(area);
      if (xp != nullptr) SM_free(xp);
    }
    throw;
  }
  return xp;
}

// Reading the timer also deletes it, so the caller must not use or delete it afterwards.
void log_time(unsigned short timer, const char* format, const char* name) {
  CLOCK_timer_values_s v{};
  CLOCK_read_timer(timer, CLOCK_read_timer_delete, &v);
  ERROR_lprintf(format, name, v.cpu_time, v.real_time);
}

// Loads one part, as the top when top is null or as a component of it. What is read after the mark
// is undone at the end of a top load and on failure, but kept when a component succeeds, because
// the top's walk still needs its objects. Returns 0 with the description in out, or an error code
// with out null.
int load_xml_part(const char* filename, ZRIOP_xml_part_s** out, ZRIOP_xml_part_s* top,
                  int options) {
  const int mark = ZRIOP__set_mark();
  // Set once the mark has been undone or forgotten, so that the failure path does not undo it a
  // second time.
  bool forgotten = false;
  *out = nullptr;
  if (top == nullptr) added() = Added{};
  // The point to which take_back returns the tables if this component fails.
  const size_t instances_before = added().instances.size();
  const size_t components_before = added().components.size();
  unsigned short timer = CLOCK_create_timer(true);
  ERROR_lprintf("load_xml_part - loading %s\n", filename);
  // While this is set, the failure path closes the part. After a component succeeds, the part
  // stays open under its description until close_components.
  ZRIOP_part_s* part = nullptr;
  ZRIOP_xml_part_s* xp = nullptr;  // the top's, until the load ends well
  int code = 0;
  try {
    int status = ZRIOP_open_part(filename, &part);
    if (status != 0) ERROR_raise(ERROR_line, status, "Failed to open ZRIOP part %s", filename);
    // A component takes the top's options before its data are collected, not after: what is
    // collected (the partition bodies, for one) depends on them.
    ZRIOP_set_options(part, top != nullptr ? top->part->options : options);
    ZRIOP__set_keep_read_data(part, true);
    int n_groups = 0;
    status = ZRIOP_ask_group_count(part, &n_groups);
    if (status != 0)
      ERROR_raise(ERROR_line, status, "Failed to call ZRIOP_ask_group_count for part %s", filename);
    OCC_part_s* assy = nullptr;
    PART_units units = PART_UNITS_MM;
    status = ZRIOP__read_assembly(part, &assy, &units);
    // A read that reports success but gives no assembly also counts as a failure.
    if (status != 0 || assy == nullptr)
      ERROR_raise(ERROR_line, status != 0 ? status : ZRIOP_err_no_such_body,
                  "Error reading the assembly part");
    ZRIOP_xml_part_s* made = nullptr;
    // Declared inside the try block, so that on an error it is destroyed before the handling below
    // can free the area it uses.
    std::optional<Loading> loading;
    if (top == nullptr) {
      // xp is set for a top only. A failing component's description is just left in the top's area
      // and goes with it.
      xp = made = new_top(filename);
      ZRIOP_set_options(part, options);
    } else {
      // The component's mark is forgotten only once its whole load has succeeded, not here: a
      // component that fails later must leave nothing loaded, or the top's walk would reach
      // objects of a component that is no longer there.
      made = static_cast<ZRIOP_xml_part_s*>(
          SM_calloc_in_area(*top->area, 1, sizeof(ZRIOP_xml_part_s)));
      ZRIOP_set_options(part, top->part->options);
      made->top = top;
    }
    // Set before any component is loaded, because components read their options and colours
    // through the top's part.
    made->part = part;
    loading.emplace(made->top->components, loading_name(filename));
    fill_part_fields(made, filename, units);
    ZRIOP__make_xml_reps(made);
    int drawings = 0;
    // A failing query counts as having no drawings.
    made->has_drawings = ZRIOP_ask_int_property(part, 2, &drawings) == 0 && drawings == 1 ? 1 : 0;
    void* root = OM_ask_pointer(assy, att(ZRIOP_ATT_ROOT_OCCURRENCE));
    made->view_label = copy_in(ZRIOP__xml_area(made), "");
    // Without a loaded root occurrence this is a single part: is_assembly stays 0, the view label
    // is empty and there is no tree.
    if (root != nullptr && !OM_is_stub(root)) {
      made->is_assembly = 1;
      OM_set_s* instance_set = OM_create_tag_set(nullptr);
      load_instances(assy, made, units, instance_set);
      // A component gets a tree of its own only when the option asks for it. Its instances are
      // recorded either way, as the top's paths refer to them.
      if (top == nullptr || (made->top->part->options & ZRIOP_option_subassembly_trees) != 0) {
        made->view_label = SM_sprintf_in_area(ZRIOP__xml_area(made), "%s%i", "PV",
                                              (int)TAG_ask_sub_file_id_of_tag(tag_of(root)));
        made->root_occurrence = build_occurrence(made, root, units, 0);
      }
    }
    loading.reset();
    ZRIOP__close_part_file(part);
    if (top == nullptr) {
      // The tree is complete and its data are in the area, so the component parts and then the
      // top's part can be closed. Their pointers are cleared so that an error from the undo below
      // doesn't close the top's part again.
      close_components(made->components);
      ZRIOP_close_part(part);
      part = nullptr;
      made->part = nullptr;
      const int undone = ZRIOP__undo(mark);
      forgotten = true;  // whatever it did, it is not to be done again
      if (undone != 0) ERROR_raise(ERROR_line, undone, "Cannot undo what was read of %s", filename);
    }
    if (top != nullptr) {
      // A component keeps what it read, since the top's overrides still look at its prototypes and
      // records.
      const int forgot = ZRIOP__forget_markpoint(mark);
      if (forgot != 0) ERROR_raise(ERROR_line, forgot, "Cannot keep what was read of %s", filename);
      forgotten = true;
    }
    log_time(timer,
             "Generating ZRIOP structure from  %s: elapsed CPU time %f, elapsed realtime %f\n",
             filename);
    // log_time has deleted the timer, so the failure path must leave it alone.
    timer = CLOCK_invalid_timer_id;
    if (top == nullptr) added() = Added{};
    *out = made;
    return 0;
  } catch (Kez::Error::Exception& ex) {
    code = code_of(ex);
  } catch (std::bad_alloc&) {
    code = ZRIOP__foreign_code(true);
  }
  // The parts go before the undo: their records hold objects made after the mark.
  if (xp != nullptr) close_components(xp->components);
  // Only a component has outer tables to put right. This runs before the undo, while the objects
  // held by the nested parts still exist.
  if (top != nullptr && !forgotten) take_back(top, instances_before, components_before);
  if (top == nullptr) added() = Added{};
  if (part != nullptr) {
    // The description and the local variable name the same part, which is closed just once here.
    if (xp != nullptr) xp->part = nullptr;
    ZRIOP_close_part(part);
  }
  if (!forgotten) ZRIOP__undo(mark);
  // Last, because the cache walked by close_components lies in the area that this frees.
  if (xp != nullptr) free_top(xp);
  if (timer != CLOCK_invalid_timer_id) CLOCK_delete_timer(timer);
  ERROR_lprintf("Caught error %d\n", code);
  return code;
}

}  // namespace

extern "C" {

// The result is cleared before the file name is checked, so a caller with a valid pointer gets
// null on failure. On success the caller owns the description and releases it with
// ZRIOP_free_xml_part.
int ZRIOP_ask_xml_part(const char* filename, ZRIOP_xml_part_s** xml_part, int options) {
  ZRIOP__Call call;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    if (xml_part == nullptr) return ZRIOP_err_bad_argument;
    *xml_part = nullptr;
    if (filename == nullptr) return ZRIOP_err_bad_argument;
    return load_xml_part(filename, xml_part, nullptr, options);
  });
  return status;
}

void ZRIOP_free_xml_part(ZRIOP_xml_part_s* xml_part) {
  ZRIOP__Call call;
  ZRIOP__guard_void(call, "ZRIOP_free_xml_part", [&] {
    if (xml_part == nullptr) return;
    // The attributes are given back while the area that holds them still exists, and the fields
    // are cleared so that they are not left pointing at them.
    ZRIOP_free_zr_attributes(xml_part->attributes, xml_part->n_attributes);
    xml_part->attributes = nullptr;
    xml_part->n_attributes = 0;
    // A component's description belongs to the top's area and shares its tables, so passing one
    // here frees its attributes but not its storage.
    if (xml_part->top == xml_part) free_top(xml_part);
  });
}

// Opens the stream of a body named by a "B" key as written by fill_xml_item; a facet key such as
// "F3-7" is a bad argument. The stream is null unless the open call sets it.
int ZRIOP_open_xt_stream_from_key(ZRIOP_part_s* part, const char* key, int version,
                                  CSTREAM_s** stream) {
  if (stream == nullptr) return ZRIOP_err_bad_argument;
  *stream = nullptr;
  int id = 0;
  if (!parse_body_key(key, &id)) return ZRIOP_err_bad_argument;
  return ZRIOP__open_korvadine_stream_of_id(part, id, version, stream);
}

int ZRIOP_start_timing(void) {
  ZRIOP__Call call;
  // Returned unchanged when no timer could be made, and ZRIOP_stop_timing refuses that value.
  int timer = CLOCK_invalid_timer_id;
  ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    // A timer may be asked for before the interface is started, but a start counted once more
    // here would keep the storage manager running past the interface's stop.
    if (!SM__is_started()) SM_init_module();
    timer = CLOCK_create_timer(true);
    return 0;
  });
  return timer;
}

int ZRIOP_stop_timing(int timer, const char* label) {
  ZRIOP__Call call;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    // Checked as an int before the cast: 65539 would otherwise narrow to timer 3. Since log_time
    // deletes the timer, each one can be stopped only once.
    if (timer < 0 || timer >= CLOCK_invalid_timer_id) return CLOCK_err_invalid_timer;
    log_time((unsigned short)timer, "%s: elapsed CPU time %f, elapsed realtime %f\n",
             label != nullptr ? label : "");
    return 0;
  });
  return status;
}

int ZRIOP_log_message(const char* format, ...) {
  if (format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  // The text is formatted here and then logged through "%s", so a percent sign in the result is
  // not read as a format again: "50%% done" is logged as "50% done".
  const int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0 || text == nullptr) return 0;
  int written = 0;
  try {
    written = ERROR_lprintf("%s", text);
  } catch (...) {
    // The log is the host's to read; a failure to write it is no failure of the host's.
  }
  // vasprintf allocates with malloc, so the text goes back through free and not through the
  // storage manager.
  std::free(text);
  return written;
}

}  // extern "C"
