// Structured-storage files: the file interface's layer over the compound-file engine.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_storage_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/text/text.h"

namespace {

using cfb::Status;

CFI__struct_store_s* ss_tree = nullptr;  // nodes in the persistent area, under tree_hold
SM__Hold tree_hold;

// The engine's element of every open node, oldest first, kept beside the tree: a stop of the
// storage manager takes the nodes, and the elements must still be let go.
struct Element {
  cfb::Storage* storage;
  cfb::Stream* stream;
  bool writable;
  cfb::Storage* root;   // the engine's root of the file the element is in
  bool failed = false;  // on a root's element: the file was marked failed
};
std::vector<Element>& elements() {
  static std::vector<Element> open;
  return open;
}

// The tree went with the storage manager's run it was built in: its elements are closed as
// CFI_close_storage and CFI_close_stream would (children, opened later, first), and the
// nodes are forgotten unread. A node handed out before is then refused as not open.
CFI__struct_store_s* open_tree() {
  if (!tree_hold.lapsed()) return ss_tree;
  std::vector<Element>& open = elements();
  // A file marked failed keeps what it held: none of its elements is committed, and its root is
  // discarded, since a direct-mode root would commit as it is let go.
  std::vector<cfb::Storage*> failed;
  for (const Element& e : open)
    if (e.failed) failed.push_back(e.root);
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    const bool keep_old = std::find(failed.begin(), failed.end(), it->root) != failed.end();
    if (it->stream != nullptr) {
      if (it->writable && !keep_old) it->stream->commit(0);
      it->stream->release();
    } else {
      if (it->writable && !keep_old) it->storage->commit(0);
      if (keep_old && it->storage == it->root) it->storage->discard();
      it->storage->release();
    }
  }
  open.clear();
  ss_tree = nullptr;
  tree_hold.drop();
  return ss_tree;
}

constexpr int kFetch = 16;   // entries asked of the enumerator at a time
constexpr int kGrowth = 16;  // records the listing grows by
constexpr uint32_t kSectorSize = cfb::SECTOR_SIZE_V4;

// Access modes of the option table: the root file's and those of elements inside a storage.
constexpr uint32_t kRootRead = cfb::STGM_PRIORITY | cfb::STGM_SHARE_DENY_NONE | cfb::STGM_READ;
constexpr uint32_t kElementRead = cfb::STGM_SHARE_EXCLUSIVE | cfb::STGM_READ;
constexpr uint32_t kReadWrite = cfb::STGM_SHARE_EXCLUSIVE | cfb::STGM_READWRITE;
constexpr uint32_t kCreate = cfb::STGM_CREATE | kReadWrite;

// Failures that callers expect and handle: raised without a log record.
constexpr int kQuietCodes[] = {1021002, 1021003, 1021005, 1021019,
                               1021032, 1021080, 1021252, 1020001};

bool tracing() {
  return MACH__checking_level >= 1 && RDEBUG_ask_flag("structured_storage", 1) == RDEBUG_ON;
}

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
  if (!tracing()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ERROR_lprintf("%s\n", line);
  std::printf("%s\n", line);
  std::fflush(stdout);
}

bool quiet(int code) {
  for (int c : kQuietCodes)
    if (c == code) return true;
  return false;
}

[[noreturn]] void raise_failure(int code, const char* action, const char* name) {
  if (name == nullptr) name = "";
  if (quiet(code))
    ERROR_exception(ERROR_line, code, "Structured storage failed %s %s", action, name);
  ERROR_raise(ERROR_line, code, "Structured storage failed %s %s", action, name);
}

void check_status(Status status, const char* action, const char* name) {
  const int code = CFI__convert_error_code(status, action);
  if (code != 0) raise_failure(code, action, name);
}

// A precondition: an assertion at checking level 1 or more; where that is not checked (or a
// handler lets it pass) the call is refused rather than run on a bad argument.
void require(bool ok, const char* text) {
  if (ok) return;
  if (MACH__checking_level >= 1) ERROR_assertion_failed(ERROR_line, "%s", text);
  ERROR_raise(ERROR_line, CFI_err_bad_parameter, "Structured storage: %s", text);
}

void check_high_part(uint64_t position) {
  if (MACH__checking_level >= 1 && (position >> 32) != 0)
    ERROR_assertion_failed(ERROR_line, "return_pos.HighPart == 0");
}

// Whether the session code set writes every character from 1 to 127 as that one byte, so that
// a name of those characters needs no trip through the text module: names are asked for and
// listed many times over in every commit.
bool session_codeset_keeps_ascii() {
  const int codeset = TEXT_ask_locale_index();
  return codeset == TEXT_CODESET_ASCII || codeset == TEXT_CODESET_UTF8;
}

bool plain_ascii(char16_t c) { return c >= 1 && c <= 127; }

// An element name in UTF-16. A name that cannot be converted behaves as the platform's failed
// conversion: a note, and an empty name that the engine then refuses.
std::u16string wide_name(const char* name, const char* action) {
  TEXT_init_module();
  if (session_codeset_keeps_ascii()) {
    std::u16string wide;
    const char* p = name;
    for (; plain_ascii(static_cast<unsigned char>(*p)); ++p)
      wide.push_back(static_cast<char16_t>(*p));
    if (*p == '\0' && p != name) {
      if (wide.size() > CFI_SSNAME_LEN) raise_failure(1021252, action, name);
      return wide;
    }
  }
  TEXT_s* t = nullptr;
  const bool complete = TEXT_init_string_quiet(&t, name);
  std::u16string wide;
  if (complete && t != nullptr) {
    wide = cfb::from_utf8(TEXT_to_utf8(t));
  } else {
    CFI__convert_error_code(EILSEQ, action);
  }
  TEXT_free(t);
  if (wide.size() > CFI_SSNAME_LEN) raise_failure(1021252, action, name);
  return wide;
}

// An element name into the session code set: an empty name, after the note of a failed
// conversion, when it has no counterpart there or does not fit with its terminator.
void narrow_name(const std::u16string& wide, char (&out)[CFI_SSNAME_LEN + 1], const char* action) {
  out[0] = '\0';
  if (wide.empty()) return;
  TEXT_init_module();
  if (session_codeset_keeps_ascii() && std::all_of(wide.begin(), wide.end(), plain_ascii)) {
    if (wide.size() > CFI_SSNAME_LEN) {
      CFI__convert_error_code(ERANGE, action);
      return;
    }
    for (size_t i = 0; i < wide.size(); ++i) out[i] = static_cast<char>(wide[i]);
    out[wide.size()] = '\0';
    return;
  }
  const std::string utf8 = cfb::to_utf8(wide);
  TEXT_s* t = nullptr;
  char* local = nullptr;
  int status = 0;
  if (TEXT_create_string_quiet(&t, utf8.c_str()) && t != nullptr)
    local = TEXT_cs_convert_to_codeset(t, -1, TEXT_ask_locale_index(), &status);
  TEXT_free(t);
  if (local == nullptr || status != 0) {
    CFI__convert_error_code(EILSEQ, action);
  } else if (std::strlen(local) > CFI_SSNAME_LEN) {
    CFI__convert_error_code(ERANGE, action);
  } else {
    std::strcpy(out, local);
  }
  if (local != nullptr) SM_free(local);
}

// 100-nanosecond units since 1601 to seconds since 1970, kept as 32 bits.
int32_t unix_seconds(cfb::FileTime t) {
  if (t == 0) return 0;
  const int64_t seconds = static_cast<int64_t>(t / 10000000u) - 11644473600LL;
  return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}

char option_of(const char* options) {
  const char c = options[0];
  if (c != 'R' && c != 'W' && c != 'N')
    ERROR_exception(ERROR_line, 1021255, "Invalid options '%s'", options);
  return c;
}

uint32_t root_mode(char option) {
  return option == 'R' ? kRootRead : option == 'W' ? kReadWrite : kCreate;
}

uint32_t element_mode(char option) {
  return option == 'R' ? kElementRead : option == 'W' ? kReadWrite : kCreate;
}

/* ---- the tree ---- */

CFI__struct_store_s* new_node(const char* name) {
  auto* node =
      static_cast<CFI__struct_store_s*>(SM_calloc_persistent(1, sizeof(CFI__struct_store_s)));
  if (node == nullptr) ERROR_raise(ERROR_line, CFI_err_out_of_memory, "Out of memory");
  node->name = SM_string_copy_persistent(name);
  node->cfi_chan = -1;
  node->writable = true;
  return node;
}

CFI__struct_store_s* find_storage_parent(CFI__struct_store_s* item);

// Adds node to the open roots (parent null) or to parent's children.
void append(CFI__struct_store_s* parent, CFI__struct_store_s* node) {
  CFI__struct_store_s** list = parent == nullptr ? &ss_tree : &parent->children;
  const CFI__struct_store_s* root = parent == nullptr ? node : find_storage_parent(parent);
  elements().push_back(
      {node->istorage, node->istream, node->writable, root != nullptr ? root->istorage : nullptr});
  while (*list != nullptr) list = &(*list)->next;
  *list = node;
  tree_hold.take();
}

// The previous sibling of item, or the node whose children list begins with item; null when
// item is the first node of the list from start or is nowhere below it.
CFI__struct_store_s* find_parent(CFI__struct_store_s* start, CFI__struct_store_s* item) {
  for (CFI__struct_store_s* n = start; n != nullptr; n = n->next) {
    if (n->next == item) return n;
    if (n->children == item) return n;
    if (CFI__struct_store_s* p = find_parent(n->children, item)) return p;
  }
  return nullptr;
}

bool holds(CFI__struct_store_s* list, CFI__struct_store_s* item) {
  for (CFI__struct_store_s* n = list; n != nullptr; n = n->next)
    if (n == item || holds(n->children, item)) return true;
  return false;
}

CFI__struct_store_s* find_storage_parent(CFI__struct_store_s* item) {
  for (CFI__struct_store_s* root = open_tree(); root != nullptr; root = root->next)
    if (root == item || holds(root->children, item)) return root;
  return nullptr;
}

void unlink_and_free(CFI__struct_store_s* item) {
  CFI__struct_store_s* parent = find_parent(ss_tree, item);
  if (parent == nullptr) {
    ss_tree = item->next;
  } else if (parent->children == item) {
    parent->children = item->next;
  } else {
    parent->next = item->next;
  }
  std::erase_if(elements(), [item](const Element& e) {
    return e.storage == item->istorage && e.stream == item->istream;
  });
  SM_free(item->name);
  SM_free(item);
}

// Every call on a node checks that it is one of the open ones, so that a closed or foreign
// pointer is refused instead of followed.
void require_open(CFI__struct_store_s* node, const char* text) {
  require(node != nullptr && holds(open_tree(), node), text);
}

void require_storage(CFI__struct_store_s* node, const char* text) {
  require_open(node, text);
  require(node->istorage != nullptr, text);
}

void require_stream(CFI__struct_store_s* node, const char* text) {
  require_open(node, text);
  require(node->istream != nullptr, text);
}

void require_not_lent(CFI__struct_store_s* stream) {
  require(stream->cfi_chan == -1, "stream->cfi_chan == -1");
}

// An open stream that no channel holds, as every call that reads, writes or moves it needs.
void require_own_stream(CFI__struct_store_s* stream) {
  require_stream(stream, "stream && stream->istream");
  require_not_lent(stream);
}

/* ---- opening ---- */

// A new node for an element just opened; the element is let go when no node can be made.
template <class Element>
CFI__struct_store_s* node_holding(const char* name, Element* element) {
  try {
    return new_node(name);
  } catch (...) {
    element->release();
    throw;
  }
}

Status open_through_fallback(const char* fspec, uint32_t mode, cfb::Storage** out) {
  ERROR_lprintf("using backup read mechanism\n");
  auto* source = new (std::nothrow) NoLockBytes;
  if (source == nullptr) return cfb::STG_E_INSUFFICIENTMEMORY;
  Status s = source->open(fspec);
  if (!cfb::failed(s)) {
    const cfb::FileId id = source->file_id();
    s = cfb::open_storage_on_lock_bytes(source, mode, out, &id);
  }
  // The storage keeps its own reference while it is open.
  source->release();
  return s;
}

cfb::Storage* open_storage_file(const char* fspec, uint32_t mode) {
  trace("open_storage_file '%s' mode %lu", fspec, static_cast<unsigned long>(mode));
  for (CFI__struct_store_s* root = open_tree(); root != nullptr; root = root->next)
    if (root->writable && std::strcmp(root->name, fspec) == 0)
      raise_failure(1021256, "opening file as file already open", fspec);
  cfb::Storage* storage = nullptr;
  Status s;
  if ((mode & cfb::STGM_CREATE) != 0) {
    s = cfb::create_storage_file(fspec, mode, kSectorSize, &storage);
  } else {
    const bool fallback = CFI__read_fallback_on();
    s = cfb::open_storage_file(fspec, mode, &storage);
    // Only reading can go through the fallback's byte source.
    if (s == cfb::STG_E_INSUFFICIENTMEMORY && fallback && (mode & 3) == 0)
      s = open_through_fallback(fspec, mode, &storage);
  }
  int code = CFI__convert_error_code(s, "opening storage file");
  if (code == 1021002) code = CFI_err_file_not_found;
  if (code == 0 && storage == nullptr) code = 1021253;
  if (code != 0) {
    if (storage != nullptr) storage->release();
    raise_failure(code, "opening storage file", fspec);
  }
  return storage;
}

// Opens or creates a storage or stream of parent: exactly one of storage_out and stream_out.
void open_element(CFI__struct_store_s* parent, const char* sname, const char* options, bool stream,
                  cfb::Storage** storage_out, cfb::Stream** stream_out) {
  if (MACH__checking_level >= 1 && std::strlen(sname) > CFI_SSNAME_LEN)
    ERROR_assertion_failed(
        ERROR_line, "%s",
        stream ? "strlen(sname) <= CFI_SSNAME_LEN" : "sname && strlen(sname) <= CFI_SSNAME_LEN");
  const char option = option_of(options);
  const uint32_t mode = element_mode(option);
  const std::u16string wide =
      wide_name(sname, stream ? "converting stream name" : "converting storage name");
  cfb::Storage* owner = parent->istorage;
  Status s;
  if (stream) {
    s = option == 'N' ? owner->create_stream(wide, mode, stream_out)
                      : owner->open_stream(wide, mode, stream_out);
  } else {
    s = option == 'N' ? owner->create_storage(wide, mode, storage_out)
                      : owner->open_storage(wide, mode, storage_out);
  }
  check_status(s, stream ? "opening stream" : "opening storage", sname);
}

/* ---- the channel bridge ---- */

int bridge_read(void* node, void* buffer, uint32_t n, uint32_t* got) {
  return CFI__read_from_stream(static_cast<CFI__struct_store_s*>(node), n, buffer, got);
}
int bridge_write(void* node, const void* buffer, uint32_t n) {
  uint32_t written = 0;
  return CFI__write_to_stream(static_cast<CFI__struct_store_s*>(node), n, buffer, &written);
}
int bridge_set_position(void* node, uint32_t position) {
  uint32_t now = 0;
  return CFI__set_stream_absolute_pos(static_cast<CFI__struct_store_s*>(node), position, &now);
}
int bridge_ask_position(void* node, uint32_t* position) {
  return CFI__ask_stream_current_pos(static_cast<CFI__struct_store_s*>(node), position);
}

const CFI__bridge_ops_s kBridgeOps = {bridge_read, bridge_write, bridge_set_position,
                                      bridge_ask_position};

// Calls f with the record of each storage and stream of an open storage, in the engine's order.
template <class F>
void for_each_element(CFI__struct_store_s* storage, F f) {
  cfb::EnumStatStg* entries = nullptr;
  check_status(storage->istorage->enum_elements(&entries), "enquiring sub storages", "");
  try {
    cfb::StatStg batch[kFetch];
    for (;;) {
      uint32_t fetched = 0;
      const Status s = entries->next(kFetch, batch, &fetched);
      if (s != cfb::S_OK && s != cfb::S_FALSE) {
        const int code = CFI__convert_error_code(s, "enquiring storage contents");
        if (code != 0) raise_failure(code, "enquiring storage contents", "");
      }
      for (uint32_t i = 0; i < fetched && i < kFetch; ++i) {
        const cfb::StatStg& e = batch[i];
        if (e.type != cfb::STGTY_STORAGE && e.type != cfb::STGTY_STREAM) continue;
        UF_CFI_stg_stats_s r;
        std::memset(&r, 0, sizeof r);
        narrow_name(e.name, r.name, "converting name");
        r.kind = e.type == cfb::STGTY_STORAGE ? CFI_STG_KIND_STORAGE : CFI_STG_KIND_STREAM;
        r.size = static_cast<uint32_t>(e.size);
        // Times are a storage's only: a stream reads 0 whatever its directory entry holds, as
        // the entries of streams that other writers timed do.
        if (e.type == cfb::STGTY_STORAGE) {
          r.created = unix_seconds(e.ctime);
          r.modified = unix_seconds(e.mtime);
          r.accessed = unix_seconds(e.atime);
        }
        f(r);
      }
      if (s != cfb::S_OK) break;
    }
  } catch (...) {
    entries->release();
    throw;
  }
  entries->release();
}

}  // namespace

CFI__struct_store_s* CFI__ss_tree() { return open_tree(); }

CFI__struct_store_s* CFI__open_storage_file_transacted(const char* fspec) {
  require(fspec != nullptr, "fspec != NULL");
  trace("CFI__open_storage_file_transacted '%s'", fspec);
  cfb::Storage* storage = open_storage_file(fspec, root_mode('W') | cfb::STGM_TRANSACTED);
  CFI__struct_store_s* node = node_holding(fspec, storage);
  node->istorage = storage;
  open_tree();
  append(nullptr, node);
  return node;
}

namespace {

// Lets go of every open node below node, children first, without committing anything.
void release_below(CFI__struct_store_s* node) {
  while (CFI__struct_store_s* child = node->children) {
    release_below(child);
    if (child->istream != nullptr) child->istream->release();
    if (child->istorage != nullptr) child->istorage->release();
    unlink_and_free(child);
  }
}

bool lent_below(const CFI__struct_store_s* node) {
  for (const CFI__struct_store_s* n = node->children; n != nullptr; n = n->next)
    if (n->cfi_chan != -1 || lent_below(n)) return true;
  return false;
}

}  // namespace

int CFI__revert_storage_file(CFI__struct_store_s* root) {
  bool is_root = false;
  for (CFI__struct_store_s* r = open_tree(); r != nullptr; r = r->next)
    if (r == root) is_root = true;
  require(is_root && root->istorage != nullptr, "root of an open storage file");
  // A channel still holds its stream: the caller takes it back first.
  require(!lent_below(root), "no stream lent to a channel");
  trace("CFI__revert_storage_file &%p", static_cast<void*>(root));
  const int code = CFI__convert_error_code(root->istorage->revert(), "reverting storage file");
  release_below(root);
  // A transacted root that is let go without a commit publishes nothing.
  root->istorage->release();
  unlink_and_free(root);
  return code;
}

void CFI__fail_storage_file(CFI__struct_store_s* node, int code) {
  CFI__struct_store_s* root = find_storage_parent(node);
  if (root == nullptr || root->failed != 0) return;
  root->failed = code;
  for (Element& e : elements())
    if (e.storage == root->istorage && e.stream == nullptr) e.failed = true;
}

int CFI__convert_error_code(Status status, const char* action) {
  if (status == cfb::S_OK) return 0;
  trace("convert_error_code 0x%x", static_cast<unsigned>(status));
  const auto bits = static_cast<uint32_t>(status);
  const bool storage_facility = (bits & 0x1FFF0000u) == 0x00030000u;
  if (status < 0) {
    if (storage_facility)
      return status == cfb::STG_E_INSUFFICIENTMEMORY ? CFI_err_out_of_memory
                                                     : 1021000 + static_cast<int>(bits & 0xFFF);
    if (bits == 0x80070008u) return CFI_err_out_of_memory;
    ERROR_lprintf("Win OS Error: %08lx: %s\n", static_cast<unsigned long>(bits),
                  cfb::status_text(status).c_str());
    return bits == 0x8007003Bu ? 1020200 : 1020199;
  }
  if (storage_facility)
    ERROR_note(ERROR_line, "%s\nWarning from %s: 0x%x",
               CFI_decode_error(1021000 + static_cast<int>(bits & 0xFFF)), action, bits);
  else
    ERROR_note(ERROR_line, "Warning from %s: 0x%x", action, bits);
  return 0;
}

int CFI__read_from_stream(CFI__struct_store_s* stream, uint32_t n, void* buffer, uint32_t* got) {
  *got = 0;
  const int code =
      CFI__convert_error_code(stream->istream->read(buffer, n, got), "reading from stream");
  if (code != 0) trace("CFI__read_from_stream error %d", code);
  return code;
}

int CFI__write_to_stream(CFI__struct_store_s* stream, uint32_t n, const void* data,
                         uint32_t* written) {
  *written = 0;
  int code = CFI__convert_error_code(stream->istream->write(data, n, written), "writing to stream");
  if (code == 0 && *written != n) {
    // A short write that reports no failure still lost data: it is a write error.
    ERROR_note(ERROR_line, "IStream_Write returned count %u not %u", *written, n);
    code = 1021029;
  }
  if (code != 0) trace("CFI__write_to_stream return %d", code);
  return code;
}

namespace {

// Moves the stream and gives where it then stands from its base; on failure the status, traced
// as failing_trace and the code.
int seek_from_base(CFI__struct_store_s* stream, int64_t move, uint32_t origin, const char* action,
                   const char* failing_trace, uint32_t* position) {
  *position = 0;
  uint64_t now = 0;
  const int code = CFI__convert_error_code(stream->istream->seek(move, origin, &now), action);
  if (code != 0) {
    trace("%s %d", failing_trace, code);
    return code;
  }
  check_high_part(now);
  *position = static_cast<uint32_t>(now - stream->base_pos);
  return 0;
}

}  // namespace

int CFI__set_stream_absolute_pos(CFI__struct_store_s* stream, uint32_t position,
                                 uint32_t* new_position) {
  const int64_t target = static_cast<int64_t>(stream->base_pos) + position;
  return seek_from_base(stream, target, cfb::STREAM_SEEK_SET, "setting absolute stream position",
                        "CFI__set_stream_absolute_pos return error", new_position);
}

int CFI__ask_stream_current_pos(CFI__struct_store_s* stream, uint32_t* position) {
  return seek_from_base(stream, 0, cfb::STREAM_SEEK_CUR, "asking current stream position",
                        "CFI__ask_stream_current_pos returns error", position);
}

extern "C" {

/* ---- opening and closing ---- */

CFI__struct_store_s* CFI_open_storage_file(const char* fspec, const char* options) {
  require(fspec != nullptr, "fspec != NULL");
  require(options != nullptr, "options != NULL");
  trace("CFI_open_storage_file '%s' '%s'", fspec, options);
  const char option = option_of(options);
  cfb::Storage* storage = open_storage_file(fspec, root_mode(option));
  CFI__struct_store_s* node = node_holding(fspec, storage);
  node->istorage = storage;
  node->writable = option != 'R';
  open_tree();
  append(nullptr, node);
  trace("CFI_open_storage_file return &%p", static_cast<void*>(node));
  return node;
}

CFI__struct_store_s* CFI_open_storage(CFI__struct_store_s* storage, const char* sname,
                                      const char* options) {
  require_storage(storage, "storage && storage->istorage");
  require(sname != nullptr, "sname && strlen(sname) <= CFI_SSNAME_LEN");
  require(options != nullptr, "options != NULL");
  trace("CFI_open_storage &%p '%s'", static_cast<void*>(storage), sname);
  cfb::Storage* opened = nullptr;
  open_element(storage, sname, options, false, &opened, nullptr);
  CFI__struct_store_s* node = node_holding(sname, opened);
  node->istorage = opened;
  node->writable = options[0] != 'R';
  append(storage, node);
  trace("CFI_open_storage return &%p", static_cast<void*>(node));
  return node;
}

CFI__struct_store_s* CFI_open_stream(CFI__struct_store_s* storage, const char* sname,
                                     const char* options) {
  require(sname != nullptr, "strlen(sname) <= CFI_SSNAME_LEN");
  require(options != nullptr, "options != NULL");
  require_storage(storage, "parent && parent->istorage != NULL");
  trace("CFI_open_stream &%p '%s'", static_cast<void*>(storage), sname);
  cfb::Stream* opened = nullptr;
  open_element(storage, sname, options, true, nullptr, &opened);
  uint64_t now = 0;
  const Status s = opened->seek(0, cfb::STREAM_SEEK_CUR, &now);
  if (cfb::failed(s)) opened->release();
  check_status(s, "asking current stream position", sname);
  check_high_part(now);
  CFI__struct_store_s* node = node_holding(sname, opened);
  node->istream = opened;
  node->base_pos = static_cast<uint32_t>(now);
  node->writable = options[0] != 'R';
  append(storage, node);
  trace("CFI_open_stream return &%p base_pos %u", static_cast<void*>(node), node->base_pos);
  return node;
}

int CFI_close_storage(CFI__struct_store_s* storage) {
  require_storage(storage, "storage && storage->istorage");
  trace("CFI_close_storage &%p %d", static_cast<void*>(storage), storage->writable ? 1 : 0);
  // Checked before the release: the children's handles would be reverted under them.
  require(storage->children == nullptr, "item->children == NULL");
  int code = 0;
  const CFI__struct_store_s* root = find_storage_parent(storage);
  if (storage->writable && root != nullptr && root->failed != 0) {
    code = root->failed;
    // A direct-mode root would commit what the failed write left as it is let go.
    if (storage == root) storage->istorage->discard();
  } else if (storage->writable) {
    code = CFI__convert_error_code(storage->istorage->commit(0), "closing storage");
  }
  storage->istorage->release();
  unlink_and_free(storage);
  return code;
}

int CFI_close_stream(CFI__struct_store_s* stream) {
  require_own_stream(stream);
  trace("CFI_close_stream &%p %d", static_cast<void*>(stream), stream->writable ? 1 : 0);
  int code = 0;
  const CFI__struct_store_s* root = find_storage_parent(stream);
  if (stream->writable && root != nullptr && root->failed != 0)
    code = root->failed;
  else if (stream->writable)
    code = CFI__convert_error_code(stream->istream->commit(0), "closing stream");
  stream->istream->release();
  unlink_and_free(stream);
  return code;
}

/* ---- stream input and output ---- */

unsigned CFI_read_from_stream(CFI__struct_store_s* stream, unsigned n, void* buffer) {
  require_own_stream(stream);
  uint32_t got = 0;
  const int code = CFI__read_from_stream(stream, n, buffer, &got);
  if (code != 0) raise_failure(code, "reading from stream", stream->name);
  return got;
}

unsigned CFI_write_to_stream(CFI__struct_store_s* stream, unsigned n, const void* data) {
  require_own_stream(stream);
  uint32_t written = 0;
  const int code = CFI__write_to_stream(stream, n, data, &written);
  if (code != 0) raise_failure(code, "writing to stream", stream->name);
  return n;
}

unsigned CFI_ask_stream_current_pos(CFI__struct_store_s* stream) {
  require_own_stream(stream);
  uint32_t position = 0;
  const int code = CFI__ask_stream_current_pos(stream, &position);
  if (code != 0) raise_failure(code, "asking current stream position", stream->name);
  return position;
}

unsigned CFI_set_stream_absolute_pos(CFI__struct_store_s* stream, unsigned position) {
  require_own_stream(stream);
  uint32_t now = 0;
  const int code = CFI__set_stream_absolute_pos(stream, position, &now);
  if (code != 0) raise_failure(code, "setting absolute stream position", stream->name);
  return now;
}

unsigned CFI_set_stream_relative_pos(CFI__struct_store_s* stream, unsigned n) {
  require_own_stream(stream);
  uint64_t now = 0;
  check_status(stream->istream->seek(static_cast<int64_t>(n), cfb::STREAM_SEEK_CUR, &now),
               "setting relative stream position", stream->name);
  check_high_part(now);
  return static_cast<uint32_t>(now - stream->base_pos);
}

void CFI_set_stream_size(CFI__struct_store_s* stream, unsigned size) {
  require_stream(stream, "stream != NULL");
  require_not_lent(stream);
  check_status(stream->istream->set_size(size), "setting stream size", stream->name);
}

/* ---- elements of a storage ---- */

int CFI_ask_storage_contents(CFI__struct_store_s* storage, UF_CFI_stg_stats_s** cfi_stats) {
  require_storage(storage, "storage && storage->istorage");
  require(cfi_stats != nullptr, "cfi_stats != NULL");
  *cfi_stats = nullptr;
  UF_CFI_stg_stats_s* list = nullptr;
  int count = 0;
  int room = 0;
  try {
    for_each_element(storage, [&](const UF_CFI_stg_stats_s& r) {
      if (count == room) {
        room += kGrowth;
        const size_t bytes = static_cast<size_t>(room) * sizeof(UF_CFI_stg_stats_s);
        auto* grown = static_cast<UF_CFI_stg_stats_s*>(list == nullptr ? SM_alloc(bytes)
                                                                       : SM_realloc(list, bytes));
        if (grown == nullptr)
          raise_failure(CFI_err_out_of_memory, "enquiring storage contents", "");
        list = grown;
      }
      list[count++] = r;
    });
  } catch (...) {
    if (list != nullptr) SM_free(list);
    throw;
  }
  trace("find_in_enum returned %d &%p", count, static_cast<void*>(list));
  *cfi_stats = list;
  return count;
}

void CFI_ask_stream_stats(CFI__struct_store_s* stream, UF_CFI_stg_stats_s* cfi_stats) {
  require_stream(stream, "stream && stream->istream");
  require(cfi_stats != nullptr, "cfi_stats != NULL");
  cfb::StatStg st;
  check_status(stream->istream->stat(&st, cfb::STATFLAG_DEFAULT), "getting stream stats",
               stream->name);
  if (MACH__checking_level >= 1 && st.type != cfb::STGTY_STREAM)
    ERROR_assertion_failed(ERROR_line, "stat.type == STGTY_STREAM");
  std::memset(cfi_stats, 0, sizeof *cfi_stats);
  cfi_stats->kind = CFI_STG_KIND_STREAM;
  narrow_name(st.name, cfi_stats->name, "converting name");
  cfi_stats->size = static_cast<uint32_t>(st.size);
}

bool CFI_ask_if_storage_child_exists(CFI__struct_store_s* storage, const char* name, int* kind) {
  require(name != nullptr, "name != NULL");
  bool exists = false;
  const auto found = [&](const UF_CFI_stg_stats_s& r) {
    if (exists || std::strcmp(r.name, name) != 0) return false;
    exists = true;
    if (kind != nullptr) *kind = r.kind;
    return true;
  };
  if (tracing()) {
    // The trace shows the listing made for the question.
    UF_CFI_stg_stats_s* list = nullptr;
    const int count = CFI_ask_storage_contents(storage, &list);
    for (int i = 0; i < count; ++i)
      if (found(list[i])) break;
    if (list != nullptr) SM_free(list);
  } else {
    // Every element is still read and named as a listing would: only no list is kept.
    require_storage(storage, "storage && storage->istorage");
    for_each_element(storage, found);
  }
  trace("CFI_ask_if_storage_child_exists: storage '%s', child '%s': exists = %s", storage->name,
        name, exists ? "y" : "n");
  return exists;
}

void CFI_copy_storage_element(CFI__struct_store_s* owner, const char* name,
                              CFI__struct_store_s* new_owner, const char* new_name, bool move) {
  require(owner != nullptr, "owner != NULL");
  require(new_owner != nullptr, "new_owner != NULL");
  require(name != nullptr, "name != NULL");
  require(new_name != nullptr, "new_name != NULL");
  require_storage(owner, "owner->istorage != NULL");
  require_storage(new_owner, "new_owner->istorage != NULL");
  const std::u16string from = wide_name(name, "converting name");
  const std::u16string to = wide_name(new_name, "converting new name");
  check_status(owner->istorage->move_element_to(from, new_owner->istorage, to,
                                                move ? cfb::STGMOVE_MOVE : cfb::STGMOVE_COPY),
               "copying a stream or storage", name);
}

void CFI_delete_element(CFI__struct_store_s* owner, const char* name) {
  require(owner != nullptr, "owner != NULL");
  require(name != nullptr, "name != NULL");
  require_storage(owner, "owner->istorage != NULL");
  const std::u16string wide = wide_name(name, "converting name");
  check_status(owner->istorage->destroy_element(wide), "deleting a stream or storage", name);
}

void CFI_set_storage_class(CFI__struct_store_s* storage, const UUID_t* id) {
  require_storage(storage, "storage && storage->istorage");
  require(id != nullptr, "id != NULL");
  cfb::Clsid clsid;
  clsid.data1 = id->Data1;
  clsid.data2 = id->Data2;
  clsid.data3 = id->Data3;
  std::memcpy(clsid.data4, id->Data4, sizeof clsid.data4);
  check_status(storage->istorage->set_class(clsid), "setting storage class", storage->name);
}

char* CFI_ask_storage_name(CFI__struct_store_s* node) {
  require_open(node, "storage != NULL");
  return SM_string_copy(node->name);
}

char* CFI_ask_stream_name(CFI__struct_store_s* node) {
  require_open(node, "stream != NULL");
  return SM_string_copy(node->name);
}

bool CFI_is_storage_file(const char* fspec) {
  const bool is = fspec != nullptr && cfb::is_storage_file(fspec) == cfb::S_OK;
  trace("CFI_is_storage_file '%s' %s", fspec != nullptr ? fspec : "", is ? "TRUE" : "FALSE");
  return is;
}

/* ---- the channel bridge ---- */

int CFI_convert_stream_to_fileid(CFI__struct_store_s* stream, int type) {
  require_own_stream(stream);
  const int mode = stream->writable ? CFI_MODE_CREATE : CFI_MODE_READ;
  cfb::StatStg st;
  check_status(stream->istream->stat(&st, cfb::STATFLAG_NONAME), "getting stream stats",
               stream->name);
  CFI__struct_store_s* parent = find_storage_parent(stream);
  require(parent != nullptr, "parent != NULL");
  const int index = CFI__alloc_stream(mode, CFI__FMT_BINARY);
  if (index < 0) ERROR_internal(ERROR_line, "Can't allocate channel: error %d", index);
  CFI__attach_bridge(index, stream, &kBridgeOps);
  FM_file_control_s* cb = nullptr;
  const int chan = fmAlcChn(mode, CFI__FMT_BINARY, &cb);
  if (chan < 0) {
    CFI__free_stream(index);
    ERROR_internal(ERROR_line, "Can't allocate fm channel: error %d", chan);
  }
  cb->stream = index;
  cb->file_size = static_cast<uint32_t>(st.size);
  cb->file_type = type;
  cb->name = SM_string_copy_persistent(parent->name);
  stream->cfi_chan = chan;
  trace("CFI_convert_stream_to_fileid return %d size %d", chan, static_cast<int>(cb->file_size));
  return chan;
}

void CFI_release_stream_fileid(CFI__struct_store_s* stream, int fileid) {
  require_stream(stream, "stream && stream->istream");
  require(stream->cfi_chan != -1, "stream->cfi_chan != -1");
  require(stream->cfi_chan == fileid, "stream->cfi_chan == fileid");
  FM_file_control_s* cb = CFI__find_channel(fileid);
  require(cb != nullptr, "stream->cfi_chan == fileid");
  const int ier = CFI__flush(cb);
  // The channel goes whatever the flush gave, so the stream can still be closed.
  const int index = cb->stream;
  cb->stream = -1;
  CFI__free_stream(index);
  FM_free_file_control(cb);
  stream->cfi_chan = -1;
  if (ier < 0) ERROR_raise(ERROR_line, CFI_ERROR_BASE - ier, "Could not flush channel %d", fileid);
}

}  // extern "C"
