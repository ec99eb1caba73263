// Operations on a part file's folders by name, without an open folder: existence, listing,
// and the transacted state of a part (discard, its transaction file, save-as, and carrying the
// folders of one part file over to another).

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/qaf/qaf_meta_private.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/qaf/qaf_queries_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kStorageFileExists = 1021080;
constexpr int kPartFileType = 2;

// The codes with which the storage layer says that a storage file is not there to be read.
bool storage_file_missing(int code) {
  return code == kStorageFileExists || code == CFI_err_file_not_found;
}

// Whether failures come back as codes (a standalone start) rather than passed on to the host.
bool returns_codes() { return !QAF__is_started() || QAF__is_standalone(); }

// Ends a failure of a close made during unwinding: the first failure is the one reported.
template <class F>
void quietly(F f) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
}

// A storage file taken by the one-shot rule: a handle an open folder holds is reused and left
// open; one opened here is closed here.
struct StorageFile {
  CFI__struct_store_s* root = nullptr;
  bool closable = false;
  StorageFile() = default;
  StorageFile(const StorageFile&) = delete;
  StorageFile& operator=(const StorageFile&) = delete;
  void open(const char* filename, const char* option) {
    root = QAF__open_storage_file(filename, option, &closable);
  }
  ~StorageFile() {
    if (root != nullptr && closable) quietly([&] { CFI_close_storage(root); });
  }
  // Closes now, reporting a failed commit.
  void close() {
    CFI__struct_store_s* r = root;
    root = nullptr;
    if (r == nullptr || !closable) return;
    const int status = CFI_close_storage(r);
    if (status != 0) ERROR_raise(ERROR_line, status, "Closing a storage file failed");
  }
};

// The storages along a location, opened for reading and closed again innermost first.
struct Walk {
  StorageFile file;
  std::vector<CFI__struct_store_s*> opened;
  int last_kind = CFI_STG_KIND_STORAGE;

  Walk() = default;
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    while (!opened.empty()) {
      CFI__struct_store_s* s = opened.back();
      opened.pop_back();
      quietly([&] { CFI_close_storage(s); });
    }
  }
  CFI__struct_store_s* current() const { return opened.empty() ? file.root : opened.back(); }

  // True when every component is there, a stream only as the last one.
  bool run(const char* filename, const char* location) {
    char** components = nullptr;
    const int n = QAF__split_path(location, &components);
    try {
      file.open(filename, "R");
      bool found = true;
      for (int i = 0; i < n && found; ++i) {
        int kind = -1;
        found = CFI_ask_if_storage_child_exists(current(), components[i], &kind);
        if (!found) break;
        if (kind == CFI_STG_KIND_STREAM) {
          found = i == n - 1;
          last_kind = kind;
          break;
        }
        CFI__struct_store_s* s = CFI_open_storage(current(), components[i], "R");
        opened.push_back(s);
      }
      QAF__free_path(n, components);
      return found;
    } catch (...) {
      QAF__free_path(n, components);
      throw;
    }
  }
};

// Marks every stream beneath the storage name of parent modified in the map's tree, on its
// full path. A storage an open folder of the part holds open is used as it is.
void collect_streams(const char* filename, CFI__struct_store_s* parent, const std::string& path,
                     std::vector<std::string>* streams) {
  CFI__struct_store_s* storage = nullptr;
  bool opened_here = false;
  QAF_module_root_s* root = QAF_ask_module_root();
  if (root != nullptr) storage = QAF__root_ask_open_storage(root, filename, path.c_str());
  const std::string name = path.substr(path.rfind('/') + 1);
  if (storage == nullptr) {
    storage = CFI_open_storage(parent, name.c_str(), "R");
    opened_here = true;
  }
  UF_CFI_stg_stats_s* list = nullptr;
  try {
    const int n = CFI_ask_storage_contents(storage, &list);
    for (int i = 0; i < n; ++i) {
      const std::string child = path + "/" + list[i].name;
      if (list[i].kind == CFI_STG_KIND_STREAM)
        streams->push_back(child);
      else
        collect_streams(filename, storage, child, streams);
    }
  } catch (...) {
    SM_free(list);
    if (opened_here) quietly([&] { CFI_close_storage(storage); });
    throw;
  }
  SM_free(list);
  if (opened_here) {
    const int status = CFI_close_storage(storage);
    if (status != 0) ERROR_raise(ERROR_line, status, "Closing a storage failed");
  }
}

// A storage of a storage file at a path: an open folder's handle when one holds it (left open),
// else opened or created here and closed again.
struct StorageAt {
  CFI__struct_store_s* node = nullptr;
  bool opened_here = false;
  StorageAt(const char* storage_file, const std::string& path, CFI__struct_store_s* parent,
            const char* name, const char* option) {
    QAF_module_root_s* root = QAF_ask_module_root();
    if (root != nullptr) node = QAF__root_ask_open_storage(root, storage_file, path.c_str());
    if (node == nullptr) {
      node = CFI_open_storage(parent, name, option);
      opened_here = true;
    }
  }
  StorageAt(const StorageAt&) = delete;
  StorageAt& operator=(const StorageAt&) = delete;
  ~StorageAt() {
    if (opened_here && node != nullptr) quietly([&] { CFI_close_storage(node); });
  }
  void close() {
    CFI__struct_store_s* n = node;
    node = nullptr;
    if (!opened_here || n == nullptr) return;
    const int status = CFI_close_storage(n);
    if (status != 0) ERROR_raise(ERROR_line, status, "Closing a storage failed");
  }
};

// Carries the folders of one part over into the transaction file of another.
struct Copy {
  const char* from_filename;
  const char* temp;
  QAF_file_map_s* map;

  // Every element of from below prefix that the target's tree (known, the node of prefix) does
  // not know is copied whole and its streams marked modified, child by child, so that what a
  // copy failing part way leaves in the transaction file is what the tree records. Below a
  // storage the transaction modified, the elements it did not touch are carried over too:
  // skipping the whole storage, as a top-level check alone would, loses them from a save under
  // the new name, or takes them from the file that save replaces.
  void children(CFI__struct_store_s* from, CFI__struct_store_s* to, const std::string& prefix,
                QAF_ss_node_s* known) const {
    UF_CFI_stg_stats_s* list = nullptr;
    try {
      const int n = CFI_ask_storage_contents(from, &list);
      for (int i = 0; i < n; ++i) {
        const char* name = list[i].name;
        if (prefix.empty() && QAF__is_part_storage(name)) continue;
        const std::string path = prefix.empty() ? std::string(name) : prefix + "/" + name;
        const bool storage = list[i].kind != CFI_STG_KIND_STREAM;
        QAF_ss_node_s* node = known != nullptr ? QAF__ss_node_find_child(known, name) : nullptr;
        if (node == nullptr) {
          std::vector<std::string> streams;
          if (storage)
            collect_streams(from_filename, from, path, &streams);
          else
            streams.push_back(path);
          CFI_copy_storage_element(from, name, to, name, false);
          for (const std::string& location : streams)
            QAF__file_map_set_node_status(map, location.c_str(), QAF_NODE_MODIFIED);
          continue;
        }
        // A deleted element, or one deleted and written again, takes nothing of the old part.
        if (!storage || QAF__ss_node_status(node) != QAF_NODE_MODIFIED) continue;
        int there = -1;
        const bool present = CFI_ask_if_storage_child_exists(to, name, &there);
        if (present && there != CFI_STG_KIND_STORAGE) continue;
        StorageAt source(from_filename, path, from, name, "R");
        StorageAt target(temp, path, to, name, present ? "W" : "N");
        children(source.node, target.node, path, node);
        target.close();
        source.close();
      }
    } catch (...) {
      SM_free(list);
      throw;
    }
    SM_free(list);
  }
};

}  // namespace

int QAF__ask_path_exists(const char* storage_filename, const char* location, bool* exists) {
  *exists = false;
  try {
    Walk walk;
    *exists = walk.run(storage_filename, location);
    return 0;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return storage_file_missing(code) ? 0 : code;
  } catch (const std::bad_alloc&) {
    return CFI_err_out_of_memory;
  }
}

int QAF_does_folder_exist(const char* filename, const char* location, int* exists, int* details) {
  if (exists != nullptr) *exists = 0;
  if (details != nullptr) *details = 0;
  if (filename == nullptr) return QAF_err_invalid_filename;
  if (location == nullptr) return QAF_err_invalid_location;
  bool deleted = false, in_transaction = false, in_part = false, whole_path = false;
  QAF_file_map_s* map = QAF__ask_file_map(filename, false, nullptr);
  if (map != nullptr) {
    // Left out of the save: deleted, or below a storage deleted and written again without being
    // written itself, which the save drops as it drops a deleted folder.
    deleted = QAF__file_map_drops_path(map, location);
    whole_path = QAF__file_map_has_path(map, location);
    // A transaction file not created yet holds nothing; what it holds that the tree does not
    // record (left by a write or copy that failed) is not the folder, as for "RT" and the save.
    const char* temp = QAF__file_map_temp_filename(map);
    if (whole_path && QAF__transaction_file_created(temp)) {
      const int status = QAF__ask_path_exists(temp, location, &in_transaction);
      if (status != 0) return status;
    }
  }
  const int status = QAF__ask_path_exists(filename, location, &in_part);
  if (status != 0) return status;
  const bool found = !deleted && (in_transaction || in_part);
  int flags = 0;
  if (found) flags |= 1;
  if (in_transaction && !in_part) flags |= 2;
  if (in_transaction && in_part && whole_path) flags |= 4;
  if (deleted) flags |= 8;
  if (exists != nullptr) *exists = found ? 1 : 0;
  if (details != nullptr) *details = flags;
  QAF_TRACE("QAF_does_folder_exist (file %s, folder %s): exists = %s, details %d\n", filename,
        location, found ? "y" : "n", details != nullptr ? flags : -1);
  return 0;
}

int QAF_ask_streams_in_folder(const char* filename, const char* location, int* count,
                              char*** names) {
  *count = 0;
  *names = nullptr;
  if (filename == nullptr) return QAF_err_invalid_filename;
  if (location == nullptr) return QAF_err_invalid_location;
  try {
    int type = 0;
    CFI_get_file_type(filename, &type);
    if (type != kPartFileType || !CFI_is_storage_file(filename)) return 0;
    Walk walk;
    // A location naming a stream has no storage open to list: no names.
    if (!walk.run(filename, location) || walk.last_kind == CFI_STG_KIND_STREAM) return 0;
    UF_CFI_stg_stats_s* list = nullptr;
    const int n = CFI_ask_storage_contents(walk.current(), &list);
    try {
      if (n > 0) {
        *names = (char**)SM_calloc((size_t)n, sizeof(char*));
        for (int i = 0; i < n; ++i) {
          if (list[i].kind != CFI_STG_KIND_STREAM) continue;
          const std::string name = std::string(location) + "/" + list[i].name;
          (*names)[*count] = SM_string_copy(name.c_str());
          ++*count;
        }
        if (*count == 0) {
          SM_free(*names);
          *names = nullptr;
        }
      }
    } catch (...) {
      SM_free(list);
      throw;
    }
    SM_free(list);
    return 0;
  } catch (Kez::Error::Exception& ex) {
    // The names listed so far stay with the caller.
    ERROR_CATCH_START(ex, ERROR_recover_default);
    const int code = ex.askCode();
    if (!returns_codes()) ex.reThrow();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  } catch (const std::bad_alloc&) {
    return CFI_err_out_of_memory;
  }
}

int QAF_discard_transacted_data(const char* filename) {
  if (filename == nullptr) return QAF_err_invalid_filename;
  try {
    QAF_file_map_s* map = QAF__ask_file_map(filename, false, nullptr);
    if (map != nullptr) QAF__discard_file_map(map);
    return 0;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    QAF_TRACE("QAF_discard_transacted_data: error code %d\n", ex.askCode());
    ex.reThrow();
  }
}

const char* QAF_ask_transactions_filename(const char* filename) {
  QAF_module_root_s* root = QAF_ask_module_root();
  if (root == nullptr || filename == nullptr) return nullptr;
  return QAF__root_ask_transactions_filename(root, filename);
}

void QAF_prepare_for_saveas(const char* old_filename, const char* new_filename) {
  QAF_module_root_s* root = QAF_ask_module_root();
  if (root == nullptr || old_filename == nullptr || new_filename == nullptr) return;
  // One name has one map at most: the one found is renamed after the walk over the maps.
  QAF_file_map_s* renamed = nullptr;
  QAF_file_map_s** maps = nullptr;
  const int n = QAF__root_ask_file_maps(root, &maps);
  for (int i = 0; i < n && renamed == nullptr; ++i) {
    const char* name = QAF__file_map_filename(maps[i]);
    if (name != nullptr && std::strcmp(name, old_filename) == 0) renamed = maps[i];
  }
  SM_free(maps);
  if (renamed == nullptr) return;
  // The save replaces the part of the new name, and with it whatever was transacted for it;
  // its map would otherwise hold the name that this map takes.
  QAF_file_map_s* replaced = QAF__root_find_file_map(root, new_filename);
  if (replaced != nullptr && replaced != renamed) QAF__discard_file_map(replaced);
  QAF__file_map_rename(renamed, new_filename);
}

void QAF_copy_storage_data(const char* from_filename, const char* to_filename) {
  if (from_filename == nullptr || to_filename == nullptr) return;
  QAF_TRACE("QAF_copy_storage_data: from filename '%s', to filename '%s'\n", from_filename,
        to_filename);
  try {
    StorageFile from;
    from.open(from_filename, "R");
    QAF_file_map_s* map = QAF__ask_file_map(to_filename, true, nullptr);
    // A transaction file not created yet (the map made now, or made without one) is created.
    const char* temp = QAF__file_map_temp_filename(map);
    StorageFile to;
    to.open(temp, QAF__transaction_file_created(temp) ? "W" : "N");
    const Copy copy{from_filename, temp, map};
    copy.children(from.root, to.root, "", QAF__file_map_root(map));
    to.close();
    from.close();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    if (!storage_file_missing(ex.askCode())) ex.reThrow();
    ex.doDefaultEndAction(ERROR_recover_default);
  } catch (const std::bad_alloc&) {
    ERROR_raise(ERROR_line, CFI_err_out_of_memory, "QAF_copy_storage_data: out of memory");
  }
}

int QAF_delete_folder(const char* filename, const char* location) {
  if (filename == nullptr) return QAF_err_invalid_filename;
  if (location == nullptr) return QAF_err_invalid_location;
  QAF_TRACE("QAF_delete_folder: filename '%s', folder '%s'\n", filename, location);
  // A plain part file has no folders to delete: the transacted delete would only leave a
  // transaction file and a commit that writes a compound file over it.
  if (CFI_ask_file_exist(filename) == 0 && !CFI_is_storage_file(filename)) {
    QAF_TRACE("QAF_delete_folder: error code %d\n", QAF_err_not_structured_storage);
    return QAF_err_not_structured_storage;
  }
  int status = 0;
  const bool had_map = QAF__ask_file_map(filename, false, nullptr) != nullptr;
  try {
    status = QAF__meta_delete_folder_entry(filename, location);
    QAF_file_map_s* map = QAF__ask_file_map(filename, true, nullptr);
    QAF__file_map_set_node_status(map, location, QAF_NODE_DELETED);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    QAF_TRACE("QAF_delete_folder: error code %d\n", ex.askCode());
    // A failed delete starts no transaction: a map its metadata update made goes again.
    if (!had_map) {
      QAF_file_map_s* made = QAF__ask_file_map(filename, false, nullptr);
      if (made != nullptr) quietly([&] { QAF__discard_file_map(made); });
    }
    ex.reThrow();
  }
  if (status != 0) QAF_TRACE("QAF_delete_folder: error code %d\n", status);
  return status;
}

int QAF_delete_folder_immediate(const char* filename, const char* location) {
  if (filename == nullptr) return QAF_err_invalid_filename;
  if (location == nullptr) return QAF_err_invalid_location;
  char** components = nullptr;
  const int n = QAF__split_path(location, &components);
  try {
    int status = 0;
    if (n <= 1) {
      StorageFile file;
      file.open(filename, "W");
      CFI_delete_element(file.root, n == 1 ? components[0] : location);
      file.close();
    } else {
      // The open for writing would create whatever is missing along the way, only for it to
      // be left behind: nothing is opened unless the folder is there.
      bool there = false;
      status = QAF__ask_path_exists(filename, location, &there);
      if (status == 0 && !there) status = QAF_err_folder_not_found;
      QAF_folder_s* folder = nullptr;
      if (status == 0) status = QAF_open_folder(filename, location, "W", &folder);
      if (status == 0) {
        std::string parent = components[0];
        for (int i = 1; i < n - 1; ++i) parent = parent + "/" + components[i];
        try {
          CFI_delete_element(QAF__folder_open_storage(folder, parent.c_str()), components[n - 1]);
        } catch (...) {
          quietly([&] { QAF_close_folder(folder); });
          throw;
        }
        status = QAF_close_folder(folder);
      }
    }
    QAF__free_path(n, components);
    return status;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    QAF__free_path(n, components);
    const int code = ex.askCode();
    if (!returns_codes()) ex.reThrow();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  } catch (const std::bad_alloc&) {
    QAF__free_path(n, components);
    return CFI_err_out_of_memory;
  }
}

QAF_folder_s* QAF_notify_open_cfi_storage(CFI__struct_store_s* storage, const char* filename) {
  QAF_TRACE("QAF_add_to_hijacked_streams , filename %s\n", filename != nullptr ? filename : "(null)");
  if (storage == nullptr || filename == nullptr) return nullptr;
  int status = 0;
  QAF_folder_s* folder = QAF__sstg_folder_open_with_storage(storage, filename, "/", "R", &status);
  if (status == 0) QAF__root_add_open_folder(QAF__establish_module_root(), folder);
  return folder;
}

void QAF_notify_close_cfi_storage(QAF_folder_s* folder) {
  QAF_TRACE("QAF_remove_from_hijacked_streams: folder %p\n", (void*)folder);
  if (folder == nullptr) return;
  QAF__folder_close_and_delete(folder);
}
