// The compound file in memory: reading and checking the committed state, the working state
// (FAT, mini FAT, tree, stream chains) and the commit that publishes it.
//
// Safety of a commit rests on one rule: nothing that the committed header reaches is ever
// written. Sectors used in the committed FAT are copied before they change (copy-on-write), and
// the FAT, DIFAT, mini FAT and directory are written afresh into sectors that were free in the
// committed state. The header goes last, after a flush; until then the old state is intact.
#include <algorithm>
#include <new>

#include "platform/cfb/cfb_internal.h"

namespace cfb::detail {

namespace {
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Dev

Status Dev::src_read(uint64_t off, uint8_t* buf, uint64_t n, bool strict) {
  while (n > 0) {
    uint32_t ask = uint32_t(std::min<uint64_t>(n, 1u << 30));
    uint32_t got = 0;
    if (off < src_size_) {
      Status s = lb_->read_at(off, buf, ask, &got);
      if (failed(s)) return s;
      if (got > ask) return STG_E_READFAULT;
    }
    if (got < ask) {
      // Short inside the file is a fault of the source; past its end the bytes are zero,
      // except stream bytes of a committed sector that a file cut short no longer holds.
      if (off + got < src_size_) return STG_E_READFAULT;
      if (strict && off + got < extent_) return STG_E_READFAULT;
      std::memset(buf + got, 0, ask - got);
    }
    off += ask;
    buf += ask;
    n -= ask;
  }
  return S_OK;
}

Status Dev::src_write(uint64_t off, const uint8_t* buf, uint64_t n, uint64_t* done) {
  *done = 0;
  while (n > 0) {
    uint32_t ask = uint32_t(std::min<uint64_t>(n, 1u << 30));
    uint32_t put = 0;
    Status s = lb_->write_at(off, buf, ask, &put);
    if (put > ask) put = 0;
    *done += put;
    src_size_ = std::max(src_size_, off + put);
    if (failed(s)) return s;
    // A source that reports a short write without failing has not done the job.
    if (put < ask) return STG_E_WRITEFAULT;
    off += ask;
    buf += ask;
    n -= ask;
  }
  return S_OK;
}

Status Dev::read(uint64_t off, void* out, uint64_t n, bool strict) {
  uint8_t* buf = static_cast<uint8_t*>(out);
  if (!tx_ || ov_.empty()) return src_read(off, buf, n, strict);
  while (n > 0) {
    uint64_t b = off / bs_;
    uint64_t in = off % bs_;
    auto it = ov_.lower_bound(b);
    if (it != ov_.end() && it->first == b) {
      uint64_t k = std::min<uint64_t>(n, bs_ - in);
      std::memcpy(buf, it->second.data() + in, k);
      off += k;
      buf += k;
      n -= k;
      continue;
    }
    // Up to the next overlay block straight from the source.
    uint64_t lim = (it == ov_.end()) ? off + n : std::min(off + n, it->first * bs_);
    uint64_t k = lim - off;
    Status s = src_read(off, buf, k, strict);
    if (failed(s)) return s;
    off += k;
    buf += k;
    n -= k;
  }
  return S_OK;
}

Status Dev::write(uint64_t off, const void* in, uint64_t n, uint64_t* done) {
  const uint8_t* buf = static_cast<const uint8_t*>(in);
  if (!tx_) return src_write(off, buf, n, done);
  *done = 0;
  while (n > 0) {
    uint64_t b = off / bs_;
    uint64_t at = off % bs_;
    uint64_t k = std::min<uint64_t>(n, bs_ - at);
    auto it = ov_.find(b);
    if (it == ov_.end()) {
      std::string blk(bs_, '\0');
      if (k < bs_) {
        Status s = src_read(b * bs_, reinterpret_cast<uint8_t*>(blk.data()), bs_);
        if (failed(s)) return s;
      }
      it = ov_.emplace(b, std::move(blk)).first;
    }
    std::memcpy(it->second.data() + at, buf, k);
    off += k;
    buf += k;
    n -= k;
    *done += k;
  }
  return S_OK;
}

Status Dev::publish(const uint8_t* header, uint64_t final_size) {
  uint64_t done = 0;
  if (tx_) {
    // Everything in the overlay lies in sectors the committed header does not reach.
    for (auto& [b, data] : ov_) {
      if (b == 0 || b * bs_ >= final_size) continue;
      Status s = src_write(b * bs_, reinterpret_cast<const uint8_t*>(data.data()), bs_, &done);
      if (failed(s)) return s;
    }
  }
  if (src_size_ < final_size) {
    Status s = lb_->set_size(final_size);
    if (failed(s)) return s;
    src_size_ = final_size;
  }
  Status s = lb_->flush();
  if (failed(s)) return s;
  s = src_write(0, header, kHeaderSize, &done);
  if (failed(s)) return s;
  s = lb_->flush();
  if (failed(s)) return s;
  ov_.clear();
  extent_ = final_size;
  if (src_size_ > final_size && !failed(lb_->set_size(final_size))) src_size_ = final_size;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Doc: life

Doc::Doc(LockBytes* lb, uint32_t mode) : lb_(lb), writable_((mode & 3) != STGM_READ) {
  lb_->add_ref();
}

Doc::~Doc() {
  clear();
  share_release(share);
  lb_->release();
}

void Doc::clear() {
  if (root_ != nullptr) {
    std::vector<Node*> stack{root_};
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      for (Node* k : n->kids) stack.push_back(k);
      delete n;
    }
  }
  root_ = nullptr;
  fat_.clear();
  cfat_.clear();
  minifat_.clear();
  container_ = Chain{};
  meta_.clear();
  structure_.clear();
  hint_ = mini_hint_ = 0;
  dirty_ = false;
}

Status Doc::init_new(uint32_t sector_size) {
  clear();
  ss_ = sector_size;
  shift_ = sector_size == SECTOR_SIZE_V4 ? 12 : 9;
  major_ = sector_size == SECTOR_SIZE_V4 ? 4 : 3;
  dev_.init(lb_, ss_, 0);
  root_ = new Node;
  root_->type = TYPE_ROOT;
  root_->name = u"Root Entry";
  container_.mini = false;
  limit_ = 0;
  dirty_ = true;
  return commit();
}

Status Doc::reload() {
  dev_.discard();
  clear();
  return load();
}

// ---------------------------------------------------------------------------------------------
// Doc: reading the committed state

Status Doc::walk_until_end(uint32_t start, std::vector<uint32_t>& out) {
  out.clear();
  std::vector<bool> seen(limit_, false);
  uint32_t s = start;
  while (s != ENDOFCHAIN) {
    if (s >= limit_ || s >= fat_.size() || seen[s]) return STG_E_DOCFILECORRUPT;
    seen[s] = true;
    out.push_back(s);
    s = fat_[s];
  }
  return S_OK;
}

Status Doc::walk_regular(uint32_t start, uint64_t count, std::vector<uint32_t>& out) const {
  out.clear();
  if (count > limit_) return STG_E_DOCFILECORRUPT;  // more sectors than the file has
  out.reserve(count);
  uint32_t s = start;
  for (uint64_t i = 0; i < count; ++i) {
    if (s >= limit_ || s >= fat_.size()) return STG_E_DOCFILECORRUPT;
    out.push_back(s);
    s = fat_[s];
  }
  // A sector met twice is a cycle (or a cross-link inside the stream).
  std::vector<uint32_t> sorted(out);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return STG_E_DOCFILECORRUPT;
  return S_OK;
}

Status Doc::walk_mini(uint32_t start, uint64_t count, std::vector<uint32_t>& out) const {
  out.clear();
  uint64_t cap = root_->size / kMiniSize;  // whole mini sectors inside the mini stream
  if (count > cap) return STG_E_DOCFILECORRUPT;
  out.reserve(count);
  uint32_t m = start;
  for (uint64_t i = 0; i < count; ++i) {
    if (m >= cap || m >= minifat_.size()) return STG_E_DOCFILECORRUPT;
    out.push_back(m);
    m = minifat_[m];
  }
  std::vector<uint32_t> sorted(out);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return STG_E_DOCFILECORRUPT;
  return S_OK;
}

Status Doc::read_sectors(const std::vector<uint32_t>& secs, uint8_t* out) {
  size_t i = 0;
  while (i < secs.size()) {
    size_t j = i + 1;
    while (j < secs.size() && secs[j] == secs[j - 1] + 1) ++j;
    Status s = dev_.read(sector_offset(secs[i]), out + i * ss_, uint64_t(j - i) * ss_);
    if (failed(s)) return s;
    i = j;
  }
  return S_OK;
}

Status Doc::load() {
  clear();
  StatStg st;
  Status s = lb_->stat(&st, STATFLAG_NONAME);
  if (failed(s)) return s;
  uint64_t fsize = st.size;
  dev_.init(lb_, kHeaderSize, fsize);
  if (fsize < kHeaderSize) return STG_E_FILEALREADYEXISTS;
  uint8_t h[kHeaderSize];
  s = dev_.read(0, h, kHeaderSize);
  if (failed(s)) return s;
  if (std::memcmp(h, kSignature, 8) != 0) return STG_E_FILEALREADYEXISTS;
  if (get16(h + 28) != 0xFFFE) return STG_E_INVALIDHEADER;
  major_ = get16(h + 26);
  if (major_ != 3 && major_ != 4) return STG_E_OLDFORMAT;
  shift_ = get16(h + 30);
  if ((major_ == 3 && shift_ != 9) || (major_ == 4 && shift_ != 12)) return STG_E_INVALIDHEADER;
  if (get16(h + 32) != 6 || get32(h + 56) != kCutoff) return STG_E_INVALIDHEADER;
  ss_ = 1u << shift_;
  dev_.set_block(ss_);
  uint64_t nsect = fsize > ss_ ? ceil_div(fsize - ss_, ss_) : 0;
  if (nsect > MAXREGSECT) nsect = MAXREGSECT;
  limit_ = nsect;
  dev_.set_extent((nsect + 1) * ss_);
  const uint32_t eps = ss_ / 4;

  // FAT sectors: 109 in the header, the rest along the DIFAT chain.
  uint32_t nfat = get32(h + 44);
  if (nfat == 0 || nfat > nsect) return STG_E_DOCFILECORRUPT;
  std::vector<uint32_t> fatsecs;
  fatsecs.reserve(nfat);
  for (uint32_t i = 0; i < std::min(nfat, kHeaderDifat); ++i) {
    uint32_t v = get32(h + 76 + 4 * i);
    if (v >= nsect) return STG_E_DOCFILECORRUPT;
    fatsecs.push_back(v);
  }
  std::vector<uint32_t> difsecs;
  if (nfat > kHeaderDifat) {
    std::vector<bool> seen(nsect, false);
    std::vector<uint8_t> buf(ss_);
    uint32_t d = get32(h + 68);
    while (fatsecs.size() < nfat) {
      if (d >= nsect || seen[d]) return STG_E_DOCFILECORRUPT;
      seen[d] = true;
      difsecs.push_back(d);
      s = dev_.read(sector_offset(d), buf.data(), ss_);
      if (failed(s)) return s;
      for (uint32_t i = 0; i + 1 < eps && fatsecs.size() < nfat; ++i) {
        uint32_t v = get32(buf.data() + 4 * i);
        if (v >= nsect) return STG_E_DOCFILECORRUPT;
        fatsecs.push_back(v);
      }
      d = get32(buf.data() + ss_ - 4);
    }
  }
  {
    std::vector<uint8_t> raw(uint64_t(nfat) * ss_);
    s = read_sectors(fatsecs, raw.data());
    if (failed(s)) return s;
    fat_.resize(uint64_t(nfat) * eps);
    for (size_t i = 0; i < fat_.size(); ++i) fat_[i] = get32(raw.data() + 4 * i);
  }

  // Directory.
  std::vector<uint32_t> dirsecs;
  s = walk_until_end(get32(h + 48), dirsecs);
  if (failed(s)) return s;
  if (dirsecs.empty()) return STG_E_DOCFILECORRUPT;
  std::string dir(dirsecs.size() * ss_, '\0');
  s = read_sectors(dirsecs, reinterpret_cast<uint8_t*>(dir.data()));
  if (failed(s)) return s;

  // Mini FAT.
  std::vector<uint32_t> minisecs;
  uint32_t mstart = get32(h + 60);
  if (mstart != ENDOFCHAIN && mstart != FREESECT) {
    s = walk_until_end(mstart, minisecs);
    if (failed(s)) return s;
    // The header counts the mini FAT's sectors; a chain of another length is not this file's.
    if (minisecs.size() != get32(h + 64)) return STG_E_DOCFILECORRUPT;
    std::vector<uint8_t> raw(minisecs.size() * ss_);
    s = read_sectors(minisecs, raw.data());
    if (failed(s)) return s;
    minifat_.resize(minisecs.size() * eps);
    for (size_t i = 0; i < minifat_.size(); ++i) minifat_[i] = get32(raw.data() + 4 * i);
  }

  s = load_tree(dir);
  if (failed(s)) return s;

  // The mini stream.
  container_.mini = false;
  if (root_->size > 0) {
    s = walk_regular(root_->start, ceil_div(root_->size, ss_), container_.secs);
    if (failed(s)) return s;
  }

  s = check_structure(fatsecs, difsecs, dirsecs, minisecs);
  if (failed(s)) return s;

  if (writable_) {
    cfat_ = fat_;
    meta_ = fatsecs;
    meta_.insert(meta_.end(), difsecs.begin(), difsecs.end());
    meta_.insert(meta_.end(), dirsecs.begin(), dirsecs.end());
    meta_.insert(meta_.end(), minisecs.begin(), minisecs.end());
  }
  return S_OK;
}

// The file's own structure must not be claimed twice, and the FAT must mark the FAT and DIFAT
// sectors as such: an allocator that trusted a FAT marking its own sector free would hand it
// out and overwrite the committed FAT before the next commit. A sector marked free is marked in
// memory (the file reads as other readers read it); one that the FAT links into a chain is
// claimed twice, and the file is refused. The cost is that of the structure read at the open:
// the FAT entries of the FAT and DIFAT sectors, and a sort of the structure's sector numbers.
Status Doc::check_structure(const std::vector<uint32_t>& fatsecs,
                            const std::vector<uint32_t>& difsecs,
                            const std::vector<uint32_t>& dirsecs,
                            const std::vector<uint32_t>& minisecs) {
  auto mark = [&](uint32_t sec, uint32_t as) -> Status {
    if (sec >= fat_.size()) fat_.resize(uint64_t(sec) + 1, FREESECT);
    uint32_t& v = fat_[sec];
    if (v == FREESECT) v = as;
    // Some writers are loose about which of the two markings a DIFAT sector gets.
    return v == FATSECT || v == DIFSECT ? S_OK : STG_E_DOCFILECORRUPT;
  };
  for (uint32_t sec : fatsecs) {
    if (failed(mark(sec, FATSECT))) return STG_E_DOCFILECORRUPT;
  }
  for (uint32_t sec : difsecs) {
    if (failed(mark(sec, DIFSECT))) return STG_E_DOCFILECORRUPT;
  }
  // The mini stream's last sector ends its chain, whatever the FAT holds there.
  if (!container_.secs.empty() && fat_[container_.secs.back()] == FREESECT)
    fat_[container_.secs.back()] = ENDOFCHAIN;
  structure_.clear();
  const std::vector<uint32_t>* parts[] = {&fatsecs, &difsecs, &dirsecs, &minisecs,
                                          &container_.secs};
  for (const std::vector<uint32_t>* v : parts)
    structure_.insert(structure_.end(), v->begin(), v->end());
  std::sort(structure_.begin(), structure_.end());
  if (std::adjacent_find(structure_.begin(), structure_.end()) != structure_.end())
    return STG_E_DOCFILECORRUPT;
  return S_OK;
}

namespace {
struct RawEntry {
  std::u16string name;
  uint16_t name_len;
  bool name_ok;  // a length that holds one to 31 units and their terminator, and nothing else
  uint8_t type;
  uint32_t left, right, child;
  Clsid clsid;
  uint32_t state;
  uint64_t ctime, mtime;
  uint32_t start;
  uint64_t size;
};

RawEntry parse_entry(const uint8_t* p, uint16_t major) {
  RawEntry e;
  e.name_len = get16(p + 64);
  uint32_t units = e.name_len >= 2 && e.name_len <= 64 ? e.name_len / 2 - 1 : 0;
  for (uint32_t i = 0; i < units; ++i) {
    char16_t c = char16_t(get16(p + 2 * i));
    if (c == 0) break;
    e.name += c;
  }
  e.name_ok = units > 0 && (e.name_len & 1) == 0 && e.name.size() == units &&
              get16(p + 2 * units) == 0;
  e.type = p[66];
  e.left = get32(p + 68);
  e.right = get32(p + 72);
  e.child = get32(p + 76);
  e.clsid = get_clsid(p + 80);
  e.state = get32(p + 96);
  e.ctime = get64(p + 100);
  e.mtime = get64(p + 108);
  e.start = get32(p + 116);
  // Version 3 writers may leave junk in the high half of the size.
  e.size = major == 3 ? get32(p + 120) : get64(p + 120);
  return e;
}
}  // namespace

Status Doc::load_tree(const std::string& dir) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(dir.data());
  const uint32_t count = uint32_t(dir.size() / kEntrySize);
  RawEntry r0 = parse_entry(base, major_);
  if (r0.type != TYPE_ROOT) return STG_E_DOCFILECORRUPT;
  root_ = new Node;
  root_->type = TYPE_ROOT;
  root_->name = r0.name;
  root_->clsid = r0.clsid;
  root_->state_bits = r0.state;
  root_->ctime = r0.ctime;
  root_->mtime = r0.mtime;
  root_->start = r0.start;
  root_->size = r0.size;

  // Every entry is reached once from the root. The sibling trees are read in order; a tree out
  // of the format's order (a writer with another upper-case table) is put in order here rather
  // than refused, so that lookups find every name and the next commit writes a sound tree.
  // Their colouring is not checked (some writers leave all black).
  std::vector<bool> seen(count, false);
  seen[0] = true;
  std::vector<std::pair<Node*, uint32_t>> storages{{root_, r0.child}};
  std::vector<uint32_t> stack;
  while (!storages.empty()) {
    auto [parent, cur] = storages.back();
    storages.pop_back();
    stack.clear();
    for (;;) {
      while (cur != NOSTREAM) {
        if (cur >= count || seen[cur]) return STG_E_DOCFILECORRUPT;
        seen[cur] = true;
        stack.push_back(cur);
        cur = get32(base + uint64_t(cur) * kEntrySize + 68);
      }
      if (stack.empty()) break;
      uint32_t idx = stack.back();
      stack.pop_back();
      RawEntry e = parse_entry(base + uint64_t(idx) * kEntrySize, major_);
      if (e.type != TYPE_STORAGE && e.type != TYPE_STREAM) return STG_E_DOCFILECORRUPT;
      if (!e.name_ok) return STG_E_DOCFILECORRUPT;
      Node* n = new Node;
      n->name = e.name;
      n->type = e.type;
      n->clsid = e.clsid;
      n->state_bits = e.state;
      n->ctime = e.ctime;
      n->mtime = e.mtime;
      n->start = e.start;
      n->size = e.type == TYPE_STREAM ? e.size : 0;
      n->parent = parent;
      parent->kids.push_back(n);
      if (e.type == TYPE_STORAGE) storages.emplace_back(n, e.child);
      cur = e.right;
    }
    auto less = [](const Node* a, const Node* b) { return compare_names(a->name, b->name) < 0; };
    if (!std::is_sorted(parent->kids.begin(), parent->kids.end(), less))
      std::stable_sort(parent->kids.begin(), parent->kids.end(), less);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Doc: the tree

Node* Doc::find(Node* parent, std::u16string_view name) const {
  auto it = std::lower_bound(
      parent->kids.begin(), parent->kids.end(), name,
      [](const Node* a, std::u16string_view b) { return compare_names(a->name, b) < 0; });
  // Names equal in the format's order are one name; a file of another writer may still hold
  // two of them, and then the one spelt as asked is meant.
  Node* first = nullptr;
  for (; it != parent->kids.end() && compare_names((*it)->name, name) == 0; ++it) {
    if ((*it)->name == name) return *it;
    if (first == nullptr) first = *it;
  }
  return first;
}

void Doc::link(Node* parent, Node* n) {
  auto it = std::lower_bound(
      parent->kids.begin(), parent->kids.end(), n,
      [](const Node* a, const Node* b) { return compare_names(a->name, b->name) < 0; });
  parent->kids.insert(it, n);
  n->parent = parent;
  parent->mtime = filetime_now();
  dirty_ = true;
}

void Doc::unlink(Node* n) {
  Node* p = n->parent;
  if (p == nullptr) return;
  p->kids.erase(std::find(p->kids.begin(), p->kids.end(), n));
  p->mtime = filetime_now();
  n->parent = nullptr;
  dirty_ = true;
}

Node* Doc::add_node(Node* parent, std::u16string_view name, uint8_t type) {
  Node* n = new Node;
  n->name = std::u16string(name);
  n->type = type;
  if (type == TYPE_STORAGE) n->ctime = n->mtime = filetime_now();
  link(parent, n);
  return n;
}

void Doc::destroy_subtree(Node* top) {
  unlink(top);
  std::vector<Node*> stack{top};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (Node* k : n->kids) stack.push_back(k);
    if (n->type == TYPE_STREAM && n->size > 0) {
      Chain c;
      // A damaged chain keeps its sectors: leaking them is safer than freeing a neighbour's.
      if (!failed(load_chain(n, c))) chain_free(c);
    }
    delete n;
  }
  dirty_ = true;
}

// ---------------------------------------------------------------------------------------------
// Doc: allocation and chains

bool Doc::is_free(uint32_t s) const {
  return (s >= fat_.size() || fat_[s] == FREESECT) && (s >= cfat_.size() || cfat_[s] == FREESECT) &&
         s != range_lock_sector();
}

Status Doc::alloc(uint32_t pref, uint32_t* out) {
  uint32_t s;
  if (pref < MAXREGSECT && is_free(pref)) {
    s = pref;
  } else {
    s = hint_;
    while (s < fat_.size() && !is_free(s)) ++s;
    if (s >= fat_.size() && s == range_lock_sector()) ++s;
    hint_ = s + 1;
  }
  if (s >= MAXREGSECT) return STG_E_MEDIUMFULL;
  if (s >= fat_.size()) fat_.resize(uint64_t(s) + 1, FREESECT);
  fat_[s] = ENDOFCHAIN;
  limit_ = std::max<uint64_t>(limit_, uint64_t(s) + 1);
  dirty_ = true;
  *out = s;
  return S_OK;
}

void Doc::free_sector(uint32_t s) {
  if (s >= fat_.size()) return;
  fat_[s] = FREESECT;
  if ((s >= cfat_.size() || cfat_[s] == FREESECT) && s < hint_) hint_ = s;
  dirty_ = true;
}

Status Doc::reg_resize(std::vector<uint32_t>& c, uint64_t nsec) {
  if (c.size() > nsec) {
    while (c.size() > nsec) {
      free_sector(c.back());
      c.pop_back();
    }
    if (!c.empty()) fat_[c.back()] = ENDOFCHAIN;
  }
  while (c.size() < nsec) {
    uint32_t s;
    Status st = alloc(c.empty() ? MAXREGSECT : c.back() + 1, &s);
    if (failed(st)) return st;
    if (!c.empty()) fat_[c.back()] = s;
    c.push_back(s);
  }
  return S_OK;
}

Status Doc::reg_read(const std::vector<uint32_t>& c, uint64_t pos, uint8_t* buf, uint64_t n) {
  while (n > 0) {
    uint64_t i = pos >> shift_;
    uint64_t in = pos & (ss_ - 1);
    if (i >= c.size()) return STG_E_DOCFILECORRUPT;
    // Extend over sectors that follow each other in the file: one source read per run.
    uint64_t j = i + 1;
    uint64_t avail = ss_ - in;
    while (avail < n && j < c.size() && c[j] == c[j - 1] + 1) {
      avail += ss_;
      ++j;
    }
    uint64_t k = std::min(avail, n);
    Status s = dev_.read(sector_offset(c[i]) + in, buf, k, true);
    if (failed(s)) return s;
    pos += k;
    buf += k;
    n -= k;
  }
  return S_OK;
}

Status Doc::reg_write(std::vector<uint32_t>& c, uint64_t pos, const uint8_t* data, uint64_t n,
                      uint64_t* done) {
  *done = 0;
  std::vector<uint8_t> tmp;
  while (n > 0) {
    uint64_t i = pos >> shift_;
    uint64_t in = pos & (ss_ - 1);
    if (i >= c.size()) return STG_E_DOCFILECORRUPT;
    uint32_t s = c[i];
    bool committed = s < cfat_.size() && cfat_[s] != FREESECT;
    if (committed) {
      // Copy on write: the committed sector stays as it is.
      uint64_t k = std::min<uint64_t>(ss_ - in, n);
      uint32_t t;
      Status st = alloc(i > 0 ? c[i - 1] + 1 : MAXREGSECT, &t);
      if (failed(st)) return st;
      tmp.resize(ss_);
      if (k < ss_) {
        st = dev_.read(sector_offset(s), tmp.data(), ss_);
        if (failed(st)) {
          free_sector(t);
          return st;
        }
      }
      std::memcpy(tmp.data() + in, data, k);
      uint64_t put = 0;
      st = dev_.write(sector_offset(t), tmp.data(), ss_, &put);
      if (failed(st)) {
        free_sector(t);
        return st;
      }
      fat_[t] = fat_[s];
      if (i > 0) fat_[c[i - 1]] = t;
      free_sector(s);
      c[i] = t;
      pos += k;
      data += k;
      n -= k;
      *done += k;
      continue;
    }
    uint64_t j = i + 1;
    uint64_t avail = ss_ - in;
    while (avail < n && j < c.size() && c[j] == c[j - 1] + 1 &&
           !(c[j] < cfat_.size() && cfat_[c[j]] != FREESECT)) {
      avail += ss_;
      ++j;
    }
    uint64_t k = std::min(avail, n);
    uint64_t put = 0;
    Status st = dev_.write(sector_offset(s) + in, data, k, &put);
    *done += put;
    if (failed(st)) return st;
    pos += k;
    data += k;
    n -= k;
  }
  dirty_ = true;
  return S_OK;
}

void Doc::sync_root_start() {
  root_->start = container_.secs.empty() ? ENDOFCHAIN : container_.secs[0];
}

Status Doc::mini_alloc(uint32_t* out) {
  uint64_t cap = root_->size / kMiniSize;
  uint64_t m = mini_hint_;
  uint64_t end = std::max<uint64_t>(minifat_.size(), cap);
  while (m < end && m < minifat_.size() && minifat_[m] != FREESECT) ++m;
  if (m >= MAXREGSECT) return STG_E_MEDIUMFULL;
  mini_hint_ = uint32_t(m + 1);
  if (m >= minifat_.size()) minifat_.resize(m + 1, FREESECT);
  if (m >= cap) {
    // Grow the mini stream to hold the new mini sector.
    uint64_t bytes = (m + 1) * kMiniSize;
    Status s = reg_resize(container_.secs, ceil_div(bytes, ss_));
    sync_root_start();
    if (failed(s)) return s;
    root_->size = bytes;
  }
  minifat_[m] = ENDOFCHAIN;
  dirty_ = true;
  *out = uint32_t(m);
  return S_OK;
}

Status Doc::mini_resize(std::vector<uint32_t>& c, uint64_t n) {
  if (c.size() > n) {
    while (c.size() > n) {
      uint32_t m = c.back();
      if (m < minifat_.size()) minifat_[m] = FREESECT;
      if (m < mini_hint_) mini_hint_ = m;
      c.pop_back();
    }
    if (!c.empty()) minifat_[c.back()] = ENDOFCHAIN;
    dirty_ = true;
  }
  while (c.size() < n) {
    uint32_t m;
    Status s = mini_alloc(&m);
    if (failed(s)) return s;
    if (!c.empty()) minifat_[c.back()] = m;
    c.push_back(m);
  }
  return S_OK;
}

Status Doc::mini_read(const std::vector<uint32_t>& c, uint64_t pos, uint8_t* buf, uint64_t n) {
  while (n > 0) {
    uint64_t i = pos / kMiniSize;
    uint64_t in = pos % kMiniSize;
    if (i >= c.size()) return STG_E_DOCFILECORRUPT;
    uint64_t j = i + 1;
    uint64_t avail = kMiniSize - in;
    while (avail < n && j < c.size() && c[j] == c[j - 1] + 1) {
      avail += kMiniSize;
      ++j;
    }
    uint64_t k = std::min(avail, n);
    Status s = reg_read(container_.secs, uint64_t(c[i]) * kMiniSize + in, buf, k);
    if (failed(s)) return s;
    pos += k;
    buf += k;
    n -= k;
  }
  return S_OK;
}

Status Doc::mini_write(const std::vector<uint32_t>& c, uint64_t pos, const uint8_t* data,
                       uint64_t n, uint64_t* done) {
  *done = 0;
  while (n > 0) {
    uint64_t i = pos / kMiniSize;
    uint64_t in = pos % kMiniSize;
    if (i >= c.size()) return STG_E_DOCFILECORRUPT;
    uint64_t j = i + 1;
    uint64_t avail = kMiniSize - in;
    while (avail < n && j < c.size() && c[j] == c[j - 1] + 1) {
      avail += kMiniSize;
      ++j;
    }
    uint64_t k = std::min(avail, n);
    uint64_t put = 0;
    Status s = reg_write(container_.secs, uint64_t(c[i]) * kMiniSize + in, data, k, &put);
    sync_root_start();
    *done += put;
    if (failed(s)) return s;
    pos += k;
    data += k;
    n -= k;
  }
  return S_OK;
}

Status Doc::chain_resize(Chain& c, uint64_t size) {
  if (c.mini) return mini_resize(c.secs, ceil_div(size, kMiniSize));
  return reg_resize(c.secs, ceil_div(size, ss_));
}

Status Doc::chain_write(Chain& c, uint64_t pos, const uint8_t* data, uint64_t n, uint64_t* done) {
  if (c.mini) return mini_write(c.secs, pos, data, n, done);
  return reg_write(c.secs, pos, data, n, done);
}

Status Doc::chain_read(const Chain& c, uint64_t pos, uint8_t* buf, uint64_t n) {
  if (c.mini) return mini_read(c.secs, pos, buf, n);
  return reg_read(c.secs, pos, buf, n);
}

void Doc::chain_free(Chain& c) {
  if (c.mini)
    mini_resize(c.secs, 0);
  else
    reg_resize(c.secs, 0);
}

Status Doc::zero_fill(Chain& c, uint64_t from, uint64_t to) {
  static const uint8_t zeros[65536] = {};
  while (from < to) {
    uint64_t k = std::min<uint64_t>(to - from, sizeof zeros);
    uint64_t put = 0;
    Status s = chain_write(c, from, zeros, k, &put);
    if (failed(s)) return s;
    from += k;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Doc: streams

Status Doc::load_chain(const Node* n, Chain& c) {
  c.secs.clear();
  c.mini = n->size < kCutoff;
  if (n->size == 0) return S_OK;
  if (c.mini) return walk_mini(n->start, ceil_div(n->size, kMiniSize), c.secs);
  Status s = walk_regular(n->start, ceil_div(n->size, ss_), c.secs);
  if (failed(s)) return s;
  // Checked as each stream is first opened, so the open never walks every chain of the file.
  for (uint32_t sec : c.secs) {
    if (std::binary_search(structure_.begin(), structure_.end(), sec)) {
      c.secs.clear();
      return STG_E_DOCFILECORRUPT;
    }
  }
  return S_OK;
}

Status Doc::stream_read(Node* n, Chain& c, uint64_t pos, void* buf, uint32_t count, uint32_t* got) {
  *got = 0;
  if (pos >= n->size || count == 0) return S_OK;
  uint64_t k = std::min<uint64_t>(count, n->size - pos);
  Status s = chain_read(c, pos, static_cast<uint8_t*>(buf), k);
  if (failed(s)) return s;
  *got = uint32_t(k);
  return S_OK;
}

// Makes the stream size bytes long, in the mini stream below the cutoff and in regular sectors
// from it on (readers decide by the size), and writes zeros over [zero_from, zero_to).
Status Doc::grow(Node* n, Chain& c, uint64_t size, uint64_t zero_from, uint64_t zero_to) {
  bool want_mini = size < kCutoff;
  if (want_mini == c.mini || (n->size == 0 && c.secs.empty())) {
    c.mini = want_mini;
    Status s = chain_resize(c, size);
    n->start = c.secs.empty() ? ENDOFCHAIN : c.secs[0];
    if (failed(s)) return s;
    if (zero_from < zero_to) {
      s = zero_fill(c, zero_from, zero_to);
      n->start = c.secs.empty() ? ENDOFCHAIN : c.secs[0];
      if (failed(s)) return s;
    }
    n->size = size;
    dirty_ = true;
    return S_OK;
  }
  // Cross the cutoff: both sides hold fewer than 4096 bytes of the old data.
  uint64_t keep = std::min(n->size, size);
  std::vector<uint8_t> buf(keep);
  Status s = chain_read(c, 0, buf.data(), keep);
  if (failed(s)) return s;
  Chain nc;
  nc.mini = want_mini;
  uint64_t put = 0;
  s = chain_resize(nc, size);
  if (!failed(s) && keep > 0) s = chain_write(nc, 0, buf.data(), keep, &put);
  uint64_t zf = std::max(zero_from, keep);
  if (!failed(s) && zf < zero_to) s = zero_fill(nc, zf, zero_to);
  if (failed(s)) {
    chain_free(nc);
    return s;
  }
  chain_free(c);
  c = std::move(nc);
  n->start = c.secs.empty() ? ENDOFCHAIN : c.secs[0];
  n->size = size;
  dirty_ = true;
  return S_OK;
}

Status Doc::stream_set_size(Node* n, Chain& c, uint64_t size) {
  if (major_ == 3 && size > kV3MaxStream) return STG_E_DOCFILETOOLARGE;
  if (size == n->size) return S_OK;
  uint64_t zf = n->size, zt = size;
  return grow(n, c, size, zf, zt);
}

Status Doc::stream_write(Node* n, Chain& c, uint64_t pos, const void* buf, uint32_t count,
                         uint32_t* written) {
  *written = 0;
  if (count == 0) return S_OK;
  if (pos > UINT64_MAX - count) return STG_E_INVALIDPARAMETER;
  uint64_t end = pos + count;
  if (major_ == 3 && end > kV3MaxStream) return STG_E_DOCFILETOOLARGE;
  uint64_t old = n->size;
  if (end > old) {
    // A write past the end fills the gap with zeros.
    Status s = grow(n, c, end, old, pos > old ? pos : old);
    if (failed(s)) return s;
  }
  uint64_t done = 0;
  Status s = chain_write(c, pos, static_cast<const uint8_t*>(buf), count, &done);
  n->start = c.secs.empty() ? ENDOFCHAIN : c.secs[0];
  *written = uint32_t(done);
  if (failed(s)) {
    uint64_t keep = std::max(old, pos + done);
    if (keep < n->size) grow(n, c, keep, keep, keep);
    return s;
  }
  dirty_ = true;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Doc: commit

void Doc::compact_mini() {
  uint64_t used = minifat_.size();
  while (used > 0 && minifat_[used - 1] == FREESECT) --used;
  minifat_.resize(used);
  if (mini_hint_ > used) mini_hint_ = uint32_t(used);
  uint64_t bytes = used * kMiniSize;
  uint64_t nsec = ceil_div(bytes, ss_);
  if (container_.secs.size() != nsec) {
    reg_resize(container_.secs, nsec);
    sync_root_start();
  }
  root_->size = bytes;
  if (container_.secs.empty()) root_->start = ENDOFCHAIN;
}

std::string Doc::serialize_dir() {
  std::vector<Node*> order{root_};
  for (size_t i = 0; i < order.size(); ++i) {
    for (Node* k : order[i]->kids) order.push_back(k);
  }
  for (size_t i = 0; i < order.size(); ++i) order[i]->index = uint32_t(i);
  const uint32_t per = ss_ / kEntrySize;
  uint64_t total = ceil_div(order.size(), per) * per;
  std::string out(total * kEntrySize, '\0');
  uint8_t* base = reinterpret_cast<uint8_t*>(out.data());
  for (uint64_t i = 0; i < total; ++i) {
    uint8_t* p = base + i * kEntrySize;
    put32(p + 68, NOSTREAM);
    put32(p + 72, NOSTREAM);
    put32(p + 76, NOSTREAM);
  }
  for (Node* n : order) {
    uint8_t* p = base + uint64_t(n->index) * kEntrySize;
    for (size_t k = 0; k < n->name.size(); ++k) put16(p + 2 * k, n->name[k]);
    put16(p + 64, uint16_t((n->name.size() + 1) * 2));
    p[66] = n->type;
    p[67] = COLOR_BLACK;
    put_clsid(p + 80, n->clsid);
    put32(p + 96, n->state_bits);
    if (n->type != TYPE_STREAM) {
      put64(p + 100, n->type == TYPE_ROOT ? 0 : n->ctime);
      put64(p + 108, n->mtime);
    }
    if (n->type == TYPE_STORAGE) {
      put32(p + 116, 0);
      put64(p + 120, 0);
    } else {
      put32(p + 116, n->size == 0 && n->type == TYPE_STREAM ? ENDOFCHAIN : n->start);
      put64(p + 120, n->size);
    }
  }
  // Each storage's children become a balanced search tree; a tree that is not perfect gets
  // its deepest level red, which keeps the black height equal on every path.
  for (Node* n : order) {
    if (n->type == TYPE_STREAM || n->kids.empty()) continue;
    const auto& kids = n->kids;
    uint64_t g = kids.size();
    bool perfect = ((g + 1) & g) == 0;
    int maxdepth = 0;
    while ((uint64_t(2) << maxdepth) <= g) ++maxdepth;  // floor(log2 g)
    struct Frame {
      uint64_t lo, hi;
      int depth;
      uint8_t* link;
    };
    std::vector<Frame> st{{0, g, 0, base + uint64_t(n->index) * kEntrySize + 76}};
    while (!st.empty()) {
      Frame f = st.back();
      st.pop_back();
      if (f.lo >= f.hi) {
        put32(f.link, NOSTREAM);
        continue;
      }
      uint64_t mid = f.lo + (f.hi - f.lo) / 2;
      Node* k = kids[mid];
      uint8_t* p = base + uint64_t(k->index) * kEntrySize;
      put32(f.link, k->index);
      p[67] = (!perfect && f.depth == maxdepth) ? COLOR_RED : COLOR_BLACK;
      st.push_back({f.lo, mid, f.depth + 1, p + 68});
      st.push_back({mid + 1, f.hi, f.depth + 1, p + 72});
    }
  }
  return out;
}

Status Doc::commit() {
  if (!writable_ || !dirty_) return S_OK;
  compact_mini();
  root_->mtime = filetime_now();
  const uint32_t eps = ss_ / 4;

  std::vector<uint32_t> nf = fat_;
  for (uint32_t s : meta_) {
    if (s < nf.size()) nf[s] = FREESECT;
  }
  uint32_t nhint = 0;
  const uint32_t rl = range_lock_sector();
  auto nalloc = [&](uint32_t value) -> uint32_t {
    uint32_t s = nhint;
    while (s < nf.size() &&
           !((nf[s] == FREESECT) && (s >= cfat_.size() || cfat_[s] == FREESECT) && s != rl))
      ++s;
    if (s >= nf.size() && s == rl) ++s;
    nhint = s + 1;
    if (s >= nf.size()) nf.resize(uint64_t(s) + 1, FREESECT);
    nf[s] = value;
    return s;
  };
  auto chain_of = [&](uint64_t count) {
    std::vector<uint32_t> c;
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t s = nalloc(ENDOFCHAIN);
      if (!c.empty()) nf[c.back()] = s;
      c.push_back(s);
    }
    return c;
  };

  std::string dir = serialize_dir();
  std::vector<uint32_t> dirsecs = chain_of(dir.size() / ss_);
  std::string mini;
  if (!minifat_.empty()) {
    mini.assign(ceil_div(minifat_.size() * 4, ss_) * ss_, '\xFF');
    for (size_t i = 0; i < minifat_.size(); ++i)
      put32(reinterpret_cast<uint8_t*>(mini.data()) + 4 * i, minifat_[i]);
  }
  std::vector<uint32_t> minisecs = chain_of(mini.size() / ss_);

  // The FAT must describe its own sectors and the DIFAT's: grow both until they fit.
  std::vector<uint32_t> fatsecs, difsecs;
  for (;;) {
    uint64_t used = nf.size();
    while (used > 0 && nf[used - 1] == FREESECT) --used;
    if (used > rl && nf[rl] == FREESECT) nf[rl] = ENDOFCHAIN;  // never data in the lock range
    uint64_t need_fat = ceil_div(used, eps);
    uint64_t need_dif = need_fat > kHeaderDifat ? ceil_div(need_fat - kHeaderDifat, eps - 1) : 0;
    if (fatsecs.size() >= need_fat && difsecs.size() >= need_dif) break;
    if (fatsecs.size() < need_fat)
      fatsecs.push_back(nalloc(FATSECT));
    else
      difsecs.push_back(nalloc(DIFSECT));
  }
  uint64_t used = nf.size();
  while (used > 0 && nf[used - 1] == FREESECT) --used;
  if (used >= MAXREGSECT) return STG_E_MEDIUMFULL;
  nf.resize(used);

  auto write_run = [&](const std::vector<uint32_t>& secs, const uint8_t* data) -> Status {
    for (size_t i = 0; i < secs.size(); ++i) {
      uint64_t put = 0;
      Status s = dev_.write(sector_offset(secs[i]), data + i * ss_, ss_, &put);
      if (failed(s)) return s;
    }
    return S_OK;
  };
  Status s = write_run(dirsecs, reinterpret_cast<const uint8_t*>(dir.data()));
  if (!failed(s)) s = write_run(minisecs, reinterpret_cast<const uint8_t*>(mini.data()));
  if (!failed(s)) {
    std::vector<uint8_t> buf(fatsecs.size() * ss_, 0xFF);
    for (size_t i = 0; i < nf.size(); ++i) put32(buf.data() + 4 * i, nf[i]);
    s = write_run(fatsecs, buf.data());
  }
  if (!failed(s) && !difsecs.empty()) {
    std::vector<uint8_t> buf(difsecs.size() * ss_, 0xFF);
    size_t f = kHeaderDifat;
    for (size_t d = 0; d < difsecs.size(); ++d) {
      uint8_t* p = buf.data() + d * ss_;
      for (uint32_t i = 0; i + 1 < eps && f < fatsecs.size(); ++i) put32(p + 4 * i, fatsecs[f++]);
      put32(p + ss_ - 4, d + 1 < difsecs.size() ? difsecs[d + 1] : ENDOFCHAIN);
    }
    s = write_run(difsecs, buf.data());
  }
  if (failed(s)) return s;

  uint8_t h[kHeaderSize] = {};
  std::memcpy(h, kSignature, 8);
  put16(h + 24, 0x003E);
  put16(h + 26, major_);
  put16(h + 28, 0xFFFE);
  put16(h + 30, uint16_t(shift_));
  put16(h + 32, 6);
  put32(h + 40, major_ == 4 ? uint32_t(dirsecs.size()) : 0);
  put32(h + 44, uint32_t(fatsecs.size()));
  put32(h + 48, dirsecs[0]);
  put32(h + 56, uint32_t(kCutoff));
  put32(h + 60, minisecs.empty() ? ENDOFCHAIN : minisecs[0]);
  put32(h + 64, uint32_t(minisecs.size()));
  put32(h + 68, difsecs.empty() ? ENDOFCHAIN : difsecs[0]);
  put32(h + 72, uint32_t(difsecs.size()));
  for (uint32_t i = 0; i < kHeaderDifat; ++i)
    put32(h + 76 + 4 * i, i < fatsecs.size() ? fatsecs[i] : FREESECT);

  s = dev_.publish(h, (used + 1) * ss_);
  if (failed(s)) return s;

  // The new state is the committed one; the old state's sectors are free from now on.
  fat_ = nf;
  cfat_ = nf;
  meta_ = fatsecs;
  meta_.insert(meta_.end(), difsecs.begin(), difsecs.end());
  meta_.insert(meta_.end(), dirsecs.begin(), dirsecs.end());
  meta_.insert(meta_.end(), minisecs.begin(), minisecs.end());
  structure_ = meta_;
  structure_.insert(structure_.end(), container_.secs.begin(), container_.secs.end());
  std::sort(structure_.begin(), structure_.end());
  limit_ = used;
  hint_ = 0;
  dirty_ = false;
  return S_OK;
}

}  // namespace cfb::detail
