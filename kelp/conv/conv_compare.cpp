// Comparisons of old classes with current classes, the list they are kept in, and the queries
// the object-file reader makes of them.
//
// The list and the records live in persistent storage of the storage manager; a run of the
// storage manager that has ended takes them with it.

#include "kelp/conv/conv_compare.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"

namespace {

// Bit in a class's state that marks it as compared. It is set in CONV_compare_classes and tested
// there to keep a second record from being made.
constexpr int kCompared = 0x40;
constexpr int kFirstCapacity = 16;
constexpr int kMaxNesting = 64;
constexpr int kCodeNoComparison = 780003;
constexpr int kCodeAttributeNotInTable = 780005;
constexpr int kCodeNoOldSchema = 780018;
constexpr int kStringType = 13;
constexpr int kUtf8StringType = 16;

using Comparison = CONV_class_comparison_s;
using Entry = CONV_attribute_comparison_s;

// Two arrays hold the same record pointers in different orders, so a class can be found by binary
// search from its old or its new side. One sorted flag covers both: inserting and deleting only
// clear it, and the next lookup sorts. The cache fields remember the last record found by
// CONV_ask_attribute_info, and status_bit is -1 until CONV_compare_schemas first needs it.
struct State {
  Comparison** by_old = nullptr;  // by old_class_id
  Comparison** by_new = nullptr;  // by (new_class_id, old schema address)
  int count = 0;
  int capacity = 0;
  bool sorted = true;
  int cache_class_id = -1;
  Comparison* cache = nullptr;
  int status_bit = -1;
};

CONV__Kept<State> kept;

State& current() { return kept.current(); }

void take_storage() { kept.take_storage(); }

template <class T>
void save(T* field) {
  UNDO_save_bytes(field, (int)sizeof(T));
}

const char* text_of(const OM_string_s* s) {
  return s != nullptr && s->number_of_elements > 0 ? s->values : "";
}

// Compares without subtracting: for 5 and 0xC0000005 this gives -1, while the 32-bit difference
// 0x40000000 would read as positive and put 5 last.
int sign_of_unsigned(unsigned a, unsigned b) { return a < b ? -1 : a > b ? 1 : 0; }

// ---- Default comparison functions ----

// Object ids are unsigned and may lie more than 2^31 apart (ids of holders and of schema
// files sit above 0xC0000000), so they are ordered as unsigned numbers, never by difference.
int default_compare_classes(const OM_class_s* a, const OM_class_s* b) {
  const int by_id = sign_of_unsigned(OM_ask_object_id_of_object(a), OM_ask_object_id_of_object(b));
  if (by_id != 0) return by_id;
  // Equal object ids are told apart by schema name, so classes of two schemas that share an id do
  // not compare as equal, while two versions of one schema do. That equality is what pairs an old
  // class with its current one.
  const OM_schema_s* sa = CONV_schema_of_class_version(const_cast<OM_class_s*>(a));
  const OM_schema_s* sb = CONV_schema_of_class_version(const_cast<OM_class_s*>(b));
  const int c = std::strcmp(sa != nullptr ? text_of(sa->name) : "",
                            sb != nullptr ? text_of(sb->name) : "");
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// This pointer and compare_attrs_fn are plain globals outside State, so neither an undo nor
// CONV__free_comparisons resets them.
CONV_compare_classes_fn_t compare_classes_fn = default_compare_classes;

int default_compare_attrs(const OM_attribute_s* a, const OM_attribute_s* b) {
  const int by_id = sign_of_unsigned(OM_ask_object_id_of_object(a), OM_ask_object_id_of_object(b));
  if (by_id != 0) return by_id;
  // Goes through the registered class comparison, so replacing that function also changes how the
  // default attribute comparison breaks ties.
  return compare_classes_fn(a->defining_class, b->defining_class);
}

CONV_compare_attrs_fn_t compare_attrs_fn = default_compare_attrs;

// ---- Class records ----

OM_class_s* class_of(int id) {
  // Negative ids belong to class versions of old schemas, which CONV keeps; the others are looked
  // up among the live classes. OM_null_class_id is negative too, so the code here tests a new
  // class id for it before calling.
  if (id < 0) return CONV_ask_class_p(id);
  OM_class_s* klass = OM__live_class(id);
  if (klass == nullptr) ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", id);
  return klass;
}

// ---- The comparison list ----

bool before_by_new(const Comparison* a, const Comparison* b) {
  // The address order of schemas has no meaning of its own. It only has to agree between sorting
  // and searching, which both use this function.
  if (a->new_class_id != b->new_class_id) return a->new_class_id < b->new_class_id;
  return (uintptr_t)a->old_schema < (uintptr_t)b->old_schema;
}

void sort_list(State& s) {
  if (s.sorted) return;
  // Sorting happens inside lookups, yet it must be undoable. With a record for -5 in the list,
  // inserting -9 and sorting gives -9, -5; an undo that only set count back to 1 would leave the
  // freed record of -9 in slot 0 and lose -5.
  UNDO_save_bytes(s.by_old, (int)(sizeof(Comparison*) * (size_t)s.count));
  UNDO_save_bytes(s.by_new, (int)(sizeof(Comparison*) * (size_t)s.count));
  save(&s.sorted);
  std::stable_sort(s.by_old, s.by_old + s.count, [](const Comparison* a, const Comparison* b) {
    return a->old_class_id < b->old_class_id;
  });
  std::stable_sort(s.by_new, s.by_new + s.count, before_by_new);
  s.sorted = true;
}

// Both generations of the arrays during one enlargement. An undo puts the old pointers back into
// State, so the old arrays have to stay allocated until the step can no longer be undone.
struct Growth {
  Comparison** old_by_old;
  Comparison** old_by_new;
  Comparison** new_by_old;
  Comparison** new_by_new;
  bool undone;
};

void undo_growth(void* data) {
  auto* g = static_cast<Growth*>(data);
  // Tells forget_growth that the old arrays are in use again and must not be freed.
  g->undone = true;
  SM_free(g->new_by_old);
  SM_free(g->new_by_new);
}

void forget_growth(void* data) {
  auto* g = static_cast<Growth*>(data);
  // Exactly one generation is released: the new arrays by undo_growth, or the old ones here. The
  // Growth record itself goes in either case.
  if (!g->undone) {
    SM_free(g->old_by_old);
    SM_free(g->old_by_new);
  }
  SM_free(g);
}

void insert(State& s, Comparison* c) {
  if (s.count == s.capacity) {
    // Capacity runs 16, 32, 64 and so on, computed in 64 bits so that doubling cannot overflow
    // before the check.
    const int64_t wanted = s.capacity == 0 ? kFirstCapacity : (int64_t)s.capacity * 2;
    // Byte counts are passed to UNDO_save_bytes as int, so the whole array has to fit in one. With
    // 8-byte pointers the limit is 268435455 entries, which makes 2^27 the largest capacity
    // reached and refuses 2^28.
    if (wanted > INT_MAX / (int64_t)sizeof(Comparison*))
      ERROR_internal(ERROR_line, "Comparison list of %lld entries is too large",
                     (long long)wanted);
    auto* by_old = (Comparison**)SM_alloc_persistent(sizeof(Comparison*) * (size_t)wanted);
    auto* by_new = (Comparison**)SM_alloc_persistent(sizeof(Comparison*) * (size_t)wanted);
    auto* g = (Growth*)SM_alloc_persistent(sizeof(Growth));
    take_storage();
    if (s.count > 0) {
      std::memcpy(by_old, s.by_old, sizeof(Comparison*) * (size_t)s.count);
      std::memcpy(by_new, s.by_new, sizeof(Comparison*) * (size_t)s.count);
    }
    // The three fields are saved while they still describe the old arrays; Growth then takes over
    // the old pointers before they are replaced.
    save(&s.by_old);
    save(&s.by_new);
    save(&s.capacity);
    *g = Growth{s.by_old, s.by_new, by_old, by_new, false};
    s.by_old = by_old;
    s.by_new = by_new;
    s.capacity = (int)wanted;
    UNDO_set_handler(g, undo_growth, forget_growth);
  }
  save(&s.count);
  save(&s.sorted);
  // The free slots are saved as well as count, after any enlargement, so the addresses saved are
  // those in the arrays now in use.
  save(&s.by_old[s.count]);
  save(&s.by_new[s.count]);
  s.by_old[s.count] = c;
  s.by_new[s.count] = c;
  ++s.count;
  // The record is simply appended to both arrays. Sorting waits for the next lookup, so comparing
  // a whole schema does not sort once per class.
  s.sorted = false;
}

Comparison* find_by_old(State& s, int old_class_id) {
  // An empty list may have no arrays yet, so it is answered before sorting or searching.
  if (s.count == 0) return nullptr;
  sort_list(s);
  Comparison** end = s.by_old + s.count;
  Comparison** it = std::lower_bound(
      s.by_old, end, old_class_id,
      [](const Comparison* c, int id) { return c->old_class_id < id; });
  return it != end && (*it)->old_class_id == old_class_id ? *it : nullptr;
}

Comparison* find_by_new(State& s, const OM_schema_s* old_schema, int new_class_id) {
  if (s.count == 0) return nullptr;
  sort_list(s);
  // Only the schema and the new class id matter in this key, as before_by_new reads nothing else.
  Comparison key{0, const_cast<OM_schema_s*>(old_schema), new_class_id, nullptr, 0};
  Comparison** end = s.by_new + s.count;
  Comparison** it = std::lower_bound(s.by_new, end, &key, before_by_new);
  return it != end && (*it)->new_class_id == new_class_id && (*it)->old_schema == old_schema
             ? *it
             : nullptr;
}

void clear_cache(void*) {
  // Runs as an undo handler and directly from CONV_delete_class. The cached pointer is not saved
  // with UNDO_save_bytes, so without this an undo would leave it pointing at a freed record.
  kept.unchecked().cache_class_id = -1;
  kept.unchecked().cache = nullptr;
}

void free_block(void* data) { SM_free(data); }

// ---- Attributes ----

// The attribute records of a class, own and inherited, without transient ones.
std::vector<OM_attribute_s*> stored_attributes(int class_id) {
  std::vector<OM_attribute_s*> list;
  // No class means no attributes. Comparing against -1 therefore turns each stored old attribute
  // into a dropped entry.
  if (class_id == OM_null_class_id) return list;
  int n = 0;
  int* ids = nullptr;
  OM_ask_class_attributes(class_id, &n, &ids);
  for (int i = 0; i < n; ++i) {
    OM_attribute_s* a = CONV_ask_attribute_p(class_id, ids[i]);
    if ((a->properties & OM_transient_property) == 0) list.push_back(a);
  }
  SM_free(ids);
  return list;
}

int old_offset_of(int class_id, const OM_attribute_s* a) {
  return class_id < 0 ? CONV_ask_attribute_offset(class_id, a->id)
                      : OM_ask_attribute_offset(class_id, a->id);
}

// The entries of an old class against a new class (-1: none); NULL and 0 when identical.
void compare_attributes(int old_id, int new_id, Entry** out, int* n_out) {
  *out = nullptr;
  *n_out = 0;
  // Pairing takes two passes: first by name from the new side, then by declared moves or the
  // attribute comparison from the old side. Whatever stays unpaired is recorded as dropped or
  // added.
  const std::vector<OM_attribute_s*> olds = stored_attributes(old_id);
  const std::vector<OM_attribute_s*> news = stored_attributes(new_id);
  const OM_class_s* new_class = new_id != OM_null_class_id ? class_of(new_id) : nullptr;
  // The shortcut compares position by position, so the same attributes in another order still get
  // entries. A new class with OM_pom_class_property skips it and gets entries even when its layout
  // is the same.
  if (olds.size() == news.size() &&
      (new_class == nullptr || (new_class->properties & OM_pom_class_property) == 0)) {
    bool identical = true;
    for (size_t i = 0; identical && i < olds.size(); ++i)
      identical = compare_attrs_fn(olds[i], news[i]) == 0 &&
                  OM_compare_att_disk_layout(old_id, olds[i]->id, new_id, news[i]->id);
    if (identical) return;
  }
  // Old attributes by name, to pair new attributes with them.
  std::vector<size_t> by_name(olds.size());
  for (size_t i = 0; i < olds.size(); ++i) by_name[i] = i;
  // Sorts indexes rather than the attributes, because the pair tables refer to positions in olds.
  // Stable sorting keeps old attributes of equal name in their class order.
  std::stable_sort(by_name.begin(), by_name.end(), [&](size_t a, size_t b) {
    return std::strcmp(text_of(olds[a]->name), text_of(olds[b]->name)) < 0;
  });
  std::vector<int> pair_of_old(olds.size(), -1);
  std::vector<int> pair_of_new(news.size(), -1);
  auto pair = [&](size_t o, size_t n) {
    // An old attribute may be paired only once: a second pairing would overwrite the first and
    // leave two new attributes claiming it. The loops below test pair_of_old before they call
    // this.
    if (MACH__checking_level > 0 && pair_of_old[o] >= 0)
      ERROR_assertion_failed(ERROR_line, "!old_att_processed[att - old_attribute_ids]");
    pair_of_old[o] = (int)n;
    pair_of_new[n] = (int)o;
  };
  for (size_t n = 0; n < news.size(); ++n) {
    const char* name = text_of(news[n]->name);
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name, [&](size_t o, const char* k) {
      return std::strcmp(text_of(olds[o]->name), k) < 0;
    });
    for (; it != by_name.end() && std::strcmp(text_of(olds[*it]->name), name) == 0; ++it) {
      const size_t o = *it;
      if (pair_of_old[o] >= 0) continue;
      // Under the default comparison a result of 0 already implies equal object ids, so the second
      // test is the wider one: it also accepts a same-named attribute whose defining class
      // differs.
      if (compare_attrs_fn(olds[o], news[n]) == 0 ||
          OM_ask_object_id_of_object(olds[o]) == OM_ask_object_id_of_object(news[n])) {
        pair(o, n);
      }
      break;
    }
  }
  // Second pass, for old attributes whose name found no partner. A declared move is tried first
  // because it may change both name and object id, which no comparison of the two attributes could
  // recognise.
  for (size_t o = 0; o < olds.size(); ++o) {
    if (pair_of_old[o] >= 0) continue;
    OM_attribute_s* a = olds[o];
    OM_class_s* defining = a->defining_class;
    if (defining != nullptr) {
      OM_schema_s* schema = CONV_schema_of_class_version(defining);
      int n_mappings = 0;
      const OM_attribute_mapping_s* mappings = nullptr;
      if (schema != nullptr && defining->id < 0)
        OM_lookup_moved_class_with_atts(defining, schema, &n_mappings, &mappings);
      const unsigned id = OM_ask_object_id_of_object(a);
      for (int m = 0; m < n_mappings && pair_of_old[o] < 0; ++m) {
        const OM_attribute_mapping_s& map = mappings[m];
        // A mapping applies only when both the old name and the old object id agree.
        if (map.old_name == nullptr || std::strcmp(map.old_name, text_of(a->name)) != 0 ||
            map.old_object_id != id)
          continue;
        // A mapping without a new name changes only the object id, so the old name is searched
        // for.
        const char* target = map.new_name != nullptr ? map.new_name : map.old_name;
        for (size_t n = 0; n < news.size(); ++n)
          if (pair_of_new[n] < 0 && OM_ask_object_id_of_object(news[n]) == map.new_object_id &&
              std::strcmp(text_of(news[n]->name), target) == 0) {
            pair(o, n);
            break;
          }
      }
    }
    if (pair_of_old[o] >= 0) continue;
    // Names are ignored here. Under the default comparison this pairs an attribute that was
    // renamed but kept its object id and its class's id and schema name.
    for (size_t n = 0; n < news.size(); ++n)
      if (pair_of_new[n] < 0 && compare_attrs_fn(a, news[n]) == 0) {
        pair(o, n);
        break;
      }
  }
  // Each old attribute yields one entry, paired or dropped, and each unpaired new one adds
  // another. With 5 old attributes, 4 new ones and 3 pairs that is 5 + 1 = 6 entries: 3 matched, 2
  // dropped, 1 added.
  const size_t total = olds.size() + std::count(pair_of_new.begin(), pair_of_new.end(), -1);
  if (total == 0) return;
  auto* entries = (Entry*)SM_alloc_persistent(sizeof(Entry) * total);
  size_t k = 0;
  for (size_t o = 0; o < olds.size(); ++o) {
    if (pair_of_old[o] < 0) continue;
    const OM_attribute_s* a = olds[o];
    OM_attribute_s* b = news[(size_t)pair_of_old[o]];
    entries[k++] = Entry{a->type,           b->type,       a->id,        b->id,
                         b,                 old_offset_of(old_id, a),    OM_ask_attribute_offset(new_id, b->id),
                         a->properties,     b->properties};
  }
  for (size_t o = 0; o < olds.size(); ++o) {
    if (pair_of_old[o] >= 0) continue;
    const OM_attribute_s* a = olds[o];
    entries[k++] = Entry{a->type, -1, a->id, 0, nullptr, old_offset_of(old_id, a), -1,
                         a->properties, 0};
  }
  for (size_t n = 0; n < news.size(); ++n) {
    if (pair_of_new[n] >= 0) continue;
    OM_attribute_s* b = news[n];
    entries[k++] = Entry{-1, b->type, 0, b->id, b, -1, OM_ask_attribute_offset(new_id, b->id), 0,
                         b->properties};
  }
  // CONV_ask_attribute_info searches by old id and relies on this order. Ids are compared as
  // signed numbers, so ids -7, 12, 0 and -5 end up as -7, -5, 0, 12, with added attributes at 0.
  std::stable_sort(entries, entries + k, [](const Entry& x, const Entry& y) {
    return x.old_attribute_id < y.old_attribute_id;
  });
  UNDO_set_handler(entries, free_block, nullptr);
  *out = entries;
  *n_out = (int)k;
}

// A class at the end of the current list or with object id 0 is not compared.
bool is_vla_class(int id) { return OM_vla_c > 0 && OM_is_subclass(id, OM_vla_c); }

// Returns the classes in the order of the registered comparison, which the merge in
// CONV_compare_schemas depends on. Classes with fixed object ids are left out.
std::vector<OM_class_s*> sorted_classes(const OM_schema_s* schema) {
  std::vector<OM_class_s*> list;
  int n = 0;
  int* ids = OM_ask_classes_in_schema(schema, &n);
  for (int i = 0; i < n; ++i) {
    OM_class_s* c = class_of(ids[i]);
    if ((c->properties & OM__class_fixed_object_ids_property) == 0) list.push_back(c);
  }
  SM_free(ids);
  std::stable_sort(list.begin(), list.end(),
                   [](const OM_class_s* a, const OM_class_s* b) { return compare_classes_fn(a, b) < 0; });
  return list;
}

}  // namespace

// ---- Comparisons ----

void CONV_compare_classes(int old_class_id, int new_class_id) {
  if (old_class_id == new_class_id) return;
  State& s = current();
  OM_class_s* old_class = class_of(old_class_id);
  if ((old_class->state & kCompared) != 0) return;
  // Called only for its error: a bad new class id is reported before the old class is marked or
  // anything is allocated.
  if (new_class_id != OM_null_class_id) class_of(new_class_id);
  // The compared bit lives in an OM object and the list in plain storage, so they are undone by
  // different means. Logging the class before the change lets the OM undo clear the bit, so that
  // the class can be compared again.
  OM__log_if_unlogged((OM_object_s*)old_class);
  old_class->state |= kCompared;
  auto* c = (Comparison*)SM_alloc_persistent(sizeof(Comparison));
  take_storage();
  *c = Comparison{old_class_id, CONV_schema_of_class_version(old_class), new_class_id, nullptr, 0};
  UNDO_set_handler(c, free_block, nullptr);
  UNDO_set_handler(&kept, clear_cache, nullptr);
  compare_attributes(old_class_id, new_class_id, &c->attributes, &c->n_attributes);
  // The record enters the list last, once its entries are complete.
  insert(s, c);
}

void CONV_compare_schemas(OM_schema_s* old_schema, OM_schema_s* current_schema) {
  State& s = current();
  // One status bit serves all old schemas and is allocated only once. Each schema's root object
  // carries it as the sign that the schema has been compared.
  if (s.status_bit < 0) s.status_bit = OM_alloc_root_obj_status_bit();
  if (old_schema->root_object != nullptr) {
    if (OM_ask_root_object_status(old_schema, s.status_bit)) return;
    OM_set_root_object_status(old_schema, s.status_bit, true);
  }
  const std::vector<OM_class_s*> olds = sorted_classes(old_schema);
  const std::vector<OM_class_s*> news = sorted_classes(current_schema);
  UNDO_set_handler(&kept, clear_cache, nullptr);
  size_t i = 0;
  size_t j = 0;
  // Merges the two sorted lists. With old ids 5, 8, 9 and new ids 5, 7, 9: 5 pairs with 5, the new
  // 7 is passed over, the old 8 is below 9 and maps to no class, and 9 pairs with 9.
  while (i < olds.size()) {
    OM_class_s* o_class = olds[i];
    if (is_vla_class(o_class->id)) {
      ++i;
      continue;
    }
    if (j < news.size() && is_vla_class(news[j]->id)) {
      ++j;
      continue;
    }
    unsigned n = j < news.size() ? OM_ask_object_id_of_object(news[j]) : 0;
    if (OM_ask_object_id_of_object(o_class) == 0) {
      if (j >= news.size()) ERROR_internal(ERROR_line, "Both class_ids are invalid");
      ++j;
      continue;
    }
    // When the new list is used up, n is 0 and the old class counts as smaller, so the remaining
    // old classes still get their moved class or a comparison with none.
    int cmp = n != 0 ? compare_classes_fn(o_class, news[j]) : -1;
    OM_class_s* moved = nullptr;
    bool stay = false;
    if (cmp < 0) {
      // The old class has no counterpart at this position, but it may have been moved to a class
      // elsewhere in the order. In that case news[j] was not used and stays for the next old
      // class.
      moved = OM_lookup_moved_class(o_class);
      if (moved != nullptr) {
        n = OM_ask_object_id_of_object(moved);
        cmp = 0;
        stay = true;
      }
    }
    if (n == 0 || cmp < 0) {
      CONV_compare_classes(o_class->id, OM_null_class_id);
      ++i;
    } else if (cmp == 0) {
      // A declared move wins even over a class that compares as equal.
      if (moved == nullptr) moved = OM_lookup_moved_class(o_class);
      CONV_compare_classes(o_class->id, moved != nullptr ? moved->id : news[j]->id);
      ++i;
      if (!stay) ++j;
    } else {
      ++j;
    }
  }
}

int CONV_ask_old_class(OM_schema_s* old_schema, int current_class_id) {
  OM_class_s* klass = OM__live_class(current_class_id);
  if (klass == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", current_class_id);
  const OM_schema_s* schema = OM__ask_class_schema(klass);
  // Holds the class and its superclasses of the same schema, innermost first. Popping from the end
  // looks them up outermost first, as each lookup needs the version found for the superclass
  // before it.
  OM_class_s* chain[kMaxNesting];
  int n = 0;
  OM_class_s* start = nullptr;
  for (OM_class_s* c = klass; c != nullptr;) {
    if (OM__ask_class_schema(c) != schema) {
      start = c;
      break;
    }
    // Tested before the store, so 64 classes fit and the 65th raises the error.
    if (n == kMaxNesting) ERROR_internal(ERROR_line, "Class nesting too deep");
    chain[n++] = c;
    c = c->superclass_links != nullptr ? c->superclass_links->superclass : nullptr;
  }
  // The first superclass from another schema is the starting point and is used as it is; null when
  // the chain ends within the schema. The chain holds at least the class itself, so reached is set
  // by the loop before its id is returned.
  OM_class_s* reached = start;
  while (n > 0) {
    OM_class_s* c = chain[--n];
    OM_class_s* version = CONV_lookup_class_version(text_of(c->name), old_schema, reached);
    if (version == nullptr)
      ERROR_raise(ERROR_line, OM__code_class_not_in_table,
                  "Class \"%s\" not found in old schema \"%s %d\"", text_of(c->name),
                  text_of(old_schema->name), old_schema->version);
    reached = version;
  }
  return reached->id;
}

void CONV_delete_class(int class_id) {
  State& s = current();
  // Scans the whole list, because old classes of several schemas may map to the same current
  // class. Nothing in the loop inserts or sorts, so the index stays valid.
  for (int i = 0; i < s.count; ++i) {
    Comparison* c = s.by_old[i];
    if (c->new_class_id != class_id) continue;
    if (MACH__checking_level > 0 && c->old_class_id == OM_null_class_id)
      ERROR_assertion_failed(ERROR_line, "class_comparison->old_class_id != OM_null_c");
    // Saves the whole record, so that an undo brings back the new class id together with the old
    // entries and their count.
    UNDO_save_bytes(c, (int)sizeof *c);
    // The old entries stay until no undo can want them back.
    if (c->attributes != nullptr) UNDO_set_delayed_call(c->attributes, free_block, nullptr);
    c->new_class_id = OM_null_class_id;
    compare_attributes(c->old_class_id, OM_null_class_id, &c->attributes, &c->n_attributes);
    save(&s.sorted);
    // The new class id is part of the key of by_new, so changing it can break that order. An undo
    // restores the flag, and any sorting done in between has saved the arrays.
    s.sorted = false;
    UNDO_set_handler(&kept, clear_cache, nullptr);
    clear_cache(nullptr);
  }
}

// ---- Queries ----

int CONV_ask_new_class(int old_class_id) {
  const Comparison* c = find_by_old(current(), old_class_id);
  // The answer -1 covers both an old class never compared and one whose current class is gone;
  // CONV_ask_new_class_p tells them apart.
  return c != nullptr ? c->new_class_id : OM_null_class_id;
}

OM_class_s* CONV_ask_new_class_p(OM_class_s* old_class, bool* identical) {
  const Comparison* c = find_by_old(current(), old_class->id);
  // A null result has two meanings, separated by identical: true when there is no comparison,
  // false when the old class maps to no class.
  if (c == nullptr) {
    *identical = true;
    return nullptr;
  }
  if (c->new_class_id == OM_null_class_id) {
    *identical = false;
    return nullptr;
  }
  OM_class_s* klass = OM__live_class(c->new_class_id);
  if (klass == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", c->new_class_id);
  *identical = c->n_attributes == 0;
  return klass;
}

// Answers for one old attribute. Without a comparison it reports no change and offset -1. A
// dropped attribute counts as changed, with offset -1 and neither new attribute nor conversion. A
// string that became a UTF-8 string does not count as changed, though its conversion is still
// looked up. Ask only about classes not reported identical: those have no entries, so any
// attribute raises the error.
void CONV_ask_attribute_info(OM_class_s* old_class, OM_attribute_s* old_attribute, bool* changed,
                             int* new_offset, int* new_properties, OM_attribute_s** new_attribute,
                             CONV_conversion_fn_t* conversion) {
  // Id 0 stands for added attributes in the table, so searching for it could find one of their
  // entries.
  if (MACH__checking_level > 0 && old_attribute->id == 0)
    ERROR_assertion_failed(ERROR_line, "attribute_id != OM_null_attribute");
  State& s = current();
  Comparison* c = nullptr;
  // Spares the binary search over classes when several attributes of one class are asked in a row.
  // Only a found record is cached, so a class without a comparison is searched for each time.
  if (s.cache_class_id == old_class->id && s.cache != nullptr) {
    c = s.cache;
  } else {
    c = find_by_old(s, old_class->id);
    if (c != nullptr) {
      s.cache_class_id = old_class->id;
      s.cache = c;
    }
  }
  if (c == nullptr) {
    *changed = false;
    *new_offset = -1;
    *new_properties = 0;
    *new_attribute = nullptr;
    *conversion = nullptr;
    return;
  }
  Entry* end = c->attributes + c->n_attributes;
  Entry* e = c->attributes == nullptr
                       ? nullptr
                       : std::lower_bound(c->attributes, end, old_attribute->id,
                                          [](const Entry& x, int id) { return x.old_attribute_id < id; });
  if (e == nullptr || e == end || e->old_attribute_id != old_attribute->id)
    ERROR_raise(ERROR_line, kCodeAttributeNotInTable,
                "Attribute %d in class %s (%d) not found in conversion table", old_attribute->id,
                text_of(old_class->name), old_class->id);
  *changed = e->old_type != e->new_type &&
             !(e->old_type == kStringType && e->new_type == kUtf8StringType);
  *new_offset = e->new_offset;
  *new_properties = e->new_properties;
  *new_attribute = e->new_attribute;
  *conversion = e->old_type == -1 || e->new_type == -1
                    ? nullptr
                    : CONV_ask_conversion_function(e->old_type, e->new_type);
}

void CONV_filter_attributes(int class_id, int old_version, CONV_filter_fn_t fn, void* data) {
  OM_class_s* klass = class_of(class_id);
  // The old schema is found through the name of the class's own schema and the requested version.
  // The comparison is then looked up by that schema's address, not by its name.
  const OM_schema_s* schema = CONV_schema_of_class_version(klass);
  const char* name = schema != nullptr ? text_of(schema->name) : "";
  OM_schema_s* old_schema = OM_lookup_schema(name, old_version);
  if (old_schema == nullptr)
    ERROR_raise(ERROR_line, kCodeNoOldSchema,
                "Could not find old schema for class id %d schema \"%s\" version %d", class_id,
                name, old_version);
  const Comparison* c = find_by_new(current(), old_schema, class_id);
  if (c == nullptr)
    ERROR_raise(ERROR_line, kCodeNoComparison,
                "Could not find conv class info for class id %d schema \"%s\" version %d",
                class_id, name, old_version);
  // A comparison of identical layouts has no entries, so fn is not called and no error is raised.
  for (int i = 0; i < c->n_attributes; ++i) {
    const Entry& e = c->attributes[i];
    fn(e.old_type, e.new_type, e.old_attribute_id, e.new_attribute_id, e.old_offset, e.new_offset,
       e.old_properties, e.new_properties, data);
  }
}

int CONV_ask_old_attribute(OM_schema_s* old_schema, int new_class_id, int new_attribute_id) {
  const Comparison* c = find_by_new(current(), old_schema, new_class_id);
  if (c == nullptr) return new_attribute_id;
  // Entries are ordered by old id, so a search by new id has to be linear. Added attributes are
  // passed over because their old id is 0, and the new id is returned for them, as it is for
  // identical layouts.
  for (int i = 0; i < c->n_attributes; ++i)
    if (c->attributes[i].new_attribute_id == new_attribute_id &&
        c->attributes[i].old_attribute_id != 0)
      return c->attributes[i].old_attribute_id;
  return new_attribute_id;
}

CONV_compare_classes_fn_t CONV_register_compare_classes(CONV_compare_classes_fn_t fn) {
  const CONV_compare_classes_fn_t previous = compare_classes_fn;
  // Affects only comparisons made from now on; existing records keep their pairing.
  compare_classes_fn = fn != nullptr ? fn : default_compare_classes;
  return previous;
}

CONV_compare_attrs_fn_t CONV_register_compare_attrs(CONV_compare_attrs_fn_t fn) {
  const CONV_compare_attrs_fn_t previous = compare_attrs_fn;
  compare_attrs_fn = fn != nullptr ? fn : default_compare_attrs;
  return previous;
}

bool CONV__comparisons_exist() { return current().capacity > 0; }

void CONV__free_comparisons() {
  State& s = current();
  // Both arrays point to the same records, so freeing through by_old alone releases each one once.
  for (int i = 0; i < s.count; ++i) {
    SM_free(s.by_old[i]->attributes);
    SM_free(s.by_old[i]);
  }
  SM_free(s.by_old);
  SM_free(s.by_new);
  // The status bit is carried over the reset, so the next CONV_compare_schemas reuses it instead
  // of allocating another.
  const int bit = s.status_bit;
  kept.forget();
  kept.unchecked().status_bit = bit;
}
