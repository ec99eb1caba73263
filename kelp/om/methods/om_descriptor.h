#ifndef KELP_OM_OM_DESCRIPTOR_H
#define KELP_OM_OM_DESCRIPTOR_H

/* Class descriptors: the method tables of methodic classes (subclasses of OM_methodic_object).

   A class's descriptors are five blocks of pointer-sized words, static data of the class's
   module: the public descriptor, which every instance points at from om_method_descriptor,
   and the protected, private, initialiser and creator descriptors it leads to. Building a
   class's descriptors copies its superclass's four first blocks over the start of its own, so a
   class overrides by storing its functions into the slots afterwards. A word is the size of a
   pointer, since words hold pointers and functions: word 0 of a block is its size in bytes,
   and a slot's byte offset is its word number times sizeof(void*).

   Cascading methods: a dispatcher in one slot calls, in order, the own parts that the classes of
   the hierarchy placed in another slot; the list of own parts is collected once into a cache
   that the dispatcher keeps (a count and an array, the array in the persistent area). */

#include <stddef.h>
#include <stdint.h>

#include "kelp/om/check/om_print.h"
#include "kelp/om/om.h"

ZR_BEGIN_C

/* The size in bytes of a descriptor word, and the byte offset of word n. */
#define OM_DESCRIPTOR_WORD_SIZE sizeof(void*)
#define OM_descriptor_offset(n) ((unsigned)((n) * OM_DESCRIPTOR_WORD_SIZE))

typedef struct OM_class_descriptor_block_s OM_class_descriptor_block_s;
typedef struct OM_method_descriptor_s OM_public_class_descriptor_s;

/* The public descriptor: the header words, then the public method slots from word 8. */
struct OM_method_descriptor_s {
  uintptr_t size;                                  /* word 0: bytes of this block */
  intptr_t class_id;                               /* word 1 */
  OM_public_class_descriptor_s* super_descriptor;  /* word 2: NULL for OM_methodic_object */
  OM_public_class_descriptor_s* descriptor;        /* word 3: this block */
  OM_class_descriptor_block_s* protected_descriptor; /* word 4 */
  OM_class_descriptor_block_s* private_descriptor;   /* word 5 */
  OM_class_descriptor_block_s* init_descriptor;      /* word 6 */
  OM_class_descriptor_block_s* creator_descriptor;   /* word 7: NULL without one */
  OM_function_fn_t methods[];                        /* word 8 onward */
};

/* The protected, private, initialiser and creator descriptors. */
struct OM_class_descriptor_block_s {
  uintptr_t size;                                   /* word 0: bytes of this block */
  OM_public_class_descriptor_s* public_descriptor;  /* word 1 */
  OM_function_fn_t methods[];                       /* word 2 onward */
};

/* Words of the public descriptor and of the other blocks where the slots begin. */
#define OM_public_descriptor_first_slot 8
#define OM_descriptor_block_first_slot 2

/* Words of the public descriptor that hold the other blocks: descriptor offsets of cascading
   methods are these times OM_DESCRIPTOR_WORD_SIZE. */
#define OM_public_descriptor_word 3
#define OM_protected_descriptor_word 4
#define OM_private_descriptor_word 5
#define OM_init_descriptor_word 6
#define OM_creator_descriptor_word 7

/* Cascading pairs of the private descriptor: the dispatcher in the word given, the class's own
   part in the next one. */
#define OM_private_post_read_slot 2
#define OM_private_delete_slot 4
#define OM_private_unload_slot 6
#define OM_private_pre_delete_slot 8
#define OM_private_post_copy_slot 10

/* Public slots of the set classes (the map classes use 117 to 127). */
#define OM_set_sizeof_slot 117
#define OM_set_lookup_slot 118
#define OM_set_contains_slot 119
#define OM_set_insert_slot 120
#define OM_set_remove_slot 121
#define OM_set_remove_all_slot 122
#define OM_set_apply_to_all_slot 123
#define OM_set_flatten_slot 124
#define OM_set_next_member_slot 125
#define OM_set_create_iterator_slot 126

/* Builds a class's descriptors: stores the public descriptor in the class record, copies the
   superclass's public, protected, private and initialiser blocks over the start of the class's
   (not for OM_methodic_object, whose word 2 becomes NULL) and sets the header words. The
   sizes are in bytes; the creator may be NULL when creator_size is 0. Every block and the class
   record are saved for undo first. A bad class id raises 580039. A block missing or smaller than
   its header or than the superclass's, or a superclass without a descriptor, is refused with an
   internal error before anything is written (with checking on, the assertion first). */
ZR_EXPORT void OM_init_class_descriptor(int class_id, int superclass_id, int public_size,
                                        void* public_descriptor, int protected_size,
                                        void* protected_descriptor, int private_size,
                                        void* private_descriptor, int init_size,
                                        void* init_descriptor, int creator_size,
                                        void* creator_descriptor);
/* Stores the descriptor in the class record (undoably). A bad class id raises 580039; with
   checking on, a class that does not derive from OM_methodic_object, a record that holds another
   descriptor, and NULL are assertion failures. */
ZR_EXPORT void OM_set_class_descriptor(int class_id, OM_public_class_descriptor_s* descriptor);
/* NULL before the class table exists; otherwise the class record's descriptor. A bad class id
   raises 580039; with checking on, a class that does not derive from OM_methodic_object is an
   assertion failure. */
ZR_EXPORT OM_public_class_descriptor_s* OM_ask_class_descriptor(int class_id);
/* The superclass's public descriptor (word 2 of the class's), also stored through out after
   out's cell is saved for undo; NULL when the class has no descriptor. 580039 for a bad id. */
ZR_EXPORT OM_public_class_descriptor_s* OM_ask_super_descriptor(
    int class_id, OM_public_class_descriptor_s** out);
/* Word 1; an internal error for NULL. */
ZR_EXPORT int OM_ask_class_of_descriptor(const OM_public_class_descriptor_s* descriptor);

/* Builds a cascading cache for the descriptor of an object's class. The function of a class is
   found at function_offset bytes inside the block whose pointer lies at descriptor_offset bytes
   in the class's public descriptor (a slot past the end of a block is no function there). The
   walk goes up the superclass descriptors and stops after the one of stop_class_id; each
   function is taken once, at the highest class that installed it. With cascade_up the most
   derived function comes first, without it the one nearest the stop class. *n_functions must be
   -1 or 0 and *functions NULL (assertions with checking on); both are saved for undo, and an
   undo over the building frees the array. The caches of the dispatchers are forgotten (set back
   to 0 and NULL) when the object heap boots or shuts down. */
ZR_EXPORT void OM_init_cascading_method(OM_public_class_descriptor_s* descriptor,
                                        unsigned descriptor_offset, unsigned function_offset,
                                        int stop_class_id, bool cascade_up, int* n_functions,
                                        OM_function_fn_t** functions);

/* Prints the descriptor's five tables with the routine name of each slot. A failure while one
   table is read is reported and the next table follows. */
ZR_EXPORT void OM_print_class_descriptors(void* destination, OM_print_fn_t print, int class_id,
                                          OM_public_class_descriptor_s* descriptor);

ZR_END_C

#endif
