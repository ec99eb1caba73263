// A booted object heap over a started storage manager, with a few classes of its own, for the
// heap's tests and benchmark.
#ifndef KELP_OM_OM_HEAP_TESTUTIL_H
#define KELP_OM_OM_HEAP_TESTUTIL_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "kelp/sm/bsm_private.h"
#include "kelp/sm/sm.h"

namespace omtest {

// Class ids: a fixed-size class, a class whose objects carry their size in the word after the
// header, an uninstantiable class, an id without a class record, and the two cell classes.
enum : int16_t {
  kFixed = 1,
  kSized = 2,
  kAbstract = 3,
  kNoRecord = 4,
  kStub = 5,
  kStubReference = 6,
  kClassIdLimit = 7
};
constexpr int kFixedSize = 24;
constexpr size_t M = OM__MIN_BLOCK;
constexpr size_t C = OM__CELL_SIZE;

inline bool valid_class(int id) { return id > 0 && id < kClassIdLimit && id != kNoRecord; }
inline bool instantiable(int id) { return valid_class(id) && id != kAbstract; }
inline int class_id_limit() { return kClassIdLimit; }
inline int sizeof_object(const OM_object_s* o) {
  if (o->isa == kSized) {
    int32_t n;
    std::memcpy(&n, (const char*)o + 4, sizeof n);
    return n;
  }
  return kFixedSize;
}
inline const OM__class_hooks_s kHooks = {valid_class, instantiable, class_id_limit, sizeof_object,
                                         kStub, kStubReference};

inline uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }
// The block a request of n bytes takes.
inline uint64_t block_for(uint64_t n) { return round8(n) < M ? M : round8(n); }

// An object of class kSized and n bytes; its size word lies inside its block even below 8 bytes.
inline OM_object_s* alloc_sized(int n) {
  auto* o = (OM_object_s*)OM__alloc_in_main_area(n);
  o->isa = kSized;
  std::memcpy((char*)o + 4, &n, sizeof n);
  return o;
}
inline void free_sized(OM_object_s* o) { OM__free(o, OM__sizeof_object(o), false); }

inline OM_object_s* alloc_fixed() {
  auto* o = (OM_object_s*)OM__alloc_in_main_area(kFixedSize);
  o->isa = kFixed;
  return o;
}

// Blocks the iterator yields in the state.
inline std::vector<OM_object_s*> walk(OM_state_t state) {
  std::vector<OM_object_s*> out;
  OM_object_iterator_s it;
  OM__init_object_iterator(&it, 0, state);
  for (OM_object_s* o = OM__next_object_iterator(&it); o != nullptr; o = OM__next_object_iterator(&it))
    out.push_back(o);
  return out;
}

// Free memory is poisoned in the sanitizer build; a test that damages the heap by hand first
// makes the whole of it addressable.
inline void unpoison_heap() {
  for (const OM__chunk_table_s* t : {&OM__heap.object_chunks, &OM__heap.cell_chunks})
    for (int i = 0; i < t->count; ++i)
      SM__SHOW((void*)t->entries[i].start, t->entries[i].size);
}

// Once per process, for benchmarks: the machine, the storage manager and the heap with the test
// classes.
inline void start_heap_once() {
  static const bool started = [] {
    MACH_init_module();
    SM_init(nullptr);
    OM__set_class_hooks(&kHooks);
    OM__boot_heap();
    return true;
  }();
  (void)started;
}

// The block storage manager refuses every new block while this lives.
class RefusedBlocks {
 public:
  RefusedBlocks() {
    refusing_ = *BSM__ask_default_os_table();
    refusing_.alloc = [](size_t, bool) -> void* { return nullptr; };
    previous_ = BSM__set_os_table(&refusing_);
  }
  ~RefusedBlocks() { BSM__set_os_table(previous_); }
  RefusedBlocks(const RefusedBlocks&) = delete;
  RefusedBlocks& operator=(const RefusedBlocks&) = delete;

 private:
  BSM__os_table_s refusing_;
  const BSM__os_table_s* previous_;
};

}  // namespace omtest

#endif
