/*
 * Tells what type a file is from its name and converts between type numbers, extensions,
 * four-character codes and descriptions. A type number is simply the row's position in
 * CFI__file_types, so rows must not be moved. CFI_get_file_type tries the name as a URI, then the
 * installed replacement or the extension, and looks at the disk only if those give nothing.
 * Extensions are found by binary search in an index that is built on first use. The CFI_is_
 * questions about names compare the type found with a fixed list.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/nlm/nlm.h"
#include "kelp/posix/posix.h"
#include "kelp/sm/sm.h"

/* Row 150 stands for a visualisation format of which nothing is known: binary, with a neutral
   code and neither extension nor description, so that no lookup finds it by name. */
const CFI__file_type_s CFI__file_types[CFI__NUM_FILE_TYPES] = {
    /* 0 */ {"    ", "", 0, "*", "All Files"},
    /* 1 */ {"CKPT", "CKP", 0, "", ""},
    /* 2 */ {"PART", "PRT", 0, "PRT", "Part Files"},
    /* 3 */ {"SYM ", "SYM", 0, "", ""},
    /* 4 */ {"TEXT", "", 1, "", ""},
    /* 5 */ {"VRNU", "VRN", 0, "", ""},
    /* 6 */ {"VRXU", "VRX", 0, "VRX", "VARN Executable Files"},
    /* 7 */ {"CUST", "CST", 0, "", ""},
    /* 8 */ {"USLD", "USD", 0, "", ""},
    /* 9 */ {"ZRI ", "ZRI", 0, "", ""},
    /* 10 */ {"RES ", "RES", 1, "RES", "ADAMS Results Files"},
    /* 11 */ {"MDB ", "MDB", 1, "", ""},
    /* 12 */ {"MSG ", "MSG", 1, "", ""},
    /* 13 */ {"EXP ", "EXP", 1, "EXP", "Expression Data Files"},
    /* 14 */ {"OPT ", "OPT", 1, "OPT", "Operation Template Files"},
    /* 15 */ {"VRNI", "VRN", 0, "", ""},
    /* 16 */ {"VRXI", "VRX", 0, "", ""},
    /* 17 */ {"FLTR", "FLT", 1, "FLT", "Filter Text/Rlist Filter files"},
    /* 18 */ {"UTD ", "UTD", 1, "UTD", "User Tools Definition Files"},
    /* 19 */ {"SNP ", "SNP", 0, "", ""},
    /* 20 */ {"DISP", "DSP", 0, "", ""},
    /* 21 */ {"CLF ", "CLF", 0, "CLF", "Apt Format CL Files"},
    /* 22 */ {"IMAG", "IMG", 0, "", ""},
    /* 23 */ {"UTM ", "UTM", 1, "", ""},
    /* 24 */ {"MKP ", "MKP", 1, "MKP", ""},
    /* 25 */ {"STD ", "STD", 1, "", ""},
    /* 26 */ {"MDF ", "MDF", 0, "MDF", "Post Machining Data Files"},
    /* 27 */ {"USCK", "UCK", 0, "", ""},
    /* 28 */ {"TUR ", "TUR", 1, "", ""},
    /* 29 */ {"LGCP", "LGP", 0, "", ""},
    /* 30 */ {"OPGE", "OPG", 0, "", ""},
    /* 31 */ {"PTP ", "PTP", 1, "", ""},
    /* 32 */ {"EXR", "EXR", 0, "EXR", "ILM High Dynamic Range Files"},
    /* 33 */ {"STEP", "STP", 1, "STP", "STEP Files"},
    /* 34 */ {"PLT ", "PLT", 1, "", ""},
    /* 35 */ {"PDS ", "PDS", 1, "", ""},
    /* 36 */ {"TIFF", "TIF", 0, "TIF", "ALDUS TIFF Files"},
    /* 37 */ {"IGS ", "IGS", 1, "IGS", "IGES Files"},
    /* 38 */ {"ACF ", "ACF", 1, "", ""},
    /* 39 */ {"C4X ", "C4X", 1, "C4X", "GM C4X Files"},
    /* 40 */ {"PLC ", "PLC", 1, "", ""},
    /* 41 */ {"DXF ", "DXF", 1, "DXF", "DXF Files"},
    /* 42 */ {"STT ", "STT", 1, "", ""},
    /* 43 */ {"SAV ", "SAV", 1, "", ""},
    /* 44 */ {"SRA ", "SRA", 1, "", ""},
    /* 45 */ {"MIC ", "MIC", 0, "", ""},
    /* 46 */ {"ARI ", "ARI", 1, "", ""},
    /* 47 */ {"LOG ", "LOG", 1, "LOG", "Translator Log Files"},
    /* 48 */ {"CMD ", "CMD", 1, "", ""},
    /* 49 */ {"CLS ", "CLS", 1, "CLS", "CL Source File"},
    /* 50 */ {"SEA ", "SEA", 1, "", ""},
    /* 51 */ {"UAI ", "UAI", 0, "", ""},
    /* 52 */ {"UAM ", "UAM", 0, "", ""},
    /* 53 */ {"PNG ", "PNG", 0, "PNG", "PNG Files"},
    /* 54 */ {"WDF ", "WDF", 1, "WDF", "Width Definition File"},
    /* 55 */ {"GRS ", "GRS", 1, "", ""},
    /* 56 */ {"TRI ", "TRI", 1, "", ""},
    /* 57 */ {"MDL ", "MDL", 1, "", ""},
    /* 58 */ {"LPT ", "LPT", 1, "", ""},
    /* 59 */ {"LSF ", "LSF", 1, "", ""},
    /* 60 */ {"    ", "", 1, "", ""},
    /* 61 */ {"ERR ", "ERR", 1, "", ""},
    /* 62 */ {"OUT ", "OUT", 1, "", ""},
    /* 63 */ {"MENU", "MEN", 1, "", ""},
    /* 64 */ {"MFL ", "MFL", 1, "", ""},
    /* 65 */ {"FMT ", "FMT", 0, "FMT", "Rlist display/Plist format"},
    /* 66 */ {"CDF ", "CDF", 1, "CDF", "Color Definition File"},
    /* 67 */ {"FNT ", "FNT", 1, "", ""},
    /* 68 */ {"MTE ", "MTE", 1, "", ""},
    /* 69 */ {"ANL ", "ANL", 1, "", ""},
    /* 70 */ {"REQ ", "REQ", 1, "", ""},
    /* 71 */ {"LIB ", "LIB", 1, "", ""},
    /* 72 */ {"PAB ", "PAB", 0, "", ""},
    /* 73 */ {"UT1 ", "UT1", 0, "", ""},
    /* 74 */ {"BCL ", "BCL", 0, "BCL", "BINARY CL Files"},
    /* 75 */ {"CKPE", "CKE", 0, "", ""},
    /* 76 */ {"BIN ", "BIN", 0, "", ""},
    /* 77 */ {"WIN ", "WIN", 1, "WIN", "Window Layout Files"},
    /* 78 */ {"STL ", "STL", 0, "STL", "Stereo Lithography Files"},
    /* 79 */ {"TXT ", "TXT", 1, "TXT", "Text Files"},
    /* 80 */ {"    ", "", 0, "", "All Files"},
    /* 81 */ {"PPL ", "PPL", 1, "", ""},
    /* 82 */ {"DEF ", "DEF", 1, "DEF", "Translator def Files"},
    /* 83 */ {"KSM ", "KSM", 1, "", ""},
    /* 84 */ {"LANG", "LNG", 0, "", ""},
    /* 85 */ {"PBNF", "BNF", 0, "", ""},
    /* 86 */ {"PIXL", "PIX", 0, "PIX", "Pixel Files"},
    /* 87 */ {"DATA", "DAT", 0, "DAT", "Data Files"},
    /* 88 */ {"FDF ", "FDF", 1, "FDF", "Font Definition Files"},
    /* 89 */ {"PCH ", "PCH", 1, "", ""},
    /* 90 */ {"NCTV", "NCT", 0, "", ""},
    /* 91 */ {"FCET", "FCT", 0, "", ""},
    /* 92 */ {"NTL ", "NTL", 1, "", ""},
    /* 93 */ {"JOB ", "JOB", 1, "", ""},
    /* 94 */ {"CGM ", "CGM", 0, "CGM", "Computer Graphics Meta Files"},
    /* 95 */ {"SBF ", "SBF", 0, "SBF", "Symbol Font Files"},
    /* 96 */ {"ISO ", "ISO", 1, "ISO", "ASCII CL Files"},
    /* 97 */ {"PFAC", "FAC", 0, "", ""},
    /* 98 */ {"UDF ", "UDF", 0, "UDF", "User Defined Feature Files"},
    /* 99 */ {"CHX ", "CHX", 1, "CHX", "ASCII Crosshatch Files"},
    /* 100 */ {"DIR ", "", 2, "", ""},
    /* 101 */ {"DLG ", "DLG", 0, "DLG", "Formwell Dialog Files"},
    /* 102 */ {"TBL ", "TBL", 1, "", ""},
    /* 103 */ {"TCL ", "TCL", 1, "", ""},
    /* 104 */ {"ODVL", "", 2, "", ""},
    /* 105 */ {"    ", "FNX", 0, "", ""},
    /* 106 */ {"HAPT", "PAR", 0, "PAR", "Halvard Part Files"},
    /* 107 */ {"HASM", "PSM", 0, "PSM", "Halvard Sheet Metal Files"},
    /* 108 */ {"MACR", "", 1, "MACRO", "Macro Files"},
    /* 109 */ {"OTVL", "", 2, "", ""},
    /* 110 */ {"TVOL", "", 2, "", ""},
    /* 111 */ {"TBR ", "TBR", 1, "TBR", "Toolbar Files"},
    /* 112 */ {"BKM ", "BKM", 1, "BKM", "Bookmarks"},
    /* 113 */ {"CEO ", "CEO", 1, "CEO", "VDA Checker Error Objects Files"},
    /* 114 */ {"CFG ", "CFG", 1, "CFG", "VDA Checker Configuration Files"},
    /* 115 */ {"DLL ", "DLL", 0, "DLL", "Dynamic Loadable Libraries"},
    /* 116 */ {"X_T ", "X_T", 1, "X_T", "Korvadine Text Files"},
    /* 117 */ {"INVT", "IV", 0, "IV", "Inventor Files"},
    /* 118 */ {"ACL ", "ACL", 0, "ACL", "ACL Files"},
    /* 119 */ {"SLOG", "", 1, "SYSLOG", "Syslog Files"},
    /* 120 */ {"C   ", "C", 1, "C", "C Files"},
    /* 121 */ {"UBM ", "UBM", 0, "UBM", "Bitmap Files"},
    /* 122 */ {"VRML", "WRL", 0, "WRL", "VRML files"},
    /* 123 */ {"HDR", "HDR", 0, "HDR", "High Dynamic Range Files"},
    /* 124 */ {"ZVRM", "", 0, "WRL.GZ", "Compressed VRML files"},
    /* 125 */ {"MDFA", "", 0, "MDFA", "ASCII Post Machining Data Files"},
    /* 126 */ {"PLY ", "PLY", 0, "PLY", "Vericut Polygon Files"},
    /* 127 */ {"    ", "", 1, "XMT_TXT", "Korvadine Text Files"},
    /* 128 */ {"    ", "", 0, "XMT_BIN", "Korvadine Binary Files"},
    /* 129 */ {"SO  ", "SO", 0, "SO", "Shared Library"},
    /* 130 */ {"SL  ", "SL", 0, "SL", "Shared Library"},
    /* 131 */ {"X_B ", "X_B", 0, "X_B", "Korvadine Binary Files"},
    /* 132 */ {"HTML", "", 1, "HTML", "CAM SHOP DOC Files"},
    /* 133 */ {"JT  ", "JT", 0, "JT", "Dornvale Visualization Files"},
    /* 134 */ {"PLV ", "PLV", 1, "PLV", "Routing Part Library View Files"},
    /* 135 */ {"DR  ", "DR", 1, "DR", "Routing Design Rule Files"},
    /* 136 */ {"APV ", "APV", 1, "APV", "Routing Application View Files"},
    /* 137 */ {"PTB ", "PTB", 1, "PTB", "Routing Part Table Files"},
    /* 138 */ {"CLLG", "CLG", 1, "CLONE", "Cloning Log Files"},
    /* 139 */ {"ZSTL", "STL", 0, "STL.GZ", "Compressed ASCII STL files"},
    /* 140 */ {"DFA ", "DFA", 1, "DFA", "KBE Class Definition Files"},
    /* 141 */ {"HAAS", "ASM", 0, "ASM", "Halvard Assembly Files"},
    /* 142 */ {"HAWD", "PWD", 0, "PWD", "Halvard Weldment Files"},
    /* 143 */ {"MPG1", "MPG", 0, "MPG", "MPEG-1 Files"},
    /* 144 */ {"GIF ", "GIF", 0, "GIF", "GIF Files"},
    /* 145 */ {"PS  ", "PS", 0, "PS", "Post Script Files"},
    /* 146 */ {"EPS ", "EPS", 0, "EPS", "Encapsulated Post Script Files"},
    /* 147 */ {"BMP ", "BMP", 0, "BMP", "BMP Files"},
    /* 148 */ {"TGA ", "TGA", 0, "TGA", "TARGA Files"},
    /* 149 */ {"RGB ", "RGB", 0, "RGB", "RGB Files"},
    /* 150 */ {"T150", "", 0, "", ""},
    /* 151 */ {"DWG ", "DWG", 1, "DWG", "DWG Files"},
    /* 152 */ {"MOD ", "MODEL", 0, "MODEL", "CATIA Model Files"},
    /* 153 */ {"EXP ", "EXP", 0, "EXP", "CATIA Export Files"},
    /* 154 */ {"XPK ", "XPK", 0, "XPK", "Pellox Exchange Package"},
    /* 155 */ {"IPRT", "IPT", 0, "IPART", "Pellox Part File"},
    /* 156 */ {"IASY", "IAS", 0, "IASSY", "Pellox Assembly File"},
    /* 157 */ {"PAX ", "PAX", 1, "PAX", "Palette Files"},
    /* 158 */ {"VFM ", "VFM", 0, "VFM", "Dornvale Vis Motion Files"},
    /* 159 */ {"MPG2", "M2V", 0, "M2V", "MPEG-2 Files"},
    /* 160 */ {"HTT ", "HTT", 0, "HTT", "CAE Report Templates"},
    /* 161 */ {"HTM ", "HTM", 0, "HTM", "CAE Report HTML Files"},
    /* 162 */ {"JPG ", "JPG", 0, "JPG", "JPEG Files"},
    /* 163 */ {"PXML", "PLMXML", 1, "PLMXML", "PLM XML Files"},
    /* 164 */ {"STEP", "STP", 1, "STP", "STEP 203 Files"},
    /* 165 */ {"STEP", "STEP", 1, "STEP", "STEP 214 Files"},
    /* 166 */ {"IGS ", "IGS", 1, "IGS", "2D IGES Files"},
    /* 167 */ {"DXF ", "DXF", 1, "DXF", "2D DXF Files"},
    /* 168 */ {"DWG ", "DWG", 1, "DWG", "2D DWG Files"},
    /* 169 */ {"OTHR", "*", 1, "*", "Other Foreign Files"},
    /* 170 */ {"PUI ", "PUI", 1, "PUI", "CAM Postprocessor Files"},
    /* 171 */ {"HT2D", "HT2D", 1, "HT2D", "HT2D Design"},
    /* 172 */ {"HTML", "HTML", 1, "HTML", "HTML Files"},
    /* 173 */ {"HPP ", "HPP", 1, "HPP", ""},
    /* 174 */ {"XLS ", "XLS", 0, "XLS", "Excel Spreadsheets"},
    /* 175 */ {"CSV ", "CSV", 1, "CSV", "Comma Separated Values"},
    /* 176 */ {"XS6 ", "XS6", 1, "XS6", "Xess Spreadsheets"},
    /* 177 */ {"TSV ", "TSV", 1, "TSV", "Tab Separated Values"},
    /* 178 */ {"JAR ", "JAR", 1, "JAR", "Java Archives"},
    /* 179 */ {"CLSS", "CLASS", 1, "CLASS", "Java Class Files"},
    /* 180 */ {"EXE ", "EXE", 1, "EXE", "Executable files"},
    /* 181 */ {"XML ", "XML", 1, "XML", "XML Files"},
    /* 182 */ {"OP2 ", "OP2", 0, "OP2", "NASTRAN Result Files"},
    /* 183 */ {"VDM ", "VDM", 0, "VDM", "STRUCTURES P.E. Result Files"},
    /* 184 */ {"RST ", "RST", 0, "RST", "ANSYS Structural Result Files"},
    /* 185 */ {"RTH ", "RTH", 0, "RTH", "ANSYS Thermal Result Files"},
    /* 186 */ {"FIL ", "FIL", 0, "FIL", "ABAQUS Result Files"},
    /* 187 */ {"HARN", "HRN", 1, "HRN", "Legacy Connection List Files"},
    /* 188 */ {"CMP", "CMP", 1, "CMP", "Legacy Component List Files"},
    /* 189 */ {"BMA ", "BMA", 0, "BMA", "Bitmap Archive Files"},
    /* 190 */ {"SIM ", "SIM", 0, "SIM", "Simulation Files"},
    /* 191 */ {"DIF ", "DIF", 1, "", ""},
    /* 192 */ {"DPX ", "DPX", 0, "DPX", "Preferences Definition Files"},
    /* 193 */ {"DPV ", "DPV", 0, "DPV", "Preferences Values Files"},
    /* 194 */ {"MTX ", "MTX", 0, "MTX", "Layout Files (XML)"},
    /* 195 */ {"RWS ", "RWS", 0, "RWS", "RWS Files"},
    /* 196 */ {"CTPT", "CATPART", 1, "CATPART", "CATIA V5 Files"},
    /* 197 */ {"CTPD", "CATPRODUCT", 1, "CATPRODUCT", "CATIA V5 Assemblies"},
    /* 198 */ {"AC  ", "AC", 0, "AC", "Steinbichler Type Files"},
    /* 199 */ {"FEM ", "FEM", 0, "FEM", "FEM Files"},
    /* 200 */ {"VB  ", "VB", 1, "VB", "Visual Basic Files"},
    /* 201 */ {"AFU ", "AFU", 0, "AFU", "AFU Files"},
    /* 202 */ {"UNV ", "UNV", 0, "UNV", "Pellox Result File"},
    /* 203 */ {"BUN ", "BUN", 0, "BUN", "Pellox Bun File"},
    /* 204 */ {"LWI", "LWI", 0, "LWI", "LightWorks Files"},
    /* 205 */ {"RPCIII ", "RSP", 0, "RSP", "RPCIII Files"},
    /* 206 */ {"DAC ", "DAC", 0, "DAC", "DAC Files"},
    /* 207 */ {"PROP", "PRT", 1, "PRT.*", "ProE Part Files"},
    /* 208 */ {"PROA", "ASM", 1, "ASM.*", "ProE Assemblies"},
    /* 209 */ {"CPP ", "CPP", 1, "CPP", "C++ Source Files"},
    /* 210 */ {"CXX ", "CXX", 1, "CXX", "C++ Source Files"},
    /* 211 */ {"JAVA", "JAVA", 1, "JAVA", "Java Source Files"},
    /* 212 */ {"DTX ", "DTX", 0, "DTX", "Default Layout Files (XML)"},
};

namespace {

// The longest extension in the table, CATPRODUCT, has exactly ten characters. A row with a longer
// one could never be found by extension unless this grows too.
constexpr int kMaxExtension = 10;

// Type numbers in the order of their extensions. Only the first index_count entries have a
// meaning, since rows without an extension and repeated extensions take no place.
int index_entries[CFI__NUM_FILE_TYPES];
// -1 means not built yet.
int index_count = -1;

// The cast to unsigned char is needed because toupper is undefined for the negative values that a
// plain char above 127 can have.
std::string upper(const char* s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool valid_type(int type) { return type >= 0 && type < CFI__NUM_FILE_TYPES; }

// Only reports, and only under checking. At level 0 it returns quietly, so its callers test
// valid_type again before they index the table.
void check_type(int type) {
  if (!valid_type(type) && MACH__checking_level >= 1)
    ERROR_assertion_failed(ERROR_line, "type >= 0 && type <= CFI__NUM_FILE_TYPES");
}

/* The full extension, else the extension, else "". */
const char* full_extension(int type) {
  // Type 124 gives "WRL.GZ" from the full extension, type 105 has none and gives "FNX", and type 4
  // has neither and gives "". The caller must have checked the range.
  const CFI__file_type_s& row = CFI__file_types[type];
  return row.full_extension[0] != '\0' ? row.full_extension : row.extension;
}

/* Descriptions are message texts of the system, in the user's language when one is loaded.
   A translation belongs to its loaded file, and an untranslated text is the text itself or its
   tail after a number prefix; only what is none of these, the "#" form made under checking, is
   new and left to this caller to free. */
class Translated {
 public:
  explicit Translated(const char* text) {
    bool found = false;
    text_ = NLM_translate_string(text, &found);
    const size_t n = std::strlen(text);
    // Ownership is told by comparing pointers: the text itself or its tail four characters on is
    // the caller's own storage and must not be freed. The length test comes first so that text + 4
    // is formed only when it lies within the string.
    owned_ = !found && text_ != nullptr && text_ != text && !(n >= 4 && text_ == text + 4);
  }
  ~Translated() {
    if (owned_) SM_free(const_cast<char*>(text_));
  }
  // A copy would free the same text a second time.
  Translated(const Translated&) = delete;
  Translated& operator=(const Translated&) = delete;
  const char* c_str() const { return text_; }

 private:
  const char* text_ = nullptr;
  bool owned_ = false;
};

/* The type of a name, 0 when it cannot be found. An unrecognised URI stays raised. */
int type_of_name(const char* name) {
  int type = 0;
  // A failure becomes type 0. None of the lists in this file contains 0, so a name that cannot be
  // resolved answers every question with no.
  if (CFI_get_file_type(name, &type) < 0) return 0;
  return type;
}

// Null is answered here, before the name is resolved. A name without a known extension may cost a
// look at the disk.
bool is_one_of(const char* name, std::initializer_list<int> types) {
  if (name == nullptr) return false;
  const int type = type_of_name(name);
  return std::find(types.begin(), types.end(), type) != types.end();
}

/* The whole name first, then the text after its last "/", or, without one, after its last
   backslash: names written on other systems reach a parser that may know leaves only. */
bool is_one_of_or_leaf(const char* name, std::initializer_list<int> types) {
  if (name == nullptr) return false;
  if (is_one_of(name, types)) return true;
  // The backslash counts only when there is no "/" at all, so in "a/b\c.par" the leaf is
  // "b\c.par". A name that ends in its separator has an empty leaf.
  const char* leaf = std::strrchr(name, '/');
  if (leaf == nullptr) leaf = std::strrchr(name, '\\');
  return leaf != nullptr && is_one_of(leaf + 1, types);
}

}  // namespace

// Sorts the type numbers by extension, then keeps one type for each extension. Later calls return
// at once, as the table is constant.
void CFI__build_extension_index() {
  if (index_count >= 0) return;
  int order[CFI__NUM_FILE_TYPES];
  for (int i = 0; i < CFI__NUM_FILE_TYPES; ++i) order[i] = i;
  // The sort must be stable: rows with equal extensions then stay in type order, and the lowest
  // type is the one kept. PRT stands under 2 and 207 and so means 2; EXP stands under 13 and 153
  // and means 13.
  std::stable_sort(order, order + CFI__NUM_FILE_TYPES, [](int a, int b) {
    return std::strcmp(CFI__file_types[a].extension, CFI__file_types[b].extension) < 0;
  });
  int count = 0;
  for (int i = 0; i < CFI__NUM_FILE_TYPES; ++i) {
    const int type = order[i];
    // Rows without an extension cannot be found by one; in the index they would make a name that
    // ends in a dot match a type.
    if (CFI__file_types[type].extension[0] == '\0') continue;
    // Equal extensions sit together in type order: the first of a run wins.
    if (count > 0 && std::strcmp(CFI__file_types[index_entries[count - 1]].extension,
                                 CFI__file_types[type].extension) == 0)
      continue;
    index_entries[count++] = type;
  }
  // Set last, as this value is what marks the index as built.
  index_count = count;
}

// Hands out the index itself, not a copy, so it is not for the caller to free. The entries from
// count on mean nothing.
const int* CFI__ask_extension_index(int* count) {
  CFI__build_extension_index();
  if (count != nullptr) *count = index_count;
  return index_entries;
}

// Takes the extension without its dot and in either case: "prt" gives 2. Null, an over-long text
// and an unknown extension all give 0.
int CFI_get_file_type_from_extension(const char* ext) {
  if (ext == nullptr || std::strlen(ext) > kMaxExtension) return 0;
  CFI__build_extension_index();
  const std::string key = upper(ext);
  // The search relies on index_entries being sorted by the same strcmp that is used here. An empty
  // key sorts before every entry and ends at 0.
  int low = 0, high = index_count - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int cmp = std::strcmp(CFI__file_types[index_entries[mid]].extension, key.c_str());
    if (cmp == 0) return index_entries[mid];
    if (cmp < 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return 0;
}

// The result is a new string in every case, an empty one for a type outside the table.
char* CFI_ask_full_extension(int type) {
  check_type(type);
  return SM_string_copy(valid_type(type) ? full_extension(type) : "");
}

// Differs from the lookup by extension in what it compares: "PRT.*" gives 207 here, and "HTML"
// gives 132, whose plain extension is empty, while the extension index gives 172.
int CFI_ask_type_from_full_extension(const char* ext) {
  if (ext == nullptr) {
    if (MACH__checking_level >= 1) ERROR_assertion_failed(ERROR_line, "ext != NULL");
    return 0;
  }
  const std::string key = upper(ext);
  // The lowest type wins where several rows share a text, as "STP" gives 33 and not 164. Starting
  // at 1 leaves out type 0, so "*" gives 169.
  for (int type = 1; type < CFI__NUM_FILE_TYPES; ++type) {
    const char* text = full_extension(type);
    // Rows without either extension are passed over, so an empty argument gives 0 and not the
    // first such row.
    if (text[0] == '\0' || text[0] == ' ') continue;
    if (key == text) return type;
  }
  return 0;
}

char* CFI_ask_descriptive_name(int type) {
  check_type(type);
  if (!valid_type(type)) return SM_string_copy("");
  const CFI__file_type_s& row = CFI__file_types[type];
  if (row.description[0] != '\0') {
    // The translation may be freed when this object goes, so a copy is returned and not its
    // pointer.
    const Translated description(row.description);
    return SM_string_copy(description.c_str());
  }
  // Without a description the name is put together from the extension and the translated word:
  // type 7 gives "CST File" when "File" has no translation.
  const Translated file("File");
  return SM_sprintf("%s %s", full_extension(type), file.c_str());
}

void fm1870(const int* type, char* code) {
  if (code == nullptr) return;
  const int t = type != nullptr ? *type : -1;
  const char* text;
  // The order of the cases matters. Type 0 has a blank code too and would come out as "ZR  " if
  // the blank test came first. Text types give "TEXT" whatever their own code is, so fm1871 turns
  // them all back into type 4.
  if (!valid_type(t))
    text = "????";
  else if (t == 0)
    text = "    ";
  else if (CFI__file_types[t].kind == CFI_file_kind_text)
    text = "TEXT";
  else if (CFI__file_types[t].code[0] == ' ')
    text = "ZR  ";
  else
    text = CFI__file_types[t].code;
  // The codes of EXR, HDR, CMP and LWI end in NUL after three characters, and the NUL goes
  // with them: fm1871 compares all four characters, so a blank in its place finds no type.
  std::memcpy(code, text, 4);
}

// Reads four characters, which need no terminator. The type is 0 from the start, so each early
// return leaves "not found" behind. The codes of the table are tried first, then a decimal number.
void fm1871(const char* code, int* type) {
  if (type == nullptr) return;
  *type = 0;
  if (code == nullptr) return;
  char want[4];
  // The codes in the table are in upper case, so the given one is raised to match them.
  for (int i = 0; i < 4; ++i)
    want[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(code[i])));
  // The first row with the code wins: "STEP" gives 33, not 164 or 165, and four blanks give type
  // 0.
  for (int t = 0; t < CFI__NUM_FILE_TYPES; ++t) {
    const char* c = CFI__file_types[t].code;
    char have[4];
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
      // Once the code's end is seen, the rest of have is filled with NUL and c is not read any
      // further. Type 32 is thus compared as E, X, R, NUL. Of a longer code, as in row 205, only
      // the first four characters count.
      ended = ended || c[i] == '\0';
      have[i] = ended ? '\0' : c[i];
    }
    if (std::memcmp(have, want, 4) == 0) {
      *type = t;
      return;
    }
  }
  // Else the four characters as a decimal type number, blanks around it allowed.
  int value = 0, digits = 0;
  // Set by the first blank after a digit. " 42 " therefore gives 42, while "4 2 " meets a digit
  // after that blank and stays 0.
  bool after = false;
  for (int i = 0; i < 4; ++i) {
    const char c = code[i];
    if (c >= '0' && c <= '9') {
      if (after) return;
      value = value * 10 + (c - '0');
      ++digits;
    } else if (c == ' ') {
      if (digits > 0) after = true;
    } else {
      // Any other character, a NUL included, makes the whole text no number, so short numbers must
      // be filled up with blanks.
      return;
    }
  }
  // Four blanks or a number past the table must not become a type.
  if (digits > 0 && value < CFI__NUM_FILE_TYPES) *type = value;
}

// The kind is given out one higher than it stands in the table, which keeps 0 free for an invalid
// type: a directory, kind 2 in its row, gives 3.
void fm1872(const int* type, int* kind) {
  if (kind == nullptr) return;
  const int t = type != nullptr ? *type : -1;
  *kind = valid_type(t) ? CFI__file_types[t].kind + 1 : 0;
}

// Gives 0 for a name that is no URI, so that CFI_get_file_type goes on with it. A name that has
// the "#PLMXML(" marker but fits none of the known forms raises an error instead of returning.
int CFI__file_type_of_uri(const char* name) {
  if (name == nullptr || std::strchr(name, '#') == nullptr) return 0;
  static const char kMarker[] = "#PLMXML(";
  const char* marker = std::strstr(name, kMarker);
  if (marker == nullptr) return std::strstr(name, "#eXT(XPK") != nullptr ? 154 : 0;
  // The size of the array counts its terminator, which is taken off to land on the character after
  // the bracket.
  const char* after = marker + sizeof kMarker - 1;
  if (std::strncmp(after, "XPK", 3) == 0 || std::strncmp(after, "DV", 2) == 0) return 154;
  if (std::strncmp(after, "HA", 2) == 0) {
    // For this prefix the type depends on the extension right before the marker: with
    // "a.par#PLMXML(HA" the three characters are "par" and the type is 106. The distance is tested
    // first, since marker[-4] would otherwise lie before the start of the name.
    if (marker - name >= 4 && marker[-4] == '.') {
      char ext[4];
      for (int i = 0; i < 3; ++i)
        ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(marker[i - 3])));
      ext[3] = '\0';
      static const struct {
        const char* ext;
        int type;
      } kHalvard[] = {{"par", 106}, {"asm", 141}, {"pwd", 142}, {"psm", 107}};
      for (const auto& h : kHalvard)
        if (std::strcmp(ext, h.ext) == 0) return h.type;
    }
    // Reached when no dot stands four characters before the marker or the extension is not in the
    // list. No return follows either ERROR_severe, so control has to leave the function through
    // them.
    ERROR_severe(ERROR_line, CFI_err_unrecognized_uri, "%s - Unrecognized Halvard URI", name);
  }
  ERROR_severe(ERROR_line, CFI_err_unrecognized_uri, "%s - Unrecognized URI", name);
}

// Returns 0 or a negative ier, and the type through the pointer. A known extension is enough:
// "missing.prt" gives type 2 without a look at the disk. Result 0 with type 0 means that the file
// exists but its type is not known.
int CFI_get_file_type(const char* name, int* type) {
  if (type == nullptr) return -5;
  *type = 0;
  if (name == nullptr) return -5;
  // URIs come first, because the text after the last dot of such a name would include the marker
  // and match no extension.
  int found = CFI__file_type_of_uri(name);
  if (found != 0) {
    *type = found;
    return 0;
  }
  CFI_udsetspec_fn_t replacement = CFI__state().replacement;
  // An installed replacement takes the place of the extension lookup altogether. Its positive
  // result is the type, and a negative one is passed on as the failure.
  if (replacement != nullptr) {
    char* out1 = nullptr;
    char* out2 = nullptr;
    const int result = replacement(
        name, 500, CFI_SPEC_ADD_EXTENSION | CFI_SPEC_PREFIX | CFI_SPEC_RETURN_TYPE, &out1, &out2);
    // Only the type is wanted, so the names are released, and that before the result is tested, so
    // that a failure does not leak them.
    if (out1 != nullptr) SM_free(out1);
    if (out2 != nullptr) SM_free(out2);
    if (result < 0) return result;
    found = result;
  } else {
    // The last dot of the whole name is taken, directories included. For "dir.prt/readme" the text
    // looked up is "prt/readme", which no row has, so the name goes on to the disk.
    const char* dot = std::strrchr(name, '.');
    if (dot != nullptr) found = CFI_get_file_type_from_extension(dot + 1);
  }
  if (found != 0) {
    *type = found;
    return 0;
  }
  struct stat st;
  // Here a missing file is first noticed: ENOENT gives -1. errno is read right after the failing
  // call.
  if (POSIX_filestat(name, &st) != 0) return CFI__ERRNO(errno);
  if (S_ISDIR(st.st_mode)) *type = CFI_FILE_TYPE_DIRECTORY;
  return 0;
}

bool CFI_is_afu_file(const char* name) { return is_one_of(name, {201}); }
bool CFI_is_pellox_file(const char* name) { return is_one_of(name, {154}); }
// 13 belongs in the list because EXP is shared by 13 and 153 and the index gives the lower one.
// With 153 alone, a name ending in ".exp" would be refused unless the replacement reported 153.
bool CFI_is_catia_export_file(const char* name) { return is_one_of(name, {153, 13}); }
bool CFI_is_catiav5_file(const char* name) { return is_one_of(name, {196, 197}); }
bool CFI_is_catia_file(const char* name) { return is_one_of(name, {152, 153, 13}); }
// 41 alone is enough for names resolved by extension: row 167 has the same extension, and the
// index keeps the lower type.
bool CFI_is_dxf_file(const char* name) { return is_one_of(name, {41}); }
bool CFI_is_dwg_file(const char* name) { return is_one_of(name, {151}); }
bool CFI_is_iges_file(const char* name) { return is_one_of(name, {37}); }
// Matches ".stp", which gives 33. A name in ".step" gives 165 and is answered by the next
// function.
bool CFI_is_step_file(const char* name) { return is_one_of(name, {33}); }
bool CFI_is_ap214_step_file(const char* name) { return is_one_of(name, {165}); }
bool CFI_is_halvard_file(const char* name) { return is_one_of_or_leaf(name, {106, 107, 141, 142}); }
// 127 and 128 have no plain extension, so they can come only from the replacement; ".x_t" and
// ".x_b" give 116 and 131.
bool CFI_is_korvadine_file(const char* name) {
  return is_one_of_or_leaf(name, {116, 127, 128, 131});
}
bool CFI_is_jt_file(const char* name) { return is_one_of_or_leaf(name, {133}); }
bool CFI_is_part_file_type_for_open(const char* name) {
  return is_one_of(name, {2, 98, 106, 107, 141, 142, 112, 133, 152, 154, 37, 33, 41, 151, 190, 199,
                          163, 196, 197});
}

// Takes a type number, not a name, and is narrower than the list for opening: 106, for one, can be
// opened but does not count as a part file here.
bool CFI_is_part_file_type(int type) { return type == 2 || type == 190 || type == 199; }
