// Bodies, groups, reference sets and attributes: what a part's object data say of its bodies,
// collected once into the part record, and the queries answered from it.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_map.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/text/text.h"
#include "zriop/zriop_assembly.h"
#include "zriop/zriop_bodystream.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_part_schema.h"
#include "zriop/zriop_private.h"

namespace {

constexpr int kCorrupt = 580044;
constexpr short kBodyClass = 5006;
// The thin build reads neither face records nor area facets.
[[maybe_unused]] constexpr short kFaceClass = 5004;
constexpr short kOwnColor = 32767;
constexpr int kNameRoom = 64;
[[maybe_unused]] constexpr int kAreaFacetBody = 67201697;
constexpr int kAreaRefsetName = 459110;
constexpr int kAreaRefsetMembers = 134290657;
constexpr int kAreaAttributes = 852462;

int id(int which) { return ZRIOP__part_id(which); }
int att(const char* name) { return OM_lookup_attribute(name); }

// ---- The record's maps: tags to record index + 1, 0 for none ----

using MapInsert = void (*)(OM_index_for_map_s*, int, int);
using MapLookup = int (*)(OM_index_for_map_s*, int);
using MapDelete = void (*)(OM_index_for_map_s*, int);

#ifdef ZRIOP_THIN
int map_lookup(void* map, unsigned key) {
  const auto& m = *static_cast<ZRIOP__record_map*>(map);
  const auto it = m.find(key);
  return it != m.end() ? it->second : 0;
}
void map_delete(void* map, unsigned key) { static_cast<ZRIOP__record_map*>(map)->erase(key); }
// A second value for a key is refused as the object manager's maps refuse it.
void map_insert(void* map, unsigned key, int value) {
  if (!static_cast<ZRIOP__record_map*>(map)->emplace(key, value).second)
    ERROR_raise(ERROR_line, 580100, "Tag %u has a solid record already", key);
}
#else
int map_lookup(OM_index_for_map_s* map, unsigned key) {
  return om_map::pub<MapLookup>(map, OM_map_lookup_slot)(map, (int)key);
}
void map_delete(OM_index_for_map_s* map, unsigned key) {
  om_map::pub<MapDelete>(map, OM_map_delete_slot)(map, (int)key);
}
void map_insert(OM_index_for_map_s* map, unsigned key, int value) {
  om_map::pub<MapInsert>(map, OM_map_insert_slot)(map, (int)key, value);
}
#endif
using RecordMap = decltype(ZRIOP_part_s::solid_info_map);

// ---- Body partitions ----

bool is_body_type(int type) {
  return type == PART_PARTITION_BODY || type == PART_PARTITION_SHEET ||
         type == PART_PARTITION_ASSEMBLY;
}

// The number of the first run of digits in the key; false without one.
bool body_id_of_key(const char* key, int* body) {
  const char* p = key;
  while (*p != '\0' && !std::isdigit((unsigned char)*p)) ++p;
  if (*p == '\0') return false;
  long n = 0;
  for (; std::isdigit((unsigned char)*p); ++p) n = std::min<long>(n * 10 + (*p - '0'), INT_MAX);
  *body = (int)n;
  return true;
}

}  // namespace

// What the part's partition table says of each partition, read once for the part: its type,
// its key and the body id in the key, and the first partition of each body id and of each key;
// and, while the report flags stand, the reported bodies in order. The table never changes
// while the part is open, so no query formats a key or walks the table again.
namespace {
template <class T>
using SmVector = std::vector<T, ZRIOP__sm_allocator<T>>;
using SmString = std::basic_string<char, std::char_traits<char>, ZRIOP__sm_allocator<char>>;
struct TextHash {
  size_t operator()(const SmString& s) const { return std::hash<std::string_view>()(s); }
};
template <class K, class H = std::hash<K>>
using SmMap = std::unordered_map<K, int, H, std::equal_to<K>,
                                 ZRIOP__sm_allocator<std::pair<const K, int>>>;
}  // namespace

struct ZRIOP__partition_index {
  SmVector<int> type;
  SmVector<SmString> key;
  SmVector<int> body_id;  // -1 where the key has no digits
  SmMap<int> body_partition;
  SmMap<SmString, TextHash> key_partition;
  bool ordered = false;
  SmVector<int> reported;  // the partition of each reported body
  SmVector<int> body_of;   // per partition: its body index, or -1
};

void ZRIOP__free_partition_index(ZRIOP_part_s* part) {
  ZRIOP__sm_delete(part->partition_index);
  part->partition_index = nullptr;
}

namespace {

ZRIOP__partition_index& index_of(ZRIOP_part_s* part) {
  if (part->partition_index != nullptr)
    return *static_cast<ZRIOP__partition_index*>(part->partition_index);
  std::unique_ptr<ZRIOP__partition_index, void (*)(ZRIOP__partition_index*)> made(
      ZRIOP__sm_new<ZRIOP__partition_index>(), ZRIOP__sm_delete<ZRIOP__partition_index>);
  PFEDIT_stream_s* file = ZRIOP__part_file(part);
  const auto n = (size_t)std::max(part->n_partitions, 0);
  made->type.resize(n);
  made->key.resize(n);
  made->body_id.assign(n, -1);
  for (int i = 0; i < (int)n; ++i) {
    made->type[(size_t)i] = PFEDIT_ask_partition_type(file, i);
    char* key = PFEDIT_ask_partition_key(file, i);
    try {
      made->key[(size_t)i] = key;
    } catch (...) {
      SM_free(key);
      throw;
    }
    SM_free(key);
    made->key_partition.emplace(made->key[(size_t)i], i);
    int body = 0;
    if (!is_body_type(made->type[(size_t)i])) continue;
    if (!body_id_of_key(made->key[(size_t)i].c_str(), &body)) continue;
    made->body_id[(size_t)i] = body;
    made->body_partition.emplace(body, i);
  }
  part->partition_index = made.release();
  return *static_cast<ZRIOP__partition_index*>(part->partition_index);
}

// The index with the reported bodies of the report flags as they stand now.
ZRIOP__partition_index& ordered_index(ZRIOP_part_s* part) {
  ZRIOP__partition_index& x = index_of(part);
  if (x.ordered) return x;
  x.reported.clear();
  x.body_of.assign(x.type.size(), -1);
  for (int i = 0; i < (int)x.type.size(); ++i) {
    if (!ZRIOP__is_reported(part, i) || !is_body_type(x.type[(size_t)i])) continue;
    x.body_of[(size_t)i] = (int)x.reported.size();
    x.reported.push_back(i);
  }
  x.ordered = true;
  return x;
}

// The report flags are about to change, or have changed.
void flags_changed(ZRIOP_part_s* part) {
  if (part->partition_index != nullptr)
    static_cast<ZRIOP__partition_index*>(part->partition_index)->ordered = false;
}

[[maybe_unused]] bool partition_body_id(ZRIOP_part_s* part, int index, int* body) {
  const int b = index_of(part).body_id[(size_t)index];
  if (b < 0) return false;
  *body = b;
  return true;
}

[[maybe_unused]] bool is_body_partition(ZRIOP_part_s* part, int index) {
  return is_body_type(index_of(part).type[(size_t)index]);
}

}  // namespace

int body_index_to_partition_index(ZRIOP_part_s* part, int body) {
  if (body < 0) return -1;
  const ZRIOP__partition_index& x = ordered_index(part);
  return body < (int)x.reported.size() ? x.reported[(size_t)body] : -1;
}

namespace {

int partition_index_to_body_index(ZRIOP_part_s* part, int index) {
  if (index < 0 || index >= part->n_partitions) return -1;
  return ordered_index(part).body_of[(size_t)index];
}

int body_id_to_partition_index(ZRIOP_part_s* part, int body_id) {
  const ZRIOP__partition_index& x = index_of(part);
  const auto it = x.body_partition.find(body_id);
  return it != x.body_partition.end() ? it->second : -1;
}

// A group member's body index: -1 for a partition that is no reported body, kLackingPartition
// for one the file lacks.
constexpr int kLackingPartition = -2;
int member_body_index(ZRIOP_part_s* part, int body_id) {
  const int partition = body_id_to_partition_index(part, body_id);
  return partition < 0 ? kLackingPartition : partition_index_to_body_index(part, partition);
}

// ---- Objects ----

short ask_short(const void* object, const char* name) { return (short)OM_ask_int(object, att(name)); }

[[maybe_unused]] int kernel_tag_field(const void* object) { return ZRIOP__kernel_tag_field(object); }

[[maybe_unused]] bool is_class(const void* object, int class_id) {
  return object != nullptr && ((const OM_object_s*)object)->isa == class_id;
}
bool is_subclass(const void* object, int class_id) {
  return object != nullptr && class_id != 0 && OM_is_subclass(((const OM_object_s*)object)->isa, class_id);
}

bool is_alive(const void* entity) { return (OM_ask_int(entity, att(ZRIOP_ATT_STATUS)) & 3) == 3; }

unsigned tag_of(const void* object) {
  if (OM_is_stub(object)) return ((const OM_stub_s*)object)->tag;
  return OM_ask_object_tag(object);
}

void print_tag_info(unsigned tag) {
  TAG_file_s* file = TAG_ask_file_id_of_tag(tag);
  const char* name = file != nullptr ? TAG_ask_filename_of_file_id(file) : "";
  ERROR_lprintf("Tag %d, filename %s, sub_file_id %d, version %d\n", (int)tag,
                name != nullptr ? name : "", (int)TAG_ask_sub_file_id_of_tag(tag),
                (int)TAG_ask_version_of_tag(tag));
  OM_error_print_object_in_full(TAG_ask_pointer_of_tag(tag));
}

// The collection's walks over entity chains and record areas: bounded, stubs loaded.
struct Reader {
  ZRIOP_part_s* part;
  zriop::Loader& loader;

  void* chain(int number) {
    if (ZRIOP__chain_head(part->rm_part, number) == nullptr) return nullptr;
    return loader.ask(part->rm_part, id(ZRIOP__ID_entity_type_chains), number);
  }
  template <typename Fn>
  void for_chain(int number, Fn&& fn) {
    void* head = chain(number);
    zriop::Walk walk(loader, head);
    for (void* e = head; e != nullptr; e = walk.next(e)) fn(e);
  }
  // Each record area of the entity until fn answers true.
  template <typename Fn>
  bool for_areas(void* entity, Fn&& fn) {
    void* head = loader.ask(entity, id(ZRIOP__ID_first_record_area));
    zriop::Walk walk(loader, head);
    for (void* a = head; a != nullptr; a = walk.next(a))
      if (fn(a, OM_ask_int(a, id(ZRIOP__ID_type_code)))) return true;
    return false;
  }
  // The area's links: its one link, or each non-null element of its pointer array.
  template <typename Fn>
  void for_links(void* area, Fn&& fn) {
    const int records = id(ZRIOP__ID_records);
    if (!is_subclass(area, id(ZRIOP__ID_complex_area))) {
      if (void* r = loader.ask(area, records)) fn(r);
      return;
    }
    const int n = OM_ask_array_length(area, records, 0, nullptr);
    for (int i = 0; i < n; ++i)
      if (void* r = loader.ask(area, records, i)) fn(r);
  }
};

// ---- The record as it was, put back when a collection fails ----

class Snapshot {
 public:
  explicit Snapshot(ZRIOP_part_s* part)
      : part_(part),
        records_(part->solid_info, part->solid_info + part->solid_info_count),
        flags_(part->n_partitions),
        n_groups_(part->n_groups),
        groups_(part->groups),
        rm_part_(part->rm_part),
        has_drawings_(part->has_drawings),
        last_save_time_(part->last_save_time) {
    for (int i = 0; i < part->n_partitions; ++i) flags_[(size_t)i] = ZRIOP__is_reported(part, i);
#ifndef ZRIOP_THIN
    std::memcpy(box_, part->bounding_box, sizeof box_);
#endif
  }
  void inserted(RecordMap map, unsigned key) { keys_.push_back({map, key}); }
  // The groups array the collection replaced, freed once it succeeds.
  ZRIOP_group_s* old_groups() const { return groups_; }

  void restore() {
#ifndef ZRIOP_THIN
    for (int i = 0; i < part_->solid_info_count; ++i) {
      int* a = part_->solid_info[i].face_color_indices;
      const bool kept = i < (int)records_.size() && records_[(size_t)i].face_color_indices == a;
      if (a != nullptr && !kept) SM_free(a);
    }
#endif
    part_->solid_info_count = (int)records_.size();
    if (!records_.empty())
      std::memcpy(part_->solid_info, records_.data(), records_.size() * sizeof records_[0]);
    for (size_t i = 0; i < flags_.size(); ++i) ZRIOP__set_reported(part_, (int)i, flags_[i]);
    flags_changed(part_);
    if (part_->groups != groups_) {
      for (int i = n_groups_; i < part_->n_groups; ++i) {
        ZRIOP_group_s& g = part_->groups[i];
#ifdef ZRIOP_THIN
        for (void* p : {(void*)g.name, (void*)g.bodies})
#else
        for (void* p : {(void*)g.name, (void*)g.bodies, (void*)g.solid_info_indices,
                        (void*)g.partition_body_indices, (void*)g.facet_info_indices})
#endif
          if (p != nullptr) SM_free(p);
      }
      if (part_->groups != nullptr) SM_free(part_->groups);
    }
    part_->groups = groups_;
    part_->n_groups = n_groups_;
    part_->rm_part = rm_part_;
    part_->has_drawings = has_drawings_;
    part_->last_save_time = last_save_time_;
#ifndef ZRIOP_THIN
    std::memcpy(part_->bounding_box, box_, sizeof box_);
#endif
    for (auto& [map, key] : keys_) {
      try {
        map_delete(map, key);
      } catch (Kez::Error::Exception& ex) {
        ERROR_CATCH_START(ex, ERROR_recover_default);
        ex.doDefaultEndAction(ERROR_recover_default);
      }
    }
  }

 private:
  ZRIOP_part_s* part_;
  std::vector<ZRIOP_solid_info_s> records_;
  std::vector<bool> flags_;
  int n_groups_;
  ZRIOP_group_s* groups_;
  RM_part_s* rm_part_;
  bool has_drawings_;
  int last_save_time_;
#ifndef ZRIOP_THIN
  double box_[6];
#endif
  std::vector<std::pair<RecordMap, unsigned>> keys_;
};

/* A read that must leave the record as it was works on copies of the record array and the
   colour table: the read grows the one and replaces the other, and the host may hold addresses
   in both until the part is closed. */
class WorkingCopies {
 public:
  WorkingCopies(ZRIOP_part_s* part, bool active)
      : part_(part),
        active_(active),
        records_(part->solid_info),
        count_(part->solid_info_count),
        room_(part->max_solid_info_count),
        colors_(part->colors),
        n_colors_(part->n_colors) {
    if (!active_) return;
    ZRIOP_solid_info_s* copy = nullptr;
    if (room_ > 0) {
      copy = static_cast<ZRIOP_solid_info_s*>(
          SM_alloc_persistent((size_t)room_ * sizeof(ZRIOP_solid_info_s)));
      std::memcpy(copy, records_, (size_t)count_ * sizeof(ZRIOP_solid_info_s));
    }
    part_->solid_info = copy;
    part_->colors = nullptr;
    part_->n_colors = 0;
  }
  WorkingCopies(const WorkingCopies&) = delete;
  WorkingCopies& operator=(const WorkingCopies&) = delete;
  ~WorkingCopies() { put_back(); }

  // The record as it was; what the read made of the copies is freed.
  void put_back() {
    if (!active_) return;
    active_ = false;
    if (part_->solid_info != nullptr && part_->solid_info != records_) SM_free(part_->solid_info);
    part_->solid_info = records_;
    part_->solid_info_count = count_;
    part_->max_solid_info_count = room_;
    if (part_->colors != nullptr && part_->colors != colors_) SM_free(part_->colors);
    part_->colors = colors_;
    part_->n_colors = n_colors_;
  }

 private:
  ZRIOP_part_s* part_;
  bool active_;
  ZRIOP_solid_info_s* records_;
  int count_;
  int room_;
  ZRIOP_color_s* colors_;
  int n_colors_;
};

// Appends v to an int array of n entries and room for *room, grown by step entries.
void append_int(int** array, int n, int* room, int v, int step) {
  if (n >= *room) {
    *room = n + step;
    *array = static_cast<int*>(SM_realloc_persistent(*array, (size_t)*room * sizeof(int)));
  }
  (*array)[n] = v;
}

void insert(Snapshot& snap, RecordMap map, unsigned key, int value) {
  map_insert(map, key, value);
  snap.inserted(map, key);
}

[[maybe_unused]] int facet_partition_of(ZRIOP_part_s* part, unsigned tag) {
  return ZRIOP__facet_partition_of(part, tag);
}

}  // namespace

// The in-memory kernel-tag field: the record index the read gave it, or -1.
int ZRIOP__kernel_tag_field(const void* object) {
  const int offset =
      OM_ask_attribute_offset(((const OM_object_s*)object)->isa, att(ZRIOP_ATT_KERNEL_TAG));
  int32_t v = -1;
  std::memcpy(&v, (const char*)object + offset, sizeof v);
  return v;
}

// The partition id in the name of the facet topology's tag file: the number after its last
// blank.
int ZRIOP__facet_partition_of(ZRIOP_part_s* part, unsigned tag) {
  TAG_file_s* file = TAG_ask_file_id_of_tag(tag);
  const char* name = file != nullptr ? TAG_ask_filename_of_file_id(file) : nullptr;
  if (name == nullptr) name = "";
  const char* blank = std::strrchr(name, ' ');
  if (blank == nullptr) ERROR_internal(ERROR_line, "bad tag file name \"%s\"", name);
  const char* p = blank + 1;
  while (*p != '\0' && !std::isdigit((unsigned char)*p)) ++p;
  if (*p == '\0') ERROR_internal(ERROR_line, "can't search for fixed id partitions by file id");
  long n = 0;
  for (; std::isdigit((unsigned char)*p); ++p) n = std::min<long>(n * 10 + (*p - '0'), INT_MAX);
  PFEDIT_stream_s* f = ZRIOP__part_file(part);
  for (int i = 0; i < part->n_partitions; ++i)
    if (PFEDIT_ask_partition_id(f, i) == (int)n) return (int)n;
  ERROR_raise(ERROR_line, ZRIOP_err_no_such_body, "No facet partition %ld in part %s", n,
              part->leaf_name);
}

namespace {

void collect_faces(ZRIOP_part_s* part, Snapshot& snap, bool used_layers[257]) {
  const int subtype = att(ZRIOP_ATT_ENTITY_SUBTYPE);
  for (int i = 0; i < part->solid_info_count; ++i) {
    ZRIOP_solid_info_s* r = &part->solid_info[i];
    insert(snap, part->solid_info_map, tag_of(r->object), i + 1);
#ifndef ZRIOP_THIN
    r->n_face_colors = 0;
    r->face_color_indices = nullptr;
#endif
  }
  std::vector<int> rooms((size_t)part->solid_info_count, 0);
  for (int i = 0; i < part->solid_info_count; ++i) {
    ZRIOP_solid_info_s* r = &part->solid_info[i];
    void* object = r->object;
    r->color = ask_short(object, ZRIOP_ATT_COLOR);
    r->layer = ask_short(object, ZRIOP_ATT_LAYER);
    if (OM_ask_int(object, subtype) == 0 && r->layer >= 1 && r->layer <= 256) {
      used_layers[r->layer] = true;
      const int p = body_id_to_partition_index(part, r->body);
      if (p >= 0) ZRIOP__set_reported(part, p, true);
    }
#ifdef ZRIOP_THIN
    // The thin record keeps no face colours.
    (void)rooms;
    (void)kOwnColor;
  }
}
#else
    if (r->type != kFaceClass) continue;
    void* body = OM_ask_pointer(object, att(ZRIOP_ATT_OWNING_BODY));
    if (body != nullptr && OM_is_stub(body)) body = nullptr;
    if (body == nullptr) {
      ERROR_lprintf("Found null parent\n");
      OM_error_print_object_in_full(nullptr);
    }
    if (r->color == kOwnColor) continue;
    if (body == nullptr || ask_short(body, ZRIOP_ATT_COLOR) == r->color ||
        kernel_tag_field(body) == -1) {
      r->color = kOwnColor;
      continue;
    }
    const unsigned body_tag = tag_of(body);
    const int found = map_lookup(part->solid_info_map, body_tag);
    if (found <= 0 || found > part->solid_info_count) {
      print_tag_info(tag_of(object));
      print_tag_info(body_tag);
      ERROR_internal(ERROR_line, "Cannot find solid info for solid tag %d", (int)body_tag);
    }
    ZRIOP_solid_info_s* owner = &part->solid_info[found - 1];
    int& room = rooms[(size_t)(found - 1)];
    // Sized by the body's face set; faces that name the body from outside it grow the array.
    const int faces = std::max(1, OM_ask_array_length(body, att(ZRIOP_ATT_FACES), 0, nullptr));
    append_int(&owner->face_color_indices, owner->n_face_colors, &room, i,
               owner->face_color_indices == nullptr ? faces : std::max(16, room));
    ++owner->n_face_colors;
  }
}
#endif

#ifndef ZRIOP_THIN
void collect_facets(ZRIOP_part_s* part, Snapshot& snap, Reader& rd) {
  const int solid_body = id(ZRIOP__ID_solid_body);
  int number = 0;
  rd.for_chain(ZRIOP_CHAIN_FACETS, [&](void* model) {
    ++number;
    int record = -1;
    rd.for_areas(model, [&](void* area, int type) {
      if (type != kAreaFacetBody) return false;
      bool found = false;
      rd.for_links(area, [&](void* body) {
        if (found || !is_class(body, solid_body) || kernel_tag_field(body) == -1) return;
        const int i = map_lookup(part->solid_info_map, tag_of(body));
        if (i <= 0 || i > part->solid_info_count) {
          print_tag_info(tag_of(model));
          OM_error_print_object_in_full(area);
          print_tag_info(tag_of(body));
          ERROR_internal(ERROR_line, "Cannot find solid %p (facet record %d) in solid_info table",
                         body, number);
        }
        record = i - 1;
        found = true;
      });
      return found;
    });
    if (record < 0) {
      const short color = ask_short(model, ZRIOP_ATT_COLOR);
      ZRIOP_solid_info_s* r = ZRIOP__append_solid_info(part);
      r->color = color;
      record = part->solid_info_count - 1;
    }
    void* topology = OM_ask_pointer(model, att(ZRIOP_ATT_FACET_TOPOLOGY));
    if (topology == nullptr)
      ERROR_raise(ERROR_line, kCorrupt, "Facetted model %d of part %s has no topology", number,
                  part->leaf_name);
    const unsigned tag = tag_of(topology);
    const int partition = facet_partition_of(part, tag);
    ZRIOP_solid_info_s* r = &part->solid_info[record];
    r->status |= ZRIOP_FACET_FLAG;
    r->facet_sub_file_id = TAG_ask_sub_file_id_of_tag(tag);
    r->facet_partition = partition;
    insert(snap, part->facet_info_map, tag_of(model), record + 1);
  });
}
#endif

ZRIOP_group_s* add_groups(ZRIOP_part_s* part, const Snapshot& snap, int n) {
  auto* grown = static_cast<ZRIOP_group_s*>(
      SM_calloc_persistent((size_t)(part->n_groups + n), sizeof(ZRIOP_group_s)));
  if (part->n_groups > 0) std::memcpy(grown, part->groups, (size_t)part->n_groups * sizeof *grown);
  // An array this collection made is ours to drop; the one it began with, the snapshot's.
  if (part->groups != nullptr && part->groups != snap.old_groups()) SM_free(part->groups);
  for (int i = part->n_groups; i < part->n_groups + n; ++i) {
    grown[i].layer = -1;
#ifndef ZRIOP_THIN
    grown[i].is_named = true;
#endif
  }
  part->groups = grown;  // the earlier array is freed once the collection succeeds
  return grown;
}

void collect_layer_groups(ZRIOP_part_s* part, const Snapshot& snap, const bool used[257]) {
  int n = 0;
  for (int l = 1; l <= 256; ++l) n += used[l] ? 1 : 0;
  if (n == 0) return;
  const int first = part->n_groups;
  ZRIOP_group_s* groups = add_groups(part, snap, n);
  for (int l = 1, g = first; l <= 256; ++l)
    if (used[l]) groups[g++].layer = l;
  part->n_groups = first + n;
  std::vector<int> rooms((size_t)part->n_groups, 0);
  for (int i = 0; i < part->solid_info_count; ++i) {
    const ZRIOP_solid_info_s& r = part->solid_info[i];
#ifdef ZRIOP_THIN
    if (r.type != kBodyClass || r.layer < 1 || r.layer > 256) continue;
#else
    if ((r.status & ZRIOP_SOLID_FLAG) == 0 || r.type != kBodyClass || r.layer < 1 || r.layer > 256)
      continue;
#endif
    for (int g = first; g < part->n_groups; ++g) {
      ZRIOP_group_s& group = part->groups[g];
      if (group.layer != r.layer) continue;
      append_int(&group.bodies, group.n_bodies, &rooms[(size_t)g], member_body_index(part, r.body), 16);
      ++group.n_bodies;
      break;
    }
  }
}

// A set's members as a flat array (duplicates once), the object-manager set deleted.
std::vector<void*> flatten(const std::vector<void*>& members) {
  std::vector<void*> out;
  if (members.empty()) return out;
  OM_set_s* set = OM_create_set(nullptr);
  try {
    for (void* m : members) OM_insert_into_set(set, (OM_object_s*)m);
    int n = 0;
    OM_object_s** flat = nullptr;
    OM_flatten_set(set, &n, &flat);
    out.assign(flat, flat + n);
    if (flat != nullptr) SM_free(flat);
  } catch (...) {
    OM_delete_object(set);
    throw;
  }
  OM_delete_object(set);
  return out;
}

void collect_refsets(ZRIOP_part_s* part, const Snapshot& snap, Reader& rd) {
  std::vector<void*> sets;
  rd.for_chain(ZRIOP_CHAIN_REFERENCE_SETS, [&](void* e) { sets.push_back(e); });
  if (sets.empty()) return;
  const int first = part->n_groups;
  add_groups(part, snap, (int)sets.size());
  const int displayable = id(ZRIOP__ID_displayable_entity);
  const int solid_body = id(ZRIOP__ID_solid_body);
#ifdef ZRIOP_THIN
  const int topology = 0;  // no facet classes are read
#else
  const int topology = OM_lookup_class(ZRIOP_CLASS_FACET_TOPOLOGY);
#endif
  const int name_att = att(ZRIOP_ATT_NAME);
  for (size_t s = 0; s < sets.size(); ++s) {
    // Counted now: a failure from here on frees what this group holds.
    part->n_groups = first + (int)s + 1;
    ZRIOP_group_s& g = part->groups[first + (int)s];
    std::vector<void*> bodies, facets;
    rd.for_areas(sets[s], [&](void* area, int type) {
      if (type == kAreaRefsetName && g.name == nullptr) {
        void* rec = rd.loader.ask(area, id(ZRIOP__ID_records));
        const char* text = rec != nullptr ? OM_ask_string(rec, name_att) : nullptr;
        if (text != nullptr) {
          const size_t n = std::strlen(text);
          g.name = static_cast<char*>(SM_alloc_persistent(n + 1));
          std::memcpy(g.name, text, n + 1);
        }
      } else if (type == kAreaRefsetMembers) {
        rd.for_links(area, [&](void* m) {
          if (!is_subclass(m, displayable) || !is_alive(m)) return;
          const short layer = ask_short(m, ZRIOP_ATT_LAYER);
          if (layer < 1 || layer > 256) return;
          if (is_subclass(m, solid_body))
            bodies.push_back(m);
          else if (is_subclass(m, topology))
            facets.push_back(m);
        });
      }
      return false;
    });
    const std::vector<void*> set_bodies = flatten(bodies), set_facets = flatten(facets);
    if (!set_bodies.empty()) {
      g.bodies = static_cast<int*>(SM_alloc_persistent(set_bodies.size() * sizeof(int)));
#ifndef ZRIOP_THIN
      g.solid_info_indices = static_cast<int*>(SM_alloc_persistent(set_bodies.size() * sizeof(int)));
#endif
    }
    for (void* b : set_bodies) {
      const int i = map_lookup(part->solid_info_map, tag_of(b));
      if (i <= 0 || i > part->solid_info_count) {
        print_tag_info(tag_of(b));
        ERROR_internal(ERROR_line, "Cannot find solid %p in solid_table", b);
      }
      g.bodies[g.n_bodies] = member_body_index(part, part->solid_info[i - 1].body);
#ifndef ZRIOP_THIN
      g.solid_info_indices[g.n_bodies] = i - 1;
#endif
      ++g.n_bodies;
    }
#ifndef ZRIOP_THIN
    if (!set_facets.empty())
      g.facet_info_indices = static_cast<int*>(SM_alloc_persistent(set_facets.size() * sizeof(int)));
    for (void* f : set_facets) {
      const int i = map_lookup(part->facet_info_map, tag_of(f));
      if (i <= 0 || i > part->solid_info_count) {
        print_tag_info(tag_of(f));
        ERROR_internal(ERROR_line, "Cannot find facet topology %p in facet table", f);
      }
      g.facet_info_indices[g.n_facets++] = i - 1;
    }
#endif
  }
}

#ifndef ZRIOP_THIN
void collect_box(ZRIOP_part_s* part, Reader& rd, PART_units units) {
  for (double& v : part->bounding_box) v = 0;
  bool done = false;
  rd.for_chain(ZRIOP_CHAIN_PART_ENTITIES, [&](void* e) {
    if (done) return;
    done = rd.for_areas(e, [&](void* area, int type) {
      if (type != ZRIOP_AREA_BOX) return false;
      void* rec = rd.loader.ask(area, id(ZRIOP__ID_records));
      if (rec != nullptr) get_box_of_record(rec, nullptr, units, part->bounding_box);
      return true;
    });
  });
}
#endif

// Steps after the read, with the object partition's stream for the objects not yet loaded.
void collect(ZRIOP_part_s* part, Snapshot& snap, CSTREAM_s* stream, const char* name) {
  zriop::Loader loader(part, name, stream, OM_ask_root_object(part->rm_part));
  Reader rd{part, loader};
#ifdef ZRIOP_THIN
  // The thin record is kept in the order of its searches, and reports the bodies on a layer only.
  std::stable_sort(part->solid_info, part->solid_info + part->solid_info_count,
                   [](const ZRIOP_solid_info_s& a, const ZRIOP_solid_info_s& b) {
                     return compare_info(&a, &b) < 0;
                   });
  for (int i = 0; i < part->n_partitions; ++i) ZRIOP__set_reported(part, i, false);
  bool used[257] = {};
  collect_faces(part, snap, used);
  flags_changed(part);
  collect_layer_groups(part, snap, used);
  collect_refsets(part, snap, rd);
}
#else
  for (int i = 0; i < part->n_partitions; ++i)
    part->partition_flags[i] = (part->options & ZRIOP_option_all_partitions) != 0 ? 2 : 0;
  bool used[257] = {};
  collect_faces(part, snap, used);
  collect_facets(part, snap, rd);
  for (int i = 0; i < part->n_partitions; ++i) {
    int body = 0;
    if (part->partition_flags[i] != 2 || !is_body_partition(part, i)) continue;
    const bool has_id = partition_body_id(part, i, &body);
    ZRIOP_solid_info_s* r = ZRIOP__append_solid_info(part);
    r->status = ZRIOP_PARTITION_FLAG;
    r->type = kBodyClass;
    r->facet_sub_file_id = (unsigned)-1;
    r->facet_partition = i;
    r->body = has_id ? body : 0;
  }
  flags_changed(part);
  collect_layer_groups(part, snap, used);
  collect_refsets(part, snap, rd);
  int units = 1;
  const int status = ZRIOP_ask_int_property(part, 3, &units);
  if (status != 0) ERROR_raise(ERROR_line, status, "Cannot ask the units of part %s", part->leaf_name);
  collect_box(part, rd, units == 1 ? PART_UNITS_MM : PART_UNITS_INCH);
}
#endif

int code_of(Kez::Error::Exception& ex) {
  ERROR_CATCH_START(ex, ERROR_recover_default);
  const int code = ex.askCode();
  ex.doDefaultEndAction(ERROR_recover_default);
  return code;
}

// Runs work on the part's object data, read under a mark of its own unless the part keeps its
// read data; any failure puts the record back as it was and undoes what was read.
// With `leave_record`, the record is put back however the work ends: the read only serves it.
template <typename Work>
int with_object_data(ZRIOP_part_s* part, bool leave_record, Work&& work) {
  Snapshot snap(part);
  WorkingCopies copies(part, leave_record);
  const bool keep = part->keep_read_data;
  const int mark = keep ? 0 : ZRIOP__set_mark();
  // A part that keeps its read data has its objects in memory already.
  const bool read = !(keep && leave_record && part->rm_part != nullptr);
  int status = read ? ZRIOP__read_rm(part) : 0;
  CSTREAM_s* stream = nullptr;
  char* name = nullptr;
  if (status == 0) {
    try {
      name = ZRIOP__tag_file_name(part, "R", INT_MIN);
      status = ZRIOP__open_partition(part, PART_PARTITION_PART_DATA, &stream);
      if (status == 0) work(snap, stream, name);
    } catch (Kez::Error::Exception& ex) {
      status = code_of(ex);
    } catch (std::bad_alloc&) {
      status = ZRIOP__foreign_code(true);
    }
  }
  if (stream != nullptr) ZRIOP_stream_close(stream);
  if (name != nullptr) SM_free(name);
  if (status != 0 || leave_record) snap.restore();
  copies.put_back();
  if (!keep) {
    const int undone = ZRIOP__undo(mark);
    if (status == 0) status = undone;
    if (undone != 0 && status == undone && !leave_record) snap.restore();
    // Objects of the read are gone: nothing may point at them.
    for (int i = 0; i < part->solid_info_count && undone == 0; ++i) part->solid_info[i].object = nullptr;
    if (undone == 0) part->rm_part = nullptr;
  }
  if (status == 0 && snap.old_groups() != nullptr && snap.old_groups() != part->groups)
    SM_free(snap.old_groups());
  return status;
}

}  // namespace

extern "C" {

int ZRIOP__get_rm_data(ZRIOP_part_s* part) {
  if (part->collected || part->n_groups > 0) return 0;
  const int status = with_object_data(part, false, [&](Snapshot& snap, CSTREAM_s* stream, const char* name) {
    collect(part, snap, stream, name);
  });
  if (status == 0) part->collected = true;
  return status;
}

int ZRIOP_ask_body_count(ZRIOP_part_s* part, int* count) {
  ZRIOP__Call call("ZRIOP_ask_body_count %p", static_cast<void*>(part));
  int n = 0;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || count == nullptr) return ZRIOP_err_bad_argument;
    *count = 0;
    const int s = ZRIOP__get_rm_data(part);
    if (s != 0) return ZRIOP__translate_error(s);
    n = (int)ordered_index(part).reported.size();
    *count = n;
    return 0;
  });
  call.result("%d => %d", status == 0 ? n : 0, status);
  return status;
}

int ZRIOP_ask_body_key(ZRIOP_part_s* part, int body, char* key) {
  ZRIOP__Call call("ZRIOP_ask_body_key %p %d", static_cast<void*>(part), body);
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || key == nullptr) return ZRIOP_err_bad_argument;
    key[0] = '\0';
    const int s = ZRIOP__get_rm_data(part);
    if (s != 0) return ZRIOP__translate_error(s);
    const int p = body_index_to_partition_index(part, body);
    if (p < 0) return ZRIOP_err_no_such_body;
    std::snprintf(key, kNameRoom, "%s", index_of(part).key[(size_t)p].c_str());
    return 0;
  });
  call.result("%s => %d", status == 0 ? key : "", status);
  return status;
}

int ZRIOP_ask_body_type(ZRIOP_part_s* part, int body, int* type) {
  ZRIOP__Call call("ZRIOP_ask_body_type %p %d", static_cast<void*>(part), body);
  int answer = 0;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || type == nullptr) return ZRIOP_err_bad_argument;
    const int s = ZRIOP__get_rm_data(part);
    if (s != 0) return ZRIOP__translate_error(s);
    const int p = body_index_to_partition_index(part, body);
    if (p < 0) return ZRIOP_err_no_such_body;
    const int t = index_of(part).type[(size_t)p];
    answer = t == PART_PARTITION_BODY ? 2 : t == PART_PARTITION_SHEET ? 1 : 0;
    *type = answer;
    return 0;
  });
  call.result("%d => %d", status == 0 ? answer : 0, status);
  return status;
}

int ZRIOP_ask_body_index_from_key(ZRIOP_part_s* part, const char* key, int* body) {
  ZRIOP__Call call("ZRIOP_ask_body_index_from_key %p %s", static_cast<void*>(part),
                   key != nullptr ? key : "(null)");
  int answer = -1;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || key == nullptr || body == nullptr) return ZRIOP_err_bad_argument;
    const ZRIOP__partition_index& x = index_of(part);
    const auto found = x.key_partition.find(SmString(key));
    if (found == x.key_partition.end()) return ZRIOP_err_no_such_body;
    const int p = found->second;
    const int s = ZRIOP__get_rm_data(part);
    if (s != 0) return ZRIOP__translate_error(s);
    answer = partition_index_to_body_index(part, p);
    *body = answer;
    return 0;
  });
  call.result("%d => %d", status == 0 ? answer : 0, status);
  return status;
}

}  // extern "C"

namespace {

// Runs a group query on a collected part: the group, or null and the status.
template <typename Fn>
int group_query(ZRIOP__Call& call, ZRIOP_part_s* part, int group, Fn&& fn) {
  return ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr) return ZRIOP_err_bad_argument;
    const int s = ZRIOP__get_rm_data(part);
    if (s != 0) return ZRIOP__translate_error(s);
    if (group < 0 || group >= part->n_groups) return ZRIOP_err_bad_argument;
    return fn(part->groups[group]);
  });
}

}  // namespace

extern "C" {

int ZRIOP_ask_group_count(ZRIOP_part_s* part, int* count) {
  ZRIOP__Call call("ZRIOP_ask_group_count %p", static_cast<void*>(part));
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || count == nullptr) return ZRIOP_err_bad_argument;
    const int s = ZRIOP__get_rm_data(part);
    if (s != 0) return ZRIOP__translate_error(s);
    *count = part->n_groups;
    return 0;
  });
  call.result("%d => %d", status == 0 ? *count : 0, status);
  return status;
}

namespace {
/* The room counts bytes: 63 characters of several bytes each need not fit in 64. A name that is
   cut is cut before a UTF-8 character that would not fit whole, never inside it. */
void copy_name_cut(char* name, const char* from) {
  const auto* src = reinterpret_cast<const unsigned char*>(from);
  size_t cut = std::strlen(from);
  if (cut >= (size_t)kNameRoom) {
    cut = (size_t)kNameRoom - 1;
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (continuation(src[cut])) {
      for (size_t back = 1; back <= 3 && back <= cut; ++back) {
        const unsigned char lead = src[cut - back];
        if (continuation(lead)) continue;
        const size_t length = (lead & 0xE0) == 0xC0   ? 2
                              : (lead & 0xF0) == 0xE0 ? 3
                              : (lead & 0xF8) == 0xF0 ? 4
                                                      : 0;
        if (length > back) cut -= back;
        break;
      }
    }
  }
  std::memcpy(name, from, cut);
  name[cut] = '\0';
}
}  // namespace

int ZRIOP_ask_group_name(ZRIOP_part_s* part, int group, char* name) {
  ZRIOP__Call call("ZRIOP_ask_group_name %p %d", static_cast<void*>(part), group);
  if (name != nullptr) name[0] = '\0';
  const int status = name == nullptr ? ZRIOP_err_bad_argument
                                     : group_query(call, part, group, [&](ZRIOP_group_s& g) {
                                         if (g.name != nullptr)
                                           copy_name_cut(name, g.name);
                                         else
                                           std::snprintf(name, kNameRoom, "Layer %d", g.layer);
                                         return 0;
                                       });
  call.result("%s => %d", status == 0 ? name : "", status);
  return status;
}

int ZRIOP_ask_group_body_count(ZRIOP_part_s* part, int group, int* count) {
  ZRIOP__Call call("ZRIOP_ask_group_body_count %p %d", static_cast<void*>(part), group);
  int n = 0;
  const int status = count == nullptr ? ZRIOP_err_bad_argument
                                      : group_query(call, part, group, [&](ZRIOP_group_s& g) {
                                          n = g.n_bodies;
                                          *count = n;
                                          return 0;
                                        });
  call.result("%d => %d", n, status);
  return status;
}

int ZRIOP_ask_group_body_index(ZRIOP_part_s* part, int group, int i, int* body) {
  ZRIOP__Call call("ZRIOP_ask_group_body_index %p %d %d", static_cast<void*>(part), group, i);
  int answer = 0;
  const int status = body == nullptr ? ZRIOP_err_bad_argument
                                     : group_query(call, part, group, [&](ZRIOP_group_s& g) {
                                         if (i < 0 || i >= g.n_bodies) return ZRIOP_err_bad_argument;
                                         // A member whose body partition the file lacks
                                         // is damaged data, not a body index of -1 with
                                         // success; one on a partition that is no reported
                                         // body is -1.
                                         if (g.bodies[i] == kLackingPartition) return kCorrupt;
                                         answer = g.bodies[i];
                                         *body = answer;
                                         return 0;
                                       });
  call.result("%d => %d", answer, status);
  return status;
}

}  // extern "C"

namespace {

// A text as code points, in a new array of the area.
uint32_t* code_points(const TEXT_s* text, int area, int* n) {
  *n = 0;
  if (text == nullptr) return nullptr;
  TEXT_s* t = const_cast<TEXT_s*>(text);
  int count = 0;
  try {
    count = TEXT_count_characters(t);
  } catch (Kez::Error::Exception& ex) {
    // A stored text that the text module refuses (no UTF-8) is damaged object data, not a
    // failure of the text module.
    const int code = code_of(ex);
    if (code != TEXT_err_invalid_structure)
      ERROR_raise(ERROR_line, code, "Cannot count the characters of an attribute's text");
    ERROR_raise(ERROR_line, kCorrupt, "An attribute's text is not UTF-8");
  }
  if (count <= 0) return nullptr;
  auto* out = static_cast<uint32_t*>(SM_alloc_in_area(area, (size_t)count * sizeof(uint32_t)));
  for (int i = 0; i < count; ++i) {
    out[i] = TEXT_to_rune(t);
    t = TEXT_skip_characters(t, 1);
  }
  *n = count;
  return out;
}

void free_attributes(ZRIOP_attribute_s* a, int n) {
  if (a == nullptr) return;
  for (int i = 0; i < n; ++i) {
    if (a[i].title != nullptr) SM_free(a[i].title);
    if (a[i].value != nullptr) SM_free(a[i].value);
  }
  SM_free(a);
}

void drop(std::vector<ZRIOP_attribute_s>& got) {
  for (auto& a : got) {
    if (a.title != nullptr) SM_free(a.title);
    if (a.value != nullptr) SM_free(a.value);
  }
  got.clear();
}

}  // namespace

extern "C" {

int ZRIOP__ask_zr_attributes_in_area(ZRIOP_part_s* part, int area, ZRIOP_attribute_s** attributes,
                                     int* count) {
  std::vector<ZRIOP_attribute_s> got;
  *attributes = nullptr;
  *count = 0;
  int s = ZRIOP__get_rm_data(part);
  if (s != 0) return ZRIOP__translate_error(s);
  // The collection's objects are undone: read them again under a mark of this call's own.
  s = with_object_data(part, true, [&](Snapshot&, CSTREAM_s* stream, const char* name) {
    zriop::Loader loader(part, name, stream, OM_ask_root_object(part->rm_part));
    Reader rd{part, loader};
    const int title = id(ZRIOP__ID_title), value = id(ZRIOP__ID_value);
    bool done = false;
    try {
      rd.for_chain(ZRIOP_CHAIN_PART_ENTITIES, [&](void* e) {
        if (done) return;
        done = rd.for_areas(e, [&](void* area_object, int type) {
          if (type != kAreaAttributes) return false;
          rd.for_links(area_object, [&](void* rec) {
            ZRIOP_attribute_s a{};
            got.push_back(a);
            got.back().title = code_points(OM_ask_text(rec, title), area, &got.back().n_title);
            got.back().value = code_points(OM_ask_text(rec, value), area, &got.back().n_value);
          });
          return true;
        });
      });
    } catch (...) {
      drop(got);
      throw;
    }
  });
  if (s != 0) {
    drop(got);
    return ZRIOP__translate_error(s);
  }
  if (!got.empty()) {
    ZRIOP_attribute_s* out = nullptr;
    try {
      out = static_cast<ZRIOP_attribute_s*>(
          SM_alloc_in_area(area, got.size() * sizeof(ZRIOP_attribute_s)));
    } catch (...) {
      drop(got);
      throw;
    }
    std::memcpy(out, got.data(), got.size() * sizeof(ZRIOP_attribute_s));
    *attributes = out;
    *count = (int)got.size();
  }
  return 0;
}

int ZRIOP_ask_zr_attributes(ZRIOP_part_s* part, ZRIOP_attribute_s** attributes, int* count) {
  ZRIOP__Call call("ZRIOP_ask_zr_attributes %p", static_cast<void*>(part));
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::translate, [&] {
    if (part == nullptr || attributes == nullptr || count == nullptr) return ZRIOP_err_bad_argument;
    return ZRIOP__ask_zr_attributes_in_area(part, SM_persistent_area, attributes, count);
  });
  call.result("%d => %d", status == 0 ? *count : 0, status);
  return status;
}

int ZRIOP_free_zr_attributes(ZRIOP_attribute_s* attributes, int count) {
  ZRIOP__Call call;  // not journalled
  ZRIOP__guard_void(call, "ZRIOP_free_zr_attributes", [&] { free_attributes(attributes, count); });
  return 0;
}

}  // extern "C"
