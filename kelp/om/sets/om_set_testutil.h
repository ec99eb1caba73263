// For the set tests: a check control that keeps what it prints, and fixture objects whose
// set functions count their calls and hash as the test asks.
#ifndef KELP_OM_OM_SET_TESTUTIL_H
#define KELP_OM_OM_SET_TESTUTIL_H

#include <cstdarg>
#include <cstdio>
#include <string>

#include "kelp/om/sets/om_set.h"
#include "testkit/om/fixture_world.h"

namespace omtest {

// A check control whose text collects in `text`.
struct CapturedCheck {
  OM_check_control_s control{};
  std::string text;

  CapturedCheck() {
    control.destination = this;
    control.print_fn = print;
    control.vprint_fn = vprint;
    control.status = 0;
  }
  static int vprint(void* destination, const char* format, va_list args) {
    char buffer[1024];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    ((CapturedCheck*)destination)->text += buffer;
    return n;
  }
  static int print(void* destination, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprint(destination, format, args);
    va_end(args);
    return n;
  }
};

// How the fixture functions hash a kPlain object's count (or an int key).
enum class HashMode { kCount, kZero, kOne, kParity, kMixed };

struct PlainFunctions {
  static inline HashMode mode = HashMode::kCount;
  static inline int lookup_compares = 0, object_compares = 0, key_hashes = 0, object_hashes = 0;

  static void reset_counts() { lookup_compares = object_compares = key_hashes = object_hashes = 0; }
  static int calls() { return lookup_compares + object_compares + key_hashes + object_hashes; }

  static uint32_t hash_of(int n) {
    switch (mode) {
      case HashMode::kZero: return 0;
      case HashMode::kOne: return 1;
      case HashMode::kParity: return (uint32_t)n & 1u;
      case HashMode::kMixed: return (uint32_t)n * 2654435761u;
      case HashMode::kCount: break;
    }
    return (uint32_t)n;
  }
  static int count_of(const void* object) {
    return ((const testkit::om::Plain*)object)->count;
  }
  static int lookup_compare(const void* key, const void* member) {
    ++lookup_compares;
    return *(const int*)key == count_of(member) ? 0 : 1;
  }
  static int object_compare(const void* object, const void* member) {
    ++object_compares;
    return count_of(object) == count_of(member) ? 0 : 1;
  }
  static uint32_t key_hash(const void* key) {
    ++key_hashes;
    return hash_of(*(const int*)key);
  }
  static uint32_t object_hash(const void* object) {
    ++object_hashes;
    return hash_of(count_of(object));
  }

  // The four functions declared in the registry; by name only (null pointers) when asked.
  static OM_function_s f(const char* name, void (*fn)(void), bool by_name) {
    const char* registered = OM_declare_function(name, (OM_function_fn_t)fn);
    return OM_function_s{registered, by_name ? nullptr : (OM_function_fn_t)fn};
  }
  static OM_set_s* create(int initial_size, bool by_name = false) {
    return OM_create_2hash_set(
        nullptr, f("fx_lookup_compare", (void (*)(void))lookup_compare, by_name),
        f("fx_object_compare", (void (*)(void))object_compare, by_name),
        f("fx_key_hash", (void (*)(void))key_hash, by_name),
        f("fx_object_hash", (void (*)(void))object_hash, by_name), initial_size);
  }
};

inline OM_object_s* new_plain(int count) {
  auto* o = OM_create_object(testkit::om::kPlain);
  ((testkit::om::Plain*)o)->count = count;
  return o;
}

inline OM_2hash_set_s* two_hash(OM_set_s* set) { return (OM_2hash_set_s*)set; }

// The consistency check's text; empty for a sound set.
inline std::string check_text(OM_set_s* set, int* status = nullptr) {
  CapturedCheck check;
  OM_2hash_set_check(set, &check.control);
  if (status != nullptr) *status = check.control.status;
  return check.text;
}

}  // namespace omtest

#endif
