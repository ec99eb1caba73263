/*
 * Runs a byte script against the real undo module and a small model of it, and returns a text at
 * the first disagreement. run_script starts the modules and builds a Model; each step enters one
 * context, performs an operation on the module and applies the expected effect to the model's live
 * markpoints and slot count. check compares the module's answers with both, and a roll back also
 * compares the arena with the markpoint's snapshot. finish winds down what is left and compares
 * the blocks in the UNDO area with the slots counted. Misuse messages gather in one file-wide list
 * that the Model constructor empties.
 */
#include "kelp/undo/undo_model.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"
#include "kelp/undo/undo_private.h"

namespace undomodel {

namespace {

std::vector<std::string> reported;

// The module reports misuse only through this routine, so the message is kept until check or
// finish turns it into a failure.
void report(char* message) { reported.push_back(message); }

std::string describe(const char* what, int step, const std::string& detail) {
  return std::string(what) + " (step " + std::to_string(step) + "): " + detail;
}

}  // namespace

// Gives -1 when the walk cannot start, which can never equal a slot count and so fails the
// comparison in finish.
int count_undo_area_blocks() {
  SM__walk_s walk;
  if (SM__walk_start(&walk, UNDO__ask_area(), SM_type_all, SM_state_allocated) != 0) return -1;
  int n = 0;
  while (SM__walk_next(&walk) != nullptr) ++n;
  return n;
}

Model::Model(size_t arena_size, bool two_contexts) : size_(arena_size) {
  reported.clear();
  UNDO_change_error_routine(report);
  contexts_.resize(two_contexts ? 2 : 1);
  for (size_t i = 0; i < contexts_.size(); ++i) {
    Context& k = contexts_[i];
    k.number = i == 0 ? 0 : UNDO_create_context();
    k.arena = static_cast<unsigned char*>(SM_alloc_persistent(size_));
    // The fill depends on the context, so the arenas start out different: byte 0 is 0 in the first
    // and 1 in the second.
    for (size_t j = 0; j < size_; ++j) k.arena[j] = static_cast<unsigned char>(j * 7 + i);
  }
}

Model::~Model() {
  for (Context& k : contexts_) SM_free(k.arena);
}

std::vector<unsigned char> Model::snapshot(const Context& k) {
  std::vector<unsigned char> bytes;
  if (!spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  // assign keeps the capacity of the recycled buffer, so no allocation is needed when it is large
  // enough.
  bytes.assign(k.arena, k.arena + size_);
  return bytes;
}

bool Model::arena_is(const Context& k, const std::vector<unsigned char>& bytes) const {
  return bytes.size() == size_ && std::equal(bytes.begin(), bytes.end(), k.arena);
}

// Leaves slot_count alone, because the callers differ: a forgotten markpoint takes its slot with
// it, while a rolled back one leaves a free slot.
void Model::drop(Context& k, size_t first, size_t last) {
  for (size_t i = first; i < last; ++i) spare_.push_back(std::move(k.live[i].snapshot));
  k.live.erase(k.live.begin() + long(first), k.live.begin() + long(last));
}

// Context 0 is worked in without a push; any other must be paired with leave, or the context stack
// grows with every step.
void Model::enter(const Context& k) {
  if (k.number != 0) UNDO_push_context(k.number);
}

void Model::leave(const Context& k) {
  if (k.number != 0) UNDO_pop_context();
}

std::string Model::check(Context& k, const char* what) {
  if (!reported.empty()) return describe(what, steps_, "reported \"" + reported.front() + "\"");
  const int latest = UNDO_ask_latest_markpoint();
  const int expected = k.live.empty() ? -1 : k.live.back().id;
  if (latest != expected)
    return describe(what, steps_,
                    "latest " + std::to_string(latest) + ", model " + std::to_string(expected));
  for (const Mark& mark : k.live) {
    if (!UNDO_ask_markpoint_exists(mark.id))
      return describe(what, steps_, "markpoint " + std::to_string(mark.id) + " missing");
  }
  // Live ids rise from the oldest to the latest, so one pass over them serves every id.
  auto next_live = k.live.begin();
  // Every id ever handed out in this context is probed, so a dead markpoint that still answers is
  // found as well as a missing live one.
  for (int id = 1; id <= k.last_id; ++id) {
    if (next_live != k.live.end() && next_live->id == id) {
      ++next_live;
      continue;
    }
    if (UNDO_ask_markpoint_exists(id))
      return describe(what, steps_, "markpoint " + std::to_string(id) + " should be gone");
  }
  if (UNDO_ask_markpoint_count() != k.slot_count)
    return describe(what, steps_,
                    "slot count " + std::to_string(UNDO_ask_markpoint_count()) + ", model " +
                        std::to_string(k.slot_count));
  if (UNDO_ask_markpoint_limit() != k.limit) return describe(what, steps_, "limit differs");
  if (UNDO_is_backing()) return describe(what, steps_, "still backing");
  if (const int v = SM_validate_all(); v != 0)
    return describe(what, steps_, "SM_validate_all gives " + std::to_string(v));
  return "";
}

// A free slot is one whose markpoint was rolled back. With limit 10, 10 slots and 7 live, a free
// slot is taken and nothing else changes; with 10 live, the oldest is dropped and the count stays
// 10. Under the limit, a slot is added only when none is free.
std::string Model::set_markpoint(Context& k) {
  const int id = UNDO_set_markpoint();
  if (k.limit == 0) {
    if (id != 0) return describe("set", steps_, "limit 0 gave " + std::to_string(id));
    return check(k, "set");
  }
  const int free_slots = k.slot_count - int(k.live.size());
  if (k.slot_count < k.limit) {
    if (free_slots == 0) ++k.slot_count;
  } else if (free_slots == 0) {
    drop(k, 0, 1);  // the oldest markpoint is reused
    ++counts_.reuses;
  }
  ++counts_.sets;
  if (id != k.last_id + 1)
    return describe("set", steps_,
                    "id " + std::to_string(id) + ", expected " + std::to_string(k.last_id + 1));
  k.last_id = id;
  k.live.push_back({id, snapshot(k)});
  return check(k, "set");
}

// Picks a range, saves it, then overwrites it. Offsets stay below size_ and lengths are at least
// 1, so no modulus is zero and no range passes the arena's end. It does not call check; a reported
// misuse surfaces at the next one.
std::string Model::write(Context& k, unsigned a, unsigned b, unsigned c) {
  Range r{};
  const size_t max_length = std::min<size_t>(64, size_);
  if (!k.ranges.empty() && a % 4 != 3) {
    const Range& old = k.ranges[b % k.ranges.size()];
    switch (a % 4) {
      case 0:  // the same address and length again
        r = old;
        break;
      case 1:  // the same address with another length
        r.offset = old.offset;
        r.length = 1 + c % std::min(max_length, size_ - old.offset);
        break;
      default: {  // overlapping
        const size_t shift = c % 16;
        // With an old range of offset 100 and length 8 in a 256-byte arena, c = 53 gives shift 5
        // with bit 16 set, so offset 105 and length 1 + 1 % 64 = 2.
        r.offset = (c & 16) != 0 ? old.offset + std::min(shift, old.length - 1)
                                 : old.offset - std::min(shift, old.offset);
        r.length = 1 + (c >> 5) % std::min(max_length, size_ - r.offset);
        break;
      }
    }
  } else {
    r.offset = b % size_;
    r.length = 1 + c % std::min(max_length, size_ - r.offset);
  }
  if (k.ranges.size() < 32)
    k.ranges.push_back(r);
  else
    k.ranges[c % k.ranges.size()] = r;
  // The save must come before the loop below, since it copies the bytes that a roll back will
  // restore.
  UNDO_save_bytes(k.arena + r.offset, int(r.length));
  ++counts_.saves;
  for (size_t i = 0; i < r.length; ++i)
    k.arena[r.offset + i] = static_cast<unsigned char>(a + b + c + i * 31 + unsigned(steps_));
  return "";
}

std::string Model::forget(Context& k, unsigned a) {
  if (k.live.empty()) {
    // This id has not been handed out yet, so the module must refuse it.
    const int rc = UNDO_forget_markpoint(k.last_id + 1);
    if (rc != UNDO_code_bad_markpoint) return describe("forget", steps_, "no 420001");
    return "";
  }
  const size_t i = a % k.live.size();
  const int id = k.live[i].id;
  const int rc = UNDO_forget_markpoint(id);
  if (rc != 0) return describe("forget", steps_, "returned " + std::to_string(rc));
  drop(k, i, i + 1);
  --k.slot_count;
  ++counts_.forgets;
  // With an older markpoint present, the records pass on to it; a later roll back to that one
  // shows whether they survived.
  if (i > 0) ++counts_.merges;
  return check(k, "forget");
}

// With live ids 3, 5 and 8 and a = 4, index 1 selects id 5: a plain roll back drops 5 and 8, while
// keep drops only 8. slot_count is unchanged, so the dropped ones become free slots.
std::string Model::roll_back(Context& k, unsigned a, bool keep) {
  const char* what = keep ? "to after" : "to";
  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  if (k.live.empty()) {
    const int rc = keep ? UNDO_to_after_markpoint(k.last_id, &function, &reason)
                        : UNDO_to_markpoint(k.last_id, &function, &reason);
    if (k.last_id > 0 && rc != UNDO_code_bad_markpoint)
      return describe(what, steps_, "a dead markpoint gave " + std::to_string(rc));
    return "";
  }
  const size_t i = a % k.live.size();
  const int id = k.live[i].id;
  const int rc = keep ? UNDO_to_after_markpoint(id, &function, &reason)
                      : UNDO_to_markpoint(id, &function, &reason);
  if (rc != 0 || function != nullptr || reason != nullptr)
    return describe(what, steps_, "returned " + std::to_string(rc));
  // Must precede drop, which moves the snapshot out of the list.
  if (!arena_is(k, k.live[i].snapshot))
    return describe(what, steps_, "arena differs from markpoint " + std::to_string(id));
  drop(k, i + (keep ? 1 : 0), k.live.size());
  ++(keep ? counts_.kept_roll_backs : counts_.roll_backs);
  return check(k, what);
}

// Limits run from 0 to 12. With 10 slots, 7 live and a new limit of 5, the excess is 5; 3 free
// slots cover part of it and the 2 oldest markpoints go. Raising the limit leaves the slots as
// they are.
std::string Model::set_limit(Context& k, unsigned a) {
  const int limit = int(a % 13);
  const int previous = UNDO_set_markpoint_limit(limit);
  if (previous != k.limit) return describe("limit", steps_, "previous limit differs");
  if (limit < k.slot_count) {
    // Free slots go first, then the oldest markpoints.
    int excess = k.slot_count - limit;
    const int free_slots = k.slot_count - int(k.live.size());
    excess -= std::min(excess, free_slots);
    drop(k, 0, size_t(excess));
    counts_.limit_flushes += excess;
    k.slot_count = limit;
  }
  k.limit = limit;
  return check(k, "limit");
}

std::string Model::step(unsigned op, unsigned a, unsigned b, unsigned c) {
  ++steps_;
  // The low four bits of op choose the operation and the bits above them the context: 0x1B is a
  // roll back in the second context when there are two.
  Context& k = contexts_[(op >> 4) % contexts_.size()];
  enter(k);
  std::string result;
  switch (op % 16) {
    case 0:
    case 1:
    case 2:
      result = set_markpoint(k);
      break;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      result = write(k, a, b, c);
      break;
    case 9:
    case 10:
      result = forget(k, a);
      break;
    case 11:
    case 12:
      result = roll_back(k, a, false);
      break;
    case 13:
    case 14:
      result = roll_back(k, a, true);
      break;
    default:
      // Rare: a limit change every few dozen steps.
      result = b % 4 == 0 ? set_limit(k, a) : set_markpoint(k);
      break;
  }
  leave(k);
  return result;
}

std::string Model::finish() {
  int slots = 0;
  for (Context& k : contexts_) {
    enter(k);
    std::string result;
    if (!k.live.empty()) {
      // Forget every other one, then roll back to the oldest left.
      for (size_t i = k.live.size(); i-- > 1;) {
        // Going downwards keeps the indexes still to visit valid after each erase. Of five
        // markpoints, 3 and then 1 are forgotten, leaving 0, 2 and 4, so the roll back to index 0
        // runs through merged records.
        if (i % 2 == 0) continue;
        if (UNDO_forget_markpoint(k.live[i].id) != 0) result = describe("finish", steps_, "forget");
        drop(k, i, i + 1);
        --k.slot_count;
      }
      if (result.empty()) result = roll_back(k, 0, false);
    }
    if (result.empty() && UNDO_ask_latest_markpoint() != -1)
      result = describe("finish", steps_, "a markpoint is left");
    slots += k.slot_count;
    leave(k);
    if (!result.empty()) return result;
  }
  if (!reported.empty()) return describe("finish", steps_, "reported \"" + reported.front() + "\"");
  // Counted after the loop because the area holds the slots of all contexts together.
  const int blocks = count_undo_area_blocks();
  if (blocks != slots)
    return describe(
        "finish", steps_,
        std::to_string(blocks) + " blocks in the UNDO area, " + std::to_string(slots) + " slots");
  return "";
}

std::string run_script(const uint8_t* data, size_t size, int checking_level) {
  MACH_init_module();
  const int saved_level = MACH__checking_level;
  MACH__checking_level = checking_level;
  SM_init_module();
  UNDO_init_module();
  std::string result;
  {
    // The first byte gives an arena of 256, 512, 768 or 1024 bytes (6 gives 768) and the low bit
    // of the second asks for two contexts. The inner block destroys the model, which frees its
    // arenas, before the modules are shut down.
    Model model(256 + (size > 0 ? data[0] % 4 * 256 : 0), size > 1 && (data[1] & 1) != 0);
    // One to three bytes left at the end are ignored; an empty script still goes through finish.
    for (size_t i = 2; i + 4 <= size && result.empty(); i += 4)
      result = model.step(data[i], data[i + 1], data[i + 2], data[i + 3]);
    if (result.empty()) result = model.finish();
  }
  UNDO_exit_module();
  SM_exit_module();
  MACH__checking_level = saved_level;
  return result;
}

}  // namespace undomodel
