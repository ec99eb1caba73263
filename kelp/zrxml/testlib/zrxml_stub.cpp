// A stand-in for libzrxml with every entry point of the slot list doing nothing; the build hides
// one name (ZRXML_STUB_MISSING) through the version script, so the binder meets a library that
// lacks exactly that entry point.
#include "kelp/zrxml/zrxml.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#define ZRXML_STUB(slot, name, result, params) \
  extern "C" __attribute__((visibility("default"))) result name params { return {}; }
ZRXML_SLOTS(ZRXML_STUB)
#undef ZRXML_STUB

extern "C" __attribute__((visibility("default"))) void XERCES_set_allocator(
    XERCES_alloc_f alloc, XERCES_release_f release) {}
