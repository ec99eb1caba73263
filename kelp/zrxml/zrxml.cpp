// The binder of the run-time XML library: loads "zrxml" once, binds its entry points by name
// into the table that pvtbl_zrxml publishes, and registers the XML error texts.
#include "kelp/zrxml/zrxml.h"

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/ldr/ldr.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/zrxml/zrxml_private.h"

ZRXML_vtbl_s* pvtbl_zrxml = nullptr;

namespace {

ZRXML_vtbl_s zrxml_vtbl;
LDR_image_s* zrxml_image = nullptr;
bool zrxml_loaded = false;
bool zrxml_table_registered = false;
// The image record and the decoder range go with the storage manager's run the binding was made
// in; a later run binds afresh. An unbinding keeps the hold: the range stays registered.
SM__Hold bound_hold;

const ERROR_code_message_s zrxml_error_table[] = {
#include "kelp/zrxml/zrxml_table.inc"
    {0, nullptr}};

// The library gets its buffers from the storage manager; a failure there must reach it as a null
// block, not as an exception unwinding through its frames.
void* zrxml_alloc(size_t size) {
  try {
    return SM_alloc(size);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return nullptr;
  }
}

void zrxml_release(void* block) { SM_free(block); }

void clear_slots() { std::memset(&zrxml_vtbl, 0, sizeof zrxml_vtbl); }

// A binding of an ended run is forgotten unread: its image record and the error module's decoder
// ranges went with that run, and the loader maps the library again under a new record.
void forget_lapsed_binding() {
  if (!bound_hold.lapsed()) return;
  clear_slots();
  zrxml_image = nullptr;
  zrxml_loaded = false;
  zrxml_table_registered = false;
  bound_hold.drop();
}

// Every slot in order; the first missing entry point raises 1020190 from the loader.
// The allocator entry point is required as well, though it is not one of the table's: the
// buffers the library gives away are released by their readers with SM_free, so a library that
// kept allocating them with its own malloc would have its blocks freed into the wrong heap.
// Refusing it by name is the safe answer.
void bind_slots(LDR_image_s* image) {
#define ZRXML_BIND(slot, name, result, params) \
  zrxml_vtbl.name = reinterpret_cast<result(*) params>(LDR_find_symbol(image, #name));
  ZRXML_SLOTS(ZRXML_BIND)
#undef ZRXML_BIND
  auto set_allocator =
      reinterpret_cast<XERCES_set_allocator_f>(LDR_find_symbol(image, "XERCES_set_allocator"));
  set_allocator(zrxml_alloc, zrxml_release);
}

}  // namespace

const char* const ZRXML__slot_names[ZRXML_SLOT_COUNT] = {
#define ZRXML_NAME(slot, name, result, params) #name,
    ZRXML_SLOTS(ZRXML_NAME)
#undef ZRXML_NAME
};

const ERROR_code_message_s* ZRXML__ask_error_table(void) { return zrxml_error_table; }

int ZRXML_init(void) {
  forget_lapsed_binding();
  if (zrxml_loaded) return 0;
  LDR_image_s* image = LDR_load_image("zrxml", 0);
  if (MACH__checking_level >= 1 && image == nullptr)
    ERROR_assertion_failed(ERROR_line, "h != NULL");
  if (image == nullptr) return 0;
  try {
    bind_slots(image);
  } catch (...) {
    // A half-bound table must not stay behind, nor a reference that no later call releases.
    clear_slots();
    LDR_unload_image(image, 0);
    throw;
  }
  zrxml_image = image;
  pvtbl_zrxml = &zrxml_vtbl;
  zrxml_loaded = true;
  bound_hold.take();
  if (!zrxml_table_registered) {
    ERROR_register_decoder_fn(ZRXML_ERROR_BASE, ZRXML_ERROR_RANGE, ERROR_decode_in_table,
                              zrxml_error_table);
    zrxml_table_registered = true;
  }
  if (MACH__checking_level >= 2) ERROR_note(ERROR_line, "ZRXML successfully loaded...\n");
  return 0;
}

int ZRXML_exit(void) {
  forget_lapsed_binding();
  if (!zrxml_loaded) return 0;
  clear_slots();
  zrxml_loaded = false;
  LDR_image_s* image = zrxml_image;
  zrxml_image = nullptr;
  LDR_unload_image(image, 0);
  return 0;
}
