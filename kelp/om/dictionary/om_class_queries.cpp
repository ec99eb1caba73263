// Questions to the dictionary about the class tree, attributes, schemas and units.

#include <climits>
#include <cstdint>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"

namespace {

// Answers questions about the class tree, attributes, schemas, units and offsets by following the
// links and arrays of the dictionary's records. Class-tree questions check the id, walk the links
// and gather ids in an IdList, whose block passes to the caller to free. Facts of an attribute
// come from a search through the class and its superclasses or from OM_ask_attribute_p.
// OM_init_class_units must have put a table on a class record before OM_for_all_class_units can
// find it there; that call is also the one place here that changes a record, and it logs the
// record first.
constexpr int kEvolvingClassProperties = 0x80 | 0x1000;

// Class-tree queries take current ids only; the converter's negative ids are refused here.
OM_class_s* tree_class(int class_id) {
  // A negative id is refused at every checking level, but OM_valid_class_id is asked only when
  // checking is on. With checking off, an id that is too high therefore gets as far as
  // OM__live_class and raises the same code with the other message.
  if (class_id < 0 || (MACH__checking_level > 0 && !OM_valid_class_id(class_id)))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  OM_class_s* klass = OM__live_class(class_id);
  if (klass == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Deleted or invalid class_id %d", class_id);
  return klass;
}

// A size of 0 gives null without raising, so a caller that may ask for nothing must not read
// through the result.
void* room(int64_t bytes, const char* what) {
  void* p = bytes > 0 ? SM_alloc((size_t)bytes) : nullptr;
  if (p == nullptr && bytes > 0)
    ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "No room for %lld bytes of %s",
                (long long)bytes, what);
  return p;
}

// An answer array in transient storage-manager memory, which the caller frees; grows by
// doubling, and is shrunk to fit when handed over.
struct IdList {
  // Between calls n is at most capacity, and ids is null as long as capacity is 0.
  int* ids = nullptr;
  int n = 0;
  int capacity = 0;

  explicit IdList(int initial) { reserve(initial > 0 ? initial : 0); }
  // The limit is tested before the multiplication and before the cast to int: with 4-byte ints,
  // more than 536870911 ids raise.
  void reserve(int64_t wanted) {
    if (wanted <= capacity) return;
    if (wanted > INT_MAX / (int64_t)sizeof(int))
      ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "No room for %lld class ids",
                  (long long)wanted);
    // wanted is above capacity, so never 0: the room is there or the call has raised.
    auto* fresh = (int*)SM_alloc((size_t)wanted * sizeof(int));
    if (fresh == nullptr)
      ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "No room for %lld class ids",
                  (long long)wanted);
    // With nothing gathered yet ids may still be null, so the copy is skipped.
    if (n > 0) std::memcpy(fresh, ids, (size_t)n * sizeof(int));
    SM_free(ids);
    ids = fresh;
    capacity = (int)wanted;
  }
  void push(int id) {
    // The doubling is done in 64 bits, so it cannot overflow before reserve tests it. A list
    // started at 0 grows to 16, 32, 64 and so on.
    if (n == capacity) reserve(capacity > 0 ? (int64_t)capacity * 2 : 16);
    ids[n++] = id;
  }
  // Hands over a block of exactly n ids: a full list gives its own block, a partly filled one is
  // copied. Three ids in room for 16 move to a new block of three and the old one is freed. An
  // empty list gives null, even if room had been reserved.
  int* release() {
    int* out = nullptr;
    if (n > 0 && n == capacity) {
      out = ids;
    } else if (n > 0) {
      out = (int*)room((int64_t)n * (int64_t)sizeof(int), "class ids");
      std::memcpy(out, ids, (size_t)n * sizeof(int));
      SM_free(ids);
    } else {
      SM_free(ids);
    }
    // The list gives up the block here, so that the caller is its one owner.
    ids = nullptr;
    n = capacity = 0;
    return out;
  }
};

// The count has to be read before release, which sets it back to 0.
void answer(IdList& list, int* n, int** class_ids) {
  *n = list.n;
  *class_ids = list.release();
}

// One link record joins a subclass to a superclass and lies in two chains at once, the subclass's
// and the superclass's. With up true, this and the next two helpers follow the subclass's chain
// towards superclasses; with up false, the other one. The three must be given the same direction,
// or a walk changes chains midway.
OM_class_s* far_end(const OM_class_link_s* link, bool up) {
  return up ? link->superclass : link->subclass;
}
const OM_class_link_s* first_link(const OM_class_s* klass, bool up) {
  return up ? klass->superclass_links : klass->subclass_links;
}
const OM_class_link_s* next_link(const OM_class_link_s* link, bool up) {
  return up ? link->next_superclass_link : link->next_subclass_link;
}

void direct(int class_id, bool up, int* n, int** class_ids) {
  const OM_class_s* klass = tree_class(class_id);
  // Starting at 0 means that a class without links allocates nothing.
  IdList ids(0);
  for (const OM_class_link_s* l = first_link(klass, up); l != nullptr; l = next_link(l, up))
    ids.push(far_end(l, up)->id);
  answer(ids, n, class_ids);
}

// Depth first with an explicit stack of each visited class's next link, so that a deep tree
// cannot exhaust the C stack; the visiting order is that of the recursive walk.
void transitive(int class_id, bool up, int* n, int** class_ids) {
  // The id is checked before the work arrays are allocated, so a refused id leaves nothing to
  // free.
  OM_class_s* start = tree_class(class_id);
  // A world without classes has none to visit.
  const int limit = OM_number_of_classes > 0 ? OM_number_of_classes : 0;
  auto* visited = (bool*)room(limit, "visited flags");
  std::memset(visited, 0, (size_t)limit);
  // A class is pushed at most once, because visit marks it first, so one entry per class id is
  // enough and depth needs no test.
  auto* stack = (const OM_class_link_s**)room((int64_t)limit * (int64_t)sizeof(void*), "links");
  int depth = 0;
  IdList ids(limit);
  // The id indexes visited, hence the range test. Marking a class when it is first reached lists
  // it once even if several paths lead to it, and ends the walk if links form a ring.
  auto visit = [&](const OM_class_s* c) {
    if (c == nullptr || c->id < 0 || c->id >= limit || visited[c->id]) return;
    visited[c->id] = true;
    ids.push(c->id);
    // A class without links pushes null, which the loop pops on its next round.
    stack[depth++] = first_link(c, up);
  };
  visit(start);
  while (depth > 0) {
    const OM_class_link_s* l = stack[depth - 1];
    if (l == nullptr) {
      --depth;
      continue;
    }
    // The entry is moved on before the visit, since the visit may push a new top. For A with
    // subclass links to D, then B, and B with a link to C, the order is A, D, B, C.
    stack[depth - 1] = next_link(l, up);
    visit(far_end(l, up));
  }
  SM_free(stack);
  SM_free(visited);
  answer(ids, n, class_ids);
}

// The attribute of the class or its superclasses; 580001 when neither has it.
OM_attribute_s* searched_attribute(int class_id, int attribute_id) {
  // For class ids above 0 the attribute id is tested at every checking level and before the class
  // id, so a dead attribute id is reported first.
  if (class_id > 0 && !OM_valid_attribute_id(attribute_id))
    ERROR_raise(ERROR_line, OM__code_bad_attribute_id, "Deleted or invalid attribute_id %d",
                attribute_id);
  if (MACH__checking_level > 0 && !OM_valid_class_id(class_id))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  OM_attribute_s* attribute = OM__find_attribute_in_class(class_id, attribute_id, true);
  if (attribute == nullptr)
    ERROR_raise(ERROR_line, OM__code_attribute_not_in_class, "attribute %s not in class %s",
                OM_ask_attribute_name(attribute_id), OM_ask_class_name(class_id));
  return attribute;
}

// Nothing is logged here; a caller that writes to the record must log it first.
OM_class_s* checked_class_for_write(int class_id) {
  if (MACH__checking_level > 0 && !OM_valid_class_id(class_id))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  return OM__ask_class(class_id);
}

bool is_string_type(int type) { return type == OM_string_type || type == OM_utf8_string_type; }

// Accepts either a one-dimensional attribute that is not a string, with whatever count ranges, or
// a single count range from 0 to INT_MAX. A 2 by 3 array has two dimensions, so it passes only
// with that single full range.
void check_units_range(const OM_attribute_s* att, const OM_units_range_s* range) {
  if (MACH__checking_level <= 0) return;
  const int n_dims = att->dims != nullptr ? att->dims->number_of_elements : 0;
  const bool plain = n_dims == 1 && !is_string_type(att->type);
  const bool whole = range->n_att_counts == 1 && range->att_counts != nullptr &&
                     range->att_counts->min_count == 0 && range->att_counts->max_count == INT_MAX;
  if (!plain && !whole)
    ERROR_assertion_failed(
        ERROR_line,
        "OM_ask_vla_length(att->dims) == 1 && att->type != OM_type_string && att->type != "
        "OM_type_utf8_string || range->n_att_counts == 1 && range->att_counts->min_count == 0 && "
        "range->att_counts->max_count == INT_MAX");
}

void units_of_range(OM_object_s* object, const OM_units_range_s* range, OM_class_units_fn_t fn,
                    void* data) {
  // The ids are read through pointers on each call, so a table can be constant data although its
  // class and attribute get their ids at run time.
  const OM_attribute_s* att = OM_ask_attribute_p(*range->class_id, *range->att_id);
  check_units_range(att, range);
  char* field = (char*)object + att->offset;
  // Without the Deref property the values lie in the object itself, and one call covers them all.
  if ((att->properties & OM_deref_property) == 0) {
    fn(object, field, att->length, att->type, range, data);
    return;
  }
  // With it, the field is a row of att->length pointers to separate arrays, and fn is called once
  // for each that is set. The count ranges do not narrow the count passed; fn receives them with
  // the range.
  for (int i = 0; i < att->length; ++i) {
    auto* elements = ((OM_variable_object_s**)field)[i];
    if (elements == nullptr) continue;
    const OM_class_s* array_class = OM__ask_class(elements->isa);
    // A string counts as one quantity, however many elements its array has.
    const int count = is_string_type(att->type) ? 1 : elements->number_of_elements;
    // The elements begin right after the array object's fixed part, whose length is the size of
    // its class.
    fn(object, (char*)elements + array_class->size, count, att->type, range, data);
  }
}

const OM_attribute_s* flat_attribute(const OM_class_s* klass, int i) {
  return (const OM_attribute_s*)klass->flat_attributes->values[i];
}

int flat_count(const OM_class_s* klass) {
  return klass->flat_attributes != nullptr ? klass->flat_attributes->number_of_elements : 0;
}

void check_no_variable_attribute(const OM_class_s* klass) {
  if (MACH__checking_level > 0 && klass->variable_attribute != nullptr)
    ERROR_assertion_failed(ERROR_line, "classp->variable_attribute == NULL");
}

// A reference array belongs to the owner's attribute whose slots hold it.
OM_attribute_s* owner_attribute_of(OM_object_s* o) {
  // The cast holds because the caller has already tested that the object is a reference array.
  OM_object_s* owner = ((OM_reference_vla_s*)o)->reference_vla_owner;
  int wanted;
  if (o->isa == OM_tag_vla_c)
    wanted = OM_tag_type;
  else if (o->isa == OM_pointer_vla_c)
    wanted = OM_pointer_type;
  else
    wanted = -1;
  if (owner != nullptr && wanted >= 0) {
    const OM_class_s* klass = OM__ask_class(owner->isa);
    check_no_variable_attribute(klass);
    for (int i = 0; i < flat_count(klass); ++i) {
      const OM_attribute_s* att = flat_attribute(klass, i);
      if (att->type != wanted) continue;
      // A tag attribute without the Deref property keeps its values in the field, so the field
      // holds no array addresses to compare.
      if (wanted == OM_tag_type && (att->properties & OM_deref_property) == 0) continue;
      if (MACH__checking_level > 0 && att->length <= 0)
        ERROR_assertion_failed(ERROR_line, "att->length > 0");
      auto* const* slots = (OM_object_s* const*)((const char*)owner + att->offset);
      // The match is by address: the attribute is the one with a slot that points to this very
      // array.
      for (int k = 0; k < att->length; ++k)
        if (slots[k] == o) return (OM_attribute_s*)att;
    }
  }
  // Reached when there is no owner, when the array is of another class than the two above, or when
  // no slot holds it. With checking off the answer is null.
  if (MACH__checking_level > 0)
    ERROR_assertion_failed(ERROR_line, "reference array not found in its owner");
  return nullptr;
}

}  // namespace

void OM_ask_direct_superclasses(int class_id, int* n, int** class_ids) {
  direct(class_id, true, n, class_ids);
}
void OM_ask_direct_subclasses(int class_id, int* n, int** class_ids) {
  direct(class_id, false, n, class_ids);
}
void OM_ask_superclasses(int class_id, int* n, int** class_ids) {
  transitive(class_id, true, n, class_ids);
}
void OM_ask_subclasses(int class_id, int* n, int** class_ids) {
  transitive(class_id, false, n, class_ids);
}
bool OM_has_subclass(int class_id) { return tree_class(class_id)->subclass_links != nullptr; }

int OM_ask_attribute_type(int class_id, int attribute_id) {
  return searched_attribute(class_id, attribute_id)->type;
}
int OM_ask_attribute_properties(int class_id, int attribute_id) {
  return searched_attribute(class_id, attribute_id)->properties;
}
int OM_ask_defining_class_of_att(int class_id, int attribute_id) {
  return OM_ask_attribute_p(class_id, attribute_id)->defining_class->id;
}
// A length below 0 marks the class's variable attribute. An attribute with the dimension -1 is
// something else: its elements are in a separate array and its length is not negative.
bool OM_is_variable_attribute(int class_id, int attribute_id) {
  return OM_ask_attribute_p(class_id, attribute_id)->length < 0;
}
int OM_ask_rtc_of_att(int class_id, int attribute_id) {
  return OM_ask_attribute_p(class_id, attribute_id)->rtc;
}

void OM_ask_array_description(int class_id, int attribute_id, int* n_dims, int** dims) {
  const OM_attribute_s* att = OM_ask_attribute_p(class_id, attribute_id);
  const int n = att->dims != nullptr ? att->dims->number_of_elements : 0;
  *n_dims = n;
  // A null dims asks for the number of dimensions alone, and nothing is allocated.
  if (dims == nullptr) return;
  IdList copy(n);
  for (int i = 0; i < n; ++i) copy.push(att->dims->values[i]);
  *dims = copy.release();
}

void OM_ask_pointer_classes(int class_id, int attribute_id, int* n, int** class_ids) {
  if (MACH__checking_level > 0 && !OM_valid_class_id(class_id))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  const OM_attribute_s* att = OM__find_attribute_in_class(class_id, attribute_id, true);
  // A missing attribute raises the bad-id code here, where searched_attribute raises the
  // not-in-class code; callers that compare codes must keep the two apart.
  if (att == nullptr)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_id, "Attribute id %d not found in class %d",
                attribute_id, class_id);
  IdList ids(att->pointer_classes != nullptr ? att->pointer_classes->number_of_elements : 0);
  if (att->pointer_classes != nullptr)
    for (int i = 0; i < att->pointer_classes->number_of_elements; ++i)
      ids.push(((const OM_class_s*)att->pointer_classes->values[i])->id);
  answer(ids, n, class_ids);
}

int* OM_ask_classes_in_schema(const OM_schema_s* schema, int* n) {
  if (MACH__checking_level > 0 &&
      (schema == nullptr || !OM_is_subclass(((const OM_object_s*)schema)->isa, OM_schema_c)))
    ERROR_internal(ERROR_line, "Object &%p is not a schema", (const void*)schema);
  // Room for as many ids as there are classes spares the list from growing during the walk.
  IdList ids(OM_number_of_classes);
  for (const OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema) {
    if (c->id == 0) {
      // While the schema is being converted, a class with id 0 and either of the two property bits
      // is passed over and not counted. At other times, or without those bits, id 0 is an internal
      // error.
      if (schema->doing_schema_evolution && (c->properties & kEvolvingClassProperties) != 0)
        continue;
      ERROR_internal(ERROR_line, "invalid class &%p (%s) in schema %s %d (&%p)", (const void*)c,
                     OM__class_name(c), OM_ask_string_chars(schema->name), schema->version,
                     (const void*)schema);
    }
    ids.push(c->id);
  }
  *n = ids.n;
  // *n is set before this call because release clears the count.
  return ids.release();
}

void OM_init_class_units(int class_id, OM_class_units_s* units) {
  OM_class_s* klass = checked_class_for_write(class_id);
  // The record is logged before the write, so that an undo can bring back the earlier table
  // pointer.
  OM__log_if_unlogged((OM_object_s*)klass);
  // The pointer is stored and the table is not copied, so the table must outlive its use by the
  // class.
  klass->units_ranges = units;
}

void OM_for_all_class_units(OM_object_s* object, OM_class_units_fn_t fn, void* data) {
  int n = 0;
  int* classes = nullptr;
  // The list starts with the object's own class, so its table is handled before those of its
  // superclasses.
  OM_ask_superclasses(object->isa, &n, &classes);
  // A raise from fn leaves the class list to the transient area, as a failed query does.
  for (int k = 0; k < n; ++k) {
    const auto* table = (const OM_class_units_s*)OM__ask_class(classes[k])->units_ranges;
    if (table == nullptr) continue;
    // The first entry with n_ranges of 0 or less ends the table; without one the loop would run
    // past its end.
    for (const OM_class_units_s* e = table; e->n_ranges > 0; ++e)
      for (int r = 0; r < e->n_ranges; ++r) units_of_range(object, &e->ranges[r], fn, data);
  }
  SM_free(classes);
}

OM_attribute_s* OM__ask_attribute_at_offset(OM_object_s* o, int offset) {
  if (OM_is_subclass(o->isa, OM_reference_vla_c)) return owner_attribute_of(o);
  const OM_class_s* klass = OM__ask_class(o->isa);
  check_no_variable_attribute(klass);
  const int n = flat_count(klass);
  for (int i = 0; i < n; ++i) {
    const OM_attribute_s* att = flat_attribute(klass, i);
    // The scan relies on flat attributes lying in rising offset order: the first one that starts
    // beyond the offset shows that the one before it is the answer. With starts at 8, 16 and 40,
    // offset 20 stops at 40 and gives the attribute at 16. An attribute of length 0 takes up no
    // bytes and does not stop the scan.
    if (att->offset > offset && att->length != 0) {
      // The offset lies before the first attribute, so no attribute holds it.
      if (i == 0) {
        if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "i > 0");
        return nullptr;
      }
      return (OM_attribute_s*)flat_attribute(klass, i - 1);
    }
  }
  // No attribute starts beyond the offset, so the last one is the answer. With checking off, that
  // is also the answer for an offset past the end of the object.
  if (MACH__checking_level > 0 && offset >= klass->size)
    ERROR_assertion_failed(ERROR_line, "offset < classp->size");
  return n > 0 ? (OM_attribute_s*)flat_attribute(klass, n - 1) : nullptr;
}
