#ifndef KELP_OM_OM_METHODIC_PRIVATE_H
#define KELP_OM_OM_METHODIC_PRIVATE_H

/* Inside the library only: the codes of the class checks and the name functions, and the
   method tables of the meta classes. */

#include "kelp/om/om_descriptor.h"
#include "kelp/om/om_methodic.h"

/* Not an object, or not of the class expected. */
#define OM__code_bad_object 580014
/* A name set on a NULL object. */
#define OM__code_name_on_null 580015
/* A name set on a deleted or invalid object. */
#define OM__code_name_on_dead 580057
/* set_maintenance_root called on an object that keeps no maintenance attributes. */
#define OM__code_maintenance_root 580023

ZR_BEGIN_C

/* The public method of the slot in the object's descriptor; an object without a descriptor, or
   whose descriptor ends before the slot, is an internal error. */
OM_function_fn_t OM__public_slot(const void* object, int slot);
/* The class name of a live class, else the name the class id answers to. */
const char* OM__class_name_of_object(const void* object);
/* Builds OM_2hash_set's descriptors the first time; later gives the class record them again. */
void OM_2hash_set__init_class(void);

/* Installs the method tables of the meta classes and gives every methodic meta class without
   tables of its own its nearest ancestor's descriptor; part of the meta schema's build. */
void OM__init_meta_schema_methods(void);
/* Gives every methodic object of the meta root's file its class's descriptor; the last step of
   the meta schema's build. */
void OM__give_meta_objects_descriptors(void);

ZR_END_C

#ifdef __cplusplus
#include <cstring>

namespace kelp::om {

// A slot's function as the type it is called with.
template <class Fn>
Fn slot_as(OM_function_fn_t f) {
  Fn g;
  static_assert(sizeof g == sizeof f);
  std::memcpy(&g, &f, sizeof g);
  return g;
}

template <class F>
void* slot_word(F* fn) {
  return reinterpret_cast<void*>(fn);
}

// A cascading dispatcher of one class: the class's descriptor comes from Start, so each class
// that adds an own part installs a dispatcher of its own, whose cache collects the own parts
// from that class up to OM_methodic_object.
template <OM_public_class_descriptor_s* (*Start)(), unsigned BlockWord, int OwnSlot, bool Up,
          class R, class... A>
struct ClassCascade {
  struct Cache {
    int n = -1;
    OM_function_fn_t* functions = nullptr;
  };
  static inline Cache cache;
  static R run(A... a) {
    if (cache.n <= 0 && cache.functions == nullptr)
      OM_init_cascading_method(Start(), OM_descriptor_offset(BlockWord),
                               OM_descriptor_offset(OwnSlot), OM_methodic_object_c, Up, &cache.n,
                               &cache.functions);
    R result{};
    for (int i = 0; i < cache.n; ++i) result = slot_as<R (*)(A...)>(cache.functions[i])(a...);
    return result;
  }
};

}  // namespace kelp::om
#endif

#endif
