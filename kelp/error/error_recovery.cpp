#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "kelp/error/error.h"

namespace {

using Kez::Error::Exception;

ERROR_handler_s* innermost = nullptr;

// A failure that returned to a point and has not ended yet. The points' records are the callers',
// so the failures are kept here, and only for points that are still set.
struct Waiting {
  ERROR_handler_s* point;
  std::unique_ptr<Exception> failure;
};
std::vector<Waiting> waiting;

bool is_set(const ERROR_handler_s* point) {
  for (const ERROR_handler_s* p = innermost; p != nullptr; p = p->outer)
    if (p == point) return true;
  return false;
}

std::unique_ptr<Exception> take_waiting(const ERROR_handler_s* point) {
  auto it = std::find_if(waiting.begin(), waiting.end(),
                         [&](const Waiting& w) { return w.point == point; });
  if (it == waiting.end()) return nullptr;
  std::unique_ptr<Exception> failure = std::move(it->failure);
  waiting.erase(it);
  return failure;
}

// Makes entry the innermost point again. Points set above it belong to frames that have ended,
// so their records are never read: only the failures kept for them are dropped.
void abandon_points_above(ERROR_handler_s* entry) {
  if (innermost == entry) return;
  innermost = entry;
  std::erase_if(waiting, [](const Waiting& w) { return !is_set(w.point); });
}

}  // namespace

extern "C" {

void ERROR_set_handler(ERROR_handler_s* point) {
  if (point == nullptr) ERROR_internal(ERROR_line, "No recovery point to set");
  // Setting a point twice would make the chain a loop.
  if (is_set(point)) ERROR_internal(ERROR_line, "Recovery point %p is already set", static_cast<void*>(point));
  point->outer = innermost;
  point->handler = ERROR__default_handler;
  point->code = 0;
  point->acknowledged = false;
  innermost = point;
}

void ERROR_cancel_handler(ERROR_handler_s* point) {
  if (point == nullptr || point != innermost)
    ERROR_internal(ERROR_line, "Recovery point %p is not the innermost one",
                   static_cast<void*>(point));
  take_waiting(point);
  innermost = point->outer;
  point->outer = nullptr;
}

bool ERROR_run_protected(ERROR_protected_fn_t work, void* data) {
  if (innermost == nullptr) ERROR_internal(ERROR_line, "No recovery point is set");
  if (work == nullptr) ERROR_internal(ERROR_line, "No work to protect");
  ERROR_handler_s* const entry = innermost;
  struct Restore {
    ERROR_handler_s* entry;
    ~Restore() { abandon_points_above(entry); }
  } restore{entry};
  try {
    work(data);
    return true;
  } catch (Exception& ex) {
    abandon_points_above(entry);
    ERROR_CATCH_START(ex, ERROR_recover_default);
    // Without room for the copy the code still returns to the point; only its end action is
    // lost, and an ordinary error then stays unacknowledged.
    std::unique_ptr<Exception> failure;
    try {
      waiting.reserve(waiting.size() + 1);
      failure.reset(ex.makeCopy());
    } catch (const std::bad_alloc&) {
    }
    take_waiting(entry);
    if (failure != nullptr) waiting.push_back({entry, std::move(failure)});
    const ERROR_handler_fn_t handler =
        entry->handler != nullptr ? entry->handler : ERROR__default_handler;
    handler(ex.askCode());
    return false;
  }
}

int ERROR_ask_failure_code(const ERROR_handler_s* point) {
  return point != nullptr ? point->code : 0;
}

void ERROR_acknowledge_handled(ERROR_handler_s* point) {
  std::unique_ptr<Exception> failure = take_waiting(point);
  if (failure == nullptr) return;
  point->acknowledged = true;
  if (failure->askType() == ERROR_exception_escape) failure->throwException();
  // Only an ordinary error can be acknowledged; the end action of the default kind ends any
  // error.
  if (dynamic_cast<Kez::Error::Standard*>(failure.get()) != nullptr && !failure->isAcknowledged())
    failure->acknowledge();
  failure->doDefaultEndAction(ERROR_recover_default);
}

void ERROR__default_handler(int code) {
  if (innermost == nullptr) return;
  innermost->code = code;
  innermost->acknowledged = false;
}

}  // extern "C"
