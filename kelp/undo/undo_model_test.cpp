// Random sequences of markpoints, saved writes, forgetting, roll backs and limit changes
// against the model. The seed comes from UNDO_MODEL_SEED when set, else from the clock, and is
// printed on failure.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/undo/undo.h"
#include "kelp/undo/undo_model.h"

namespace {

uint64_t seed_to_use(uint64_t salt) {
  if (const char* s = std::getenv("UNDO_MODEL_SEED")) return std::strtoull(s, nullptr, 0);
  return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ salt;
}

undomodel::Model::Counts run_model(int level, bool two_contexts, int steps, uint64_t seed) {
  undomodel::Model::Counts counts;
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (rerun with UNDO_MODEL_SEED=" + std::to_string(seed) + ")");
  MACH_init_module();
  MACH__checking_level = level;
  SM_init_module();
  // The roll backs to dead markpoints are logged; the log is not what is tested here.
  std::FILE* log = std::tmpfile();
  std::FILE* previous_log = ERROR__set_log_stream(log);
  UNDO_init_module();
  {
    undomodel::Model model(2048, two_contexts);
    std::mt19937_64 random(seed);
    std::string failure;
    for (int i = 0; i < steps && failure.empty(); ++i) {
      // Limit changes stay rare: op 15 is one in sixteen, and only a quarter of those.
      const unsigned op = unsigned(random());
      failure = model.step(op & 0x1f, unsigned(random()), unsigned(random()), unsigned(random()));
    }
    if (failure.empty()) failure = model.finish();
    EXPECT_EQ(failure, "");
    const undomodel::Model::Counts& n = model.counts();
    std::printf(
        "sets %d, reuses %d, saves %d, forgets %d, merges %d, roll backs %d, kept %d, "
        "flushed by limit %d\n",
        n.sets, n.reuses, n.saves, n.forgets, n.merges, n.roll_backs, n.kept_roll_backs,
        n.limit_flushes);
    counts = n;
  }
  UNDO_exit_module();
  SM_exit_module();
  ERROR__set_log_stream(previous_log);
  if (log != nullptr) std::fclose(log);
  return counts;
}

TEST(UndoModel, OneContextAtLevel0) { run_model(0, false, 20000, seed_to_use(1)); }

TEST(UndoModel, OneContextAtLevel1) { run_model(1, false, 10000, seed_to_use(2)); }

TEST(UndoModel, TwoContextsAtLevel0) { run_model(0, true, 20000, seed_to_use(3)); }

TEST(UndoModel, TwoContextsAtLevel1) { run_model(1, true, 10000, seed_to_use(4)); }

// Fixed seeds, so that a run without the clock is repeatable too, and long enough that every
// kind of event happens: a run that never reached one would prove little about it.
TEST(UndoModel, FixedSeedsReachEveryEvent) {
  undomodel::Model::Counts total;
  for (uint64_t seed : {1ull, 42ull, 20260101ull}) {
    for (int level : {0, 1}) {
      const undomodel::Model::Counts n = run_model(level, seed != 42, 4000, seed);
      total.sets += n.sets;
      total.reuses += n.reuses;
      total.saves += n.saves;
      total.forgets += n.forgets;
      total.merges += n.merges;
      total.roll_backs += n.roll_backs;
      total.kept_roll_backs += n.kept_roll_backs;
      total.limit_flushes += n.limit_flushes;
    }
  }
  for (int count : {total.sets, total.reuses, total.saves, total.forgets, total.merges,
                    total.roll_backs, total.kept_roll_backs, total.limit_flushes})
    EXPECT_GT(count, 0);
}

}  // namespace
