// Drawing sheets and 3D annotation data in the quick-access folders of a part file: listing and
// reading sheets, turning a CGM file into a data block, and writing blocks into folders.
#include <cstdint>
#include <cstring>
#include <new>

#include "kelp/cfi/cfi.h"
#include "kelp/cgm/cgm.h"
#include "kelp/cgm/cgm_private.h"
#include "kelp/error/error.h"
#include "kelp/qaf/qaf.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

const char* const kRoots[] = {"Drawing QAF", "Drawing QAF Original"};
const char* const kPrefixes[] = {"Drawing QAF/Stream", "Drawing QAF Original/Stream"};
constexpr int kRows = 2;

// The converter looks for the name-header mark where row 0's prefix ends, whatever the row.
constexpr size_t kHeaderMarkAt = 18;
constexpr char kHeaderMark = 'A';
constexpr int kHeaderSize = 4;
constexpr int kMaxNameLength = 31;

const char kAnnotationFolder[] = "PMI QAF/Ann3DData";

// The CGM file read through a record channel of 512-byte records, ten records at a time.
constexpr int kBinType = 76;
constexpr int kCgmType = 94;
constexpr int kReadMode = 1;
constexpr int kRecordFormat = 3;
constexpr int kSizeCode = 6;
constexpr int kPiece = 5120;
constexpr int kRecordsPerPiece = kPiece / 512;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A block of the storage manager, freed unless handed on.
struct Block {
  char* p = nullptr;
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { SM_free(p); }
  char* release() {
    char* q = p;
    p = nullptr;
    return q;
  }
};

// An open folder, closed however the scope ends.
struct Folder {
  QAF_folder_s* f = nullptr;
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (f == nullptr) return;
    try {
      QAF_close_folder(f);
    } catch (Kez::Error::Exception& ex) {
      // Already unwinding from the failure that matters.
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      ex.doDefaultEndAction(ERROR_recover_quiet);
    }
  }
  int close() {
    QAF_folder_s* g = f;
    f = nullptr;
    return QAF_close_folder(g);
  }
};

// The sheet locations of the row in the file's order: streams of the root storage whose
// location begins with the row's prefix, ignoring case.
struct Locations {
  int count = 0;
  char** names = nullptr;
  Locations() = default;
  Locations(const Locations&) = delete;
  Locations& operator=(const Locations&) = delete;
  ~Locations() {
    for (int i = 0; i < count; ++i) SM_free(names[i]);
    SM_free(names);
  }
  void list(const char* filename, int row) {
    int listed = 0;
    char** all = nullptr;
    QAF_ask_streams_in_folder(filename, kRoots[row], &listed, &all);
    names = all;
    const int n = static_cast<int>(std::strlen(kPrefixes[row]));
    // Kept in place, in their order; the others are freed as they are passed.
    for (int i = 0; i < listed; ++i) {
      if (STR_ncompare_i(all[i], kPrefixes[row], n) == 0) {
        names[count++] = all[i];
      } else {
        SM_free(all[i]);
      }
    }
    if (count == 0) {
      SM_free(names);
      names = nullptr;
    }
  }
};

bool named_inside(const char* location, int row) {
  return location[std::strlen(kPrefixes[row])] == kHeaderMark;
}

// The name a location gives: after the first white space at or after the end of the prefix.
const char* name_in_location(const char* location, int row) {
  const char* p = location + std::strlen(kPrefixes[row]);
  while (*p != '\0' && !is_space(*p)) ++p;
  return *p == '\0' ? p : p + 1;
}

// The uncompressed bytes of a sheet folder: 0 and the block in *data, else the open's or read's
// code. A damaged folder raises.
int read_folder(const char* filename, const char* location, CGM_DRAWING_data_s* data) {
  data->length = 0;
  data->data = nullptr;
  Folder folder;
  int status = QAF_open_folder(filename, location, "RT", &folder.f);
  if (status != 0) return status;
  int length = 0;
  Block compressed;
  status = QAF_ask_data(folder.f, &length, &compressed.p);
  if (status != 0) return status;
  status = folder.close();
  if (status != 0) return status;
  data->length = CGM_DRAWING_uncompress_cgm_data(compressed.p, length, &data->data);
  return 0;
}

// The name of a named-inside sheet's data as a new transient string, and its length in the header;
// NULL when it has none.
char* header_name(const CGM_DRAWING_data_s& data, int* length = nullptr) {
  const int n = CGM__sheet_name_length(data.data, data.length);
  if (length != nullptr) *length = n;
  if (n <= 0) return nullptr;
  auto* name = static_cast<char*>(SM_alloc(static_cast<size_t>(n) + 1));
  if (name == nullptr) throw std::bad_alloc();
  std::memcpy(name, data.data + kHeaderSize, static_cast<size_t>(n));
  name[n] = '\0';
  return name;
}

// A sheet folder read as read_folder reads it, a damaged one noted with its code and passed
// over (false, *data empty), so that the sheets beside it are still found. Escapes pass on.
bool read_sheet_quietly(const char* filename, const char* location, CGM_DRAWING_data_s* data) {
  try {
    return read_folder(filename, location, data) == 0;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ERROR_note(ERROR_line, "CGM Drawing sheet '%s' is damaged, error code %d\n", location,
               ex.askCode());
    ex.doDefaultEndAction(ERROR_recover_default);
  }
  data->length = 0;
  data->data = nullptr;
  return false;
}

int list_sheets(const char* filename, char*** sheets) {
  Locations found;
  found.list(filename, 0);
  if (found.count == 0) return 0;
  const int count = found.count;
  auto** names = static_cast<char**>(SM_calloc(static_cast<size_t>(count), sizeof(char*)));
  if (names == nullptr) throw std::bad_alloc();
  try {
    for (int i = 0; i < count; ++i) {
      const char* location = found.names[i];
      if (named_inside(location, 0)) {
        CGM_DRAWING_data_s data{0, nullptr};
        // A damaged sheet is listed without a name; it must not hide the sheets after it.
        if (!read_sheet_quietly(filename, location, &data)) continue;
        Block bytes;
        bytes.p = data.data;
        names[i] = header_name(data);
      } else {
        names[i] = SM_string_copy(name_in_location(location, 0));
        if (names[i] == nullptr) throw std::bad_alloc();
      }
    }
  } catch (...) {
    for (int i = 0; i < count; ++i) SM_free(names[i]);
    SM_free(names);
    throw;
  }
  *sheets = names;
  return count;
}

bool find_sheet(const char* filename, const char* sheet, int row, CGM_DRAWING_data_s* data) {
  Locations found;
  found.list(filename, row);
  for (int i = 0; i < found.count; ++i) {
    const char* location = found.names[i];
    if (named_inside(location, row)) {
      CGM_DRAWING_data_s whole{0, nullptr};
      if (!read_sheet_quietly(filename, location, &whole)) continue;
      Block bytes;
      bytes.p = whole.data;
      Block name;
      int n = 0;
      name.p = header_name(whole, &n);
      if (name.p == nullptr || STR_compare_i(name.p, sheet) != 0) continue;
      const int rest = whole.length - n - kHeaderSize;
      char* cgm = nullptr;
      if (rest > 0) {
        cgm = static_cast<char*>(SM_alloc(static_cast<size_t>(rest)));
        if (cgm == nullptr) throw std::bad_alloc();
        std::memcpy(cgm, whole.data + kHeaderSize + n, static_cast<size_t>(rest));
      }
      data->length = rest;
      data->data = cgm;
      return true;
    }
    if (STR_compare_i(name_in_location(location, row), sheet) != 0) continue;
    return read_folder(filename, location, data) == 0;
  }
  return false;
}

// The first size bytes of the open channel into block; false on a failed or short read.
bool read_pieces(int chan, int size, char* block) {
  char piece[kPiece];
  for (int offset = 0, k = 0; offset < size; offset += kPiece, ++k) {
    const int record = k * kRecordsPerPiece;
    const int want = size - offset < kPiece ? size - offset : kPiece;
    int got = 0;
    fm1120(&chan, &record, &kPiece, piece, &got);
    // A file that shrank since it was sized gives fewer bytes than the block was made for.
    if (got < want) return false;
    std::memcpy(block + offset, piece, static_cast<size_t>(want));
  }
  return true;
}

bool convert(CGM_DRAWING_data_stream_s* sheet) {
  sheet->block.length = 0;
  sheet->block.data = nullptr;
  const char* file = sheet->cgm_filename;
  if (file == nullptr || !CFI_is_file(file)) return false;
  int chan = -1;
  if (CFI_open_file(file, kReadMode, kBinType, kRecordFormat, &chan) != 0) return false;
  int size = -1;
  int status = 0;
  fm1440(&chan, &kSizeCode, &size, &status);
  bool ok = status >= 0 && size >= 0;
  int header = 0;
  int name_length = 0;
  const char* location = sheet->location;
  if (ok && sheet->sheet_name != nullptr && location != nullptr &&
      std::strlen(location) > kHeaderMarkAt && location[kHeaderMarkAt] == kHeaderMark) {
    const size_t n = std::strlen(sheet->sheet_name);
    ok = n <= static_cast<size_t>(INT32_MAX - kHeaderSize);
    name_length = static_cast<int>(n);
    header = kHeaderSize + name_length;
  }
  Block block;
  int64_t total = 0;
  if (ok) {
    total = static_cast<int64_t>(size) + header;
    ok = total < INT32_MAX;
  }
  if (ok && total > 0) {
    block.p = static_cast<char*>(SM_alloc(static_cast<size_t>(total)));
    ok = block.p != nullptr;
  }
  if (ok && header > 0) {
    const auto n = static_cast<uint32_t>(name_length);
    const unsigned char length_bytes[kHeaderSize] = {
        static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    std::memcpy(block.p, length_bytes, kHeaderSize);
    std::memcpy(block.p + kHeaderSize, sheet->sheet_name, static_cast<size_t>(name_length));
  }
  if (ok) ok = read_pieces(chan, size, block.p + header);
  CFI_close_file(&chan, 0);
  if (!ok) return false;
  // The file goes only once its bytes are safe in the block.
  CFI_delete_file(file, kCgmType);
  sheet->block.length = static_cast<int>(total);
  sheet->block.data = block.release();
  return true;
}

void write_sheet(const char* filename, CGM_DRAWING_data_stream_s* sheet) {
  const char* location = sheet->location != nullptr ? sheet->location : "";
  // Compressed first, so that a block that cannot be compressed never empties its folder.
  Block compressed;
  int code = 0;
  const int length = CGM__compress_cgm_data(&sheet->block, &compressed.p, &code);
  int status = code;
  Folder folder;
  if (length > 0) status = QAF_open_folder(filename, location, "NT", &folder.f);
  if (length > 0 && status == 0) status = QAF_write_data(folder.f, length, compressed.p);
  if (length > 0 && status == 0) status = folder.close();
  if (length <= 0 || status != 0)
    ERROR_note(ERROR_line, "CGM_DRAWING_write_cgm_data_in_qaf: sheet '%s' not written, error code %d\n",
               location, status);
}

}  // namespace

int CGM__sheet_name_length(const char* data, int length) {
  int b[kHeaderSize];
  for (int i = 0; i < kHeaderSize; ++i)
    b[i] = data != nullptr && i < length ? static_cast<unsigned char>(data[i]) : -1;
  if (length >= kHeaderSize && data != nullptr) {
    int64_t n = static_cast<int64_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    // Written in the other byte order by some writers: the length then sits in the last byte.
    if (n > kMaxNameLength) {
      if (b[0] == 0)
        n = b[3];
      else if (b[3] == 0)
        n = b[0];
    }
    if (n <= kMaxNameLength && n <= length - kHeaderSize) return static_cast<int>(n);
  }
  ERROR_note(ERROR_line, "\nCGM Drawing data structure error, data[0]=%d, data[1]=%d, data[2]=%d, data[3]=%d\n",
             b[0], b[1], b[2], b[3]);
  return -1;
}

ZR_BEGIN_C

const char* CGM_DRAWING_ask_qaf_root(int row) { return row >= 0 && row < kRows ? kRoots[row] : nullptr; }

const char* CGM_DRAWING_ask_qaf_folder(int row) {
  return row >= 0 && row < kRows ? kPrefixes[row] : nullptr;
}

int CGM_DRAWING_ask_cgm_drawing_sheets(const char* filename, char*** sheets) {
  if (filename == nullptr || sheets == nullptr) return 0;
  try {
    if (QAF_init_module() != 0) return 0;
    return list_sheets(filename, sheets);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    *sheets = nullptr;
    ex.doDefaultEndAction(ERROR_recover_default);
    return 0;
  } catch (const std::bad_alloc&) {
    *sheets = nullptr;
    return 0;
  }
}

bool CGM_DRAWING_ask_cgm_drawing_info(const char* filename, const char* sheet, int row,
                                      CGM_DRAWING_data_s* data) {
  if (data == nullptr) return false;
  data->length = 0;
  data->data = nullptr;
  if (filename == nullptr || sheet == nullptr || row < 0 || row >= kRows) return false;
  try {
    if (QAF_init_module() != 0) return false;
    return find_sheet(filename, sheet, row, data);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void CGM_DRAWING_free_cgm_drawing_data(CGM_DRAWING_data_s* data) {
  if (data == nullptr || data->length <= 0) return;
  data->length = 0;
  SM_free(data->data);
  data->data = nullptr;
}

bool CGM_DRAWING_convert_to_cgm_data_block(CGM_DRAWING_data_stream_s* sheet) {
  if (sheet == nullptr) return false;
  try {
    return convert(sheet);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    return false;
  }
}

void CGM_DRAWING_write_cgm_data_in_qaf(CGM_DRAWING_sheets_s* sheets) {
  if (sheets == nullptr || sheets->filename == nullptr || sheets->sheets == nullptr) return;
  for (int i = 0; i < sheets->num_sheets; ++i) {
    try {
      write_sheet(sheets->filename, &sheets->sheets[i]);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_default);
      const char* location = sheets->sheets[i].location;
      ERROR_note(ERROR_line, "CGM_DRAWING_write_cgm_data_in_qaf: sheet '%s' not written, error code %d\n",
                 location != nullptr ? location : "", ex.askCode());
      ex.doDefaultEndAction(ERROR_recover_default);
    }
  }
}

void CGM_DRAWING_free_cgm_data_stream(CGM_DRAWING_data_stream_s* sheet) {
  if (sheet == nullptr) return;
  SM_free(sheet->cgm_filename);
  SM_free(sheet->sheet_name);
  SM_free(sheet->location);
  SM_free(sheet->block.data);
  sheet->cgm_filename = nullptr;
  sheet->sheet_name = nullptr;
  sheet->location = nullptr;
  sheet->block.length = 0;
  sheet->block.data = nullptr;
}

int ZRPLMXML_ANN3D_ask_plmxml_data(const char* filename, char** data) {
  if (data == nullptr) return 0;
  *data = nullptr;
  if (filename == nullptr || QAF_init_module() != 0) return 0;
  CGM_DRAWING_data_s bytes{0, nullptr};
  if (read_folder(filename, kAnnotationFolder, &bytes) != 0) return 0;
  *data = bytes.data;
  return bytes.length;
}

int ZRPLMXML_ANN3D_free_plmxml_data(char* data) {
  SM_free(data);
  return 0;
}

ZR_END_C
