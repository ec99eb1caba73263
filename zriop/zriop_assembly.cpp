// Assembly reading and bounding boxes of box records.
#include "zriop/zriop_assembly.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/sm/sm.h"
#include "zriop/zriop_part_schema.h"
#include "zriop/zriop_private.h"
#include "zrmath/zrmath.h"

namespace {

int attribute(const char* name) { return OM_lookup_attribute(name); }

constexpr int kCorrupt = 580044;

}  // namespace

// Follows the owner's first child from link to link and returns the children in chain order. An
// owner without children gives an empty vector. The unread flag is optional, and when given it is
// cleared before the walk, so the caller need not set it.
std::vector<void*> ZRIOP__child_chain(const void* owner, const char* what, bool* unread) {
  std::vector<void*> out;
  std::unordered_set<void*> seen;
  if (unread != nullptr) *unread = false;
  const int next = attribute(ZRIOP_ATT_NEXT_CHILD);
  for (void* c = OM_ask_pointer(owner, attribute(ZRIOP_ATT_CHILDREN)); c != nullptr;
       c = OM_ask_pointer(c, next)) {
    // The link to the next child lies in an object that has not been read, so the walk can't go
    // past it. The result is then only the part of the chain before the stub, and the flag is what
    // tells it from a complete one.
    if (OM_is_stub(c)) {
      if (unread != nullptr) *unread = true;
      break;
    }
    // A chain A, B, A raises at the second A; without this check the walk would never end.
    if (!seen.insert(c).second)
      ERROR_raise(ERROR_line, kCorrupt, "Corrupt data found: the %s loop", what);
    out.push_back(c);
  }
  return out;
}

extern "C" {

// The units are set only when both the partition and the occurrences were read; on an earlier
// status they keep the caller's value.
int ZRIOP__read_assembly(ZRIOP_part_s* part, OCC_part_s** assy, PART_units* units) {
  CSTREAM_s* stream = nullptr;
  int status = ZRIOP__open_partition(part, PART_PARTITION_OCCURRENCES, &stream);
  if (status != 0) return status;
  status = ZRIOP__read_part_occurrences(part, stream, assy);
  if (status != 0) return status;
  PFEDIT_header_info_s* info = PFEDIT_ask_header_info(ZRIOP__part_file(part));
  *units = info->units;
  SM_free(info);
  return 0;
}

bool ZRIOP__transform_zr_to_kd(const double in[4][4], PART_units units, double out[4][4]) {
  // The copy comes first and allows in and out to be the same array. When the result is false, out
  // therefore holds the unconverted input.
  std::memmove(out, in, 16 * sizeof(double));
  if (units != PART_UNITS_MM && units != PART_UNITS_INCH) return false;
  // The scale divides: a transform without one is no placement.
  const double w = in[3][3];
  if (w == 0 || !std::isfinite(w)) return false;
  // Only the translation column is scaled, into metres: 500 mm with w = 2 gives 500 * 0.0005 =
  // 0.25.
  const double s = (units == PART_UNITS_MM ? 0.001 : 0.0254) / w;
  for (int i = 0; i < 3; ++i) out[i][3] *= s;
  out[3][3] = 1.0;
  return true;
}

void get_corners_of_box(const double c[3], const double e[3], const double o[9],
                        double corners[8][3]) {
  double axes[3][3];
  // Axis a is column a of o, stretched by e[a]. The entries of e are half lengths: c = 1 and e = 2
  // along an unrotated x axis span -1 to 3.
  for (int a = 0; a < 3; ++a)
    for (int k = 0; k < 3; ++k) axes[a][k] = o[3 * k + a] * e[a];
  int n = 0;
  for (int sx : {1, -1})
    for (int sy : {1, -1})
      for (int sz : {1, -1}) {
        for (int k = 0; k < 3; ++k)
          corners[n][k] = c[k] + sx * axes[0][k] + sy * axes[1][k] + sz * axes[2][k];
        ++n;
      }
}

// Needs n of at least 1, since the first point is read unconditionally. Each coordinate is taken
// separately, so the result need not be one of the points.
void get_min_point(int n, const double (*points)[3], double minimum[3]) {
  for (int k = 0; k < 3; ++k) minimum[k] = points[0][k];
  for (int i = 1; i < n; ++i)
    for (int k = 0; k < 3; ++k)
      if (points[i][k] < minimum[k]) minimum[k] = points[i][k];
}

void get_max_point(int n, const double (*points)[3], double maximum[3]) {
  for (int k = 0; k < 3; ++k) maximum[k] = points[0][k];
  for (int i = 1; i < n; ++i)
    for (int k = 0; k < 3; ++k)
      if (points[i][k] > maximum[k]) maximum[k] = points[i][k];
}

// Fills box with the minimum corner, then the maximum. The units count only when the occurrence
// places the box; a placement that can't be converted gives false and leaves box untouched.
bool get_box_of_record(const void* record, OCC_part_occurrence_s* occ, PART_units units,
                       double box[6]) {
  double c[3], e[3];
  MTX3_s o;
  OM_ask_reals(record, attribute(ZRIOP_ATT_CENTRD), 0, 3, c);
  OM_ask_reals(record, attribute(ZRIOP_ATT_CORNER), 0, 3, e);
  OM_ask_reals(record, attribute(ZRIOP_ATT_ORIENT), 0, 9, o.m3);
  if (occ != nullptr &&
      (OM_ask_int(occ, attribute(ZRIOP_ATT_DISPLAY_FLAGS)) & ZRIOP_DISPLAY_PLACES_BOX) != 0) {
    double t[4][4], m[4][4];
    OM_ask_reals(occ, attribute(ZRIOP_ATT_EXPANDED_TRANSFORM), 0, 16, &t[0][0]);
    if (!ZRIOP__transform_zr_to_kd(t, units, m)) return false;
    double w = m[3][0] * c[0] + m[3][1] * c[1] + m[3][2] * c[2] + m[3][3];
    // Keeps the division below finite for a vanishing w while preserving its sign, that of
    // negative zero included.
    if (std::fabs(w) < 1e-19) w = std::signbit(w) ? -1e-19 : 1e-19;
    // Every row needs the old centre, so the new one is built apart and copied back afterwards.
    double placed[3];
    for (int i = 0; i < 3; ++i)
      placed[i] = (m[i][0] * c[0] + m[i][1] * c[1] + m[i][2] * c[2] + m[i][3]) / w;
    std::memcpy(c, placed, sizeof c);
    MTX3_s r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r.m3[3 * i + j] = m[i][j];
    MTX3_multiply(&o, &r, &o);
  }
  double corners[8][3];
  get_corners_of_box(c, e, o.m3, corners);
  get_min_point(8, corners, box);
  get_max_point(8, corners, box + 3);
  return true;
}

// False comes only from an unusable placement. An occurrence without a readable box record gives
// true and six zeros.
bool ZRIOP__get_bounding_box(OCC_part_occurrence_s* occ, PART_units units, double box[6]) {
  const int first = attribute(ZRIOP_ATT_FIRST_RECORD_AREA);
  const int next = attribute(ZRIOP_ATT_NEXT);
  const int type_code = attribute(ZRIOP_ATT_TYPE_CODE);
  const int records = attribute(ZRIOP_ATT_RECORDS);
  // Walked to its end, back at its head, or to an area seen before in a damaged chain; an
  // object that was not read ends it too.
  std::unordered_set<void*> seen;
  void* head = OM_ask_pointer(occ, first);
  for (void* area = head; area != nullptr && !OM_is_stub(area) && seen.insert(area).second;) {
    if (OM_ask_int(area, type_code) == ZRIOP_AREA_BOX) {
      void* record = OM_ask_pointer(area, records);
      if (record != nullptr && !OM_is_stub(record))
        return get_box_of_record(record, occ, units, box);
      // The first box area decides: if its record is absent or unread, later areas are not tried.
      break;
    }
    area = OM_ask_pointer(area, next);
    if (area == head) break;
  }
  for (int i = 0; i < 6; ++i) box[i] = 0;
  return true;
}

}  // extern "C"
