// Input functions that read schema files out of a structured-storage file.
//
// The kept path and the storage-file nodes live in persistent storage of the storage manager;
// a run of the storage manager that has ended takes them with it, and the open table with
// them (its handles belonged to that run's file layer).

#include "kelp/conv/conv_storage_input.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv_private.h"
#include "kelp/error/error.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

namespace {

constexpr int kMaxOpen = 16;
constexpr int kTooManyFiles = 23;
constexpr int kNoSuchFile = 2;
constexpr int kBadDescriptor = 9;
constexpr int kInputOutputError = 5;
constexpr int kInvalidArgument = 22;

struct StorageFile {
  char* path;
  CFI__struct_store_s* file;
  int users;
};

// A storage open in a storage file; the file layer opens an element once at a time, so two
// streams of one storage share it.
struct Storage {
  StorageFile* file;
  char* name;
  CFI__struct_store_s* storage;
  int users;
};

struct Entry {
  Storage* storage;
  CFI__struct_store_s* stream;
  uint32_t position;
};

struct State {
  char* path = nullptr;
  Entry entries[kMaxOpen] = {};
  int count = 0;
};

CONV__Kept<State> kept;

State& current() { return kept.current(); }

void take_storage() { kept.take_storage(); }

// Runs f; a failure the file layer raises is ended here and answered false.
template <class F>
bool quietly(F f) {
  try {
    f();
    return true;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    return false;
  }
}

void release(StorageFile* f) {
  if (--f->users > 0) return;
  quietly([&] { CFI_close_storage(f->file); });
  SM_free(f->path);
  SM_free(f);
}

void release(Storage* g) {
  if (--g->users > 0) return;
  quietly([&] { CFI_close_storage(g->storage); });
  release(g->file);
  SM_free(g->name);
  SM_free(g);
}

// The storage file of the path: one an open entry holds, else opened now (NULL when it
// cannot be).
StorageFile* storage_file(State& s, const char* path) {
  for (int i = 0; i < s.count; ++i)
    if (std::strcmp(s.entries[i].storage->file->path, path) == 0) {
      ++s.entries[i].storage->file->users;
      return s.entries[i].storage->file;
    }
  CFI__struct_store_s* file = nullptr;
  if (!quietly([&] { file = CFI_open_storage_file(path, "R"); }) || file == nullptr)
    return nullptr;
  auto* f = (StorageFile*)SM_alloc_persistent(sizeof(StorageFile));
  *f = StorageFile{SM_string_copy_persistent(path), file, 1};
  take_storage();
  return f;
}

// The storage of the name in the storage file of the kept path: one an open entry holds, else
// opened now (NULL when it cannot be).
Storage* open_storage(State& s, const char* name) {
  for (int i = 0; i < s.count; ++i) {
    Storage* g = s.entries[i].storage;
    if (std::strcmp(g->file->path, s.path) == 0 && std::strcmp(g->name, name) == 0) {
      ++g->users;
      return g;
    }
  }
  StorageFile* file = storage_file(s, s.path);
  if (file == nullptr) return nullptr;
  CFI__struct_store_s* storage = nullptr;
  if (!quietly([&] { storage = CFI_open_storage(file->file, name, "R"); }) || storage == nullptr) {
    release(file);
    return nullptr;
  }
  auto* g = (Storage*)SM_alloc_persistent(sizeof(Storage));
  *g = Storage{file, SM_string_copy_persistent(name), storage, 1};
  take_storage();
  return g;
}

bool valid(const State& s, int descriptor) { return descriptor >= 0 && descriptor < s.count; }

int fail(int error) {
  errno = error;
  return -1;
}

// Splits "name_version.ext" at the last "_" before the last "."; false when there is none.
bool split_name(const char* name, char* storage, char* stream, size_t size) {
  const char* dot = std::strrchr(name, '.');
  const size_t stem = dot != nullptr ? (size_t)(dot - name) : std::strlen(name);
  const char* underscore = nullptr;
  for (size_t i = 0; i < stem; ++i)
    if (name[i] == '_') underscore = name + i;
  if (underscore == nullptr) return false;
  const size_t storage_length = (size_t)(underscore - name);
  const size_t stream_length = stem - storage_length - 1;
  if (storage_length >= size || stream_length >= size) return false;
  std::memcpy(storage, name, storage_length);
  storage[storage_length] = '\0';
  std::memcpy(stream, underscore + 1, stream_length);
  stream[stream_length] = '\0';
  return true;
}

}  // namespace

void CONV__ss_set_storage_file(const char* path) {
  State& s = current();
  char* copy = path != nullptr ? SM_string_copy_persistent(path) : nullptr;
  if (copy != nullptr) take_storage();
  SM_free(s.path);
  s.path = copy;
  OM_set_io_functions(CONV__ss_open, CONV__ss_read, nullptr, CONV__ss_close, CONV__ss_seek);
}

bool CONV__ss_is_directory(const char* path) {
  int chan = -1;
  bool opened = false;
  quietly([&] { opened = CFI_open_directory(path, 0, nullptr, &chan) == 0; });
  if (opened) quietly([&] { CFI_close_file(&chan, 0); });
  return opened;
}

bool CONV__ss_file_absent(const char* path) {
  int status = 0;
  if (!quietly([&] { status = CFI_ask_file_exist(path); })) return false;
  return status == 1 || status == 1020042;
}

void CONV__ss_restore_io(void) { OM_set_default_io_functions(); }

int CONV__ss_open(const char* name, int) {
  State& s = current();
  if (s.count >= kMaxOpen) return fail(kTooManyFiles);
  if (s.path == nullptr || name == nullptr) return fail(kNoSuchFile);
  char storage_name[CFI_SSNAME_LEN + 1];
  char stream_name[CFI_SSNAME_LEN + 1];
  if (!split_name(name, storage_name, stream_name, sizeof storage_name)) return fail(kNoSuchFile);
  Storage* storage = open_storage(s, storage_name);
  if (storage == nullptr) return fail(kNoSuchFile);
  CFI__struct_store_s* stream = nullptr;
  if (!quietly([&] { stream = CFI_open_stream(storage->storage, stream_name, "R"); }) ||
      stream == nullptr) {
    release(storage);
    return fail(kNoSuchFile);
  }
  s.entries[s.count] = Entry{storage, stream, 0};
  return s.count++;
}

int CONV__ss_read(int descriptor, void* buffer, unsigned count) {
  State& s = current();
  if (!valid(s, descriptor)) return fail(kBadDescriptor);
  Entry& e = s.entries[descriptor];
  // The reader's count is an int: larger requests are served in part.
  if (count > (unsigned)INT_MAX) count = (unsigned)INT_MAX;
  unsigned n = 0;
  if (!quietly([&] { n = CFI_read_from_stream(e.stream, count, buffer); }))
    return fail(kInputOutputError);
  e.position += n;
  return (int)n;
}

long CONV__ss_seek(int descriptor, long offset, int origin) {
  State& s = current();
  if (!valid(s, descriptor)) return fail(kBadDescriptor);
  Entry& e = s.entries[descriptor];
  int64_t target = 0;
  // Moves as asked rather than only telling the position: the object-file reader seeks to
  // absolute positions in a schema stream.
  if (origin == 0) {
    target = offset;
  } else if (origin == 1) {
    target = (int64_t)e.position + offset;
  } else if (origin == OM_io_seek_physical_base) {
    return 0;
  } else {
    ERROR_internal(ERROR_line, "seek operation %ld %d not supported", offset, origin);
  }
  if (target < 0 || target > (int64_t)UINT32_MAX) return fail(kInvalidArgument);
  if ((uint32_t)target == e.position) return (long)e.position;
  if (!quietly([&] { CFI_set_stream_absolute_pos(e.stream, (unsigned)target); }))
    return fail(kInputOutputError);
  e.position = (uint32_t)target;
  return (long)e.position;
}

int CONV__ss_close(int descriptor) {
  State& s = current();
  if (!valid(s, descriptor)) return fail(kBadDescriptor);
  if (descriptor != s.count - 1) ERROR_internal(ERROR_line, "unexpected close order");
  Entry& e = s.entries[descriptor];
  quietly([&] { CFI_close_stream(e.stream); });
  release(e.storage);
  e = Entry{};
  if (--s.count == 0) {
    SM_free(s.path);
    s.path = nullptr;
  }
  return 0;
}
