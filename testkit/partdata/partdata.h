// Part files with object data, for the part reader's tests, fuzz seeds and benchmarks: synthetic
// schema files of the part-data classes, and part files written from a description of bodies,
// faces, colours, reference sets, attributes, the part's box, facetted models, the save audit,
// body partitions and the occurrence partition. SCHEMAS.md lists every class and attribute.
//
// Written with the object-file writer of testkit/omfile and the part-file builder of
// testkit/partfile only, so that nothing of the reader is shared. The same description always
// gives the same bytes.
#ifndef TESTKIT_PARTDATA_PARTDATA_H
#define TESTKIT_PARTDATA_PARTDATA_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/omfile/omfile.h"
#include "testkit/omfile/schema_file.h"
#include "testkit/partfile/partfile.h"
#include "testkit/schemas/opl_schemas.h"

namespace testkit::partdata {

// Record-area type codes and entity chains that the part reader looks for.
constexpr int32_t kColorArea = 1247942;
constexpr int32_t kRefsetNameArea = 459110;
constexpr int32_t kRefsetMembersArea = 134290657;
constexpr int32_t kAttributesArea = 852462;
constexpr int32_t kBoxArea = 4221538;
constexpr int32_t kFacetBodyArea = 67201697;
constexpr int kPartEntityChain = 11;
constexpr int kColorChain = 28;
constexpr int kDrawingChain = 62;
constexpr int kRefsetChain = 64;
constexpr int kFacetChain = 139;
// Kernel entity classes of a kernel tag.
constexpr int16_t kKernelBody = 5006;
constexpr int16_t kKernelFace = 5004;

// Every schema of the kit: the occurrence loader's four (testkit/schemas, which holds the
// part-data classes of RM 30 and OCC 74 too) and ES_solids 10 and 8, ES_base 11, REFSET 1 and 2,
// ASSY 1, SOLID 1 and 4, FACET 23, COLOR 1.
std::vector<omfile::Schema> part_schemas();
// Writes each under its transmit name into dir; returns the paths.
std::vector<std::string> write_part_schemas(const std::string& dir);
// The schemas as the streams of a structured-storage schema file: storage the schema's name in
// lower case, stream its version ("rm/30"), as (storage path, bytes) pairs.
std::vector<std::pair<std::string, std::string>> part_schema_streams();

// One entity of the part that carries a kernel tag: a body or a face (class SOLID_body or
// SOLID_face, or their ES_solids 8 names when old_solids is set).
struct Solid {
  bool face = false;
  int32_t body_id = 1;       // kernel tag: body id (the number in the body partition's key)
  int32_t entity = 1;        // kernel tag: entity id
  int16_t entity_type = -1;  // kernel tag: entity type; -1 gives 5006 or 5004 by `face`
  int16_t subtype = 0;
  int32_t status = 3;  // the two low bits set: alive
  int16_t color = 0;
  int16_t layer = 1;
  // A face's owning body: an index into Part::solids; -1 for none.
  int owner = -1;
  // Whether a face is in its owner's face set (a face outside it still names the body).
  bool in_face_set = true;
  // Its sub-file id in the object file (for prototypes of entity occurrences); 0: in order.
  int32_t sub_file_id = 0;
};

struct Rgb {
  double red = 0, green = 0, blue = 0;
};

// A member of a reference set.
struct Member {
  enum class Kind { solid, facet, null } kind = Kind::solid;
  int index = 0;  // into Part::solids or Part::facets
};

struct RefSet {
  std::optional<std::string> name;  // the name area; none without
  std::vector<Member> members;
  bool one_link = false;  // the members area links its one member directly
  int16_t layer = 0, color = 0;
};

struct Attribute {
  std::string title, value;  // UTF-8
};

struct Box {
  std::array<double, 3> centre{}, half{};
  std::array<double, 9> orient{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row order
  double radius = 0;
};

// A facetted model (chain 139): its colour and layer, the body it facets through an area of
// type 67201697 (an index into Part::solids; -1 for none), and its topology: object
// topology_id of the facet partition with id `partition` (tag file "<leaf> F<partition>").
struct Facet {
  int body = -1;
  int16_t color = 0, layer = 1;
  int32_t status = 3;
  int32_t partition = 100;
  int32_t topology_id = 2;
  // The revision of the topology's file reference as stored; none: "F" and the partition id.
  std::optional<std::string> file_revision;
  int32_t sub_file_id = 0;  // in the object file; 0: in order
};

// A body partition of type 10, 13 or 2 (its key is the one the part-file layer gives the type
// and id) whose data are given.
struct BodyPartition {
  int32_t type = 2;
  int32_t id = 1;
  std::string data = "body";
};

// What a part occurrence says of its place in the occurrence tree, beyond its parent.
struct OccurrenceTree {
  // Its children in order, by index into Occurrences::occurrences (written as `children` and
  // each child's `next_child`); none by default: then the occurrences whose parent it is, in
  // index order.
  std::optional<std::vector<int>> children{};
  // An instance of another file (a sub-assembly's, or one of a file never read) instead of one
  // of Part::assembly: its file and sub-file id.
  std::optional<omfile::FileRef> instance_file{};
  int32_t instance_id = 1;
  // The part reference names object referenced_part_id of this file (a part of a component)
  // instead of the occurrence file's own part.
  std::optional<omfile::FileRef> referenced_part{};
  int32_t referenced_part_id = 1;
  // The part reference is object reference_id of that file instead of one of this file.
  std::optional<omfile::FileRef> reference_file{};
  int32_t reference_id = 1;
  std::string reference_set_name{};  // none when empty
  int16_t color = 0;
  int32_t sub_file_id = 0;  // 0: in order
};

// A part occurrence of the occurrence partition.
struct Occurrence {
  std::array<double, 16> transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  int32_t display_flags = 0;
  std::optional<Box> box;  // an area of type 4221538 holding it
  int parent = -1;         // index into Occurrences
  int instance = -1;       // index into the assembly's instances
  bool part_reference = false;
  OccurrenceTree tree{};
};

// An entity occurrence; its prototype is object `prototype_id` of the part's object file (tag
// file "<leaf> R"), none when 0.
struct EntityOccurrence {
  int occurrence = 0;  // index into Occurrences::occurrences
  int32_t prototype_id = 0;
  int16_t color = 0;
  // The prototype's file instead of the part's object file (a component's "<leaf> R").
  std::optional<omfile::FileRef> prototype_file{};
};

// The occurrence partition (type 6): an OCC_part with the instances of Part::assembly (its
// configuration positions are not written), and part occurrences; the first occurrence is the
// root; none for a single part.
struct Occurrences {
  std::vector<Occurrence> occurrences;
  std::vector<EntityOccurrence> entity_occurrences;
};

// The tessellation in a facet partition: a topology (FACET_int_topology_data, or
// FACET_short_topology_data with 16-bit index entries) and its model data (double, or float
// coordinates). Entries are written as given, so they may be any bits; SCHEMAS.md names the
// attributes of each role.
struct Mesh {
  bool short_topology = false;
  bool float_model = false;
  int32_t number_of_faces = 0, number_of_facets = 0;
  std::vector<int32_t> facet_table;  // num_vertices_per_facet
  std::vector<int32_t> vertex_indices, normal_indices, cw_faces_at_vertex_indices, param_indices;
  std::vector<int32_t> face_facet_info;
  std::array<double, 4> tolerances{};
  bool model = true;  // no model data when false
  std::vector<double> vertices, normals;
  std::array<int32_t, 3> counts{};  // num_vertices, num_normals, num_parameters
  // Other classes, for unsupported ones: any FACET 23 class (a topology of another class is
  // written without values); empty for the ones chosen by the flags above.
  std::string topology_class, model_class;
  // 11: saved under FACET 11, whose FACET_topology_data holds 32-bit entries in the old form
  // (short_topology is then ignored); 12 and 23 name their own classes.
  int32_t facet_version = 23;

  // The topology's attributes that the reader does not use (SCHEMAS.md gives their types);
  // empty or zero ones are written as the defaults. A pointer or the tag, when not 0, refers to
  // an object of its own, a FACET_model_data without topologies whose num_vertices is the number
  // given, so that a reader can tell them apart.
  struct Others {
    std::string name;
    std::vector<int32_t> face_tag_info, face_facet_display_props;
    std::vector<double> plane_equations, occurrence_plane_equations, face_bboxes;
    std::array<double, 3> silh_view_direction{};
    bool generated_from_solid = false, specify_convex_facets = false, specify_parameters = false,
         specify_view_direction = false, draw_all_facet_edges = false, split_near_inflect = false;
    std::string ignore_holes_func, process_edges_func, calc_color_func;
    int32_t surface_data = 0, calc_color_data = 0, transient_data = 0, additional_data = 0;
    int32_t rm_topology = 0;  // the tag
  } others;
};

struct Part {
  std::string leaf = "part.prt";  // names facet partitions' tag files
  std::vector<Solid> solids;
  bool old_solids = false;  // SOLID_ classes under their ES_solids 8 names
  // Colour table (chain 28): none without; an empty table has a null definition array; a null
  // element is a null definition.
  std::optional<std::vector<std::optional<Rgb>>> colors;
  std::vector<RefSet> refsets;
  bool old_refsets = false;                          // ES_base 11's class instead of REFSET 2's
  std::optional<std::vector<Attribute>> attributes;  // area 852462 on the chain-11 entity
  bool attributes_one_link = false;                  // one attribute linked directly
  std::optional<Box> box;
  std::vector<Facet> facets;
  bool drawings = false;            // an entity in chain 62
  std::vector<omfile::Save> saves;  // newest first
  // Chains: the length of entity_type_chains (at least enough for the chains used).
  int n_chains = 140;
  // Corruptions: the last entity of a chain links back to the entity of this position in the
  // chain (a loop that never reaches the head) instead of to the head.
  std::optional<std::pair<int, int>> chain_loop;  // chain, position
  // The colour table's area chain never ends: two areas of another type come first, and the
  // second links to itself (the colour area is not reached).
  bool area_loop = false;

  // Part file.
  int16_t units = 0;  // 0 millimetres, 1 inches (the header word is one more)
  std::string uid;
  int16_t release = 44;
  std::vector<BodyPartition> bodies;
  bool occurrence_partition = true;
  schemas::Assembly assembly;  // the instances of the occurrence partition
  Occurrences occurrences;
  std::vector<std::pair<int32_t, int32_t>> facet_partitions;  // id, topology sub-file id
  // Facet partitions: the mesh of a partition id (else a bare FACET_topology), or its file
  // bytes as given; the partition type (3 or 4, or another for corruptions).
  std::map<int32_t, Mesh> meshes;
  std::map<int32_t, std::string> facet_bytes;
  int32_t facet_partition_type = 7;
  omfile::ByteOrder order = omfile::ByteOrder::little;
};

}  // namespace testkit::partdata

namespace testkit::partdata {

// The object-manager file of the part's object partition (type 1).
omfile::File object_file(const Part& part);
// The occurrence partition's file (type 6).
omfile::File occurrence_file(const Part& part);
// A facet partition's file: a FACET_topology object of that sub-file id.
omfile::File facet_file(int32_t topology_id, omfile::ByteOrder order = omfile::ByteOrder::little);
// A facet partition's file holding the mesh: its topology of that sub-file id (the file's top
// object), and its model data of the next id.
omfile::File mesh_file(const Mesh& mesh, int32_t topology_id,
                       omfile::ByteOrder order = omfile::ByteOrder::little);
// The part file: the object partition (id 1), the body partitions, the facet partitions and the
// occurrence partition, in that order. object_bytes, when given, replaces the object
// partition's file bytes.
partfile::PartFile part_file(const Part& part,
                             const std::optional<std::string>& object_bytes = std::nullopt);
std::string part_bytes(const Part& part);

// A random description: bodies and faces on random layers and colours, a colour table with null
// definitions now and then, reference sets of random members, facetted models, saves, and now
// and then a corruption (a looping entity or area chain). The same seed gives the same part.
Part random_part(uint32_t seed);

// A small part of every kind of data: two bodies with faces, colours, a reference set, attributes,
// a box, a facetted model, two saves, body partitions.
Part sample_part();

}  // namespace testkit::partdata

#endif
