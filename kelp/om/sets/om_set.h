// Room kelp/om/sets/ of the object manager: the abstract set, the two-function hash set, ordered
// sets, hash sets, balanced tree sets, tag sets, shared strings and string sets.
#ifndef KELP_OM_OM_SET_H
#define KELP_OM_OM_SET_H

/* Sets of objects: the abstract OM_set, the two-function hash set that the world's name tables
   are made of, shared strings with the world's two string tables, string sets, and the check
   control record through which consistency checks print.

   Until method descriptors exist the set methods are plain functions called directly; the
   objects they make keep a null descriptor. */

#include <stdarg.h>
#include <stdint.h>

#include "kelp/om/om.h"

ZR_BEGIN_C

/* ---- Check control ---- */

/* 0 clean, 1 user warnings, 2 development warnings, 3 failed; a status only rises. */
typedef int OM_check_status_t;

typedef struct OM_check_control_s {
  void* destination;
  int (*print_fn)(void* destination, const char* format, ...);
  int (*vprint_fn)(void* destination, const char* format, va_list args);
  OM_check_status_t status;
} OM_check_control_s;

/* Prints "CHECK: " (or "CHECK: (from routine NAME) " when the caller's routine is known), the
   message and a newline through the control's functions. */
ZR_EXPORT void OM_check_message(OM_check_control_s* control, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* The larger of the two; a rise is logged. With checking on, a new status other than 1, 2 or 3
   is an internal error. */
ZR_EXPORT OM_check_status_t OM_escalate_status(OM_check_status_t old_status,
                                               OM_check_status_t new_status);
ZR_EXPORT void OM_set_check_status(OM_check_control_s* control, OM_check_status_t status);

/* A check of its own that a class adds to the consistency checks of its instances. */
typedef OM_check_status_t (*OM_class_checker_fn_t)(OM_object_s* object,
                                                   OM_check_control_s* control, void* data);
/* Appends a checker for the class (instances of its subclasses included), after those added
   before; an id not above 0 or not below the world's number of classes is an internal error. */
ZR_EXPORT void OM_add_class_checker(int class_id, OM_class_checker_fn_t fn, void* data);

/* ---- Sets ---- */

struct OM_set_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  int32_t size;
};

/* compare(key or object, member): 0 when the member matches. */
typedef int (*OM_set_compare_fn_t)(const void* key, const void* member);
/* hash(key or object); 0 and 1 are stored as 99. */
typedef uint32_t (*OM_set_hash_fn_t)(const void* key);

/* Stored hashes: 0 an empty slot, 1 a deleted one. */
#define OM_2hash_empty 0u
#define OM_2hash_deleted 1u
#define OM_2hash_substitute 99u

struct OM_2hash_set_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_root_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  int32_t size;
  OM_function_s lookup_compare;
  OM_function_s object_compare;
  OM_function_s key_hash;
  OM_function_s object_hash;
  OM_int_vla_s* table_hash;       /* stored hash per slot */
  OM_pointer_vla_s* table_object; /* member per slot, owned by the set */
  int32_t count;                  /* live plus deleted slots; negative: hashes are stale */
  int32_t space;                  /* slots: a power of two, at least 16 */
};

/* A walk over a set. The record and its state block are persistent storage-manager blocks of
   the caller: free_fn frees the state block, then the caller frees the record with SM_free. */
typedef struct OM_set_iterator_s {
  OM_set_s* set;
  OM_object_s* current; /* null when exhausted */
  int* state;           /* the current slot; null when exhausted */
  int size;             /* the set's size when the iterator was made */
  OM_object_s* (*next_fn)(struct OM_set_iterator_s* iterator);
  void (*free_fn)(struct OM_set_iterator_s* iterator);
} OM_set_iterator_s;

typedef bool (*OM_set_apply_fn_t)(OM_object_s* member, void* data);

/* The methods every set answers, as OM_set implements them: sizeof and flatten are real, the
   others raise "Attempt to invoke abstract method ..." naming the class and the set. */
ZR_EXPORT int OM_set_sizeof(OM_set_s* set);
/* A new transient storage-manager array of the members in *members (the caller frees it);
   returns the number of members. */
ZR_EXPORT int OM_set_flatten(OM_set_s* set, OM_object_s*** members);
ZR_EXPORT OM_object_s* OM_set_lookup(OM_set_s* set, const void* key);
ZR_EXPORT bool OM_set_contains(OM_set_s* set, const OM_object_s* object);
ZR_EXPORT OM_object_s* OM_set_insert(OM_set_s* set, OM_object_s* object);
ZR_EXPORT bool OM_set_remove(OM_set_s* set, OM_object_s* object);
ZR_EXPORT void OM_set_remove_all(OM_set_s* set);
ZR_EXPORT bool OM_set_apply_to_all(OM_set_s* set, OM_set_apply_fn_t fn, void* data);
ZR_EXPORT OM_object_s* OM_set_next_member(OM_set_s* set, const OM_object_s* previous);
ZR_EXPORT OM_set_iterator_s* OM_set_create_iterator(OM_set_s* set);

/* A new empty object set (an OM_hash_set) in the file of the near object (null: none). */
ZR_EXPORT OM_set_s* OM_create_set(const void* near_object);

/* A new OM_2hash_set in the file of the near object (null: none); the four functions are
   resolved by name at first use when their pointers are null. */
ZR_EXPORT OM_set_s* OM_create_2hash_set(const OM_object_s* near_object,
                                        OM_function_s lookup_compare,
                                        OM_function_s object_compare, OM_function_s key_hash,
                                        OM_function_s object_hash, int initial_size);

/* The methods of OM_2hash_set. insert answers null when it inserted, else the equal member
   already present. */
ZR_EXPORT OM_object_s* OM_2hash_set_lookup(OM_set_s* set, const void* key);
ZR_EXPORT bool OM_2hash_set_contains(OM_set_s* set, const OM_object_s* object);
ZR_EXPORT OM_object_s* OM_2hash_set_insert(OM_set_s* set, OM_object_s* object);
ZR_EXPORT bool OM_2hash_set_remove(OM_set_s* set, OM_object_s* object);
ZR_EXPORT void OM_2hash_set_remove_all(OM_set_s* set);
ZR_EXPORT bool OM_2hash_set_apply_to_all(OM_set_s* set, OM_set_apply_fn_t fn, void* data);
/* The member after previous in storage order (the first for null), null at the end; 580135
   when previous is not a member. With stale hashes the walk goes on in storage order. */
ZR_EXPORT OM_object_s* OM_2hash_set_next_member(OM_set_s* set, const OM_object_s* previous);
ZR_EXPORT OM_set_iterator_s* OM_2hash_set_create_iterator(OM_set_s* set);
/* The consistency check: every finding raises the control's status to 3 and is printed
   through it. Returns the control's status. */
ZR_EXPORT OM_check_status_t OM_2hash_set_check(OM_set_s* set, OM_check_control_s* control);
/* A reference of the set was replaced: for table_object the hashes become stale and the answer
   is true; for any other attribute false. */
ZR_EXPORT bool OM_2hash_set_reference_replaced(OM_set_s* set, int attribute_id);
/* After the set was read from a file or copied: every member is hashed again. */
ZR_EXPORT void OM_2hash_set_rehash_members(OM_set_s* set);

/* ---- Shared strings ---- */

/* A UTF-8 string object: status 4, pad 0xFC, the text, its NUL, then one more 0xFC.
   number_of_elements is the length of the text plus 1. */
typedef struct OM_utf8_string_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  int32_t reference_count;
  unsigned char status;
  unsigned char pad;
  char values[];
} OM_utf8_string_s;

#define OM_unshared_string_count 0x7FFFFFFF
#define OM_utf8_string_status 4
#define OM_utf8_string_marker 0xFC

/* New unshared strings with a copy of the text; null for a null text. */
ZR_EXPORT OM_string_s* OM_create_string(const char* text);
ZR_EXPORT OM_utf8_string_s* OM_create_utf8_string(const char* text);
ZR_EXPORT const char* OM_ask_string_chars(const OM_string_s* string);
/* Sets of strings compared by their characters. */
ZR_EXPORT OM_set_s* OM_create_string_set(const OM_object_s* near_object);
ZR_EXPORT OM_set_s* OM_create_utf8_string_set(const OM_object_s* near_object);
ZR_EXPORT bool OM_insert_into_string_set(OM_set_s* set, OM_string_s* string);
ZR_EXPORT bool OM_is_member_of_string_set(OM_set_s* set, const OM_string_s* string);
ZR_EXPORT bool OM_delete_from_string_set(OM_set_s* set, OM_string_s* string);

ZR_END_C

#endif
