// Writes the seeds of corpus/pfedit_edit_fuzz/ into the directory given: the edit-copy's test
// part files in both outer forms and byte orders, with small kernel partitions, and damaged
// ones: malformed handles, lengths that run past their partition, an overlapping table entry and
// directory chains that loop; and compound part files holding some of them beside folders, laid
// out byte by byte.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kelp/pfedit/pfedit_edit_fixtures.h"
#include "testkit/cfb_builder.h"

namespace {

using namespace pfedit_edit_fixtures;

// Length in bytes of the filler text that damaged(), container() and the handle_1RMx_R seed put
// into partition 1; file_of passes the same value to part_file.
constexpr size_t kKernel = 400;

void seed(const std::string& dir, const std::string& name, const std::string& bytes) {
  pf::write_file(dir + "/" + name, bytes);
}

std::string file_of(const Variant& v) { return part_file(names_before(), v, kKernel).build(); }

// The change is made to the object data before the part file is built around it, whereas
// container() changes the outer part file and leaves the object data as it was.
std::string damaged(const std::function<void(omf::File&)>& damage) {
  pf::PartFile f = file_with_om(om_with(damage));
  // Index 1 must already exist in what file_with_om returns, as the entry is replaced and not
  // added.
  f.partitions[1] = pf::kernel_partition(10, 1, "B", pf::filler_text(kKernel), 6);
  return f.build();
}

// The whole text goes into manager, with version 0 and both name and revision empty, so those two
// fields add nothing to it.
std::string with_handle(const char* text) {
  return damaged([text](omf::File& f) {
    f.files[0].version = 0;
    f.files[0].manager = text;
    f.files[0].name.clear();
    f.files[0].revision.clear();
  });
}

// damage runs last, after partition 1 has been replaced, so a callback can change the kernel
// partition too, as old_six_words does.
std::string container(const std::function<void(pf::PartFile&)>& damage) {
  pf::PartFile f = file_with_om(om_with([](omf::File&) {}));
  f.partitions[1] = pf::kernel_partition(10, 1, "B", pf::filler_text(kKernel), 6);
  damage(f);
  return f.build();
}

// A compound part file: the part in stream ZR_PART of storage ZR_PART, with a note beside it,
// and folders in the root.
std::string compound(const std::string& part, bool part_class) {
  testkit::CfbImage img(3);
  // Readers of a compound file tell from a stream's size alone whether its start counts regular or
  // mini sectors, so the choice here must follow the cutoff exactly: a size equal to it is already
  // regular.
  auto stream = [&img](const char16_t* name, const std::string& bytes) {
    testkit::CfbEntry e;
    e.name = name;
    e.start = bytes.size() >= img.cutoff ? img.put_regular(bytes) : img.put_mini(bytes);
    e.size = bytes.size();
    return img.add_entry(e);
  };
  // Takes the entry numbers of its children, so they have to be added before it; it returns its
  // own number for the parent's list.
  auto storage = [&img](const char16_t* name, const std::vector<uint32_t>& kids) {
    testkit::CfbEntry e;
    e.name = name;
    e.type = 1;
    // Type 1 marks a storage in the compound file format.
    const uint32_t at = img.add_entry(e);
    img.set_children(at, kids);
    return at;
  };
  // Entry 0 is the root. Without part_class its class id stays as the builder set it, which is the
  // case for compound_old_be.
  if (part_class)
    img.entries[0].clsid = {0x61, 0x1E, 0xC9, 0xB3, 0xFA, 0x60, 0xD1, 0x11,
                            0x8A, 0xD9, 0x08, 0x00, 0x36, 0x2F, 0xB3, 0x02};
  // The braced list is evaluated from left to right before storage() runs, so the part stream is
  // added first, then the notes, then their storage.
  const uint32_t zr_part =
      storage(u"ZR_PART", {stream(u"ZR_PART", part), stream(u"notes", "part notes")});
  const uint32_t images = storage(u"images", {stream(u"preview", pf::filler_text(700, 9))});
  img.set_children(0, {zr_part, images, stream(u"qafmetadata", "<meta/>")});
  // Comes after the last stream and entry have been added, and before the bytes are taken.
  img.layout();
  return img.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s directory\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  seed(dir, "table_le", file_of(Variant{}));
  // The values go by position: a text, the byte order of the part file, that of the object data, a
  // version, then flags for extended, old form and out of order.
  seed(dir, "table_be", file_of(Variant{"", pf::Order::big, omf::ByteOrder::big}));
  seed(dir, "table_mixed_v6", file_of(Variant{"", pf::Order::little, omf::ByteOrder::big, 6}));
  seed(dir, "table_v2", file_of(Variant{"", pf::Order::little, omf::ByteOrder::little, 2}));
  seed(dir, "table_extended",
       file_of(Variant{"", pf::Order::big, omf::ByteOrder::little, 7, true}));
  seed(dir, "table_out_of_order",
       file_of(Variant{"", pf::Order::little, omf::ByteOrder::little, 7, false, false, true}));
  seed(dir, "old_le", file_of(Variant{"", pf::Order::little, omf::ByteOrder::little, 7, false, true}));
  seed(dir, "old_be_extended",
       file_of(Variant{"", pf::Order::big, omf::ByteOrder::big, 6, true, true}));

  // These four differ only in what follows the digit 2: a blank and a letter, nothing, letters
  // without a blank, and letters with a blank at the end.
  seed(dir, "handle_2_X", with_handle("2 X"));
  seed(dir, "handle_2", with_handle("2"));
  seed(dir, "handle_2RMpart", with_handle("2RMpart"));
  seed(dir, "handle_2RMpart_blank", with_handle("2RMpart "));
  {
    // The object data comes ready made from om_with_old_handle, so the kernel partition is
    // replaced here as damaged() would do it.
    pf::PartFile p = file_with_om(om_with_old_handle());
    p.partitions[1] = pf::kernel_partition(10, 1, "B", pf::filler_text(kKernel), 6);
    seed(dir, "handle_1RMx_R", p.build());
  }

  seed(dir, "p_before_offsets", damaged([](omf::File& f) { f.files_offset = 20; }));
  // 0x20000000 entries of four bytes would take 2^31 bytes, one more than a signed 32-bit integer
  // holds.
  seed(dir, "a_huge", damaged([](omf::File& f) { f.n_objects = 0x20000000; }));
  seed(dir, "history_huge", damaged([](omf::File& f) { f.files[0].history_count = 400; }));
  seed(dir, "directory_length_negative",
       damaged([](omf::File& f) { f.files[0].handle_length = -1; }));
  // One below the largest signed 32-bit value, so adding 2 or more to this offset overflows that
  // type.
  seed(dir, "offset_near_limit", damaged([](omf::File& f) { f.offsets[1] = 0x7ffffffe; }));
  seed(dir, "om_length_past_end",
       container([](pf::PartFile& f) { f.partitions[0].length = 10000000; }));
  seed(dir, "om_length_short", container([](pf::PartFile& f) { f.partitions[0].length = 32; }));
  seed(dir, "overlap", container([](pf::PartFile& f) {
         f.partitions.push_back(pf::prefixed_partition(3, 9, om_with([](omf::File&) {})));
         f.partitions.back().entry_offset = 600;
       }));
  // next_block counts partitions from 0, so the value 2 in partitions[2] makes that block name
  // itself.
  seed(dir, "old_self_pointing", container([](pf::PartFile& f) {
         f.old_form = true;
         f.partitions[2].next_block = 2;
       }));
  seed(dir, "old_six_words", container([](pf::PartFile& f) {
         f.old_form = true;
         f.partitions[1].block_extra = {0};
       }));
  seed(dir, "old_two_word_block", container([](pf::PartFile& f) {
         f.old_form = true;
         f.partitions[1].block_words = 2;
         f.partitions[1].next_position = 0x00010000;
       }));

  // Wraps the same bytes as table_le; the next two wrap those of old_be_extended and handle_2_X.
  seed(dir, "compound_table", compound(file_of(Variant{}), true));
  seed(dir, "compound_old_be",
       compound(file_of(Variant{"", pf::Order::big, omf::ByteOrder::big, 6, true, true}), false));
  seed(dir, "compound_handle_2_X", compound(with_handle("2 X"), true));
  return 0;
}
