/*
 * Gives the host C entry points for PLMXML annotation data and CGM drawing sheets, each handing
 * its arguments unchanged to the matching library routine. Calls that answer a value share one
 * template, which runs the routine under a guard; the one without a value uses the void guard
 * directly. No state is kept here between calls.
 */
#include "kelp/cgm/cgm.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"

namespace {

// The call passes straight on; only a raise that would reach the host ends here, as the
// callee's "nothing" result with its code in the system log.
template <typename Result, typename Work>
Result forward(const char* function, Result nothing, Work&& work) {
  ZRIOP__Call call;
  Result result = nothing;
  // The work answers 0 whatever the callee returned, so a callee's own failure value reaches the
  // host as its result and is not logged here.
  const int code = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    result = work();
    return 0;
  });
  if (code == 0) return result;
  ZRIOP__log_ended(function, code);
  return nothing;
}

}  // namespace

ZR_BEGIN_C

int ZRIOP_ANN3D_ask_plmxml_data(const char* filename, char** data) {
  return forward("ZRIOP_ANN3D_ask_plmxml_data", 0,
                 [&] { return ZRPLMXML_ANN3D_ask_plmxml_data(filename, data); });
}

int ZRIOP_ANN3D_free_plmxml_data(char* data) {
  return forward("ZRIOP_ANN3D_free_plmxml_data", 0,
                 [&] { return ZRPLMXML_ANN3D_free_plmxml_data(data); });
}

int ZRIOP_DRAWING_ask_cgm_drawing_sheets(const char* filename, char*** sheets) {
  return forward("ZRIOP_DRAWING_ask_cgm_drawing_sheets", 0,
                 [&] { return CGM_DRAWING_ask_cgm_drawing_sheets(filename, sheets); });
}

bool ZRIOP_DRAWING_ask_cgm_drawing_info(const char* filename, const char* sheet, int row,
                                        CGM_DRAWING_data_s* data) {
  // A raise and a callee's own false look alike to the host; only the log tells them apart.
  return forward("ZRIOP_DRAWING_ask_cgm_drawing_info", false,
                 [&] { return CGM_DRAWING_ask_cgm_drawing_info(filename, sheet, row, data); });
}

void ZRIOP_DRAWING_free_cgm_drawing_data(CGM_DRAWING_data_s* data) {
  // forward cannot serve here, since it holds its result in a variable, which void does not allow.
  ZRIOP__Call call;
  ZRIOP__guard_void(call, "ZRIOP_DRAWING_free_cgm_drawing_data",
                    [&] { CGM_DRAWING_free_cgm_drawing_data(data); });
}

ZR_END_C
