#ifndef KELP_UNDO_UNDO_TEST_SUPPORT_H
#define KELP_UNDO_UNDO_TEST_SUPPORT_H

// The undo tests' fixture: the storage manager and the undo module started at a checking level,
// the error routine's messages and the system log captured, and records whose functions and
// removers write what they do into one trace.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/undo/undo.h"
#include "kelp/undo/undo_model.h"
#include "kelp/undo/undo_private.h"

namespace undotest {

inline std::vector<std::string>& messages() {
  static std::vector<std::string> list;
  return list;
}

inline void record_message(char* message) { messages().push_back(message); }

// What functions and removers did, in order: "F<n>" for a function, "R<n>" for a remover, the
// number being the record's data.
inline std::vector<std::string>& trace() {
  static std::vector<std::string> list;
  return list;
}

inline std::string joined() {
  std::string s;
  for (const std::string& t : trace()) s += (s.empty() ? "" : " ") + t;
  return s;
}

// Data of a traced record: its number, and what its function does besides tracing.
struct Tag {
  Tag(int number = 0) : n(number) {}  // NOLINT: tags are written as {n}
  int n;
  std::function<void()> action;     // run by the function before it returns
  std::function<void()> on_remove;  // run by the remover
  void* result = nullptr;           // what a checker or database handler returns
};

inline void traced_void(void* data) {
  auto* t = static_cast<Tag*>(data);
  trace().push_back("F" + std::to_string(t->n));
  if (t->action) t->action();
}

inline void* traced_value(void* data) {
  auto* t = static_cast<Tag*>(data);
  trace().push_back("F" + std::to_string(t->n));
  if (t->action) t->action();
  return t->result;
}

inline void traced_remover(void* data) {
  auto* t = static_cast<Tag*>(data);
  trace().push_back("R" + std::to_string(t->n));
  if (t->on_remove) t->on_remove();
}

// Registers a traced record of a kind with the current context.
inline void register_kind(UNDO_record_kind_t kind, Tag* tag) {
  switch (kind) {
    case UNDO_record_handler:
      UNDO_set_handler(tag, traced_void, traced_remover);
      break;
    case UNDO_record_db_handler:
      UNDO_set_db_handler(tag, traced_value, traced_remover);
      break;
    case UNDO_record_db_abort_handler:
      UNDO_set_db_abort_handler(tag, traced_value, traced_remover);
      break;
    case UNDO_record_delayed_call:
      UNDO_set_delayed_call(tag, traced_void, traced_remover);
      break;
    case UNDO_record_checker:
      UNDO_set_checker(tag, traced_value, traced_remover);
      break;
    case UNDO_record_absolute_handler:
      UNDO_set_absolute_handler(tag, traced_void, traced_remover);
      break;
    case UNDO_record_absolute_checker:
      UNDO_set_absolute_checker(tag, traced_value, traced_remover);
      break;
  }
}

// Runs the database handlers when asked, as a host's routine would.
inline bool run_database(bool (*run)(void)) { return run(); }

// Live blocks of the UNDO area.
inline int undo_area_blocks() { return undomodel::count_undo_area_blocks(); }

// Records of a slot (newest first), by their data's numbers.
inline std::vector<int> record_numbers(const UNDO_markpoint_s* slot) {
  std::vector<int> numbers;
  for (const UNDO_record_s* r = slot->records; r != nullptr; r = r->next)
    numbers.push_back(static_cast<Tag*>(r->data)->n);
  return numbers;
}

inline int record_count(const UNDO_markpoint_s* slot) {
  int n = 0;
  for (const UNDO_record_s* r = slot->records; r != nullptr; r = r->next) ++n;
  return n;
}

class UndoTest : public ::testing::Test {
 protected:
  // Tests at another level override this.
  virtual int checking_level() const { return 0; }

  void SetUp() override {
    // The machine module's first start sets the level to 0; the storage manager's start then
    // reads it for its check options.
    MACH_init_module();
    MACH__checking_level = checking_level();
    messages().clear();
    trace().clear();
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    SM_init_module();
    previous_log_ = ERROR__set_log_stream(log_);
    UNDO_init_module();
    UNDO_change_error_routine(record_message);
  }

  void TearDown() override {
    // Records left behind point at the test's own data, gone by now: they are dropped unrun.
    if (started_) {
      for (UNDO_context_s& c : UNDO__module.contexts) {
        if (c.latest != nullptr) {
          UNDO_markpoint_s* s = c.latest;
          do {
            UNDO__abandon_list(s->records);
            s->records = nullptr;
            s = s->older;
          } while (s != c.latest);
        }
        UNDO__abandon_list(c.pending_db_handlers);
        UNDO__abandon_list(c.db_abort_handlers);
        c.pending_db_handlers = c.db_abort_handlers = nullptr;
      }
      UNDO_exit_module();
    }
    SM_exit_module();
    ERROR__set_log_stream(previous_log_);
    std::fclose(log_);
  }

  // Everything written to the system log since the start.
  std::string log_text() {
    std::fflush(log_);
    std::string text;
    std::rewind(log_);
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, log_)) > 0) text.append(buffer, n);
    std::fseek(log_, 0, SEEK_END);
    return text;
  }

  UNDO_context_s* context() { return UNDO__module.current_context; }

  std::FILE* log_ = nullptr;
  std::FILE* previous_log_ = nullptr;
  bool started_ = true;
};

class UndoTestLevel1 : public UndoTest {
 protected:
  int checking_level() const override { return 1; }
};

// Catches what a call raises: the code, or 0 when nothing was raised.
template <typename F>
int raised_code(F&& f) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_catch_all);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_catch_all);
    return code;
  }
  return 0;
}

}  // namespace undotest

#endif
