// Synthetic stand-ins for the schemas the occurrence loader loads at its start ("RM" 30, "OCC"
// 74, "RM_complex" 1, "CONFG" 17), made with the schema-file builder of testkit/omfile, and
// assembly data under them: the object-manager file of an assembly's occurrence partition.
// README.md lists the classes and attributes. Only the standard library and testkit/omfile.
#ifndef TESTKIT_SCHEMAS_OPL_SCHEMAS_H
#define TESTKIT_SCHEMAS_OPL_SCHEMAS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/omfile/omfile.h"
#include "testkit/omfile/schema_file.h"

namespace testkit::schemas {

// Builders of schema descriptions, for these schemas and the kits that add to them: an attribute
// (dims {} a scalar, {-1} a variable array, {n} fixed; a pointer attribute's class) and a schema
// of the classes given.
omfile::SchemaAttribute schema_attribute(std::string name, int type, uint32_t id,
                                         std::vector<int> dims = {},
                                         std::string pointer_class = {});
omfile::Schema make_schema(std::string name, int32_t version,
                           std::vector<omfile::SchemaClass> classes);

// The four schemas.
std::vector<omfile::Schema> opl_schemas();
// Writes each under its transmit name ("occ_74.om_sch" and so on) into dir; returns the paths.
std::vector<std::string> write_opl_schemas(const std::string& dir);

using Transform = std::array<double, 16>;

// One instance of an assembly. Its component is an object (sub-file id component_id) of the
// file that `component` names; without one the instance has no component.
struct Instance {
  std::optional<omfile::FileRef> component;
  int32_t component_id = 1;
  std::string name;
  std::string reference_set_name;
  Transform transform{};
  uint32_t sub_file_id = 0;  // 0: given in order from 10
};

// An instance's place in the active arrangement of the configuration manager: the instance (by
// its index in Assembly::instances) and its transform there.
struct Position {
  int instance = 0;
  Transform transform{};
};

struct Assembly {
  std::vector<Instance> instances;
  // A configuration manager whose active configuration has a position set with these positions;
  // none without.
  std::optional<std::vector<Position>> positions;
  // The last instance's next sibling: the instance of this index (a loop), none by default.
  std::optional<int> last_next;
  omfile::ByteOrder order = omfile::ByteOrder::little;
};

// The object-manager file of the assembly's occurrence data: the root object, the OCC_part
// (the file's top object) and its instances, and the configuration objects.
omfile::File assembly_file(const Assembly& assembly);

// A file reference as a part file names a component: version '1' with the handle text, or a
// plain entry (no text) when text is empty. name is "B.prt", "B.prt 2" and so on; the data
// manager is the object manager's own.
omfile::FileRef component_ref(const std::string& name, const std::string& text);

// A transform whose 16 values count from first.
Transform counting_transform(double first);

}  // namespace testkit::schemas

#endif
