// Facets: one facet partition read on request under an undo mark, the facet data record handed to
// the host, and the accessors through which it reads triangles, vertices and normals.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "zriop/zriop_facets.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_part_schema.h"
#include "zriop/zriop_private.h"

namespace {

enum Id {
  C_model_data,
  C_double_model_data,
  C_float_model_data,
  C_int_topology,
  C_short_topology,
  C_topology,
  A_vertex_indices,
  A_normal_indices,
  A_cw_faces,
  A_param_indices,
  A_face_facet_info,
  A_facet_table,
  A_model,
  A_topologies,
  A_next_topology,
  A_number_of_faces,
  A_number_of_facets,
  A_tolerances,
  A_vertex_coordinates,
  A_normal_components,
  A_num_vertices,
  A_num_normals,
  A_num_parameters,
  A_tag,
  kFirstOther,
  kIdCount = kFirstOther + 21
};

// The ids the reader uses by role, then the other attributes of a topology, which only the
// conversion of old topologies hands on.
const char* const kNames[kIdCount] = {
    ZRIOP_CLASS_FACET_MODEL_DATA,
    ZRIOP_CLASS_FACET_DOUBLE_MODEL_DATA,
    ZRIOP_CLASS_FACET_FLOAT_MODEL_DATA,
    ZRIOP_CLASS_FACET_INT_TOPOLOGY_DATA,
    ZRIOP_CLASS_FACET_SHORT_TOPOLOGY_DATA,
    ZRIOP_CLASS_FACET_TOPOLOGY,
    ZRIOP_ATT_VERTEX_INDICES,
    ZRIOP_ATT_NORMAL_INDICES,
    ZRIOP_ATT_CW_FACES_AT_VERTEX_INDICES,
    ZRIOP_ATT_PARAM_INDICES,
    ZRIOP_ATT_FACE_FACET_INFO,
    ZRIOP_ATT_NUM_VERTICES_PER_FACET,
    ZRIOP_ATT_MODEL,
    ZRIOP_ATT_TOPOLOGIES,
    ZRIOP_ATT_NEXT_TOPOLOGY,
    ZRIOP_ATT_NUMBER_OF_FACES,
    ZRIOP_ATT_NUMBER_OF_FACETS,
    ZRIOP_ATT_TOLERANCES,
    ZRIOP_ATT_VERTEX_COORDINATES,
    ZRIOP_ATT_NORMAL_COMPONENTS,
    ZRIOP_ATT_NUM_VERTICES,
    ZRIOP_ATT_NUM_NORMALS,
    ZRIOP_ATT_NUM_PARAMETERS,
    "tag",
    "name",
    "face_tag_info",
    "surface_data",
    "generated_from_solid",
    "specify_convex_facets",
    "specify_parameters",
    "plane_equations",
    "occurrence_plane_equations",
    "rm_topology",
    "specify_view_direction",
    "silh_view_direction",
    "ignore_holes_func",
    "process_edges_func",
    "face_facet_display_props",
    "draw_all_facet_edges",
    "calc_color_func",
    "calc_color_data",
    "face_bboxes",
    "transient_data",
    "additional_data",
    "split_near_inflect",
};

int g_ids[kIdCount];

bool is_class(int which) { return which <= C_topology; }

void clear_ids() {
  for (int& id : g_ids) id = 0;
}

void drop_live();
void set_up_classes();

void look_up() {
  static bool registered = false;
  if (!registered) {
    ZRIOP__register_exit_work(ZRIOP__exit_clear_caches, clear_ids);
    ZRIOP__register_exit_work(ZRIOP__exit_clear_caches, drop_live);
    ZRIOP__register_id_cache(g_ids, kIdCount);
    registered = true;
  }
  if (g_ids[C_double_model_data] != 0) return;
  set_up_classes();
  for (int i = 0; i < kIdCount; ++i)
    g_ids[i] = is_class(i) ? OM_lookup_class(kNames[i]) : OM_lookup_attribute(kNames[i]);
}



bool debugging() { return std::getenv("ZRIOP_DEBUG") != nullptr; }

// What the host holds, and what the accessors keep so that each answer costs O(1).
struct Record {
  ZRIOP_facet_data_s data;
  void* model = nullptr;
  bool is_short = false;
  bool is_float = false;
  bool deleted = false;
  int entries = 0;  // vertex_indices entries
  int facet_table = 0;
};

// Live records, oldest first. A record's mark lies inside the marks of the records before it, so
// only the newest can be undone without undoing the others' objects too.
std::vector<Record*>& live() {
  static std::vector<Record*> records;
  return records;
}

void drop_live() {
  for (Record* r : live()) delete r;
  live().clear();
}

Record* record_of(ZRIOP_facet_data_s* data) { return reinterpret_cast<Record*>(data); }

int code_of(Kez::Error::Exception& ex) {
  ERROR_CATCH_START(ex, ERROR_recover_default);
  const int code = ex.askCode();
  ex.doDefaultEndAction(ERROR_recover_default);
  return code;
}

bool has_attribute(int class_id, int attribute) {
  if (attribute == 0) return false;
  int n = 0;
  int* ids = nullptr;
  OM_ask_class_attributes(class_id, &n, &ids);
  bool found = false;
  for (int i = 0; i < n; ++i) found = found || ids[i] == attribute;
  if (ids != nullptr) SM_free(ids);
  return found;
}

const char* class_name(const void* object) {
  if (object == nullptr) return "(null)";
  const char* name = OM_ask_class_name(static_cast<const OM_object_s*>(object)->isa);
  return name != nullptr ? name : "(null)";
}

int length_of(const void* object, int attribute) {
  return object != nullptr && attribute != 0 ? OM_ask_array_length(object, attribute, 0, nullptr)
                                             : 0;
}

int elem(const void* object, int attribute, int i) {
  return OM_ask_int_elem(object, attribute, 1, &i);
}

// Masks of an index entry: 16-bit and 32-bit topologies.
struct Masks {
  uint32_t vertex, normal, facet, edge;
};
constexpr Masks kShortMasks{0x3FFFu, 0x3FFFu, 0x3FFFu, 1u << 14};
constexpr Masks kIntMasks{0x3FFFFFFFu, 0xFFFFFFu, 0x3FFFFFFFu, 1u << 30};

const Masks& masks(const Record* r) { return r->is_short ? kShortMasks : kIntMasks; }

uint32_t entry(const Record* r, int attribute, int i) {
  const uint32_t v = static_cast<uint32_t>(elem(r->data.topology, g_ids[attribute], i));
  return r->is_short ? (v & 0xFFFFu) : v;
}

// ---- Topologies saved under FACET 11 ----

std::vector<int> ints_of(const void* object, int attribute) {
  std::vector<int> out(static_cast<size_t>(length_of(object, attribute)));
  for (size_t i = 0; i < out.size(); ++i) out[i] = elem(object, attribute, static_cast<int>(i));
  return out;
}

void set_ints(void* object, int attribute, const std::vector<int>& values) {
  OM_set_array_length(object, attribute, static_cast<int>(values.size()), 0, nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    int k = static_cast<int>(i);
    OM_set_int_elem(object, attribute, values[i], 1, &k);
  }
}

// One corner in the old form, rewritten for 16-bit (wide false) or 32-bit entries. Every index is
// masked to its field so that it never reaches the flag bits.
struct Corner {
  uint32_t vertex, normal, next;
};

Corner rewrite(uint32_t v, uint32_t n, uint32_t c, bool wide) {
  const Masks& m = wide ? kIntMasks : kShortMasks;
  const uint32_t lower = m.edge, upper = m.edge << 1;
  Corner out{};
  out.vertex = (v & 0xFFFFFFu) & m.vertex;
  if ((v & (1u << 28)) != 0) out.vertex |= (v & (1u << 29)) != 0 ? lower | upper : lower;
  out.normal = n & m.normal;
  if ((v & (1u << 24)) != 0) out.normal |= (v & (1u << 25)) != 0 ? lower | upper : lower;
  const bool none = (c & 0x7FFFFFFu) == 0x7FFFFFFu;
  out.next = none ? m.facet : (c & 0xFFFFFFu) & m.facet;
  if ((v & (1u << 31)) != 0) out.next |= upper;
  if ((c & (1u << 31)) != 0 || none) out.next |= lower;
  return out;
}

// The old face table holds (first, last) per face; the faces that pass keep their first facet.
void convert_face_table(void* topology, int number_of_facets, int table_length) {
  const std::vector<int> pairs = ints_of(topology, g_ids[A_face_facet_info]);
  const int faces = OM_ask_int(topology, g_ids[A_number_of_faces]);
  const int n_pairs = static_cast<int>(pairs.size() / 2);
  const int checked = faces < n_pairs ? (faces < 0 ? 0 : faces) : n_pairs;
  // A count of facets beyond the table is as wrong as a face beyond the count.
  const int limit = number_of_facets < table_length ? number_of_facets : table_length;
  int passed = 0, failing = -1;
  for (int f = 0; f < checked; ++f) {
    const int first = pairs[static_cast<size_t>(2 * f)], last = pairs[static_cast<size_t>(2 * f + 1)];
    if (first > last || last >= limit || first < 0) {
      failing = f;
      break;
    }
    ++passed;
    if (f + 1 < checked && pairs[static_cast<size_t>(2 * f + 2)] != last + 1) {
      failing = f + 1;
      break;
    }
  }
  if (failing < 0 && checked < faces) failing = checked;
  if (passed < faces || number_of_facets > table_length) {
    const bool have = failing >= 0 && failing < n_pairs;
    ERROR_lprintf(
        "****The face_facet_info of &%p has been changed because of inconsistencies in the "
        "data.\n",
        topology);
    ERROR_lprintf("    number_of_facets %d\n", number_of_facets);
    ERROR_lprintf("    number of faces in solid body %d\n", faces);
    ERROR_lprintf("    number of faces successfully faceted %d\n", passed);
    ERROR_lprintf("    face_facet_info from first face to fail %d %d\n",
                  have ? pairs[static_cast<size_t>(2 * failing)] : -1,
                  have ? pairs[static_cast<size_t>(2 * failing + 1)] : -1);
    OM_set_int(topology, g_ids[A_number_of_facets],
               passed > 0 ? pairs[static_cast<size_t>(2 * passed - 1)] + 1 : 0);
  }
  OM_set_int(topology, g_ids[A_number_of_faces], passed < faces ? passed : faces);
  std::vector<int> firsts;
  for (int f = 0; f < passed; ++f) firsts.push_back(pairs[static_cast<size_t>(2 * f)]);
  set_ints(topology, g_ids[A_face_facet_info], firsts);
}

// ---- Handing an old topology's other attributes to its successor ----

bool is_reference_type(int type) {
  return type == OM_pointer_type || type == OM_u_pointer_type || type == OM_tag_type;
}

// Types whose fields hold their values, or (strings, arrays) an object that the field alone owns.
bool is_plain_type(int type) {
  static constexpr int kPlain[] = {OM_logical_type,  OM_char_type,        OM_short_type,
                                   OM_int_type,      OM_float_type,       OM_double_type,
                                   OM_byte_type,     OM_date_type,        OM_string_type,
                                   OM_function_type, OM_utf8_string_type, OM_ki_tag_type};
  return std::find(std::begin(kPlain), std::end(kPlain), type) != std::end(kPlain);
}

// A reference goes through the pointer and tag stores, which keep subobject owners, back pointers
// and stub references in step; the successor takes it before the old topology lets it go, so
// that nothing is left without a reference in between.
void move_reference(OM_object_s* from, OM_object_s* to, int id, const OM_attribute_s* a) {
  if (a->type == OM_tag_type) {
    const unsigned tag = OM_ask_tag(from, id);
    if (tag == 0) return;
    OM_set_tag(to, id, tag);
    OM_set_tag(from, id, 0);
    return;
  }
  void* value = OM_ask_pointer(from, id);
  if (value == nullptr) return;
  if (OM_is_stub(value)) {
    auto* stub = static_cast<OM_stub_s*>(value);
    OM_set_unloaded_pointer(
        to, id, stub, static_cast<uint32_t>(OM_ask_stub_reference_version(stub, from, a->offset)));
  } else {
    OM_set_pointer(to, id, value);
  }
  OM_set_pointer(from, id, nullptr);
}

// Moves the value of one attribute from the old topology into its successor. A string or an array
// changes hands as it is: the successor's field takes the object and the old one's is cleared, so
// that deleting the old topology frees nothing the successor holds and no string is copied.
void move_attribute(OM_object_s* from, OM_object_s* to, int id) {
  if (id == 0) return;
  const OM_attribute_s* a = OM_ask_attribute_p_ne(from->isa, id);
  const OM_attribute_s* b = OM_ask_attribute_p_ne(to->isa, id);
  if (a == nullptr || b == nullptr) return;
  const bool by_reference = (a->properties & OM_deref_property) != 0;
  const bool alike = OM_compare_att_disk_layout(from->isa, id, to->isa, id) && a->type == b->type &&
                     a->size == b->size && a->length == b->length &&
                     by_reference == ((b->properties & OM_deref_property) != 0) &&
                     ((a->properties | b->properties) & OM_optional_property) == 0;
  const bool simple = a->length == 1 && !by_reference;
  if (alike && is_reference_type(a->type) && simple) {
    move_reference(from, to, id, a);
    return;
  }
  if (!alike || !is_plain_type(a->type) || a->length < 0) {
    ERROR_note(ERROR_line, "Facet topology &%p: attribute %s is not handed on to &%p",
               static_cast<void*>(from), OM_ask_attribute_name(id), static_cast<void*>(to));
    return;
  }
  const size_t step = by_reference ? sizeof(void*) : static_cast<size_t>(a->size);
  const size_t extent = step * static_cast<size_t>(a->length);
  OM__log_if_unlogged(to);
  std::memcpy(reinterpret_cast<char*>(to) + b->offset, reinterpret_cast<char*>(from) + a->offset,
              extent);
  if (by_reference) {
    OM__log_if_unlogged(from);
    std::memset(reinterpret_cast<char*>(from) + a->offset, 0, extent);
  }
}

// Converts one 32-bit topology in the old form; answers the topology that now stands in its
// place (a new 16-bit one, or itself).
void* convert_topology(void* model, void* topology) {
  const int facets = OM_ask_int(topology, g_ids[A_number_of_facets]);
  const std::vector<int> table = ints_of(topology, g_ids[A_facet_table]);
  const int table_length = static_cast<int>(table.size());
  const int last = (facets < table_length ? facets : table_length) - 1;
  int length = last >= 0 ? table[static_cast<size_t>(last)] & 0x0FFFFFFF : 0;
  const std::vector<int> v = ints_of(topology, g_ids[A_vertex_indices]);
  const std::vector<int> n = ints_of(topology, g_ids[A_normal_indices]);
  const std::vector<int> c = ints_of(topology, g_ids[A_cw_faces]);
  const std::vector<int> p = ints_of(topology, g_ids[A_param_indices]);
  size_t held = v.size() < n.size() ? v.size() : n.size();
  held = c.size() < held ? c.size() : held;
  if (static_cast<size_t>(length) > held) {
    ERROR_note(ERROR_line, "Facet topology %p: %d index entries, %d held", topology, length,
               static_cast<int>(held));
    length = static_cast<int>(held);
  }
  int counts[3] = {OM_ask_int(model, g_ids[A_num_vertices]), OM_ask_int(model, g_ids[A_num_normals]),
                   OM_ask_int(model, g_ids[A_num_parameters])};
  bool narrow = facets < 16382;
  for (int k : counts) narrow = narrow && k < 16382;
  std::vector<int> nv(static_cast<size_t>(length)), nn(nv.size()), nc(nv.size()), np(nv.size());
  for (size_t i = 0; i < nv.size(); ++i) {
    const Corner r = rewrite(static_cast<uint32_t>(v[i]), static_cast<uint32_t>(n[i]),
                             static_cast<uint32_t>(c[i]), !narrow);
    nv[i] = static_cast<int>(r.vertex);
    nn[i] = static_cast<int>(r.normal);
    nc[i] = static_cast<int>(r.next);
    np[i] = i < p.size() ? (narrow ? (p[i] & 0xFFFF) : p[i]) : 0;
  }
  void* target = topology;
  if (narrow) {
    target = OM_create_object(g_ids[C_short_topology]);
    OM_set_int(target, g_ids[A_number_of_faces], OM_ask_int(topology, g_ids[A_number_of_faces]));
    OM_set_int(target, g_ids[A_number_of_facets], facets);
    set_ints(target, g_ids[A_facet_table], table);
    set_ints(target, g_ids[A_face_facet_info], ints_of(topology, g_ids[A_face_facet_info]));
    for (int i = 0; i < 4; ++i) {
      const double t = OM_ask_real_elem(topology, g_ids[A_tolerances], 1, &i);
      OM_set_real_elem(target, g_ids[A_tolerances], t, 1, &i);
    }
    OM_set_pointer(target, g_ids[A_model], model);
    OM_set_pointer(target, g_ids[A_next_topology],
                   OM_ask_pointer(topology, g_ids[A_next_topology]));
    for (int i = kFirstOther; i < kIdCount; ++i)
      move_attribute(static_cast<OM_object_s*>(topology), static_cast<OM_object_s*>(target),
                     g_ids[i]);
    OM_replace_object_tag(topology, target);
  }
  set_ints(target, g_ids[A_vertex_indices], nv);
  set_ints(target, g_ids[A_normal_indices], nn);
  set_ints(target, g_ids[A_cw_faces], nc);
  set_ints(target, g_ids[A_param_indices], np);
  convert_face_table(target, facets, table_length);
  return target;
}

void convert_v11(OM_root_object_s*, int n_objects, OM_object_s** objects, OM_mark_object_fn_t,
                 void*) {
  look_up();
  if (g_ids[C_model_data] == 0 || g_ids[C_int_topology] == 0) return;
  for (int i = 0; i < n_objects; ++i) {
    OM_object_s* model = objects[i];
    if (model == nullptr || OM_is_stub(model) || !OM_valid_pointer(model) ||
        !OM_is_subclass(model->isa, g_ids[C_model_data]))
      continue;
    void* previous = nullptr;
    void* topology = OM_ask_pointer(model, g_ids[A_topologies]);
    // The chain comes from the file: it ends at null, a stub or after as many links as objects.
    for (int step = 0; topology != nullptr && !OM_is_stub(topology) &&
                       OM_valid_pointer(topology) && step <= n_objects;
         ++step) {
      void* next = has_attribute(static_cast<OM_object_s*>(topology)->isa, g_ids[A_next_topology])
                       ? OM_ask_pointer(topology, g_ids[A_next_topology])
                       : nullptr;
      if (static_cast<OM_object_s*>(topology)->isa == g_ids[C_int_topology]) {
        void* now = convert_topology(model, topology);
        if (now != topology) {
          if (previous == nullptr)
            OM_set_pointer(model, g_ids[A_topologies], now);
          else
            OM_set_pointer(previous, g_ids[A_next_topology], now);
          OM_set_pointer(topology, g_ids[A_next_topology], nullptr);
          OM_delete_object(topology);
          topology = now;
        }
      }
      previous = topology;
      topology = next;
    }
  }
}

SM__Hold g_convertor_hold;

const OM_attribute_mapping_s kMappings[] = {
    {ZRIOP_ATT_VERTEX_INDICES, 2106, nullptr, 2152},
    {ZRIOP_ATT_NORMAL_INDICES, 2108, nullptr, 2154},
    {ZRIOP_ATT_CW_FACES_AT_VERTEX_INDICES, 2107, nullptr, 2156},
    {ZRIOP_ATT_PARAM_INDICES, 2109, nullptr, 2158},
    {ZRIOP_ATT_FACE_FACET_INFO, 2112, nullptr, 2160},
};

void set_up_classes() {
  CONV_read_current_schema("FACET", 23);
  OM_declare_class_moved("FACET", 11, "FACET_topology_data", "FACET", 12,
                         ZRIOP_CLASS_FACET_INT_TOPOLOGY_DATA, 5, kMappings);
  // Registered once per run of the storage manager: twice would convert the topologies twice.
  if (!g_convertor_hold.current()) {
    CONV_register_schema_convertor("FACET", 11, convert_v11);
    g_convertor_hold.take();
  }
  clear_ids();
}

// The schema directory's set-up calls it once this module is linked in.
struct Registration {
  Registration() { ZRIOP__facet_lookups = set_up_classes; }
} g_registration;

// Accessors are C entry points: whatever the object manager raises for an index the caller got
// wrong ends here, with the fallback answer.
template <typename T, typename Work>
T guarded(T fallback, Work&& work) {
  try {
    return work();
  } catch (Kez::Error::Exception& ex) {
    code_of(ex);
  } catch (...) {
  }
  return fallback;
}

// A coordinate that is not there: no position a host could draw.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// An id that entry i of an index array gives, when the model has that many coordinate triples;
// -1, and a note, for one beyond them, which only a damaged file holds.
int known_id(const Record* r, uint32_t id, int coordinates, int i, const char* what) {
  const int count = length_of(r->model, g_ids[coordinates]) / 3;
  if (id < static_cast<uint32_t>(count)) return static_cast<int>(id);
  ERROR_note(ERROR_line, "Index entry %d names %s %u of the %d the model holds", i, what, id,
             count);
  return -1;
}

int read_facet_data(ZRIOP_part_s* part, int partition_id, unsigned sub_file_id, double t1,
                    double t2, double t3, double t4, ZRIOP_facet_data_s** result) {
  look_up();
  std::unique_ptr<Record> record(new Record());
  const int mark = ZRIOP__set_mark();
  record->data.mark = mark;
  int status = 0;
  bool keep = false;
  try {
    unsigned tag = 0;
    status = ZRIOP__read_facet_partition(part, partition_id, sub_file_id, &tag);
    void* topology = status == 0 && tag != 0 ? TAG_ask_pointer_of_tag(tag) : nullptr;
    if (status == 0 && (topology == nullptr || OM_is_stub(topology) ||
                        !OM_valid_pointer(topology)))
      status = ZRIOP_err_no_such_body;
    if (status == 0) {
      const int isa = static_cast<OM_object_s*>(topology)->isa;
      void* model = has_attribute(isa, g_ids[A_model]) ? OM_ask_pointer(topology, g_ids[A_model])
                                                       : nullptr;
      if (model != nullptr && (OM_is_stub(model) || !OM_valid_pointer(model))) model = nullptr;
      // An object of a class without model data is no topology at all: unsupported, below.
      if (model == nullptr && has_attribute(isa, g_ids[A_model])) {
        OM_error_print_object_in_full(topology);
        ERROR_internal(ERROR_line, "Cannot find facet model data\n");
      }
      const int model_isa = model != nullptr ? static_cast<OM_object_s*>(model)->isa : 0;
      const bool topology_ok = isa == g_ids[C_int_topology] || isa == g_ids[C_short_topology];
      const bool model_ok =
          model != nullptr && (model_isa == g_ids[C_float_model_data] ||
                               model_isa == g_ids[C_double_model_data]);
      if (!topology_ok || !model_ok) {
        if (debugging())
          ERROR_lprintf("Unsupported facet topology %s, model %s - returning NULL\n",
                        class_name(topology), class_name(model));
      } else {
        double m[4];
        for (int i = 0; i < 4; ++i) m[i] = OM_ask_real_elem(topology, g_ids[A_tolerances], 1, &i);
        // The second and third requested tolerances go with the model's third and second.
        const double requested[4] = {t1, t2, t3, t4};
        const double against[4] = {m[0], m[2], m[1], m[3]};
        bool fine = true;
        for (int i = 0; i < 4; ++i)
          if (requested[i] != -1.0 && !(against[i] < requested[i])) fine = false;
        if (!fine) {
          if (debugging())
            ERROR_lprintf(
                "Requested tolerances = (%f, %f, %f, %f), Model toleranaces = (%f, %f, %f, %f), "
                "returning NULL\n",
                t1, t2, t3, t4, against[0], against[1], against[2], against[3]);
        } else {
          record->data.topology = static_cast<OM_object_s*>(topology);
          record->model = model;
          record->is_short = isa == g_ids[C_short_topology];
          record->is_float = model_isa == g_ids[C_float_model_data];
          record->entries = length_of(topology, g_ids[A_vertex_indices]);
          record->facet_table = length_of(topology, g_ids[A_facet_table]);
          keep = true;
        }
      }
    }
  } catch (...) {
    // The heap too may give out part way: what was read so far goes with the mark all the same.
    status = ZRIOP__code_of_current();
  }
  if (keep) {
    live().push_back(record.get());
    *result = &record.release()->data;
    return 0;
  }
  // A refusal whose objects stay in memory is no success.
  const int undone = ZRIOP__undo(mark);
  return status != 0 ? status : undone;
}

// "F<digits>-<digits>", digits only, each in range.
bool parse_key(const char* key, int* partition, unsigned* sub_file_id) {
  if (key == nullptr || key[0] != 'F') return false;
  const char* p = key + 1;
  auto number = [&p](uint64_t limit, uint64_t* out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      if (v > limit) return false;
    }
    *out = v;
    return true;
  };
  uint64_t a = 0, b = 0;
  if (!number(INT32_MAX, &a) || *p++ != '-' || !number(UINT32_MAX, &b) || *p != '\0') return false;
  *partition = static_cast<int>(a);
  *sub_file_id = static_cast<unsigned>(b);
  return true;
}

}  // namespace

extern "C" {

int ZRIOP__read_facet_data(ZRIOP_part_s* part, int partition_id, unsigned sub_file_id, double t1,
                           double t2, double t3, double t4, ZRIOP_facet_data_s** result) {
  if (result == nullptr) return ZRIOP_err_bad_argument;
  *result = nullptr;
  if (part == nullptr) return ZRIOP_err_bad_argument;
  try {
    return read_facet_data(part, partition_id, sub_file_id, t1, t2, t3, t4, result);
  } catch (Kez::Error::Exception& ex) {
    return code_of(ex);
  } catch (std::bad_alloc&) {
    return ZRIOP__foreign_code(true);
  }
}

int ZRIOP_ask_facet_data_from_key(ZRIOP_part_s* part, const char* key, double t1, double t2,
                                  double t3, double t4, ZRIOP_facet_data_s** data) {
  if (data == nullptr) return ZRIOP_err_bad_argument;
  *data = nullptr;
  int partition = 0;
  unsigned sub_file_id = 0;
  if (!parse_key(key, &partition, &sub_file_id)) return ZRIOP_err_bad_argument;
  return ZRIOP__read_facet_data(part, partition, sub_file_id, t1, t2, t3, t4, data);
}

int ZRIOP_delete_facet_data(ZRIOP_facet_data_s* data) {
  std::vector<Record*>& records = live();
  Record* record = data == nullptr ? nullptr : record_of(data);
  size_t at = records.size();
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i] == record) at = i;
  if (record == nullptr || at == records.size() || record->deleted) return ZRIOP_err_bad_argument;
  record->deleted = true;
  // An older record's objects go when every newer one has gone: undoing to its mark now would
  // take the newer records' objects with it.
  int status = 0;
  while (!records.empty() && records.back()->deleted) {
    Record* newest = records.back();
    records.pop_back();
    const int undone = ZRIOP__undo(newest->data.mark);
    if (newest == record) status = undone;
    delete newest;
  }
  return status;
}

int ZRIOP_facet_get_num_faces(ZRIOP_facet_data_s* data) {
  return guarded(0, [&] { return OM_ask_int(data->topology, g_ids[A_number_of_faces]); });
}

int ZRIOP_facet_get_precision(ZRIOP_facet_data_s* data) {
  return record_of(data)->is_float ? 1 : 0;
}

int ZRIOP_facet_get_vertex_length(ZRIOP_facet_data_s* data) {
  return guarded(0, [&] { return length_of(record_of(data)->model, g_ids[A_vertex_coordinates]) / 3; });
}

double ZRIOP_facet_get_vertex_value(ZRIOP_facet_data_s* data, int vertex, int axis) {
  return guarded(kNoValue, [&] {
    int i = 3 * vertex + axis;
    return OM_ask_real_elem(record_of(data)->model, g_ids[A_vertex_coordinates], 1, &i);
  });
}

int ZRIOP_facet_get_normal_length(ZRIOP_facet_data_s* data) {
  return guarded(0, [&] { return length_of(record_of(data)->model, g_ids[A_normal_components]) / 3; });
}

double ZRIOP_facet_get_normal_value(ZRIOP_facet_data_s* data, int normal, int axis) {
  return guarded(kNoValue, [&] {
    int i = 3 * normal + axis;
    return OM_ask_real_elem(record_of(data)->model, g_ids[A_normal_components], 1, &i);
  });
}

int ZRIOP_facet_get_vertex_index_length(ZRIOP_facet_data_s* data) {
  return record_of(data)->entries;
}

int ZRIOP_facet_get_vertex_id(ZRIOP_facet_data_s* data, int i) {
  const Record* r = record_of(data);
  return guarded(0, [&] {
    return known_id(r, entry(r, A_vertex_indices, i) & masks(r).vertex, A_vertex_coordinates, i,
                    "vertex");
  });
}

int ZRIOP_facet_get_normal_index_length(ZRIOP_facet_data_s* data) {
  return guarded(0, [&] { return length_of(data->topology, g_ids[A_normal_indices]); });
}

int ZRIOP_facet_get_normal_id(ZRIOP_facet_data_s* data, int i) {
  const Record* r = record_of(data);
  return guarded(0, [&] {
    return known_id(r, entry(r, A_normal_indices, i) & masks(r).normal, A_normal_components, i,
                    "normal");
  });
}

int ZRIOP_facet_get_index_of_face(ZRIOP_facet_data_s* data, int face) {
  const Record* r = record_of(data);
  return guarded(0, [&] {
    const int f = elem(r->data.topology, g_ids[A_face_facet_info], face);
    if (f == 0) return 0;
    // f comes from the file: a facet beyond the table has no position.
    if (f < 0 || f > r->facet_table) {
      ERROR_note(ERROR_line, "Face %d names facet %d beyond the %d facets of the table", face, f,
                 r->facet_table);
      return 0;
    }
    return elem(r->data.topology, g_ids[A_facet_table], f - 1) & 0x0FFFFFFF;
  });
}

int ZRIOP_facet_get_next_facet_index(ZRIOP_facet_data_s* data, int facet, int corner, int* flag) {
  const Record* r = record_of(data);
  return guarded(facet, [&] {
    const Masks& m = masks(r);
    const int facets = r->entries / 3;
    const uint32_t v = entry(r, A_vertex_indices, 3 * facet + corner) & m.vertex;
    int c = facet, j = corner;
    for (int step = 0; step <= facets + 1; ++step) {
      const uint32_t e = entry(r, A_cw_faces, 3 * c + j);
      const uint32_t n = e & m.facet;
      if (n == static_cast<uint32_t>(facet)) {
        if (flag != nullptr) *flag = (e & m.edge) != 0 ? 1 : 0;
        return c;
      }
      // n comes from the file; outside the facets the structure cannot be followed.
      if (n >= static_cast<uint32_t>(facets)) break;
      int next = -1;
      for (int k = 0; k < 3 && next < 0; ++k)
        if ((entry(r, A_vertex_indices, 3 * static_cast<int>(n) + k) & m.vertex) == v) next = k;
      if (next < 0) {
        ERROR_note(ERROR_line, "Cannot find vertex id %d in facet %d", static_cast<int>(v),
                   static_cast<int>(n));
        return facet;
      }
      c = static_cast<int>(n);
      j = next;
    }
    ERROR_note(ERROR_line, "Cannot traverse structure from facet id %d vertex_index %d", facet,
               corner);
    return facet;
  });
}

}  // extern "C"
