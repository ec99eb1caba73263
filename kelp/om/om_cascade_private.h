// Inside the library only: calling descriptor slots with their real types, and the per-class
// dispatchers of cascading methods that a class installs beside its own parts.
#ifndef KELP_OM_OM_CASCADE_PRIVATE_H
#define KELP_OM_OM_CASCADE_PRIVATE_H

#include <cstring>

#include "kelp/om/om_descriptor.h"

namespace om_cascade {

// A slot's function as the type it is called with.
template <class Fn>
Fn as(OM_function_fn_t f) {
  Fn g;
  static_assert(sizeof g == sizeof f);
  std::memcpy(&g, &f, sizeof g);
  return g;
}

// A function as a descriptor word.
template <class F>
void* word(F* fn) {
  return reinterpret_cast<void*>(fn);
}

// A dispatcher's cache of own parts, built at its first call.
struct Cache {
  int n = -1;
  OM_function_fn_t* functions = nullptr;
};

// The dispatcher of one cascading method for the class whose descriptor Start gives: it calls,
// in order, the own parts found from that class up to OM_methodic_object. A class that adds an
// own part installs its own instance, since a dispatcher walks from the class it was made for.
template <OM_public_class_descriptor_s* (*Start)(), unsigned BlockWord, int OwnSlot, bool Up,
          class R, class... A>
struct ClassCascade {
  static inline Cache cache;
  static R run(A... a) {
    if (cache.n <= 0 && cache.functions == nullptr)
      OM_init_cascading_method(Start(), OM_descriptor_offset(BlockWord),
                               OM_descriptor_offset(OwnSlot), OM_methodic_object_c, Up, &cache.n,
                               &cache.functions);
    R result{};
    for (int i = 0; i < cache.n; ++i) result = as<R (*)(A...)>(cache.functions[i])(a...);
    return result;
  }
};

}  // namespace om_cascade

#endif
