// The compound file in memory: reading and checking the committed state, the working state
// (FAT, mini FAT, tree, stream chains) and the commit that publishes it.
//
// Safety of a commit rests on one rule: nothing that the committed header reaches is ever
// written. Sectors used in the committed FAT are copied before they change (copy-on-write), and
// the FAT, DIFAT, mini FAT and directory are written afresh into sectors that were free in the
// committed state. The header goes last, after a flush; until then the old state is intact.
#include <algorithm>
#include <bit>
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
  lazy_ = false;
  fatsecs_.clear();
  lfat_.reset();
  lloaded_.clear();
  lextra_.clear();
  lsize_ = 0;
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

// Reads the FAT pages from page on that are wanted and a small read-ahead after them, as far
// as they are unread and their sectors follow each other in the file, as one source read
// straight into the table.
Status Doc::fat_load_pages(uint64_t page, uint64_t want) {
  constexpr uint64_t kAheadBytes = 32 * 1024;
  const uint32_t eps = ss_ / 4;
  const uint64_t most = want + kAheadBytes / ss_;
  uint64_t end = page + 1;
  while (end < fatsecs_.size() && end - page < most && !lloaded_[end] &&
         fatsecs_[end] == fatsecs_[end - 1] + 1)
    ++end;
  uint32_t* to = lfat_.get() + page * eps;
  Status s = dev_.read(sector_offset(fatsecs_[page]), to, (end - page) * ss_);
  if (failed(s)) return s;
  if constexpr (std::endian::native != std::endian::little) {
    const uint8_t* from = reinterpret_cast<const uint8_t*>(to);
    for (uint64_t i = 0; i < (end - page) * eps; ++i) to[i] = get32(from + 4 * i);
  }
  std::memset(lloaded_.data() + page, 1, end - page);
  return S_OK;
}

// Reads the FAT pages that hold the entries of the given runs of sectors [first, end), in as
// few source reads as their places in the file allow. Only to save reads: a page that does not
// read is left for fat_get to meet where it needs it.
void Doc::fat_preload(std::vector<Span> runs) {
  const uint32_t pshift = shift_ - 2;
  for (auto& [first, end] : runs) {
    first >>= pshift;
    end = std::min<uint64_t>(((end - 1) >> pshift) + 1, fatsecs_.size());
  }
  std::sort(runs.begin(), runs.end());
  for (size_t i = 0; i < runs.size();) {
    uint64_t first = runs[i].first, end = runs[i].second;
    for (++i; i < runs.size() && runs[i].first <= end; ++i) end = std::max(end, runs[i].second);
    for (uint64_t page = first; page < end; ++page) {
      if (!lloaded_[page] && failed(fat_load_pages(page, end - page))) break;
    }
  }
}

// Entry s of the FAT; the caller has checked s < fat_size().
Status Doc::fat_get(uint32_t s, uint32_t* v) {
  if (!lazy_) {
    *v = fat_[s];
    return S_OK;
  }
  const uint64_t page = s >> (shift_ - 2);  // a page holds ss_ / 4 entries
  if (page >= fatsecs_.size()) {
    auto it = lextra_.find(s);
    *v = it == lextra_.end() ? FREESECT : it->second;
    return S_OK;
  }
  if (!lloaded_[page]) {
    Status st = fat_load_pages(page);
    if (failed(st)) return st;
  }
  *v = lfat_[s];
  return S_OK;
}

// Sets entry s in memory, growing the FAT with free entries to reach it.
Status Doc::fat_put(uint32_t s, uint32_t v) {
  if (!lazy_) {
    if (s >= fat_.size()) fat_.resize(uint64_t(s) + 1, FREESECT);
    fat_[s] = v;
    return S_OK;
  }
  uint32_t old;
  if (s < lsize_) {
    Status st = fat_get(s, &old);  // reads the page, so the new value is not overwritten later
    if (failed(st)) return st;
  }
  lsize_ = std::max<uint64_t>(lsize_, uint64_t(s) + 1);
  const uint64_t page = s >> (shift_ - 2);
  if (page >= fatsecs_.size())
    lextra_[s] = v;
  else
    lfat_[s] = v;
  return S_OK;
}

namespace {
// Notices a chain that runs in a loop while it is walked, so that a walk never gathers more
// than a few times the sectors the chain really has, whatever length the file claims for it.
// Brent's method: one sector is kept and each new one compared with it; the kept one moves on
// at doubling distances, so a loop is met within its lead-in and twice its length.
class LoopWatch {
 public:
  explicit LoopWatch(uint32_t first) : kept_(first) {}
  // Called with each sector after the first, in chain order.
  bool looped(uint32_t next) {
    if (next == kept_) return true;
    if (++steps_ == distance_) {
      kept_ = next;
      distance_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  uint32_t kept_;
  uint64_t distance_ = 1, steps_ = 0;
};

// What a walk reserves ahead of what it has read: a chain's claimed length may be a file's
// claim alone.
constexpr uint64_t kChainReserve = 1u << 16;

// True when some value occurs twice. Chains mostly climb through the file, so a climbing one is
// settled without a sort.
bool has_duplicate(const std::vector<uint32_t>& v) {
  bool climbs = true;
  for (size_t i = 1; i < v.size() && climbs; ++i) climbs = v[i] > v[i - 1];
  if (climbs) return false;
  std::vector<uint32_t> sorted(v);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Whether each of the n entries of p is below limit. Kept apart from callers that hold objects
// to destroy, where the exceptions of the library's build would keep the loop from vectorising.
[[gnu::noinline]] bool all_below(const uint32_t* p, size_t n, uint64_t limit) {
  if (limit > UINT32_MAX) return true;
  const uint32_t lim = uint32_t(limit);
  uint32_t beyond = 0;
  for (size_t i = 0; i < n; ++i) beyond |= uint32_t(p[i] >= lim);
  return beyond == 0;
}

// How many entries of the FAT t from s on, at most most, each link to the sector after their
// own: the run the chain takes from s, settled a sweep of many entries at a time.
[[gnu::noinline]] uint64_t links_on(const uint32_t* t, uint64_t s, uint64_t most) {
  constexpr uint64_t kSweep = 64;
  uint64_t k = 0;
  while (k + kSweep <= most) {
    const uint32_t* q = t + s + k;
    const uint32_t next = uint32_t(s + k + 1);
    uint32_t off = 0;
    for (uint32_t j = 0; j < kSweep; ++j) off |= q[j] ^ (next + j);
    if (off != 0) break;
    k += kSweep;
  }
  while (k < most && t[s + k] == s + k + 1) ++k;
  return k;
}

// Notes the sectors [first, end) as walked, up to the first that was noted already, and
// returns that one (end when there is none). The notes are bits in blocks of 4096 sectors,
// made as walks reach them: a chain that visits a block has read a FAT page of it, so the
// notes never outgrow what was read.
uint64_t claim(Chain::Seen& seen, uint64_t first, uint64_t end) {
  for (uint64_t s = first; s < end;) {
    auto& bits = seen[uint32_t(s >> 12)];
    const uint64_t block_end = std::min(end, ((s >> 12) + 1) << 12);
    while (s < block_end) {
      const uint64_t bit = s & 63, n = std::min<uint64_t>(64 - bit, block_end - s);
      const uint64_t mask = (n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1) << bit;
      uint64_t& word = bits[(s >> 6) & 63];
      if ((word & mask) != 0) return (s & ~uint64_t(63)) + std::countr_zero(word & mask);
      word |= mask;
      s += n;
    }
  }
  return end;
}

// How many of the n sector ids from v on follow each other (n > 0), a sweep of many at a time.
size_t run_length(const uint32_t* v, size_t n) {
  constexpr size_t kSweep = 64;
  size_t j = 1;
  while (j + kSweep <= n) {
    uint32_t off = 0;
    for (size_t i = 0; i < kSweep; ++i) off |= v[j + i] ^ uint32_t(v[0] + j + i);
    if (off != 0) break;
    j += kSweep;
  }
  while (j < n && v[j] == v[j - 1] + 1) ++j;
  return j;
}

// Appends the runs of sectors that follow each other in v to out, as [first, end).
void add_runs(const std::vector<uint32_t>& v, std::vector<Span>& out) {
  for (size_t i = 0; i < v.size();) {
    const size_t j = i + run_length(v.data() + i, v.size() - i);
    out.emplace_back(v[i], uint64_t(v[j - 1]) + 1);
    i = j;
  }
}

// Puts runs in order and joins those that touch; false when two overlap (a sector in both).
bool settle(std::vector<Span>& runs) {
  if (!std::is_sorted(runs.begin(), runs.end())) std::sort(runs.begin(), runs.end());
  size_t kept = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (kept > 0 && runs[kept - 1].second > runs[i].first) return false;
    if (kept > 0 && runs[kept - 1].second == runs[i].first)
      runs[kept - 1].second = runs[i].second;
    else
      runs[kept++] = runs[i];
  }
  runs.resize(kept);
  return true;
}
}  // namespace

Status Doc::walk_until_end(uint32_t start, std::vector<uint32_t>& out) {
  out.clear();
  uint32_t s = start;
  LoopWatch watch(start);
  while (s != ENDOFCHAIN) {
    // A chain longer than the file has sectors runs in a loop.
    if (s >= limit_ || s >= fat_size() || out.size() >= limit_) return STG_E_DOCFILECORRUPT;
    if (!out.empty() && watch.looped(s)) return STG_E_DOCFILECORRUPT;
    out.push_back(s);
    Status st = fat_get(s, &s);
    if (failed(st)) return st;
  }
  if (has_duplicate(out)) return STG_E_DOCFILECORRUPT;
  return S_OK;
}


Status Doc::walk_regular(uint32_t start, uint64_t count, std::vector<uint32_t>& out) {
  out.clear();
  if (count > limit_) return STG_E_DOCFILECORRUPT;  // more sectors than the file has
  out.reserve(std::min(count, kChainReserve));
  uint32_t s = start;
  LoopWatch watch(start);
  for (uint64_t i = 0; i < count; ++i) {
    if (s >= limit_ || s >= fat_size()) return STG_E_DOCFILECORRUPT;
    if (i > 0 && watch.looped(s)) return STG_E_DOCFILECORRUPT;
    out.push_back(s);
    Status st = fat_get(s, &s);
    if (failed(st)) return st;
  }
  // A sector met twice is a cycle (or a cross-link inside the stream).
  if (has_duplicate(out)) return STG_E_DOCFILECORRUPT;
  return S_OK;
}

// Walks a chain in runs on from its walked sectors to need of them. The sectors walked are
// checked as a whole chain's are: each inside the file and outside its structure, none met
// twice. The walk stops at the first sector that fails, which stays the chain's end: the bytes
// before it read, and every read that needs it or a later one fails.
Status Doc::walk_on(Chain& c, uint64_t need) {
  if (need <= c.walked) return S_OK;
  if (failed(c.damage)) return c.damage;
  const uint64_t to = std::min(c.total, need);
  const uint64_t old_walked = c.walked;
  const size_t old_runs = c.runs.size();
  const uint32_t old_count = c.runs.empty() ? 0 : c.runs.back().count;
  const uint32_t pshift = shift_ - 2;
  uint64_t bad = to;  // chain index of the first sector that fails
  uint32_t s = c.next;
  for (uint64_t i = old_walked; i < to;) {
    if (s >= limit_ || s >= fat_size()) {
      bad = i;
      break;
    }
    if (!c.runs.empty() && s == uint64_t(c.runs.back().first) + c.runs.back().count)
      ++c.runs.back().count;
    else
      c.runs.push_back({uint32_t(i), s, 1});
    ++i;
    // The sectors after it that each link to the next, as far as the FAT pages read from its
    // own on go, in one sweep.
    const uint64_t page = uint64_t(s) >> pshift;
    if (lazy_ && page < fatsecs_.size() && lloaded_[page]) {
      uint64_t last = page + 1;
      while (last < fatsecs_.size() && last - page < 64 && lloaded_[last]) ++last;
      const uint64_t end = std::min<uint64_t>(last << pshift, limit_);
      const uint64_t k = links_on(lfat_.get(), s, std::min(to - i, end - 1 - s));
      c.runs.back().count += uint32_t(k);
      i += k;
      s += uint32_t(k);
    }
    Status st = fat_get(s, &s);
    if (failed(st)) {  // the source's fault, not the chain's: nothing is kept
      c.runs.resize(old_runs);
      if (!c.runs.empty()) c.runs.back().count = old_count;
      return st;
    }
  }
  // The sectors this walk added, as (chain index, first sector, end): the growth of the last
  // run it found, and the runs it began.
  struct Piece {
    uint64_t at, first, end;
  };
  std::vector<Piece> added;
  if (old_runs > 0 && c.runs[old_runs - 1].count > old_count) {
    const Chain::Run& r = c.runs[old_runs - 1];
    added.push_back({old_walked, uint64_t(r.first) + old_count, uint64_t(r.first) + r.count});
  }
  for (size_t k = old_runs; k < c.runs.size(); ++k)
    added.push_back({c.runs[k].at, c.runs[k].first, uint64_t(c.runs[k].first) + c.runs[k].count});
  for (size_t k = 0; k < added.size(); ++k) {
    const Piece& p = added[k];
    uint64_t fails = in_structure(p.first, p.end);  // the piece's first sector that fails
    // A sector met twice is a cycle (or a cross-link inside the stream). While the chain
    // climbs, no sector can come again; once it turns back, every sector walked is noted.
    if (c.climbs && p.first < c.top) {
      c.climbs = false;
      for (size_t r = 0; r < old_runs; ++r) {
        const uint64_t count = r + 1 == old_runs ? old_count : c.runs[r].count;
        claim(c.seen, c.runs[r].first, c.runs[r].first + count);
      }
      for (size_t e = 0; e < k; ++e) claim(c.seen, added[e].first, added[e].end);
    }
    if (c.climbs)
      c.top = p.end;
    else
      fails = std::min(fails, claim(c.seen, p.first, p.end));
    if (fails < p.end) {
      bad = p.at + (fails - p.first);
      break;
    }
  }
  if (bad < to) {
    // The chain ends before its first bad sector, for good.
    while (!c.runs.empty() && c.runs.back().at >= bad) c.runs.pop_back();
    if (!c.runs.empty()) {
      Chain::Run& r = c.runs.back();
      r.count = uint32_t(std::min<uint64_t>(r.count, bad - r.at));
    }
    c.walked = bad;
    c.damage = STG_E_DOCFILECORRUPT;
    return c.damage;
  }
  c.walked = to;
  c.next = s;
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
  if (has_duplicate(out)) return STG_E_DOCFILECORRUPT;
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
  fatsecs.reserve(std::min(nfat, kHeaderDifat));
  for (uint32_t i = 0; i < std::min(nfat, kHeaderDifat); ++i) {
    uint32_t v = get32(h + 76 + 4 * i);
    if (v >= nsect) return STG_E_DOCFILECORRUPT;
    fatsecs.push_back(v);
  }
  std::vector<uint32_t> difsecs;
  if (nfat > kHeaderDifat) {
    // DIFAT sectors mostly follow each other: read ahead in runs, and use what was read while
    // the chain stays inside it.
    const uint64_t kRunSectors = (256 * 1024) >> shift_;
    const uint64_t need = ceil_div(nfat - kHeaderDifat, eps - 1);
    // The entries are read into 32-bit words and taken as they are on a little-endian host.
    std::unique_ptr<uint32_t[]> buf(new uint32_t[std::min<uint64_t>(kRunSectors, need) * eps]);
    uint64_t buf_first = 0, buf_count = 0;
    uint32_t d = get32(h + 68);
    LoopWatch watch(d);
    while (fatsecs.size() < nfat) {
      if (d >= nsect) return STG_E_DOCFILECORRUPT;
      // A DIFAT sector met twice is a loop of the chain: refused as it is met, so that the
      // entries gathered are what the file holds, not what its header claims.
      if (!difsecs.empty() && watch.looped(d)) return STG_E_DOCFILECORRUPT;
      if (d < buf_first || d >= buf_first + buf_count) {
        buf_first = d;
        buf_count = std::min<uint64_t>({kRunSectors, nsect - d, need - difsecs.size()});
        s = dev_.read(sector_offset(d), buf.get(), buf_count * ss_);
        if (failed(s)) return s;
        // Room for the entries of the sectors just read: the list grows with what was read.
        fatsecs.reserve(std::min<uint64_t>(nfat, fatsecs.size() + buf_count * (eps - 1)));
        if constexpr (std::endian::native != std::endian::little) {
          uint8_t* raw = reinterpret_cast<uint8_t*>(buf.get());
          for (uint64_t i = 0; i < buf_count * eps; ++i) buf[i] = get32(raw + 4 * i);
        }
      }
      difsecs.push_back(d);
      const uint32_t* p = buf.get() + (d - buf_first) * eps;
      const size_t k = std::min<size_t>(eps - 1, nfat - fatsecs.size());
      if (!all_below(p, k, nsect)) return STG_E_DOCFILECORRUPT;
      fatsecs.insert(fatsecs.end(), p, p + k);
      d = p[eps - 1];
    }
    // The watch can miss a loop that closes just before the last sector needed.
    if (has_duplicate(difsecs)) return STG_E_DOCFILECORRUPT;
  }
  // A FAT sector named twice is refused before the FAT is made: a few bytes of DIFAT naming
  // one sector over and over would otherwise claim a sector's worth of table each.
  if (has_duplicate(fatsecs)) return STG_E_DOCFILECORRUPT;
  // The FAT's and the DIFAT's sectors as runs of sectors that follow each other.
  std::vector<Span> fatruns, difruns;
  add_runs(fatsecs, fatruns);
  add_runs(difsecs, difruns);
  if (writable_) {
    // The allocator and the commit work on the whole FAT.
    std::vector<uint8_t> raw(uint64_t(nfat) * ss_);
    s = read_sectors(fatsecs, raw.data());
    if (failed(s)) return s;
    fat_.resize(uint64_t(nfat) * eps);
    for (size_t i = 0; i < fat_.size(); ++i) fat_[i] = get32(raw.data() + 4 * i);
  } else {
    lazy_ = true;
    fatsecs_ = std::move(fatsecs);
    lsize_ = uint64_t(nfat) * eps;
    lfat_.reset(new (std::nothrow) uint32_t[lsize_]);
    if (lfat_ == nullptr) return STG_E_INSUFFICIENTMEMORY;
    lloaded_.assign(nfat, 0);
  }

  if (lazy_) {
    // What the open reads of the FAT at once: the entries of the FAT and DIFAT sectors, which
    // check_structure looks at, and the directory's first.
    std::vector<Span> runs = fatruns;
    runs.insert(runs.end(), difruns.begin(), difruns.end());
    const uint32_t dir0 = get32(h + 48);
    if (dir0 < lsize_) runs.emplace_back(dir0, uint64_t(dir0) + 1);
    fat_preload(std::move(runs));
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

  s = check_structure(fatruns, difruns, dirsecs, minisecs);
  if (failed(s)) return s;
  if (writable_) {
    s = check_chain_ends();
    if (failed(s)) return s;
  }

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
// the FAT entries of the FAT and DIFAT sectors, and a sort of the structure's runs of sectors.
Status Doc::check_structure(const std::vector<Span>& fatruns, const std::vector<Span>& difruns,
                            const std::vector<uint32_t>& dirsecs,
                            const std::vector<uint32_t>& minisecs) {
  auto mark = [&](uint32_t sec, uint32_t as) -> Status {
    uint32_t v = FREESECT;
    if (sec < fat_size()) {
      Status st = fat_get(sec, &v);
      if (failed(st)) return st;
    }
    if (v == FREESECT) {
      v = as;
      Status st = fat_put(sec, v);
      if (failed(st)) return st;
    }
    // Some writers are loose about which of the two markings a DIFAT sector gets.
    return v == FATSECT || v == DIFSECT ? S_OK : STG_E_DOCFILECORRUPT;
  };
  // The FAT sectors of a large file are many, and mostly follow each other: a run of them has
  // its pages read in one go and, in a sound file, every entry marked already, which one sweep
  // of the table settles. Any other run is marked sector by sector, which also meets a page
  // that does not read where it always did.
  const uint32_t pshift = shift_ - 2;
  auto swept = [&](uint32_t a, uint32_t b) {  // the run of sectors [a, b)
    const uint32_t* table;
    if (!lazy_) {
      if (b > fat_.size()) return false;
      table = fat_.data();
    } else {
      const uint64_t last = uint64_t(b - 1) >> pshift;
      if (last >= fatsecs_.size()) return false;
      for (uint64_t page = a >> pshift; page <= last; ++page) {
        if (!lloaded_[page] && failed(fat_load_pages(page, last - page + 1))) return false;
      }
      table = lfat_.get();
    }
    uint32_t other = 0;
    for (size_t k = a; k < b; ++k) other |= (table[k] != FATSECT) & (table[k] != DIFSECT);
    return other == 0;
  };
  for (const std::vector<Span>* v : {&fatruns, &difruns}) {
    for (const auto& [a, b] : *v) {
      if (swept(uint32_t(a), uint32_t(b))) continue;
      for (uint64_t k = a; k < b; ++k) {
        Status st = mark(uint32_t(k), v == &fatruns ? FATSECT : DIFSECT);
        if (failed(st)) return st;
      }
    }
  }
  // The mini stream's last sector ends its chain, whatever the FAT holds there.
  if (!container_.secs.empty()) {
    uint32_t v;
    Status st = fat_get(container_.secs.back(), &v);
    if (failed(st)) return st;
    if (v == FREESECT) fat_put(container_.secs.back(), ENDOFCHAIN);
  }
  structure_ = fatruns;
  structure_.insert(structure_.end(), difruns.begin(), difruns.end());
  add_runs(dirsecs, structure_);
  add_runs(minisecs, structure_);
  add_runs(container_.secs, structure_);
  return settle(structure_) ? S_OK : STG_E_DOCFILECORRUPT;
}

// A stream's chain whose sectors the FAT (or mini FAT) marks free would have them handed out
// again by the allocator while the stream still holds them, and a write to another stream
// would then overwrite it. A writable document refuses such a file at its open: every
// stream's chain is walked through the table in memory, each sector at most once over all
// streams, so the cost stays that of the table. The walk goes on past the end of the file
// (of the mini stream) as far as the table reaches: the allocator hands out the sectors there
// that the table marks free too, and once it has, a chain that ran out of the file reads as
// whole, and destroying its stream would free the new owner's sectors. Other damage of a
// chain is left to the open of its stream.
Status Doc::check_chain_ends() {
  std::vector<bool> walked(fat_.size(), false), mini_walked(minifat_.size(), false);
  auto walk = [](const std::vector<uint32_t>& table, std::vector<bool>& seen, uint32_t s,
                 uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      if (s >= table.size() || seen[s]) return S_OK;
      seen[s] = true;
      s = table[s];
      if (s == FREESECT) return STG_E_DOCFILECORRUPT;
    }
    return S_OK;
  };
  std::vector<const Node*> pending{root_};
  while (!pending.empty()) {
    const Node* n = pending.back();
    pending.pop_back();
    for (const Node* k : n->kids) {
      if (k->is_storage()) {
        pending.push_back(k);
        continue;
      }
      if (k->size == 0) continue;
      const Status s =
          k->size < kCutoff
              ? walk(minifat_, mini_walked, k->start, ceil_div(k->size, kMiniSize))
              : walk(fat_, walked, k->start, ceil_div(k->size, ss_));
      if (failed(s)) return s;
    }
  }
  return S_OK;
}

// The first sector of [first, end) that belongs to the structure; end when none does.
uint64_t Doc::in_structure(uint64_t first, uint64_t end) const {
  auto it = std::partition_point(structure_.begin(), structure_.end(),
                                 [first](const Span& r) { return r.second <= first; });
  return it != structure_.end() && it->first < end ? std::max(it->first, first) : end;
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

Status Doc::runs_read(Chain& c, uint64_t pos, uint8_t* buf, uint64_t n) {
  Status st = walk_on(c, ceil_div(pos + n, ss_));
  if (failed(st)) return st;
  const std::vector<Chain::Run>& runs = c.runs;
  while (n > 0) {
    const uint64_t i = pos >> shift_;
    auto it = std::upper_bound(runs.begin(), runs.end(), i,
                               [](uint64_t v, const Chain::Run& r) { return v < r.at; });
    if (it == runs.begin()) return STG_E_DOCFILECORRUPT;
    const Chain::Run& r = *--it;
    if (i >= uint64_t(r.at) + r.count) return STG_E_DOCFILECORRUPT;
    const uint64_t end = (uint64_t(r.at) + r.count) << shift_;
    const uint64_t k = std::min(end - pos, n);
    Status s = dev_.read(sector_offset(uint32_t(r.first + (i - r.at))) + (pos & (ss_ - 1)), buf,
                         k, true);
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

Status Doc::chain_read(Chain& c, uint64_t pos, uint8_t* buf, uint64_t n) {
  if (c.mini) return mini_read(c.secs, pos, buf, n);
  if (c.in_runs) return runs_read(c, pos, buf, n);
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
  c = Chain{};
  c.mini = n->size < kCutoff;
  if (n->size == 0) return S_OK;
  if (c.mini) return walk_mini(n->start, ceil_div(n->size, kMiniSize), c.secs);
  if (!writable_) {
    // The open walks the chain's first sectors, all of them but for a large stream, and reads
    // walk on as they reach further: damage in the walked part refuses the open, damage past
    // it the read that reaches it.
    constexpr uint64_t kWalkAtOpen = 4096;
    c.in_runs = true;
    c.total = ceil_div(n->size, ss_);
    if (c.total > limit_) return STG_E_DOCFILECORRUPT;  // more sectors than the file has
    c.next = n->start;
    return walk_on(c, std::min(c.total, kWalkAtOpen));
  }
  Status s = walk_regular(n->start, ceil_div(n->size, ss_), c.secs);
  if (failed(s)) return s;
  // Checked as each stream is first opened, so the open never walks every chain of the file;
  // a run of sectors that follow each other costs one search.
  for (size_t i = 0; i < c.secs.size();) {
    size_t j = i + 1;
    while (j < c.secs.size() && c.secs[j] == c.secs[j - 1] + 1) ++j;
    if (in_structure(c.secs[i], uint64_t(c.secs[j - 1]) + 1) <= c.secs[j - 1]) {
      c.secs.clear();
      return STG_E_DOCFILECORRUPT;
    }
    i = j;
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
  structure_.clear();
  add_runs(meta_, structure_);
  add_runs(container_.secs, structure_);
  settle(structure_);
  limit_ = used;
  hint_ = 0;
  dirty_ = false;
  return S_OK;
}

}  // namespace cfb::detail
