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
#include <optional>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/hashtable/hashtable.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/om_access.h"
#include "kelp/om/om_class.h"
#include "kelp/om/om_pointer.h"
#include "kelp/om/om_print.h"
#include "kelp/om/om_root.h"
#include "kelp/om/om_stub.h"
#include "kelp/om/om_tag_set.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"
#include "zriop/zriop_assembly.h"
#include "zriop/zriop_bodystream.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_part_schema.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_qb.h"

namespace {

constexpr short kNoColor = 32767;
constexpr int kFaceClass = QB_CLASS_face;

// A colour table of one representation: the entry arrays are persistent and go with it.
class ColorTable {
 public:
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

bool is_solid_body(const ZRIOP_solid_info_s& r) {
  return (r.status & ZRIOP_SOLID_FLAG) != 0 && r.type == QB_CLASS_body;
}

// A group record of the description's own, zeroed and named.
ZRIOP_group_s* new_set(int area, const char* name, bool named) {
  auto* g = static_cast<ZRIOP_group_s*>(SM_calloc_in_area(area, 1, sizeof(ZRIOP_group_s)));
  g->name = SM_string_copy_in_area(area, name);
  g->layer = -1;
  g->is_named = named;
  return g;
}

int* copy_ints(int area, const std::vector<int>& v) {
  if (v.empty()) return nullptr;
  auto* out = static_cast<int*>(SM_alloc_in_area(area, v.size() * sizeof(int)));
  std::memcpy(out, v.data(), v.size() * sizeof(int));
  return out;
}

bool same(const int* a, int n, const std::vector<int>& b) {
  return n == (int)b.size() && (n == 0 || std::equal(a, a + n, b.begin()));
}

// A set of the list with no facets (bodies) and exactly these body (facet) record indices.
ZRIOP_group_s* find_equal(const ZRIOP_xml_set_list_s* list, bool bodies, const std::vector<int>& v) {
  for (int i = 0; i < list->n; ++i) {
    ZRIOP_group_s* g = list->sets[i];
    if (bodies ? g->n_facets == 0 && same(g->solid_info_indices, g->n_bodies, v)
               : g->n_bodies == 0 && same(g->facet_info_indices, g->n_facets, v))
      return g;
  }
  return nullptr;
}

void append(ZRIOP_xml_set_list_s* list, ZRIOP_group_s* set, int area) {
  if (list->n == list->capacity) {
    const int capacity = list->capacity == 0 ? 2 : list->capacity * 2;
    list->sets = static_cast<ZRIOP_group_s**>(
        SM_realloc_in_area(area, list->sets, (size_t)capacity * sizeof(ZRIOP_group_s*)));
    list->capacity = capacity;
  }
  list->sets[list->n++] = set;
}

ZRIOP_group_s* ring_next(ZRIOP_group_s* g) {
  return g->next_alternative != nullptr ? static_cast<ZRIOP_group_s*>(g->next_alternative) : g;
}

// Joins the rings of a and b into one; a set outside any ring is a ring of its own.
void join_rings(ZRIOP_group_s* a, ZRIOP_group_s* b) {
  for (ZRIOP_group_s* g = ring_next(a);; g = ring_next(g)) {
    if (g == b) return;
    if (g == a) break;
  }
  ZRIOP_group_s* after_a = ring_next(a);
  ZRIOP_group_s* after_b = ring_next(b);
  a->next_alternative = after_b;
  b->next_alternative = after_a;
}

// The indices with those of more appended that it lacks, sorted when it grew.
std::vector<int> extended(const int* first, int n_first, const int* more, int n_more) {
  std::vector<int> v(first, first + n_first);
  const size_t before = v.size();
  for (int i = 0; i < n_more; ++i)
    if (std::find(v.begin(), v.end(), more[i]) == v.end()) v.push_back(more[i]);
  if (v.size() != before) std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

extern "C" {

int ZRIOP__xml_area(const ZRIOP_xml_part_s* xp) { return *xp->top->area; }

ZRIOP_color_s* find_xml_color(int index, HASHTABLE_t* table, ZRIOP_xml_part_s* xp) {
  if (index == kNoColor) return nullptr;
  const uint32_t key = (uint32_t)index;
  if (void* found = HASHTABLE_elt(table, &key)) return static_cast<ZRIOP_color_s*>(found);
  const ZRIOP_part_s* part = xp->part;
  if (part == nullptr || index < 0 || index >= part->n_colors || part->colors == nullptr) {
    ERROR_note(ERROR_line, "Colour %d is outside the colour table (%d colours) of part %s", index,
               part != nullptr ? part->n_colors : 0,
               xp->filename != nullptr ? xp->filename : "");
    return nullptr;
  }
  auto* c = static_cast<ZRIOP_color_s*>(
      SM_alloc_in_area(ZRIOP__xml_area(xp), sizeof(ZRIOP_color_s)));
  *c = part->colors[index];
  HASHTABLE_set_elt(table, &key, c);
  return c;
}

void fill_xml_item(ZRIOP_xml_item_s* item, ZRIOP_xml_part_s* owner, const ZRIOP_solid_info_s* info) {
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

void fill_xml_rep(ZRIOP_xml_part_s* xp, ZRIOP_group_s* set, ZRIOP_xml_rep_s* rep) {
  const int area = ZRIOP__xml_area(xp);
  ZRIOP_part_s* part = xp->part;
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
    if (MACH__checking_level > 0) {
      if ((r.status & ZRIOP_SOLID_FLAG) == 0)
        ERROR_assertion_failed(ERROR_line, "(solid_info->status & ZRIOP_SOLID_FLAG) != 0");
      if (r.type != QB_CLASS_body)
        ERROR_assertion_failed(ERROR_line, "solid_info->type == QB_CLASS_body");
    }
    fill_xml_item(&rep->bodies[i], xp, &r);
    rep->bodies[i].color = find_xml_color(r.color, colors.get(), top);
    for (int k = 0; k < r.n_face_colors; ++k) {
      if (rep->n_faces == face_room) {
        face_room = face_room == 0 ? std::max(4, r.n_face_colors) : face_room * 2;
        rep->faces = static_cast<ZRIOP_xml_item_s*>(
            SM_realloc_in_area(area, rep->faces, (size_t)face_room * sizeof(ZRIOP_xml_item_s)));
      }
      const ZRIOP_solid_info_s& face = part->solid_info[r.face_color_indices[k]];
      ZRIOP_xml_item_s* item = &rep->faces[rep->n_faces++];
      std::memset(item, 0, sizeof *item);
      fill_xml_item(item, xp, &face);
      item->color = find_xml_color(face.color, colors.get(), top);
    }
  }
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
    ZRIOP_xml_item_s* item = &rep->facets[i];
    item->owner = xp;
    item->is_kernel_body = 0;
    STR_snprintf(item->key, sizeof item->key, "F%d-%u", r.facet_partition, r.facet_sub_file_id);
    item->color = find_xml_color(r.color, colors.get(), top);
  }
  colors.give_to(rep, area);
}

void add_reference_set(ZRIOP_group_s* set, ZRIOP_xml_part_s* xp, ZRIOP_xml_set_list_s* list) {
  const int area = ZRIOP__xml_area(xp);
  const ZRIOP_part_s* part = xp->part;
  const bool bodies_only = set->n_bodies > 0 && set->n_facets == 0;
  const bool facets_only = set->n_facets > 0 && set->n_bodies == 0;
  if (bodies_only || facets_only) {
    int* indices = bodies_only ? set->solid_info_indices : set->facet_info_indices;
    const int n = bodies_only ? set->n_bodies : set->n_facets;
    std::sort(indices, indices + n);
    ZRIOP_group_s* equal = find_equal(list, bodies_only, std::vector<int>(indices, indices + n));
    if (equal != nullptr && !equal->is_named) {
      equal->name = SM_string_copy_in_area(area, set->name);
      equal->is_named = true;
      return;
    }
  }
  append(list, set, area);

  ZRIOP_group_s* facetted = nullptr;
  bool all_facetted = set->n_bodies > 0;
  for (int i = 0; i < set->n_bodies && all_facetted; ++i)
    all_facetted = (part->solid_info[set->solid_info_indices[i]].status & ZRIOP_FACET_FLAG) != 0;
  if (all_facetted) {
    const std::vector<int> v = extended(set->solid_info_indices, set->n_bodies,
                                        set->facet_info_indices, set->n_facets);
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
  bool all_solid = set->n_facets > 0;
  for (int i = 0; i < set->n_facets && all_solid; ++i)
    all_solid = is_solid_body(part->solid_info[set->facet_info_indices[i]]);
  if (all_solid) {
    const std::vector<int> v = extended(set->facet_info_indices, set->n_facets,
                                        set->solid_info_indices, set->n_bodies);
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
  if (solid != nullptr) join_rings(set, solid);
  if (facetted != nullptr) join_rings(set, facetted);
}

void ZRIOP__make_xml_reps(ZRIOP_xml_part_s* xp) {
  const int area = ZRIOP__xml_area(xp);
  ZRIOP_part_s* part = xp->part;
  ZRIOP_xml_set_list_s list{};
  list.capacity = 2 * part->n_groups + 2;
  list.sets = static_cast<ZRIOP_group_s**>(
      SM_alloc_in_area(area, (size_t)list.capacity * sizeof(ZRIOP_group_s*)));

  ZRIOP_group_s* entire = new_set(area, "EntirePart", true);
  std::vector<int> bodies, records, partitions, facets;
  for (int i = 0; i < part->solid_info_count; ++i) {
    const ZRIOP_solid_info_s& r = part->solid_info[i];
    if (is_solid_body(r)) {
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
  for (int g = 0; g < part->n_groups; ++g)
    if (part->groups[g].name != nullptr) add_reference_set(&part->groups[g], xp, &list);

  xp->n_reps = list.n;
  xp->reps = static_cast<ZRIOP_xml_rep_s*>(
      SM_calloc_in_area(area, (size_t)list.n, sizeof(ZRIOP_xml_rep_s)));
  for (int i = 0; i < list.n; ++i) list.sets[i]->xml_rep = &xp->reps[i];
  for (int i = 0; i < list.n; ++i) fill_xml_rep(xp, list.sets[i], &xp->reps[i]);
  for (int i = 0; i < list.n; ++i) {
    auto* next = static_cast<ZRIOP_group_s*>(list.sets[i]->next_alternative);
    xp->reps[i].alternative = next != nullptr ? static_cast<ZRIOP_xml_rep_s*>(next->xml_rep) : nullptr;
  }
}

}  // extern "C"
