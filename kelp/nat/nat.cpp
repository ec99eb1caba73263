/*
 * Reads translation files, made of a header, an index of source and translation offsets, and an
 * area of NUL-terminated text those offsets point into. A caller opens a channel, reads the
 * header, then the index, then the text, handing each result to the next reader. The readers
 * return 0 or a negative status, and they hold the header's block numbers and sizes against the
 * real file size before relying on them. Index and text come back in persistent memory that passes
 * to the caller.
 */
#include "kelp/nat/nat.h"

#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kInvalidFileFormat = -38;
constexpr int kUnexpectedEof = -157;
constexpr int kFileSizeCode = 6;  // fm1440
constexpr int kBlocksPerPiece = NAT_PIECE_SIZE / NAT_BLOCK_SIZE;

// Byte i of the big-endian order lands at bit 8 * (3 - i), and little-endian input is picked from
// the other end. The bytes 01 02 00 00 give 513 when little-endian and 0x01020000 when big-endian.
int32_t get32(const unsigned char* p, bool big_endian) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= uint32_t(p[big_endian ? i : 3 - i]) << (8 * (3 - i));
  return int32_t(u);
}

int16_t get16(const unsigned char* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }

// Block numbers are unsigned 16-bit values kept in a signed type. Without the cast through
// uint16_t, block 40000, stored as -25536, would give a wrong offset.
uint32_t block_offset(int16_t block) { return uint32_t(uint16_t(block)) * NAT_BLOCK_SIZE; }

/* Reads n bytes from the given block on in pieces of 63 blocks. */
int read_blocks(int channel, int16_t block, int32_t n, unsigned char* buffer) {
  int status = 0;
  int record = uint16_t(block);
  for (int32_t done = 0; done < n; done += NAT_PIECE_SIZE, record += kBlocksPerPiece) {
    const int piece = n - done < NAT_PIECE_SIZE ? n - done : NAT_PIECE_SIZE;
    fm1120(&channel, &record, &piece, buffer + done, &status);
    if (status < 0) return status;
    // A status that is not negative is the number of bytes read, so a smaller one than asked for
    // means the file ended early.
    if (status < piece) return kUnexpectedEof;
  }
  return 0;
}

/* The file's size in bytes, or a negative status. */
int64_t file_size(int channel) {
  int size = 0, status = 0;
  fm1440(&channel, &kFileSizeCode, &size, &status);
  if (status < 0) return status;
  // Going through uint32_t keeps a size of 2 GiB or more from looking like a negative status.
  return int64_t(uint32_t(size));
}

/* A part of the file named by its block and size lies wholly inside the file. */
bool inside(int64_t size_of_file, int16_t block, int32_t size) {
  // The sum is made in 64 bits, so a large block number and size cannot wrap around and appear to
  // fit.
  return size >= 0 && int64_t(block_offset(block)) + size <= size_of_file;
}

/* The checks every reader makes before it allocates or uses what the header names. */
int check_header(int channel, const NAT_file_header_s* header) {
  const int64_t size = file_size(channel);
  if (size < 0) return int(size);
  // An index entry takes 8 bytes, two 4-byte offsets. The product is 64-bit so that a huge entry
  // count cannot overflow and pass.
  if (header->entries < 0 || int64_t(header->entries) * 8 > header->index_size ||
      !inside(size, header->index_block, header->index_size) ||
      !inside(size, header->text_block, header->text_size))
    return kInvalidFileFormat;
  return 0;
}

/* Runs f under the conversion source -> target, restoring the one before. */
template <class F>
void converted(const MACH_representation_s* pair, F f) {
  MACH_representation_s saved_source, saved_target;
  MACH_get_conversion(&saved_source, &saved_target);
  // If the conversion cannot be set, f is not run and the characters stay as they were.
  if (MACH_set_conversion(&pair[0], &pair[1])) f();
  MACH_set_conversion(&saved_source, &saved_target);
}

}  // namespace

int NAT_open_file(const char* name, int mode, int* channel) {
  *channel = -1;
  const int code = CFI_open_file(name, mode, NAT_FILE_TYPE, 3, channel);
  if (code == 0) return 0;
  *channel = -1;
  return CFI_ERROR_BASE - code;
}

int NAT_read_header(int channel, MACH_representation_s* representation, NAT_file_header_s* header) {
  unsigned char bytes[NAT_NEW_HEADER_SIZE];
  // The first byte alone selects the layout: 'L' begins the newer header and anything else is read
  // as the older one. An empty file reports an unexpected end here, while one that is cut off
  // within its header reports an invalid format below.
  int status = read_blocks(channel, 0, 1, bytes);
  if (status < 0) return status;
  NAT_file_header_s h;
  std::memset(&h, 0, sizeof h);
  if (bytes[0] == 'L') {
    status = read_blocks(channel, 0, NAT_NEW_HEADER_SIZE, bytes);
    if (status < 0) return status == kUnexpectedEof ? kInvalidFileFormat : status;
    if (std::memcmp(bytes, "LANG", 4) != 0) return kInvalidFileFormat;
    const bool big = bytes[4] == 0;
    representation[1] = *MACH_ask_local_representation();
    // Element 0 describes the file and element 1 this machine. They differ at most in byte order,
    // the one property the header supplies here.
    representation[0] = representation[1];
    representation[0].byte_order = big ? MACH_big_endian : MACH_little_endian;
    h.file_type = get32(bytes + 16, big);
    h.version = get32(bytes + 20, big);
    h.carried = get32(bytes + 24, big);
    // The 16-bit fields occupy 4 bytes in the file, and the low 16 bits of the value are kept.
    h.carried_short = int16_t(uint16_t(uint32_t(get32(bytes + 28, big)) & 0xFFFF));
    h.entries = get32(bytes + 32, big);
    h.index_block = int16_t(uint16_t(uint32_t(get32(bytes + 36, big)) & 0xFFFF));
    h.index_size = get32(bytes + 40, big);
    h.text_block = int16_t(uint16_t(uint32_t(get32(bytes + 44, big)) & 0xFFFF));
    h.text_size = get32(bytes + 48, big);
    std::memcpy(h.language, bytes + 52, NAT_NAME_LENGTH);
    // Counted, not NUL-terminated: a name of 20 characters has no terminator.
    converted(representation, [&] {
      MACH_convert_chars(NAT_NAME_LENGTH, reinterpret_cast<unsigned char*>(h.language));
    });
  } else {
    status = read_blocks(channel, 0, NAT_OLD_HEADER_SIZE, bytes);
    if (status < 0) return status == kUnexpectedEof ? kInvalidFileFormat : status;
    // The machine's own byte order on x86-64; every 16-bit field is padded to 4 bytes.
    h.file_type = get32(bytes + 0, false);
    h.version = get32(bytes + 4, false);
    h.carried = get32(bytes + 8, false);
    h.carried_short = get16(bytes + 12);
    h.entries = get32(bytes + 16, false);
    h.index_block = get16(bytes + 20);
    h.index_size = get32(bytes + 24, false);
    h.text_block = get16(bytes + 28);
    h.text_size = get32(bytes + 32, false);
    std::memcpy(h.language, bytes + 36, NAT_NAME_LENGTH);
    // The older layout leaves representation unwritten. That works because the index and text
    // readers consult it only for versions above 3, which are refused here.
    if (h.version < 0 || h.version > 3) return kInvalidFileFormat;
  }
  // The fields are gathered in h, so the caller's header stays untouched unless every check
  // passes.
  status = check_header(channel, &h);
  if (status < 0) return status;
  *header = h;
  return 0;
}

int NAT_read_indextable(int channel, const MACH_representation_s* representation,
                        const NAT_file_header_s* header, NAT_indextable_s** index) {
  *index = nullptr;
  int status = check_header(channel, header);
  if (status < 0) return status;
  // The header check has already forced entries to 0 when the index is empty, so a null index with
  // status 0 is a valid result.
  if (header->index_size == 0) return 0;
  auto* bytes = static_cast<unsigned char*>(SM_alloc_persistent(size_t(header->index_size)));
  status = read_blocks(channel, header->index_block, header->index_size, bytes);
  if (status < 0) {
    SM_free(bytes);
    return status;
  }
  // Earlier versions were written in the machine's order whatever the header says.
  const bool big = header->version > 3 && representation[0].byte_order == MACH_big_endian;
  auto* pairs = reinterpret_cast<NAT_indextable_s*>(bytes);
  // The pairs are decoded in place. Both offsets of an entry are read before its 8 bytes are
  // overwritten, and later entries are not touched yet.
  for (int32_t i = 0; i < header->entries; ++i) {
    const int32_t source = get32(bytes + 8 * size_t(i), big);
    const int32_t translation = get32(bytes + 8 * size_t(i) + 4, big);
    if (source < 0 || source >= header->text_size || translation < 0 ||
        translation >= header->text_size) {
      SM_free(bytes);
      return kInvalidFileFormat;
    }
    pairs[i] = {source, translation};
  }
  // An index area may have a size and yet hold no entries; the caller then gets null, as for an
  // empty one.
  if (header->entries == 0) {
    SM_free(bytes);
    bytes = nullptr;
  }
  *index = reinterpret_cast<NAT_indextable_s*>(bytes);
  return 0;
}

int NAT_read_text(int channel, const MACH_representation_s* representation,
                  const NAT_file_header_s* header, const NAT_indextable_s* index, char** texts) {
  *texts = nullptr;
  int status = check_header(channel, header);
  if (status < 0) return status;
  if (header->entries > 0 && index == nullptr) return kInvalidFileFormat;
  // The offsets are checked again because index comes from the caller and need not belong to this
  // header.
  for (int32_t i = 0; i < header->entries; ++i)
    if (index[i].source < 0 || index[i].source >= header->text_size || index[i].translation < 0 ||
        index[i].translation >= header->text_size)
      return kInvalidFileFormat;
  if (header->text_size == 0) return 0;
  auto* area = static_cast<char*>(SM_alloc_persistent(size_t(header->text_size)));
  status = read_blocks(channel, header->text_block, header->text_size,
                       reinterpret_cast<unsigned char*>(area));
  // A NUL in the last byte guarantees that a string starting at any accepted offset ends inside
  // the area. The in-place conversion below depends on it.
  if (status == 0 && area[header->text_size - 1] != '\0') status = kInvalidFileFormat;
  if (status < 0) {
    SM_free(area);
    return status;
  }
  // Text of versions up to 3 is handed over as stored, without character conversion.
  if (header->version > 3) {
    converted(representation, [&] {
      for (int32_t i = 0; i < header->entries; ++i)
        MACH_convert_string(reinterpret_cast<unsigned char*>(area + index[i].source));
    });
  }
  *texts = area;
  return 0;
}
