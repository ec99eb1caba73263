// Walking the object graph from a start object through pointer fields, with an explicit stack
// so that deep graphs cannot exhaust the machine stack, and the recovery that clears stray
// traversal marks.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/sm/sm.h"

// Walks the objects reachable from a start object and shows them to a callback, whose true answer
// stops the descent below that object. The walk does not remember where it has been, so on a
// cyclic graph the callback must recognise objects it has seen, for instance by a traversal mark.
// Each mark set on an object must be matched by one step of this count, since zero is read as no
// marks left. Recovery clears the flags it finds in the heap, then forces the count to zero.
int OM__number_of_traversal_marks = 0;

namespace {

constexpr int kBlockEntries = 4096;

struct StackBlock {
  StackBlock* previous;
  StackBlock* next;
  OM_object_s* entries[kBlockEntries];
};

// Blocks are kept while the stack shrinks and all freed at the end, also when a callback or a
// check raises.
class Stack {
 public:
  ~Stack() {
    while (first_ != nullptr) {
      StackBlock* next = first_->next;
      SM_free(first_);
      first_ = next;
    }
  }
  // A full top block moves the stack on to the next one, and a kept block is reused before a new
  // one is allocated. The 4097th pending entry finds used_ at 4096 and goes to slot 0 of the
  // second block.
  void push(OM_object_s* object) {
    if (top_ == nullptr || used_ == kBlockEntries) {
      StackBlock* block = top_ != nullptr ? top_->next : first_;
      if (block == nullptr) {
        block = (StackBlock*)SM_alloc(sizeof(StackBlock));
        if (block == nullptr)
          ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %zu",
                      sizeof(StackBlock));
        block->previous = top_;
        block->next = nullptr;
        if (top_ != nullptr)
          top_->next = block;
        else
          first_ = block;
      }
      top_ = block;
      used_ = 0;
    }
    top_->entries[used_++] = object;
  }
  // Null means empty, so null must not be pushed. An exhausted block steps back to the previous
  // one, which is full by construction: used_ restarts at 4096 and entry 4095 comes out.
  OM_object_s* pop() {
    if (used_ == 0) {
      if (top_ == nullptr || top_->previous == nullptr) return nullptr;
      top_ = top_->previous;
      used_ = kBlockEntries;
    }
    return top_->entries[--used_];
  }

 private:
  StackBlock* first_ = nullptr;
  StackBlock* top_ = nullptr;
  int used_ = 0;
};

void check_field(bool validate, OM_object_s* p, OM_object_s* object) {
  if (validate && !OM_valid_pointer(p)) {
    OM_error_print_object(object);
    ERROR_internal(ERROR_line, "Bad pointer &%p found in object &%p during traversal", (void*)p,
                   (void*)object);
  }
}

}  // namespace

void OM_traverse(void* start, OM_traverse_fn_t fn, int excluded, void* data) {
  if (start == nullptr) return;
  const bool validate = MACH__checking_level > 0;
  // The start is checked at every checking level, unlike the pointers found in fields, and before
  // the callback sees it.
  if (!OM_valid_pointer(start))
    ERROR_raise(ERROR_line, OM__code_bad_check_pointer, "Bad pointer &%p given to OM_traverse",
                start);
  if (fn((OM_object_s*)start, data)) return;
  Stack stack;
  stack.push((OM_object_s*)start);
  for (OM_object_s* object = stack.pop(); object != nullptr; object = stack.pop()) {
    // The class is looked up at every level: an id outside the class table must not be read.
    const OM_class_s* klass = OM__ask_class(object->isa);
    const OM_int_vla_s* offsets = klass->pointer_offsets;
    const OM_int_vla_s* properties = klass->pointer_properties;
    const int n = offsets != nullptr ? offsets->number_of_elements : 0;
    for (int i = 0; i < n; ++i) {
      const int offset = offsets->values[i];
      if (offset <= 0) continue;
      OM_object_s* p;
      std::memcpy(&p, (char*)object + offset, sizeof p);
      if (p == nullptr) continue;
      check_field(validate, p, object);
      // A property list that is absent or shorter than the offsets counts as 0: the field is
      // neither excluded nor followed silently.
      const int props =
          properties != nullptr && i < properties->number_of_elements ? properties->values[i] : 0;
      if ((props & excluded) != 0) continue;
      // The target of a deref field is followed without being shown to the callback. Other targets
      // are shown when the pointer is found, not when it is popped, and are pushed only on a false
      // answer.
      if ((props & OM_deref_property) != 0 || !fn(p, data)) stack.push(p);
    }
    const OM_attribute_s* variable = klass->variable_attribute;
    // An array whose count runs past its block is not walked.
    if (variable != nullptr && variable->type == OM_pointer_type &&
        (variable->properties & excluded) == 0 &&
        OM__array_within_block((const OM_variable_object_s*)object)) {
      const int count = ((const OM_variable_object_s*)object)->number_of_elements;
      // The properties tested above hold for the whole array, and its non-null elements all go to
      // the callback.
      for (int k = 0; k < count; ++k) {
        OM_object_s* p;
        std::memcpy(&p, (char*)object + variable->offset + (size_t)k * sizeof p, sizeof p);
        if (p == nullptr) continue;
        check_field(validate, p, object);
        if (!fn(p, data)) stack.push(p);
      }
    }
  }
}

bool OM_validate_traversal(void) { return OM__number_of_traversal_marks == 0; }

void OM__reset_traversal_marks(void) { OM__number_of_traversal_marks = 0; }

void OM_recover_from_traversal_fail(bool note) {
  const int before = OM__number_of_traversal_marks;
  ERROR_lprintf("**** OM_recover_from_traversal_fail clearing %d outstanding marks by brute force\n",
                before);
  try {
    OM_object_iterator_s it;
    OM__init_object_iterator(&it, 0, 0);
    for (OM_object_s* o = OM__next_object_iterator(&it); o != nullptr;
         o = OM__next_object_iterator(&it)) {
      if ((o->om_flags & OM__traversal_mark_flag) == 0) continue;
      o->om_flags &= (uint16_t)~OM__traversal_mark_flag;
      // Lowered only for marks found, so the rest shows how far count and heap disagree: 3 counted
      // and 1 found leaves 2.
      --OM__number_of_traversal_marks;
    }
  } catch (Kez::Error::Exception& ex) {
    // A heap that cannot even be walked leaves nothing to recover with.
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    OM__number_of_traversal_marks = 0;
    ERROR_collapse(ERROR_line,
                   "Failed to recover from traversal failure: %d outstanding marks, data almost "
                   "certainly corrupt",
                   before);
  }
  const int left = OM__number_of_traversal_marks;
  if (left == 0) return;
  // Zeroed before reporting, because a raise leaves the function at once.
  OM__number_of_traversal_marks = 0;
  if (note)
    ERROR_note(ERROR_line, "resetting %d outstanding marks, data may be corrupt", left);
  else
    ERROR_raise(ERROR_line, OM__code_bad_alloc_size,
                "resetting %d outstanding marks, data may be corrupt", left);
}
