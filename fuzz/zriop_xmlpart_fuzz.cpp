// The XML part description of an assembly whose occurrence data come from outside: the input is
// the occurrence partition of the kit's top assembly (testkit/partdata/xml_assembly.h), whose
// components lie beside it. The target loads the description with sub-assembly trees, walks all
// of it and frees it. An input that starts with "K" is instead a key (the rest, to its first
// NUL), handed to both key parsers.
//
// Every status must be 0 or a documented code of the modules below the builder, or an internal
// error that the readers name for damage; no assertion may fail (at checking level 1); a
// description must hold together (depths, paths, representations, keys that parse back);
// the objects read must be undone whatever the load gave, and neither its storage area nor a
// transient byte may outlive the load and the free. A key must be refused exactly when it is not
// "B<int>" or "F<int>-<unsigned>".
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "testkit/partdata/partdata.h"
#include "testkit/partdata/xml_assembly.h"
#include "zriop/zriop.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_private.h"
#include "zriop_reader_fuzz.h"
#include "zriop_scratch.h"

namespace {

using fuzz_support::check;
namespace pd = testkit::partdata;

using zriop_reader_fuzz::objects;
using zriop_reader_fuzz::status_ok;

// The reference parse of the keys: runs of digits, and their values in range.
bool digits(const std::string& d) {
  return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool within(std::string d, long long limit) {
  d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
  return d.size() <= 10 && (d.empty() || std::stoll(d) <= limit);
}
bool body_key(const std::string& k) {
  return k.size() > 1 && k[0] == 'B' && digits(k.substr(1)) && within(k.substr(1), INT_MAX);
}
bool facet_key(const std::string& k) {
  const size_t dash = k.find('-');
  if (k.empty() || k[0] != 'F' || dash == std::string::npos) return false;
  const std::string a = k.substr(1, dash - 1), b = k.substr(dash + 1);
  return digits(a) && digits(b) && within(a, INT_MAX) && within(b, UINT_MAX);
}

// What a load must give back, made or not: its storage area and every transient byte. (The
// collection of a part's object data keeps a few persistent bytes of its own behind.)
struct Storage {
  int areas;
  uint64_t transient;
  bool operator==(const Storage&) const = default;
};
Storage storage() {
  Storage out{0, 0};
  for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) ++out.areas;
  SM_statistics_s st{};
  SM_ask_statistics(&st);
  out.transient = st.transient_bytes_in_use;
  return out;
}

struct Walk {
  std::set<const ZRIOP_xml_part_s*> parts;
  std::set<const ZRIOP_xml_instance_s*> instances;
  const ZRIOP_xml_part_s* top = nullptr;

  void item(const ZRIOP_xml_item_s& i) {
    check(std::memchr(i.key, '\0', sizeof i.key) != nullptr);
    check(i.owner != nullptr && parts.count(i.owner) == 1);
    check(i.is_kernel_body ? body_key(i.key) : facet_key(i.key));
    check(i.is_face == 0 || i.is_face == 1);
  }
  void rep(const ZRIOP_xml_rep_s& r) {
    check(r.n_colors >= 0 && r.n_bodies >= 0 && r.n_facets >= 0 && r.n_faces >= 0 &&
          r.n_partition_bodies >= 0);
    for (int i = 0; i < r.n_colors; ++i) check(r.colors[i] != nullptr);
    for (int i = 0; i < r.n_bodies; ++i) item(r.bodies[i]);
    for (int i = 0; i < r.n_partition_bodies; ++i) item(r.partition_bodies[i]);
    for (int i = 0; i < r.n_facets; ++i) item(r.facets[i]);
    for (int i = 0; i < r.n_faces; ++i) item(r.faces[i]);
  }
  // Every part reachable through instances, collected first so that items can be checked.
  void collect(const ZRIOP_xml_part_s* xp) {
    if (xp == nullptr || !parts.insert(xp).second) return;
    check(xp->top == top && xp->part == nullptr);
    for (int i = 0; i < xp->n_instances; ++i) {
      instances.insert(&xp->instances[i]);
      collect(xp->instances[i].component);
    }
  }
  bool rep_of(const ZRIOP_xml_part_s* xp, const ZRIOP_xml_rep_s* r) {
    return xp != nullptr && r >= xp->reps && r < xp->reps + xp->n_reps;
  }
  void occurrences(const ZRIOP_xml_occurrence_s* o, int depth) {
    for (; o != nullptr; o = o->next) {
      check(o->depth == depth);
      check(std::strncmp(o->label, "O ", 2) == 0);
      for (int i = 0; i < depth; ++i)
        check(o->instance_path[i] == nullptr || instances.count(o->instance_path[i]) == 1);
      if (o->part == nullptr) {
        check(o->n_reps == 0 && o->override == nullptr && o->color == nullptr);
      } else {
        check(parts.count(o->part) == 1 || o->part->top == top);
        parts.insert(o->part);
        check(o->n_reps == 1 && rep_of(o->part, o->reps[0]));
        if (o->override != nullptr) {
          check(o->override->name == nullptr);
          rep(*o->override);
        }
      }
      occurrences(o->first_child, depth + 1);
    }
  }
  void part(const ZRIOP_xml_part_s* xp) {
    check(xp->n_reps >= 1 && std::strcmp(xp->reps[0].name, "EntirePart") == 0);
    for (int i = 0; i < xp->n_reps; ++i) {
      rep(xp->reps[i]);
      check(xp->reps[i].alternative == nullptr || rep_of(xp, xp->reps[i].alternative));
    }
    check(xp->view_label[0] == '\0' || std::strncmp(xp->view_label, "PV", 2) == 0);
    check((xp->root_occurrence != nullptr) == (xp->view_label[0] != '\0'));
    check(xp->is_assembly == 1 || xp->root_occurrence == nullptr);
    occurrences(xp->root_occurrence, 0);
  }
  void all(const ZRIOP_xml_part_s* t) {
    top = t;
    collect(t);
    // Parts reached only through occurrences are added as they are met.
    const std::set<const ZRIOP_xml_part_s*> by_instances = parts;
    for (const ZRIOP_xml_part_s* xp : by_instances) part(xp);
  }
};

struct Setup {
  fuzz_support::InputFile input{"zriop_xmlpart_fuzz_", "assy.prt"};
  pd::Part top;
  // The top's file, made once for the run; each input takes the place of its last partition.
  testkit::partfile::PartFile top_file;
  ZRIOP_part_s* keys_part = nullptr;
};

void load(Setup& s, const std::string& occurrence_bytes, bool* made) {
  testkit::partfile::PartFile f = s.top_file;
  f.partitions.back() = testkit::partfile::prefixed_partition(6, 2, occurrence_bytes);
  const std::string bytes = f.build();
  check(s.input.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const int64_t before = objects();
  ZRIOP_xml_part_s* xp = nullptr;
  const int status =
      ZRIOP_ask_xml_part(s.input.path().c_str(), &xp, ZRIOP_option_subassembly_trees);
  check(status_ok(status));
  check((status == 0) == (xp != nullptr));
  check(objects() == before);
  check(ZRIOP__ask_depth() == 0);
  *made = xp != nullptr;
  if (xp == nullptr) return;
  Walk w;
  w.all(xp);
  ZRIOP_free_xml_part(xp);
}

void keys(Setup& s, const uint8_t* data, size_t size) {
  const std::string key(reinterpret_cast<const char*>(data),
                        strnlen(reinterpret_cast<const char*>(data), size));
  CSTREAM_s* stream = reinterpret_cast<CSTREAM_s*>(1);
  const int b = ZRIOP_open_xt_stream_from_key(s.keys_part, key.c_str(), 0, &stream);
  check(status_ok(b));
  if (!body_key(key)) check(b == ZRIOP_err_bad_argument && stream == nullptr);
  check((b == 0) == (stream != nullptr));
  if (stream != nullptr) check(ZRIOP_stream_close(stream) == 0);
  ZRIOP_facet_data_s* data_out = reinterpret_cast<ZRIOP_facet_data_s*>(1);
  const int f =
      ZRIOP_ask_facet_data_from_key(s.keys_part, key.c_str(), -1.0, -1.0, -1.0, -1.0, &data_out);
  check(status_ok(f));
  if (!facet_key(key)) check(f == ZRIOP_err_bad_argument && data_out == nullptr);
  if (f != 0) check(data_out == nullptr);
  if (data_out != nullptr) check(ZRIOP_delete_facet_data(data_out) == 0);
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
  static Setup& s = []() -> Setup& {
    check(ZRIOP_init_module() == 0);
    zriop_scratch::remove_log_at_exit();
    ERROR__set_log_stream(fuzz_support::discarding_log());
    fuzz_support::abort_on_assertions();
    fuzz_support::allow_damage_assertions(
        {"index != OM_ALREADY_IN_LINK_SET", "link_set->n_deleted_entries == link_set->size"});
    static Setup setup;
    check(!setup.input.path().empty());
    const std::string dir = setup.input.path().substr(0, setup.input.path().rfind('/'));
    check(mkdir((dir + "/schemas").c_str(), 0700) == 0);
    pd::write_part_schemas(dir + "/schemas");
    check(ZRIOP_set_zr_schema_directory((dir + "/schemas").c_str()) == 0);
    // The schemas that every read takes as current, read once for the run: a read under an undo
    // mark would read them again each time and its undo take them away.
    check(ZRIOP__protect([] { ZRIOP__make_current_schemas(); }) == 0);
    std::map<std::string, pd::Part> parts = pd::xml_assembly_parts();
    setup.top = parts.at("assy.prt");
    setup.top_file = pd::part_file(setup.top);
    parts.erase("assy.prt");
    pd::write_parts(dir, parts);
    check(ZRIOP_open_part((dir + "/comp.prt").c_str(), &setup.keys_part) == 0);
    // Closed at the end of the run, so that the leak check finds nothing left of it.
    std::atexit([] { ZRIOP_close_part(setup.keys_part); });
    return setup;
  }();
  // The first loads keep what the object manager, the tags and the schemas take once.
  static const bool warm = [] {
    bool made = false;
    for (int i = 0; i < 2; ++i) {
      load(s, pd::occurrence_file(s.top).finish(), &made);
      check(made);
    }
    return true;
  }();
  check(warm);
  const Storage before = storage();
  if (size > 0 && data[0] == 'K') {
    keys(s, data + 1, size - 1);
  } else {
    bool made = false;
    load(s, std::string(reinterpret_cast<const char*>(data), size), &made);
  }
  check(storage() == before);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_support::first_input_twice([&] { return one_input(data, size); });
}
