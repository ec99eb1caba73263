/* The stand-in modelling kernel: sessions, entities, attributes and the exchange of transmit
   data through its host's file callbacks. */
#include "platform/kernel/zrtestkernel.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/kernel/zrtestkernel_format.h"
#include "zriop/zriop_qb.h"

// Keeps one process-wide Kernel that all exported functions work on. The modelling calls run
// through operation, which handles call counts, injected failures, the session check and
// exceptions; the zrtestkernel_ functions go around it, so setting up a test does not change the
// counts. Entities refer to each other by integer handles into one map. Receiving reads and
// decodes the data, checks it and then makes entities, while transmitting collects entities into a
// Content and encodes it. Memory for the modelling calls' results comes from the host's allocator
// and is tracked until QB_MEMORY_free.
#define ZRTK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using zrtk::Content;
using zrtk::Definition;
using zrtk::Field;

// Both stand in Entity::cls next to QB_CLASS_body and QB_CLASS_face and must differ from those,
// since find tells entities apart by this number alone.
constexpr int kAttdefClass = 5801;
constexpr int kAttribClass = 5802;
constexpr int kTransmitGuise = 4;
constexpr int kSchemaGuise = 6;
constexpr int kBinary = 1;
constexpr int kText = 2;
// The ffread status that means the end was reached; any other non-zero status counts as a failed
// read.
constexpr int kEndOfStream = 4;
constexpr int kReadChunk = 4096;
constexpr int kSchemaLine = 1024;
/* A host read that keeps answering success with nothing would never reach the end. */
constexpr int kMaxEmptyReads = 64;

// One struct serves all four classes, and the notes on the fields tell which class uses them.
// Faces, attributes and definitions are named by their handles in Kernel::entities.
struct Entity {
  int cls = 0;
  int identifier = 0;          // body, face
  std::vector<int> faces;      // body
  std::vector<int> attribs;    // body, face
  Definition def;              // definition
  int attdef = 0;              // attribute
  std::vector<Field> fields;   // attribute
};

// Remembers the free function that was registered when the block was allocated, so a block still
// goes back to its own allocator after the host registers other callbacks.
struct Block {
  void (*free_fn)(void*);
};

// The state behind all exported functions. Nothing here takes a lock, so calls must not overlap.
struct Kernel {
  QB_SESSION_kernel_version_t version{13, 2, 0};
  bool running = false;
  QB_SESSION_frustrum_s frustrum{};
  QB_MEMORY_frustrum_s memory{};
  // An ordered map, and two things rest on that: inserting leaves pointers to other entities
  // valid, and the entities made by one receive are the tail that its rollback erases.
  std::map<int, Entity> entities;
  // Starts at 1, so 0 can mean "no definition". Stopping a session does not set it back, so a
  // handle from an earlier session is not found in the next one; zrtestkernel_reset does set it
  // back.
  int next_handle = 1;
  int calls[ZRIOP_QB_OPERATION_COUNT] = {};
  int fail_code[ZRIOP_QB_OPERATION_COUNT] = {};
  // The call number from which fail_code applies; a code of 0 switches the failure off.
  long fail_from[ZRIOP_QB_OPERATION_COUNT] = {};
  bool text_transmit = false;
  // Passed to zrtk::predefined when a session starts, so a change has no effect on the definitions
  // of a running session.
  bool cmod = true;
  /* The options of the last receive and transmit, as far as their version carries them. */
  bool received = false;
  QB_PART_receive_o_t receive_options{};
  bool transmitted = false;
  QB_PART_transmit_o_t transmit_options{};
  /* Blocks live on in the host's heap whatever the kernel does, so reset keeps them. */
  std::unordered_map<void*, Block> blocks;
  // Why the last dump or build failed; both clear it when they start.
  std::string message;
};

// Made on the first call, so it also exists for a host that calls in from its own static
// initialisers.
Kernel& kernel() {
  static Kernel* k = [] {
    auto* made = new Kernel;  // never destroyed: hosts may call in during their own exit
#if defined(__SANITIZE_ADDRESS__)
    // A host that unloads the kernel leaves the pointer unmapped; what it holds is no leak.
    __lsan_ignore_object(made);
#endif
    return made;
  }();
  return *k;
}

// The allocator used when zrtestkernel_set_running gets no memory callbacks.
void* own_alloc(size_t n) { return std::malloc(n); }
void own_free(void* p) { std::free(p); }

/* Counts the call, applies an injected failure, and keeps exceptions inside the kernel. */
template <class F>
int operation(int op, bool needs_session, F&& body) {
  Kernel& k = kernel();
  // Counted before anything can refuse the call, so failed calls count as well and the failure
  // knob can aim at an exact call number.
  const long n = ++k.calls[op];
  // An injected failure comes before the session check and the body, so the call has no other
  // effect and leaves its output arguments alone.
  if (k.fail_code[op] != 0 && n >= k.fail_from[op]) return k.fail_code[op];
  if (needs_session && !k.running) return QB_err_no_session;
  try {
    return body(k);
  } catch (...) {
    return ZRTESTKERNEL_err_no_memory;
  }
}

// An unknown handle and a handle of another class both give null, so callers report the same error
// for either. The pointer stays good while entities are added, until this entity is erased.
Entity* find(Kernel& k, int handle, int cls) {
  auto it = k.entities.find(handle);
  if (it == k.entities.end() || it->second.cls != cls) return nullptr;
  return &it->second;
}

/* A body or a face: what attributes can sit on. */
Entity* find_topology(Kernel& k, int handle) {
  auto it = k.entities.find(handle);
  if (it == k.entities.end()) return nullptr;
  const int cls = it->second.cls;
  return cls == QB_CLASS_body || cls == QB_CLASS_face ? &it->second : nullptr;
}

int new_entity(Kernel& k, Entity e) {
  // Handles only rise between resets, so what a call adds lies behind everything that was there
  // before.
  const int handle = k.next_handle++;
  k.entities.emplace(handle, std::move(e));
  return handle;
}

// Returns 0 when no definition has the name. Names stay unique because QB_ATTDEF_create refuses a
// taken one and receive reuses a definition that already exists.
int find_definition(Kernel& k, const std::string& name) {
  for (const auto& [handle, e] : k.entities)
    if (e.cls == kAttdefClass && e.def.name == name) return handle;
  return 0;
}

int hand_out(Kernel& k, size_t bytes, void** out) {
  if (k.memory.alloc_fn == nullptr) return ZRTESTKERNEL_err_no_memory;
  // An allocator may answer a request for 0 bytes with null, which would look like a failure here,
  // so at least one byte is asked for.
  void* p = k.memory.alloc_fn(bytes == 0 ? 1 : bytes);
  if (p == nullptr) return ZRTESTKERNEL_err_no_memory;
  // If the block cannot be recorded, QB_MEMORY_free would later refuse it, so it goes back to the
  // host at once. The exception travels on and operation turns it into an error code.
  try {
    k.blocks.emplace(p, Block{k.memory.free_fn});
  } catch (...) {
    k.memory.free_fn(p);
    throw;
  }
  *out = p;
  return 0;
}

/* An empty list is handed out as none, which QB_MEMORY_free accepts. */
int hand_out_list(Kernel& k, const std::vector<int>& list, int* n, int** out) {
  *n = 0;
  *out = nullptr;
  if (list.empty()) return 0;
  // The count goes out as an int.
  if (list.size() > INT_MAX) return ZRTESTKERNEL_err_no_memory;
  void* p = nullptr;
  if (const int status = hand_out(k, list.size() * sizeof(int), &p); status != 0) return status;
  std::memcpy(p, list.data(), list.size() * sizeof(int));
  *n = static_cast<int>(list.size());
  *out = static_cast<int*>(p);
  return 0;
}

// Runs at the start of a session on an empty map, so the predefined definitions get the session's
// first handles.
void make_predefined(Kernel& k) {
  for (Definition& d : zrtk::predefined(k.cmod)) {
    Entity e;
    e.cls = kAttdefClass;
    e.def = std::move(d);
    new_entity(k, std::move(e));
  }
}

// The schema key of the kernel's current version. Receive compares it with the key in the data to
// see whether a schema file is needed.
std::string own_key(const Kernel& k) {
  return zrtk::schema_key(k.version.major, k.version.minor, k.version.build);
}

// ---- reading and writing through the host's file callbacks

struct OpenFile {
  int guise;
  // The number the host gave when it opened the file; it goes back with the guise on each read,
  // write and close.
  int strid;
};

int open_for_reading(Kernel& k, int guise, int format, const std::string& name, int skip,
                     OpenFile& file) {
  const QB_SESSION_frustrum_s& f = k.frustrum;
  // The close callback is checked before opening too, so a file that gets opened can also be
  // closed.
  if (f.ffoprd == nullptr || f.ffread == nullptr || f.ffclos == nullptr) return ZRTESTKERNEL_err_file;
  if (name.size() > INT_MAX) return ZRTESTKERNEL_err_bad_argument;
  int namlen = static_cast<int>(name.size());
  int strid = -1;
  int ifail = 0;
  f.ffoprd(&guise, &format, name.data(), &namlen, &skip, &strid, &ifail);
  // A refused open leaves file unset, and the callers return without closing it.
  if (ifail != 0) return ZRTESTKERNEL_err_file;
  file = {guise, strid};
  return 0;
}

// The callers pass action 1 after reading or a complete write, and 2 after a write that failed.
int close_file(Kernel& k, OpenFile& file, int action) {
  int ifail = 0;
  k.frustrum.ffclos(&file.guise, &file.strid, &action, &ifail);
  return ifail == 0 ? 0 : ZRTESTKERNEL_err_file;
}

/* Reads until the callbacks report the end; each read is one line in the text format. */
int read_to_end(Kernel& k, OpenFile& file, int nmax, std::string* out) {
  std::vector<char> buffer(static_cast<size_t>(nmax));
  int empty = 0;
  while (true) {
    // Set anew on each pass, since the host gets a pointer to it and could change it.
    int n = nmax;
    int got = 0;
    int ifail = 0;
    k.frustrum.ffread(&file.guise, &file.strid, &n, buffer.data(), &got, &ifail);
    // The count comes from the host, so it is checked before it is used as a length into the
    // buffer, even when the status reports the end.
    if (got < 0 || got > nmax) return ZRTESTKERNEL_err_file;
    // The bytes of a last read that also reports the end are data all the same.
    if (ifail == kEndOfStream) {
      if (out != nullptr) out->append(buffer.data(), static_cast<size_t>(got));
      return 0;
    }
    if (ifail != 0) return ZRTESTKERNEL_err_file;
    // Counts empty reads in a row: 64 are let through and the 65th fails, while a read that brings
    // data starts the count again.
    if (got == 0 && ++empty > kMaxEmptyReads) return ZRTESTKERNEL_err_file;
    if (got > 0) empty = 0;
    // With no out, the data is read and dropped; read_schema uses that to check just that the file
    // can be read to its end.
    if (out != nullptr) out->append(buffer.data(), static_cast<size_t>(got));
  }
}

int read_data(Kernel& k, const std::string& key, std::string& data) {
  OpenFile file;
  if (const int status = open_for_reading(k, kTransmitGuise, kBinary, key, 1, file); status != 0)
    return status;
  // The file is closed even after a failed read, and the read's error is reported before one from
  // the close.
  const int status = read_to_end(k, file, kReadChunk, &data);
  const int closed = close_file(k, file, 1);
  return status != 0 ? status : closed;
}

/* Data of another version needs that version's schema, which the kernel only reads. */
int read_schema(Kernel& k, const std::string& schema) {
  OpenFile file;
  if (const int status = open_for_reading(k, kSchemaGuise, kText, schema, 0, file); status != 0)
    return status;
  const int status = read_to_end(k, file, kSchemaLine, nullptr);
  const int closed = close_file(k, file, 1);
  return status != 0 ? status : closed;
}

int write_data(Kernel& k, const std::string& key, const Content& content, bool text_form) {
  const QB_SESSION_frustrum_s& f = k.frustrum;
  if (f.ffopwr == nullptr || f.ffwrit == nullptr || f.ffclos == nullptr) return ZRTESTKERNEL_err_file;
  // Encoded before the file is opened, so running out of memory here leaves no file open at the
  // host.
  const std::string data = zrtk::encode(content, text_form);
  const std::string pd2 = zrtk::part2_items(content.schema, text_form);
  if (key.size() > INT_MAX || data.size() > INT_MAX) return ZRTESTKERNEL_err_bad_argument;
  int guise = kTransmitGuise;
  int format = text_form ? kText : kBinary;
  int namlen = static_cast<int>(key.size());
  int pd2len = static_cast<int>(pd2.size());
  int strid = -1;
  int ifail = 0;
  f.ffopwr(&guise, &format, key.data(), &namlen, pd2.data(), &pd2len, &strid, &ifail);
  if (ifail != 0) return ZRTESTKERNEL_err_file;
  OpenFile file{guise, strid};
  auto write = [&](const char* bytes, size_t n) {
    int count = static_cast<int>(n);
    int status = 0;
    f.ffwrit(&file.guise, &file.strid, &count, bytes, &status);
    return status == 0;
  };
  bool written = true;
  if (text_form) {
    // A host drops text writes of one character, so each write is a whole line, newline
    // included; no line of the text form is shorter than two characters.
    size_t at = 0;
    while (written && at < data.size()) {
      // The text has to end in a newline, since each step takes everything up to and including the
      // next one. For "ab\ncd\n" the writes are bytes 0 to 2 and then 3 to 5.
      const size_t end = data.find('\n', at) + 1;
      written = write(data.data() + at, end - at);
      at = end;
    }
  } else {
    written = write(data.data(), data.size());
  }
  if (!written) {
    // The result of this close is dropped, because the failed write is already the error to
    // report.
    close_file(k, file, 2);
    return ZRTESTKERNEL_err_file;
  }
  return close_file(k, file, 1);
}

/* The content of transmitted bodies, with their definitions in order of first use. */
Content collect(Kernel& k, const std::vector<int>& bodies) {
  Content c;
  // Maps a definition's handle to its place in c.defs.
  std::map<int, size_t> def_index;
  auto attributes = [&](const std::vector<int>& handles) {
    std::vector<zrtk::Attribute> out;
    for (int h : handles) {
      const Entity& a = k.entities.at(h);
      // emplace adds an entry just for a handle not seen before, at the next free index.
      // Attributes with the definitions 7, 9 and 7 get the indices 0, 1 and 0, and c.defs holds
      // two definitions.
      auto [it, added] = def_index.emplace(a.attdef, c.defs.size());
      if (added) c.defs.push_back(k.entities.at(a.attdef).def);
      out.push_back({it->second, a.fields});
    }
    return out;
  };
  // The caller has checked that these handles are bodies. A body listed twice is written twice.
  for (int h : bodies) {
    const Entity& b = k.entities.at(h);
    zrtk::Body body;
    body.identifier = b.identifier;
    body.attributes = attributes(b.attribs);
    for (int fh : b.faces) {
      const Entity& f = k.entities.at(fh);
      body.faces.push_back({f.identifier, attributes(f.attribs)});
    }
    c.bodies.push_back(std::move(body));
  }
  return c;
}

/* Received content becomes entities; it was checked whole before, so nothing fails half way
   but memory. */
std::vector<int> instantiate(Kernel& k, const Content& c, const std::vector<int>& def_handles) {
  std::vector<int> bodies;
  // a.def is an index into the content's definitions, and def_handles turns it into a handle of
  // this session, so that list must be filled before this runs.
  auto attach = [&](int owner, const std::vector<zrtk::Attribute>& attributes) {
    for (const zrtk::Attribute& a : attributes) {
      Entity e;
      e.cls = kAttribClass;
      e.attdef = def_handles[a.def];
      e.fields = a.fields;
      const int h = new_entity(k, std::move(e));
      k.entities.at(owner).attribs.push_back(h);
    }
  };
  for (const zrtk::Body& b : c.bodies) {
    Entity body;
    body.cls = QB_CLASS_body;
    body.identifier = b.identifier;
    // Entities are made in the order body, its attributes, then each face followed by its own
    // attributes. With next_handle at 50, a body with one attribute and two plain faces gets 50,
    // 51, 52 and 53.
    const int bh = new_entity(k, std::move(body));
    attach(bh, b.attributes);
    for (const zrtk::Face& f : b.faces) {
      Entity face;
      face.cls = QB_CLASS_face;
      face.identifier = f.identifier;
      const int fh = new_entity(k, std::move(face));
      k.entities.at(bh).faces.push_back(fh);
      attach(fh, f.attributes);
    }
    bodies.push_back(bh);
  }
  return bodies;
}

// Sets status on every path, which is why callers can leave theirs uninitialised. A wrong handle
// is reported before a wrong field, and a field of another type counts as a bad field.
Entity* find_field(Kernel& k, int attribute, int field, int type, int& status) {
  Entity* a = find(k, attribute, kAttribClass);
  if (a == nullptr) {
    status = ZRTESTKERNEL_err_bad_entity;
    return nullptr;
  }
  if (field < 0 || static_cast<size_t>(field) >= a->fields.size() ||
      a->fields[static_cast<size_t>(field)].type != type) {
    status = ZRTESTKERNEL_err_bad_field;
    return nullptr;
  }
  status = 0;
  return a;
}

// The result follows the order of the owners and, within one owner, the order in which its
// attributes were made. The owners must exist, since at throws otherwise.
int attributes_of(Kernel& k, const std::vector<int>& owners, int attdef, int* n, int** out) {
  std::vector<int> found;
  for (int owner : owners)
    for (int h : k.entities.at(owner).attribs)
      if (k.entities.at(h).attdef == attdef) found.push_back(h);
  return hand_out_list(k, found, n, out);
}

// For dump and build, which go around the host's allocator: the copy comes from malloc, is not
// tracked in blocks and is given back with zrtestkernel_free. The added terminator is not part of
// the data's size.
char* copy_out(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace

// ---- the operations

ZRTK_EXPORT int QB_SESSION_ask_kernel_version(QB_SESSION_kernel_version_t* version) {
  return operation(ZRTESTKERNEL_OP_QB_SESSION_ask_kernel_version, false, [&](Kernel& k) {
    if (version == nullptr) return ZRTESTKERNEL_err_bad_argument;
    *version = k.version;
    return 0;
  });
}

// Starts a session; the arguments have no effect. The start callback must be registered before
// this call.
ZRTK_EXPORT int STAMOD(int, int, const char*) {
  return operation(ZRTESTKERNEL_OP_STAMOD, false, [&](Kernel& k) {
    if (k.running) return ZRTESTKERNEL_err_running;
    if (k.frustrum.fstart == nullptr) return ZRTESTKERNEL_err_no_frustrum;
    k.entities.clear();
    make_predefined(k);
    // Set before the start callback runs, so the host can already make session calls from inside
    // it. If the callback reports a failure, the flag and the predefined definitions are taken
    // back.
    k.running = true;
    int ifail = 0;
    k.frustrum.fstart(&ifail);
    if (ifail != 0) {
      k.running = false;
      k.entities.clear();
      return ZRTESTKERNEL_err_no_frustrum;
    }
    return 0;
  });
}

// The stop callback runs while the session still exists. The session ends even if that callback
// reports a failure, which then shows only in the return value. Blocks stay with the host, and
// QB_MEMORY_free works without a session.
ZRTK_EXPORT int STOMOD(void) {
  return operation(ZRTESTKERNEL_OP_STOMOD, true, [&](Kernel& k) {
    int ifail = 0;
    if (k.frustrum.fstop != nullptr) k.frustrum.fstop(&ifail);
    k.running = false;
    k.entities.clear();
    return ifail == 0 ? 0 : ZRTESTKERNEL_err_no_frustrum;
  });
}

// Copies the struct, so the host need not keep its own. Missing callbacks are accepted here and
// refused later by the calls that need them.
ZRTK_EXPORT int QB_SESSION_register_frustrum(const QB_SESSION_frustrum_s* frustrum) {
  return operation(ZRTESTKERNEL_OP_QB_SESSION_register_frustrum, false, [&](Kernel& k) {
    if (frustrum == nullptr) return ZRTESTKERNEL_err_bad_argument;
    k.frustrum = *frustrum;
    return 0;
  });
}

ZRTK_EXPORT int QB_SESSION_ask_frustrum(QB_SESSION_frustrum_s* frustrum) {
  return operation(ZRTESTKERNEL_OP_QB_SESSION_ask_frustrum, false, [&](Kernel& k) {
    if (frustrum == nullptr) return ZRTESTKERNEL_err_bad_argument;
    *frustrum = k.frustrum;
    return 0;
  });
}

ZRTK_EXPORT int QB_MEMORY_register_callbacks(const QB_MEMORY_frustrum_s* callbacks) {
  return operation(ZRTESTKERNEL_OP_QB_MEMORY_register_callbacks, false, [&](Kernel& k) {
    // Both functions are needed: hand_out checks the allocator alone and relies on the free
    // function being there with it.
    if (callbacks == nullptr || callbacks->alloc_fn == nullptr || callbacks->free_fn == nullptr)
      return ZRTESTKERNEL_err_bad_argument;
    k.memory = *callbacks;
    return 0;
  });
}

ZRTK_EXPORT int QB_MEMORY_free(void* memory) {
  return operation(ZRTESTKERNEL_OP_QB_MEMORY_free, false, [&](Kernel& k) {
    if (memory == nullptr) return 0;
    auto it = k.blocks.find(memory);
    // Handing the host's free function a pointer it never gave would corrupt its heap.
    if (it == k.blocks.end()) return ZRTESTKERNEL_err_unknown_block;
    // The function is copied out first because erasing the entry ends its life. The entry goes
    // before the memory does, so an address that the allocator hands out again cannot meet its old
    // record.
    void (*free_fn)(void*) = it->second.free_fn;
    k.blocks.erase(it);
    free_fn(memory);
    return 0;
  });
}

// Works without a session, but the memory callbacks must be registered first. Zero bytes still
// give a block of their own.
ZRTK_EXPORT int QB_MEMORY_alloc(size_t nbytes, void** memory) {
  return operation(ZRTESTKERNEL_OP_QB_MEMORY_alloc, false, [&](Kernel& k) {
    if (memory == nullptr) return ZRTESTKERNEL_err_bad_argument;
    return hand_out(k, nbytes, memory);
  });
}

// Reads the data under key, checks it against the session's definitions and then makes the
// entities. The list in parts is the host's to release with QB_MEMORY_free; content without bodies
// gives a count of 0 and a null list.
ZRTK_EXPORT int QB_PART_receive(const char* key, const QB_PART_receive_o_t* options, int* n_parts,
                                int** parts) {
  return operation(ZRTESTKERNEL_OP_QB_PART_receive, true, [&](Kernel& k) {
    if (key == nullptr || options == nullptr || n_parts == nullptr || parts == nullptr)
      return ZRTESTKERNEL_err_bad_argument;
    // Options of version 1 end after their third field: nothing beyond it may be read.
    k.received = true;
    k.receive_options = QB_PART_receive_o_t{};
    k.receive_options.o_t_version = options->o_t_version;
    k.receive_options.transmit_format = options->transmit_format;
    k.receive_options.receive_user_fields = options->receive_user_fields;
    // Without this field in the caller's struct the recorded value stays at its default.
    if (options->o_t_version >= 2) k.receive_options.receive_version = options->receive_version;
    *n_parts = 0;
    *parts = nullptr;
    std::string data;
    if (const int status = read_data(k, key, data); status != 0) return status;
    Content c;
    std::string why;
    if (!zrtk::decode(data.data(), data.size(), c, why)) return ZRTESTKERNEL_err_corrupt;
    // Data written under this kernel's own key needs no schema file; for other data a missing
    // schema refuses the part.
    if (c.schema != own_key(k))
      if (const int status = read_schema(k, c.schema); status != 0) return status;
    // Everything is checked before the first entity is made, so a refused part leaves none.
    std::vector<int> def_handles(c.defs.size(), 0);
    for (size_t i = 0; i < c.defs.size(); ++i) {
      // 0 marks a definition to be made below. One that exists under the same name is reused if it
      // is equal in full; otherwise the part is refused.
      def_handles[i] = find_definition(k, c.defs[i].name);
      if (def_handles[i] != 0 && !(k.entities.at(def_handles[i]).def == c.defs[i]))
        return ZRTESTKERNEL_err_conflict;
    }
    // The list is allocated before any entity exists, so a refusal from the host's allocator needs
    // no rollback.
    void* list = nullptr;
    if (!c.bodies.empty()) {
      if (c.bodies.size() > INT_MAX) return ZRTESTKERNEL_err_corrupt;
      if (const int status = hand_out(k, c.bodies.size() * sizeof(int), &list); status != 0)
        return status;
    }
    // Marks where this call's entities begin. If it is 40 and the call gets as far as 45 before it
    // throws, the handler erases 40 to 45 and leaves the rest; those handles are not given out
    // again.
    const int first_new = k.next_handle;
    std::vector<int> bodies;
    try {
      for (size_t i = 0; i < c.defs.size(); ++i) {
        if (def_handles[i] != 0) continue;
        Entity e;
        e.cls = kAttdefClass;
        e.def = c.defs[i];
        def_handles[i] = new_entity(k, std::move(e));
      }
      bodies = instantiate(k, c, def_handles);
    } catch (...) {
      // Out of memory half way: what this call made goes again, the list with it.
      k.entities.erase(k.entities.lower_bound(first_new), k.entities.end());
      if (list != nullptr) {
        k.blocks.erase(list);
        k.memory.free_fn(list);
      }
      throw;
    }
    if (list != nullptr) std::memcpy(list, bodies.data(), bodies.size() * sizeof(int));
    *n_parts = static_cast<int>(bodies.size());
    *parts = static_cast<int*>(list);
    return 0;
  });
}

ZRTK_EXPORT int QB_PART_transmit(int n_parts, const int* parts, const char* key,
                                 const QB_PART_transmit_o_t* options) {
  return operation(ZRTESTKERNEL_OP_QB_PART_transmit, true, [&](Kernel& k) {
    if (key == nullptr || options == nullptr || n_parts < 0 || (n_parts > 0 && parts == nullptr) ||
        options->transmit_version < 0)
      return ZRTESTKERNEL_err_bad_argument;
    // Recorded once the arguments pass, so zrtestkernel_last_transmit_options also shows the
    // options of a call that is refused further down.
    k.transmitted = true;
    k.transmit_options = *options;
    std::vector<int> bodies;
    for (int i = 0; i < n_parts; ++i) {
      // Every part is checked before a file is opened, so a bad handle leaves nothing behind at
      // the host.
      if (find(k, parts[i], QB_CLASS_body) == nullptr) return ZRTESTKERNEL_err_bad_entity;
      bodies.push_back(parts[i]);
    }
    // Versions are compared as ten times major plus minor: 13.2 is 132. Asking for 0 or 132 uses
    // the kernel's own key with its build number, 120 gives the key of 12.0 build 0, and 133 is
    // refused.
    const int own = 10 * k.version.major + k.version.minor;
    const int asked = options->transmit_version;
    if (asked > own) return ZRTESTKERNEL_err_version;
    Content c = collect(k, bodies);
    c.schema = asked == 0 || asked == own ? own_key(k) : zrtk::schema_key(asked / 10, asked % 10, 0);
    return write_data(k, key, c, k.text_transmit);
  });
}

ZRTK_EXPORT int QB_BODY_ask_faces(int body, int* n_faces, int** faces) {
  return operation(ZRTESTKERNEL_OP_QB_BODY_ask_faces, true, [&](Kernel& k) {
    if (n_faces == nullptr || faces == nullptr) return ZRTESTKERNEL_err_bad_argument;
    const Entity* b = find(k, body, QB_CLASS_body);
    if (b == nullptr) return ZRTESTKERNEL_err_bad_entity;
    return hand_out_list(k, b->faces, n_faces, faces);
  });
}

ZRTK_EXPORT int QB_ENTITY_ask_identifier(int entity, int* identifier) {
  return operation(ZRTESTKERNEL_OP_QB_ENTITY_ask_identifier, true, [&](Kernel& k) {
    if (identifier == nullptr) return ZRTESTKERNEL_err_bad_argument;
    const Entity* e = find_topology(k, entity);
    if (e == nullptr) return ZRTESTKERNEL_err_bad_entity;
    *identifier = e->identifier;
    return 0;
  });
}

// An unknown name is no error: the call succeeds and gives 0.
ZRTK_EXPORT int QB_ATTDEF_find(const char* name, int* attdef) {
  return operation(ZRTESTKERNEL_OP_QB_ATTDEF_find, true, [&](Kernel& k) {
    if (name == nullptr || attdef == nullptr) return ZRTESTKERNEL_err_bad_argument;
    *attdef = find_definition(k, name);
    return 0;
  });
}

ZRTK_EXPORT int QB_ATTDEF_create(const QB_ATTDEF_sf* definition, int* attdef) {
  return operation(ZRTESTKERNEL_OP_QB_ATTDEF_create, true, [&](Kernel& k) {
    // A definition must name at least one owner class but may have no fields, in which case a null
    // field list is accepted.
    if (definition == nullptr || attdef == nullptr || definition->name == nullptr ||
        definition->n_owner_types < 1 || definition->owner_types == nullptr ||
        definition->n_fields < 0 || (definition->n_fields > 0 && definition->field_types == nullptr))
      return ZRTESTKERNEL_err_bad_argument;
    Entity e;
    e.cls = kAttdefClass;
    e.def.name = definition->name;
    e.def.cls = definition->attdef_class;
    e.def.owners.assign(definition->owner_types, definition->owner_types + definition->n_owner_types);
    e.def.fields.assign(definition->field_types, definition->field_types + definition->n_fields);
    if (!zrtk::valid_definition_name(e.def.name)) return ZRTESTKERNEL_err_bad_argument;
    for (int type : e.def.fields)
      if (type != QB_FIELD_TYPE_integer && type != QB_FIELD_TYPE_real && type != QB_FIELD_TYPE_string)
        return ZRTESTKERNEL_err_bad_argument;
    // The last check before the entity is made, so a refused definition leaves no trace.
    if (find_definition(k, e.def.name) != 0) return ZRTESTKERNEL_err_name_taken;
    *attdef = new_entity(k, std::move(e));
    return 0;
  });
}

ZRTK_EXPORT int QB_ATTRIB_create_empty(int entity, int attdef, int* attribute) {
  return operation(ZRTESTKERNEL_OP_QB_ATTRIB_create_empty, true, [&](Kernel& k) {
    if (attribute == nullptr) return ZRTESTKERNEL_err_bad_argument;
    const Entity* d = find(k, attdef, kAttdefClass);
    Entity* owner = find_topology(k, entity);
    if (d == nullptr || owner == nullptr) return ZRTESTKERNEL_err_bad_entity;
    bool allowed = false;
    // The owner's class, body or face, must be among those the definition names.
    for (int cls : d->def.owners) allowed = allowed || cls == owner->cls;
    if (!allowed) return ZRTESTKERNEL_err_bad_owner;
    Entity a;
    a.cls = kAttribClass;
    a.attdef = attdef;
    // The fields take their types from the definition in its order, so a field index means the
    // same in both. Their values stay empty until a set call fills them.
    for (int type : d->def.fields) {
      Field f;
      f.type = type;
      a.fields.push_back(std::move(f));
    }
    owner->attribs.reserve(owner->attribs.size() + 1);  // nothing half made if this throws
    // owner still points to the right entity after this insertion, because a std::map does not
    // move its elements.
    const int h = new_entity(k, std::move(a));
    owner->attribs.push_back(h);
    *attribute = h;
    return 0;
  });
}

// Replaces all values of the field instead of adding to them, so a count of 0 empties it.
ZRTK_EXPORT int QB_ATTRIB_set_doubles(int attribute, int field, int n_values, const double* values) {
  return operation(ZRTESTKERNEL_OP_QB_ATTRIB_set_doubles, true, [&](Kernel& k) {
    if (n_values < 0 || (n_values > 0 && values == nullptr)) return ZRTESTKERNEL_err_bad_argument;
    int status;
    Entity* a = find_field(k, attribute, field, QB_FIELD_TYPE_real, status);
    if (a != nullptr) a->fields[static_cast<size_t>(field)].reals.assign(values, values + n_values);
    return status;
  });
}

ZRTK_EXPORT int QB_ATTRIB_set_ints(int attribute, int field, int n_values, const int* values) {
  return operation(ZRTESTKERNEL_OP_QB_ATTRIB_set_ints, true, [&](Kernel& k) {
    if (n_values < 0 || (n_values > 0 && values == nullptr)) return ZRTESTKERNEL_err_bad_argument;
    int status;
    Entity* a = find_field(k, attribute, field, QB_FIELD_TYPE_integer, status);
    if (a != nullptr) a->fields[static_cast<size_t>(field)].ints.assign(values, values + n_values);
    return status;
  });
}

ZRTK_EXPORT int QB_ATTRIB_set_string(int attribute, int field, const char* text) {
  return operation(ZRTESTKERNEL_OP_QB_ATTRIB_set_string, true, [&](Kernel& k) {
    if (text == nullptr) return ZRTESTKERNEL_err_bad_argument;
    int status;
    Entity* a = find_field(k, attribute, field, QB_FIELD_TYPE_string, status);
    if (a != nullptr) a->fields[static_cast<size_t>(field)].text = text;
    return status;
  });
}

// The copy comes from the host's allocator with its terminator, and the host releases it with
// QB_MEMORY_free.
ZRTK_EXPORT int QB_ATTRIB_ask_string(int attribute, int field, char** text) {
  return operation(ZRTESTKERNEL_OP_QB_ATTRIB_ask_string, true, [&](Kernel& k) {
    if (text == nullptr) return ZRTESTKERNEL_err_bad_argument;
    int status;
    const Entity* a = find_field(k, attribute, field, QB_FIELD_TYPE_string, status);
    if (a == nullptr) return status;
    const std::string& s = a->fields[static_cast<size_t>(field)].text;
    void* p = nullptr;
    if (const int got = hand_out(k, s.size() + 1, &p); got != 0) return got;
    std::memcpy(p, s.c_str(), s.size() + 1);
    *text = static_cast<char*>(p);
    return 0;
  });
}

ZRTK_EXPORT int QB_ATTRIB_ask_nth_int(int attribute, int field, int index, int* value) {
  return operation(ZRTESTKERNEL_OP_QB_ATTRIB_ask_nth_int, true, [&](Kernel& k) {
    if (value == nullptr) return ZRTESTKERNEL_err_bad_argument;
    int status;
    const Entity* a = find_field(k, attribute, field, QB_FIELD_TYPE_integer, status);
    if (a == nullptr) return status;
    const std::vector<int>& ints = a->fields[static_cast<size_t>(field)].ints;
    // Indices start at 0. An index past the values gives the same error as a wrong field, so a
    // host can read values until this error comes.
    if (index < 0 || static_cast<size_t>(index) >= ints.size()) return ZRTESTKERNEL_err_bad_field;
    *value = ints[static_cast<size_t>(index)];
    return 0;
  });
}

ZRTK_EXPORT int QB_PART_ask_all_attribs(int part, int attdef, int* n_attributes, int** attributes) {
  return operation(ZRTESTKERNEL_OP_QB_PART_ask_all_attribs, true, [&](Kernel& k) {
    if (n_attributes == nullptr || attributes == nullptr) return ZRTESTKERNEL_err_bad_argument;
    const Entity* b = find(k, part, QB_CLASS_body);
    if (b == nullptr || find(k, attdef, kAttdefClass) == nullptr) return ZRTESTKERNEL_err_bad_entity;
    // The body comes first and then its faces, so the body's own attributes lead the list.
    std::vector<int> owners{part};
    owners.insert(owners.end(), b->faces.begin(), b->faces.end());
    return attributes_of(k, owners, attdef, n_attributes, attributes);
  });
}

ZRTK_EXPORT int QB_ENTITY_ask_attribs(int entity, int attdef, int* n_attributes, int** attributes) {
  return operation(ZRTESTKERNEL_OP_QB_ENTITY_ask_attribs, true, [&](Kernel& k) {
    if (n_attributes == nullptr || attributes == nullptr) return ZRTESTKERNEL_err_bad_argument;
    if (find_topology(k, entity) == nullptr || find(k, attdef, kAttdefClass) == nullptr)
      return ZRTESTKERNEL_err_bad_entity;
    // Looks at this one entity, so a body's list leaves out what sits on its faces, unlike
    // QB_PART_ask_all_attribs.
    return attributes_of(k, {entity}, attdef, n_attributes, attributes);
  });
}

ZRTK_EXPORT int QB_SESSION_ask_precision(double* precision) {
  return operation(ZRTESTKERNEL_OP_QB_SESSION_ask_precision, true, [&](Kernel&) {
    if (precision == nullptr) return ZRTESTKERNEL_err_bad_argument;
    *precision = 1.0e-8;
    return 0;
  });
}

// ---- the table and the knobs

ZRTK_EXPORT void zrtestkernel_table(ZRIOP_QB_interface_s* table) {
  // The functions are listed by position, so their order must match the members of
  // ZRIOP_QB_interface_s.
  if (table == nullptr) return;
  *table = ZRIOP_QB_interface_s{
      QB_SESSION_ask_kernel_version, STAMOD, STOMOD, QB_SESSION_register_frustrum,
      QB_SESSION_ask_frustrum, QB_MEMORY_register_callbacks, QB_MEMORY_free, QB_MEMORY_alloc,
      QB_PART_receive, QB_PART_transmit, QB_BODY_ask_faces, QB_ENTITY_ask_identifier,
      QB_ATTDEF_find, QB_ATTDEF_create, QB_ATTRIB_create_empty, QB_ATTRIB_set_doubles,
      QB_ATTRIB_set_ints, QB_ATTRIB_set_string, QB_ATTRIB_ask_string, QB_ATTRIB_ask_nth_int,
      QB_PART_ask_all_attribs, QB_ENTITY_ask_attribs, QB_SESSION_ask_precision};
}

ZRTK_EXPORT void zrtestkernel_reset(void) {
  Kernel& k = kernel();
  // The blocks are moved aside while the state is replaced and then put back. Without that the
  // host could no longer free what it still holds. A running session is dropped without calling
  // the stop callback.
  std::unordered_map<void*, Block> blocks;
  blocks.swap(k.blocks);
  k.entities.clear();
  k = Kernel{};
  k.blocks.swap(blocks);
}

// Takes effect at once, in a running session too, because own_key and the transmit check read the
// version on each call.
ZRTK_EXPORT int zrtestkernel_set_version(int major, int minor, int build) {
  if (major < 0 || major > 99 || minor < 0 || minor > 99 || build < 0 || build > 999)
    return ZRTESTKERNEL_err_bad_argument;
  kernel().version = {major, minor, build};
  return 0;
}

ZRTK_EXPORT int zrtestkernel_set_failure(int operation, int code, int from_call) {
  if (operation < 0 || operation >= ZRIOP_QB_OPERATION_COUNT || from_call < 0)
    return ZRTESTKERNEL_err_bad_argument;
  Kernel& k = kernel();
  k.fail_code[operation] = code;
  // Counted from the calls made so far. After 3 calls, a from_call of 0 or 1 fails the 4th and 2
  // fails the 5th; the calls after that fail too, until the code is set to 0 or the kernel is
  // reset.
  k.fail_from[operation] = static_cast<long>(k.calls[operation]) + (from_call == 0 ? 1 : from_call);
  return 0;
}

ZRTK_EXPORT int zrtestkernel_call_count(int operation) {
  if (operation < 0 || operation >= ZRIOP_QB_OPERATION_COUNT) return -1;
  return kernel().calls[operation];
}

// Starts a session without STAMOD: no start callback runs and no call is counted. It stands for a
// kernel that is already running when the host arrives.
ZRTK_EXPORT int zrtestkernel_set_running(const QB_SESSION_frustrum_s* frustrum,
                                         const QB_MEMORY_frustrum_s* memory) {
  Kernel& k = kernel();
  if (k.running) return ZRTESTKERNEL_err_running;
  if (memory != nullptr && (memory->alloc_fn == nullptr || memory->free_fn == nullptr))
    return ZRTESTKERNEL_err_bad_argument;
  // This function does not run through operation, so it has to keep exceptions from reaching the
  // caller itself.
  try {
    k.entities.clear();
    make_predefined(k);
  } catch (...) {
    k.entities.clear();
    return ZRTESTKERNEL_err_no_memory;
  }
  // Without a frustrum the callbacks are null, and receive and transmit then fail with a file
  // error.
  k.frustrum = frustrum != nullptr ? *frustrum : QB_SESSION_frustrum_s{};
  k.memory = memory != nullptr ? *memory : QB_MEMORY_frustrum_s{own_alloc, own_free};
  k.running = true;
  return 0;
}

ZRTK_EXPORT void zrtestkernel_set_transmit_text(int text) { kernel().text_transmit = text != 0; }

ZRTK_EXPORT void zrtestkernel_set_cmod_defined(int defined) { kernel().cmod = defined != 0; }

// Returns 1 once a receive has passed its argument check since the last reset, even if it failed
// later. options may be null when just that answer is wanted.
ZRTK_EXPORT int zrtestkernel_last_receive_options(QB_PART_receive_o_t* options) {
  const Kernel& k = kernel();
  if (options != nullptr) *options = k.receive_options;
  return k.received ? 1 : 0;
}

ZRTK_EXPORT int zrtestkernel_last_transmit_options(QB_PART_transmit_o_t* options) {
  const Kernel& k = kernel();
  if (options != nullptr) *options = k.transmit_options;
  return k.transmitted ? 1 : 0;
}

// Blocks from before a reset are included, since reset keeps them.
ZRTK_EXPORT int zrtestkernel_outstanding_blocks(void) {
  const size_t n = kernel().blocks.size();
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

ZRTK_EXPORT int zrtestkernel_dump(const void* data, size_t size, char** text) {
  Kernel& k = kernel();
  try {
    k.message.clear();
    // Null data is accepted when the size is 0; what follows then decides whether that is valid
    // content.
    if ((data == nullptr && size != 0) || text == nullptr) {
      k.message = "no data or no place for the text";
      return ZRTESTKERNEL_err_bad_argument;
    }
    *text = nullptr;
    const char* bytes = static_cast<const char*>(data);
    size_t offset = 0;
    // Moves offset past a text header, so that the decoder starts at the data itself.
    if (!zrtk::strip_header(bytes, size, offset)) {
      k.message = "a text header without its end line";
      return ZRTESTKERNEL_err_corrupt;
    }
    Content c;
    // The decoder writes its reason straight into message, where zrtestkernel_message finds it.
    if (!zrtk::decode(bytes + offset, size - offset, c, k.message)) return ZRTESTKERNEL_err_corrupt;
    *text = copy_out(zrtk::dump(c));
    return *text == nullptr ? ZRTESTKERNEL_err_no_memory : 0;
  } catch (...) {
    return ZRTESTKERNEL_err_no_memory;
  }
}

// Makes transmit data from a description without touching the session's entities, under the key of
// the current version. The caller releases the result with zrtestkernel_free.
ZRTK_EXPORT int zrtestkernel_build(const char* description, int text_form, void** data,
                                   size_t* size) {
  Kernel& k = kernel();
  try {
    k.message.clear();
    if (description == nullptr || data == nullptr || size == nullptr) {
      k.message = "no description or no place for the data";
      return ZRTESTKERNEL_err_bad_argument;
    }
    *data = nullptr;
    *size = 0;
    Content c;
    if (!zrtk::parse_description(description, own_key(k), c, k.message))
      return ZRTESTKERNEL_err_bad_argument;
    const bool text = text_form != 0;
    // The header goes in front here, while write_data passes the same part 2 items to the host's
    // open callback and writes the encoded data alone.
    const std::string out =
        zrtk::text_header(text, zrtk::part2_items(c.schema, text)) + zrtk::encode(c, text);
    char* p = copy_out(out);
    if (p == nullptr) return ZRTESTKERNEL_err_no_memory;
    *data = p;
    *size = out.size();
    return 0;
  } catch (...) {
    return ZRTESTKERNEL_err_no_memory;
  }
}

// For results of dump and build; blocks from the modelling calls belong to QB_MEMORY_free, which
// also removes their record.
ZRTK_EXPORT void zrtestkernel_free(void* memory) { std::free(memory); }

// The pointer leads into the kernel's own string, so it holds until the next dump, build or reset;
// a caller that needs the text longer must copy it.
ZRTK_EXPORT const char* zrtestkernel_message(void) { return kernel().message.c_str(); }
