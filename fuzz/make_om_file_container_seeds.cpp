// Writes the seeds of corpus/om_file_container/ into the directory named by its argument: files
// of the test writer (the golden root file and its compact twin, byte-order and representation
// twins, a file whose sub-file ids are paged, older formats) and damaged ones (corrupted counts,
// cyclic parents, bad entry kinds and name lengths). Byte 0 of each seed is the fuzz target's
// mode byte.
#include <cstdio>
#include <fstream>
#include <string>

#include "om_seeds.h"
#include "testkit/omfile/omfile.h"

namespace {

using namespace testkit::omfile;
using testkit::omfile::index;

using om_seeds::seed;

// A root, tagged objects, a class of another schema under OM_tagged_object, and optional
// attributes.
File mixed_file() {
  File f;
  f.flags = kOptAttTable;
  f.classes = {class_entry("OM", 1, "OM_root_object", 1),
               class_entry("OM", 1, "OM_tagged_object", 3),
               class_entry_id("PARTS", 12, "gear", 44, 2, 1),
               class_entry("PARTS", 12, "cog", 1, 2)};
  f.opt_atts = {opt_att("OM", 1, "OM_root_object", "name"),
                opt_att_id("OM", 1, "OM_root_object", "version", 9)};
  f.sub_file_ids = {1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 7; ++i) f.records.push_back({i, {i8(i)}});
  f.machine = "DEC VAX";
  f.saved = "DISK:[PARTS]gear.prt";
  return f;
}

File many_file(int n, int format = 7) {
  File f;
  f.format = format;
  f.classes.push_back(class_entry("OM", 1, "OM_tagged_object", n));
  for (int i = 0; i < n; ++i) {
    f.records.push_back({i, {i8(i & 0x7F)}});
    f.sub_file_ids.push_back(1000 + i);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (!om_seeds::take_directory(argc, argv)) return 2;
  seed("root_whole", 0x00, root_object_file().finish());
  seed("root_by_class", 0x01, root_object_file().finish());
  File compact = root_object_file();
  compact.flags = kCompact;
  seed("root_compact", 0x00, compact.finish());

  seed("mixed_whole", 0x00, mixed_file().finish());
  seed("mixed_by_class_unresolved", 0x03, mixed_file().finish());
  seed("mixed_subclasses_inverted", 0x0F, mixed_file().finish());
  File big = mixed_file();
  big.order = ByteOrder::big;
  seed("mixed_big_endian", 0x03, big.finish());
  File foreign = big;
  foreign.real = RealForm::ibm;
  foreign.charset = Charset::ebcdic;
  seed("mixed_big_ibm_ebcdic", 0x03, foreign.finish());
  seed("mixed_at_4096_short_reads", 0x63, mixed_file().finish());

  seed("paged_by_class", 0x01, many_file(3000).finish());
  seed("paged_at_4096", 0x21, many_file(3000).finish());
  seed("format6_negative", 0x03, many_file(20, 6).finish());
  seed("format6_pre_v7", 0x13, many_file(20, 6).finish());
  File format3 = many_file(4, 3);
  format3.sub_file_ids.clear();
  for (Record& r : format3.records) r.sub_file_id = 9;
  seed("format3_whole", 0x00, format3.finish());
  seed("format3_by_class", 0x01, format3.finish());

  // Damaged files.
  File f = mixed_file();
  f.n_objects = -1;
  seed("count_n_negative", 0x03, f.finish());
  f = mixed_file();
  f.n_classes = -1;
  seed("count_c_negative", 0x03, f.finish());
  f = mixed_file();
  f.n_sub_file_ids = 8;
  seed("count_s_above_n", 0x03, f.finish());
  f = mixed_file();
  f.n_objects = 6;
  seed("counts_short_of_n", 0x03, f.finish());
  f = root_object_file();
  f.n_objects = 0x7FFFFFFF;
  Layout layout;
  f.finish(&layout);
  f.patches.emplace_back(layout.counts, f.number(0x7FFFFFFF, 4));
  std::string claimed = f.finish();
  claimed.resize(200, '\0');
  seed("count_n_huge", 0x00, claimed);
  f = root_object_file();
  f.machine_length = 0x7FFFFFF0;
  seed("machine_name_huge", 0x00, f.finish());
  f = mixed_file();
  f.n_opt_atts = 0x7FFFFFFF;
  seed("opt_atts_huge", 0x03, f.finish());

  f = mixed_file();
  f.finish(&layout);
  f.patches.emplace_back(layout.parents + 2 * 3, f.number(3, 2));
  seed("parent_self", 0x03, f.finish());
  f = mixed_file();
  f.patches.emplace_back(layout.parents + 2 * 2, f.number(3, 2));
  f.patches.emplace_back(layout.parents + 2 * 3, f.number(2, 2));
  seed("parent_cycle", 0x03, f.finish());
  f = mixed_file();
  f.patches.emplace_back(layout.parents, f.number(9, 2));
  seed("parent_outside", 0x00, f.finish());

  f = mixed_file();
  f.classes[2].kind = 3;
  seed("entry_kind_3", 0x03, f.finish());
  f = mixed_file();
  f.classes[3].name = std::string(28, 'c');
  seed("class_name_28", 0x03, f.finish());
  f = mixed_file();
  f.classes[2].schema_length = 0;
  seed("schema_name_0", 0x03, f.finish());
  // A name whose stored length counts NULs (found by the fuzzer): the name ends at the first.
  f = mixed_file();
  f.classes[3].name = std::string("\0\0co\0g", 6);
  seed("class_name_nul", 0x03, f.finish());
  return 0;
}
