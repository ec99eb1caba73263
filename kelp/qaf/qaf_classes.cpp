// The classes of the schema "QAF": their method tables, the module root's registries, the
// abstract folder, the open-folder groups, the file maps and the storage nodes' fields.

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf_classes.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"

namespace {

using kelp::om::slot_as;
using kelp::om::slot_word;
using Obj = void*;
// The folder classes' methods take the folder as the object type they are declared with, and
// every call through a slot names that same type: a function called as another type is
// undefined, whatever the pointers hold.
using Folder = QAF_folder_s*;

// Table sizes are counted in words of the descriptor's word size, and each block below has room
// for 256 of them. begin_class raises an error for a table that would be larger, so a deeper
// superclass cannot run past the arrays.
constexpr int kWord = (int)OM_DESCRIPTOR_WORD_SIZE;
constexpr int kMaxWords = 256;

// Each value, used as a template argument, selects a separate ClassBlocks instance with its own
// static arrays. Two classes sharing one value would overwrite each other's method tables, so a
// new class needs a new value here.
enum Blocks { kRoot, kFolder, kFileFolders, kFileMap, kNode, kSstg, kExternal };

// The static descriptor blocks of one class, sized from its superclass's when first built.
template <int N>
struct ClassBlocks {
  // Static storage starts as zeros. begin_class takes a null first word to mean the tables are not
  // built, and words() reads the same word as the block's size in bytes.
  static inline void* pub[kMaxWords];
  static inline void* prot[kMaxWords];
  static inline void* priv[kMaxWords];
  static inline void* init[kMaxWords];
  // It counts from the start of the block, header words included, and is 0 until begin_class has
  // built the class. QAF__folder_set_from_db relies on that 0 to notice a class without tables.
  static inline int first_own = 0;  // word of the class's first own public slot
  static OM_public_class_descriptor_s* descriptor() {
    return reinterpret_cast<OM_public_class_descriptor_s*>(pub);
  }
};

// A block's first word holds its size in bytes, so with 8-byte words a stored 160 gives 20 words.
// An absent block counts as 0 words.
int words(const void* block) {
  return block == nullptr ? 0 : (int)(*(const uintptr_t*)block / (uintptr_t)kWord);
}

// Builds the class's tables over its superclass's the first time and answers true, so that the
// caller stores its methods; later only gives the class record its tables again.
template <int N>
bool begin_class(int class_id, int superclass_id, int own_public) {
  using B = ClassBlocks<N>;
  // The superclass's tables must exist first, because its sizes decide this class's layout.
  // QAF_folder__init_class therefore has to run before the initialisers of the external and the
  // storage-stream folder.
  OM_public_class_descriptor_s* super = OM_ask_class_descriptor(superclass_id);
  if (super == nullptr)
    ERROR_internal(ERROR_line, "The superclass of class %s has no methods yet",
                   OM_ask_class_name(class_id));
  // The static tables outlive a class record that has been made anew, so a repeated start
  // registers them again and returns false. The caller then skips its stores, as the methods are
  // still in place.
  if (B::pub[0] != nullptr) {
    OM_set_class_descriptor(class_id, B::descriptor());
    return false;
  }
  // Only the public table grows; the other three keep the superclass's size. For a superclass of
  // 20 public words and the 7 methods of the file map, the table has 27 words and the class's own
  // methods take words 20 to 26.
  const int pub_words = words(super) + own_public;
  const int prot_words = words(super->protected_descriptor);
  const int priv_words = words(super->private_descriptor);
  const int init_words = words(super->init_descriptor);
  // The last condition makes sure the private table reaches the word after the delete slot, since
  // own_delete writes both of them. A private table that ends at the delete slot or before it is
  // refused.
  if (pub_words > kMaxWords || prot_words > kMaxWords || priv_words > kMaxWords ||
      init_words > kMaxWords || priv_words <= OM_private_delete_slot + 1)
    ERROR_internal(ERROR_line, "The method tables of class %s do not fit",
                   OM_ask_class_name(class_id));
  // This must be known before the caller stores its first method, because set_public adds the
  // method number to it.
  B::first_own = words(super);
  OM_init_class_descriptor(class_id, superclass_id, pub_words * kWord, B::pub, prot_words * kWord,
                           B::prot, priv_words * kWord, B::priv, init_words * kWord, B::init, 0,
                           nullptr);
  return true;
}

// The method number is relative to the class's own first slot, so it must be below the own_public
// count that was given to begin_class. Nothing here checks that.
template <int N, class F>
void set_public(int method, F* fn) {
  ClassBlocks<N>::pub[ClassBlocks<N>::first_own + method] = slot_word(fn);
}

// A folder kind's own form of one of QAF_folder's methods.
template <int N, class F>
void set_folder_method(int method, F* fn) {
  // The block written is the subclass's, but the position is counted from QAF_folder's first own
  // slot. The store thus replaces the inherited entry at the word where folder_method looks for
  // it, and QAF_folder's own table stays as it was.
  ClassBlocks<N>::pub[ClassBlocks<kFolder>::first_own + method] = slot_word(fn);
}

// The class's own part of the delete cascade, with a dispatcher of its own.
template <int N>
void own_delete(int (*fn)(Obj)) {
  using D = kelp::om::ClassCascade<ClassBlocks<N>::descriptor, OM_private_descriptor_word,
                                   OM_private_delete_slot + 1, true, int, Obj>;
  // Both words belong together: the dispatcher goes into the delete slot itself, and the class's
  // function into the following word, which is the position D was given. Storing one without the
  // other would leave the dispatcher without this class's function.
  ClassBlocks<N>::priv[OM_private_delete_slot] = slot_word(D::run);
  ClassBlocks<N>::priv[OM_private_delete_slot + 1] = slot_word(fn);
}

// A folder method through the folder's own class tables, so that subclasses answer.
template <class Fn>
Fn folder_method(QAF_folder_s* folder, int method) {
  // The tables are read from the object and not from a fixed class, which is how one call reaches
  // the external folder's, the storage-stream folder's or the abstract form of a method.
  const auto* o = (const OM_methodic_object_s*)folder;
  const OM_method_descriptor_s* d = o->om_method_descriptor;
  // The word is an offset into the whole descriptor block, valid once QAF_folder's class has been
  // initialised. The size test below keeps an object with a shorter table from being read past its
  // end.
  const int word = QAF__folder_slot(method);
  if (d == nullptr || (int)(d->size / (uintptr_t)kWord) <= word)
    ERROR_internal(ERROR_line, "Object &%p has no folder method %d", (void*)folder, method);
  // The methods array begins after the descriptor's header, while word counts from the block's
  // start, so the header is subtracted. With a first slot of 4, word 23 would be methods[19].
  return slot_as<Fn>(d->methods[word - OM_public_descriptor_first_slot]);
}

// The registry's own methods, called with the string keys they take.
void registry_insert(OM_string_object_map_s* map, const char* key, QAF_file_map_s* value) {
  using Fn = void (*)(OM_index_for_map_s*, const char*, OM_object_s*);
  // The slot is cast to a function taking a string key because the map's general form is declared
  // for an index map. The same holds for the lookup and the delete below; the casts must agree
  // with the string map's real methods.
  om_map::pub<Fn>(map, OM_map_insert_slot)(map, key, value);
}
QAF_file_map_s* registry_lookup(OM_string_object_map_s* map, const char* key) {
  using Fn = OM_object_s* (*)(OM_index_for_map_s*, const char*);
  return om_map::pub<Fn>(map, OM_map_lookup_slot)(map, key);
}
void registry_delete(OM_string_object_map_s* map, const char* key) {
  using Fn = void (*)(OM_index_for_map_s*, const char*);
  om_map::pub<Fn>(map, OM_map_delete_slot)(map, key);
}

// Raising the error does not come back, and noreturn tells the compiler so. That is why write_data
// and read_data below can call this and end without returning a value.
[[noreturn]] void abstract_method(const char* name, Obj self) {
  ERROR_internal(ERROR_line, "Attempt to invoke abstract method %s on %s &%p", name,
                 OM_ask_class_name(((const OM_object_s*)self)->isa), self);
}

// ---- QAF_folder ----

void folder_init_folder(Folder self, const char* filename, const char* temp_filename,
                        const char* location, const char* mode) {
  OM_set_string(self, ATT_filename__QAF2067, filename);
  OM_set_string(self, ATT_temp_filename__QAF682, temp_filename);
  OM_set_string(self, ATT_mode__QAF9167, mode);
  OM_set_string(self, ATT_location__QAF2845, location);
}
void folder_close_folder(Folder self) { abstract_method("close_folder", self); }
// Closing runs the folder kind's own close_folder first, then takes the folder out of the
// open-folder list and deletes it. The pointer is dead afterwards, also when an exception comes
// out.
void folder_close(Folder self) {
  QAF_folder_s* folder = self;
  // A close that fails has still let go of the folder's storages: the folder goes all the same,
  // so that no open-folder entry outlives them.
  const auto forget = [&] {
    QAF_module_root_s* root = QAF_ask_module_root();
    // The entry is found by the folder's temp filename, which is read from the object, so the
    // removal has to come before the deletion. Without a module root there is no list to clean.
    if (root != nullptr) QAF__root_remove_open_folder(root, folder);
    OM_delete_object(self);
  };
  try {
    folder_method<void (*)(Folder)>(folder, QAF__folder_close_folder)(self);
  } catch (Kez::Error::Exception&) {
    forget();
    // The caller still learns of the failure, but it must not try to close the folder again,
    // because forget has already deleted it.
    throw;
  }
  forget();
}
const char* folder_ask_filename(Folder self) { return OM_ask_string(self, ATT_filename__QAF2067); }
const char* folder_ask_temp_filename(Folder self) {
  return OM_ask_string(self, ATT_temp_filename__QAF682);
}
// NULL means that this folder offers no open storage, and the root's searches go on to the next
// folder. The external folder keeps this answer, as it replaces only closing, writing and reading.
CFI__struct_store_s* folder_ask_open_storage(Folder, const char*) { return nullptr; }
CFI__struct_store_s* folder_ask_open_stream(Folder, const char*, bool*) { return nullptr; }
const char* folder_ask_location(Folder self) { return OM_ask_string(self, ATT_location__QAF2845); }
const char* folder_ask_mode(Folder self) { return OM_ask_string(self, ATT_mode__QAF9167); }
bool folder_ask_is_new(Folder self) { return OM_ask_logical(self, ATT_is_new__QAF3871); }
int folder_write_data(Folder self, int, const void*, bool) { abstract_method("write_data", self); }
int folder_read_data(Folder self, int*, char**) { abstract_method("read_data", self); }
CFI__struct_store_s* folder_ask_root_storage(Folder) { return nullptr; }
bool folder_ask_hijacked(Folder) { return false; }

// ---- QAF_file_folders ----

int file_folders_index(QAF_file_folders_s* entry, QAF_folder_s* folder) {
  // Folders are compared by pointer, so two folders opened on the same location are two entries.
  const int n = OM_ask_array_length(entry, ATT_folders__QAF3641, 0, nullptr);
  for (int i = 0; i < n; ++i)
    if (OM_vask_pointer_elem(entry, ATT_folders__QAF3641, 1, i) == folder) return i;
  return -1;
}

// ---- QAF_file_map ----

int file_map_delete_own(Obj self) {
  QAF_ss_node_s* root = (QAF_ss_node_s*)OM_ask_pointer(self, ATT_root__QAF7894);
  if (root != nullptr) {
    // The pointer is cleared before the tree is deleted, so the map does not hold a dangling root
    // while the nodes' own delete parts run.
    OM_set_pointer(self, ATT_root__QAF7894, nullptr);
    OM_delete_object(root);
  }
  QAF_module_root_s* module_root = QAF_ask_module_root();
  if (module_root == nullptr) return 0;
  const char* name = OM_ask_string(self, ATT_filename__QAF2067);
  // This is an array made for the call, so removing an entry from the registry does not disturb
  // the loop. It stays NULL with a count of 0 when there is no registry yet.
  QAF_file_map_s** maps = nullptr;
  const int n = QAF__root_ask_file_maps(module_root, &maps);
  for (int i = 0; i < n; ++i) {
    const char* other = OM_ask_string(maps[i], ATT_filename__QAF2067);
    // The map must leave the registry before it is gone, or a later lookup by file name would
    // return a deleted object. A map without a file name matches nothing here.
    if (name != nullptr && other != nullptr && std::strcmp(name, other) == 0) {
      QAF__root_remove_file_map(module_root, maps[i]);
      break;
    }
  }
  SM_free(maps);
  return 0;
}

// ---- QAF_ss_node ----

int node_delete_own(Obj self) {
  // The list is detached from the parent first and then taken apart from its head. Deleting a
  // child runs this same method on it, so the whole subtree goes, one level of recursion for each
  // level of storage.
  QAF_ss_node_s* child = (QAF_ss_node_s*)OM_ask_pointer(self, ATT_children__QAF9059);
  OM_set_pointer(self, ATT_children__QAF9059, nullptr);
  while (child != nullptr) {
    // The sibling link lives in the child, so it has to be read before the child is deleted.
    QAF_ss_node_s* next = (QAF_ss_node_s*)OM_ask_pointer(child, ATT_next__QAF2115);
    OM_delete_object(child);
    child = next;
  }
  return 0;
}

}  // namespace

// ---- Class initialisers ----

void QAF_module_root__init_class(void) {
  // The count given here must cover the highest slot stored below: 11 for slots 0 to 10. A method
  // added to the list needs the count raised with it. The superclass is looked up by name, as it
  // belongs to another schema.
  if (!begin_class<kRoot>(QAF_module_root_c, OM_lookup_class("OM_tagged_object"), 11)) return;
  set_public<kRoot>(0, QAF__root_add_file_map);
  set_public<kRoot>(1, QAF__root_remove_file_map);
  set_public<kRoot>(2, QAF__root_ask_file_maps);
  set_public<kRoot>(3, QAF__root_ask_transactions_filename);
  set_public<kRoot>(4, QAF__root_find_file_map);
  set_public<kRoot>(5, QAF__root_add_open_folder);
  set_public<kRoot>(6, QAF__root_remove_open_folder);
  set_public<kRoot>(7, QAF__root_ask_open_folders);
  set_public<kRoot>(8, QAF__root_ask_shared_storage_file);
  set_public<kRoot>(9, QAF__root_ask_open_storage);
  set_public<kRoot>(10, QAF__root_ask_open_stream);
}

void QAF_folder__init_class(void) {
  // The slot numbers are the QAF__folder_ constants, shared with folder_method and the subclasses.
  // QAF__folder_n_methods must therefore stay larger than each of them.
  if (!begin_class<kFolder>(QAF_folder_c, OM_methodic_object_c, QAF__folder_n_methods)) return;
  set_public<kFolder>(QAF__folder_init_folder, folder_init_folder);
  set_public<kFolder>(QAF__folder_close, folder_close);
  set_public<kFolder>(QAF__folder_close_folder, folder_close_folder);
  set_public<kFolder>(QAF__folder_ask_filename, folder_ask_filename);
  set_public<kFolder>(QAF__folder_ask_temp_filename, folder_ask_temp_filename);
  set_public<kFolder>(QAF__folder_ask_open_storage, folder_ask_open_storage);
  set_public<kFolder>(QAF__folder_ask_open_stream, folder_ask_open_stream);
  set_public<kFolder>(QAF__folder_ask_location, folder_ask_location);
  set_public<kFolder>(QAF__folder_ask_mode, folder_ask_mode);
  set_public<kFolder>(QAF__folder_ask_is_new, folder_ask_is_new);
  set_public<kFolder>(QAF__folder_write_data, folder_write_data);
  set_public<kFolder>(QAF__folder_read_data, folder_read_data);
  set_public<kFolder>(QAF__folder_ask_root_storage, folder_ask_root_storage);
  set_public<kFolder>(QAF__folder_ask_hijacked, folder_ask_hijacked);
}

void QAF_external_folder__init_class(void) {
  // No slots are added, so the table is exactly as long as QAF_folder's. The inherited
  // ask_root_storage answers NULL, which means an external folder never supplies the shared
  // storage of a file.
  if (!begin_class<kExternal>(QAF_external_folder_c, QAF_folder_c, 0)) return;
  set_folder_method<kExternal>(QAF__folder_close_folder, QAF__external_close_folder);
  set_folder_method<kExternal>(QAF__folder_write_data, QAF__external_write_data);
  set_folder_method<kExternal>(QAF__folder_read_data, QAF__external_read_data);
}

void QAF_sstg_folder__init_class(void) {
  // The one additional slot, for set_from_db, lies directly behind QAF_folder's methods.
  // QAF__folder_set_from_db tells this class from the other folder kinds by that additional word.
  if (!begin_class<kSstg>(QAF_sstg_folder_c, QAF_folder_c, 1)) return;
  set_folder_method<kSstg>(QAF__folder_close_folder, QAF__sstg_close_folder);
  set_folder_method<kSstg>(QAF__folder_ask_open_storage, QAF__sstg_ask_open_storage);
  set_folder_method<kSstg>(QAF__folder_ask_open_stream, QAF__sstg_ask_open_stream);
  set_folder_method<kSstg>(QAF__folder_write_data, QAF__sstg_write_data);
  set_folder_method<kSstg>(QAF__folder_read_data, QAF__sstg_read_data);
  set_folder_method<kSstg>(QAF__folder_ask_root_storage, QAF__sstg_ask_root_storage);
  set_folder_method<kSstg>(QAF__folder_ask_hijacked, QAF__sstg_ask_hijacked);
  set_public<kSstg>(0, QAF__sstg_set_from_db);
}

void QAF_file_map__init_class(void) {
  if (!begin_class<kFileMap>(QAF_file_map_c, OM_methodic_object_c, 7)) return;
  set_public<kFileMap>(0, QAF__file_map_temp_filename);
  set_public<kFileMap>(1, QAF__file_map_filename);
  set_public<kFileMap>(2, QAF__file_map_set_node_status);
  set_public<kFileMap>(3, QAF__file_map_has_path);
  set_public<kFileMap>(4, QAF__file_map_root);
  set_public<kFileMap>(5, QAF__file_map_is_path_deleted);
  set_public<kFileMap>(6, QAF__file_map_rename);
  // The own delete part must be stored after begin_class has set up the private table, and it is
  // what takes a deleted map out of the root's registry.
  own_delete<kFileMap>(file_map_delete_own);
}

void QAF_ss_node__init_class(void) {
  if (!begin_class<kNode>(QAF_ss_node_c, OM_methodic_object_c, 8)) return;
  set_public<kNode>(0, QAF__ss_node_find_or_add_child);
  set_public<kNode>(1, QAF__ss_node_find_child);
  set_public<kNode>(2, QAF__ss_node_print);
  set_public<kNode>(3, QAF__ss_node_set_status);
  set_public<kNode>(4, QAF__ss_node_collapse_deleted);
  set_public<kNode>(5, QAF__ss_node_sync_with_storage);
  set_public<kNode>(6, QAF__ss_node_commit);
  set_public<kNode>(7, QAF__ss_node_status);
  own_delete<kNode>(node_delete_own);
}

void QAF_file_folders__init_class(void) {
  if (!begin_class<kFileFolders>(QAF_file_folders_c, OM_methodic_object_c, 4)) return;
  set_public<kFileFolders>(0, QAF__file_folders_filename);
  set_public<kFileFolders>(1, QAF__file_folders_add);
  set_public<kFileFolders>(2, QAF__file_folders_remove);
  set_public<kFileFolders>(3, QAF__file_folders_ask);
}

// ---- QAF_folder ----

int QAF__folder_slot(int method) { return ClassBlocks<kFolder>::first_own + method; }

// This and the wrappers after it are how other code calls a folder. The function type named in
// each must be exactly that of the functions stored in the slot, for subclasses too, since no
// compiler check connects the two.
void QAF__folder_init(QAF_folder_s* folder, const char* filename, const char* temp_filename,
                      const char* location, const char* mode) {
  folder_method<void (*)(Folder, const char*, const char*, const char*, const char*)>(
      folder, QAF__folder_init_folder)(folder, filename, temp_filename, location, mode);
}
const char* QAF__folder_temp_filename(QAF_folder_s* folder) {
  return folder_method<const char* (*)(Folder)>(folder, QAF__folder_ask_temp_filename)(folder);
}
const char* QAF__folder_location(QAF_folder_s* folder) {
  return folder_method<const char* (*)(Folder)>(folder, QAF__folder_ask_location)(folder);
}
CFI__struct_store_s* QAF__folder_root_storage(QAF_folder_s* folder) {
  return folder_method<CFI__struct_store_s* (*)(Folder)>(folder, QAF__folder_ask_root_storage)(folder);
}
bool QAF__folder_hijacked(QAF_folder_s* folder) {
  return folder_method<bool (*)(Folder)>(folder, QAF__folder_ask_hijacked)(folder);
}
const char* QAF__folder_filename(QAF_folder_s* folder) {
  return folder_method<const char* (*)(Folder)>(folder, QAF__folder_ask_filename)(folder);
}
const char* QAF__folder_mode(QAF_folder_s* folder) {
  return folder_method<const char* (*)(Folder)>(folder, QAF__folder_ask_mode)(folder);
}
bool QAF__folder_is_new(QAF_folder_s* folder) {
  return folder_method<bool (*)(Folder)>(folder, QAF__folder_ask_is_new)(folder);
}
int QAF__folder_write(QAF_folder_s* folder, int length, const void* data, bool append) {
  return folder_method<int (*)(Folder, int, const void*, bool)>(folder, QAF__folder_write_data)(
      folder, length, data, append);
}
int QAF__folder_read(QAF_folder_s* folder, int* length, char** data) {
  return folder_method<int (*)(Folder, int*, char**)>(folder, QAF__folder_read_data)(folder, length,
                                                                                   data);
}
CFI__struct_store_s* QAF__folder_open_storage(QAF_folder_s* folder, const char* path) {
  return folder_method<CFI__struct_store_s* (*)(Folder, const char*)>(
      folder, QAF__folder_ask_open_storage)(folder, path);
}
void QAF__folder_set_from_db(QAF_folder_s* folder, bool value) {
  // The storage-stream folder's own method, the slot after QAF_folder's.
  const auto* o = (const OM_methodic_object_s*)folder;
  const OM_method_descriptor_s* d = o->om_method_descriptor;
  // If QAF_folder's table has 30 words, this word is 30. An external folder's table also has 30
  // words and fails the test below, while a storage-stream folder's has 31 and passes. A word of 0
  // means that the storage-stream class is not initialised.
  const int word = ClassBlocks<kSstg>::first_own;
  if (d == nullptr || word == 0 || (int)(d->size / (uintptr_t)kWord) <= word)
    ERROR_internal(ERROR_line, "Object &%p has no method set_from_db", (void*)folder);
  slot_as<void (*)(Folder, bool)>(d->methods[word - OM_public_descriptor_first_slot])(folder, value);
}
void QAF__folder_close_and_delete(QAF_folder_s* folder) {
  folder_method<void (*)(Folder)>(folder, QAF__folder_close)(folder);
}

// ---- QAF_file_folders ----

QAF_file_folders_s* QAF__file_folders_create(const char* filename) {
  QAF_file_folders_s* entry = OM_create_object(QAF_file_folders_c);
  OM_set_string(entry, ATT_filename__QAF2067, filename);
  return entry;
}
const char* QAF__file_folders_filename(QAF_file_folders_s* entry) {
  return OM_ask_string(entry, ATT_filename__QAF2067);
}
void QAF__file_folders_add(QAF_file_folders_s* entry, QAF_folder_s* folder) {
  // A folder is listed once however often it is added. A second entry would survive the single
  // removal at closing and point to a deleted folder.
  if (file_folders_index(entry, folder) >= 0) return;
  const int n = OM_ask_array_length(entry, ATT_folders__QAF3641, 0, nullptr);
  void* value = folder;
  OM_replace_pointer_elems(entry, ATT_folders__QAF3641, n, 0, 1, &value, 0, nullptr);
}
void QAF__file_folders_remove(QAF_file_folders_s* entry, QAF_folder_s* folder) {
  const int i = file_folders_index(entry, folder);
  // A folder that is not in the list is ignored, so removing twice does no harm.
  if (i >= 0) OM_remove_elems(entry, ATT_folders__QAF3641, i, 1, 0, nullptr);
}
// A NULL folders asks for the count alone. Otherwise the caller gets a new array to free with
// SM_free, also when the count is 0, as at least one entry is allocated. The folders themselves
// are not the caller's to delete.
int QAF__file_folders_ask(QAF_file_folders_s* entry, QAF_folder_s*** folders) {
  const int n = OM_ask_array_length(entry, ATT_folders__QAF3641, 0, nullptr);
  if (folders != nullptr) {
    // Pointer-sized entries: the array holds object pointers.
    *folders = (QAF_folder_s**)SM_alloc((size_t)(n > 0 ? n : 1) * sizeof(void*));
    for (int i = 0; i < n; ++i)
      (*folders)[i] = (QAF_folder_s*)OM_vask_pointer_elem(entry, ATT_folders__QAF3641, 1, i);
  }
  return n;
}

// ---- QAF_module_root ----

namespace {

// The name with its directory's symbolic links resolved; as it stands when the directory is not
// there to resolve.
std::string real_directory(const std::string& name) {
  // Only the directory is resolved, and the last component stays as given even when it is a link
  // itself. If /work/link points to /data/parts, then /work/link/a.prt becomes /data/parts/a.prt.
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return name;
  const std::string dir = slash == 0 ? "/" : name.substr(0, slash);
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string out = real;
  // realpath allocated this buffer with malloc, so it goes back through free and not through
  // SM_free.
  std::free(real);
  // The root directory already ends in a slash, so /a.prt stays /a.prt and does not become
  // //a.prt.
  if (out.empty() || out.back() != '/') out += '/';
  return out + name.substr(slash + 1);
}

}  // namespace

// The result is a new string that the caller frees with SM_free. It is NULL for a NULL name, or
// when no base name comes back for a managed part, and callers then treat the part as having no
// file map.
char* QAF__registry_key(const char* filename) {
  if (filename == nullptr) return nullptr;
  char* key = nullptr;
  // A managed part is keyed by its base name and takes no part in the path handling below.
  if (QAF__ask_if_zrmgr_filename(filename)) {
    key = QAF__zrmgr_ask_base_name(filename);
  } else {
    // Two parts of one leaf name in two directories are two parts: key by the full name. One
    // part reached through a symbolic link to a directory on its way is one part, whose writes
    // a save under either name must find: the directory is keyed by its real path.
    char* expanded = nullptr;
    if (CFI_expand_filename(filename, 2, &expanded) == 0 && expanded != nullptr) {
      key = SM_string_copy(real_directory(expanded).c_str());
    } else {
      // When the name cannot be expanded, the text as given serves as the key. Such a part is
      // found again only under the same spelling.
      key = SM_string_copy(filename);
    }
    SM_free(expanded);
  }
  if (key == nullptr && QAF__tracing())
    ERROR_lprintf("ask_base_name returned NULL for filename %s\n", filename);
  return key;
}

void QAF__root_add_file_map(QAF_module_root_s* root, QAF_file_map_s* map) {
  char* key = QAF__registry_key(QAF__file_map_filename(map));
  // Without a key the map is simply not registered, and QAF__root_find_file_map will not return
  // it.
  if (key == nullptr) return;
  auto* maps = (OM_string_object_map_s*)OM_ask_pointer(root, ATT_file_maps__QAF982);
  if (maps == nullptr) {
    maps = OM_create_string_object_map();
    OM_set_pointer(root, ATT_file_maps__QAF982, maps);
  }
  registry_insert(maps, key, map);
  if (QAF__tracing()) ERROR_lprintf("file map &%p added for file name %s\n", (void*)map, key);
  SM_free(key);
}

void QAF__root_remove_file_map(QAF_module_root_s* root, QAF_file_map_s* map) {
  auto* maps = (OM_string_object_map_s*)OM_ask_pointer(root, ATT_file_maps__QAF982);
  if (maps == nullptr) return;
  // The key is worked out afresh from the map's present file name, so that name must still be the
  // one the map was added under.
  char* key = QAF__registry_key(QAF__file_map_filename(map));
  if (key == nullptr) return;
  registry_delete(maps, key);
  if (QAF__tracing())
    ERROR_lprintf("file map &%p, for file name %s, removed from file_maps\n", (void*)map, key);
  SM_free(key);
}

// The array is new and is freed by the caller with SM_free; the maps in it remain the registry's.
// Before the first map was added there is no registry, and the answer is NULL and 0.
int QAF__root_ask_file_maps(QAF_module_root_s* root, QAF_file_map_s*** maps) {
  auto* registry = (OM_string_object_map_s*)OM_ask_pointer(root, ATT_file_maps__QAF982);
  if (registry == nullptr) {
    *maps = nullptr;
    return 0;
  }
  return OM_string_object_map_sm_flatten(registry, nullptr, maps);
}

QAF_file_map_s* QAF__root_find_file_map(QAF_module_root_s* root, const char* filename) {
  auto* maps = (OM_string_object_map_s*)OM_ask_pointer(root, ATT_file_maps__QAF982);
  if (maps == nullptr) return nullptr;
  // The name goes through the same key as at registration, so a relative path or a path through a
  // linked directory can lead to the same map. Both sides must keep using QAF__registry_key.
  char* key = QAF__registry_key(filename);
  if (key == nullptr) return nullptr;
  QAF_file_map_s* map = registry_lookup(maps, key);
  if (QAF__tracing()) ERROR_lprintf("file map &%p returned for file name %s\n", (void*)map, key);
  SM_free(key);
  return map;
}

const char* QAF__root_ask_transactions_filename(QAF_module_root_s* root, const char* filename) {
  QAF_file_map_s* map = QAF__root_find_file_map(root, filename);
  return map != nullptr ? QAF__file_map_temp_filename(map) : nullptr;
}

namespace {

// Names are compared as exact text here, without the registry key. Callers must therefore pass the
// same string that the folders carry as their temp filename.
int open_folders_index(QAF_module_root_s* root, const char* name) {
  if (name == nullptr) return -1;
  const int n = OM_ask_array_length(root, ATT_open_file_folders__QAF6471, 0, nullptr);
  for (int i = 0; i < n; ++i) {
    auto* entry = (QAF_file_folders_s*)OM_vask_pointer_elem(root, ATT_open_file_folders__QAF6471, 1, i);
    const char* other = QAF__file_folders_filename(entry);
    if (other != nullptr && std::strcmp(other, name) == 0) return i;
  }
  return -1;
}

QAF_file_folders_s* open_folders_entry(QAF_module_root_s* root, int i) {
  return (QAF_file_folders_s*)OM_vask_pointer_elem(root, ATT_open_file_folders__QAF6471, 1, i);
}

}  // namespace

void QAF__root_add_open_folder(QAF_module_root_s* root, QAF_folder_s* folder) {
  // Open folders are grouped by temp filename and not by part name, so QAF__folder_init has to run
  // before the folder is added.
  const char* name = QAF__folder_temp_filename(folder);
  int i = open_folders_index(root, name);
  QAF_file_folders_s* entry;
  if (i < 0) {
    entry = QAF__file_folders_create(name);
    const int n = OM_ask_array_length(root, ATT_open_file_folders__QAF6471, 0, nullptr);
    void* value = entry;
    OM_replace_pointer_elems(root, ATT_open_file_folders__QAF6471, n, 0, 1, &value, 0, nullptr);
  } else {
    entry = open_folders_entry(root, i);
  }
  QAF__file_folders_add(entry, folder);
}

void QAF__root_remove_open_folder(QAF_module_root_s* root, QAF_folder_s* folder) {
  const int i = open_folders_index(root, QAF__folder_temp_filename(folder));
  if (i < 0) return;
  QAF_file_folders_s* entry = open_folders_entry(root, i);
  QAF__file_folders_remove(entry, folder);
  // An entry goes with its last folder, so a listed entry holds at least one.
  // QAF__root_ask_shared_storage_file checks for exactly that.
  if (QAF__file_folders_ask(entry, nullptr) == 0) {
    OM_remove_elems(root, ATT_open_file_folders__QAF6471, i, 1, 0, nullptr);
    OM_delete_object(entry);
  }
}

int QAF__root_ask_open_folders(QAF_module_root_s* root, const char* name,
                               QAF_folder_s*** folders) {
  const int i = open_folders_index(root, name);
  // The folders argument is left untouched when the name is not listed, which is why callers set
  // their pointer to NULL before the call and can free it afterwards either way.
  if (i < 0) return 0;
  return QAF__file_folders_ask(open_folders_entry(root, i), folders);
}

CFI__struct_store_s* QAF__root_ask_shared_storage_file(QAF_module_root_s* root, const char* name,
                                                       bool* closable) {
  *closable = true;
  QAF_folder_s** folders = nullptr;
  const int i = open_folders_index(root, name);
  if (i < 0) return nullptr;
  const int n = QAF__file_folders_ask(open_folders_entry(root, i), &folders);
  if (MACH__checking_level > 0 && n <= 0) {
    // The error does not return, so the array is released before it is raised.
    SM_free(folders);
    ERROR_internal(ERROR_line, "assertion failed: num_folders > 0");
  }
  CFI__struct_store_s* storage = nullptr;
  // The first folder with a root storage decides. If the first gives NULL and the second gives a
  // storage but answers true to QAF__folder_hijacked, that storage is returned with closable
  // false, and the caller must not close it.
  for (int k = 0; k < n && storage == nullptr; ++k) {
    storage = QAF__folder_root_storage(folders[k]);
    if (storage != nullptr) *closable = !QAF__folder_hijacked(folders[k]);
  }
  SM_free(folders);
  return storage;
}

CFI__struct_store_s* QAF__root_ask_open_storage(QAF_module_root_s* root, const char* name,
                                                const char* location) {
  QAF_folder_s** folders = nullptr;
  const int n = QAF__root_ask_open_folders(root, name, &folders);
  CFI__struct_store_s* storage = nullptr;
  using Fn = CFI__struct_store_s* (*)(Folder, const char*);
  // The search stops at the first folder that has the location open. The storage still belongs to
  // that folder and is good only while the folder stays open.
  for (int k = 0; k < n && storage == nullptr; ++k)
    storage = folder_method<Fn>(folders[k], QAF__folder_ask_open_storage)(folders[k], location);
  SM_free(folders);
  return storage;
}

CFI__struct_store_s* QAF__root_ask_open_stream(QAF_module_root_s* root, const char* name,
                                               const char* location, bool* writable) {
  *writable = false;
  QAF_folder_s** folders = nullptr;
  const int n = QAF__root_ask_open_folders(root, name, &folders);
  CFI__struct_store_s* stream = nullptr;
  using Fn = CFI__struct_store_s* (*)(Folder, const char*, bool*);
  // This loop does not stop at the first hit, because a later folder may be the writer. With a
  // reading stream in the first folder and a writing one in the second, the first stream is
  // returned and writable is true: the flag speaks of the location, not of the returned stream.
  for (int k = 0; k < n; ++k) {
    // Starting from false for each folder keeps one folder's answer from carrying over to the
    // next, and covers a method that does not set it.
    bool w = false;
    CFI__struct_store_s* s =
        folder_method<Fn>(folders[k], QAF__folder_ask_open_stream)(folders[k], location, &w);
    if (s == nullptr) continue;
    if (stream == nullptr) stream = s;
    *writable = *writable || w;
  }
  SM_free(folders);
  return stream;
}

// ---- QAF_file_map fields ----

QAF_file_map_s* QAF__file_map_create(const char* filename, const char* temp_filename) {
  QAF_file_map_s* map = OM_create_object(QAF_file_map_c);
  OM_set_string(map, ATT_filename__QAF2067, filename);
  OM_set_string(map, ATT_temp_filename__QAF682, temp_filename);
  // Registration comes last because the key is made from the file name stored above. The node tree
  // is not created here, so QAF__file_map_root can be NULL for a new map.
  QAF__root_add_file_map(QAF__establish_module_root(), map);
  return map;
}
const char* QAF__file_map_temp_filename(QAF_file_map_s* map) {
  return OM_ask_string(map, ATT_temp_filename__QAF682);
}
const char* QAF__file_map_filename(QAF_file_map_s* map) {
  return OM_ask_string(map, ATT_filename__QAF2067);
}
QAF_ss_node_s* QAF__file_map_root(QAF_file_map_s* map) {
  return (QAF_ss_node_s*)OM_ask_pointer(map, ATT_root__QAF7894);
}
void QAF__file_map_rename(QAF_file_map_s* map, const char* filename) {
  QAF_module_root_s* root = QAF__establish_module_root();
  // The old entry must go while the map still has its old name. If a.prt were renamed to b.prt
  // first, the removal would look for the key of b.prt and the entry for a.prt would stay. The
  // temp filename is unchanged, so the transacted data follows the new name.
  QAF__root_remove_file_map(root, map);
  OM_set_string(map, ATT_filename__QAF2067, filename);
  QAF__root_add_file_map(root, map);
}

// ---- QAF_ss_node fields ----

QAF_ss_node_s* QAF__ss_node_create(const char* name) {
  QAF_ss_node_s* node = OM_create_object(QAF_ss_node_c);
  // The status is set explicitly because 0 is a real status, QAF_NODE_NOT_MODIFIED, and a new node
  // has none yet. The node is not linked to any parent here; that is left to the caller.
  OM_set_int(node, ATT_status__QAF8550, QAF_NODE_UNINITTED);
  if (name != nullptr) OM_set_string(node, ATT_storename__QAF888, name);
  return node;
}
int QAF__ss_node_status(QAF_ss_node_s* node) { return OM_ask_int(node, ATT_status__QAF8550); }
const char* QAF__ss_node_name(QAF_ss_node_s* node) {
  return OM_ask_string(node, ATT_storename__QAF888);
}
// This is the first child, or NULL for none. The others are reached from it through
// QAF__ss_node_next, which gives NULL after the last.
QAF_ss_node_s* QAF__ss_node_children(QAF_ss_node_s* node) {
  return (QAF_ss_node_s*)OM_ask_pointer(node, ATT_children__QAF9059);
}
QAF_ss_node_s* QAF__ss_node_next(QAF_ss_node_s* node) {
  return (QAF_ss_node_s*)OM_ask_pointer(node, ATT_next__QAF2115);
}
