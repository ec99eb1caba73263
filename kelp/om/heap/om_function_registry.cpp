// The function registry: names stored in files mapped to the functions of the running program.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

constexpr unsigned kBuckets = 211;
constexpr size_t kMaxName = 31;

// Private, so that a field can be added without changing the entry points.
struct Entry {
  Entry* next;
  char* name;
  OM_function_fn_t fn;
  // For each role, the families (bit 1 << family) that the function serves in it.
  uint32_t families[OM__role_count];
};

Entry** table = nullptr;
// The table and its entries are storage-manager memory: after a stop of the storage manager
// the registry forgets them, unread, and waits for the next boot.
SM__Hold hold;

bool running() {
  if (table != nullptr && hold.lapsed()) {
    table = nullptr;
    hold.drop();
  }
  return table != nullptr;
}

// Stands for a function that is known by name only.
void* placeholder(void) { ERROR_internal(ERROR_line, "This function should never be called"); }

unsigned bucket(const char* name) {
  uint32_t h = 0;
  for (const char* c = name; *c != '\0'; ++c) h = (h * 2) ^ (uint32_t)(int32_t)(signed char)*c;
  return h % kBuckets;
}

Entry* find(const char* name, bool create) {
  if (!running()) {
    if (!create) return nullptr;
    ERROR_raise(ERROR_line, OM__code_not_initialised, "The OM is not correctly initialised");
  }
  Entry** head = &table[bucket(name)];
  for (Entry* e = *head; e != nullptr; e = e->next)
    if (std::strcmp(e->name, name) == 0) return e;
  if (!create) return nullptr;
  if (std::strlen(name) > kMaxName)
    ERROR_raise(ERROR_line, OM__code_function_name_too_long,
                "The name \"%s\" is too long for a OM registered function", name);
  Entry* e = (Entry*)SM_alloc_persistent(sizeof(Entry));
  e->name = SM_string_copy_persistent(name);
  e->fn = placeholder;
  for (uint32_t& f : e->families) f = 0;
  e->next = *head;
  *head = e;
  return e;
}

bool declared(const Entry* e) { return e != nullptr && e->fn != placeholder; }

constexpr uint32_t kHost = 1u << OM__family_host;

bool serves_the_system(const Entry* e) {
  for (uint32_t f : e->families)
    if ((f & ~kHost) != 0) return true;
  return false;
}

Entry* declare(const char* name, OM_function_fn_t fn) {
  if (name == nullptr) ERROR_internal(ERROR_line, "OM_declare_function given no name");
  Entry* e = find(name, true);
  if (e->fn != fn && e->fn != placeholder)
    ERROR_raise(ERROR_line, OM__code_inconsistent_function,
                "Inconsistent declaration of function %s", name);
  e->fn = fn;
  return e;
}

}  // namespace

void OM__init_function_registry(void) {
  if (running()) return;
  table = (Entry**)SM_calloc_persistent(kBuckets, sizeof(Entry*));
  hold.take();
}

void OM__exit_function_registry(void) {
  if (!running()) return;
  for (unsigned i = 0; i < kBuckets; ++i) {
    for (Entry* e = table[i]; e != nullptr;) {
      Entry* next = e->next;
      SM_free(e->name);
      SM_free(e);
      e = next;
    }
  }
  SM_free(table);
  table = nullptr;
  hold.drop();
}

OM_function_fn_t OM__function_placeholder(void) { return placeholder; }

bool OM__is_registered_function_name(const char* name) {
  if (name == nullptr || !running()) return false;
  for (unsigned i = 0; i < kBuckets; ++i)
    for (const Entry* e = table[i]; e != nullptr; e = e->next)
      if (e->name == name) return true;
  return false;
}

// A host's function serves the host's own sets in any role; a name the system declared for its
// sets keeps to their families, even when a host declares it again.
const char* OM_declare_function(const char* name, OM_function_fn_t fn) {
  Entry* e = declare(name, fn);
  if (!serves_the_system(e))
    for (uint32_t& f : e->families) f |= kHost;
  return e->name;
}

const char* OM__declare_family_function(const char* name, OM_function_fn_t fn,
                                        OM__function_family_t family, OM__function_role_t role) {
  if ((unsigned)family >= OM__family_count || family == OM__family_host ||
      (unsigned)role >= OM__role_count)
    ERROR_internal(ERROR_line, "Function %s declared for family %d in role %d",
                   name != nullptr ? name : "(null)", (int)family, (int)role);
  Entry* e = declare(name, fn);
  for (uint32_t& f : e->families) f &= ~kHost;
  e->families[role] |= 1u << family;
  return e->name;
}

OM_function_s OM__family_function(const char* name, void (*fn)(void), OM__function_family_t family,
                                  OM__function_role_t role) {
  const auto f = (OM_function_fn_t)fn;
  return OM_function_s{OM__declare_family_function(name, f, family, role), f};
}

OM_function_fn_t OM__lookup_family_function(const char* name, OM__function_family_t family,
                                            OM__function_role_t role) {
  const Entry* e = name != nullptr ? find(name, false) : nullptr;
  if (!declared(e) || (unsigned)family >= OM__family_count || (unsigned)role >= OM__role_count)
    return nullptr;
  return (e->families[role] & (1u << family)) != 0 ? e->fn : nullptr;
}

uint32_t OM__function_families_of(const char* const names[OM__role_count]) {
  uint32_t common = ~0u;
  for (int role = 0; role < OM__role_count; ++role) {
    const Entry* e = names[role] != nullptr ? find(names[role], false) : nullptr;
    if (!declared(e)) return 0;
    common &= e->families[role];
  }
  return common & ((1u << OM__family_count) - 1u);
}

OM_function_fn_t OM_lookup_function(const char* name) {
  const Entry* e = name != nullptr ? find(name, false) : nullptr;
  return declared(e) ? e->fn : nullptr;
}

OM_function_s OM_lookup_function_t(const char* name) {
  const Entry* e = name != nullptr ? find(name, false) : nullptr;
  if (!declared(e))
    ERROR_raise(ERROR_line, OM__code_function_not_declared,
                "Function %s not properly declared by OM_declare_function",
                name != nullptr ? name : "(null)");
  return OM_function_s{e->name, e->fn};
}

// A function value without a name keeps none.
const char* OM_lookup_unique_function_name(const char* name) {
  return name != nullptr ? find(name, true)->name : nullptr;
}
