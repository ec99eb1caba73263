// Class descriptors: building a class's method tables from its superclass's, the queries, the
// cascading caches and the printer.

#include <cstring>
#include <new>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_descriptor_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"

// Builds, queries and prints the method tables of classes, and collects the functions that
// cascading dispatchers call. Building checks the blocks, saves them for undo, copies the
// superclass's tables over their start and then writes the header, so a superclass must be built
// before its subclasses. Cascading caches are gathered by walking the super_descriptor links that
// building left behind. The list in caches and the run recorded in hold are shared by building,
// undoing and forgetting a cache, and decide whether its array may still be freed.
static_assert(sizeof(OM_function_fn_t) == OM_DESCRIPTOR_WORD_SIZE);
// The builder goes through struct members while the cascade walk and the printer use word numbers,
// so the two views must agree. With 8-byte words, the slots start at byte 64 of a public block and
// at byte 16 of the others.
static_assert(offsetof(OM_public_class_descriptor_s, class_id) == 1 * OM_DESCRIPTOR_WORD_SIZE);
static_assert(offsetof(OM_public_class_descriptor_s, super_descriptor) ==
              2 * OM_DESCRIPTOR_WORD_SIZE);
static_assert(offsetof(OM_public_class_descriptor_s, creator_descriptor) ==
              OM_creator_descriptor_word * OM_DESCRIPTOR_WORD_SIZE);
static_assert(offsetof(OM_public_class_descriptor_s, methods) ==
              OM_public_descriptor_first_slot * OM_DESCRIPTOR_WORD_SIZE);
static_assert(offsetof(OM_class_descriptor_block_s, methods) ==
              OM_descriptor_block_first_slot * OM_DESCRIPTOR_WORD_SIZE);

namespace {

constexpr size_t kWord = OM_DESCRIPTOR_WORD_SIZE;
constexpr size_t kPublicHeader = OM_public_descriptor_first_slot * kWord;
constexpr size_t kBlockHeader = OM_descriptor_block_first_slot * kWord;

// A check the rest of the building depends on: a failed one would write outside a block or
// follow NULL, so it refuses whatever the checking level; with checking on the assertion is
// recorded first.
void require(bool ok, int class_id, const char* assertion) {
  if (ok) return;
  if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "%s", assertion);
  ERROR_internal(ERROR_line, "Class descriptor of class %d refused: %s", class_id, assertion);
}

// A check of the caller's good sense only: made with checking on, as an assertion.
void expect(bool ok, const char* assertion) {
  if (!ok && MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "%s", assertion);
}

bool derives_from_methodic_object(int class_id) {
  return OM_is_subclass(class_id, OM_methodic_object_c);
}

void store_in_class(OM_class_s* klass, OM_public_class_descriptor_s* descriptor) {
  // Storing the descriptor already held changes nothing, so nothing is logged. Otherwise the class
  // record is logged before the write, while it still has the old pointer for an undo to restore.
  if (klass->class_descriptor == descriptor) return;
  OM__log_if_unlogged((OM_object_s*)klass);
  klass->class_descriptor = descriptor;
}

void save_block(void* block, int size) { UNDO_save_bytes(block, size); }

// ---- Cascading caches ----

// Where a dispatcher keeps a cache. The cells are the dispatcher's (static data of its module);
// the arrays come from the persistent area of the storage manager's run recorded in the hold.
struct Cache {
  int* n_functions;
  OM_function_fn_t** functions;
  OM_function_fn_t* array;
};
std::vector<Cache>* caches = nullptr;  // on the C++ heap: it must outlive a storage-manager run
SM__Hold hold;

std::vector<Cache>& cache_list() {
  if (caches == nullptr) caches = new std::vector<Cache>();
  return *caches;
}

void forget_caches() {
  if (caches != nullptr) {
    // The arrays are freed only while the run they came from is still current; after that run
    // their storage is no longer this list's to release. The cells are reset either way, to the 0
    // and NULL that make ClassCascade build its cache again. The hold is asked here because it is
    // dropped at the end.
    const bool ours = hold.current();
    for (const Cache& c : *caches) {
      if (ours) SM_free(c.array);
      *c.n_functions = 0;
      *c.functions = nullptr;
    }
    caches->clear();
  }
  hold.drop();
}

// An undo over a cache's building: the array goes; the cells are restored by their own saved
// bytes. A cache already forgotten was freed then.
void undo_cache(void* array) {
  if (caches == nullptr) return;
  // The array's address is the key. Erasing invalidates the iterator, so the function returns at
  // once.
  for (auto it = caches->begin(); it != caches->end(); ++it)
    if (it->array == array) {
      if (hold.current()) SM_free(array);
      caches->erase(it);
      return;
    }
}

// The function at function_offset of the block whose pointer lies at descriptor_offset in d;
// NULL when either offset lies past its block.
OM_function_fn_t cascade_function(const OM_public_class_descriptor_s* d, unsigned descriptor_offset,
                                  unsigned function_offset) {
  // Widening to 64 bits keeps an offset near the top of the unsigned range from wrapping and
  // passing the test. A subclass may have slots its superclass lacks, so running past the end is
  // an ordinary result here.
  if ((uint64_t)descriptor_offset + kWord > d->size) return nullptr;
  void* block;
  std::memcpy(&block, (const char*)d + descriptor_offset, kWord);
  if (block == nullptr) return nullptr;
  uintptr_t block_size;
  std::memcpy(&block_size, block, kWord);
  // With 8-byte words, a block of 32 bytes has slots in words 2 and 3. Offset 24 gives 32 and is
  // read; offset 32 gives 40 and yields NULL.
  if ((uint64_t)function_offset + kWord > block_size) return nullptr;
  OM_function_fn_t fn;
  std::memcpy(&fn, (const char*)block + function_offset, kWord);
  return fn;
}

// Visits the functions to cache, from d upward: each function that differs from the one of
// the descriptor visited just before.
template <class Visit>
void walk_cascade(const OM_public_class_descriptor_s* d, unsigned descriptor_offset,
                  unsigned function_offset, int stop_class_id, Visit visit) {
  OM_function_fn_t below = nullptr;
  int depth = 0;
  for (const OM_public_class_descriptor_s* s = d; s != nullptr; s = s->super_descriptor) {
    // The bound turns a circular chain of superclass links into an error instead of an endless
    // walk; 65536 descriptors are accepted and the next one raises.
    if (++depth > 65536)
      ERROR_internal(ERROR_line, "The superclass descriptors of class %d form a loop",
                     (int)d->class_id);
    const OM_function_fn_t fn = cascade_function(s, descriptor_offset, function_offset);
    // An inherited slot holds the same function as the superclass's, since building copied it. For
    // a class D over C over B with functions f, f and g, f is visited at D, skipped at C, and g is
    // visited at B.
    if (fn != nullptr && (s == d || fn != below)) visit(fn);
    below = fn;
    // The test follows the visit, so the stop class's own function is included. If the stop class
    // is not on the chain, the walk ends at the NULL superclass link.
    if (s->class_id == stop_class_id) break;
  }
}

// ---- Printing ----

const char* class_name_of(int class_id) { return OM__class_name(OM__live_class(class_id)); }

// The order follows words 3 to 7 of the public descriptor, because print_kind adds the kind to
// OM_public_descriptor_word. Kind 2, for instance, reads word 5, the private block.
const char* const kKinds[] = {"public", "protected", "private", "initialiser", "creator"};

// The reads of a descriptor that may fault: uninstrumented, so that a wild block reaches the
// signal handler as a fault and becomes an exception instead of a sanitizer report.
__attribute__((noinline, no_sanitize("address", "undefined"))) uintptr_t read_word(const void* block,
                                                                       size_t word) {
  // The volatile access keeps the compiler from dropping or merging the read, so a fault happens
  // here, inside the caller's try.
  return ((const volatile uintptr_t*)block)[word];
}

__attribute__((noinline)) void print_kind(void* destination, OM_print_fn_t print,
                                          const char* class_name,
                                          const OM_public_class_descriptor_s* descriptor,
                                          int kind) {
  // Kind 0 is the descriptor itself and needs no read. A NULL descriptor gives a NULL block for
  // every kind, so each is reported as not found.
  const void* block = kind == 0 || descriptor == nullptr
                          ? descriptor
                          : (const void*)read_word(descriptor, OM_public_descriptor_word + kind);
  if (block == nullptr) {
    print(destination, "No %s class descriptor found for class %s\n", kKinds[kind], class_name);
    print(destination, "\n");
    return;
  }
  print(destination, "The %s class descriptor for class %s:\n", kKinds[kind], class_name);
  // The block's own size word sets the number of rows. A public block of 80 bytes with 8-byte
  // words has 10 words, so words 8 and 9 are printed.
  const size_t n_words = read_word(block, 0) / kWord;
  for (size_t word = kind == 0 ? OM_public_descriptor_first_slot : OM_descriptor_block_first_slot;
       word < n_words; ++word) {
    char name[ERROR_ROUTINE_NAME_SIZE] = {0};
    ERROR_routine_name((const void*)read_word(block, word), name);
    print(destination, "    %s\n", name);
  }
  print(destination, "\n");
}

}  // namespace

// ---- Building and queries ----

void OM_init_class_descriptor(int class_id, int superclass_id, int public_size,
                              void* public_descriptor, int protected_size,
                              void* protected_descriptor, int private_size,
                              void* private_descriptor, int init_size, void* init_descriptor,
                              int creator_size, void* creator_descriptor) {
  OM_class_s* klass = OM__ask_class(class_id);
  // OM_methodic_object_c starts the hierarchy: its superclass_id is ignored, nothing is copied
  // into its blocks and its superclass link becomes NULL.
  const bool root = class_id == OM_methodic_object_c;
  OM_class_s* super_class = root ? nullptr : OM__ask_class(superclass_id);
  if (MACH__checking_level > 0 && !root)
    expect(OM_is_subclass(class_id, superclass_id), "OM_is_subclass(class_id, superclass_id)");
  require(public_descriptor != nullptr, class_id, "public_descriptor != NULL");
  require(protected_descriptor != nullptr, class_id, "protected_descriptor != NULL");
  require(private_descriptor != nullptr, class_id, "private_descriptor != NULL");
  require(init_descriptor != nullptr, class_id, "init_descriptor != NULL");
  require(creator_descriptor != nullptr || creator_size == 0, class_id,
          "creator_descriptor != NULL || creator_size == 0");
  // The header sizes are cast to int so that the comparison is signed and a negative size is
  // refused. Compared with a size_t, it would turn into a huge value and pass. The later casts to
  // uint64_t rely on this.
  require(public_size >= (int)kPublicHeader, class_id, "public_size >= 8 words");
  require(protected_size >= (int)kBlockHeader && private_size >= (int)kBlockHeader &&
              init_size >= (int)kBlockHeader,
          class_id, "protected_size, private_size, init_size >= 2 words");
  require(creator_descriptor == nullptr || creator_size >= (int)kBlockHeader, class_id,
          "creator_size >= 2 words");
  if (MACH__checking_level > 0) {
    OM_public_class_descriptor_s* held = (OM_public_class_descriptor_s*)klass->class_descriptor;
    // These assertions allow a class to be built again with the same public block, but not with a
    // different one.
    expect(derives_from_methodic_object(class_id),
           "OM_is_subclass(classp->id, OM_methodic_object_c)");
    expect(held == nullptr || held == public_descriptor,
           "classp->class_descriptor == NULL || classp->class_descriptor == class_descriptor");
  }

  const OM_public_class_descriptor_s* super = nullptr;
  if (!root) {
    super = (const OM_public_class_descriptor_s*)super_class->class_descriptor;
    require(super != nullptr, class_id, "super_public_descriptor != NULL");
    // The copy below moves super->size bytes into this block, so a smaller block would be overrun.
    // The other three blocks are held to the same rule.
    require((uint64_t)public_size >= super->size, class_id,
            "public_size >= super_public_descriptor->size");
    require((uint64_t)protected_size >= super->protected_descriptor->size, class_id,
            "protected_size >= super_protected_descriptor->size");
    require((uint64_t)private_size >= super->private_descriptor->size, class_id,
            "private_size >= super_private_descriptor->size");
    require((uint64_t)init_size >= super->init_descriptor->size, class_id,
            "init_size >= super_init_descriptor->size");
  }

  // Writing starts here, after the last refusal, so a refused call leaves the class record and the
  // blocks as they were. Each block is saved at its full new size before the copy touches it.
  store_in_class(klass, (OM_public_class_descriptor_s*)public_descriptor);
  save_block(public_descriptor, public_size);
  save_block(protected_descriptor, protected_size);
  save_block(private_descriptor, private_size);
  save_block(init_descriptor, init_size);
  if (creator_descriptor != nullptr) save_block(creator_descriptor, creator_size);

  auto* pub = (OM_public_class_descriptor_s*)public_descriptor;
  auto* prot = (OM_class_descriptor_block_s*)protected_descriptor;
  auto* priv = (OM_class_descriptor_block_s*)private_descriptor;
  auto* init = (OM_class_descriptor_block_s*)init_descriptor;
  auto* creator = (OM_class_descriptor_block_s*)creator_descriptor;
  // Only the superclass's length is copied. If its public block has 80 bytes and this one 96, the
  // last 16 bytes keep what the caller's block already held. The creator block is not inherited.
  if (super != nullptr) {
    // memmove: nothing stops a caller from handing in a block of the superclass itself.
    std::memmove(pub, super, super->size);
    std::memmove(prot, super->protected_descriptor, super->protected_descriptor->size);
    std::memmove(priv, super->private_descriptor, super->private_descriptor->size);
    std::memmove(init, super->init_descriptor, super->init_descriptor->size);
  }
  // The copy brought the superclass's header along with its slots, so size, class id and links
  // still describe the superclass. They must be rewritten after the copy; set earlier, they would
  // be lost.
  pub->super_descriptor = (OM_public_class_descriptor_s*)super;

  pub->size = (uintptr_t)public_size;
  prot->size = (uintptr_t)protected_size;
  priv->size = (uintptr_t)private_size;
  init->size = (uintptr_t)init_size;
  if (creator != nullptr) creator->size = (uintptr_t)creator_size;
  pub->class_id = class_id;
  pub->descriptor = pub;
  prot->public_descriptor = pub;
  priv->public_descriptor = pub;
  init->public_descriptor = pub;
  if (creator != nullptr) creator->public_descriptor = pub;
  pub->protected_descriptor = prot;
  pub->private_descriptor = priv;
  pub->init_descriptor = init;
  // Without a creator this stores NULL over the superclass's creator pointer that the copy left in
  // word 7.
  pub->creator_descriptor = creator;
}

void OM_set_class_descriptor(int class_id, OM_public_class_descriptor_s* descriptor) {
  OM_class_s* klass = OM__ask_class(class_id);
  // With checking off none of this is tested and the descriptor is stored as given, NULL included.
  if (MACH__checking_level > 0) {
    expect(derives_from_methodic_object(klass->id),
           "OM_is_subclass(classp->id, OM_methodic_object_c)");
    expect(klass->class_descriptor == nullptr || klass->class_descriptor == descriptor,
           "classp->class_descriptor == NULL || classp->class_descriptor == class_descriptor");
    expect(descriptor != nullptr, "class_descriptor != NULL");
  }
  store_in_class(klass, descriptor);
}

OM_public_class_descriptor_s* OM_ask_class_descriptor(int class_id) {
  // This must come before OM__ask_class, so that a query made before the class table exists gets
  // NULL and not an error.
  if (OM_ask_world() == nullptr || OM__class_table == nullptr) return nullptr;
  OM_class_s* klass = OM__ask_class(class_id);
  if (MACH__checking_level > 0)
    expect(derives_from_methodic_object(class_id), "OM_is_subclass(class_id, OM_methodic_object_c)");
  return (OM_public_class_descriptor_s*)klass->class_descriptor;
}

OM_public_class_descriptor_s* OM_ask_super_descriptor(int class_id,
                                                      OM_public_class_descriptor_s** out) {
  const auto* descriptor = (const OM_public_class_descriptor_s*)OM__ask_class(class_id)->class_descriptor;
  OM_public_class_descriptor_s* super = descriptor != nullptr ? descriptor->super_descriptor : nullptr;
  if (out != nullptr) {
    UNDO_save_bytes(out, (int)sizeof *out);
    *out = super;
  }
  return super;
}

int OM_ask_class_of_descriptor(const OM_public_class_descriptor_s* descriptor) {
  if (descriptor == nullptr) ERROR_internal(ERROR_line, "No class descriptor to ask the class of");
  return (int)descriptor->class_id;
}

// ---- Cascading caches ----

void OM_init_cascading_method(OM_public_class_descriptor_s* descriptor, unsigned descriptor_offset,
                              unsigned function_offset, int stop_class_id, bool cascade_up,
                              int* n_functions, OM_function_fn_t** functions) {
  if (descriptor == nullptr || n_functions == nullptr || functions == nullptr)
    ERROR_internal(ERROR_line, "OM_init_cascading_method needs a descriptor and a cache");
  // When the recorded run is over, the old caches are forgotten before anything else. That may
  // reset the very cells passed in, so it has to precede the assertions on them.
  if (hold.lapsed()) forget_caches();
  expect(*n_functions == -1 || *n_functions == 0, "*n_functions == -1 || *n_functions == 0");
  expect(*functions == nullptr, "*functions == NULL");

  int count = 0;
  // The first walk only counts and the second fills. Both use the same arguments and the same
  // skipping rule, so the array has exactly the room needed.
  walk_cascade(descriptor, descriptor_offset, function_offset, stop_class_id,
               [&](OM_function_fn_t) { ++count; });
  // Room in the list first, so that nothing is left half done when it cannot grow.
  try {
    cache_list().reserve(cache_list().size() + 1);
  } catch (const std::bad_alloc&) {
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to record a cascading cache");
  }

  UNDO_save_bytes(n_functions, (int)sizeof *n_functions);
  UNDO_save_bytes(functions, (int)sizeof *functions);
  *n_functions = 0;
  OM_function_fn_t* array = nullptr;
  // With nothing to cache the array stays NULL and the count 0, which ClassCascade takes as not
  // yet built, so it asks again on its next call.
  if (count > 0) {
    array = (OM_function_fn_t*)SM_alloc_persistent((size_t)count * sizeof(OM_function_fn_t));
    if (array == nullptr)
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory for a cascading cache");
    // The hold notes the run that the array belongs to, which later tells whether the array can
    // still be freed.
    if (!hold.current()) hold.take();
    UNDO_set_handler(array, undo_cache, nullptr);
  }

  // The walk meets the most derived function first. With three functions and cascade_up false,
  // they land at indexes 2, 1 and 0, so the one nearest the stop class is called first and index
  // ends at -1. With cascade_up they land at 0, 1 and 2, and index ends at 3.
  int index = cascade_up ? 0 : count - 1;
  walk_cascade(descriptor, descriptor_offset, function_offset, stop_class_id,
               [&](OM_function_fn_t fn) {
                 array[index] = fn;
                 index += cascade_up ? 1 : -1;
               });
  expect((cascade_up && index == count) || (!cascade_up && index == -1),
         "cascade_up && count == *n_functions || count == -1");

  *n_functions = count;
  *functions = array;
  // Only caches with an array are listed; an empty one has cells that already read 0 and NULL, so
  // there is nothing to free or reset. The room reserved earlier means this cannot fail for lack
  // of memory.
  if (array != nullptr) cache_list().push_back({n_functions, functions, array});
}

void OM__forget_cascading_caches(void) { forget_caches(); }

int OM__count_cascading_caches(void) { return caches == nullptr ? 0 : (int)caches->size(); }

// ---- Printing ----

void OM_print_class_descriptors(void* destination, OM_print_fn_t print, int class_id,
                                OM_public_class_descriptor_s* descriptor) {
  const char* class_name = class_name_of(class_id);
  if (descriptor != nullptr) try {
    const int descriptor_class = (int)read_word(descriptor, 1);
    // A descriptor belonging to the class itself or to one of its superclasses is accepted without
    // a message. Both ids are tested for live classes first, since the one read from the
    // descriptor may be any value.
    if (OM__live_class(descriptor_class) == nullptr || OM__live_class(class_id) == nullptr ||
        !OM_is_subclass(class_id, descriptor_class))
      print(destination, "ERROR: Found the class descriptor from non-superclass %s for class %s",
            class_name_of(descriptor_class), class_name);
  } catch (Kez::Error::Exception& ex) {
    // The kinds below report the descriptor that cannot be read.
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  for (int kind = 0; kind < 5; ++kind) {
    // Each kind has its own try, so a fault in one table does not stop the next. Rows printed
    // before the fault stay in the output, followed by the message below.
    try {
      print_kind(destination, print, class_name, descriptor, kind);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_default);
      print(destination, "Blew up accessing the %s class descriptor for class %s\n", kKinds[kind],
            class_name);
      print(destination, "Ignoring this and bashing on...\n\n");
      ex.doDefaultEndAction(ERROR_recover_default);
    }
  }
}
