// The world checker: every value of every object tested against the rules the rest of the object
// manager keeps, for the whole world, the objects of one file or one object; and two searches of
// the heap for the objects that refer to an object or to a ki tag.

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kelp/bpm/bpm.h"
#include "kelp/bpm/bpm_private.h"
#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_rog.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_reference.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"

namespace {

constexpr int kCodeBadPointer = 580015;
// The object codes are raised for a single object and for the objects of one file, the world codes
// by OM_check_world. Status 1 maps to user warnings, 2 to development warnings and 3 to failed.
constexpr int kCodeObjectFailed = 580097;
constexpr int kCodeWorldFailed = 580098;
constexpr int kCodeObjectUserWarnings = 580130;
constexpr int kCodeWorldUserWarnings = 580131;
constexpr int kCodeObjectDevWarnings = 580132;
constexpr int kCodeWorldDevWarnings = 580133;

constexpr int kSubobjectClassProperty = 0x200;
constexpr int kFixedIdClassProperty = 0x1000;
constexpr int kInterFileProperty = 0x2000000;
constexpr int kInterPartProperty = 0x40000000;
constexpr int kMaxHierarchy = 256;
constexpr int kBeingChecked = 0x1;

// One block of a list of objects to check; the newest block heads the list.
struct ListBlock {
  ListBlock* next;
  int count;
  OM_object_s* objects[];
};
// The capacity below subtracts sizeof(ListBlock) as the header, which is exact only while the
// first entry starts right at that offset.
static_assert(sizeof(ListBlock) == offsetof(ListBlock, objects));

// A block of, say, 4096 bytes with a 16-byte header and 8-byte pointers would hold (4096 - 16) / 8
// = 510 objects.
constexpr int kObjectsPerBlock =
    (int)((OM__CHECK_LIST_BLOCK_BYTES - sizeof(ListBlock)) / sizeof(OM_object_s*));

// The area of the lists, made by the first run and kept until the shutdown; taken under the
// hold, so that a storage-manager restart forgets it.
int list_area = -1;
SM__Hold list_area_hold;

// Sub-objects met and references to sub-objects met in the current run.
int n_subobjects = 0;
// This count and the one above are reset by run_checks, raised by subobject_rule and
// check_attributes, and compared by check_subobject_count once a run has gone through.
int n_subobject_references = 0;

int the_list_area() {
  // After a lapse the id no longer stands for this area, so it is forgotten without being freed
  // and a new area is made below.
  if (list_area_hold.lapsed()) {
    list_area = -1;
    list_area_hold.drop();
  }
  if (list_area < 0) {
    list_area = SM_create_area("OM check list", 0x100000);
    list_area_hold.take();
  }
  return list_area;
}

// An id of 0 or less matches nothing, so a class that has no id yet is not taken for a superclass.
// The object must be valid, as its class id is read.
bool is_a(const void* object, int class_id) {
  return class_id > 0 && OM_is_subclass(((const OM_object_s*)object)->isa, class_id);
}

const char* name_of_class(int class_id) {
  const OM_class_s* klass = OM__live_class(class_id);
  return klass != nullptr ? OM__class_name(klass) : "?";
}

const char* name_of(const void* object) { return name_of_class(((const OM_object_s*)object)->isa); }

const char* attribute_name(const OM_attribute_s* a) {
  return a->name != nullptr ? a->name->values : "?";
}

bool has(const OM_attribute_s* a, int bits) { return (a->properties & bits) != 0; }

bool class_has(int class_id, int bits) {
  const OM_class_s* klass = OM__live_class(class_id);
  return klass != nullptr && (klass->properties & bits) != 0;
}

bool marked(const OM_object_s* o) { return (o->om_flags & OM__traversal_mark_flag) != 0; }

// For a marked object only; on another the global count would fall without a flag to match.
void clear_mark(OM_object_s* o) {
  o->om_flags &= (uint16_t)~OM__traversal_mark_flag;
  --OM__number_of_traversal_marks;
}

int fprintf_to(void* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf((FILE*)destination, format, args);
  va_end(args);
  return n;
}

int vfprintf_to(void* destination, const char* format, va_list args) {
  return std::vfprintf((FILE*)destination, format, args);
}


// ---- One object ----

// What the checks of one object share.
struct Check {
  // The object under check, which the messages name. A value inside an array is held by the array
  // instead, and the rules receive that separately as holder.
  OM_object_s* object;
  const char* class_name;
  OM_check_control_s* control;
};

// The rows of the array of a variable dimension, stride bytes each: where they start and how
// many there are (the array counts elements of the attribute's type, a row may hold several).
const char* array_rows(const OM_variable_object_s* v, const OM_attribute_s* a, int stride,
                       int* count) {
  int fixed = 0, element = 0;
  OM__ask_vla_layout(v->isa, &fixed, &element);
  *count = v->number_of_elements;
  // With a size of 8 and a stride of 24 each row takes 3 elements, so 12 elements make 4 rows.
  // Elements short of a full row are not visited: 13 also make 4.
  if (stride != a->size && a->size > 0 && stride / a->size > 0) *count /= stride / a->size;
  return (const char*)v + fixed;
}

// Sub-object classes carry the class property; classes made at run time below OM_subobject
// inherit the place in the tree but not the property.
bool subobject_class(const OM_class_s* klass) {
  return klass != nullptr && ((klass->properties & kSubobjectClassProperty) != 0 ||
                              (OM_subobject_c > 0 && OM_is_subclass(klass->id, OM_subobject_c)));
}

// The object whose back pointers a value in holder is kept for.
OM_object_s* back_pointer_owner(OM_object_s* holder) {
  if (is_a(holder, OM_reference_vla_c)) return ((OM_reference_vla_s*)holder)->reference_vla_owner;
  return holder;
}

bool methodic_with_descriptor(const void* o) {
  return is_a(o, OM_methodic_object_c) &&
         ((const OM_methodic_object_s*)o)->om_method_descriptor != nullptr;
}

bool file_head_class_has_fixed_ids(const OM_object_s* o) {
  if (!is_a(o, OM_storable_object_c)) return false;
  const void* head = OM_ask_file_head(o);
  return head != nullptr && class_has(((const OM_object_s*)head)->isa, kFixedIdClassProperty);
}

// Returns 1 when the stub has no stub reference recorded for this holder and place. The world,
// root objects, stubs and the objects BPM__is_bpm_object accepts are exempt.
int stub_reference_rule(const Check& c, OM_stub_s* stub, const OM_attribute_s* a,
                        const char* field, OM_object_s* holder) {
  const OM_object_s* x = c.object;
  if ((const void*)x == (const void*)OM_ask_world() || BPM__is_bpm_object(x) ||
      is_a(x, OM_root_object_c) || is_a(x, OM_stub_c))
    return 0;
  // Measured from the holder: for an array element this is the distance from the start of the
  // array, not of the object checked.
  const int offset = (int)(field - (const char*)holder);
  if (OM__ask_stub_reference(stub, holder, offset) != nullptr) return 0;
  OM_check_message(c.control,
                   "Reference &%p to stub in attribute \"%s\" of object &%p of class \"%s\" has no "
                   "stub reference",
                   (void*)stub, attribute_name(a), (void*)x, c.class_name);
  return 1;
}

// A missing or empty list allows any class. A stub passes by its own class first, then by the
// class of the object it stands for, where -1 passes too. Null entries of the list are skipped.
int class_rule(const Check& c, const OM_object_s* target, const OM_attribute_s* a) {
  const OM_pointer_vla_s* allowed = a->pointer_classes;
  if (allowed == nullptr || allowed->number_of_elements <= 0) return 0;
  int class_id = target->isa;
  // A field meant for stubs holds them whatever they stand for.
  if (OM_is_stub(target))
    for (int i = 0; i < allowed->number_of_elements; ++i) {
      const auto* k = (const OM_class_s*)allowed->values[i];
      if (k != nullptr && OM_is_subclass(class_id, k->id)) return 0;
    }
  if (OM_is_stub(target)) {
    class_id = ((const OM_stub_s*)target)->object_class;
    if (class_id == -1) return 0;
  }
  if (OM__live_class(class_id) != nullptr)
    for (int i = 0; i < allowed->number_of_elements; ++i) {
      const auto* k = (const OM_class_s*)allowed->values[i];
      if (k != nullptr && OM_is_subclass(class_id, k->id)) return 0;
    }
  OM_check_message(c.control,
                   "Reference &%p in attribute \"%s\" of object &%p of class \"%s\" is of invalid "
                   "class (%s)",
                   (const void*)target, attribute_name(a), (void*)c.object, c.class_name,
                   name_of(target));
  return 1;
}

// Two objects with method descriptors should lie in the same root object group. The exemptions
// come first: attributes that may cross parts, and targets whose class has fixed ids.
int group_rule(const Check& c, OM_object_s* owner, OM_object_s* target, const OM_attribute_s* a) {
  if (has(a, kInterPartProperty)) return 0;
  if (!methodic_with_descriptor(owner) || !methodic_with_descriptor(target)) return 0;
  if (class_has(target->isa, kFixedIdClassProperty)) return 0;
  OM_root_object_group_s* g1 = OM_ask_root_object_group(owner);
  OM_root_object_group_s* g2 = OM_ask_root_object_group(target);
  if (g1 == g2 || g1 == nullptr) return 0;
  // A target without a group is accepted through a transient attribute, when it is not a tagged
  // object, or when it is itself an attribute. Otherwise the report shows a null second group.
  if (g2 == nullptr && (has(a, OM_transient_property) || !is_a(target, OM_tagged_object_c) ||
                        is_a(target, OM_attribute_c)))
    return 0;
  if (file_head_class_has_fixed_ids(owner)) return 0;
  OM_check_message(c.control,
                   "Object &%p (%s) in root object group &%p references (via %s) object &%p (%s) "
                   "in different root object group &%p",
                   (void*)owner, name_of(owner), (void*)g1, attribute_name(a), (void*)target,
                   name_of(target), (void*)g2);
  return 1;
}

// A two-way value needs its link on record under owner, which for an element of a reference array
// is the array's owner.
int back_pointer_rule(const Check& c, OM_object_s* owner, OM_object_s* target,
                      const OM_attribute_s* a) {
  if (!BPM_has_reference(owner, target, (OM_attribute_s*)a)) {
    OM_check_message(c.control,
                     "Two way reference to &%p in attribute \"%s\" of object &%p of class \"%s\" "
                     "has no BPM link",
                     (void*)target, attribute_name(a), (void*)c.object, c.class_name);
    return 1;
  }
  // The flag is set by run_checks, so a lone OM_check_object skips this call.
  if (OM_world_being_checked()) OM__check_rog_interpart_reference(owner, target);
  return 0;
}

bool is_subobject_reference(const Check& c, const OM_attribute_s* a) {
  if (has(a, OM_subobject_property)) return true;
  // For this class the attribute that attr_p names decides, not the field's own, except for the
  // fields next and attr_p themselves.
  if (OM_opt_att_value_c <= 0 || !is_a(c.object, OM_opt_att_value_c)) return false;
  if (a->id == ATT_next || a->id == ATT_attr_p) return false;
  // Validated before its properties are read, since the object under check may be damaged.
  const OM_attribute_s* held = ((const OM_opt_att_value_s*)c.object)->attr_p;
  return held != nullptr && OM_valid_pointer(held) && has(held, OM_subobject_property);
}

int subobject_rule(const Check& c, OM_object_s* target, const OM_attribute_s* a,
                   OM_object_s* holder) {
  const OM_object_s* x = c.object;
  if (is_a(x, OM_stub_reference_c) || BPM__is_bpm_object(x) || a->id == ATT_subobject_owner)
    return 0;
  const bool is_subobject = subobject_class(OM__live_class(target->isa));
  const bool by_subobject_field = is_subobject_reference(c, a);
  // A transient attribute is neither held to the pairing below nor counted as a reference to a
  // sub-object.
  if (has(a, OM_transient_property)) return 0;
  // Both must agree: a sub-object in an ordinary attribute is reported, and so is an ordinary
  // object in a sub-object attribute.
  if (is_subobject != by_subobject_field) {
    OM_check_message(c.control, "%s &%p (%s) is referenced by %s attribute %s in &%p (%s)",
                     is_subobject ? "Subobject" : "Non-subobject", (void*)target, name_of(target),
                     is_subobject ? "non-subobject" : "subobject", attribute_name(a), (void*)x,
                     c.class_name);
    return 1;
  }
  if (!is_subobject) return 0;
  // Counted before the owner is tested, so a reference with a wrong owner does not also upset the
  // totals of the run.
  ++n_subobject_references;
  OM_object_s* owner = is_a(target, OM_subobject_c) ? ((OM_subobject_s*)target)->subobject_owner
                                                    : nullptr;
  // The owner is compared with the holder of the value, so for an array element it is the array
  // that must be named.
  if (owner != holder) {
    OM_check_message(c.control, "%s &%p has subobject owner &%p not &%p", name_of(target),
                     (void*)target, (void*)owner, (void*)holder);
    return 1;
  }
  return 0;
}

// Results 1 and 2 are both failures: 1 is a broken rule, after which other values are still
// checked, 2 a value that cannot be followed, which stops the checks of this object's attributes.
// Only the first broken rule of a value is reported.
int pointer_rules(const Check& c, const OM_attribute_s* a, const char* field,
                  OM_object_s* holder) {
  OM_object_s* p;
  std::memcpy(&p, field, sizeof p);
  if (p == nullptr || (void*)p == (void*)OM_ask_tombstone()) return 0;
  // This test stands before the rules below because they read the target's class.
  if (!OM_valid_pointer(p)) {
    OM_check_message(c.control,
                     "Pointer attribute \"%s\" of object &%p of class \"%s\" has invalid value &%p",
                     attribute_name(a), (void*)c.object, c.class_name, (void*)p);
    return 2;
  }
  OM_object_s* owner = back_pointer_owner(holder);
  if (OM_is_stub(p) && stub_reference_rule(c, (OM_stub_s*)p, a, field, holder) != 0) return 1;
  if (class_rule(c, p, a) != 0) return 1;
  // Two storable objects must share a root object unless the attribute may cross files or parts. A
  // missing root object on either side, or an owner whose file head class has fixed ids, is let
  // through.
  if (!has(a, kInterFileProperty | kInterPartProperty) && is_a(c.object, OM_storable_object_c) &&
      is_a(p, OM_storable_object_c)) {
    OM_root_object_s* mine = OM_ask_root_object(c.object);
    OM_root_object_s* theirs = OM_ask_root_object(p);
    if (mine != nullptr && theirs != nullptr && mine != theirs &&
        !file_head_class_has_fixed_ids(owner)) {
      OM_check_message(c.control,
                       "&%p (%s) has different root object from reference %s from %p (%s) (&%p "
                       "vrs &%p)",
                       (void*)p, name_of(p), attribute_name(a), (void*)c.object, c.class_name,
                       (void*)theirs, (void*)mine);
      return 1;
    }
  }
  if (group_rule(c, owner, p, a) != 0) return 1;
  if (subobject_rule(c, p, a, holder) != 0) return 1;
  if (has(a, OM_two_way_property) && back_pointer_rule(c, owner, p, a) != 0) return 1;
  return 0;
}

// Does for a reference kept as a tag what pointer_rules does for a pointer, with the same results
// 1 and 2, but tests neither root objects nor sub-object ownership. The object's own tag in
// ATT_tag is no reference and passes.
int tag_rules(const Check& c, const OM_attribute_s* a, const char* field, OM_object_s* holder) {
  if (a->id == ATT_tag) return 0;
  uint32_t t;
  std::memcpy(&t, field, sizeof t);
  if (t == NULL_TAG || t == OM_ask_tombstone_tag()) return 0;
  if (!TAG_allocated_tag(t)) {
    OM_check_message(c.control,
                     "Tag attribute \"%s\" of object &%p of class \"%s\" is deleted. Tag is %u",
                     attribute_name(a), (void*)c.object, c.class_name, t);
    return 2;
  }
  auto* target = (OM_object_s*)TAG_ask_pointer_of_tag(t);
  if (target == nullptr) {
    if (OM_ask_allow_tags_to_resolve_to_null()) return 0;
    OM_check_message(c.control,
                     "Tag attribute \"%s\" of object &%p of class \"%s\" %u resolves to NULL",
                     attribute_name(a), (void*)c.object, c.class_name, t);
    return 1;
  }
  // A tag table that names freed storage is past checking this value.
  if (!OM_valid_pointer(target)) {
    OM_check_message(c.control,
                     "Tag attribute \"%s\" of object &%p of class \"%s\" %u resolves to invalid "
                     "object &%p",
                     attribute_name(a), (void*)c.object, c.class_name, t, (void*)target);
    return 2;
  }
  OM_object_s* owner = back_pointer_owner(holder);
  if (OM_is_stub(target) && stub_reference_rule(c, (OM_stub_s*)target, a, field, holder) != 0)
    return 1;
  if (class_rule(c, target, a) != 0) return 1;
  if (group_rule(c, owner, target, a) != 0) return 1;
  if (has(a, OM_two_way_property) && back_pointer_rule(c, owner, target, a) != 0) return 1;
  return 0;
}

int real_rule(const Check& c, const OM_attribute_s* a, const char* field) {
  double v;
  std::memcpy(&v, field, sizeof v);
  const char* what = nullptr;
  switch (MACH_classify_double(&v)) {
    case MACH_real_negative_infinity:
      what = "is -infinity";
      break;
    case MACH_real_positive_infinity:
      what = "is +infinity";
      break;
    case MACH_real_nan:
      what = "is a NaN";
      break;
    case MACH_real_denormal:
      return 0;
    case MACH_real_normal: {
      const double limit = OM__ask_max_valid_real();
      // A limit of 0 switches the range test off, and the bounds themselves pass. With a limit of
      // 500, -500 is accepted and 500.5 is reported.
      if (limit == 0 || (v >= -limit && v <= limit)) return 0;
      OM_check_message(c.control,
                       "Real attribute \"%s\" of object &%p of class \"%s\" %-.17g out of range "
                       "for real limit %-.17g",
                       attribute_name(a), (void*)c.object, c.class_name, v, limit);
      return 1;
    }
    default:
      ERROR_internal(ERROR_line, "Unexpected value from MACH_classify_double");
  }
  OM_check_message(c.control, "Real attribute \"%s\" of object &%p of class \"%s\" %s",
                   attribute_name(a), (void*)c.object, c.class_name, what);
  return 1;
}

int value_rules(const Check& c, const OM_attribute_s* a, const char* field, OM_object_s* holder) {
  switch (a->type) {
    case OM_logical_type: {
      // Read as a raw byte, since a bool that held 2 could not be examined reliably.
      const uint8_t b = (uint8_t)*field;
      if (b <= 1) return 0;
      OM_check_message(c.control,
                       "Logical attribute \"%s\" of object &%p of class \"%s\"  has invalid value %d",
                       attribute_name(a), (void*)c.object, c.class_name, (int)b);
      return 1;
    }
    case OM_double_type:
      return real_rule(c, a, field);
    case OM_date_type: {
      date_s d;
      std::memcpy(&d, field, sizeof d);
      // Year 0 is accepted without asking the clock, whatever the other parts hold. Months count
      // from 0 here, hence the + 1 in the message: a stored 0 is printed as 1.
      if (d.year == 0 || CLOCK_valid_date(&d)) return 0;
      OM_check_message(c.control,
                       "Date attribute \"%s\" of object &%p has of class \"%s\" invalid value "
                       "%d/%d/%d %d:%d:%d",
                       attribute_name(a), (void*)c.object, c.class_name, (int)d.year,
                       d.month + 1, (int)d.day, (int)d.hour, (int)d.minute, (int)d.second);
      return 1;
    }
    case OM_string_type:
    case OM_utf8_string_type: {
      const bool utf8 = a->type == OM_utf8_string_type;
      OM_object_s* s;
      std::memcpy(&s, field, sizeof s);
      // The class must match exactly; a string of the other kind or of a subclass is reported.
      if (s == nullptr || (OM_valid_pointer(s) && s->isa == (utf8 ? OM_utf8_string_c : OM_string_c)))
        return 0;
      OM_check_message(c.control,
                       utf8 ? "UTF8 string attribute \"%s\" of object &%p of class \"%s\" has "
                              "invalid value &%p"
                            : "String attribute \"%s\" of object &%p of class \"%s\" has invalid "
                              "value &%p",
                       attribute_name(a), (void*)c.object, c.class_name, (void*)s);
      return 1;
    }
    case OM_pointer_type:
    case OM_relation_type:
      return pointer_rules(c, a, field, holder);
    case OM_tag_type:
      return tag_rules(c, a, field, holder);
    // These types raise instead of giving a status. Inside a run that abandons the rest of the
    // list and makes the run fail.
    case 10:
    case 11:
    case OM_class_type:
      ERROR_raise(ERROR_line, OM__code_bad_attribute_type,
                  "Bad type %d in attribute %s in %s &%p (top-object %s &%p)", a->type,
                  attribute_name(a), name_of(holder), (void*)holder, c.class_name,
                  (void*)c.object);
    default:
      return 0;
  }
}

// Descends one dimension per call until d equals n, where the field is a single value. For extents
// 3 and 4 with strides 32 and 8, element [2][1] lies at 2 * 32 + 1 * 8 = 72 bytes. The worst
// result is passed up, and a 2 ends the loops.
int check_dimensions(const Check& c, const OM_attribute_s* a, const char* field, int d, int n,
                     OM_object_s* holder) {
  if (d == n) return value_rules(c, a, field, holder);
  const int extent = a->dims->values[d];
  const int stride = a->strides->values[d];
  // An extent of -1 means the field holds a pointer to a separate array, whose own count gives the
  // number of rows.
  if (extent != -1) {
    int worst = 0;
    for (int i = 0; i < extent && worst < 2; ++i)
      worst = std::max(worst, check_dimensions(c, a, field + (ptrdiff_t)i * stride, d + 1, n, holder));
    return worst;
  }
  OM_variable_object_s* v;
  std::memcpy(&v, field, sizeof v);
  if (v == nullptr) return 0;
  // The block test bounds the loop below: a count that runs past the block would lead it into
  // foreign storage.
  if (!OM_valid_pointer(v) || !OM__array_within_block(v)) {
    OM_check_message(c.control,
                     "VLA attribute \"%s\" of object &%p of class \"%s\" has invalid value &%p",
                     attribute_name(a), (void*)c.object, c.class_name, (void*)v);
    return 2;
  }
  if (is_a(v, OM_reference_vla_c) && ((OM_reference_vla_s*)v)->reference_vla_owner != c.object) {
    OM_check_message(c.control, "Reference VLA attribute \"%s\" of object &%p has owner &%p",
                     attribute_name(a), (void*)c.object,
                     (void*)((OM_reference_vla_s*)v)->reference_vla_owner);
    return 1;
  }
  int count = 0;
  const char* values = array_rows(v, a, stride, &count);
  int worst = 0;
  // From here the array is the holder, so the offsets of stub references are measured inside it.
  for (int i = 0; i < count && worst < 2; ++i)
    worst = std::max(worst, check_dimensions(c, a, values + (ptrdiff_t)i * stride, d + 1, n,
                                             (OM_object_s*)v));
  if (worst == 0 && is_a(v, OM_link_set_vla_c) &&
      OM__check_link_set((const OM_link_set_vla_s*)v, c.control) != 0)
    return 1;
  return worst;
}

// Checks the fields in the order of the flat attribute list and stops at the first result of 2.
// The sub-object itself is counted before that, even when its class has no attribute list.
int check_attributes(const Check& c, const OM_class_s* klass) {
  if (subobject_class(klass) && (klass->properties & kFixedIdClassProperty) == 0)
    ++n_subobjects;
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  if (flat == nullptr) return 0;
  int worst = 0;
  for (int i = 0; i < flat->number_of_elements && worst < 2; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    if (a == nullptr || a->size <= 0 || has(a, OM_optional_property)) continue;
    const int n = a->dims != nullptr ? a->dims->number_of_elements : 0;
    if (n > 0 && (a->strides == nullptr || a->strides->number_of_elements < n)) continue;
    worst = std::max(worst, check_dimensions(c, a, (const char*)c.object + a->offset, 0, n,
                                             c.object));
  }
  return worst;
}

}  // namespace

// The system log's stream, or the standard error stream while no log is open.
OM_check_control_s OM__log_check_control(void) {
  FILE* stream = ERROR_ask_system_log_stream();
  return OM_check_control_s{stream != nullptr ? stream : stderr, fprintf_to, vfprintf_to, 0};
}

// Combines the results of the attribute checks and the class checkers through OM_escalate_status.
// A class id that is not live raises when checking is on and gives 3 when it is off.
OM_check_status_t OM__check_object(OM_object_s* object, OM_check_control_s* control) {
  const OM_class_s* klass = OM__live_class(object->isa);
  if (klass == nullptr) {
    if (MACH__checking_level > 0)
      ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", object->isa);
    return 3;
  }
  // Arrays are not checked on their own: their elements are checked through the attribute that
  // holds them, which knows the owner and the dimensions.
  if (klass->variable_attribute != nullptr) return 0;
  const OM_class_s* chain[kMaxHierarchy];
  int n_chain = 0;
  // Collects the class and its superclasses up to but not including OM_object_c, nearest first,
  // following the first superclass link of each. The bound also ends a chain of links that runs in
  // a circle.
  for (const OM_class_s* k = klass; k != nullptr && k->id != OM_object_c;) {
    if (n_chain == kMaxHierarchy) ERROR_internal(ERROR_line, "Class hierarchy too deep");
    chain[n_chain++] = k;
    const OM_class_link_s* up = k->superclass_links;
    k = up != nullptr ? up->superclass : nullptr;
  }
  OM_check_status_t status = 0;
  const Check c{object, OM__class_name(klass), control};
  switch (check_attributes(c, klass)) {
    case 0:
      break;
    case 1:
      status = OM_escalate_status(status, 3);
      break;
    case 2:
      // A value that cannot be followed ends the check here, before a class checker could run into
      // it.
      return OM_escalate_status(status, 3);
    default:
      ERROR_internal(ERROR_line, "unexpected att_status");
  }
  // Walked backwards so that the checkers of a superclass run before those of its subclasses.
  for (int i = n_chain - 1; i >= 0; --i)
    for (const OM__class_checker_s* k = OM__ask_class_checkers(chain[i]->id); k != nullptr;
         k = k->next) {
      const OM_check_status_t found = k->fn(object, control, k->data);
      if (found != 0) status = OM_escalate_status(status, found);
    }
  return status;
}

int OM__check_list_block_capacity(void) { return kObjectsPerBlock; }

void OM__free_check_area(void) {
  // The area is freed only while the hold is current; after a storage-manager restart the id no
  // longer stands for it.
  if (list_area >= 0 && list_area_hold.current()) SM_free_area(list_area);
  list_area = -1;
  list_area_hold.drop();
}

void OM_check_object(const void* object) {
  OM_check_control_s control = OM__log_check_control();
  if (object == nullptr || !OM_valid_pointer(object))
    ERROR_raise(ERROR_line, kCodeBadPointer, "Invalid pointer &%p passed to OM_check_object",
                object);
  const OM_check_status_t status = OM__check_object((OM_object_s*)object, &control);
  switch (status) {
    case 0:
      return;
    case 1:
      ERROR_raise(ERROR_line, kCodeObjectUserWarnings, "Check of object &%p raised user warnings",
                  object);
    case 2:
      ERROR_raise(ERROR_line, kCodeObjectDevWarnings,
                  "Check of object &%p raised development warnings", object);
    case 3:
      ERROR_raise(ERROR_line, kCodeObjectFailed, "Check of object &%p failed", object);
    default:
      ERROR_internal(ERROR_line,
                     "Unknown value %d for OM_check_status_t returned from OM_check_object\n",
                     status);
  }
}

bool OM_world_being_checked(void) {
  const OM_world_s* world = OM_ask_world();
  return world != nullptr && (world->state & kBeingChecked) != 0;
}

namespace {

struct Run {
  ListBlock* plain;    // objects of classes without a variable attribute
  ListBlock* arrays;   // variable-length arrays
  // Null sets no limit; otherwise list_fn passes over storable objects that have another root
  // object.
  OM_root_object_s* root;
  OM_object_s* current;
  OM_check_control_s control;
  OM_check_status_t status;
  int area;
  // Each marked object must end up as either cleared or deleted; run_checks compares marked with
  // the sum of the two.
  int marked, checked, cleared, deleted;
  bool failed;
};

// Fills the newest block and puts a new one in front when it is full. With room for 510, object
// 511 starts a second block, which is then walked first.
void append(Run& run, ListBlock** list, OM_object_s* o) {
  ListBlock* head = *list;
  if (head == nullptr || head->count == kObjectsPerBlock) {
    auto* block = (ListBlock*)SM_alloc_in_area(run.area, OM__CHECK_LIST_BLOCK_BYTES);
    if (block == nullptr)
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for the list of objects to check");
    block->next = head;
    block->count = 0;
    *list = head = block;
  }
  head->objects[head->count++] = o;
}

// True for an object already listed or one under another root object, false for one listed now.
// Objects that are not storable are listed whatever the root.
bool list_fn(OM_object_s* o, void* data) {
  auto& run = *(Run*)data;
  if (marked(o)) return true;
  if (run.root != nullptr && is_a(o, OM_storable_object_c) && OM_ask_root_object(o) != run.root)
    return true;
  // Listed before it is marked: a list that cannot grow leaves no mark it does not hold.
  const OM_class_s* klass = OM__live_class(o->isa);
  append(run, klass != nullptr && klass->variable_attribute != nullptr ? &run.arrays : &run.plain,
         o);
  o->om_flags |= OM__traversal_mark_flag;
  ++OM__number_of_traversal_marks;
  ++run.marked;
  return false;
}

void set_being_checked(bool on) {
  OM_world_s* world = OM_ask_world();
  // Logged before the change, so that the old state is on record for an undo.
  OM__log_if_unlogged((OM_object_s*)world);
  if (on)
    world->state |= kBeingChecked;
  else
    world->state &= ~kBeingChecked;
}

// Ends a caught error so that the run can go on to clear its marks and free its lists.
void absorb(Kez::Error::Exception& ex) {
  ERROR_CATCH_START(ex, ERROR_recover_default);
  ex.doDefaultEndAction(ERROR_recover_default);
}

// Checks the listed objects and clears each mark as it goes, so after an error the marks that
// remain belong to objects not yet finished.
void check_listed(Run& run) {
  for (ListBlock* b = run.plain; b != nullptr; b = b->next)
    for (int i = 0; i < b->count; ++i) {
      OM_object_s* o = b->objects[i];
      // Each listed object was marked, so one without its mark is taken as deleted since it was
      // listed.
      if (!marked(o)) {
        ++run.deleted;
        continue;
      }
      ++run.checked;
      run.current = o;
      const int marks = OM__number_of_traversal_marks;
      const OM_check_status_t status = OM__check_object(o, &run.control);
      if (OM__number_of_traversal_marks != marks) {
        OM_error_print_object(o);
        ERROR_note(ERROR_line, "checking object &%p changed number of traversal marks", (void*)o);
      }
      // If the check took away the object's own mark, nothing is counted here and the totals in
      // run_checks will not agree.
      if (marked(o)) {
        clear_mark(o);
        ++run.cleared;
      }
      if (status == 0) continue;
      run.status = OM_escalate_status(run.status, status);
      if (is_a(o, OM_tagged_object_c) && (o->om_flags & OM_owns_tag_flag) != 0) {
        const uint32_t tag = ((OM_tagged_object_s*)o)->tag;
        const TAG_file_s* file = TAG_allocated_tag(tag) ? TAG_ask_file_id_of_tag(tag) : nullptr;
        if (file != nullptr)
          ERROR_lprintf("CHECK: object &%p is in file %s\n", (void*)o,
                        file->filename != nullptr ? file->filename : "");
      }
      OM_error_print_object_truncated(o);
    }
}

// The run up to and including the deferred deletions: the lists built and checked, every mark
// cleared, the world's flag reset. True when the counts agree and nothing was caught.
bool run_checks(Run& run, OM_object_s* start) {
  run.area = the_list_area();
  n_subobjects = 0;
  n_subobject_references = 0;
  // Leftover marks would make list_fn pass over objects, which would then go unchecked.
  if (!OM_validate_traversal()) OM_recover_from_traversal_fail(true);
  set_being_checked(true);
  try {
    OM_traverse(start, list_fn, 0, &run);
  } catch (Kez::Error::Exception& ex) {
    absorb(ex);
    // The run goes on with the objects listed so far; the failure is remembered and returned at
    // the end.
    ERROR_lprintf("Error caught while building list of objects to check\n");
    run.failed = true;
  }
  // Arrays were marked so that the traversal lists them once. Their marks go before the checks,
  // since their elements are checked through their holders.
  for (ListBlock* b = run.arrays; b != nullptr; b = b->next)
    for (int i = 0; i < b->count; ++i)
      if (marked(b->objects[i])) {
        clear_mark(b->objects[i]);
        ++run.cleared;
      }
  try {
    check_listed(run);
  } catch (Kez::Error::Exception& ex) {
    absorb(ex);
    ERROR_lprintf("Error caught error while checking objects in list\n");
    run.failed = true;
  }
  // After an error in check_listed, part of the list still carries marks. After a full pass this
  // loop finds none of its own to clear.
  for (ListBlock* b = run.plain; b != nullptr; b = b->next)
    for (int i = 0; i < b->count; ++i)
      if (marked(b->objects[i])) {
        clear_mark(b->objects[i]);
        ++run.cleared;
      }
  SM_free_all_in_area(run.area);
  run.plain = run.arrays = nullptr;
  run.current = nullptr;
  set_being_checked(false);
  // Runs after the lists are freed, so no list entry can point at an object that goes now.
  OM__delete_object(nullptr);
  // 10 marked, 9 cleared and 1 deleted agree; 10, 8 and 1 mean that a mark went missing on the
  // way, and the run fails.
  if (run.marked != run.cleared + run.deleted) {
    ERROR_lprintf("Marked %d, checked %d, cleared %d, deleted %d\n", run.marked, run.checked,
                  run.cleared, run.deleted);
    return false;
  }
  return !run.failed;
}

// Compares totals only: 5 sub-objects met and 4 references to them are reported and put 3 into the
// status.
void check_subobject_count(Run& run) {
  if (n_subobjects == n_subobject_references) return;
  OM_check_message(&run.control, "%d subobjects are referenced by %d subobject reference attributes",
                   n_subobjects, n_subobject_references);
  run.status = OM_escalate_status(run.status, 3);
}

// Applies fn to each group reference of each group of the world.
template <class Fn>
void for_each_group_reference(const Fn& fn) {
  OM_world_s* world = OM_ask_world();
  OM_set_s* groups = world != nullptr ? world->root_object_group_set : nullptr;
  if (groups == nullptr) return;
  // The current member is used to find the next, so fn must leave the reference it is given in its
  // set.
  for (OM_object_s* g = OM_next_member_of_set_obj(groups, nullptr); g != nullptr;
       g = OM_next_member_of_set_obj(groups, g)) {
    auto* group = (OM_root_object_group_s*)g;
    if (group->root_object_group_refs == nullptr) continue;
    for (OM_object_s* r = OM_next_member_of_set_obj(group->root_object_group_refs, nullptr);
         r != nullptr; r = OM_next_member_of_set_obj(group->root_object_group_refs, r))
      fn(group, (OM_root_object_group_ref_s*)r);
  }
}

}  // namespace

// Zeroes the check counts of the group references, runs the checks, then compares the totals. A
// failed run raises before the comparisons, because its totals may be incomplete.
void OM_check_world(void) {
  OM_check_storage();
  Run run{};
  run.control = OM__log_check_control();
  for_each_group_reference([](OM_root_object_group_s*, OM_root_object_group_ref_s* r) {
    OM__log_if_unlogged((OM_object_s*)r);
    r->check_reference_count = 0;
  });
  if (!run_checks(run, (OM_object_s*)OM_ask_world()))
    ERROR_raise(ERROR_line, kCodeWorldFailed, "OM check world failed - see log file for details");
  check_subobject_count(run);
  for_each_group_reference([&](OM_root_object_group_s* group, OM_root_object_group_ref_s* r) {
    // Only a count above the stored one is an error: 3 calculated against 2 stored is reported, 2
    // against 3 is not.
    if (r->check_reference_count <= r->reference_count) return;
    OM_check_message(&run.control,
                     "ROG ref &%p from &%p to &%p calculated ref count %d stored ref count %d",
                     (void*)r, (void*)group, (void*)r->rog, r->check_reference_count,
                     r->reference_count);
    run.status = OM_escalate_status(run.status, 3);
  });
  switch (run.status) {
    case 0:
      return;
    case 1:
      ERROR_raise(ERROR_line, kCodeWorldUserWarnings,
                  "OM check world raised user warnings - see log file for details");
    case 2:
      ERROR_raise(ERROR_line, kCodeWorldDevWarnings,
                  "OM check world raised development warnings - see log file for details");
    case 3:
      ERROR_raise(ERROR_line, kCodeWorldFailed, "OM check world failed - see log file for details");
    default:
      ERROR_internal(ERROR_line,
                     "Unknown value %d for OM_check_status_t returned from OM_check_world\n",
                     run.status);
  }
}

// Lists what can be reached from the object within its root object. The counts of the group
// references are neither zeroed nor compared here, unlike in OM_check_world.
void OM_check_file_structure(OM_object_s* object) {
  Run run{};
  run.control = OM__log_check_control();
  run.root = OM_ask_root_object(object);
  const bool through = run_checks(run, object);
  if (through) check_subobject_count(run);
  if (!through || run.status == 3)
    ERROR_raise(ERROR_line, kCodeObjectFailed, "Checking objects under root object &%p failed",
                (void*)run.root);
  switch (run.status) {
    case 0:
      return;
    case 1:
      ERROR_raise(ERROR_line, kCodeObjectUserWarnings,
                  "Checking objects under root object &%p raised user warnings", (void*)run.root);
    case 2:
      ERROR_raise(ERROR_line, kCodeObjectDevWarnings,
                  "Checking objects under root object &%p raised development warnings",
                  (void*)run.root);
    default:
      ERROR_internal(ERROR_line,
                     "Unknown value %d for OM_check_status_t returned from OM_check_file_structure\n",
                     run.status);
  }
}

// ---- Searches ----

namespace {

// A transient array grown by doubling, handed to the caller even when empty.
struct Found {
  OM_object_s** objects = nullptr;
  int count = 0;
  int capacity = 0;
  // Capacity goes 1, 2, 4, 8: the fifth object is the one that grows the array from 4 to 8.
  void add(OM_object_s* o) {
    if (objects == nullptr) {
      capacity = 1;
      objects = (OM_object_s**)SM_alloc(sizeof(OM_object_s*));
    } else if (count == capacity) {
      capacity *= 2;
      objects = (OM_object_s**)SM_realloc(objects, sizeof(OM_object_s*) * (size_t)capacity);
    }
    objects[count++] = o;
  }
  // The caller takes over the array. Clearing objects keeps the destructor from freeing it, and an
  // empty result still gets one slot so that the caller has an array to free.
  void hand_over(int* count_out, OM_object_s*** objects_out) {
    if (objects == nullptr) {
      capacity = 1;
      objects = (OM_object_s**)SM_alloc(sizeof(OM_object_s*));
    }
    *count_out = count;
    *objects_out = objects;
    objects = nullptr;
  }
  ~Found() {
    if (objects != nullptr) SM_free(objects);
  }
};

// Compares by value without reading the target, so the target may be a pointer that is no longer
// valid. The field with the object's own tag is no reference, and a null tag matches nothing.
bool value_refers(const OM_attribute_s* a, const char* field, const OM_object_s* target,
                  uint32_t target_tag) {
  if (a->type == OM_tag_type) {
    if (a->id == ATT_tag) return false;
    uint32_t t;
    std::memcpy(&t, field, sizeof t);
    return t != NULL_TAG && target_tag != NULL_TAG && t == target_tag;
  }
  const void* p;
  std::memcpy(&p, field, sizeof p);
  return p == target;
}

bool refers_in(const OM_attribute_s* a, const char* field, int d, int n,
               const OM_object_s* target, uint32_t target_tag) {
  if (a->type == OM_class_type)
    ERROR_raise(ERROR_line, OM__code_bad_attribute_type, "Bad type %d in attribute %s", a->type,
                attribute_name(a));
  if (d == n) return value_refers(a, field, target, target_tag);
  const int extent = a->dims->values[d];
  const int stride = a->strides->values[d];
  if (extent != -1) {
    for (int i = 0; i < extent; ++i)
      if (refers_in(a, field + (ptrdiff_t)i * stride, d + 1, n, target, target_tag)) return true;
    return false;
  }
  OM_variable_object_s* v;
  std::memcpy(&v, field, sizeof v);
  if (v == nullptr) return false;
  // Tested before validity, so the holder of a damaged array is still found when that array is the
  // target.
  if (v == (const void*)target) return true;
  if (!OM_valid_pointer(v) || !OM__array_within_block(v)) return false;
  int count = 0;
  const char* values = array_rows(v, a, stride, &count);
  for (int i = 0; i < count; ++i)
    if (refers_in(a, values + (ptrdiff_t)i * stride, d + 1, n, target, target_tag)) return true;
  return false;
}

// Stops at the first match, so an object counts once however many of its values refer to the
// target. An object whose class is not live refers to nothing.
bool object_refers(const OM_object_s* o, const OM_object_s* target, uint32_t target_tag) {
  const OM_class_s* klass = OM__live_class(o->isa);
  if (klass == nullptr || klass->flat_attributes == nullptr) return false;
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  for (int i = 0; i < flat->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    if (a == nullptr || a->size <= 0 || has(a, OM_optional_property)) continue;
    if (a->type != OM_pointer_type && a->type != OM_u_pointer_type && a->type != OM_tag_type &&
        a->type != OM_class_type)
      continue;
    const int n = a->dims != nullptr ? a->dims->number_of_elements : 0;
    if (n > 0 && (a->strides == nullptr || a->strides->number_of_elements < n)) continue;
    if (a == klass->variable_attribute) {
      // The array's own elements, bounded by its block.
      const auto* v = (const OM_variable_object_s*)o;
      if (!OM__array_within_block(v)) continue;
      int fixed = 0, element = 0;
      OM__ask_vla_layout(v->isa, &fixed, &element);
      // With a fixed part of 16 bytes and 4-byte elements, element 2 is read at 16 + 2 * 4 = 24.
      for (int e = 0; e < v->number_of_elements; ++e)
        if (value_refers(a, (const char*)o + fixed + (ptrdiff_t)e * element, target, target_tag))
          return true;
      continue;
    }
    if (refers_in(a, (const char*)o + a->offset, 0, n, target, target_tag)) return true;
  }
  return false;
}

// Goes through the heap itself rather than from the world, so disconnected objects are searched
// too.
template <class Fn>
void for_each_heap_object(const Fn& fn) {
  OM_object_iterator_s it;
  OM__init_object_iterator(&it, 0, 0);
  for (OM_object_s* o = OM__next_object_iterator(&it); o != nullptr;
       o = OM__next_object_iterator(&it))
    fn(o);
}

}  // namespace

void OM_find_referencers(OM_object_s* target, int* count, OM_object_s*** objects) {
  Found found;
  // The tag is looked up only for a valid tagged object. Otherwise NULL_TAG is used and only
  // pointers can match.
  const uint32_t target_tag =
      target != nullptr && OM_valid_pointer(target) && is_a(target, OM_tagged_object_c)
          ? OM_ask_object_tag_noalloc(target)
          : NULL_TAG;
  for_each_heap_object([&](OM_object_s* o) {
    if (object_refers(o, target, target_tag)) found.add(o);
  });
  found.hand_over(count, objects);
}

void OM_find_ki_referencers(int ki_tag, int* count, OM_object_s*** objects) {
  Found found;
  for_each_heap_object([&](OM_object_s* o) {
    if (OM_is_stub(o) || is_a(o, OM_stub_reference_c)) return;
    unsigned* references = nullptr;
    const int n = OM_ask_all_ki_tag_references(o, &references, false);
    // Added once per match: an object with two references to the tag appears twice in the result.
    for (int i = 0; i < n; ++i)
      if (references[i] == (unsigned)ki_tag) found.add(o);
    if (references != nullptr) SM_free(references);
  });
  found.hand_over(count, objects);
}
