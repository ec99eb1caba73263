// Writes the seeds of zriop_facet_fuzz into the directory given: facet partition files of the
// kit, a fan of four facets in both widths, the same saved under FACET 11 (also with a value in
// each of the topology's other attributes), one with a broken neighbour ring, and a partition
// without a mesh.
#include <cstdio>
#include <string>

#include "testkit/partdata/partdata.h"

namespace pd = testkit::partdata;

namespace {

// Vertex 0 is the centre and 1 to 4 are the rim, so facet f has the corners 0, 1 + f and the next
// rim vertex; for f = 3 that wraps to 0, 4, 1.
pd::Mesh fan(bool wide, int32_t version) {
  pd::Mesh m;
  // Version 11 is tested first, so wide does not affect the flag bit or the none value there.
  const int shift = version == 11 ? 28 : wide ? 30 : 14;
  const int32_t none = version == 11 ? 0x07FFFFFF : wide ? 0x3FFFFFFF : 0x3FFF;
  m.short_topology = !wide;
  m.float_model = !wide;
  m.facet_version = version;
  m.number_of_faces = 2;
  m.number_of_facets = 4;
  m.facet_table = {3, 6, 9, 12};
  for (int f = 0; f < 4; ++f) {
    const int corners[3] = {0, 1 + f, 1 + (f + 1) % 4};
    for (int k = 0; k < 3; ++k) {
      // The middle corner carries the flag bit above its index: in the narrow form facet 0 stores
      // 0, 0x4001, 2.
      m.vertex_indices.push_back(corners[k] | (k == 1 ? 1 << shift : 0));
      m.normal_indices.push_back(f % 2);
      // The centre corners form a ring through the facets, 1, 2, 3, 0; rim corners get none.
      m.cw_faces_at_vertex_indices.push_back(k == 0 ? (f + 1) % 4 : none);
      m.param_indices.push_back(k);
    }
  }
  m.face_facet_info = version == 11 ? std::vector<int32_t>{0, 1, 2, 3} : std::vector<int32_t>{0, 2};
  m.tolerances = {0.1, 0.2, 0.3, 0.4};
  m.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1, 0};
  m.normals = {0, 0, 1, 0, 0, -1};
  // These agree with the arrays: 15 / 3 = 5 vertices, 6 / 3 = 2 normals, and parameter indices 0
  // to 2.
  m.counts = {5, 2, 3};
  return m;
}

bool write(const std::string& dir, const char* name, const std::string& bytes) {
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed after a short write too.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s directory\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  pd::Mesh broken = fan(true, 23);
  // Entry 9 is the centre corner of facet 3. With 1 in place of 0 the ring runs 0, 1, 2, 3, 1 and
  // never returns to facet 0.
  broken.cw_faces_at_vertex_indices[9] = 1;
  // 9 lies past the four facets.
  broken.face_facet_info = {0, 9};
  pd::Mesh others = fan(true, 11);
  pd::Mesh::Others& o = others.others;
  o.name = "fan";
  o.face_tag_info = {11, 12};
  o.face_facet_display_props = {1, 2};
  o.silh_view_direction = {0, 0, 1};
  o.generated_from_solid = o.specify_parameters = o.split_near_inflect = true;
  o.plane_equations = {0, 0, 1, 0, 0, 0, -1, 0};
  o.face_bboxes = {-1, -1, 0, 1, 1, 0};
  o.process_edges_func = "fan_edges";
  o.surface_data = 1;
  o.additional_data = 2;
  o.rm_topology = 3;
  // The first failed write ends the chain, so later seeds are not written and the exit status is
  // 1.
  const bool ok = write(dir, "fan16", pd::mesh_file(fan(false, 23), 345).finish()) &&
                  write(dir, "fan32", pd::mesh_file(fan(true, 23), 345).finish()) &&
                  write(dir, "fan11", pd::mesh_file(fan(true, 11), 345).finish()) &&
                  write(dir, "fan11_others", pd::mesh_file(others, 345).finish()) &&
                  write(dir, "broken", pd::mesh_file(broken, 345).finish()) &&
                  write(dir, "bare", pd::facet_file(345).finish());
  return ok ? 0 : 1;
}
