// Inside the library only: what the classes that build their own method tables share, a slot's
// function called as its real type and the dispatcher of a cascading method.
#pragma once

#include <cstring>

#include "kelp/om/methods/om_descriptor.h"

namespace kelp::om {

// A slot's function as the type it is called with.
template <class Fn>
Fn slot_as(OM_function_fn_t f) {
  Fn g;
  static_assert(sizeof g == sizeof f);
  std::memcpy(&g, &f, sizeof g);
  return g;
}

// A function as a descriptor word.
template <class F>
void* slot_word(F* fn) {
  return reinterpret_cast<void*>(fn);
}

// The dispatcher of a cascading method for the class whose public descriptor Start gives: it
// calls the own parts that the block at BlockWord holds in OwnSlot, from that class up to
// OM_methodic_object, most derived first when Up. A class that adds an own part installs a
// dispatcher of its own, since a dispatcher walks from the class it was made for.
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
