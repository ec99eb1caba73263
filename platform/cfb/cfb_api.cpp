// Storage, stream and enumerator handles, and the entry points that open files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "platform/cfb/cfb_internal.h"

namespace cfb {
namespace detail {
// Implements the handles that callers work with on a compound file, and the openers that make a
// root. A handle is a thin, counted wrapper over a node of the shared document: it checks state,
// arguments and access rights, then passes the work to the document. A root handle owns the
// document. Other handles keep raw pointers, so each one is reverted before its node or the
// document goes away. A node points back to its one open handle, which is how a second open is
// refused and how reverting finds what to cut.
int file_lock_bytes_fd(LockBytes* lb);
}  // namespace detail

using namespace detail;

namespace {

// Bits outside this set make a mode invalid. 0x3 covers the access field and 0x70 the share field.
constexpr uint32_t kKnownBits = 0x3 | 0x70 | STGM_CREATE | STGM_TRANSACTED | STGM_PRIORITY;

// Access is a two-bit number, not a set of flags: 0 reads, 1 writes and 2 does both. Reading is
// therefore everything but 1, and writing everything but 0.
bool reads(uint32_t mode) { return (mode & 3) != STGM_WRITE; }
bool writes(uint32_t mode) { return (mode & 3) != STGM_READ; }

// Checks a mode before anything is looked up or touched. root tells a whole file from an element
// inside one, and create tells whether STGM_CREATE makes sense for the call. Malformed modes give
// STG_E_INVALIDFLAG, while an element asked for with the wrong share mode gives
// STG_E_ACCESSDENIED.
Status check_mode(uint32_t mode, bool root, bool create) {
  if ((mode & ~kKnownBits) != 0) return STG_E_INVALIDFLAG;
  if ((mode & 3) == 3) return STG_E_INVALIDFLAG;
  // The share field is a number too: 0x00 to 0x40 pass here, while 0x50, 0x60 and 0x70 name no
  // mode.
  if ((mode & 0x70) > STGM_SHARE_DENY_NONE) return STG_E_INVALIDFLAG;
  if ((mode & STGM_CREATE) && !create) return STG_E_INVALIDFLAG;
  // Priority is accepted just for a plain read-only open of a root, so it excludes write access,
  // transactions and creation.
  if (mode & STGM_PRIORITY) {
    if (!root || (mode & 3) != STGM_READ || (mode & (STGM_TRANSACTED | STGM_CREATE)))
      return STG_E_INVALIDFLAG;
  }
  // Elements inside a file have no transactions of their own and must be opened exclusively, which
  // matches the rule of one handle per node.
  if (!root) {
    if (mode & STGM_TRANSACTED) return STG_E_INVALIDFLAG;
    if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_ACCESSDENIED;
  }
  return S_OK;
}

// Every entry point turns an exhausted heap into the out-of-memory status.
template <typename F>
Status guarded(F&& f) {
  // Just these two exceptions become a status; others pass through. Whatever f changed before the
  // throw stays changed.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  } catch (const std::length_error&) {
    // Thrown by a string or vector asked to grow past its maximum size, which to the caller is the
    // same as running out of memory.
    return STG_E_INSUFFICIENTMEMORY;
  }
}

class StorageImpl;
class StreamImpl;

void revert_below(Node* top);

class StreamImpl final : public Stream {
 public:
  // Registers the handle with its node without looking at what was there, so the caller must have
  // made sure that the node has no open handle.
  StreamImpl(Doc* doc, Node* node, uint32_t mode) : doc_(doc), node_(node), mode_(mode) {
    node_->handle = this;
  }

  // Needed for a stream that already exists, before its first read or write. A newly created
  // stream starts from the empty chain instead.
  Status open_chain() { return doc_->load_chain(node_, chain_); }

  // Cuts the handle off from both sides: the node can be opened again, and later calls on this
  // handle see a null node and answer STG_E_REVERTED. Calling it twice does no harm.
  void revert_handle() {
    if (node_ != nullptr) node_->handle = nullptr;
    node_ = nullptr;
    doc_ = nullptr;
  }

  uint32_t add_ref() override { return ++refs_; }
  // Commits nothing; that is left to commit() or to the release of the root. It works on a
  // reverted handle as well, since it does not use the document.
  uint32_t release() override {
    uint32_t left = --refs_;
    if (left == 0) {
      revert_handle();
      delete this;
    }
    return left;
  }

  Status read(void* buf, uint32_t count, uint32_t* read) override {
    return guarded([&]() -> Status {
      uint32_t got = 0;
      // Cleared before the checks, so a refused call still reports 0 bytes.
      if (read) *read = 0;
      if (node_ == nullptr) return STG_E_REVERTED;
      if (buf == nullptr && count > 0) return STG_E_INVALIDPARAMETER;
      if (!reads(mode_)) return STG_E_ACCESSDENIED;
      // Stands after the argument and access checks, so a call refused by those never gets as far
      // as an injected failure.
      Status f = testonly_check(testonly::Op::read);
      if (failed(f)) return f;
      Status s = doc_->stream_read(node_, chain_, pos_, buf, count, &got);
      // The position moves by what was delivered even when the status is a failure, so it agrees
      // with the count given to the caller.
      pos_ += got;
      if (read) *read = got;
      return s;
    });
  }

  Status write(const void* buf, uint32_t count, uint32_t* written) override {
    return guarded([&]() -> Status {
      uint32_t put = 0;
      if (written) *written = 0;
      if (node_ == nullptr) return STG_E_REVERTED;
      if (buf == nullptr && count > 0) return STG_E_INVALIDPARAMETER;
      if (!writes(mode_)) return STG_E_ACCESSDENIED;
      Status f = testonly_check(testonly::Op::write);
      if (failed(f)) return f;
      // The halved count is what gets written and reported: a write of 5 bytes puts 2 and can
      // still answer S_OK.
      if (testonly_short_write()) count /= 2;
      Status s = doc_->stream_write(node_, chain_, pos_, buf, count, &put);
      pos_ += put;
      if (written) *written = put;
      return s;
    });
  }

  // Computes the new position from the base and the move, and leaves the old one in place when the
  // result would fall below 0 or overflow. The size is no upper limit, so a position past the end
  // is accepted.
  Status seek(int64_t move, uint32_t origin, uint64_t* new_pos) override {
    if (node_ == nullptr) return STG_E_REVERTED;
    uint64_t base;
    switch (origin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = pos_;
        break;
      case STREAM_SEEK_END:
        base = node_->size;
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    uint64_t to;
    if (move < 0) {
      // Takes the magnitude without negating move itself, which would overflow for INT64_MIN. For
      // -5 it is -(-4) + 1 = 5; for INT64_MIN it is (2^63 - 1) + 1 = 2^63.
      uint64_t back = uint64_t(-(move + 1)) + 1;
      if (back > base) return STG_E_INVALIDFUNCTION;
      to = base - back;
    } else {
      if (uint64_t(move) > UINT64_MAX - base) return STG_E_INVALIDFUNCTION;
      to = base + uint64_t(move);
    }
    pos_ = to;
    if (new_pos) *new_pos = to;
    return S_OK;
  }

  Status set_size(uint64_t size) override {
    return guarded([&]() -> Status {
      if (node_ == nullptr) return STG_E_REVERTED;
      if (!writes(mode_)) return STG_E_ACCESSDENIED;
      Status f = testonly_check(testonly::Op::set_size);
      if (failed(f)) return f;
      return doc_->stream_set_size(node_, chain_, size);
    });
  }

  Status stat(StatStg* out, uint32_t flag) override {
    return guarded([&]() -> Status {
      if (out == nullptr) return STG_E_INVALIDPARAMETER;
      if (node_ == nullptr) return STG_E_REVERTED;
      *out = StatStg{};
      if (!(flag & STATFLAG_NONAME)) out->name = node_->name;
      out->type = STGTY_STREAM;
      out->size = node_->size;
      out->mode = mode_;
      out->clsid = node_->clsid;
      out->state_bits = node_->state_bits;
      return S_OK;
    });
  }

  Status commit(uint32_t) override {
    return guarded([&]() -> Status {
      if (node_ == nullptr) return STG_E_REVERTED;
      Status f = testonly_check(testonly::Op::commit);
      if (failed(f)) return f;
      // In transacted mode the changes wait for the root's commit. In direct mode the call below
      // commits the whole document, not just this stream.
      if (doc_->transacted()) return S_OK;
      return doc_->commit();
    });
  }

  // The stream keeps no pending changes of its own to drop, so this just tells whether the handle
  // is still live.
  Status revert() override { return node_ == nullptr ? STG_E_REVERTED : S_OK; }

 private:
  ~StreamImpl() override = default;
  Doc* doc_;
  Node* node_;
  uint32_t mode_;
  uint32_t refs_ = 1;
  uint64_t pos_ = 0;
  Chain chain_;
};

// Walks a list of records copied when the enumeration was made. Later changes to the storage do
// not show in it, and it stays usable after the storage is released.
class EnumImpl final : public EnumStatStg {
 public:
  explicit EnumImpl(std::vector<StatStg> items) : items_(std::move(items)) {}
  uint32_t add_ref() override { return ++refs_; }
  uint32_t release() override {
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  Status next(uint32_t count, StatStg* out, uint32_t* fetched) override {
    return guarded([&]() -> Status {
      if (out == nullptr && count > 0) return STG_E_INVALIDPARAMETER;
      uint32_t n = 0;
      while (n < count && pos_ < items_.size()) out[n++] = items_[pos_++];
      if (fetched) *fetched = n;
      // With 2 records left, a request for 3 gives 2 and S_FALSE, while a request for 2 gives S_OK
      // and leaves the end to be found by the next call. A request for 0 is S_OK.
      return n == count ? S_OK : S_FALSE;
    });
  }
  Status skip(uint32_t count) override {
    // Cannot wrap, because pos_ never passes the number of items. Skipping 5 with 3 left stops at
    // the end and answers S_FALSE.
    size_t left = items_.size() - pos_;
    pos_ += std::min<size_t>(left, count);
    return left >= count ? S_OK : S_FALSE;
  }
  Status reset() override {
    pos_ = 0;
    return S_OK;
  }

 private:
  ~EnumImpl() override = default;
  std::vector<StatStg> items_;
  size_t pos_ = 0;
  uint32_t refs_ = 1;
};

// Builds the record shared by enumerations and StorageImpl::stat(). Any node that is not a stream
// is reported as a storage of size 0, and mode stays 0 for the caller to fill in.
StatStg stat_of(const Node* n, uint32_t flag) {
  StatStg s;
  if (!(flag & STATFLAG_NONAME)) s.name = n->name;
  s.type = n->type == TYPE_STREAM ? STGTY_STREAM : STGTY_STORAGE;
  s.size = n->type == TYPE_STREAM ? n->size : 0;
  // Whatever times the entry holds: streams written here keep none, other writers' may.
  s.ctime = n->ctime;
  s.mtime = n->mtime;
  s.clsid = n->clsid;
  s.state_bits = n->state_bits;
  return s;
}

// A handle on a storage node. With owns_ set it is the root handle, which alone deletes the
// document, can discard changes and publishes a transaction.
class StorageImpl final : public Storage {
 public:
  StorageImpl(Doc* doc, Node* node, uint32_t mode, bool owns_doc)
      : doc_(doc), node_(node), mode_(mode), owns_(owns_doc) {
    node_->handle = this;
  }

  void revert_handle() {
    if (node_ != nullptr) node_->handle = nullptr;
    node_ = nullptr;
    // The owner keeps its document pointer even when reverted, because release() still has to
    // delete the document after this call.
    if (!owns_) doc_ = nullptr;
  }

  Doc* doc() const { return doc_; }
  Node* node() const { return node_; }
  bool can_write() const { return writes(mode_); }

  uint32_t add_ref() override { return ++refs_; }

  // The order matters for the last reference: commit while the tree is intact, then cut the
  // handles below, which hold raw pointers into the document, and delete the document last. A root
  // whose reload failed has no node, so it skips the commit but still frees the document.
  uint32_t release() override {
    uint32_t left = --refs_;
    if (left > 0) return left;
    if (node_ != nullptr) {
      // A transacted root is let go without a commit; what it had not committed explicitly is not
      // written here.
      if (owns_ && doc_->writable() && !doc_->transacted()) {
        // A direct-mode root commits when it is let go; the status has nowhere to go.
        guarded([&] { return doc_->commit(); });
      }
      revert_below(node_);
      revert_handle();
    }
    if (owns_) delete doc_;
    delete this;
    return 0;
  }

  Status create_stream(std::u16string_view name, uint32_t mode, Stream** out) override {
    return guarded([&]() -> Status {
      if (out == nullptr) return STG_E_INVALIDPARAMETER;
      *out = nullptr;
      Node* n = nullptr;
      Status s = prepare_create(name, mode, &n, TYPE_STREAM);
      if (failed(s)) return s;
      // STGM_CREATE says how the element was made, not how it is open, so it is dropped from the
      // mode that stat() reports.
      auto* h = new StreamImpl(doc_, n, mode & ~STGM_CREATE);
      *out = h;
      return S_OK;
    });
  }

  Status open_stream(std::u16string_view name, uint32_t mode, Stream** out) override {
    return guarded([&]() -> Status {
      if (out == nullptr) return STG_E_INVALIDPARAMETER;
      *out = nullptr;
      Node* n = nullptr;
      Status s = prepare_open(name, mode, &n);
      if (failed(s)) return s;
      // A name that belongs to a storage counts as not found here, and open_storage() treats a
      // stream the same way.
      if (n->type != TYPE_STREAM) return STG_E_FILENOTFOUND;
      auto* h = new StreamImpl(doc_, n, mode);
      s = h->open_chain();
      if (failed(s)) {
        // Releasing the half-opened handle also clears the node's pointer to it, so the stream can
        // be tried again.
        h->release();
        return s;
      }
      *out = h;
      return S_OK;
    });
  }

  Status create_storage(std::u16string_view name, uint32_t mode, Storage** out) override {
    return guarded([&]() -> Status {
      if (out == nullptr) return STG_E_INVALIDPARAMETER;
      *out = nullptr;
      Node* n = nullptr;
      Status s = prepare_create(name, mode, &n, TYPE_STORAGE);
      if (failed(s)) return s;
      *out = new StorageImpl(doc_, n, mode & ~STGM_CREATE, false);
      return S_OK;
    });
  }

  Status open_storage(std::u16string_view name, uint32_t mode, Storage** out) override {
    return guarded([&]() -> Status {
      if (out == nullptr) return STG_E_INVALIDPARAMETER;
      *out = nullptr;
      Node* n = nullptr;
      Status s = prepare_open(name, mode, &n);
      if (failed(s)) return s;
      if (n->type != TYPE_STORAGE) return STG_E_FILENOTFOUND;
      *out = new StorageImpl(doc_, n, mode, false);
      return S_OK;
    });
  }

  Status enum_elements(EnumStatStg** out) override {
    return guarded([&]() -> Status {
      if (out == nullptr) return STG_E_INVALIDPARAMETER;
      *out = nullptr;
      if (node_ == nullptr) return STG_E_REVERTED;
      std::vector<StatStg> items;
      items.reserve(node_->kids.size());
      for (const Node* k : node_->kids) items.push_back(stat_of(k, STATFLAG_DEFAULT));
      *out = new EnumImpl(std::move(items));
      return S_OK;
    });
  }

  Status destroy_element(std::u16string_view name) override {
    return guarded([&]() -> Status {
      if (node_ == nullptr) return STG_E_REVERTED;
      if (!can_write()) return STG_E_ACCESSDENIED;
      if (!valid_name(name)) return STG_E_INVALIDNAME;
      Node* n = doc_->find(node_, name);
      if (n == nullptr) return STG_E_FILENOTFOUND;
      // Open handles of the element and below it are reverted, never left dangling.
      revert_below(n);
      // revert_below() leaves out the element itself, so its own handle is cut separately. Both
      // steps must come before the nodes are destroyed.
      revert_node(n);
      doc_->destroy_subtree(n);
      return S_OK;
    });
  }

  Status rename_element(std::u16string_view old_name, std::u16string_view new_name) override {
    return guarded([&]() -> Status {
      if (node_ == nullptr) return STG_E_REVERTED;
      if (!can_write()) return STG_E_ACCESSDENIED;
      if (!valid_name(old_name) || !valid_name(new_name)) return STG_E_INVALIDNAME;
      Node* n = doc_->find(node_, old_name);
      if (n == nullptr) return STG_E_FILENOTFOUND;
      Node* other = doc_->find(node_, new_name);
      // The lookup may land on the element itself, for example when the new name equals the old
      // one; that is no clash.
      if (other != nullptr && other != n) return STG_E_FILEALREADYEXISTS;
      if (n->handle != nullptr) return STG_E_ACCESSDENIED;
      // The node is taken out of its parent while its name changes, so that link() files it under
      // the new name.
      doc_->unlink(n);
      n->name = std::u16string(new_name);
      doc_->link(node_, n);
      return S_OK;
    });
  }

  Status move_element_to(std::u16string_view name, Storage* dest, std::u16string_view new_name,
                         uint32_t flags) override;

  Status set_class(const Clsid& clsid) override {
    if (node_ == nullptr) return STG_E_REVERTED;
    if (!can_write()) return STG_E_ACCESSDENIED;
    node_->clsid = clsid;
    // The node's field was set directly, so the document has to be told that it changed.
    doc_->touch();
    return S_OK;
  }

  Status set_state_bits(uint32_t bits, uint32_t mask) override {
    if (node_ == nullptr) return STG_E_REVERTED;
    if (!can_write()) return STG_E_ACCESSDENIED;
    // Bits outside mask keep their value. With state 0xC, mask 0x6 and bits 0x3 the result is 0x8
    // | 0x2 = 0xA.
    node_->state_bits = (node_->state_bits & ~mask) | (bits & mask);
    doc_->touch();
    return S_OK;
  }

  Status stat(StatStg* out, uint32_t flag) override {
    return guarded([&]() -> Status {
      if (out == nullptr) return STG_E_INVALIDPARAMETER;
      if (node_ == nullptr) return STG_E_REVERTED;
      *out = stat_of(node_, flag);
      // A root is named by the path its file was opened with rather than by its node. The openers
      // on a byte source set no path.
      if (owns_ && !(flag & STATFLAG_NONAME)) out->name = doc_->path;
      out->mode = mode_;
      return S_OK;
    });
  }

  Status commit(uint32_t) override {
    return guarded([&]() -> Status {
      if (node_ == nullptr) return STG_E_REVERTED;
      Status f = testonly_check(testonly::Op::commit);
      if (failed(f)) return f;
      // In transacted mode only the root publishes.
      if (doc_->transacted() && !owns_) return S_OK;
      // In direct mode a commit through any storage commits the whole document, not just the part
      // below that storage.
      return doc_->commit();
    });
  }

  Status revert() override {
    // Only a transacted root has something to drop here; other live handles answer S_OK and change
    // nothing. A reverted handle goes on to discard(), which reports STG_E_REVERTED.
    if (node_ != nullptr && (!owns_ || !doc_->transacted())) return S_OK;
    return discard();
  }

  Status discard() override {
    return guarded([&]() -> Status {
      if (node_ == nullptr) return STG_E_REVERTED;
      if (!owns_) return STG_E_INVALIDFUNCTION;
      // A read-only document in direct mode has no changes to drop.
      if (!doc_->writable() && !doc_->transacted()) return S_OK;
      // The tree is read again, so handles below must let go of their nodes first, and this handle
      // must take the new root afterwards.
      revert_below(node_);
      node_->handle = nullptr;
      Status s = doc_->reload();
      if (failed(s)) {
        // With no tree to stand on, the handle counts as reverted. A later release then commits
        // nothing.
        node_ = nullptr;
        return s;
      }
      node_ = doc_->root();
      node_->handle = this;
      return S_OK;
    });
  }

  static void revert_node(Node* n);

 private:
  ~StorageImpl() override = default;

  // Finds an existing element that may be opened, leaving the check of its type to the caller.
  // Order counts for the status: a reverted parent is reported first, then a bad mode, rights, the
  // name and a missing element.
  Status prepare_open(std::u16string_view name, uint32_t mode, Node** out) {
    if (node_ == nullptr) return STG_E_REVERTED;
    Status f = testonly_check(testonly::Op::open_element);
    if (failed(f)) return f;
    Status s = check_mode(mode, false, false);
    if (failed(s)) return s;
    // A child never gets more access than its parent has: under a read-only storage a read-write
    // open is refused, and under a write-only one so is any open that reads.
    if ((writes(mode) && !writes(mode_)) || (reads(mode) && !reads(mode_)))
      return STG_E_ACCESSDENIED;
    if (!valid_name(name)) return STG_E_INVALIDNAME;
    Node* n = doc_->find(node_, name);
    if (n == nullptr) return STG_E_FILENOTFOUND;
    // Each element has at most one open handle.
    if (n->handle != nullptr) return STG_E_ACCESSDENIED;
    *out = n;
    return S_OK;
  }

  // Checks the request and adds a fresh node, which the caller wraps in a handle. The parent must
  // be writable even when the new handle itself would only read.
  Status prepare_create(std::u16string_view name, uint32_t mode, Node** out, uint8_t type) {
    if (node_ == nullptr) return STG_E_REVERTED;
    Status f = testonly_check(testonly::Op::create_element);
    if (failed(f)) return f;
    Status s = check_mode(mode, false, true);
    if (failed(s)) return s;
    if (!can_write() || (writes(mode) && !writes(mode_)) || (reads(mode) && !reads(mode_)))
      return STG_E_ACCESSDENIED;
    if (!valid_name(name)) return STG_E_INVALIDNAME;
    Node* n = doc_->find(node_, name);
    if (n != nullptr) {
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      if (n->handle != nullptr) return STG_E_ACCESSDENIED;
      // With STGM_CREATE the old element goes with everything below it, whatever its type, so a
      // stream can replace a storage. No open handle can be left below a closed storage, since its
      // release reverted them.
      doc_->destroy_subtree(n);
    }
    *out = doc_->add_node(node_, name, type);
    return S_OK;
  }

  Doc* doc_;
  Node* node_;
  uint32_t mode_;
  bool owns_;
  uint32_t refs_ = 1;
};

// The node's type alone decides the cast, so a stream node must only ever carry a StreamImpl and
// other nodes a StorageImpl.
void StorageImpl::revert_node(Node* n) {
  if (n->handle == nullptr) return;
  if (n->type == TYPE_STREAM)
    static_cast<StreamImpl*>(n->handle)->revert_handle();
  else
    static_cast<StorageImpl*>(n->handle)->revert_handle();
}

// Reverts every open handle strictly below top.
void revert_below(Node* top) {
  // Keeps its own stack instead of recursing, so a deeply nested tree does not use up the call
  // stack.
  std::vector<Node*> stack(top->kids.begin(), top->kids.end());
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (Node* k : n->kids) stack.push_back(k);
    StorageImpl::revert_node(n);
  }
}

// A node counts as within itself.
bool is_within(const Node* n, const Node* top) {
  for (; n != nullptr; n = n->parent) {
    if (n == top) return true;
  }
  return false;
}

// Copy onto an existing element: a stream replaces a stream, a storage merges into a storage,
// and an element of the other kind refuses. Checked for the whole tree before anything changes.
Status check_copy(Doc* ddoc, const Node* src, Node* dparent, std::u16string_view name) {
  std::vector<std::pair<const Node*, Node*>> stack;
  Node* existing = ddoc->find(dparent, name);
  // When the target name is free nothing can clash, and the loop is skipped. Otherwise only pairs
  // that exist on both sides are compared.
  if (existing != nullptr) stack.emplace_back(src, existing);
  while (!stack.empty()) {
    auto [s, d] = stack.back();
    stack.pop_back();
    if ((s->type == TYPE_STREAM) != (d->type == TYPE_STREAM)) return STG_E_FILEALREADYEXISTS;
    if (s->type == TYPE_STREAM) {
      // The copy destroys this stream and makes a new one, so it must not be open. A storage that
      // is open may still be merged into.
      if (d->handle != nullptr) return STG_E_ACCESSDENIED;
      continue;
    }
    for (const Node* k : s->kids) {
      Node* dk = ddoc->find(d, k->name);
      if (dk != nullptr) stack.emplace_back(k, dk);
    }
  }
  return S_OK;
}

// Copies an element and all below it, parents before children, using a stack of pending items. It
// relies on check_copy() having passed, because it replaces existing streams and merges into
// existing storages without checking again.
Status copy_tree(Doc* sdoc, Node* src, Doc* ddoc, Node* dparent, std::u16string_view name) {
  struct Item {
    Node* src;
    Node* dparent;
    std::u16string name;
  };
  std::vector<Item> stack{{src, dparent, std::u16string(name)}};
  std::vector<uint8_t> buf;
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    Node* existing = ddoc->find(it.dparent, it.name);
    if (it.src->type == TYPE_STREAM) {
      if (existing != nullptr) ddoc->destroy_subtree(existing);
      Node* d = ddoc->add_node(it.dparent, it.name, TYPE_STREAM);
      d->clsid = it.src->clsid;
      d->state_bits = it.src->state_bits;
      Chain sc, dc;
      Status s = sdoc->load_chain(it.src, sc);
      if (failed(s)) return s;
      // No bigger than the stream: most are small, and a buffer of the full 64 KiB is zeroed
      // (and its pages mapped) for every copy.
      const size_t want = size_t(std::min<uint64_t>(it.src->size, 1 << 16));
      // The buffer is shared by all streams of the copy and only grows, up to 64 KiB. A stream of
      // 70000 bytes with full reads takes two rounds, 65536 and then 4464; an empty one never
      // enters the loop.
      if (buf.size() < want) buf.resize(want);
      uint64_t pos = 0;
      while (pos < it.src->size) {
        uint32_t got = 0, put = 0;
        s = sdoc->stream_read(it.src, sc, pos, buf.data(), uint32_t(buf.size()), &got);
        if (failed(s)) return s;
        // Without this a read that delivers nothing would repeat for ever, as pos would not move.
        if (got == 0) break;
        s = ddoc->stream_write(d, dc, pos, buf.data(), got, &put);
        if (failed(s)) return s;
        pos += got;
      }
      continue;
    }
    // An existing storage keeps its other children but takes over the source's class and state
    // bits.
    Node* d = existing;
    if (d == nullptr) d = ddoc->add_node(it.dparent, it.name, TYPE_STORAGE);
    d->clsid = it.src->clsid;
    d->state_bits = it.src->state_bits;
    ddoc->touch();
    // Pushed in reverse, so that children come off the stack in the source's order.
    for (auto k = it.src->kids.rbegin(); k != it.src->kids.rend(); ++k)
      stack.push_back({*k, d, (*k)->name});
  }
  return S_OK;
}

Status StorageImpl::move_element_to(std::u16string_view name, Storage* dest,
                                    std::u16string_view new_name, uint32_t flags) {
  return guarded([&]() -> Status {
    if (node_ == nullptr) return STG_E_REVERTED;
    if (dest == nullptr || flags > STGMOVE_COPY) return STG_E_INVALIDPARAMETER;
    // Only this engine's own storages can be a destination, since the copy works on their nodes
    // and documents directly.
    auto* d = dynamic_cast<StorageImpl*>(dest);
    if (d == nullptr) return STG_E_INVALIDPARAMETER;
    if (d->node_ == nullptr) return STG_E_REVERTED;
    if (!valid_name(name) || !valid_name(new_name)) return STG_E_INVALIDNAME;
    if (!d->can_write() || (flags == STGMOVE_MOVE && !can_write())) return STG_E_ACCESSDENIED;
    Node* src = doc_->find(node_, name);
    if (src == nullptr) return STG_E_FILENOTFOUND;
    if (src->handle != nullptr) return STG_E_ACCESSDENIED;  // the source must be closed
    // Putting an element inside itself would make a loop in the tree when moving, or copy into the
    // very tree being read.
    if (d->doc_ == doc_ && is_within(d->node_, src)) return STG_E_ACCESSDENIED;
    Node* existing = d->doc_->find(d->node_, new_name);
    // Copying an element onto itself would destroy it before it was read.
    if (existing == src) return STG_E_ACCESSDENIED;
    // A merge into a storage that holds the source would copy the source over itself.
    if (existing != nullptr && d->doc_ == doc_ && is_within(src, existing))
      return STG_E_ACCESSDENIED;
    Status s = check_copy(d->doc_, src, d->node_, new_name);
    if (failed(s)) return s;
    if (flags == STGMOVE_MOVE && existing == nullptr && d->doc_ == doc_) {
      // Within one file a move is a relink; the element keeps its data and times.
      doc_->unlink(src);
      src->name = std::u16string(new_name);
      doc_->link(d->node_, src);
      return S_OK;
    }
    s = copy_tree(doc_, src, d->doc_, d->node_, new_name);
    if (failed(s)) return s;
    // The source is destroyed only after the whole copy succeeded, so a copy that fails part-way
    // leaves it intact.
    if (flags == STGMOVE_MOVE) doc_->destroy_subtree(src);
    return S_OK;
  });
}

// The last step of all four openers: the root handle takes over the document here, so up to this
// point a failing opener deletes it itself.
Status finish_root(Doc* doc, uint32_t mode, Storage** out) {
  if (mode & STGM_TRANSACTED) doc->set_transacted(true);
  *out = new StorageImpl(doc, doc->root(), mode & ~STGM_CREATE, true);
  return S_OK;
}

}  // namespace

Status open_storage_on_lock_bytes(LockBytes* source, uint32_t mode, Storage** out,
                                  const FileId* id) {
  return guarded([&]() -> Status {
    if (out == nullptr || source == nullptr) return STG_E_INVALIDPARAMETER;
    *out = nullptr;
    Status f = testonly_check(testonly::Op::open_file);
    if (failed(f)) return f;
    Status s = check_mode(mode, true, false);
    if (failed(s)) return s;
    auto* doc = new Doc(source, mode);
    // The share rule applies only when the caller can identify the file; -1 stands for having no
    // descriptor.
    if (id != nullptr) {
      s = share_acquire(*id, mode, -1, &doc->share);
      if (failed(s)) {
        delete doc;
        return s;
      }
    }
    s = doc->load();
    if (failed(s)) {
      delete doc;
      return s;
    }
    return finish_root(doc, mode, out);
  });
}

Status create_storage_on_lock_bytes(LockBytes* source, uint32_t mode, uint32_t sector_size,
                                    Storage** out) {
  return guarded([&]() -> Status {
    if (out == nullptr || source == nullptr) return STG_E_INVALIDPARAMETER;
    *out = nullptr;
    Status f = testonly_check(testonly::Op::create_file);
    if (failed(f)) return f;
    Status s = check_mode(mode, true, true);
    if (failed(s)) return s;
    if (!writes(mode)) return STG_E_INVALIDFLAG;
    if (sector_size != SECTOR_SIZE_V3 && sector_size != SECTOR_SIZE_V4)
      return STG_E_INVALIDPARAMETER;
    // The old contents are gone from here on, which is why the mode and the sector size are
    // checked first.
    s = source->set_size(0);
    if (failed(s)) return s;
    auto* doc = new Doc(source, mode);
    s = doc->init_new(sector_size);
    if (failed(s)) {
      delete doc;
      return s;
    }
    return finish_root(doc, mode, out);
  });
}

Status open_storage_file(const std::string& path, uint32_t mode, Storage** out) {
  return guarded([&]() -> Status {
    if (out == nullptr) return STG_E_INVALIDPARAMETER;
    *out = nullptr;
    Status f = testonly_check(testonly::Op::open_file);
    if (failed(f)) return f;
    Status s = check_mode(mode, true, false);
    if (failed(s)) return s;
    LockBytes* lb = nullptr;
    s = open_file_lock_bytes(path, writes(mode), false, &lb);
    if (failed(s)) return s;
    int fd = file_lock_bytes_fd(lb);
    struct stat st {};
    ::fstat(fd, &st);
    auto* doc = new Doc(lb, mode);
    lb->release();  // the document holds its own reference
    doc->path = from_utf8(path);
    // The file is known by device and inode, not by path, so two links to the same file fall under
    // one share rule. Loading waits until the share is granted.
    s = share_acquire(FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}, mode, fd, &doc->share);
    if (!failed(s)) s = doc->load();
    if (failed(s)) {
      delete doc;
      return s;
    }
    return finish_root(doc, mode, out);
  });
}

Status create_storage_file(const std::string& path, uint32_t mode, uint32_t sector_size,
                           Storage** out) {
  return guarded([&]() -> Status {
    if (out == nullptr) return STG_E_INVALIDPARAMETER;
    *out = nullptr;
    Status f = testonly_check(testonly::Op::create_file);
    if (failed(f)) return f;
    Status s = check_mode(mode, true, true);
    if (failed(s)) return s;
    if (!writes(mode)) return STG_E_INVALIDFLAG;
    if (sector_size != SECTOR_SIZE_V3 && sector_size != SECTOR_SIZE_V4)
      return STG_E_INVALIDPARAMETER;
    // O_EXCL makes the existence test and the creation one step, so of two callers racing for the
    // name only one succeeds. The new empty file is closed again and reopened below as a byte
    // source.
    if (!(mode & STGM_CREATE)) {
      // Without CREATE an existing file stays untouched.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return errno == EEXIST ? STG_E_FILEALREADYEXISTS : status_from_errno(errno, true);
      ::close(fd);
    }
    LockBytes* lb = nullptr;
    s = open_file_lock_bytes(path, true, true, &lb);
    if (failed(s)) return s;
    int fd = file_lock_bytes_fd(lb);
    struct stat st {};
    ::fstat(fd, &st);
    auto* doc = new Doc(lb, mode);
    lb->release();
    doc->path = from_utf8(path);
    // The share rule is checked before anything is truncated.
    s = share_acquire(FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}, mode, fd, &doc->share);
    // lb is still valid after its release above, because the document holds a reference.
    if (!failed(s)) s = lb->set_size(0);
    if (!failed(s)) s = doc->init_new(sector_size);
    if (failed(s)) {
      delete doc;
      return s;
    }
    return finish_root(doc, mode, out);
  });
}

Status is_storage_file(const std::string& path) {
  // Without O_NONBLOCK a FIFO would hold the open until a writer comes; whatever the name
  // turns out to be once open, only a regular file is looked into.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A path that runs through something that is no directory counts as missing too.
    if (errno == ENOENT || errno == ENOTDIR) return STG_E_FILENOTFOUND;
    return status_from_errno(errno, false);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_FALSE;
  }
  uint8_t sig[8] = {};
  ssize_t n;
  do {
    n = ::pread(fd, sig, sizeof sig, 0);
  } while (n < 0 && errno == EINTR);
  // Saved first, because close() may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return status_from_errno(err, false);
  // A file shorter than 8 bytes gives a short read and so S_FALSE, not an error.
  return (n == 8 && std::memcmp(sig, kSignature, 8) == 0) ? S_OK : S_FALSE;
}

}  // namespace cfb
