// The part files of the edit-copy's tests, fuzz seeds and benchmark: object-manager partitions
// written by testkit/omfile among kernel and other partitions written by testkit/partfile. Each
// object-manager partition is described by what the edit changes in it: its own name and its
// references to other parts.
#ifndef KELP_PFEDIT_PFEDIT_EDIT_FIXTURES_H
#define KELP_PFEDIT_PFEDIT_EDIT_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/omfile/omfile.h"
#include "testkit/partfile/partfile.h"

namespace pfedit_edit_fixtures {

namespace omf = testkit::omfile;
namespace pf = testkit::partfile;

// A reference of an object-manager partition: the part's name, the character after the last
// blank of its handle and what follows that, and the directory recorded for it.
struct Ref {
  Ref(std::string n, std::string k = "R", std::string d = "")
      : name(std::move(n)), kind(std::move(k)), directory(std::move(d)) {}
  std::string name;
  std::string kind;
  std::string directory;
};

// What the edit changes in one object-manager partition.
struct Om {
  Om(std::string o = "", std::vector<Ref> r = {}, int32_t last = 5000)
      : own(std::move(o)), refs(std::move(r)), q(last) {}
  std::string own;
  std::vector<Ref> refs;
  int32_t q;
};

// How the file is laid out.
struct Variant {
  Variant(const char* w = "", pf::Order o = pf::Order::little,
                   omf::ByteOrder om = omf::ByteOrder::little, int32_t ver = 7, bool ext = false,
                   bool old = false, bool reorder = false)
      : what(w), order(o), om_order(om), version(ver), extended(ext), old_form(old),
        out_of_order(reorder) {}
  const char* what;
  pf::Order order;
  omf::ByteOrder om_order;
  int32_t version;
  bool extended;      // flag 0x100 and its section
  bool old_form;
  bool out_of_order;  // partitions laid out in another order than the table's
};

inline std::string om_bytes(const Om& om, const Variant& v) {
  omf::File f;
  f.format = v.version;
  f.order = v.om_order;
  f.flags = v.extended ? omf::kOptAttTable : 0;
  f.header_reserved = 0x01020304;
  f.machine = "x86_64 machine block";
  f.saved = om.own;
  f.classes = {omf::class_entry("ZR", 3, "OM_root_object", 1),
               omf::class_entry_id("ZRPART", 2, "thing", 42, 2, 0)};
  if (v.extended)
    f.opt_atts = {omf::opt_att("ZR", 1, "thing", "colour"),
                  omf::opt_att_id("ZR", 1, "thing", "size", 7)};
  f.sub_file_ids = {1, 2, 3};
  f.records = {omf::Record(0, {omf::raw("root object data")}), omf::Record(1, {omf::raw("a")}),
               omf::Record(2, {omf::raw("second thing")})};
  for (const Ref& r : om.refs) {
    omf::FileRef fr;
    fr.version = '2';
    fr.manager = "RM";
    fr.name = r.name;
    fr.revision = r.kind;
    fr.handle = r.directory;
    fr.history = {{1000, 7}, {2000, 9}};
    f.files.push_back(fr);
  }
  f.externals = {omf::ext_class("ZR", 1, "elsewhere")};
  f.body_reserved = om.q;
  return f.finish();
}

// The partitions of a test file: three object-manager partitions among kernel and other data,
// the largest kernel partition of kernel_size bytes.
inline pf::PartFile part_file(const std::vector<Om>& oms, const Variant& v,
                              size_t kernel_size = 30000) {
  pf::PartFile f;
  f.order = v.order;
  f.old_form = v.old_form;
  f.uid = "edit copy uid";
  f.description = "a part to copy";
  auto om = [&](int type, int id, const Om& o) {
    return pf::prefixed_partition(type, id, om_bytes(o, v));
  };
  if (!v.old_form) {
    f.partitions = {om(1, 0, oms[0]),
                    pf::kernel_partition(10, 1, "BODY HEADER", pf::filler_text(kernel_size, 1), 6),
                    pf::prefixed_partition(5, 2, "not object data"),
                    om(3, 3, oms[1]),
                    pf::kernel_partition(2, 4, "ASSEMBLY", pf::filler_text(kernel_size * 3 / 10, 2)),
                    om(6, 5, oms[2]),
                    pf::prefixed_partition(12, 6, pf::filler_text(kernel_size * 2 / 3, 3))};
    if (v.out_of_order) f.placement = {6, 3, 1, 0, 5, 2, 4};
  } else {
    f.partitions = {om(1, 0, oms[0]),
                    pf::kernel_partition(10, 0, "BODY HEADER", pf::filler_text(kernel_size, 1), 6),
                    om(3, 0, oms[1]),
                    pf::prefixed_partition(5, 0, "not object data"),
                    om(6, 0, oms[2]),
                    pf::prefixed_partition(4, 0, pf::om_start(1, 1, 5, 20))};
  }
  return f;
}

inline bool is_om(const Variant& v, int type) {
  return v.old_form ? (type == 1 || type == 3 || type == 4 || type == 6)
                    : !(type == 2 || type == 5 || type == 10 || type == 12 || type == 13 ||
                        type == 14);
}

// The last body word after the edit: the old one plus every change of length.
inline Om with_q(Om after, const Om& before) {
  int64_t d = static_cast<int64_t>(after.own.size()) - static_cast<int64_t>(before.own.size());
  for (size_t i = 0; i < before.refs.size(); ++i) {
    d += static_cast<int64_t>(after.refs[i].name.size()) -
         static_cast<int64_t>(before.refs[i].name.size());
    d += static_cast<int64_t>(after.refs[i].directory.size()) -
         static_cast<int64_t>(before.refs[i].directory.size());
  }
  after.q = static_cast<int32_t>(before.q + d);
  return after;
}

// The renames of the main cases: names grow and shrink, a directory is replaced, and the names
// with blanks, a kind with more after it and an untouched reference go through.
inline std::vector<Om> names_before() {
  return {{"bracket", {{"bolt", "R"}, {"my nut", "Rev2", "/parts/std"}, {"keep", "O", "/k"}}, 5000},
          {"sub", {{"washer_big", "R", "/w"}}, -3},
          {"third", {{"pin", "C", "/old/dir"}, {"clip", "R", "/old/dir"}}, 0}};
}

inline std::vector<Om> names_after() {
  return {{"bracket_xyz", {{"bolt_m8", "R"}, {"my nut", "Rev2", "/parts/std"}, {"keep", "O", "/k"}}},
          {"sub", {{"wsh", "R", "/w"}}},
          {"third", {{"pin", "C", "/old/dir"}, {"clip", "R", "/new/dir/2"}}}};
}

// A small object-manager partition with one reference, damaged as asked.
inline std::string om_with(const std::function<void(omf::File&)>& damage) {
  omf::File f;
  f.format = 7;
  f.saved = "part";
  f.classes = {omf::class_entry("ZR", 3, "OM_root_object", 2)};
  f.records = {omf::Record(0, {omf::raw("root")}), omf::Record(1, {omf::raw("x")})};
  omf::FileRef r;
  r.version = '2';
  r.manager = "RM";
  r.name = "bolt";
  r.revision = "R";
  r.handle = "/dir";
  r.history = {{1, 2}};
  f.files = {r};
  damage(f);
  return f.finish();
}

// A partition whose one reference has the handle "1RMx R". A handle that does not begin with
// '2' is laid out by the writer without a directory, so the byte is changed after it.
inline std::string om_with_old_handle() {
  omf::File f;
  f.saved = "part";
  f.classes = {omf::class_entry("ZR", 3, "OM_root_object", 1)};
  f.records = {omf::Record(0, {omf::raw("root")})};
  omf::FileRef r;
  r.version = '2';
  r.manager = "RM";
  r.name = "x";
  r.revision = "R";
  f.files = {r};
  omf::Layout lay;
  std::string om = f.finish(&lay);
  om[lay.file_entries[0] + 4] = '1';
  return om;
}

// That partition among a kernel and another partition.
inline pf::PartFile file_with_om(const std::string& om) {
  pf::PartFile f;
  f.partitions = {pf::prefixed_partition(1, 0, om),
                  pf::kernel_partition(10, 1, "B", pf::filler_text(20000), 6),
                  pf::prefixed_partition(5, 2, "other")};
  return f;
}

}  // namespace pfedit_edit_fixtures

#endif
