#ifndef KELP_UNDO_UNDO_MODEL_H
#define KELP_UNDO_UNDO_MODEL_H

// A model of markpoints over arenas of saved bytes, for the model test and the operation-script
// fuzz target. The model keeps, for every live markpoint, the arena as it was when the
// markpoint was set; after each roll back the real arena must equal it byte for byte, and the
// module's answers must agree with the model's ring (live ids, slot count, latest).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace undomodel {

// Live blocks of the UNDO area, counted by the storage manager's own walk.
int count_undo_area_blocks();

class Model {
 public:
  // The storage manager and the undo module must be started. With two contexts, a second one
  // is created and gets its own arena; operations say which context they work in.
  Model(size_t arena_size, bool two_contexts);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // One operation: op picks what (set, write, forget, roll back, roll back to after, limit),
  // the other values pick its arguments. Returns "" or the first disagreement.
  std::string step(unsigned op, unsigned a, unsigned b, unsigned c);
  // Rolls back or forgets every markpoint left and checks that nothing leaked. "" or what
  // went wrong.
  std::string finish();

  int steps_done() const { return steps_; }

  // How often each kind of event happened, so that a run can show it tried them all.
  struct Counts {
    int sets = 0;
    int reuses = 0;  // a live markpoint reused at the limit
    int saves = 0;
    int forgets = 0;
    int merges = 0;  // forgets with an older live markpoint
    int roll_backs = 0;
    int kept_roll_backs = 0;
    int limit_flushes = 0;  // live markpoints flushed by a lower limit
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Mark {
    int id;
    std::vector<unsigned char> snapshot;
  };
  struct Range {
    size_t offset;
    size_t length;
  };
  struct Context {
    int number = 0;
    unsigned char* arena = nullptr;
    std::vector<Mark> live;  // oldest first
    int slot_count = 0;
    int limit = 10;
    int last_id = 0;
    std::vector<Range> ranges;  // written before, for repeated and overlapping saves
  };

  std::string check(Context& k, const char* what);
  std::string set_markpoint(Context& k);
  std::string write(Context& k, unsigned a, unsigned b, unsigned c);
  std::string forget(Context& k, unsigned a);
  std::string roll_back(Context& k, unsigned a, bool keep);
  std::string set_limit(Context& k, unsigned a);
  // Snapshots reuse the buffers of markpoints gone: a new buffer for every markpoint cost the
  // sanitizer's allocator a fresh fill (and fresh pages) each time.
  std::vector<unsigned char> snapshot(const Context& k);
  bool arena_is(const Context& k, const std::vector<unsigned char>& bytes) const;
  // The model's markpoints first to last (exclusive) of k are gone.
  void drop(Context& k, size_t first, size_t last);
  void enter(const Context& k);
  void leave(const Context& k);

  size_t size_;
  std::vector<Context> contexts_;
  std::vector<std::vector<unsigned char>> spare_;
  int steps_ = 0;
  Counts counts_;
};

// Runs an operation script (four bytes an operation) over a fresh start of the undo module. The
// storage manager is started for the run unless the caller holds it started; then its checks
// must be those of the checking level given. Roll backs to dead markpoints and reuses at the
// limit are logged to the error log the caller chose.
std::string run_script(const uint8_t* data, size_t size, int checking_level);

}  // namespace undomodel

#endif
