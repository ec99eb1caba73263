// World verification: every object of the heap that the world object does not reach, and every
// class whose counted instances disagree with the world's count.

#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/check/om_print_private.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kCodeDisconnected = 580201;

bool marked(const OM_object_s* o) { return (o->om_flags & OM__traversal_mark_flag) != 0; }

// The flag and the global count move together. The sweep in OM_verify_world takes both back object
// by object, so one without the other would leave the total off zero.
void mark(OM_object_s* o) {
  o->om_flags |= OM__traversal_mark_flag;
  ++OM__number_of_traversal_marks;
}

void mark_held(OM_object_s* o);

// Marks what a field stored by reference holds, and what that holds in turn.
void mark_referenced(const char* field) {
  OM_object_s* p;
  std::memcpy(&p, field, sizeof p);
  // The flags are read only after the pointer has passed as valid. An object is marked before it
  // is descended into, which ends cycles: when two objects hold each other, the second visit to
  // the first returns here.
  if (p == nullptr || !OM_valid_pointer(p) || marked(p)) return;
  mark(p);
  mark_held(p);
}

// The fields of the object stored by reference, and the elements of its variable attribute
// when that is stored by reference; an array whose count lies beyond its block is not walked.
void mark_held(OM_object_s* o) {
  const OM_class_s* klass = OM__live_class(o->isa);
  if (klass == nullptr || klass->flat_attributes == nullptr) return;
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  for (int i = 0; i < flat->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    if (a == nullptr || (a->properties & OM_deref_property) == 0) continue;
    if (a == klass->variable_attribute) {
      const auto* v = (const OM_variable_object_s*)o;
      int fixed = 0, element = 0;
      // Elements are walked only when each is pointer-sized and the count fits the block. With a
      // fixed part of 24 bytes and 8-byte pointers, element 2 is read at 24 + 2 * 8 = 40.
      if (!OM__ask_vla_layout(v->isa, &fixed, &element) || element != (int)sizeof(void*) ||
          !OM__array_within_block(v))
        continue;
      for (int e = 0; e < v->number_of_elements; ++e)
        mark_referenced((const char*)o + fixed + (size_t)e * sizeof(void*));
      continue;
    }
    if (a->length <= 0 || a->offset < 0) continue;
    for (int k = 0; k < a->length; ++k)
      mark_referenced((const char*)o + a->offset + (size_t)k * sizeof(void*));
  }
}

// True means the object already had its mark, false that it was marked just now together with what
// it holds by reference.
bool verify_fn(OM_object_s* o, void*) {
  if (marked(o)) return true;
  mark(o);
  mark_held(o);
  return false;
}

FILE* log_stream() {
  FILE* log = ERROR_ask_system_log_stream();
  return log != nullptr ? log : stderr;
}

}  // namespace

// Marks what the world reaches, then sweeps the heap once, counting instances by class, clearing
// marks and reporting objects that have none. The class counts are compared last.
void OM_verify_world(void) {
  // A mark left by an earlier walk would pass for a connection to the world.
  if (!OM_validate_traversal()) OM_recover_from_traversal_fail(true);
  try {
    OM_traverse(OM_ask_world(), verify_fn, 0, nullptr);
  } catch (...) {
    OM_recover_from_traversal_fail(false);
    throw;
  }
  const int n_classes = OM_ask_number_of_classes();
  auto* counted = (int*)SM_calloc((size_t)(n_classes > 0 ? n_classes : 1), sizeof(int));
  int unconnected = 0;
  OM_object_iterator_s it;
  OM__init_object_iterator(&it, 0, 0);
  try {
    for (OM_object_s* o = OM__next_object_iterator(&it); o != nullptr;
         o = OM__next_object_iterator(&it)) {
      // Counted before the mark is tested, so a disconnected object still counts for its class.
      // The range test keeps a damaged class id from indexing outside the array.
      if (o->isa >= 0 && o->isa < n_classes) ++counted[o->isa];
      if (marked(o)) {
        o->om_flags &= (uint16_t)~OM__traversal_mark_flag;
        --OM__number_of_traversal_marks;
        continue;
      }
      ++unconnected;
      ERROR_lprintf("ERROR: %s &%p is not connected to the world:\n", OM_ask_class_name(o->isa),
                    (void*)o);
      FILE* log = log_stream();
      OM_custom_print_object(log, OM__print_to_stream, o);
      const OM_class_s* klass = OM__live_class(o->isa);
      if (klass != nullptr && (klass->state & OM_class_leak_tracked) != 0) {
        ERROR_lprintf("Object allocated at:\n");
        OM__print_creation_site_to(log, OM__print_to_stream, o);
      }
    }
  } catch (...) {
    SM_free(counted);
    OM_recover_from_traversal_fail(false);
    throw;
  }
  if (MACH__checking_level > 0 && unconnected > 0) {
    // The raise leaves the function, so the counts are freed first and not compared. At checking
    // level 0 the run goes on to the comparison.
    SM_free(counted);
    ERROR_raise(ERROR_line, kCodeDisconnected,
                "Disconnected objects found see syslog for details.\nUse "
                "OM_LEAK_CHECKING=<object name> e.g. OM_hash_set to get tracebacks");
  }
  const OM_int_vla_s* cached = OM_ask_world()->object_counts;
  // The cached array may be missing or shorter than the class list: with 300 classes and 280
  // cached counts, ids 0 to 279 are compared.
  for (int i = 0; cached != nullptr && i < n_classes && i < cached->number_of_elements; ++i) {
    if (counted[i] == cached->values[i]) continue;
    const char* name = OM_ask_class_name(i);
    ERROR_lprintf("%s: count mismatch actual %d cached %d\n", name, counted[i], cached->values[i]);
    std::printf("%s: count mismatch actual %d cached %d\n", name, counted[i], cached->values[i]);
  }
  SM_free(counted);
}
