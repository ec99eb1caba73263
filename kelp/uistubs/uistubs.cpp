// Listing-device stubs: forward to the host's procedures, or fall back to the standard output.

#include "kelp/uistubs/uistubs.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The two writers start at the defaults, so a host that registers nothing still gets its lines;
// the other procedures start null, which their entry points check before calling.
UISTUBS_line_writer_t line_writer = UISTUBS_default_line_writer;
UISTUBS_text_writer_t text_writer = UISTUBS_default_text_writer;
UISTUBS_void_fn_t close_fn = nullptr;
UISTUBS_void_fn_t exit_fn = nullptr;
UISTUBS_open_fn_t open_fn = nullptr;
UISTUBS_save_listing_fn_t save_listing_fn = nullptr;
UISTUBS_void_fn_t clear_fn = nullptr;
UISTUBS_printf_fn_t printf_fn = nullptr;
UISTUBS_void_fn_t refresh_fn = nullptr;
UISTUBS_layer_fn_t layer_refresh_fn = nullptr;
UISTUBS_void_fn_t wcs_refresh_fn = nullptr;
// Kept for callers to set and ask; no listing procedure here looks at it.
bool uf_lwin_open = false;

}  // namespace

extern "C" {

int UISTUBS_default_line_writer(int length, const char* text) {
  // The length rules, not a terminator, and a zero or negative length or a null text still gives
  // an empty line.
  if (length > 0 && text != nullptr) std::fwrite(text, 1, size_t(length), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

int UISTUBS_default_text_writer(TEXT_s* text) {
  // Null until the conversion fills it in, so a conversion that gives nothing leaves just the
  // newline.
  char* s = nullptr;
  TEXT_to_locale(&s, text);
  if (s != nullptr) std::fputs(s, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  TEXT_free_locale(s);
  return 0;
}

void UISTUBS_set_list_device_procs(UISTUBS_line_writer_t line, UISTUBS_text_writer_t text,
                                   UISTUBS_void_fn_t close, UISTUBS_void_fn_t exit,
                                   UISTUBS_open_fn_t open, UISTUBS_save_listing_fn_t save,
                                   UISTUBS_void_fn_t clear) {
  // A null writer is not replaced by the default: from then on its lines are dropped. A host that
  // wants the default back passes UISTUBS_default_line_writer or UISTUBS_default_text_writer.
  line_writer = line;
  text_writer = text;
  close_fn = close;
  exit_fn = exit;
  open_fn = open;
  save_listing_fn = save;
  clear_fn = clear;
}

void UISTUBS_set_bui_update_ui(UISTUBS_void_fn_t refresh, UISTUBS_layer_fn_t layer_refresh,
                               UISTUBS_void_fn_t wcs_refresh) {
  refresh_fn = refresh;
  layer_refresh_fn = layer_refresh;
  wcs_refresh_fn = wcs_refresh;
}

void listUIprintf_register(UISTUBS_printf_fn_t fn) { printf_fn = fn; }

void listUIprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (printf_fn != nullptr) {
    // The procedure may use args during this call only, since va_end follows.
    printf_fn(format, args);
  } else {
    std::vprintf(format, args);
    std::fflush(stdout);
  }
  va_end(args);
}

void g514(const int* length, const int* text, int* result) {
  // With no writer *result keeps what the caller had in it, so it has to be set beforehand to tell
  // the cases apart.
  if (line_writer == nullptr) return;
  // A null length counts as 0, which the default writer turns into an empty line.
  const int n = length != nullptr ? *length : 0;
  // The line is written all the same; a caller that gave no place for the status hears none.
  const int status = line_writer(n, reinterpret_cast<const char*>(text));
  if (result != nullptr) *result = status;
}

void LISTUI_add_iti_line(TEXT_s* text) {
  if (text_writer != nullptr) text_writer(text);
}

void LISTUI_open(void* a, void* b, void* c) {
  if (open_fn != nullptr) open_fn(a, b, c);
}
void LISTUI_close(void) {
  if (close_fn != nullptr) close_fn();
}
void LISTUI_exit(void) {
  if (exit_fn != nullptr) exit_fn();
}
void listUIclear(void) {
  if (clear_fn != nullptr) clear_fn();
}
// Without a procedure the answer is 0, the same as from a procedure that returns 0.
int listUIsaveListing(char* name) { return save_listing_fn != nullptr ? save_listing_fn(name) : 0; }
void bui_ftn_update_ui(void) {
  if (refresh_fn != nullptr) refresh_fn();
}
void UISTUBS_bui_update_wcs(void) {
  if (wcs_refresh_fn != nullptr) wcs_refresh_fn();
}
void bui_ftn_work_layer_update_ui(const int* layer) {
  if (layer_refresh_fn != nullptr && layer != nullptr) layer_refresh_fn(*layer);
}
void LISTUI_set_uf_lwin_open(bool open) { uf_lwin_open = open; }
bool LISTUI_ask_uf_lwin_open(void) { return uf_lwin_open; }

}  // extern "C"
