// Writes the example's sample part and its schema directory:
//
//   zr_make_sample DIR   ->  DIR/sample.prt, DIR/schemas/
//
// The part: two solid bodies on layers 1 and 2 and a sheet body on layer 2, whose partitions
// hold the stand-in kernel's transmit data (the second body's compressed); a colour table in
// which one face has a colour of its own and the others their body's; a named reference set;
// two title/value attributes; a box; two saves; and an occurrence partition without a root
// occurrence, as a single part has. Every value is fixed, so the same bytes come out each run.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kernel/zrtestkernel.h"
#include "testkit/partdata/partdata.h"

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;

namespace {

// A face's colour index that stands for its body's colour.
constexpr int16_t kBodyColor = 32767;

// The kernel's transmit data of the description, split into the text header and the data.
bool kernel_data(const char* description, std::string* header, std::string* data) {
  void* bytes = nullptr;
  size_t size = 0;
  if (zrtestkernel_build(description, 0, &bytes, &size) != 0) {
    std::fprintf(stderr, "zr_make_sample: %s\n", zrtestkernel_message());
    return false;
  }
  const std::string all(static_cast<const char*>(bytes), size);
  zrtestkernel_free(bytes);
  const size_t kd = all.find("\nKD");
  if (kd == std::string::npos) return false;
  *header = all.substr(0, kd + 1);
  *data = all.substr(kd + 1);
  return true;
}

pd::Solid body(int32_t id, int16_t color, int16_t layer) {
  pd::Solid s;
  s.body_id = id;
  s.entity = 0;  // the body's own record, where a face of its body's colour looks
  s.color = color;
  s.layer = layer;
  return s;
}

pd::Solid face(int32_t id, int32_t entity, int16_t color, int16_t layer, int owner) {
  pd::Solid s = body(id, color, layer);
  s.face = true;
  s.entity = entity;
  s.owner = owner;
  return s;
}

pd::Part sample() {
  pd::Part p;
  p.leaf = "sample.prt";
  p.solids = {
      body(10, 2, 1),                   // 0: BODY10, green
      face(10, 11, kBodyColor, 1, 0),   // 1
      face(10, 12, 4, 1, 0),            // 2: a colour of its own, grey
      body(20, 3, 2),                   // 3: BODY20, blue
      face(20, 21, kBodyColor, 2, 3),   // 4
      body(30, 1, 2),                   // 5: SHEET30, red
      face(30, 31, kBodyColor, 2, 5),   // 6
  };
  p.colors = std::vector<std::optional<pd::Rgb>>{pd::Rgb{0, 0, 0}, pd::Rgb{1, 0, 0},
                                                 pd::Rgb{0, 1, 0}, pd::Rgb{0, 0, 1},
                                                 pd::Rgb{0.5, 0.5, 0.5}};
  pd::RefSet model;
  model.name = "MODEL";
  model.members = {{pd::Member::Kind::solid, 0}, {pd::Member::Kind::solid, 5}};
  p.refsets = {model};
  p.attributes = std::vector<pd::Attribute>{{"MATERIAL", "steel"}, {"MASS", "1.5 kg"}};
  pd::Box box;
  box.centre = {50, 25, 10};
  box.half = {50, 25, 10};
  box.radius = 57;
  p.box = box;
  testkit::omfile::Save newer, older;
  newer.user = "sample";
  newer.save_time = 1765000000;
  older.user = "sample";
  older.save_time = 1764000000;
  p.saves = {newer, older};
  p.uid = "sample-0001";
  p.release = 44;
  p.units = 0;
  p.occurrence_partition = true;  // and no occurrences: no root occurrence
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zr_make_sample DIR\n");
    return 1;
  }
  const std::string dir = argv[1];
  const std::string schemas = dir + "/schemas";
  if ((mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ||
      (mkdir(schemas.c_str(), 0755) != 0 && errno != EEXIST)) {
    std::fprintf(stderr, "zr_make_sample: cannot make %s: %s\n", schemas.c_str(),
                 std::strerror(errno));
    return 2;
  }

  // Bodies and faces carry the face records that colours and identities are found by.
  struct {
    int32_t type, id;
    const char* description;
    bool compressed;
  } const bodies[] = {
      {10, 10,
       "body 10\nattrib body_id i=10\n"
       "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
       "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n",
       false},
      {10, 20,
       "body 20\nattrib body_id i=20\nface 21\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=3\n", true},
      {13, 30,
       "body 30\nattrib body_id i=30\nface 31\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=4\n", false},
  };
  try {
    pf::PartFile file = pd::part_file(sample());
    int at = 1;  // behind the object partition
    for (const auto& b : bodies) {
      std::string header, data;
      if (!kernel_data(b.description, &header, &data)) return 2;
      file.partitions.insert(
          file.partitions.begin() + at++,
          pf::kernel_partition(b.type, b.id, header, data,
                               b.compressed ? std::optional<int>(9) : std::nullopt));
    }
    pf::write_file(dir + "/sample.prt", file.build());
    pd::write_part_schemas(schemas);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zr_make_sample: %s\n", e.what());
    return 2;
  }
  return 0;
}
