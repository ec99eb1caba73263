// The array-shape operations every family shares: the length of a dimension, resizing it,
// removing and reordering its entries; and the replace worker of the typed families.

#include <climits>
#include <cstdarg>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_text_access_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"

namespace {

// Measures, resizes, trims and reorders one dimension of an array attribute, and replaces elements
// for the typed families. The n subscripts lead to the dimension worked on, dims[n]. For an
// optional attribute, resizing, removal and reordering scale their counts from entries to elements
// and call themselves on the holder's flat ATT_values; other attributes are walked to in the
// object. A changed array may come back at another address and must then be stored in the owner
// the walk reported. The v-forms only gather their subscripts and call the plain forms.
bool any_type(int) { return true; }

// The shape operations have no type test; only their v-forms' words are needed.
const OM__access_family_s kShape = {0, nullptr, any_type, false, "nsubscripts %d is too big"};

// The elements of one entry of dimension i: its stride over the element size, which is the
// product of the fixed extents after it.
int64_t entry_elements(const OM__access_s& a, int i) {
  // For a variable dimension of rows of 3 ints the stride is 12 and the element size 4, so an
  // entry is 3 elements. The floor of 1 matters because callers divide by the result.
  const int64_t r = a.strides[i] / a.element_size;
  return r > 0 ? r : 1;
}

[[noreturn]] void raise_not_variable(const OM__access_s& a, int dimension) {
  ERROR_raise(ERROR_line, OM__code_not_variable_class,
              "Dimension %d of attribute \"%s\" is not variable length", dimension,
              OM__access_name(&a));
}

// Takes 64-bit counts so that the message can show a value too large for an int, the very case it
// reports.
[[noreturn]] void raise_bad_vla_args(int64_t start, int64_t n_add, int64_t n_delete, int length) {
  ERROR_raise(ERROR_line, OM__code_bad_vla_args,
              "Bad args to OM__adjust_vla: start %lld nadd %lld ndel %lld length %d",
              (long long)start, (long long)n_add, (long long)n_delete, length);
}

// Counts scaled to elements must fit an int, as every element count does.
void check_fits(int64_t start, int64_t n_add, int64_t n_delete, int length) {
  // Must run before the casts to int below. With rows of 3, a length of 1000000000 scales to
  // 3000000000, above the 2147483647 an int holds, and would otherwise be cut to another number.
  // Small negative values pass: this tests the width, not the sense, of the arguments.
  if (start > INT_MAX || n_add > INT_MAX || n_delete > INT_MAX || start < INT_MIN ||
      n_add < INT_MIN || n_delete < INT_MIN)
    raise_bad_vla_args(start, n_add, n_delete, length);
}

// The subscripts of the shape operations are checked against the fixed and current extents as
// they are walked, every refusal in the "0..%d" words.
char* walk_checked(const OM__access_s& a, int n, const int* subscripts, OM_object_s** target) {
  // The order is what makes this work: the extent of dimension i is found by walking the
  // subscripts before i, which earlier rounds have already accepted. With an extent of 3,
  // subscript 3 is refused as out of range 0..2.
  for (int i = 0; i < n; ++i) {
    const int d = a.dims[i];
    // A variable dimension's extent is its current one, found through the subscripts before it
    // (already checked).
    const int extent =
        d > 0 ? d : OM__access_extent(&a, i, OM__access_walk(&a, i, subscripts, nullptr));
    if (subscripts[i] < 0 || subscripts[i] >= extent)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "%d out of range 0..%d for dimension %d of attribute \"%s\"", subscripts[i],
                  extent - 1, i, OM__access_name(&a));
  }
  return OM__access_walk(&a, n, subscripts, target);
}

// The refusals of removal and reordering: below 0 in the "0.." words, at or above a fixed
// extent in the "0..%d" words.
void check_subscripts(const OM__access_s& a, int n, const int* subscripts) {
  // The upper end of a variable dimension is not tested here, since it depends on the current
  // array; for attributes that are not optional the later OM__access_walk does that.
  for (int i = 0; i < n; ++i) {
    const int s = subscripts[i];
    const int d = a.dims[i];
    if (s < 0)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "%d out of range 0.. for dimension %d of attribute \"%s\"", s, i,
                  OM__access_name(&a));
    if (d > 0 && s >= d)
      ERROR_raise(ERROR_line, OM__code_subscript_range,
                  "%d out of range 0..%d for dimension %d of attribute \"%s\"", s, d - 1, i,
                  OM__access_name(&a));
  }
}

OM_variable_object_s* vla_at(const char* field) {
  // Copied byte by byte because field is a plain char pointer into an object or array. A null
  // result means no array yet, which the callers count as 0 elements.
  OM_variable_object_s* vla = nullptr;
  std::memcpy(&vla, field, sizeof vla);
  return vla;
}

void begin_shape(OM__access_s* a, void* object, int attribute_id, int n_subscripts,
                 const int* subscripts) {
  (void)subscripts;
  // The null family goes with operations open to every attribute type. The shape check gets no
  // subscript values, only their count, so each caller must test the values itself, with
  // walk_checked or check_subscripts.
  OM__access_begin(a, nullptr, object, attribute_id, false);
  OM__access_check_shape(a, nullptr, OM__access_shape, n_subscripts, nullptr);
}

}  // namespace

// ---- Length ----

int OM_ask_array_length(const void* object, int attribute_id, int n_subscripts,
                        const int* subscripts) {
  OM__access_s a;
  begin_shape(&a, (void*)object, attribute_id, n_subscripts, subscripts);
  // In range because begin_shape accepts only fewer subscripts than dimensions. With no subscripts
  // this is the first dimension, with one the second.
  const int d = a.dims[n_subscripts];
  if (a.optional) {
    OM_object_s* holder = OM__access_holder(&a, false);
    // An absent optional array has length 0 even where its dimension is declared with a fixed
    // extent.
    if (holder == nullptr) return 0;
    if (n_subscripts > 0) return d;
    const OM_variable_object_s* values = OM__access_holder_values(holder);
    const int length = values != nullptr ? values->number_of_elements : 0;
    // The holder counts single elements, the caller entries: 6 stored values in rows of 3 give a
    // length of 2.
    return (int)(length / entry_elements(a, 0));
  }
  // Walked even when the extent is fixed and the address not needed, so that a bad subscript is
  // refused rather than answered.
  char* p = walk_checked(a, n_subscripts, subscripts, nullptr);
  if (d > 0) return d;
  return OM__access_extent(&a, n_subscripts, p);
}

int OM_vask_array_length(const void* object, int attribute_id, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  // Refuses more than OM__MAX_SUBSCRIPTS before copying, which keeps the fixed local array from
  // being overrun.
  OM__access_va_subscripts(&kShape, n_subscripts, args, subscripts);
  va_end(args);
  return OM_ask_array_length(object, attribute_id, n_subscripts, subscripts);
}

// Entries are added or cut at the end of the dimension; those that remain keep their places. The
// element counts are worked out in 64 bits and narrowed only after check_fits.
void OM__set_array_length(void* object, int attribute_id, const OM_attribute_s* acting,
                          int length, int n_subscripts, const int* subscripts) {
  OM__access_s a;
  begin_shape(&a, object, attribute_id, n_subscripts, subscripts);
  if (a.optional) {
    // For an optional attribute, length 0 takes the attribute away altogether instead of leaving
    // an empty holder behind.
    if (length == 0) {
      OM_remove_opt_att((OM_object_s*)object, attribute_id);
      return;
    }
    // The holder keeps one flat run of values, so only the first dimension can change its length;
    // a negative length gets the same refusal.
    if (n_subscripts > 0 || length < 0) raise_not_variable(a, n_subscripts);
    // Four rows of 3 become 12 elements. One factor is widened first, so the product cannot
    // overflow before it is checked.
    const int64_t elements = (int64_t)length * entry_elements(a, 0);
    check_fits(0, elements, 0, 0);
    // A length the heap refuses leaves the attribute absent, not present and empty.
    kelp::om::WriteHolder made(&a);
    // The holder's values are one plain variable array, hence no subscripts and a length in
    // elements. The optional attribute's record goes along as acting, so that its rules, not those
    // of ATT_values, govern the elements.
    OM__set_array_length(made.get(), ATT_values, a.attribute, (int)elements, 0, nullptr);
    // Reached only on success. Before this, an exception makes the destructor remove a holder that
    // was created here; one that existed already stays.
    made.keep();
    return;
  }
  OM_object_s* target = nullptr;
  // Yields the address of the array pointer and, in target, the object or array that contains it,
  // which OM__store_vla needs below.
  char* p = walk_checked(a, n_subscripts, subscripts, &target);
  if (a.dims[n_subscripts] > 0) raise_not_variable(a, n_subscripts);
  OM_variable_object_s* vla = vla_at(p);
  const int count = vla != nullptr ? vla->number_of_elements : 0;
  const int64_t r = entry_elements(a, n_subscripts);
  const int64_t k = count / r;
  int64_t start = count;
  int64_t n_delete = 0;
  int64_t n_add = 0;
  // With 12 elements in rows of 3 there are 4 entries. Length 2 gives start 6 and deletes 6
  // elements; length 6 takes the other branch and adds 6 at start 12.
  if (length < k) {
    start = (int64_t)length * r;
    n_delete = count - start;
  } else {
    n_add = ((int64_t)length - k) * r;
  }
  check_fits(start, n_add, n_delete, count);
  // Each count may fit an int while the sum does not: 2000000000 present plus 1000000000 added.
  // The addition is done in 64 bits for that reason.
  if ((int64_t)count + n_add > INT_MAX) raise_bad_vla_args(start, n_add, n_delete, count);
  OM_variable_object_s* result =
      OM__adjust_vla(acting != nullptr ? acting : a.attribute, OM__ask_vla_class_of_attribute(a.attribute),
                     vla, (int)start, (int)n_delete, (int)n_add);
  // The field needs a write only when the array changed its address, as when the first one is made
  // where the pointer was null.
  if (result != vla) OM__store_vla(target, (OM_variable_object_s**)p, result);
}

void OM_set_array_length(void* object, int attribute_id, int length, int n_subscripts,
                         const int* subscripts) {
  OM__set_array_length(object, attribute_id, nullptr, length, n_subscripts, subscripts);
}

void OM_vset_array_length(void* object, int attribute_id, int length, int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kShape, n_subscripts, args, subscripts);
  va_end(args);
  OM_set_array_length(object, attribute_id, length, n_subscripts, subscripts);
}

// ---- Removal ----

void OM__remove_elems(void* object, int attribute_id, const OM_attribute_s* acting, int start,
                      int count, int n_subscripts, const int* subscripts) {
  OM__access_s a;
  begin_shape(&a, object, attribute_id, n_subscripts, subscripts);
  // Comes before the optional branch because that branch never walks the subscripts, so nothing
  // later would refuse a bad one.
  check_subscripts(a, n_subscripts, subscripts);
  const int64_t r = entry_elements(a, n_subscripts);
  // Removing 2 rows of 3 from row 1 on means first 3 and n 6 in elements.
  const int64_t first = (int64_t)start * r;
  const int64_t n = (int64_t)count * r;
  if (a.optional) {
    // Tested before the holder is looked up, so a fixed dimension is reported as such even when
    // the attribute is absent.
    if (a.dims[n_subscripts] > 0) raise_not_variable(a, n_subscripts);
    OM_object_s* holder = OM__access_holder(&a, false);
    if (holder == nullptr)
      ERROR_raise(ERROR_line, OM__code_not_present, "Optional attribute \"%s\" is not present",
                  OM__access_name(&a));
    // The final 0 stands for a length not looked up here; it appears only in the message.
    check_fits(first, 0, n, 0);
    // From here first and n count elements of the holder's flat array, so the inner call has
    // entries of one element and scales by 1.
    OM__remove_elems(holder, ATT_values, a.attribute, (int)first, (int)n, 0, nullptr);
    return;
  }
  // The subscripts are checked against the current extents before the shape of the dimension
  // they lead to.
  OM_object_s* target = nullptr;
  char* p = OM__access_walk(&a, n_subscripts, subscripts, &target);
  if (a.dims[n_subscripts] > 0) raise_not_variable(a, n_subscripts);
  OM_variable_object_s* vla = vla_at(p);
  const int length = vla != nullptr ? vla->number_of_elements : 0;
  check_fits(first, 0, n, length);
  // Nothing is added, so this only closes the gap. Whether first and n lie within the array is not
  // tested in this function; they are handed on as given.
  OM_variable_object_s* result =
      OM__adjust_vla(acting != nullptr ? acting : a.attribute, OM__ask_vla_class_of_attribute(a.attribute),
                     vla, (int)first, (int)n, 0);
  if (result != vla) OM__store_vla(target, (OM_variable_object_s**)p, result);
}

void OM_remove_elems(void* object, int attribute_id, int start, int count, int n_subscripts,
                     const int* subscripts) {
  OM__remove_elems(object, attribute_id, nullptr, start, count, n_subscripts, subscripts);
}

void OM_vremove_elems(void* object, int attribute_id, int start, int count, int n_subscripts,
                      ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  OM__access_va_subscripts(&kShape, n_subscripts, args, subscripts);
  va_end(args);
  OM_remove_elems(object, attribute_id, start, count, n_subscripts, subscripts);
}

// ---- The replace worker ----

namespace {

// Whether the family of the value type may replace elements of the attribute's type.
bool replace_fits(int value_type, int type) {
  // Bytes and shorts are handed over as ints, and floats as doubles, so the type of the values
  // differs from the stored type. Other types must match exactly: ints may not replace doubles.
  if (type == OM_byte_type || type == OM_short_type) return value_type == OM_int_type;
  if (type == OM_float_type) return value_type == OM_double_type;
  return value_type == type;
}

}  // namespace

void OM__replace_elems(void* object, int attribute_id, int value_type, int start, int n_delete,
                       int n_add, const void* values, int n_subscripts, const int* subscripts) {
  OM__access_s a;
  // No family is given, so the type is judged further down by replace_fits. A wrong shape, an
  // absent optional attribute or a bad subscript is therefore reported before a wrong type.
  OM__access_check(&a, nullptr, object, attribute_id, OM__access_replace, n_subscripts, subscripts,
                   false);
  OM_object_s* owner = nullptr;
  char* field = nullptr;
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    const OM_class_s* klass = OM__live_class(holder->isa);
    // The array pointer of an optional attribute lies in its holder, at the offset the holder's
    // own class gives ATT_values. The holder then becomes the owner for the final store.
    field = (char*)holder + OM__indexed_attribute(klass, ATT_values)->offset;
    owner = holder;
  } else {
    field = OM__access_walk(&a, n_subscripts, subscripts, &owner);
  }
  const int type = a.attribute->type;
  if (!replace_fits(value_type, type))
    ERROR_raise(ERROR_line, OM__code_wrong_replace, "Incorrect replace routine called for attribute \"%s\"",
                OM__access_name(&a));
  OM_variable_object_s* vla = vla_at(field);
  OM_variable_object_s* result = nullptr;
  // The branch fixes how values is read: ints for bytes and shorts, doubles for floats. Reading
  // them at the stored width would take the wrong bytes, so each narrow type has its own worker.
  if (type == OM_byte_type) {
    result = OM__replace_byte_vla_elems(vla, start, n_delete, n_add, (const int*)values);
  } else if (type == OM_short_type) {
    result = OM__replace_short_vla_elems(vla, start, n_delete, n_add, (const int*)values);
  } else if (type == OM_float_type) {
    result = OM__replace_float_vla_elems(vla, start, n_delete, n_add, (const double*)values);
  } else if (type == OM_string_type) {
    // A holder's strings are never shared, whatever the attribute's property.
    result = OM__replace_string_vla_elems(a.optional ? nullptr : a.attribute, vla, start,
                                          n_delete, n_add, (const char* const*)values);
  } else if (type == OM_utf8_string_type) {
    result = OM__replace_text_vla_elems(a.attribute, vla, start, n_delete, n_add,
                                        (const TEXT_s* const*)values);
  } else {
    // The remaining types arrive in the form they are stored in, so no narrowing is needed.
    result = OM__replace_vla_elems(a.attribute, vla, start, n_delete, n_add, values);
  }
  if (result != vla) OM__store_vla(owner, (OM_variable_object_s**)field, result);
}

// ---- Reordering ----

namespace {

// Where the entries of the reordered dimension lie and what holds them.
struct Entries {
  OM_object_s* holder;  // the object or array logged before the move
  char* base;           // entry 0
  int length;           // entries
  int64_t entry_bytes;  // bytes of one entry
};

// The pointer and tag elements that refer to stubs follow their move: their stub references are
// taken out under keys no field has, and only then put back under their new places, so that two
// moved elements referring to one stub never meet under one key.
class StubRekeying {
 public:
  // Entries lo up to but not including hi are those whose place changes. Work is done only for
  // pointers and tags, and only when the holder is flagged as having stub references; otherwise
  // both passes return at once. The elements are stepped through by the size of a tag or of a
  // pointer.
  StubRekeying(const OM__access_s& a, const Entries& e, int lo, int hi)
      : entries_(e), lo_(lo), hi_(hi), by_tag_(a.attribute->type == OM_tag_type),
        width_(by_tag_ ? (int64_t)sizeof(uint32_t) : (int64_t)sizeof(void*)),
        active_((a.attribute->type == OM_pointer_type || by_tag_) &&
                (e.holder->om_flags & OM_has_stub_references_flag) != 0) {}

  void take_out() { visit(false); }
  // Must follow take_out and the move of the bytes, since it reads each element at its new place.
  // The three arguments are those of the move itself.
  void put_back(int start, int count, int new_start) {
    start_ = start;
    count_ = count;
    new_start_ = new_start;
    visit(true);
  }

 private:
  // Valid only for entries from lo to hi. With start 1, count 2 and new_start 3, entries 1 and 2
  // go to 3 and 4, while the entries 3 and 4 they pass go back to 1 and 2.
  int new_entry(int entry) const {
    if (entry >= start_ && entry < start_ + count_) return new_start_ + (entry - start_);
    return new_start_ > start_ ? entry - count_ : entry + count_;
  }
  int offset_of(int entry, int64_t within) const {
    // Stub references are keyed by byte offset from the start of the holder, so the distance from
    // the holder to entry 0 is part of the sum.
    return (int)((entries_.base - (char*)entries_.holder) + entry * entries_.entry_bytes + within);
  }
  // Both passes go through the entries by their old numbers, so an element meets the same key each
  // time although its place has changed between them.
  void visit(bool back) {
    if (!active_) return;
    int key = 0;
    for (int entry = lo_; entry < hi_; ++entry) {
      const int at = back ? new_entry(entry) : entry;
      for (int64_t within = 0; within + width_ <= entries_.entry_bytes; within += width_) {
        // Counted for every element, stub or not, before the test below. Skipping some would let
        // the keys of the two passes drift apart. Being negative, a key cannot equal a real
        // offset.
        --key;
        OM_stub_s* stub = element_stub(entries_.base + at * entries_.entry_bytes + within);
        if (!OM__is_stub(stub)) continue;
        if (back)
          OM__fixup_stub_reference(stub, entries_.holder, key, entries_.holder, offset_of(at, within));
        else
          OM__fixup_stub_reference(stub, entries_.holder, offset_of(at, within), entries_.holder, key);
      }
    }
  }

  // The stub the element names: held directly, or through its tag.
  OM_stub_s* element_stub(const char* element) const {
    if (!by_tag_) {
      OM_stub_s* stub = nullptr;
      std::memcpy(&stub, element, sizeof stub);
      // This may be an ordinary object rather than a stub; visit asks OM__is_stub before it uses
      // the result.
      return stub;
    }
    uint32_t tag = 0;
    std::memcpy(&tag, element, sizeof tag);
    // A tag of 0 or one no longer allocated leads to no object, so it must not be looked up.
    if (tag == 0 || !TAG_allocated_tag(tag)) return nullptr;
    return (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
  }

  Entries entries_;
  int lo_, hi_;
  bool by_tag_;
  int64_t width_;
  bool active_;
  int start_ = 0, count_ = 0, new_start_ = 0;
};

}  // namespace

void OM_reorder_elems(void* object, int attribute_id, int start, int count, int new_start,
                      int n_subscripts, const int* subscripts) {
  OM__access_s a;
  begin_shape(&a, object, attribute_id, n_subscripts, subscripts);
  // Needed ahead of the optional branch, which passes no subscripts on.
  check_subscripts(a, n_subscripts, subscripts);
  if (a.optional) {
    OM_object_s* holder = OM__access_present_holder(&a, OM__access_holder(&a, false));
    const int64_t r = entry_elements(a, 0);
    // In rows of 3, moving row 2 to the front scales to start 6, count 3, new_start 0. The entry
    // size is 64 bits wide, so the products are formed without overflow and then tested against
    // int.
    const int64_t scaled[3] = {start * r, count * r, new_start * r};
    for (int64_t v : scaled)
      if (v > INT_MAX || v < INT_MIN)
        ERROR_raise(ERROR_line, OM__code_subscript_range,
                    "Invalid args to OM_reorder_elems start %d count %d new_start %d length %d",
                    start, count, new_start, OM_ask_array_length(holder, ATT_values, 0, nullptr));
    // The range test against the current length is left to this inner call, whose message
    // therefore shows the numbers scaled to elements.
    OM_reorder_elems(holder, ATT_values, (int)scaled[0], (int)scaled[1], (int)scaled[2], 0, nullptr);
    return;
  }
  OM_object_s* target = nullptr;
  char* p = OM__access_walk(&a, n_subscripts, subscripts, &target);
  // Set up for a fixed dimension, whose entries lie at p inside target. The branch below redirects
  // it for a variable one.
  Entries e{target, p, a.dims[n_subscripts], a.strides[n_subscripts]};
  if (a.dims[n_subscripts] <= 0) {
    OM_variable_object_s* vla = vla_at(p);
    e.length = OM__access_extent(&a, n_subscripts, p);
    if (vla != nullptr) {
      int element = 0;
      // The entries of a variable dimension lie in the array, not in the object pointing to it, so
      // the array is what must be logged and what stub offsets are measured from.
      e.holder = (OM_object_s*)vla;
      e.base = OM__access_vla_elements(vla, &element);
    }
  }
  // A fixed dimension inside an array keeps to its own extent: the entries after it belong to
  // other rows.
  if (start < 0 || count < 0 || new_start < 0 || (int64_t)start + count > e.length ||
      (int64_t)new_start + count > e.length)
    ERROR_raise(ERROR_line, OM__code_subscript_range,
                "Invalid args to OM_reorder_elems start %d count %d new_start %d length %d", start,
                count, new_start, e.length);
  // Comes after the range test, so bad arguments are refused even when nothing would move, and
  // before the logging, so an idle call leaves no log entry.
  if (count == 0 || start == new_start) return;
  // The range covers the block and the entries it passes over: start 1, count 2 and new_start 4
  // give 1 up to 6. Entries outside it keep their places.
  const int lo = start < new_start ? start : new_start;
  const int hi = (start > new_start ? start : new_start) + count;
  const auto block = (size_t)(count * e.entry_bytes);
  // The shift below overwrites the block's old place or part of it, so its bytes must be set aside
  // first.
  char* saved = (char*)SM_alloc(block);
  StubRekeying rekeying(a, e, lo, hi);
  try {
    // Logged before the first change, so that the log gets the old contents; taking out the stub
    // references already counts as a change.
    OM__log_if_unlogged(e.holder);
    rekeying.take_out();
    std::memcpy(saved, e.base + start * e.entry_bytes, block);
    // new_start is the block's place after the move. From a b c d e, with start 1, count 2 and
    // new_start 3, d and e slide down to 1 and b c lands at 3: a d e b c.
    if (new_start > start) {
      std::memmove(e.base + start * e.entry_bytes, e.base + (start + count) * e.entry_bytes,
                   (size_t)((new_start - start) * e.entry_bytes));
    } else {
      // Moving forward, the entries from new_start up to start slide up by count. The two ranges
      // can overlap, which memmove allows and memcpy does not.
      std::memmove(e.base + (new_start + count) * e.entry_bytes, e.base + new_start * e.entry_bytes,
                   (size_t)((start - new_start) * e.entry_bytes));
    }
    std::memcpy(e.base + new_start * e.entry_bytes, saved, block);
    rekeying.put_back(start, count, new_start);
  } catch (...) {
    // The buffer is a bare allocation with no owner object, so it is released by hand on both ways
    // out.
    SM_free(saved);
    throw;
  }
  SM_free(saved);
}

void OM_vreorder_elems(void* object, int attribute_id, int start, int count, int new_start,
                       int n_subscripts, ...) {
  int subscripts[OM__MAX_SUBSCRIPTS];
  va_list args;
  va_start(args, n_subscripts);
  // The subscripts are read here because the variable arguments cannot be passed on as they are;
  // the plain form then does all the checking of their values.
  OM__access_va_subscripts(&kShape, n_subscripts, args, subscripts);
  va_end(args);
  OM_reorder_elems(object, attribute_id, start, count, new_start, n_subscripts, subscripts);
}
