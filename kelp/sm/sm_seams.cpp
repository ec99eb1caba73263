// Stand-ins that later work replaces under the same names: resource tracking records nothing,
// and the statistics reports write nothing.

#include <new>

#include "kelp/sm/sm_private.h"

struct RSRCTRK_pool_struct_s {
  int unused;
};

RSRCTRK_pool_struct_s* RSRCTRK_create_pool(const char*, bool, int) {
  return new (std::nothrow) RSRCTRK_pool_struct_s{0};
}

void RSRCTRK_delete_pool(RSRCTRK_pool_struct_s* pool) { delete pool; }

void RSRCTRK_alloc_resource(RSRCTRK_pool_struct_s*, const void*) {}

void RSRCTRK_free_resource(RSRCTRK_pool_struct_s*, const void*) {}

void RSRCTRK_empty_pool(RSRCTRK_pool_struct_s*) {}

void RSRCTRK_ask_creation_site(RSRCTRK_pool_struct_s*, const void*, char** text) {
  if (text != nullptr) *text = nullptr;
}

void BSM_custom_print_statistics(FILE*, BSM_print_fn_t) {}

void SM_custom_print_statistics(FILE*, BSM_print_fn_t) {}

void SM__custom_print_statistics_part(FILE*, BSM_print_fn_t) {}

void SM_lprint_top_allocators_in_area(int) {}
