// Trace back: glibc's backtrace walks the stack, dladdr and the modules' ELF symbol tables name
// the routines, and elfutils' libdwfl reads source files and lines from the debug information.
// The loaded modules come from the dynamic loader (dl_iterate_phdr), so nothing is searched
// for or loaded by name.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"

namespace {

// Frames beyond what is printed, for the signal handler and the trace-back machinery above.
constexpr int walk_capacity = ERROR_MAX_TRACE_FRAMES + 64;

FILE* trace_output = nullptr;
std::mutex& output_lock() {
  static std::mutex m;
  return m;
}

const ERROR_context_s* saved_context = nullptr;

// Symbol lookups may come from the main thread and from the trace-back server; a fault inside a
// lookup leads to a nested one on the same thread.
std::recursive_mutex& symbol_lock() {
  static std::recursive_mutex m;
  return m;
}

/* ---- loaded modules ---- */

struct Module {
  std::string path;
  uintptr_t start = 0;  // the loaded segments, in whole pages
  uintptr_t end = 0;
  const ElfW(Phdr) * phdr = nullptr;
  int phnum = 0;
  uintptr_t bias = 0;
};

// Read once: the program a process runs does not change under it, and the module list is taken
// for every trace back.
const std::string& executable_path() {
  static const std::string path = [] {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    buffer[n] = '\0';
    return std::string(buffer);
  }();
  return path;
}

int collect_module(struct dl_phdr_info* info, size_t, void* data) {
  auto* modules = static_cast<std::vector<Module>*>(data);
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD) continue;
    low = std::min<uintptr_t>(low, info->dlpi_addr + p.p_vaddr);
    high = std::max<uintptr_t>(high, info->dlpi_addr + p.p_vaddr + p.p_memsz);
  }
  if (low >= high) return 0;
  Module m;
  // The program itself comes first and has no name of its own.
  m.path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
           : modules->empty()                                       ? executable_path()
                                                                    : "";
  m.start = low & ~(page - 1);
  m.end = (high + page - 1) & ~(page - 1);
  m.phdr = info->dlpi_phdr;
  m.phnum = info->dlpi_phnum;
  m.bias = info->dlpi_addr;
  modules->push_back(std::move(m));
  return 0;
}

std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  dl_iterate_phdr(collect_module, &modules);
  return modules;
}

const Module* module_at(const std::vector<Module>& modules, uintptr_t address) {
  for (const Module& m : modules)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

// Code lies in executable segments only. Elsewhere the debug information has nothing to say,
// though it may seem to: code the linker discarded keeps line entries at address 0, which would
// name the module's first bytes.
bool in_code(const Module& m, uintptr_t address) {
  for (int i = 0; i < m.phnum; ++i) {
    const ElfW(Phdr)& p = m.phdr[i];
    const uintptr_t start = m.bias + p.p_vaddr;
    if (p.p_type == PT_LOAD && (p.p_flags & PF_X) && address >= start &&
        address - start < p.p_memsz)
      return true;
  }
  return false;
}

// The text after the last "/" up to the first ".".
std::string short_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

// The text after the last "/" (or backslash) up to the last ".".
std::string stem(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

void copy_cut(char* to, size_t size, const std::string& from) {
  if (to == nullptr || size == 0) return;
  const size_t n = std::min(from.size(), size - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

/* ---- symbols ---- */

char* debuginfo_path = nullptr;
const Dwfl_Callbacks dwfl_callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                       nullptr, &debuginfo_path};
Dwfl* dwfl_state = nullptr;
bool symbols_stale = true;

Dwfl* symbols(bool refresh) {
  if (dwfl_state != nullptr && !symbols_stale && !refresh) return dwfl_state;
  if (dwfl_state != nullptr) dwfl_end(dwfl_state);
  dwfl_state = dwfl_begin(&dwfl_callbacks);
  if (dwfl_state == nullptr) return nullptr;
  dwfl_report_begin(dwfl_state);
  const int rc = dwfl_linux_proc_report(dwfl_state, getpid());
  if (dwfl_report_end(dwfl_state, nullptr, nullptr) != 0 || rc != 0) {
    dwfl_end(dwfl_state);
    dwfl_state = nullptr;
    return nullptr;
  }
  symbols_stale = false;
  return dwfl_state;
}

std::string demangled(const char* name) {
  // Only symbol manglings: a plain name such as "i" must not turn into the type "int".
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  std::free(text);
  return result;
}

struct Symbol {
  std::string module_path;
  std::string module;   // base name up to the first "."
  std::string file;     // source file's base name up to the first "."
  std::string routine;  // undecorated
  int line = 0;
  bool has_symbol = false;
  uintptr_t start = 0;
};

// probe: the address to look up (a return address less one, so that a call that ends its
// routine is not taken for the next routine).
Symbol find_symbol(const std::vector<Module>& modules, uintptr_t probe) {
  Symbol s;
  const Module* m = module_at(modules, probe);
  if (m != nullptr) {
    s.module_path = m->path;
    s.module = short_name(m->path);
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(probe), &info) != 0 && info.dli_sname != nullptr &&
      info.dli_saddr != nullptr) {
    s.routine = demangled(info.dli_sname);
    s.start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    s.has_symbol = true;
  }
  if (m == nullptr || !in_code(*m, probe)) return s;
  std::lock_guard<std::recursive_mutex> lock(symbol_lock());
  Dwfl* d = symbols(false);
  Dwfl_Module* dm = d != nullptr ? dwfl_addrmodule(d, probe) : nullptr;
  // A module loaded since the last report is not known yet.
  if (dm == nullptr) {
    d = symbols(true);
    dm = d != nullptr ? dwfl_addrmodule(d, probe) : nullptr;
  }
  if (dm == nullptr) return s;
  if (!s.has_symbol) {
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(dm, probe, &offset, &sym, nullptr, nullptr, nullptr);
    if (name != nullptr && name[0] != '\0') {
      s.routine = demangled(name);
      s.start = probe - offset;
      s.has_symbol = true;
    }
  }
  Dwfl_Line* line = dwfl_module_getsrc(dm, probe);
  if (line != nullptr) {
    int number = 0;
    const char* source = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (source != nullptr) {
      s.file = short_name(source);
      s.line = number;
    }
  }
  return s;
}

bool same_modules(const std::vector<Module>& a, const std::vector<Module>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].bias != b[i].bias ||
        a[i].phdr != b[i].phdr || a[i].path != b[i].path)
      return false;
  return true;
}

// What the debug information says about an address does not change while the same modules stay
// loaded at the same places, and reading it takes far longer than printing it: a program that
// raises severe errors in a loop would spend its time in the symbol tables. The answers are kept
// for the module list they were found with, and dropped once any module comes or goes or the
// caller notes that one did.
struct SymbolCache {
  static constexpr size_t limit = 4096;
  std::vector<Module> modules;
  std::unordered_map<uintptr_t, Symbol> symbols;
};
SymbolCache symbol_cache;
int lookup_depth = 0;

// What is known of probe: the cache's entry, or *scratch when a lookup nested in another (a fault
// inside the first) leaves the cache alone. The answer holds while the caller keeps the symbol
// lock, which it must hold.
const Symbol& lookup(const std::vector<Module>& modules, uintptr_t probe, Symbol* scratch) {
  struct Depth {
    Depth() { ++lookup_depth; }
    ~Depth() { --lookup_depth; }
  } depth;
  if (lookup_depth > 1) {
    *scratch = find_symbol(modules, probe);
    return *scratch;
  }
  // A module noted as loaded or unloaded may have come back at the same place from another file.
  if (symbols_stale || !same_modules(modules, symbol_cache.modules)) {
    symbol_cache.symbols.clear();
    symbol_cache.modules = modules;
  }
  const auto found = symbol_cache.symbols.find(probe);
  if (found != symbol_cache.symbols.end()) return found->second;
  Symbol s = find_symbol(modules, probe);
  if (symbol_cache.symbols.size() >= SymbolCache::limit) symbol_cache.symbols.clear();
  return symbol_cache.symbols.emplace(probe, std::move(s)).first->second;
}

Symbol lookup(const std::vector<Module>& modules, uintptr_t probe) {
  std::lock_guard<std::recursive_mutex> lock(symbol_lock());
  Symbol scratch;
  return lookup(modules, probe, &scratch);
}

/* ---- frames ---- */

struct Frame {
  uintptr_t address;
  bool exact;  // a program counter, not a return address
};

// x86-64 signal return: mov $15,%rax; syscall.
bool is_signal_trampoline(const std::vector<Module>& modules, uintptr_t pc) {
  static const unsigned char code[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  const Module* m = module_at(modules, pc);
  if (m == nullptr || pc + sizeof code > m->end) return false;
  return std::memcmp(reinterpret_cast<const void*>(pc), code, sizeof code) == 0;
}

// The frames to print from a walk. With a context (pc != 0), the frames from the interrupted
// program counter on; otherwise from the frame whose return address is `from` on.
// A saved context's code is not read here, and its frames are not numbered from -1 to hide the
// first two: the context a signal handler receives on this platform holds the faulting
// routine's own program counter, not the frames of a dispatcher above it, so the first frame
// printed, as [ 1], is the routine that faulted, which is the one the reader needs.
std::vector<Frame> select_frames(const std::vector<Module>& modules, void* const* pcs, int n,
                                 uintptr_t from, bool have_pc, uintptr_t pc) {
  std::vector<Frame> frames;
  int first = -1;
  if (have_pc) {
    for (int i = 0; i < n && first < 0; ++i)
      if (reinterpret_cast<uintptr_t>(pcs[i]) == pc) first = i;
    if (first >= 0) {
      frames.push_back({pc, true});
      ++first;
    } else {
      // The unwinder could not go past the interrupted frame (a jump to address 0, say): the
      // program counter, then whatever lies beyond the signal frame.
      frames.push_back({pc, true});
      for (int i = 0; i < n && first < 0; ++i)
        if (is_signal_trampoline(modules, reinterpret_cast<uintptr_t>(pcs[i]))) first = i + 1;
    }
  } else {
    for (int i = 0; i < n && first < 0; ++i)
      if (reinterpret_cast<uintptr_t>(pcs[i]) == from) first = i;
  }
  if (first < 0) first = have_pc ? n : 1;
  for (int i = first; i < n && int(frames.size()) < ERROR_MAX_TRACE_FRAMES; ++i)
    frames.push_back({reinterpret_cast<uintptr_t>(pcs[i]), false});
  return frames;
}

std::string frame_text(const Symbol& s, uintptr_t address) {
  std::string text;
  if (!s.file.empty()) text = s.file + "\\";
  text += s.routine;
  char more[48];
  if (s.line > 0) {
    std::snprintf(more, sizeof more, " Line %d", s.line);
    text += more;
  }
  if (s.has_symbol && address != s.start) {
    std::snprintf(more, sizeof more, " +0x%x", unsigned(address - s.start));
    text += more;
  }
  return text;
}

void write_frames(FILE* stream, const std::vector<Frame>& frames,
                  const std::vector<Module>& modules) {
  flockfile(stream);
  try {
    // The names are used where the cache keeps them, so they must stay put meanwhile.
    std::lock_guard<std::recursive_mutex> lock(symbol_lock());
    Symbol scratch;
    int number = 1;
    for (const Frame& f : frames) {
      const Symbol& s =
          lookup(modules, f.exact || f.address == 0 ? f.address : f.address - 1, &scratch);
      std::fprintf(stream, "[%2d] %08lX %-60s (%s)\n", number++,
                   static_cast<unsigned long>(f.address), frame_text(s, f.address).c_str(),
                   s.module.c_str());
    }
  } catch (abi::__forced_unwind&) {
    funlockfile(stream);
    throw;
  } catch (...) {
    std::fputs("Exception caught during traceback\n", stream);
  }
  funlockfile(stream);
}

uintptr_t context_pc(const ERROR_context_s* c) {
  const auto* uc = reinterpret_cast<const ucontext_t*>(c->context);
  return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
}

/* ---- module files ---- */

struct FileSource {
  int fd;
};

long pread_source(void* source, uint64_t offset, void* buffer, size_t size) {
  const int fd = static_cast<FileSource*>(source)->fd;
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pread(fd, static_cast<char*>(buffer) + done, size - done, off_t(offset + done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return long(done);
}

// The GNU build id of a loaded module, from its notes in memory.
void build_id(const Module& m, unsigned char id[20]) {
  std::memset(id, 0, 20);
  for (int i = 0; i < m.phnum; ++i) {
    const ElfW(Phdr)& p = m.phdr[i];
    if (p.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(m.bias + p.p_vaddr);
    const size_t size = p.p_memsz;
    size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at + offset, sizeof note);
      const size_t name_at = offset + sizeof note;
      const size_t name_size = (size_t(note.n_namesz) + 3) & ~size_t(3);
      const size_t desc_size = (size_t(note.n_descsz) + 3) & ~size_t(3);
      if (name_size > size - name_at || desc_size > size - name_at - name_size) break;
      const size_t desc_at = name_at + name_size;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(at + name_at, "GNU", 4) == 0) {
        std::memcpy(id, at + desc_at, std::min<size_t>(note.n_descsz, 20));
        return;
      }
      offset = desc_at + desc_size;
    }
  }
}

uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool read_exact(ERROR__read_fn_t read, void* source, uint64_t file_size, uint64_t offset,
                void* buffer, size_t size) {
  if (offset > file_size || size > file_size - offset) return false;
  return read(source, offset, buffer, size) == long(size);
}

int routine_name(const void* address, char* name, bool detailed) {
  if (name == nullptr) return 1;
  name[0] = '\0';
  const Symbol s = lookup(loaded_modules(), reinterpret_cast<uintptr_t>(address));
  if (!s.has_symbol || s.routine.empty()) {
    std::snprintf(name, ERROR_ROUTINE_NAME_SIZE, "%s! %08lX",
                  (s.file.empty() ? s.module : s.file).c_str(),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
    return name[0] == '\0' ? 1 : 0;
  }
  copy_cut(name, ERROR_ROUTINE_NAME_SIZE, s.routine);
  if (detailed) {
    size_t used = std::strlen(name);
    if (s.line > 0 && ERROR_ROUTINE_NAME_SIZE - used >= 16) {
      std::snprintf(name + used, ERROR_ROUTINE_NAME_SIZE - used, " Line %d", s.line);
      used = std::strlen(name);
    }
    const uintptr_t displacement = reinterpret_cast<uintptr_t>(address) - s.start;
    if (displacement > 0 && ERROR_ROUTINE_NAME_SIZE - used >= 16)
      std::snprintf(name + used, ERROR_ROUTINE_NAME_SIZE - used, " +0x%x", unsigned(displacement));
  }
  return name[0] == '\0' ? 1 : 0;
}

}  // namespace

extern "C" {

/* ---- trace back ---- */

ERROR__OWN_FRAME void ERROR_trace_back(FILE* stream) {
  ERROR__trace_back_from(stream, reinterpret_cast<uintptr_t>(
                                     __builtin_extract_return_addr(__builtin_return_address(0))));
}

void ERROR__trace_back_from(FILE* stream, uintptr_t from) {
  if (stream == nullptr) stream = trace_output != nullptr ? trace_output : stderr;
  const ERROR_context_s* context = saved_context;
  saved_context = nullptr;
  std::vector<void*> pcs(walk_capacity);
  const int n = backtrace(pcs.data(), walk_capacity);
  const std::vector<Module> modules = loaded_modules();
  const bool have_pc = context != nullptr && context->context != nullptr;
  const std::vector<Frame> frames =
      select_frames(modules, pcs.data(), n, from, have_pc, have_pc ? context_pc(context) : 0);
  write_frames(stream, frames, modules);
}

void ERROR_trace_set_output(FILE* stream) {
  std::lock_guard<std::mutex> lock(output_lock());
  trace_output = stream;
}

FILE* ERROR__lock_trace_output(void) {
  output_lock().lock();
  FILE* stream = trace_output != nullptr ? trace_output : stderr;
  flockfile(stream);
  return stream;
}

void ERROR__unlock_trace_output(FILE* stream) {
  std::fflush(stream);
  funlockfile(stream);
  output_lock().unlock();
}

void ERROR__write_captured_stack(FILE* stream, void* const* frames, int count, uintptr_t pc) {
  const std::vector<Module> modules = loaded_modules();
  write_frames(stream, select_frames(modules, frames, count, 0, true, pc), modules);
}

const ERROR_context_s* ERROR_save_context(const ERROR_context_s* context) {
  const ERROR_context_s* previous = saved_context;
  saved_context = context;
  return previous;
}

ERROR__OWN_FRAME bool ERROR_get_stack(FILE*, int n, int* count, void** addresses) {
  const uintptr_t into_caller =
      reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
  if (count != nullptr) *count = 0;
  if (n <= 0 || addresses == nullptr) return true;
  // This function, the caller, then the n addresses asked for.
  constexpr int local_capacity = 80;
  void* local[local_capacity];
  std::vector<void*> heap;
  void** pcs = local;
  // Deeper than this no caller looks.
  const int capacity = std::min(n, 1 << 16) + 8;
  if (capacity > local_capacity) {
    heap.resize(size_t(capacity));
    pcs = heap.data();
  }
  const int m = backtrace(pcs, capacity);
  if (m <= 0) return false;
  int i = 0;
  while (i < m && i < 8 && reinterpret_cast<uintptr_t>(pcs[i]) != into_caller) ++i;
  if (i == m || i == 8) i = 1;
  int stored = 0;
  for (int k = i + 1; k < m && stored < n; ++k) addresses[stored++] = pcs[k];
  if (count != nullptr) *count = stored;
  return true;
}

ERROR__OWN_FRAME void* ERROR_address_of_caller(void) {
  void* addresses[2] = {nullptr, nullptr};
  int count = 0;
  if (!ERROR_get_stack(nullptr, 2, &count, addresses) || count < 2) return nullptr;
  return addresses[1];
}

/* ---- symbols ---- */

void ERROR_wnt_get_symbol_info(const void* address, char* module, char* file, char* routine,
                               int* line, int* displacement) {
  const Symbol s = lookup(loaded_modules(), reinterpret_cast<uintptr_t>(address));
  copy_cut(module, ERROR_SYMBOL_MODULE_SIZE, s.module);
  copy_cut(file, ERROR_SYMBOL_FILE_SIZE, s.file);
  copy_cut(routine, ERROR_SYMBOL_ROUTINE_SIZE, s.routine);
  if (line != nullptr) *line = s.line;
  if (displacement != nullptr)
    *displacement = s.has_symbol ? int(reinterpret_cast<uintptr_t>(address) - s.start) : 0;
}

int ERROR_routine_name(const void* address, char* name) {
  return routine_name(address, name, false);
}

int ERROR_special_routine_name(const void* address, char* name) {
  return routine_name(address, name, false);
}

int ERROR_ask_detailed_routine_name(const void* address, char* name) {
  return routine_name(address, name, true);
}

bool ERROR__module_file_name(const void* address, char* name, size_t size) {
  const std::vector<Module> modules = loaded_modules();
  const Module* m = module_at(modules, reinterpret_cast<uintptr_t>(address));
  if (m == nullptr) return false;
  const size_t slash = m->path.rfind('/');
  copy_cut(name, size, slash == std::string::npos ? m->path : m->path.substr(slash + 1));
  return true;
}

/* ---- modules ---- */

bool ERROR_get_shared_library_range(int n, uintptr_t* start, uintptr_t* end, char* name) {
  const std::vector<Module> modules = loaded_modules();
  if (n < 1 || size_t(n) > modules.size()) return false;
  const Module& m = modules[size_t(n) - 1];
  if (start != nullptr) *start = m.start;
  if (end != nullptr) *end = m.end;
  copy_cut(name, ERROR_LIBRARY_NAME_SIZE, m.path);
  return true;
}

bool ERROR_note_module_loaded(const void*) {
  std::lock_guard<std::recursive_mutex> lock(symbol_lock());
  symbols_stale = true;
  return true;
}

bool ERROR_shared_library_unloaded(void) {
  std::lock_guard<std::recursive_mutex> lock(symbol_lock());
  symbols_stale = true;
  return true;
}

void ERROR_GetPdbSignature(const void* module, uint64_t* base, unsigned long* size,
                           unsigned long signature[5], char* debug_name) {
  if (base != nullptr) *base = 0;
  if (size != nullptr) *size = 0;
  if (signature != nullptr)
    for (int i = 0; i < 5; ++i) signature[i] = 0;
  if (debug_name != nullptr) debug_name[0] = '\0';
  const std::vector<Module> modules = loaded_modules();
  const Module* m = module_at(modules, reinterpret_cast<uintptr_t>(module));
  if (m == nullptr) return;
  if (base != nullptr) *base = m->start;
  if (size != nullptr) *size = m->end - m->start;
  if (signature != nullptr) {
    unsigned char id[20];
    build_id(*m, id);
    for (int i = 0; i < 5; ++i)
      signature[i] = (unsigned long)id[4 * i] << 24 | (unsigned long)id[4 * i + 1] << 16 |
                     (unsigned long)id[4 * i + 2] << 8 | id[4 * i + 3];
  }
  if (debug_name == nullptr || m->path.empty()) return;
  const int fd = open(m->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  char link[ERROR_DEBUG_NAME_SIZE];
  FileSource source{fd};
  const bool found =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ERROR__elf_debuglink(pread_source, &source, uint64_t(st.st_size), link, sizeof link);
  close(fd);
  if (!found) return;
  const std::string own = stem(m->path);
  const std::string other = stem(link);
  if (strcasecmp(own.c_str(), other.c_str()) != 0)
    copy_cut(debug_name, ERROR_DEBUG_NAME_SIZE, other);
}

bool ERROR__elf_debuglink(ERROR__read_fn_t read, void* source, uint64_t file_size, char* name,
                          size_t name_size) {
  if (name != nullptr && name_size > 0) name[0] = '\0';
  if (read == nullptr || name == nullptr || name_size == 0) return false;
  unsigned char header[64];
  if (!read_exact(read, source, file_size, 0, header, sizeof header)) return false;
  if (std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header[EI_CLASS] != ELFCLASS64 || header[EI_DATA] != ELFDATA2LSB)
    return false;
  const uint64_t shoff = le(header + 0x28, 8);
  const uint64_t shentsize = le(header + 0x3a, 2);
  uint64_t shnum = le(header + 0x3c, 2);
  uint64_t shstrndx = le(header + 0x3e, 2);
  if (shoff == 0 || shentsize < 64) return false;
  unsigned char section[64];
  // Extended numbering keeps the real counts in section 0.
  if (shnum == 0 || shstrndx == SHN_XINDEX) {
    if (!read_exact(read, source, file_size, shoff, section, sizeof section)) return false;
    if (shnum == 0) shnum = le(section + 0x20, 8);
    if (shstrndx == SHN_XINDEX) shstrndx = le(section + 0x28, 4);
  }
  if (shoff > file_size || shnum > (file_size - shoff) / shentsize || shstrndx >= shnum)
    return false;
  if (!read_exact(read, source, file_size, shoff + shstrndx * shentsize, section, sizeof section))
    return false;
  const uint64_t names_at = le(section + 0x18, 8);
  const uint64_t names_size = le(section + 0x20, 8);
  if (names_at > file_size || names_size > file_size - names_at) return false;
  static const char wanted[] = ".gnu_debuglink";
  for (uint64_t i = 0; i < shnum; ++i) {
    if (!read_exact(read, source, file_size, shoff + i * shentsize, section, sizeof section))
      return false;
    const uint64_t name_offset = le(section, 4);
    if (name_offset >= names_size || names_size - name_offset < sizeof wanted) continue;
    char section_name[sizeof wanted];
    if (!read_exact(read, source, file_size, names_at + name_offset, section_name,
                    sizeof section_name))
      return false;
    if (std::memcmp(section_name, wanted, sizeof wanted) != 0) continue;
    const uint64_t at = le(section + 0x18, 8);
    const uint64_t size = le(section + 0x20, 8);
    if (at > file_size || size > file_size - at) return false;
    // The name, its terminator, then padding and a CRC: only the name is read, and never more
    // than the buffer and the section hold.
    char link[ERROR_DEBUG_NAME_SIZE + 1];
    const size_t take = size_t(std::min<uint64_t>(size, sizeof link));
    if (take == 0 || !read_exact(read, source, file_size, at, link, take)) return false;
    const void* end = std::memchr(link, '\0', take);
    if (end == nullptr) return false;
    const size_t length = size_t(static_cast<const char*>(end) - link);
    if (length == 0) return false;
    const size_t n = std::min(length, name_size - 1);
    std::memcpy(name, link, n);
    name[n] = '\0';
    return true;
  }
  return false;
}

bool ERROR_cxx_demangle(const char* decorated, char* out, unsigned size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (decorated == nullptr) return false;
  if (std::strncmp(decorated, "_Z", 2) == 0) {
    int status = 0;
    char* text = abi::__cxa_demangle(decorated, nullptr, nullptr, &status);
    if (status == 0 && text != nullptr) {
      copy_cut(out, size, text);
      std::free(text);
      return std::strncmp(decorated, out, std::strlen(out)) != 0;
    }
    std::free(text);
  }
  copy_cut(out, size, decorated);
  return false;
}

}  // extern "C"
