// Drawing sheets and 3D annotation data of a part file from outside bytes: the input's first
// byte chooses, for each of the pieces after it (separated by "####"), whether the piece is the
// stored form of its folder or the data the target compresses into that form. The pieces go, in
// order, to a sheet named inside and one named in its location in each row of the drawing table
// and to the annotation folder of a compound part file laid out around them. At checking level 1,
// in a host's start, the sheets are listed and each is asked for by name in its row, the
// annotations are read, and the first piece is taken as a CGM file: converted into a named
// sheet's block, written into the part's transacted folders and read back.
//
// What each folder holds is known: the data its stored form inflates to, or the failure its
// inflate raises (codes 2, 3 and 5). The listing has one entry per row-0 sheet in the part's
// order: the location's name, or the name in the data's header (none for a damaged sheet or a
// header that names nothing). A sheet whose name is the only one of its kind in its row is found
// with exactly its CGM bytes (the header dropped for a sheet named inside); a missing one is not
// found. The annotations are the inflated data, nothing when missing, and the inflate's failure
// when damaged. The converted block is the name header and the file's bytes, the file gone, and
// the written folder reads back as that block. Nothing may crash, leave a storage-manager block
// or object behind, or leave a stray file in the scratch directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cgm/cgm.h"
#include "kelp/cgm/cgm_private.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

#include "cfb_tree.h"
#include "fuzz_support.h"
#include "qaf_host.h"

namespace {

using fuzz_support::check;

// Where the pieces go, in order: row 0 named inside and in the location, row 1 the same, and
// the annotations.
struct Place {
  const char* location;
  int row;  // -1 for the annotations
  const char* location_name;  // the name the location gives; nullptr when named inside
};
const Place kPlaces[] = {
    {"Drawing QAF/StreamA 1", 0, nullptr},
    {"Drawing QAF/Stream2 front view", 0, "front view"},
    {"Drawing QAF Original/StreamA 1", 1, nullptr},
    {"Drawing QAF Original/Stream2 back", 1, "back"},
    {"PMI QAF/Ann3DData", -1, nullptr},
};
constexpr size_t kPieces = sizeof kPlaces / sizeof kPlaces[0];
const char kSeparator[] = "####";

const char kWrittenLocation[] = "Drawing QAF/StreamA 9";
const char kWrittenName[] = "written sheet";

// The inflate's failures: a damaged stream, one that needs a dictionary, input that ends first.
bool inflate_failure(int code) { return code == 2 || code == 3 || code == 5; }

struct Scratch {
  // Each input creates, commits and deletes transaction files beside the part, and every commit
  // syncs its file.
  fuzz_support::ScratchFile input{"cgm_drawing_fuzz_", "part.prt"};
  std::string dir, cgm;
};

Scratch& start() {
  static Scratch s;
  check(!s.input.path().empty());
  s.dir = qaf_host::directory_of(s.input.path());
  s.cgm = s.dir + "/sheet.cgm";
  // A written folder's time goes into the part's metadata, through the XML library.
  qaf_host::start(s.dir, ZRXML_LIB_DIR);
  return s;
}

// What a folder holds: its stored form, and the data that inflates to or the failure.
struct Folder {
  std::string stored;
  std::string data;
  int failure = 0;
};

// The stored form of data as the library makes it; it must inflate to the data again.
std::string compressed(const std::string& data) {
  CGM_DRAWING_data_s block{(int)data.size(), const_cast<char*>(data.data())};
  char* form = nullptr;
  const int length = CGM_DRAWING_compress_cgm_data(&block, &form);
  check(length > 0 && form != nullptr);
  std::string stored(form, (size_t)length);
  SM_free(form);
  return stored;
}

Folder folder_of(const std::string& piece, bool stored) {
  Folder f;
  f.stored = stored ? piece : compressed(piece);
  char* data = nullptr;
  int length = -1;
  try {
    length = CGM_DRAWING_uncompress_cgm_data(f.stored.data(), (int)f.stored.size(), &data);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    f.failure = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_quiet);
    check(inflate_failure(f.failure) && data == nullptr);
    return f;
  }
  check(length >= 0 && (length == 0) == (data == nullptr));
  f.data.assign(data != nullptr ? data : "", (size_t)length);
  SM_free(data);
  if (!stored) check(f.data == piece);
  return f;
}

// The name a named-inside sheet's data give, when its header names one.
std::optional<std::string> header_name(const std::string& data) {
  const int n = CGM__sheet_name_length(data.data(), (int)data.size());
  if (n <= 0) return std::nullopt;
  return std::string(data.data() + 4, (size_t)n);
}

// The name by which a sheet is listed and asked for; none for a damaged sheet named inside or
// one whose header names nothing.
std::optional<std::string> sheet_name(const Place& place, const Folder& f) {
  if (place.location_name != nullptr) return std::string(place.location_name);
  if (f.failure != 0) return std::nullopt;
  return header_name(f.data);
}

// The CGM bytes a sheet is found with.
std::string sheet_bytes(const Place& place, const Folder& f) {
  if (place.location_name != nullptr) return f.data;
  const int n = CGM__sheet_name_length(f.data.data(), (int)f.data.size());
  return f.data.substr(4 + (size_t)n);
}

std::vector<std::string> pieces_of(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  const std::string rest = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1)
                                    : std::string();
  size_t at = 0;
  while (pieces.size() < kPieces) {
    const size_t end = rest.find(kSeparator, at);
    pieces.push_back(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + std::strlen(kSeparator);
  }
  return pieces;
}

// The sheet locations of row 0 in the part's order, as the folders list them.
std::vector<std::string> row0_order(const std::string& file) {
  int count = -1;
  char** names = nullptr;
  check(QAF_ask_streams_in_folder(file.c_str(), "Drawing QAF", &count, &names) == 0);
  std::vector<std::string> order;
  for (int i = 0; i < count; ++i) {
    order.push_back(names[i]);
    SM_free(names[i]);
  }
  SM_free(names);
  return order;
}

void listing(const std::string& file, const std::vector<Folder>& folders) {
  std::vector<size_t> row0;
  for (size_t i = 0; i < folders.size(); ++i)
    if (kPlaces[i].row == 0) row0.push_back(i);
  char** const untouched = reinterpret_cast<char**>(0x1);
  char** sheets = untouched;
  const int n = CGM_DRAWING_ask_cgm_drawing_sheets(file.c_str(), &sheets);
  check(n == (int)row0.size());
  if (n == 0) {
    check(sheets == untouched);
    return;
  }
  const std::vector<std::string> order = row0_order(file);
  check(order.size() == row0.size());
  for (int k = 0; k < n; ++k) {
    size_t i = kPieces;
    for (size_t j : row0)
      if (order[(size_t)k] == kPlaces[j].location) i = j;
    check(i < kPieces);
    const std::optional<std::string> want = sheet_name(kPlaces[i], folders[i]);
    check(want.has_value() == (sheets[k] != nullptr));
    // A name is a text: it ends at its first NUL.
    if (want.has_value()) check(std::strcmp(sheets[k], want->c_str()) == 0);
    SM_free(sheets[k]);
  }
  SM_free(sheets);
}

// Each sheet whose name no other sheet of its row shares (as a text, ignoring case) is found
// with its bytes; a name no sheet has is not found.
void finding(const std::string& file, const std::vector<Folder>& folders) {
  for (size_t i = 0; i < folders.size(); ++i) {
    const Place& place = kPlaces[i];
    if (place.row < 0) continue;
    const std::optional<std::string> name = sheet_name(place, folders[i]);
    if (!name.has_value()) continue;
    const std::string text = name->c_str();
    bool unique = true;
    for (size_t j = 0; j < folders.size(); ++j) {
      if (j == i || kPlaces[j].row != place.row) continue;
      const std::optional<std::string> other = sheet_name(kPlaces[j], folders[j]);
      if (other.has_value() && STR_compare_i(other->c_str(), text.c_str()) == 0) unique = false;
    }
    if (!unique) continue;
    CGM_DRAWING_data_s data{-1, nullptr};
    const bool found = CGM_DRAWING_ask_cgm_drawing_info(file.c_str(), text.c_str(), place.row, &data);
    if (folders[i].failure != 0) {
      // Only a sheet named in its location is listed while damaged; its read fails.
      check(!found && data.length == 0 && data.data == nullptr);
      continue;
    }
    check(found);
    const std::string want = sheet_bytes(place, folders[i]);
    check(data.length == (int)want.size() && (data.length == 0) == (data.data == nullptr));
    check(want.empty() || std::memcmp(data.data, want.data(), want.size()) == 0);
    CGM_DRAWING_free_cgm_drawing_data(&data);
    check(data.length == 0 && data.data == nullptr);
  }
  for (int row = 0; row < 2; ++row) {
    CGM_DRAWING_data_s data{-1, nullptr};
    check(!CGM_DRAWING_ask_cgm_drawing_info(file.c_str(), "no such sheet", row, &data));
    check(data.length == 0 && data.data == nullptr);
  }
}

void annotations(const std::string& file, const std::vector<Folder>& folders) {
  const bool present = folders.size() == kPieces;
  char* data = nullptr;
  int length = -1;
  try {
    length = ZRPLMXML_ANN3D_ask_plmxml_data(file.c_str(), &data);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_quiet);
    check(present && code == folders.back().failure && data == nullptr);
    return;
  }
  check(!present || folders.back().failure == 0);
  const std::string want = present ? folders.back().data : std::string();
  check(length == (int)want.size() && (length == 0) == (data == nullptr));
  check(want.empty() || std::memcmp(data, want.data(), want.size()) == 0);
  check(ZRPLMXML_ANN3D_free_plmxml_data(data) == 0);
}

// The piece as a CGM file: converted into a named sheet's block, written and read back.
void converted(const std::string& file, const std::string& cgm, const std::string& piece) {
  check(fuzz_support::write_input(cgm, reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
  CGM_DRAWING_data_stream_s sheet{0, SM_string_copy(cgm.c_str()), SM_string_copy(kWrittenName),
                                  SM_string_copy(kWrittenLocation), {0, nullptr}};
  check(CGM_DRAWING_convert_to_cgm_data_block(&sheet));
  check(access(cgm.c_str(), F_OK) != 0);
  const size_t n = std::strlen(kWrittenName);
  std::string want(4, '\0');
  want[0] = (char)n;
  want += kWrittenName;
  want += piece;
  check(sheet.block.length == (int)want.size());
  check(std::memcmp(sheet.block.data, want.data(), want.size()) == 0);
  CGM_DRAWING_sheets_s sheets{0, SM_string_copy(file.c_str()), 1, &sheet};
  CGM_DRAWING_write_cgm_data_in_qaf(&sheets);
  QAF_folder_s* folder = nullptr;
  check(QAF_open_folder(file.c_str(), kWrittenLocation, "RT", &folder) == 0);
  int length = -1;
  char* stored = nullptr;
  check(QAF_ask_data(folder, &length, &stored) == 0);
  check(QAF_close_folder(folder) == 0);
  char* data = nullptr;
  const int got = CGM_DRAWING_uncompress_cgm_data(stored, length, &data);
  check(got == (int)want.size() && std::memcmp(data, want.data(), want.size()) == 0);
  SM_free(data);
  SM_free(stored);
  SM_free(sheets.filename);
  CGM_DRAWING_free_cgm_data_stream(&sheet);
  check(sheet.block.data == nullptr && sheet.location == nullptr);
  check(QAF_discard_transacted_data(file.c_str()) == 0);
}

void run(Scratch& s, const uint8_t* data, size_t size) {
  const uint8_t stored = size > 0 ? data[0] : 0;
  const std::vector<std::string> pieces = pieces_of(data, size);
  std::vector<Folder> folders;
  std::vector<fuzz_cfb::Element> tree{{"ZR_PART", false, ""},
                                      {"ZR_PART/ZR_PART", true, "part data"}};
  std::vector<std::string> storages;
  for (size_t i = 0; i < pieces.size(); ++i) {
    folders.push_back(folder_of(pieces[i], (stored >> i) & 1));
    const std::string location = kPlaces[i].location;
    const std::string storage = location.substr(0, location.find('/'));
    bool have = false;
    for (const std::string& st : storages) have = have || st == storage;
    if (!have) {
      storages.push_back(storage);
      tree.push_back({storage, false, ""});
    }
    tree.push_back({location, true, folders.back().stored});
  }
  const std::string bytes = fuzz_cfb::image(tree).bytes();
  const std::string& file = s.input.path();
  check(s.input.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  listing(file, folders);
  finding(file, folders);
  annotations(file, folders);
  converted(file, s.cgm, pieces[0]);
  check(qaf_host::entries(s.dir) == 1);
}

}  // namespace

// What the first reads, raises and writes make once and keep (the compressor's and the error
// module's tables, the folders' registries) is made before any input is counted: a set of
// sheets that read and one whose every folder is damaged.
void warm(Scratch& s) {
  const std::string good = std::string("\x00\x05\x00\x00\x00Sheet") + "BEGMF;####front####" +
                           std::string("\x04\x00\x00\x00" "Back") + "####back####<PLMXML/>";
  const std::string damaged = "\x1fx####\x78\x9cx####x####x####\x78\x9c";
  for (const std::string& input : {good, damaged, good})
    run(s, reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch& s = [] () -> Scratch& {
    Scratch& started = start();
    warm(started);
    return started;
  }();
  if (size > (1u << 16)) return 0;
  return qaf_host::one_input([&] { run(s, data, size); });
}
