// Part-file images for tests, laid out byte by byte from the container format: the 540-byte
// header, the partition table or the old chained directory, kernel partitions (8-byte prefix,
// optionally zlib-compressed with a 12-byte trailer) and length-prefixed partitions. Every field
// has a default that makes a well-formed file and can be overridden with a raw value, so damaged
// and hostile files can be made too. Independent of the reader in kelp/pfedit: the offsets here
// are this file's own.
#ifndef TESTKIT_PARTFILE_PARTFILE_H
#define TESTKIT_PARTFILE_PARTFILE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit::partfile {

enum class Order { little, big };

// One partition: its bytes and its place in the table or in the old directory.
struct Partition {
  int32_t id = 0;
  int32_t type = 1;
  bool kernel = false;  // 8-byte prefix form; otherwise a big-endian length word

  // Kernel form: prefix words (file order), header text, data, and a trailer when compressed.
  std::string header_text;
  std::string data;                        // the uncompressed data
  std::optional<int> level;                // zlib level 0..9: compressed (bit 31 set); none: stored
  std::optional<uint32_t> h;               // bits 0-30 of word 0 (header_text.size() by default)
  std::optional<uint32_t> word0;           // the whole first word, raw (wins over h and the bit)
  std::optional<uint32_t> d;               // second word (the stored data length by default)
  std::optional<uint32_t> trailer_length;  // trailer bytes 4-7 (data.size() by default)

  // Length-prefixed form.
  std::string body;               // bytes after the length word
  std::optional<int32_t> length;  // the length word (body.size() by default)

  // Table form: the entry's offset (where the bytes are by default) and reserved word.
  std::optional<int32_t> entry_offset;
  int32_t reserved = 0;

  // Old form: the directory block in front of this partition (unused for the first one).
  std::optional<int16_t> block_count;  // count word (number of words written by default)
  int block_words = 5;                 // how many of w0..w4 are written, 0..5
  std::vector<int16_t> block_extra;    // words written after w4
  int16_t w3 = 1;
  int16_t w4 = 0;
  std::optional<size_t> next_block;       // next position = the block of partition next_block
  std::optional<uint32_t> next_position;  // next position, raw (wins over next_block)
};

// A kernel partition (prefix form) of the given type; compressed when level is set.
Partition kernel_partition(int32_t type, int32_t id, std::string header_text, std::string data,
                           std::optional<int> level = std::nullopt);

// A length-prefixed partition holding body.
Partition prefixed_partition(int32_t type, int32_t id, std::string body);

// The start of an object-manager file: "OM", the format byte, the order byte (0 big-endian,
// otherwise little-endian), three filler bytes and the 32-bit version in that order, padded with
// 'x' to total bytes (when total is larger).
std::string om_start(uint8_t format = 1, uint8_t order = 0, int32_t version = 3, size_t total = 48);

// Where build() put things.
struct Layout {
  std::vector<uint32_t> offsets;  // per partition, where its bytes begin
  std::vector<uint32_t> blocks;   // old form: per partition, its directory block (0 for the first)
  uint32_t table_end = 0;         // first byte after the table or the units block
};

struct PartFile {
  Order order = Order::little;

  // Header; words in file order unless said otherwise.
  int16_t word_count = 269;
  std::string magic = "ZRII  ";  // the six bytes at 2 (cut or padded with NULs to six)
  int16_t release = 44;
  std::optional<uint32_t> first_directory;  // words 16 (high) and 18 (low); old form computes it
  int16_t hints = 0;
  std::optional<int16_t> machine;  // 79 for little-endian, 65 for big-endian by default
  int16_t status = 0;
  std::string description;  // up to 132 bytes, unterminated
  std::optional<int16_t> description_length;
  std::string customer_area;  // up to 132 bytes, unterminated
  std::optional<int16_t> customer_length;
  int16_t save_day = 0;
  int16_t save_time = 0;
  std::string uid;               // up to 104 bytes as given, NULs after
  std::optional<int16_t> units;  // 1 with a table, 0 in the old form by default
  int16_t codeset = 0;
  std::array<uint8_t, 6> extra_words{};  // bytes 412-417, the same in either order
  int16_t flags = 0;

  // Table form.
  bool old_form = false;
  int32_t index_format = 1;
  std::optional<int32_t> n_partitions;  // entries written by default
  int32_t table_reserved = 0;
  std::vector<std::array<int32_t, 4>> extra_entries;  // id, type, offset, reserved after the rest
  std::vector<size_t> placement;  // order of the partitions' bytes (table order when empty)

  // Old form: the block after the header.
  std::vector<int16_t> units_block = {1};
  std::optional<int16_t> units_block_count;

  std::vector<Partition> partitions;

  // Raw bytes laid over the finished image (extending it when needed), in order.
  std::vector<std::pair<size_t, std::string>> patches;

  // The image; layout (when given) receives the positions.
  std::string build(Layout* layout = nullptr) const;
};

// A text of n bytes that does not repeat quickly, as kernel data would not.
std::string filler_text(size_t n, unsigned seed = 1);

// Writes bytes to path; throws std::runtime_error on failure.
void write_file(const std::string& path, const std::string& bytes);

// Writes bytes as stream `name` in storage `name` of a new compound file at path through Debian's
// `gsf createole` (package libgsf-bin). Extra (storage path, bytes) pairs add further streams
// beside it, such as "images/preview". Throws std::runtime_error (naming the package when the
// tool is missing).
void write_compound_gsf(const std::string& path, const std::string& bytes,
                        const std::string& name = "ZR_PART",
                        const std::vector<std::pair<std::string, std::string>>& extra = {});

// Streams at the (storage path, bytes) pairs given, such as "ts/1", in a new compound file at path
// made by `gsf createole` from a directory tree; top-level storages in order of first mention.
// Throws as write_compound_gsf.
void write_compound_tree_gsf(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& streams);

// Their twins written through this library's own file layer are write_compound_cfi and
// write_compound_tree_cfi, in testkit/partfile/compound_cfi.h.

// A compound file as Debian's python3-olefile reads it: "clsid {root class}" and then one line
// per element in name order, "S path" for a storage and "F path size md5" for a stream. Throws
// std::runtime_error naming the package when the interpreter or the module is missing, or with
// olefile's words when it refuses the file.
std::string ole_listing(const std::string& path);
// The listings of several files, read by one interpreter.
std::vector<std::string> ole_listings(const std::vector<std::string>& paths);

// Bytes of a hex fixture: pairs of hex digits separated by blanks, "HH*N" for N copies of HH,
// '#' to the end of the line a comment. Throws std::runtime_error on a bad token.
std::string read_hex(const std::string& path);

}  // namespace testkit::partfile

#endif
