// Opens the input as a compound file over a memory byte source, walks the tree (bounded),
// stats and reads every stream; then, on a copy opened read-write, writes, destroys,
// commits and reopens. A commit succeeds or fails with an error status; what it committed
// opens again and holds the stream written whole.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/cfb/cfb.h"

namespace {

using namespace cfb;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr uint32_t kInR = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kInW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// Returns the name of the first element met, for the destroy below.
std::u16string walk(Storage* root, bool writable) {
  std::u16string first;
  std::vector<Storage*> held{root};
  std::vector<Storage*> todo{root};
  int budget = 256;
  uint64_t read_budget = 16u << 20;
  std::vector<char> buf(4096);
  while (!todo.empty() && budget > 0) {
    Storage* st = todo.back();
    todo.pop_back();
    EnumStatStg* e = nullptr;
    if (st->enum_elements(&e) != S_OK) continue;
    StatStg items[16];
    uint32_t got = 0;
    Status r;
    do {
      r = e->next(16, items, &got);
      for (uint32_t i = 0; i < got && budget > 0; ++i, --budget) {
        if (first.empty()) first = items[i].name;
        if (items[i].type == STGTY_STREAM) {
          Stream* s = nullptr;
          if (st->open_stream(items[i].name, writable ? kInW : kInR, &s) != S_OK) continue;
          StatStg ss;
          s->stat(&ss, STATFLAG_DEFAULT);
          uint32_t n = 0;
          while (read_budget > 0 && s->read(buf.data(), uint32_t(buf.size()), &n) == S_OK && n > 0)
            read_budget -= std::min<uint64_t>(read_budget, n);
          uint64_t pos;
          if (s->seek(ss.size / 2, STREAM_SEEK_SET, &pos) == S_OK) s->read(buf.data(), 100, &n);
          if (writable) s->write("fuzz", 4, &n);
          s->release();
        } else {
          Storage* sub = nullptr;
          if (st->open_storage(items[i].name, writable ? kInW : kInR, &sub) == S_OK) {
            held.push_back(sub);
            todo.push_back(sub);
          }
        }
      }
    } while (r == S_OK && got > 0 && budget > 0);
    e->release();
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    if (*it != root) (*it)->release();
  return first;
}

bool same_name(const std::u16string& a, const std::u16string& b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  MemoryLockBytes* m = MemoryLockBytes::create(data, size);
  if (m == nullptr) return 0;
  Storage* root = nullptr;
  if (open_storage_on_lock_bytes(m, STGM_READ | STGM_SHARE_DENY_NONE, &root) == S_OK) {
    walk(root, false);
    root->release();
  }
  m->release();

  m = MemoryLockBytes::create(data, size);
  if (m == nullptr) return 0;
  if (open_storage_on_lock_bytes(m, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &root) == S_OK) {
    std::u16string first = walk(root, true);
    Stream* s = nullptr;
    bool written = false;
    if (root->create_stream(u"fuzz", kInW | STGM_CREATE, &s) == S_OK) {
      std::string bytes(5000, 'f');
      uint32_t n = 0;
      written = s->write(bytes.data(), uint32_t(bytes.size()), &n) == S_OK && n == bytes.size();
      s->release();
    }
    // The stream just written is not the one destroyed: names compare without case.
    if (!first.empty() && !same_name(first, u"fuzz")) root->destroy_element(first);
    const Status committed = root->commit(0);
    check(committed == S_OK || committed < 0);
    root->release();
    // What a commit wrote opens again, with the stream written in it whole.
    const Status reopened = open_storage_on_lock_bytes(m, STGM_READ | STGM_SHARE_DENY_NONE, &root);
    if (committed == S_OK) check(reopened == S_OK);
    if (reopened == S_OK) {
      if (committed == S_OK && written) {
        check(root->open_stream(u"fuzz", kInR, &s) == S_OK);
        StatStg ss;
        check(s->stat(&ss, STATFLAG_NONAME) == S_OK && ss.size == 5000);
        s->release();
      }
      walk(root, false);
      root->release();
    }
  }
  m->release();
  return 0;
}
