// Assemblies from outside bytes through the occurrence loader: the input is written to a
// temporary ".prt" and listed with every output asked for, then tested for a part, over the
// synthetic schemas of testkit/schemas with the configuration's methods left out.
//
// The listing and the use test must end in 0 or a code: a row of the loader's, the object
// manager's, the tag manager's, the schema converter's, the part-file module's or the file
// layer's table, an internal error that the readers name for damage or the file layer's internal
// status of a failed read or move (one of its table's), never a crash, a failed assertion (at
// checking level 1) or a hang. What they read is undone before they return: the object count and
// the tag files are where they were, and so are the storage-manager blocks (once the blocks
// handed out are freed; an input that leaves more runs again, and its second round must leave
// none).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "read_internals.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/opl/opl.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/partfile/compound_cfi.h"
#include "testkit/partfile/partfile.h"
#include "testkit/schemas/opl_schemas.h"

namespace {

using fuzz_support::check;

constexpr int kOmBase = 580000;
constexpr int kCfiBase = 1020000;
constexpr int kTagBase = 590000;
constexpr int kConvBase = 780000;

bool status_ok(int status) {
  if (status == 0) return true;
  // A file without occurrence data is answered with the internal error's code, raised by nothing.
  if (status == ERROR_code_internal && fuzz_support::nothing_raised()) return true;
  if (status == ERROR_code_internal)
    return fuzz_support::last_named_internal(status, fuzz_support::read_internals());
  // The file layer's internal status of a failed read or move comes through raised, as its
  // magnitude: its code in the file layer's table is the table's base plus that.
  if (status > -1000 && status < 1000)
    return fuzz_support::documented(kCfiBase + std::abs(status), {kCfiBase});
  return fuzz_support::documented(
      status, {OPL_ERROR_BASE, kOmBase, kTagBase, kConvBase, PFEDIT_ERROR_BASE, kCfiBase});
}

int64_t objects() {
  OM_statistics_s s{};
  OM_ask_statistics(&s);
  return static_cast<int64_t>(s.n_allocs - s.n_frees);
}

int tag_files() {
  int total = 0;
  for (int dm = 0; dm < TAG_ask_registered_data_mgrs(); ++dm) {
    int n = 0;
    TAG_file_s** files = nullptr;
    TAG_list_file_ids_of_dm(static_cast<unsigned char>(dm), &n, &files);
    total += n;
    if (files != nullptr) SM_free(files);
  }
  return total;
}

void free_listing(int n, const char** names, const char** specs, OPL_instance_data_s* data) {
  for (int i = 0; i < n; ++i) {
    SM_free(const_cast<char*>(names[i]));
    SM_free(const_cast<char*>(specs[i]));
    if (data[i].handle != nullptr) SM_free(data[i].handle);
    if (data[i].name != nullptr) SM_free(data[i].name);
    if (data[i].reference_set_name != nullptr) SM_free(data[i].reference_set_name);
  }
  if (names != nullptr) SM_free(names);
  if (specs != nullptr) SM_free(specs);
  if (data != nullptr) SM_free(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::InputFile& input = []() -> fuzz_support::InputFile& {
    static FILE* log = fuzz_support::discarding_log();
    fuzz_support::name_time_zone();
    // A fault, a failed check or assertion included, must reach the fuzzer, which keeps the
    // input, not the error module, which would make it an error that the loader returns: taken
    // before the error module starts, when it installs its handlers.
    ERROR_set_signals_enabled(false);
    // The log the start opens is no file; the discarding stream takes its place afterwards.
    ERROR_set_system_log("/dev/null");
    MACH_init_module();
    SM_init_module();
    ERROR_set_traceback(false);
    fuzz_support::abort_on_assertions();
    fuzz_support::allow_damage_assertions(
        {"index != OM_ALREADY_IN_LINK_SET", "link_set->n_deleted_entries == link_set->size"});
    check(CFI_initialize() == 0);
    static fuzz_support::InputFile file("opl_load_fuzz_", "input.prt");
    check(!file.path().empty());
    const std::string schemas = file.path().substr(0, file.path().rfind('/')) + "/schemas";
    check(mkdir(schemas.c_str(), 0700) == 0);
    // The schemas are read as inputs need them, so they stay until the exit.
    fuzz_support::remove_at_exit(testkit::schemas::write_opl_schemas(schemas), schemas);
    OPL_init_with_schema_dir(schemas.c_str());
    ERROR__set_log_stream(log);
    // The first listing makes what the modules keep for later ones.
    testkit::schemas::Assembly a;
    a.instances.resize(1);
    a.instances[0].component = testkit::schemas::component_ref("B.prt", "%ZRMGR");
    testkit::partfile::PartFile part;
    part.partitions.push_back(
        testkit::partfile::prefixed_partition(6, 1, testkit::schemas::assembly_file(a).finish()));
    const std::string bytes = part.build();
    check(file.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    int n = 0;
    check(OPL_list_instances(file.path().c_str(), &n, nullptr, nullptr, nullptr) == 0 && n == 1);
    // And the first of a compound file.
    const std::string compound = file.path().substr(0, file.path().rfind('/')) + "/compound.prt";
    testkit::partfile::write_compound_cfi(compound, bytes);
    check(OPL_list_instances(compound.c_str(), &n, nullptr, nullptr, nullptr) == 0 && n == 1);
    unlink(compound.c_str());
    return file;
  }();
  check(input.write(data, size));

  const auto round = [&] {
    const int64_t before = objects();
    const int files = tag_files();
    int n = -1;
    const char** names = nullptr;
    const char** specs = nullptr;
    OPL_instance_data_s* records = nullptr;
    fuzz_support::forget_raises();
    const int listed = OPL_list_instances(input.path().c_str(), &n, &names, &specs, &records);
    check(status_ok(listed));
    check(n >= 0 && (listed == 0 || n == 0));
    check((n > 0) == (names != nullptr));
    free_listing(n, names, specs, records);
    check(objects() == before && tag_files() == files);

    int status = -1;
    fuzz_support::forget_raises();
    const int used = OPL_is_used(input.path().c_str(), "B", true, &status);
    check(used >= -1 && status_ok(status));
    check(status == 0 || used == -1);
    check(objects() == before && tag_files() == files);
  };
  // A first use of a path of the file layer may keep what later uses share: an input that leaves
  // more blocks than before it runs again, and the second round must leave the count where the
  // first left it. A leak grows it again.
  const int64_t before = fuzz_support::live_blocks();
  round();
  const int64_t after = fuzz_support::live_blocks();
  if (after > before) {
    round();
    check(fuzz_support::live_blocks() == after);
  }
  return 0;
}
