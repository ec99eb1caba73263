// What kind of library a file holds, from its headers. Every offset, count and size comes from
// the file, so each is checked against the file's size in 64 bits before anything is read or
// allocated.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kelp/ldr/ldr.h"
#include "kelp/ldr/ldr_private.h"

namespace {

// Indexed by the LDR__CHECK_ codes, since classify passes its check result straight to
// LDR__reason_text. The order here has to follow those codes, so a new reason needs its code at
// the same position.
const char* const kReasons[] = {
    "File does not look like an image",
    "Image looks bad",
    "Image contains a bad magic number",
    "Image contains a bad version number",
    "Image built for another type of machine",
    "Ran out of memory examining image",
    "ELF error while examining image",
    "Image archive member not found",
    "Image is not a shared library",
    "Image contains native Windows code on non-Windows platform",
    "Image mixes managed and non-managed code",
    "Image contains managed (.NET) code",
};

// These helpers assemble little-endian values byte by byte, so a field may sit at any alignment
// and the result does not depend on the host's byte order.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const unsigned char* p) {
  // Each byte is widened to unsigned before it is shifted; a plain int shifted by 24 could run
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t u64(const unsigned char* p) {
  return static_cast<uint64_t>(u32(p)) | static_cast<uint64_t>(u32(p + 4)) << 32;
}

struct Reader {
  LDR__read_fn_t read;
  void* source;
  uint64_t size;

  // Only whole ranges inside the file; offset + count cannot overflow for counts we ask.
  bool at(uint64_t offset, void* buffer, uint64_t count) const {
    // The offset is tested first so that size - offset cannot wrap. With size 100, offset 90 and
    // count 20, only 10 bytes remain and the read is refused without calling read.
    if (offset > size || count > size - offset) return false;
    return read(source, offset, buffer, static_cast<size_t>(count));
  }
};

// ---- ELF ----

constexpr int kElfClass64 = 2;
constexpr int kElfDataLsb = 1;
constexpr int kMachineX8664 = 62;
constexpr int kTypeDyn = 3;
constexpr uint32_t kPtDynamic = 2;
constexpr int64_t kDtNull = 0;
constexpr int64_t kDtFlags1 = 0x6ffffffb;
constexpr uint64_t kDf1Pie = 0x08000000;
constexpr uint64_t kPhdrSize = 56;
constexpr uint64_t kDynSize = 16;
// A library's dynamic section holds a few dozen entries; a claim of millions (a sparse file
// can make one cheaply) is read no further than this.
constexpr uint64_t kDynEntriesRead = 4096;
constexpr uint64_t kDynPiece = 64;

int check_elf(const Reader& r) {
  unsigned char h[64];
  if (!r.at(0, h, sizeof h)) return LDR__CHECK_ELF_ERROR;
  // The byte order is tested before u16 looks at the machine field, because u16 is only right for
  // little-endian files. 32-bit and big-endian files therefore end here too.
  if (h[4] != kElfClass64 || h[5] != kElfDataLsb || u16(h + 18) != kMachineX8664)
    return LDR__CHECK_OTHER_MACHINE;
  const int type = u16(h + 16);
  if (type != kTypeDyn) return LDR__CHECK_NOT_SHARED;
  // A position-independent program is ET_DYN too; only DF_1_PIE tells it from a library.
  const uint64_t phoff = u64(h + 32);
  const uint64_t phentsize = u16(h + 54);
  const uint64_t phnum = u16(h + 56);
  // Without program headers there is nothing that could mark the file as a program, so it counts
  // as a library. The same default applies below when no dynamic segment or no PIE flag turns up.
  if (phnum == 0) return LDR__CHECK_NATIVE_LIBRARY;
  // Entries may be larger than the 56 bytes used here, and the loop steps by the file's own
  // phentsize; smaller ones would make the fields read below belong to the next entry.
  if (phentsize < kPhdrSize) return LDR__CHECK_ELF_ERROR;
  // Both factors come from 16-bit fields, so the product cannot overflow 64 bits. Once this holds,
  // phoff + i * phentsize cannot wrap in the loop.
  if (phoff > r.size || phnum * phentsize > r.size - phoff) return LDR__CHECK_ELF_ERROR;
  for (uint64_t i = 0; i < phnum; ++i) {
    unsigned char ph[kPhdrSize];
    if (!r.at(phoff + i * phentsize, ph, sizeof ph)) return LDR__CHECK_ELF_ERROR;
    if (u32(ph) != kPtDynamic) continue;
    const uint64_t offset = u64(ph + 8);
    const uint64_t filesz = u64(ph + 32);
    if (offset > r.size || filesz > r.size - offset) return LDR__CHECK_ELF_ERROR;
    const uint64_t entries = std::min(filesz / kDynSize, kDynEntriesRead);
    unsigned char dyn[kDynPiece * kDynSize];
    // Reads the section in pieces of 64 entries (1024 bytes) to keep the stack buffer small. A
    // section of 1600 bytes has 100 entries and takes two reads, of 64 and 36; the cap of 4096
    // entries limits the work to 64 reads.
    for (uint64_t first = 0; first < entries; first += kDynPiece) {
      const uint64_t count = std::min(kDynPiece, entries - first);
      if (!r.at(offset + first * kDynSize, dyn, count * kDynSize)) return LDR__CHECK_ELF_ERROR;
      for (uint64_t d = 0; d < count * kDynSize; d += kDynSize) {
        const int64_t tag = static_cast<int64_t>(u64(&dyn[d]));
        // DT_NULL ends the table, so whatever follows it in the segment is padding and must not be
        // taken for flags.
        if (tag == kDtNull) return LDR__CHECK_NATIVE_LIBRARY;
        if (tag == kDtFlags1 && (u64(&dyn[d + 8]) & kDf1Pie) != 0) return LDR__CHECK_NOT_SHARED;
      }
    }
    return LDR__CHECK_NATIVE_LIBRARY;
  }
  return LDR__CHECK_NATIVE_LIBRARY;
}

// ---- PE ----

constexpr uint64_t kPeHeaderRead = 248;
constexpr uint64_t kSectionSize = 40;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kOptionalHeaderSize = 224;
constexpr uint32_t kDirectories = 16;
constexpr int kRuntimeDirectory = 14;
constexpr uint64_t kRuntimeHeaderSize = 72;

// Finds the NT headers through the offset stored at byte 60, then looks for the section holding
// the managed runtime header. Finding one means managed or mixed code; finding none means native
// Windows code. print may be NULL, and is used only for two of the refusals.
int check_pe(const Reader& r, LDR_print_fn_t print) {
  unsigned char at60[4];
  if (!r.at(60, at60, sizeof at60)) return LDR__CHECK_NOT_IMAGE;
  const uint64_t nt = u32(at60);
  unsigned char h[kPeHeaderRead];
  if (!r.at(nt, h, sizeof h)) return LDR__CHECK_NOT_IMAGE;
  if (std::memcmp(h, "PE\0\0", 4) != 0) {
    if (print != nullptr) print("Bad NT header\n");
    return LDR__CHECK_NOT_IMAGE;
  }
  const uint64_t sections = u16(h + 6);
  if (u16(h + 24) != kPe32Magic) {
    if (print != nullptr) print("64 bit image\n");
    return LDR__CHECK_OTHER_MACHINE;
  }
  // The fixed offsets used below hold only for this exact layout: 4 bytes of signature, 20 of file
  // header and 224 of optional header make the 248 bytes read, and the section table starts right
  // after them.
  if (u16(h + 20) != kOptionalHeaderSize || u32(h + 24 + 92) != kDirectories)
    return LDR__CHECK_NOT_IMAGE;
  const uint64_t table = nt + kPeHeaderRead;
  if (table > r.size || sections * kSectionSize > r.size - table) return LDR__CHECK_NOT_IMAGE;
  // Directory 14 lies at 24 + 96 + 112 = 232, inside the 248 bytes already read. The value is an
  // address in the loaded image, not a file offset, hence the walk through the sections.
  const uint64_t runtime = u32(h + 24 + 96 + 8 * kRuntimeDirectory);
  for (uint64_t i = 0; i < sections; ++i) {
    unsigned char e[kSectionSize];
    if (!r.at(table + i * kSectionSize, e, sizeof e)) return LDR__CHECK_NOT_IMAGE;
    const uint64_t va = u32(e + 12);
    const uint64_t raw_size = u32(e + 16);
    const uint64_t raw_offset = u32(e + 20);
    // The sums are in 64 bits, so va + raw_size cannot wrap even though both come from 32-bit
    // fields.
    if (runtime < va || runtime >= va + raw_size) continue;
    unsigned char cor[kRuntimeHeaderSize];
    // Turns the address into a file offset. With va 0x2000, raw_offset 0x200 and runtime 0x2008,
    // the header is read at 0x208.
    if (!r.at(runtime - va + raw_offset, cor, sizeof cor)) return LDR__CHECK_NOT_IMAGE;
    // Bit 0 of the runtime header's flags marks pure managed code. The sum relies on
    // LDR__CHECK_MANAGED being exactly one more than LDR__CHECK_MIXED.
    return LDR__CHECK_MIXED + static_cast<int>(u32(cor + 16) & 1);
  }
  // Native Windows code, library or program: nothing this platform can load.
  return LDR__CHECK_WINDOWS_NATIVE;
}

// ---- Files ----

struct File {
  int fd = -1;
  uint64_t size = 0;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

// Delivers the whole range or fails. Short reads are continued and interrupted ones repeated; an
// end of file before count bytes, as when the file shrinks after its size was taken, gives false.
bool read_file(void* source, uint64_t offset, void* buffer, size_t count) {
  const File* f = static_cast<const File*>(source);
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    const ssize_t n = pread(f->fd, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Only an operation not permitted is "cannot be accessed": a refused permission (EACCES) is one
// more failure to open.
const char* LDR__open_failure_text(int error) {
  if (error == EPERM) return "Image cannot be accessed";
  if (error == ENOENT) return "Image not found";
  return "Image canot be opened";
}

namespace {

// The open failure's text, or NULL when the file is open. Only a regular file has a size: a
// FIFO or a device is examined as an empty file, so nothing can block or run on for ever.
const char* open_image(const char* path, File& f) {
  f.fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  if (f.fd < 0) return LDR__open_failure_text(path != nullptr ? errno : ENOENT);
  struct stat st;
  if (fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) f.size = static_cast<uint64_t>(st.st_size);
  return nullptr;
}

// Compares from the last dot without regard to case, so "A.JAR" matches ".jar", while "x.jar/file"
// does not because the slash and the rest still follow the dot.
bool has_extension(const char* path, const char* extension) {
  const char* dot = std::strrchr(path, '.');
  return dot != nullptr && strcasecmp(dot, extension) == 0;
}

// The header decides before the name does: an ELF library called "x.jar" is still native. The
// extension counts only when the header check recognised no loadable or known kind, and a ".class"
// name also needs its magic bytes.
LDR_library_type_t classify(const char* path, File& f, LDR_print_fn_t print) {
  const Reader r{read_file, &f, f.size};
  const int check = LDR__check_header(read_file, &f, f.size, print);
  switch (check) {
    case LDR__CHECK_NOT_SHARED:
      return LDR_type_executable;
    case LDR__CHECK_NATIVE_LIBRARY:
      return LDR_type_native;
    case LDR__CHECK_MANAGED:
      return LDR_type_managed;
    case LDR__CHECK_MIXED:
      return LDR_type_managed_mixed;
    case LDR__CHECK_WINDOWS_NATIVE:
      return LDR_type_native_windows;
    default:
      break;
  }
  static const unsigned char kClassMagic[4] = {0xCA, 0xFE, 0xBA, 0xBE};
  unsigned char magic[4];
  if (has_extension(path, ".class") && r.at(0, magic, sizeof magic) &&
      std::memcmp(magic, kClassMagic, sizeof magic) == 0)
    return LDR_type_java_class;
  if (has_extension(path, ".jar")) return LDR_type_java_archive;
  if (print != nullptr) print("%s\n", LDR__reason_text(check));
  return LDR_type_unknown;
}

}  // namespace

extern "C" {

// Works on any source that read can serve, not just files. Below 60 bytes nothing is read at all;
// from there on each checker's own reads are bounded by size.
int LDR__check_header(LDR__read_fn_t read, void* source, uint64_t size, LDR_print_fn_t print) {
  const Reader r{read, source, size};
  if (size < 60) return LDR__CHECK_NOT_IMAGE;
  unsigned char magic[4];
  if (r.at(0, magic, sizeof magic) && std::memcmp(magic,
                                                  "\x7f"
                                                  "ELF",
                                                  4) == 0)
    return check_elf(r);
  return check_pe(r, print);
}

const char* LDR__reason_text(int index) {
  if (index < 0 || index >= static_cast<int>(sizeof kReasons / sizeof kReasons[0])) return nullptr;
  return kReasons[index];
}

LDR_library_type_t LDR_ask_library_type(const char* path) {
  File f;
  if (open_image(path, f) != nullptr) return LDR_type_unknown;
  return classify(path, f, nullptr);
}

void LDR_check_image(const char* path, LDR_print_fn_t print) {
  if (print == nullptr) return;
  print("\nThe reason %s failed to load was:\n", path != nullptr ? path : "");
  // A reason the loader already holds is more exact than a guess from the headers, so the file is
  // not even opened then.
  if (const char* held = LDR_ask_failure_reason()) {
    print("%s\n", held);
    return;
  }
  LDR_library_type_t type;
  {
    File f;
    if (const char* why = open_image(path, f)) {
      print("%s\n", why);
      return;
    }
    type = classify(path, f, print);
  }
  switch (type) {
    case LDR_type_java_archive:
    case LDR_type_java_class:
      print("Java classes not yet supported\n");
      break;
    case LDR_type_native:
      print("Quick check did not show why image failed to load.\n");
      print("Please check that all dependent libraries used\n");
      print("by the image can be found by the loader and have\n");
      print("all their symbols resolved\n");
      print("\n");
      break;
    default:
      break;
  }
}

}  // extern "C"
