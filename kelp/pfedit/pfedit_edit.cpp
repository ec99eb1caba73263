// The edit-copy of part files: a part file copied byte for byte into a new one while the part
// itself and the parts it references are renamed and their recorded directories rewritten; the
// same walk without an output lists the parts a file references.
//
// Only the start of each object-manager partition is parsed: its own name, the offsets that
// follow it and the table of references to other files. Every other byte goes through in
// pieces of PFEDIT_BUFFER_SIZE. Whatever moves is corrected by writing over the few bytes that
// hold it: the partition length, the reference-table offset, the last body word, the object
// offsets, the partition table or the old directory chain.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/pfedit/pfedit_private.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

const char kBadStart[] = "OM partition does not start correctly";

// A transient block freed when it goes out of scope, so that a raised error leaks nothing.
struct Block {
  char* p = nullptr;
  Block() = default;
  explicit Block(char* q) : p(q) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { SM_free(p); }
  void reset(char* q) {
    SM_free(p);
    p = q;
  }
};

// A text of n bytes as a terminated transient block.
char* text_copy(const char* s, int64_t n) {
  auto* t = static_cast<char*>(SM_alloc(static_cast<size_t>(n) + 1));
  if (n > 0) memcpy(t, s, static_cast<size_t>(n));
  t[n] = '\0';
  return t;
}

char* copy_or_null(const char* s) {
  return s == nullptr ? nullptr : text_copy(s, static_cast<int64_t>(strlen(s)));
}

// Case changes touch ASCII letters only; stored texts may hold any byte, NULs included.
void ascii_lower(char* s, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
}

void ascii_upper(char* s, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
}

// The pair whose old name matches key, the first of several; null when none does.
const PFEDIT_name_pair_s* find_pair(const PFEDIT_name_pair_list_s& list, const char* key) {
  if (list.pairs == nullptr) return nullptr;
  for (int i = 0; i < list.count; ++i)
    if (STR_compare_leaf_i(list.pairs[i].old_name, key) == 0) return &list.pairs[i];
  return nullptr;
}

const char* value_for(const PFEDIT_name_pair_list_s& list, const char* key) {
  const PFEDIT_name_pair_s* p = find_pair(list, key);
  return p == nullptr ? nullptr : p->new_name;
}

bool is_om_type_in_table(int type) {
  return !(type == 2 || type == 5 || type == 10 || type == 12 || type == 13 || type == 14);
}

bool is_om_type_in_directory(int type) { return type == 1 || type == 3 || type == 4 || type == 6; }

[[noreturn]] void bad_directory() { PFEDIT__raise_corrupt(ERROR_line, "bad directory header"); }

// One run of the edit-copy over an open stream, with or without an output.
class Edit {
 public:
  Edit(PFEDIT_stream_s* stream, const PFEDIT_options_s& options, PFEDIT_part_dir_list_s* list)
      : s_(stream), o_(options), list_(list), out_(stream->outchan != -1) {}

  int run() {
    PFEDIT__read_header(s_);
    if (s_->has_partition_table)
      edit_table_form();
    else
      edit_old_form();
    copy_to(PFEDIT__part_size(s_));
    return changes_;
  }

 private:
  PFEDIT_stream_s* s_;
  const PFEDIT_options_s& o_;
  PFEDIT_part_dir_list_s* list_;
  bool out_;
  int64_t in_ = 0;  // the next input byte to copy
  int64_t shift_ = 0;
  int changes_ = 0;
  char buffer_[PFEDIT_BUFFER_SIZE];

  // Data order of the object-manager partition being rewritten, and its end.
  bool big_ = false;
  int64_t end_ = 0;

  // ---- input and output ----

  void read(int n, void* into) {
    PFEDIT__read_at(s_, in_, n, into);
    in_ += n;
  }

  void write(int n, const void* from) {
    if (out_) PFEDIT__write(s_, n, from);
  }

  // Copies the input through to target; a target behind the input copies nothing.
  void copy_to(int64_t target) {
    while (in_ < target) {
      const int n = static_cast<int>(std::min<int64_t>(target - in_, sizeof buffer_));
      read(n, buffer_);
      write(n, buffer_);
    }
  }

  int64_t out_at() const { return s_->out_position; }

  // ---- the object-manager partition being rewritten ----

  // Refuses what would run past the partition.
  void need(int64_t n) {
    if (n < 0 || in_ + n > end_) PFEDIT__raise_corrupt(ERROR_line, kBadStart);
  }

  uint32_t data_u32(const unsigned char* p) const {
    return big_ ? PFEDIT__big_u32(p)
                : static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }

  void put_data_u32(uint32_t v, unsigned char* p) const {
    for (int i = 0; i < 4; ++i) p[big_ ? 3 - i : i] = static_cast<unsigned char>(v >> (8 * i));
  }

  int32_t get32() {
    need(4);
    unsigned char raw[4];
    read(4, raw);
    return static_cast<int32_t>(data_u32(raw));
  }

  int32_t pass32() {
    need(4);
    unsigned char raw[4];
    read(4, raw);
    write(4, raw);
    return static_cast<int32_t>(data_u32(raw));
  }

  void put32(int64_t v) {
    unsigned char raw[4];
    put_data_u32(static_cast<uint32_t>(v), raw);
    write(4, raw);
  }

  // A signed 16-bit text length and its text, copied.
  void pass_text16() {
    need(2);
    unsigned char raw[2];
    read(2, raw);
    write(2, raw);
    const int16_t n = static_cast<int16_t>(big_ ? raw[0] << 8 | raw[1] : raw[1] << 8 | raw[0]);
    if (n < 0) PFEDIT__raise_corrupt(ERROR_line, kBadStart);
    pass(n);
  }

  void pass(int64_t n) {
    need(n);
    copy_to(in_ + n);
  }

  // The start that schema and extended entries share, copied: a kind byte, a text and 4 bytes.
  // Gives the kind.
  unsigned char pass_entry_start() {
    need(1);
    unsigned char kind;
    read(1, &kind);
    write(1, &kind);
    pass_text16();
    pass(4);
    return kind;
  }

  // A text with a 32-bit length, read but not copied; its length in *n.
  char* get_text32(int32_t* n) {
    *n = get32();
    need(*n);
    auto* t = static_cast<char*>(SM_alloc(static_cast<size_t>(*n) + 1));
    try {
      if (*n > 0) read(*n, t);
    } catch (...) {
      SM_free(t);
      throw;
    }
    t[*n] = '\0';
    return t;
  }

  // A field that no longer holds what was added to it.
  static int64_t fits(int64_t v, const char* what) {
    if (v < INT32_MIN || v > INT32_MAX)
      PFEDIT__raise_corrupt(ERROR_line, "%s %lld does not fit in its field", what,
                            static_cast<long long>(v));
    return v;
  }

  // The name a renamed part takes: the new name, without its revision when asked.
  char* new_name_of(const char* value) {
    if (o_.strip_revisions) return OM_ask_stripped_leaf_and_revision(value, nullptr);
    return copy_or_null(value);
  }

  // The name stored for old (n bytes): its new name when the pair found for it has one (a
  // change), else the old bytes in the case the options ask. Its length in *length.
  char* renamed(const char* value, const char* old, int64_t n, int64_t* length) {
    if (value != nullptr) {
      ++changes_;
      char* name = new_name_of(value);
      *length = static_cast<int64_t>(strlen(name));
      return name;
    }
    char* name = text_copy(old, n);
    if (o_.lower_case_names) ascii_lower(name, n);
    if (o_.upper_case_names) ascii_upper(name, n);
    *length = n;
    return name;
  }

  // Rewrites the object-manager partition at start, which must end by limit; the input and the
  // output stand at its start. Gives the change in its length.
  int64_t rewrite_partition(int64_t start, int64_t limit) {
    end_ = limit;
    need(4);
    const int64_t out_start = out_at();
    unsigned char raw[4];
    read(4, raw);
    write(4, raw);
    const uint32_t length = PFEDIT__big_u32(raw);
    if (length <= 32) {
      ERROR_lprintf("Ignoring bad partition which can't possibly contain valid OM data\n");
      return 0;
    }
    const int64_t base = start + 4;  // the partition's own offsets count from here
    end_ = base + length;
    if (end_ > limit) PFEDIT__raise_corrupt(ERROR_line, kBadStart);

    unsigned char prefix[7];
    need(7);
    read(7, prefix);
    write(7, prefix);
    if (prefix[0] != 'O' || prefix[1] != 'M') PFEDIT__raise_corrupt(ERROR_line, kBadStart);
    if (prefix[2] != 1) PFEDIT__raise_corrupt(ERROR_line, "unknown OM header format %d", prefix[2]);
    big_ = prefix[3] == 0;
    const int32_t version = pass32();
    if (version < 2 || version > 7)
      PFEDIT__raise_corrupt(ERROR_line, "unrecognised magic number %d in partition", version);
    const int32_t flags = pass32();
    pass32();
    const int32_t block = pass32();
    pass(block);

    // The part's own name.
    int32_t old_length = 0;
    Block own(get_text32(&old_length));
    int64_t new_length = 0;
    Block name(renamed(value_for(o_.name_pairs, own.p), own.p, old_length, &new_length));
    put32(fits(new_length, "name length"));
    write(static_cast<int>(new_length), name.p);
    const int64_t d_name = new_length - old_length;
    int64_t d = d_name;

    int32_t counts[6];
    for (int32_t& c : counts) c = pass32();
    const int32_t a = counts[0], b = counts[3], c = counts[5];
    if (a < 0 || b < 0 || c < 0) PFEDIT__raise_corrupt(ERROR_line, kBadStart);
    const int32_t p = get32();
    put32(fits(static_cast<int64_t>(p) + d_name, "reference table offset"));
    const int64_t q_at = out_at();
    const int32_t q = pass32();

    if (version >= 7) pass(2 * static_cast<int64_t>(b));
    for (int32_t i = 0; i < b; ++i) {
      const unsigned char kind = pass_entry_start();
      pass_text16();
      if (kind == 6) pass(4);
    }
    if (flags & 0x100) {
      pass(7);
      const int32_t m = pass32();
      if (m < 0) PFEDIT__raise_corrupt(ERROR_line, kBadStart);
      for (int32_t i = 0; i < m; ++i) {
        const unsigned char kind = pass_entry_start();
        pass_text16();
        pass_text16();
        if (kind == 7) pass(4);
      }
    }
    pass(4 * static_cast<int64_t>(b));

    // The object offsets, all moved by the change of the name before them.
    need(4 * static_cast<int64_t>(a));
    for (int64_t left = a; left > 0;) {
      const int n = static_cast<int>(std::min<int64_t>(left, sizeof buffer_ / 4));
      unsigned char* raw_offsets = reinterpret_cast<unsigned char*>(buffer_);
      read(4 * n, raw_offsets);
      for (int i = 0; i < n; ++i) {
        const int64_t v = static_cast<int32_t>(data_u32(raw_offsets + 4 * i)) + d_name;
        put_data_u32(static_cast<uint32_t>(fits(v, "object offset")), raw_offsets + 4 * i);
      }
      write(4 * n, raw_offsets);
      left -= n;
    }
    if (p < in_ - base || base + p > end_) PFEDIT__raise_corrupt(ERROR_line, kBadStart);
    copy_to(base + p);

    for (int32_t i = 0; i < c; ++i) d += rewrite_reference();

    if (d != 0) {
      const int64_t new_partition_length = static_cast<int64_t>(length) + d;
      if (new_partition_length < 0 || new_partition_length > INT32_MAX)
        PFEDIT__raise_corrupt(ERROR_line, "partition length %lld does not fit in its field",
                              static_cast<long long>(new_partition_length));
      if (out_) {
        unsigned char be[4];
        for (int i = 0; i < 4; ++i)
          be[i] = static_cast<unsigned char>(static_cast<uint32_t>(new_partition_length) >> (24 - 8 * i));
        PFEDIT__write_at(s_, out_start, 4, be);
        unsigned char q_bytes[4];
        put_data_u32(static_cast<uint32_t>(fits(static_cast<int64_t>(q) + d, "body offset")), q_bytes);
        PFEDIT__write_at(s_, q_at, 4, q_bytes);
      } else {
        fits(static_cast<int64_t>(q) + d, "body offset");
      }
    }
    return d;
  }

  // Rewrites one entry of the reference table; gives its change in length.
  int64_t rewrite_reference() {
    int32_t handle_length = 0;
    Block handle(get_text32(&handle_length));
    const char* h = handle.p;
    if (handle_length < 3 || h[0] != '2')
      PFEDIT__raise_corrupt(ERROR_line, "handle format too old or corrupt in `%s'", h);
    int32_t blank = -1;
    for (int32_t i = handle_length - 1; i >= 0; --i)
      if (h[i] == ' ') {
        blank = i;
        break;
      }
    // The name runs from the fourth character to the last blank, the kind follows it.
    if (blank < 3 || blank == handle_length - 1)
      PFEDIT__raise_corrupt(ERROR_line, "no space found or space at end handle `%s'", h);
    int32_t directory_length = 0;
    Block directory(get_text32(&directory_length));

    const int64_t name_length = blank - 3;
    Block name(text_copy(h + 3, name_length));
    const char kind = h[blank + 1];
    Block from_spec;
    if (o_.name_from_spec != nullptr && directory.p[0] != '\0')
      from_spec.reset(o_.name_from_spec(directory.p));
    const char* key = from_spec.p != nullptr ? from_spec.p : name.p;
    const bool key_is_name = strcmp(key, name.p) == 0;

    const char* value = value_for(o_.name_pairs, key);
    if (value == nullptr && !key_is_name) value = value_for(o_.name_pairs, name.p);
    int64_t new_name_length = 0;
    Block new_name(renamed(value, name.p, name_length, &new_name_length));
    const int64_t new_handle_length = handle_length - name_length + new_name_length;
    put32(fits(new_handle_length, "handle length"));
    write(3, h);
    write(static_cast<int>(new_name_length), new_name.p);
    write(handle_length - blank, h + blank);
    int64_t d = new_name_length - name_length;
    if (STR_compare_leaf_i(new_name.p, name.p) != 0) ++changes_;

    if (list_ != nullptr) record_part(name.p, directory.p);

    Block new_directory;
    bool replaced = false;
    if (o_.clear_directories) {
      replaced = directory_length > 0;
    } else if (kind == 'R' || kind == 'O') {
      const char* dir = value_for(o_.part_directories, key);
      if (dir == nullptr && !key_is_name) dir = value_for(o_.part_directories, name.p);
      if (dir == nullptr && directory_length > 0) dir = value_for(o_.directory_pairs, directory.p);
      if (dir != nullptr) {
        new_directory.reset(copy_or_null(dir));
        replaced = true;
      } else if (o_.lower_case_directories) {
        ascii_lower(directory.p, directory_length);
      }
    } else if ((kind == 'C' || kind == 'E') && OM_ask_multiple_revisions_supported()) {
      replaced = directory_length > 0;
    }
    if (replaced) ++changes_;
    // Without a new text a replacement empties the directory; the stored text may hold NULs,
    // which go through as they are when it is kept.
    const char* dir_text = replaced ? (new_directory.p != nullptr ? new_directory.p : "") : directory.p;
    const int64_t new_directory_length =
        replaced ? static_cast<int64_t>(strlen(dir_text)) : directory_length;
    put32(fits(new_directory_length, "directory length"));
    write(static_cast<int>(new_directory_length), dir_text);
    d += new_directory_length - directory_length;

    const int32_t k = pass32();
    if (k < 0) PFEDIT__raise_corrupt(ERROR_line, kBadStart);
    pass(8 * static_cast<int64_t>(k));
    return d;
  }

  // Lists a referenced part once, with the first non-empty directory recorded for it.
  void record_part(const char* name, const char* directory) {
    for (int i = 0; i < list_->count; ++i) {
      PFEDIT_part_dir_s& e = list_->parts[i];
      if (STR_compare_leaf_i(e.part, name) != 0) continue;
      if (directory[0] == '\0') return;
      if (e.directory == nullptr || e.directory[0] == '\0') {
        char* copy = copy_or_null(directory);
        SM_free(e.directory);
        e.directory = copy;
      } else if (strcmp(e.directory, directory) != 0) {
        ERROR_lprintf("part %s seems to be in directory %s and %s\n", name, e.directory, directory);
      }
      return;
    }
    PFEDIT_add_part_dir(list_, name, directory);
  }

  // ---- the two outer forms ----

  // Partitions are rewritten in the order of their offsets, whatever the table's order, so that
  // each is read from its own bytes; the table is written back in its own order.
  void edit_table_form() {
    PFEDIT__read_partition_table(s_);
    const int n = s_->n_partitions;
    PFEDIT_partition_s* parts = s_->partitions;
    const int64_t size = PFEDIT__part_size(s_);
    in_ = PFEDIT_HEADER_SIZE + 12 + 16 * static_cast<int64_t>(n);
    const size_t room = static_cast<size_t>(n > 0 ? n : 1);
    auto* order = static_cast<int*>(SM_alloc(room * sizeof(int)));
    // Where each rewritten partition began in the input and the shift after it, in input
    // order, so that an entry lying within bytes already copied gets the shift of its place.
    auto* starts = static_cast<int64_t*>(SM_alloc(room * sizeof(int64_t)));
    auto* shifts = static_cast<int64_t*>(SM_alloc(room * sizeof(int64_t)));
    int rewritten = 0;
    try {
      for (int i = 0; i < n; ++i) order[i] = i;
      std::sort(order, order + n, [parts](int x, int y) {
        return parts[x].offset != parts[y].offset ? parts[x].offset < parts[y].offset : x < y;
      });
      bool moved = false;
      for (int k = 0; k < n; ++k) {
        PFEDIT_partition_s& p = parts[order[k]];
        const bool om = is_om_type_in_table(p.type);
        if (om && p.offset < in_)
          PFEDIT__raise_corrupt(ERROR_line, "partition %d at %d overlaps the data before it",
                                order[k], p.offset);
        copy_to(std::min<int64_t>(p.offset, size));
        // The shift of the rewrites that began before this offset.
        const int64_t* past = std::lower_bound(starts, starts + rewritten, int64_t{p.offset});
        const int64_t shift = past == starts ? 0 : shifts[past - starts - 1];
        p.new_offset = static_cast<int32_t>(fits(p.offset + shift, "partition offset"));
        if (p.new_offset != p.offset) moved = true;
        if (!om) continue;
        const int64_t d = rewrite_partition(p.offset, size);
        if (d != 0) {
          shift_ += d;
          starts[rewritten] = p.offset;
          shifts[rewritten] = shift_;
          ++rewritten;
        }
      }
      // Later partitions move when any before them changed length, even when the changes add up
      // to nothing at the end.
      if (moved && out_ && n > 0) {
        auto* table = static_cast<unsigned char*>(SM_alloc(16 * room));
        for (int i = 0; i < n; ++i) {
          const uint32_t words[4] = {static_cast<uint32_t>(parts[i].id),
                                     static_cast<uint32_t>(parts[i].type),
                                     static_cast<uint32_t>(parts[i].new_offset),
                                     static_cast<uint32_t>(parts[i].reserved)};
          for (int w = 0; w < 4; ++w) {
            uint32_t v = words[w];
            memcpy(table + 16 * i + 4 * w, &v, 4);
            v = PFEDIT__file_u32(s_, table + 16 * i + 4 * w);
            memcpy(table + 16 * i + 4 * w, &v, 4);
          }
        }
        try {
          PFEDIT__write_at(s_, s_->table_position, 16 * n, table);
        } catch (...) {
          SM_free(table);
          throw;
        }
        SM_free(table);
      }
    } catch (...) {
      SM_free(order);
      SM_free(starts);
      SM_free(shifts);
      throw;
    }
    SM_free(order);
    SM_free(starts);
    SM_free(shifts);
  }

  uint32_t file_u16_at(const unsigned char* p) const { return PFEDIT__file_u16(s_, p); }

  // Writes a directory pointer that moved with the shift, as high and low halves in file order;
  // a block of two words holds the high half only, and its low half reads as 0. Checked with or
  // without an output, so that a count fails where a copy would.
  void write_pointer(int64_t at, int64_t position, int halves_held) {
    if (position > UINT32_MAX || (halves_held < 2 && (position & 0xFFFF) != 0)) bad_directory();
    if (!out_) return;
    const uint16_t halves[2] = {static_cast<uint16_t>(position >> 16),
                                static_cast<uint16_t>(position & 0xFFFF)};
    unsigned char raw[4];
    for (int i = 0; i < 2; ++i) {
      uint16_t v = halves[i];
      memcpy(raw + 2 * i, &v, 2);
      v = static_cast<uint16_t>(file_u16_at(raw + 2 * i));
      memcpy(raw + 2 * i, &v, 2);
    }
    PFEDIT__write_at(s_, at, 2 * halves_held, raw);
  }

  // Old files chain their partitions through directory blocks, each strictly after the one
  // before and inside the part, so the walk always ends.
  void edit_old_form() {
    const int64_t size = PFEDIT__part_size(s_);
    in_ = PFEDIT_HEADER_SIZE;
    unsigned char raw[10];
    if (!PFEDIT__inside(s_, in_, 2)) bad_directory();
    PFEDIT__read_at(s_, in_, 2, raw);
    const int count = static_cast<int16_t>(file_u16_at(raw));
    if (count < 0) bad_directory();
    const int64_t units_end = in_ + 2 + 2 * static_cast<int64_t>(count);
    if (!PFEDIT__inside(s_, in_, units_end - in_)) bad_directory();
    copy_to(units_end);

    int64_t next = static_cast<int64_t>(file_u16_at(s_->header + PFEDIT__OFF_FIRST_DIR_HIGH)) << 16 |
                   file_u16_at(s_->header + PFEDIT__OFF_FIRST_DIR_LOW);
    int64_t pointer_at = PFEDIT__OFF_FIRST_DIR_HIGH;
    int pointer_halves = 2;
    int type = PART_PARTITION_PART_DATA;
    int64_t start = units_end;
    for (;;) {
      if (next != 0 && (next < start || !PFEDIT__inside(s_, next, 2))) bad_directory();
      const int64_t region_end = next != 0 ? next : size;
      if (is_om_type_in_directory(type)) {
        const int64_t d = rewrite_partition(start, region_end);
        shift_ += d;
      }
      copy_to(region_end);
      if (next == 0) break;
      if (shift_ != 0) write_pointer(pointer_at, next + shift_, pointer_halves);

      // The block: a count of at most five words, then the words.
      const int64_t block_out = out_at();
      PFEDIT__read_at(s_, next, 2, raw);
      const int n = static_cast<int16_t>(file_u16_at(raw));
      if (n < 0 || n > 5 || !PFEDIT__inside(s_, next, 2 + 2 * static_cast<int64_t>(n)))
        bad_directory();
      copy_to(next + 2 + 2 * n);
      if (n > 0) PFEDIT__read_at(s_, next + 2, 2 * n, raw);
      int16_t w[5] = {0, 0, 0, 0, 0};
      for (int i = 0; i < n; ++i) w[i] = static_cast<int16_t>(file_u16_at(raw + 2 * i));
      type = w[0];
      start = next + 2 + 2 * n;
      pointer_at = block_out + 4;
      pointer_halves = n >= 3 ? 2 : n - 1;
      next = static_cast<int64_t>(static_cast<uint16_t>(w[1])) << 16 | static_cast<uint16_t>(w[2]);
    }
  }
};

// Appends transient copies of a and b to a list of pairs, growing its array by one.
template <class Entry>
void append_copies(int* count, Entry** array, char* Entry::*first, char* Entry::*second,
                   const char* a, const char* b) {
  const size_t n = static_cast<size_t>(*count) + 1;
  Block a_copy(copy_or_null(a));
  Block b_copy(copy_or_null(b));
  *array = static_cast<Entry*>(SM_realloc(*array, n * sizeof(Entry)));
  (*array)[n - 1].*first = a_copy.p;
  (*array)[n - 1].*second = b_copy.p;
  a_copy.p = b_copy.p = nullptr;
  *count = static_cast<int>(n);
}

PFEDIT_options_s cleared_options() {
  PFEDIT_options_s o;
  PFEDIT_init_options(&o);
  return o;
}

// Opens the output of an edit as the input's outer form: a compound output beside a compound
// input, a plain one otherwise.
void open_output(PFEDIT_stream_s* stream, const char* new_file, bool own_input) {
  const bool compound = stream->in_storage != nullptr;
  PFEDIT__trace("open_part_file '%s' %d %d", new_file, CFI_MODE_WRITE, compound ? 1 : 0);
  if (compound) {
    // Over its own input the old file is this part's: the close writes its folders as a save
    // does, with the transacted changes applied to them.
    stream->out_storage = own_input ? PFEDIT_open_storage_file(new_file, 2, CFI_MODE_WRITE)
                                    : PFEDIT__open_storage_without_old_folders(new_file, 2);
    stream->outchan = PFEDIT_ask_storage_file_id(stream->out_storage);
  } else {
    int chan = -1;
    const int status = CFI_open_file(new_file, CFI_MODE_WRITE, 2, 1, &chan);
    if (status != 0) PFEDIT__raise_cfi(ERROR_line, status, "can not open %s", new_file);
    stream->outchan = chan;
  }
  stream->out_position = 0;
}

// Whether two names are one file.
bool same_file(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Closes input and output. The input closes first, so that an edit over its own input replaces
// it at the output's close; a failed close, commit or replace fails the edit. A compound
// output's temporary file is kept by a failed replace as the only copy of a new version, which
// for an edit it is not: the input still holds it, so the temporary file goes.
void close_edit(PFEDIT_stream_s* stream) {
  PFEDIT_storage_s* out = stream->out_storage;
  Block temporary(out != nullptr && out->write_file != nullptr ? copy_or_null(out->file_name)
                                                                : nullptr);
  try {
    PFEDIT_close_stream(stream);
  } catch (...) {
    if (temporary.p != nullptr) unlink(temporary.p);
    throw;
  }
}

int process_part_file(const PFEDIT_options_s& options, PFEDIT_part_dir_list_s* list,
                      const char* file, const char* new_file) {
  PFEDIT__trace("process_part_file '%s'", file != nullptr ? file : "");
  PFEDIT_stream_s* stream = PFEDIT_open_part(file);
  int changes = 0;
  const bool own_input = new_file != nullptr && same_file(file, new_file);
  try {
    if (new_file != nullptr) open_output(stream, new_file, own_input);
    Edit edit(stream, options, list);
    changes = edit.run();
    PFEDIT__trace("filename '%s' new_filename '%s' ss_file %d", file,
                  new_file != nullptr ? new_file : "(null)", stream->in_storage != nullptr ? 1 : 0);
    // The input's folders go with the copy, beside the part written above. Over its own input
    // they are left to the close's commit of the part's transacted data: copied here, a folder
    // deleted in the transaction would stay in the file, and the transaction be released as if
    // saved.
    if (stream->out_storage != nullptr && own_input)
      PFEDIT__copy_part_storages(stream->in_storage, stream->out_storage);
    else if (stream->out_storage != nullptr)
      PFEDIT_copy_remaining_storages(stream->in_storage, stream->out_storage);
  } catch (...) {
    PFEDIT__abandon_stream(stream);
    throw;
  }
  close_edit(stream);
  return changes;
}

}  // namespace

extern "C" {

void PFEDIT_init_options(PFEDIT_options_s* options) {
  memset(options, 0, sizeof *options);
  options->strip_revisions = OM_ask_multiple_revisions_supported();
}

void PFEDIT_add_name_pair(PFEDIT_name_pair_list_s* list, const char* old_name,
                          const char* new_name) {
  append_copies(&list->count, &list->pairs, &PFEDIT_name_pair_s::old_name,
                &PFEDIT_name_pair_s::new_name, old_name, new_name);
}

void PFEDIT_add_part_dir(PFEDIT_part_dir_list_s* list, const char* part, const char* directory) {
  append_copies(&list->count, &list->parts, &PFEDIT_part_dir_s::part,
                &PFEDIT_part_dir_s::directory, part, directory);
}

int PFEDIT_edit_part_file(const PFEDIT_options_s* options, const char* file,
                          const char* new_file) {
  PFEDIT__trace("PFEDIT_edit_part_file '%s' '%s'", file != nullptr ? file : "",
                new_file != nullptr ? new_file : "");
  if (options == nullptr) return process_part_file(cleared_options(), nullptr, file, new_file);
  return process_part_file(*options, nullptr, file, new_file);
}

void PFEDIT_ask_referenced_parts(const char* file, PFEDIT_part_dir_list_s* list) {
  PFEDIT__trace("PFEDIT_ask_referenced_parts '%s'", file != nullptr ? file : "");
  process_part_file(cleared_options(), list, file, nullptr);
}

}  // extern "C"
