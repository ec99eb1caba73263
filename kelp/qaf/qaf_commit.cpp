// The storage-node tree of a part's transacted folder data and its commit into the part file
// being written.

#include <climits>
#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf_pfedit_private.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

constexpr int kDiskReadError = 1021030;
constexpr int kFileTooLarge = 1021273;

const char* const kPartStorages[] = {"ZR_PART", "ZR_UDF", "QV_DATA", "Spreadsheets", "DFA"};

// A transient block freed at the end of the scope.
struct Block {
  void* p = nullptr;
  ~Block() { SM_free(p); }
};

// A storage or stream this code opened, closed at the end of the scope unless released. A
// close that fails during unwinding is not reported twice.
struct Opened {
  CFI__struct_store_s* node = nullptr;
  bool stream = false;
  ~Opened() {
    if (node == nullptr) return;
    try {
      if (stream)
        CFI_close_stream(node);
      else
        CFI_close_storage(node);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      ex.doDefaultEndAction(ERROR_recover_quiet);
    }
  }
  // Closes now and reports the close's failure.
  void close() {
    CFI__struct_store_s* n = node;
    node = nullptr;
    if (n == nullptr) return;
    const int status = stream ? CFI_close_stream(n) : CFI_close_storage(n);
    if (status != 0) ERROR_raise(ERROR_line, status, "Closing a storage of the written file failed");
  }
};

// The elements of a storage that nothing writes to while a node's children are committed,
// listed once when first asked instead of once for every name asked of it.
class Listing {
 public:
  explicit Listing(CFI__struct_store_s* storage) : storage_(storage) {}
  ~Listing() { SM_free(list_); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  CFI__struct_store_s* storage() const { return storage_; }

  // As CFI_ask_if_storage_child_exists: the first element of that name, and its kind.
  bool has(const char* name, int* kind) {
    if (storage_ == nullptr) return false;
    if (name == nullptr) return CFI_ask_if_storage_child_exists(storage_, name, kind);
    if (!listed_) {
      count_ = CFI_ask_storage_contents(storage_, &list_);
      listed_ = true;
    }
    for (int i = 0; i < count_; ++i) {
      if (std::strcmp(list_[i].name, name) == 0) {
        if (kind != nullptr) *kind = list_[i].kind;
        return true;
      }
    }
    return false;
  }

 private:
  CFI__struct_store_s* storage_;
  UF_CFI_stg_stats_s* list_ = nullptr;
  int count_ = 0;
  bool listed_ = false;
};

const char* name_or_null(CFI__struct_store_s* storage, Block* keep) {
  if (storage == nullptr) return "null";
  keep->p = CFI_ask_storage_name(storage);
  return (const char*)keep->p;
}

char* full_location(QAF_ss_node_s* node) {
  // From the node up to the top-level one; the root (no parent) is left out.
  std::string path;
  for (QAF_ss_node_s* n = node; n != nullptr; n = (QAF_ss_node_s*)OM_ask_pointer(n, ATT_parent__QAF7938)) {
    if (OM_ask_pointer(n, ATT_parent__QAF7938) == nullptr) break;
    const char* name = QAF__ss_node_name(n);
    path = path.empty() ? std::string(name) : std::string(name) + "/" + path;
  }
  return SM_string_copy(path.c_str());
}

void commit_storage_data(QAF_ss_node_s* node, const char* filename, CFI__struct_store_s* original,
                         CFI__struct_store_s* write, CFI__struct_store_s* transaction,
                         bool in_place, int* status);

void export_stream(QAF_ss_node_s* child, const char* filename, CFI__struct_store_s* transaction,
                   const char* name, int* status) {
  if (!QAF__ask_if_zrmgr_filename(filename)) return;
  char* location = full_location(child);
  int result = 0;
  try {
    result = ZRMGR__qaf_import_data(transaction, filename, name, location);
  } catch (...) {
    SM_free(location);
    throw;
  }
  SM_free(location);
  if (result != 0 && *status == 0) *status = result;
}

// original_listing and transaction_listing list original and transaction; the first is empty
// where the commit writes into original.
void commit_child(QAF_ss_node_s* child, const char* filename, CFI__struct_store_s* original,
                  CFI__struct_store_s* write, CFI__struct_store_s* transaction, bool in_place,
                  Listing& original_listing, Listing& transaction_listing, int* status) {
  const char* name = QAF__ss_node_name(child);
  const bool trace = QAF__tracing();
  const int child_status = QAF__ss_node_status(child);
  switch (child_status) {
    case QAF_NODE_IGNORE:
      if (trace) ERROR_lprintf("commit_storage_data: store %s ignored. Not copied to write store\n", name);
      return;
    case QAF_NODE_NOT_MODIFIED: {
      if (in_place) return;  // already there
      if (MACH__checking_level > 0 && original == nullptr)
        ERROR_internal(ERROR_line, "assertion failed: original_storage != NULL");
      if (original == nullptr) return;
      if (trace) {
        Block a, b;
        ERROR_lprintf("commit_storage_data: copying storage %s and children from original %s to write store %s\n",
                      name, name_or_null(original, &a), name_or_null(write, &b));
      }
      CFI_copy_storage_element(original, name, write, name, false);
      return;
    }
    case QAF_NODE_DELETED:
      if (trace) ERROR_lprintf("commit_storage_data: store %s deleted. Not writing to write store\n", name);
      // Updating in place, "not writing" is not enough: the element is still in the file.
      if (in_place && CFI_ask_if_storage_child_exists(write, name, nullptr))
        CFI_delete_element(write, name);
      return;
    case QAF_NODE_MODIFIED:
    case QAF_NODE_DELETE_NON_MODIFIED:
      break;
    default:
      ERROR_internal(ERROR_line, "unexpected status %d on node &%p", child_status, (void*)child);
  }
  // The original storage as it stands: listed once unless this commit writes into it.
  const auto in_original = [&](int* kind) {
    return original_listing.storage() != nullptr
               ? original_listing.has(name, kind)
               : CFI_ask_if_storage_child_exists(original, name, kind);
  };
  int kind = -1;
  bool in_transaction = false;
  if (transaction != nullptr && transaction_listing.has(name, &kind))
    in_transaction = true;
  else if (original == nullptr || !in_original(&kind))
    return;
  if (kind == CFI_STG_KIND_STORAGE) {
    // Either side may hold a stream of that name: only storages are walked.
    Opened from_transaction, from_original, to_write;
    int there = -1;
    if (transaction != nullptr && transaction_listing.has(name, &there) &&
        there == CFI_STG_KIND_STORAGE)
      from_transaction.node = CFI_open_storage(transaction, name, "R");
    if (!in_place && original != nullptr && in_original(&there) && there == CFI_STG_KIND_STORAGE)
      from_original.node = CFI_open_storage(original, name, "R");
    int write_kind = -1;
    if (CFI_ask_if_storage_child_exists(write, name, &write_kind) && write_kind == CFI_STG_KIND_STORAGE) {
      to_write.node = CFI_open_storage(write, name, "W");
    } else {
      // A stream of that name (updating in place) gives way to the storage written now.
      if (in_place && write_kind == CFI_STG_KIND_STREAM) CFI_delete_element(write, name);
      to_write.node = CFI_open_storage(write, name, "N");
    }
    if (MACH__checking_level > 0 && to_write.node == nullptr)
      ERROR_internal(ERROR_line, "assertion failed: write_storage_child != NULL");
    commit_storage_data(child, filename, in_place ? to_write.node : from_original.node,
                        to_write.node, from_transaction.node, in_place, status);
    to_write.close();
    from_original.close();
    from_transaction.close();
    return;
  }
  if (!in_transaction) {
    // Marked modified, but the transaction file never received it (a map whose transaction file
    // was not created): the old stream stays as it was.
    if (!in_place) CFI_copy_storage_element(original, name, write, name, false);
    return;
  }
  if (trace) {
    Block a, b;
    ERROR_lprintf("commit_storage_data: copying stream %s from qaf temp storage %s to write storage %s\n",
                  name, name_or_null(transaction, &a), name_or_null(write, &b));
  }
  if (in_place && CFI_ask_if_storage_child_exists(write, name, nullptr)) CFI_delete_element(write, name);
  CFI_copy_storage_element(transaction, name, write, name, false);
  export_stream(child, filename, transaction, name, status);
}

void commit_storage_data(QAF_ss_node_s* node, const char* filename, CFI__struct_store_s* original,
                         CFI__struct_store_s* write, CFI__struct_store_s* transaction,
                         bool in_place, int* status) {
  if (QAF__tracing()) {
    Block a, b, c;
    ERROR_lprintf("commit_storage_data (file %s): original store %s, write store %s, qaf_temp_store %s\n",
                  filename, name_or_null(original, &a), name_or_null(write, &b),
                  name_or_null(transaction, &c));
  }
  // What the commit writes into is asked afresh for every child.
  Listing original_listing(in_place || original == write ? nullptr : original);
  Listing transaction_listing(transaction);
  for (QAF_ss_node_s* child = QAF__ss_node_children(node); child != nullptr;
       child = QAF__ss_node_next(child))
    commit_child(child, filename, original, write, transaction, in_place, original_listing,
                 transaction_listing, status);
}

// collapse_deleted, told what the transaction holds: an element the transaction holds as a
// stream is written whole, however many elements the old file had below a storage of that
// name, so it is never taken for a storage whose every child was deleted.
bool collapse_deleted(QAF_ss_node_s* node, CFI__struct_store_s* transaction) {
  const int status = QAF__ss_node_status(node);
  QAF_ss_node_s* first = QAF__ss_node_children(node);
  if (first != nullptr && status != QAF_NODE_DELETED && status != QAF_NODE_IGNORE) {
    bool all = true;
    Listing held_in_transaction(transaction);
    for (QAF_ss_node_s* c = first; c != nullptr; c = QAF__ss_node_next(c)) {
      const char* name = QAF__ss_node_name(c);
      int kind = -1;
      const bool held = transaction != nullptr && held_in_transaction.has(name, &kind);
      bool deleted;
      if (held && kind == CFI_STG_KIND_STREAM) {
        deleted = QAF__ss_node_status(c) == QAF_NODE_DELETED;
      } else if (held && kind == CFI_STG_KIND_STORAGE && QAF__ss_node_children(c) != nullptr) {
        Opened sub;
        sub.node = CFI_open_storage(transaction, name, "R");
        deleted = collapse_deleted(c, sub.node);
        sub.close();
      } else {
        deleted = collapse_deleted(c, nullptr);
      }
      all = deleted && all;
    }
    if (all) OM_set_int(node, ATT_status__QAF8550, QAF_NODE_DELETED);
  }
  return QAF__ss_node_status(node) == QAF_NODE_DELETED;
}

// A copy of the node and its subtree, every list of children in its order.
QAF_ss_node_s* copy_tree(QAF_ss_node_s* node) {
  QAF_ss_node_s* copy = QAF__ss_node_create(QAF__ss_node_name(node));
  try {
    OM_set_int(copy, ATT_status__QAF8550, QAF__ss_node_status(node));
    QAF_ss_node_s* last = nullptr;
    for (QAF_ss_node_s* c = QAF__ss_node_children(node); c != nullptr; c = QAF__ss_node_next(c)) {
      QAF_ss_node_s* child = copy_tree(c);
      OM_set_pointer(child, ATT_parent__QAF7938, copy);
      if (last == nullptr)
        OM_set_pointer(copy, ATT_children__QAF9059, child);
      else
        OM_set_pointer(last, ATT_next__QAF2115, child);
      last = child;
    }
  } catch (...) {
    OM_delete_object(copy);
    throw;
  }
  return copy;
}

void print_node(QAF_ss_node_s* node, int depth) {
  const char* name = QAF__ss_node_name(node);
  ERROR_lprintf("%*cstore='%s' [%s]\n", 4 * depth, ' ', name != nullptr ? name : "(null)",
                QAF__node_status_text(QAF__ss_node_status(node)));
  for (QAF_ss_node_s* c = QAF__ss_node_children(node); c != nullptr; c = QAF__ss_node_next(c))
    print_node(c, depth + 1);
}

}  // namespace

// ---- Nodes ----

const char* QAF__node_status_text(int status) {
  switch (status) {
    case QAF_NODE_UNINITTED: return "uninitted";
    case QAF_NODE_NOT_MODIFIED: return "not modified";
    case QAF_NODE_DELETED: return "deleted";
    case QAF_NODE_MODIFIED: return "modified";
    case QAF_NODE_IGNORE: return "ignored";
    case QAF_NODE_DELETE_NON_MODIFIED: return "delete non-modified";
    default: return "unknown?";
  }
}

bool QAF__is_part_storage(const char* name) {
  for (const char* own : kPartStorages)
    if (std::strcmp(own, name) == 0) return true;
  return false;
}

QAF_ss_node_s* QAF__ss_node_find_child(QAF_ss_node_s* node, const char* name) {
  for (QAF_ss_node_s* c = QAF__ss_node_children(node); c != nullptr; c = QAF__ss_node_next(c)) {
    const char* other = QAF__ss_node_name(c);
    if (other != nullptr && std::strcmp(other, name) == 0) return c;
  }
  return nullptr;
}

QAF_ss_node_s* QAF__ss_node_find_or_add_child(QAF_ss_node_s* node, const char* name, bool* added) {
  if (added != nullptr) *added = false;
  QAF_ss_node_s* child = QAF__ss_node_find_child(node, name);
  if (child != nullptr) return child;
  child = QAF__ss_node_create(name);
  OM_set_pointer(child, ATT_next__QAF2115, QAF__ss_node_children(node));
  OM_set_pointer(child, ATT_parent__QAF7938, node);
  OM_set_pointer(node, ATT_children__QAF9059, child);
  if (added != nullptr) *added = true;
  return child;
}

void QAF__ss_node_print(QAF_ss_node_s* node) { print_node(node, 0); }

void QAF__ss_node_set_status(QAF_ss_node_s* node, int status, bool recursive) {
  OM_set_int(node, ATT_status__QAF8550, status);
  if (!recursive) return;
  for (QAF_ss_node_s* c = QAF__ss_node_children(node); c != nullptr; c = QAF__ss_node_next(c))
    QAF__ss_node_set_status(c, status, true);
}

bool QAF__ss_node_collapse_deleted(QAF_ss_node_s* node) {
  const int status = QAF__ss_node_status(node);
  QAF_ss_node_s* first = QAF__ss_node_children(node);
  if (first != nullptr && status != QAF_NODE_DELETED && status != QAF_NODE_IGNORE) {
    bool all = true;
    for (QAF_ss_node_s* c = first; c != nullptr; c = QAF__ss_node_next(c))
      all = QAF__ss_node_collapse_deleted(c) && all;
    if (all) OM_set_int(node, ATT_status__QAF8550, QAF_NODE_DELETED);
  }
  return QAF__ss_node_status(node) == QAF_NODE_DELETED;
}

void QAF__ss_node_sync_with_storage(QAF_ss_node_s* node, CFI__struct_store_s* storage,
                                    bool delete_below) {
  UF_CFI_stg_stats_s* list = nullptr;
  const int n = CFI_ask_storage_contents(storage, &list);
  Block keep;
  keep.p = list;
  // The part's own storages are children of the root storage: deeper down, an element of one of
  // their names is a folder like any other, and ignoring it there would leave it out of the save.
  const bool root = OM_ask_pointer(node, ATT_parent__QAF7938) == nullptr;
  for (int i = 0; i < n; ++i) {
    const char* name = list[i].name;
    bool added = false;
    QAF_ss_node_s* child = QAF__ss_node_find_or_add_child(node, name, &added);
    if (root && QAF__is_part_storage(name)) {
      QAF__ss_node_set_status(child, QAF_NODE_IGNORE, false);
      continue;
    }
    if (added) {
      QAF__ss_node_set_status(child, delete_below ? QAF_NODE_DELETED : QAF_NODE_NOT_MODIFIED, false);
      continue;
    }
    const int status = QAF__ss_node_status(child);
    // A storage written again after a delete keeps what was written into it, also below
    // another dropped storage.
    if (delete_below && status != QAF_NODE_MODIFIED && status != QAF_NODE_DELETE_NON_MODIFIED) {
      QAF__ss_node_set_status(child, QAF_NODE_DELETED, false);
      continue;
    }
    if (status == QAF_NODE_DELETED) continue;
    // Below a storage that was deleted and written again, the old file's elements are all
    // dropped, also inside a storage written anew there.
    bool below = delete_below;
    if (status == QAF_NODE_DELETE_NON_MODIFIED) {
      QAF__ss_node_set_status(child, QAF_NODE_MODIFIED, false);
      below = true;
    }
    if (list[i].kind == CFI_STG_KIND_STORAGE) {
      Opened sub;
      sub.node = CFI_open_storage(storage, name, "R");
      QAF__ss_node_sync_with_storage(child, sub.node, below);
      sub.close();
    }
  }
}

void QAF__ss_node_commit(QAF_ss_node_s* node, const char* filename,
                         CFI__struct_store_s* original_storage, CFI__struct_store_s* write_storage,
                         CFI__struct_store_s* transaction_storage, int* status) {
  *status = 0;
  commit_storage_data(node, filename, original_storage, write_storage, transaction_storage, false,
                      status);
}

// ---- Storage helpers ----

CFI__struct_store_s* QAF__open_storage_file(const char* filename, const char* option,
                                            bool* closable) {
  *closable = true;
  QAF_module_root_s* root = QAF_ask_module_root();
  if (root != nullptr) {
    bool shared_closable = true;
    CFI__struct_store_s* shared = QAF__root_ask_shared_storage_file(root, filename, &shared_closable);
    if (shared != nullptr) {
      *closable = shared_closable;
      if (QAF__tracing()) ERROR_lprintf(" returning existing storage file for %s\n", filename);
      return shared;
    }
  }
  return CFI_open_storage_file(filename, option);
}

int QAF__read_stream_data(CFI__struct_store_s* stream, char** data) {
  UF_CFI_stg_stats_s stats;
  CFI_ask_stream_stats(stream, &stats);
  // The stated size is what the file says; bytes are kept only as they arrive.
  const uint64_t stated = stats.size;
  if (stated > (uint64_t)INT_MAX)
    ERROR_raise(ERROR_line, kFileTooLarge, "Stream of %llu bytes is too large to read whole",
                (unsigned long long)stated);
  if (stated == 0) return 0;
  constexpr uint64_t kStep = 1u << 20;
  uint64_t capacity = stated < kStep ? stated : kStep;
  char* block = (char*)SM_alloc((size_t)capacity);
  uint64_t have = 0;
  try {
    CFI_set_stream_absolute_pos(stream, 0);
    while (have < stated) {
      if (have == capacity) {
        const uint64_t grown = capacity * 2 < stated ? capacity * 2 : stated;
        char* bigger = (char*)SM_realloc(block, (size_t)grown);
        block = bigger;
        capacity = grown;
      }
      const unsigned got = CFI_read_from_stream(stream, (unsigned)(capacity - have), block + have);
      if (got == 0) break;
      have += got;
    }
    CFI_set_stream_absolute_pos(stream, 0);
  } catch (...) {
    SM_free(block);
    throw;
  }
  if (have != stated) {
    SM_free(block);
    ERROR_raise(ERROR_line, kDiskReadError, "Read %llu of the %llu bytes of a stream",
                (unsigned long long)have, (unsigned long long)stated);
  }
  *data = block;
  return (int)have;
}

bool QAF_ask_has_unloaded_storages(CFI__struct_store_s* storage) {
  UF_CFI_stg_stats_s* list = nullptr;
  const int n = CFI_ask_storage_contents(storage, &list);
  bool found = false;
  for (int i = 0; i < n && !found; ++i) found = !QAF__is_part_storage(list[i].name);
  SM_free(list);
  return found;
}

// ---- The commit ----

namespace {

int commit(const char* filename, CFI__struct_store_s* filename_storage,
           CFI__struct_store_s* write_storage, bool in_place, bool keep) {
  const bool trace = QAF__tracing();
  if (trace)
    ERROR_lprintf("QAF_commit_transacted_data: filename '%s' being saved. filename_storage &%p, write_storage &%p\n",
                  filename, (void*)filename_storage, (void*)write_storage);
  if (write_storage == nullptr) return 0;
  QAF__establish_module_root();
  CFI__struct_store_s* transaction = nullptr;
  bool opened_here = false;
  QAF_ss_node_s* own_root = nullptr;
  int status = 0;
  try {
    QAF_file_map_s* map = QAF__ask_file_map(filename, false, nullptr);
    QAF_ss_node_s* root = nullptr;
    if (map != nullptr) {
      // A transaction file not created yet (absent, or still the empty reservation) holds
      // nothing; deletes recorded in the tree are applied all the same.
      const char* temp = QAF__file_map_temp_filename(map);
      if (QAF__transaction_file_created(temp)) {
        bool closable = true;
        QAF_module_root_s* module_root = QAF_ask_module_root();
        bool shared_closable = true;
        const bool shared = module_root != nullptr &&
                            QAF__root_ask_shared_storage_file(module_root, temp, &shared_closable) != nullptr;
        transaction = QAF__open_storage_file(temp, "R", &closable);
        opened_here = !shared;
      }
      root = QAF__file_map_root(map);
    }
    // The commit completes and collapses a copy of the map's tree. Completing the map's own
    // tree from the old file, as the steps of the commit would, leaves it changed when the
    // commit then fails: the transaction would keep nodes that send every later "RT" read of an
    // untouched folder to the transaction file, which does not hold it.
    root = own_root = root != nullptr ? copy_tree(root) : QAF__ss_node_create(nullptr);
    CFI__struct_store_s* old = in_place ? write_storage : filename_storage;
    if (old != nullptr) QAF__ss_node_sync_with_storage(root, old, false);
    collapse_deleted(root, transaction);
    if (trace) {
      ERROR_lprintf("\nRuntime data prior to saving part '%s'\n", filename);
      QAF__ss_node_print(root);
    }
    if (MACH__checking_level > 0 && QAF_ask_module_root() != nullptr) {
      QAF_folder_s** folders = nullptr;
      const int n = QAF__root_ask_open_folders(QAF_ask_module_root(), filename, &folders);
      if (n > 0) {
        ERROR_lprintf("\n\nThe following folders should have been closed prior to part save\n");
        ERROR_lprintf("Folders in file '%s'\n", filename);
        for (int i = 0; i < n; ++i) ERROR_lprintf("\t'%s'\n", QAF__folder_location(folders[i]));
        SM_free(folders);
        ERROR_internal(ERROR_line,
                       "Quick access folders are open whilst saving part %s. Please see syslog",
                       filename);
      }
      SM_free(folders);
    }
    if (in_place) {
      commit_storage_data(root, filename, write_storage, write_storage, transaction, true, &status);
    } else {
      QAF__ss_node_commit(root, filename, filename_storage, write_storage, transaction, &status);
    }
    if (opened_here && transaction != nullptr) {
      CFI__struct_store_s* t = transaction;
      transaction = nullptr;
      CFI_close_storage(t);
    }
    if (own_root != nullptr) {
      QAF_ss_node_s* r = own_root;
      own_root = nullptr;
      OM_delete_object(r);
    }
    if (!keep && map != nullptr) QAF__discard_file_map(map);
  } catch (Kez::Error::Exception& ex) {
    if (trace) ERROR_lprintf("QAF_commit_transacted_data: error code %d", ex.askCode());
    if (opened_here && transaction != nullptr) {
      try {
        CFI_close_storage(transaction);
      } catch (Kez::Error::Exception& inner) {
        ERROR_CATCH_START(inner, ERROR_recover_quiet);
        inner.doDefaultEndAction(ERROR_recover_quiet);
      }
    }
    if (own_root != nullptr) OM_delete_object(own_root);
    throw;
  }
  if (trace && status != 0) ERROR_lprintf("QAF_commit_transacted_data: error code %d", status);
  return status;
}

}  // namespace

int QAF_commit_transacted_data(const char* filename, CFI__struct_store_s* filename_storage,
                               CFI__struct_store_s* write_storage) {
  return commit(filename, filename_storage, write_storage, false, false);
}

int QAF__commit_for_close(const char* filename, CFI__struct_store_s* source,
                          CFI__struct_store_s* write, bool in_place) {
  // Without a module root no folder was ever opened, so nothing is transacted: the new file only
  // takes the old file's folders as they stand. That needs no node tree, so writing a part file
  // does not start the object manager for it.
  if (QAF_ask_module_root() == nullptr) {
    if (write == nullptr || in_place || source == nullptr) return 0;
    UF_CFI_stg_stats_s* list = nullptr;
    const int n = CFI_ask_storage_contents(source, &list);
    try {
      for (int i = 0; i < n; ++i)
        if (!QAF__is_part_storage(list[i].name))
          CFI_copy_storage_element(source, list[i].name, write, list[i].name, false);
    } catch (...) {
      SM_free(list);
      throw;
    }
    SM_free(list);
    return 0;
  }
  return commit(filename, source, write, in_place, true);
}

void QAF__release_transacted_data(const char* filename) {
  try {
    if (QAF_ask_module_root() == nullptr) return;
    QAF_file_map_s* map = QAF__ask_file_map(filename, false, nullptr);
    if (map != nullptr) QAF__discard_file_map(map);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
}
