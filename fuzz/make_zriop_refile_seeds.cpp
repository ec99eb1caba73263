// Writes the seeds of corpus/zriop_refile/ into the directory given: a flags byte (bit 0 face
// colours, bit 1 monikers, bit 2 the partition stored compressed, bits 3 to 5 the version asked,
// bit 6 a failing kernel operation, named with its status and first call by the two bytes after
// it) and body 5's transmit data from the stand-in kernel's builder, text header included: faces
// with colour records and identities under saved keys the target has schemas for, the text form,
// no body, a body named by an earlier refile, a key without a schema, one newer than the kernel,
// data cut inside a body, and failures of the receive, the transmit, a colour, the session and a
// moniker definition.
#include <cstdio>
#include <string>

#include "platform/kernel/zrtestkernel.h"

namespace {

const char kFaces[] =
    "body 5\nattrib body_id i=5\n"
    "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
    "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\n"
    "face 13\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=9 i=1\n"
    "face 14\n";

// A body refiled with monikers before: its identity, a GUID table and face moniker data.
const char kNamed[] =
    "define MONIKER/BODY_ID_ATTRIB 5807 5006 r s\n"
    "define MONIKER/GUID_TABLE_ATTRIB 5806 5006 s s i\n"
    "define ZR2/CMOD_FACR_ATTRIBUTE 5806 5004 i i\n"
    "define MONIKER/MONIKER_DATA_ATTRIB 5806 5004,5002,5001 i i s\n"
    "body 5\nattrib body_id i=5\n"
    "attrib MONIKER/BODY_ID_ATTRIB r=5 s=\"ZRIOP\"\n"
    "attrib MONIKER/GUID_TABLE_ATTRIB s=\"{00000007-0000-1111-2222-333344445555}\" s=\"Calvermoore\" i=0\n"
    "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\n"
    "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=1 s=\"\"\n"
    "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=9 i=2\n";

// Version indexes of the target: 0 the saved one, 2 is 8.0, 4 is 12.1, 7 newer than the kernel.
constexpr int kColours = 1, kMonikers = 2, kCompressed = 4, kFailure = 64;
// The failure bytes: the operation, then the status index (low three bits) and the call from
// which on it fails (the rest).
std::string failure(int operation, int code_index, int from_call) {
  return {static_cast<char>(operation), static_cast<char>(code_index | from_call << 3)};
}
constexpr int version(int index) { return index << 3; }

const struct {
  const char* name;
  int flags;
  const char* key;
  const char* body;
  int text_form;
  size_t cut;  // bytes kept; 0 for all
  std::string fail = "";
} kSeeds[] = {
    {"as_stored", 0, "SCH_1203000_1", kFaces, 0, 0},
    {"colours", kColours, "SCH_1203000_1", kFaces, 0, 0},
    {"monikers", kMonikers, "SCH_1203000_1", kFaces, 0, 0},
    {"both_compressed", kColours | kMonikers | kCompressed, "SCH_1203000_1", kFaces, 0, 0},
    {"older_version", version(2), "SCH_805000_1", kFaces, 0, 0},
    {"version_12_1_text", version(4) | kColours, "SCH_1203000_1", kFaces, 1, 0},
    {"newer_than_kernel", version(7), "SCH_704000_1", kFaces, 0, 0},
    {"no_body", kColours | kMonikers, "SCH_1203000_1", "", 0, 0},
    {"key_without_schema", kColours, "SCH_1100000_1", kFaces, 0, 0},
    {"saved_newer", kMonikers, "SCH_1402000_1", kFaces, 0, 0},
    {"named_before", kMonikers | kColours, "SCH_1203000_1", kNamed, 0, 0},
    {"named_before_text", kMonikers, "SCH_1203000_1", kNamed, 1, 0},
    {"cut_in_body", kColours, "SCH_1203000_1", kFaces, 0, 330},
    {"receive_fails", kFailure | kColours, "SCH_1203000_1", kFaces, 0, 0,
     failure(ZRTESTKERNEL_OP_QB_PART_receive, 2, 0)},
    {"transmit_fails_outside_codes", kFailure | version(2), "SCH_1203000_1", kFaces, 0, 0,
     failure(ZRTESTKERNEL_OP_QB_PART_transmit, 4, 0)},
    {"second_colour_fails", kFailure | kColours, "SCH_1203000_1", kFaces, 0, 0,
     failure(ZRTESTKERNEL_OP_QB_ATTRIB_create_empty, 1, 2)},
    {"session_fails", kFailure | kMonikers, "SCH_1203000_1", kFaces, 0, 0,
     failure(ZRTESTKERNEL_OP_STAMOD, 3, 0)},
    {"moniker_definition_fails", kFailure | kMonikers, "SCH_1203000_1", kFaces, 0, 0,
     failure(ZRTESTKERNEL_OP_QB_ATTDEF_create, 0, 1)},
};

bool write(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (const auto& seed : kSeeds) {
    const std::string description = std::string("schema ") + seed.key + "\n" + seed.body;
    void* data = nullptr;
    size_t size = 0;
    if (zrtestkernel_build(description.c_str(), seed.text_form, &data, &size) != 0) {
      std::fprintf(stderr, "%s: %s\n", seed.name, zrtestkernel_message());
      return 1;
    }
    std::string bytes(static_cast<const char*>(data), size);
    zrtestkernel_free(data);
    if (seed.cut > 0 && seed.cut < bytes.size()) bytes.resize(seed.cut);
    if (!write(dir + "/" + seed.name,
               std::string(1, static_cast<char>(seed.flags)) + seed.fail + bytes))
      return 1;
  }
  return 0;
}
