// The storage manager's entry points under every way the memory below them can fail: the block
// storage refusing the k-th system request (that one only, or it and every later one), an
// out-of-memory handler that returns, frees, allocates, raises, creates an area or deletes
// one, checking off, on, and on with check-on-free, a raising and a returning error handler,
// and a stop and start between the uses of what a module kept. After every run the manager
// validates clean, every area holds exactly the blocks the caller holds, no pool or area is
// orphaned, the handlers run again for the next failure, and the call either did its work or
// failed with its documented code and left nothing behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/rsrctrk/rsrctrk_private.h"
#include "kelp/rt_hash/rt_hash.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/sm/sm_test_support.h"
#include "kelp/sm/smarea.h"
#include "kelp/text/text.h"
#include "testkit/kelp_test.h"

namespace smsweep {

using Kez::Memory::CppMemory;
using Kez::Memory::SMArea;

constexpr int handler_code = 4711;

// ---- The system below: counts requests and refuses the k-th (and, if asked, every later) ----

struct Refusal {
  bool armed = false;
  int requests = 0;
  int refuse_at = 0;
  bool and_after = false;
  bool refused_any = false;
} refusal;

void* counting_alloc(size_t size, bool high) {
  if (refusal.armed) {
    ++refusal.requests;
    if (refusal.requests == refusal.refuse_at ||
        (refusal.and_after && refusal.requests > refusal.refuse_at)) {
      refusal.refused_any = true;
      return nullptr;
    }
  }
  return BSM__ask_default_os_table()->alloc(size, high);
}

const BSM__os_table_s& counting_table() {
  static BSM__os_table_s table = [] {
    BSM__os_table_s t = *BSM__ask_default_os_table();
    t.alloc = counting_alloc;
    return t;
  }();
  return table;
}

// ---- What the caller holds ----

enum class Behaviour { returns, frees, allocates, raises, creates_area, deletes_area };
const char* name_of(Behaviour b) {
  switch (b) {
    case Behaviour::returns:
      return "returns";
    case Behaviour::frees:
      return "frees";
    case Behaviour::allocates:
      return "allocates";
    case Behaviour::raises:
      return "raises";
    case Behaviour::creates_area:
      return "creates an area";
    case Behaviour::deletes_area:
      return "deletes an area";
  }
  return "?";
}
enum class Checking { off, on, on_free };
enum class Reports { raising, returning };

struct Held {
  void* p;
  int area;
};

struct World {
  Behaviour behaviour = Behaviour::returns;
  Reports kind = Reports::raising;
  std::vector<Held> blocks;
  std::set<int> areas;  // named areas the caller created and holds
  int spare_area = -1;  // a named area with one block alone in its chunk
  void* spare_block = nullptr;
  bool acted = false;  // the handler did its one deed
  int handler_runs = 0;
  std::vector<SMArea*> owners;
  std::map<int, uint64_t> base;  // live blocks of the system areas before the run
  bool system_tables = false;    // the call takes system tables: the system areas are not counted

  void hold(void* p) {
    if (p != nullptr) blocks.push_back({p, SM_ask_area(p)});
  }
  void drop(void* p) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it)
      if (it->p == p) {
        blocks.erase(it);
        return;
      }
  }
  void drop_area(int area) {
    std::erase_if(blocks, [area](const Held& h) { return h.area == area; });
    areas.erase(area);
  }
} world;

void sweep_handler(BSM_out_of_memory_info_t*) {
  ++world.handler_runs;
  if (world.acted) return;
  switch (world.behaviour) {
    case Behaviour::returns:
      return;
    case Behaviour::frees:
      world.acted = true;
      if (world.spare_block != nullptr) {
        SM_free_in_area(world.spare_area, world.spare_block);
        world.drop(world.spare_block);
        world.spare_block = nullptr;
      }
      return;
    case Behaviour::allocates: {
      world.acted = true;
      void* t = SM_alloc(64);
      world.hold(t);
      void* q = SM_alloc_persistent(2 << 20);
      world.hold(q);
      return;
    }
    case Behaviour::raises:
      world.acted = true;
      ERROR_raise(ERROR_line, handler_code, "The handler gives up");
    case Behaviour::creates_area: {
      world.acted = true;
      const int area = SM_create_area("handler's area", 65536);
      if (area < 0) return;
      world.areas.insert(area);
      world.hold(SM_alloc_in_area(area, 8));
      return;
    }
    case Behaviour::deletes_area:
      world.acted = true;
      if (world.spare_area >= 0) {
        SM_free_area(world.spare_area);
        world.drop_area(world.spare_area);
        world.spare_area = -1;
        world.spare_block = nullptr;
      }
      return;
  }
}

uint64_t live(int area) {
  const SM__area_s* a = SM__ask_area_record(area);
  return a == nullptr ? 0 : a->allocs - a->frees;
}
uint64_t held_in(int area) {
  uint64_t n = 0;
  for (const Held& h : world.blocks) n += h.area == area ? 1 : 0;
  return n;
}

// ---- The entry points ----

// One entry point: what it needs before the failures are armed, the call, and the codes it may
// fail with. The call holds what it gets in the world; it returns false when it gave the caller
// nothing because of a failure it reported.
struct Op {
  const char* name;
  std::function<void()> prepare;
  std::function<bool()> call;
  std::set<int> codes;
  bool restart = false;  // the storage manager stops and starts between prepare and call
  // What is tried while the storage manager is stopped, and the code it raises.
  std::function<void()> while_stopped = nullptr;
  int stopped_code = 0;
  // The call takes system tables (decoder ranges) of its module's own in the system areas.
  bool system_tables = false;
  // After a failure, the same call with the memory there must work: the failure left nothing
  // half made that the next use trips over.
  bool retry = false;
};

// Holds p; whether there was one to hold.
bool held(void* p) {
  world.hold(p);
  return p != nullptr;
}

// The caller's block old became q; a null q leaves it holding old.
bool replaced(void* old, void* q) {
  if (q == nullptr) return false;
  world.drop(old);
  world.hold(q);
  return true;
}

int named(const char* name, size_t size) {
  const int area = SM_create_area(name, size);
  world.areas.insert(area);
  return area;
}

// Values handed from an entry point's preparation to its call.
int op_area = -1;
void* op_block = nullptr;
int op_mark = -1;
SMArea* op_owner = nullptr;

std::vector<Op> entry_points() {
  const std::set<int> oom{SM_err_out_of_memory};
  std::vector<Op> ops;
  ops.push_back({"alloc", [] {}, [] { return held(SM_alloc(100)); }, oom});
  ops.push_back(
      {"alloc persistent, large", [] {}, [] { return held(SM_alloc_persistent(3 << 20)); }, oom});
  ops.push_back({"alloc in a tracked area",
                 [] {
                   op_area = named("tracked", 65536);
                   SM_start_resource_tracking(op_area);
                 },
                 [] {
                   if (!held(SM_alloc_in_area(op_area, 70000))) return false;
                   // Enough records that the tracking area grows, and so fails, too.
                   for (int i = 0; i < 600; ++i)
                     if (!held(SM_alloc_in_area(op_area, 16))) return false;
                   return true;
                 },
                 oom});
  // The handler that deletes an area deletes this one while it grows.
  ops.push_back({"alloc in the spare area",
                 [] {},
                 [] { return held(SM_alloc_in_area(world.spare_area, 200000)); },
                 {SM_err_out_of_memory, SM_err_bad_area}});
  ops.push_back({"calloc in area", [] { op_area = named("zeroed", 65536); },
                 [] { return held(SM_calloc_in_area(op_area, 1000, 100)); }, oom});
  ops.push_back({"realloc persistent, moving",
                 [] {
                   op_block = SM_alloc_persistent(100);
                   world.hold(op_block);
                 },
                 [] { return replaced(op_block, SM_realloc_persistent(op_block, 2 << 20)); }, oom});
  ops.push_back({"realloc transient, moving",
                 [] {
                   op_block = SM_alloc(100);
                   world.hold(op_block);
                 },
                 [] { return replaced(op_block, SM_realloc(op_block, 2 << 20)); }, oom});
  ops.push_back(
      {"crealloc in area",
       [] {
         op_area = named("resized", 65536);
         op_block = SM_alloc_in_area(op_area, 100);
         world.hold(op_block);
       },
       [] { return replaced(op_block, SM_crealloc_in_area(op_area, op_block, 1000, 200)); }, oom});
  ops.push_back({"realloc in place",
                 [] {
                   op_block = SM_alloc_persistent(400);
                   world.hold(op_block);
                   world.hold(SM_alloc_persistent(8));
                 },
                 [] {
                   void* q = SM_realloc_persistent(op_block, 100);
                   return q == op_block;
                 },
                 oom});
  ops.push_back({"memalign", [] { op_area = named("aligned", 65536); },
                 [] { return held(SM_memalign(op_area, 65536, 100000)); }, oom});
  ops.push_back({"free and free in area",
                 [] {
                   op_area = named("freed", 65536);
                   op_block = SM_alloc_in_area(op_area, 200000);
                   world.hold(op_block);
                 },
                 [] {
                   SM_free_in_area(op_area, op_block);
                   world.drop(op_block);
                   void* t = SM_alloc(5000);
                   world.hold(t);
                   if (t == nullptr) return false;
                   SM_free(t);
                   world.drop(t);
                   return true;
                 },
                 oom});
  ops.push_back({"copy and move to an area",
                 [] {
                   op_area = named("copies", 65536);
                   op_block = SM_alloc_persistent(100000);
                   world.hold(op_block);
                 },
                 [] {
                   void* copy = SM_copy_to_area(op_block, op_area);
                   world.hold(copy);
                   if (copy == nullptr) return false;
                   void* moved = SM_move_to_area(copy, 1);
                   if (moved == nullptr) return false;
                   world.drop(copy);
                   world.hold(moved);
                   return true;
                 },
                 oom});
  ops.push_back({"strings",
                 [] {
                   op_area = named("strings", 65536);
                   op_block = SM_string_copy_persistent("start");
                   world.hold(op_block);
                 },
                 [] {
                   const std::string long_text(70000, 's');
                   char* copy = SM_string_copy_in_area(op_area, long_text.c_str());
                   world.hold(copy);
                   if (copy == nullptr) return false;
                   char* grown = SM_string_append(static_cast<char*>(op_block), copy);
                   if (grown == nullptr) return false;
                   world.drop(op_block);
                   op_block = grown;
                   world.hold(grown);
                   char* formatted = SM_sprintf_persistent("%s and %d", long_text.c_str(), 7);
                   world.hold(formatted);
                   return formatted != nullptr;
                 },
                 oom});
  // Freeing all makes no system request; starting the tracking makes an area for it.
  ops.push_back({"free all in an area and start tracking",
                 [] {
                   op_area = named("emptied", 65536);
                   for (int i = 0; i < 10; ++i) world.hold(SM_alloc_in_area(op_area, 30000));
                   SM_free_all_in_area(op_area);
                   world.drop_area(op_area);
                   world.areas.insert(op_area);
                 },
                 [] {
                   SM_start_resource_tracking(op_area);
                   void* p = SM_alloc_in_area(op_area, 100000);
                   world.hold(p);
                   return p != nullptr && SM_ask_resource_tracking(op_area);
                 },
                 oom});
  ops.push_back({"create areas", [] {},
                 [] {
                   // The fourth grows the area table.
                   for (int i = 0; i < 3; ++i) {
                     const int area = SM_create_area("created", 65536);
                     if (area < 0) return false;
                     world.areas.insert(area);
                     if (!held(SM_alloc_in_area(area, 8))) return false;
                   }
                   return true;
                 },
                 oom});
  ops.push_back({"create an area when the head blocks run out",
                 [] {
                   // 120 head blocks fill the first chunk of them.
                   while (SM__ask_area_count() < 122) named("filler", 4096);
                 },
                 [] {
                   const int area = SM_create_area("created", 65536);
                   if (area < 0) return false;
                   world.areas.insert(area);
                   return true;
                 },
                 oom});
  ops.push_back({"delete an area",
                 [] {
                   op_area = named("deleted", 65536);
                   world.hold(SM_alloc_in_area(op_area, 100));
                 },
                 [] {
                   SM_free_area(op_area);
                   world.drop_area(op_area);
                   const int area = SM_create_area("replacement", 65536);
                   if (area < 0) return false;
                   world.areas.insert(area);
                   return held(SM_alloc_in_area(area, 8));
                 },
                 oom});
  ops.push_back({"marks", [] {},
                 [] {
                   op_mark = SM_set_mark();
                   if (op_mark < 0) return false;
                   void* p = nullptr;
                   try {
                     p = SM_alloc(300000);
                   } catch (...) {
                     SM_free_to_mark(op_mark);
                     throw;
                   }
                   SM_free_to_mark(op_mark);
                   return p != nullptr;
                 },
                 oom});
  ops.push_back({"class memory area",
                 [] {},
                 [] {
                   op_owner = new SMArea("class objects", 4096);
                   world.owners.push_back(op_owner);
                   if (op_owner->askArea() < 0) return false;
                   world.areas.insert(op_owner->askArea());
                   return held(op_owner->allocate(100000));
                 },
                 {SM_err_out_of_memory, SM_err_bad_area}});
  ops.push_back({"shared C++ memory",
                 [] {},
                 [] { return held(CppMemory::allocate(100000)); },
                 {SM_err_out_of_memory, SM_err_bad_area}});
  // What a module kept, used after a stop and start.
  ops.push_back({"class memory area kept across a restart",
                 [] {
                   op_owner = new SMArea("kept", 4096);
                   world.owners.push_back(op_owner);
                   op_owner->allocate(8);
                 },
                 [] {
                   // Its area went with the stop: the object allocates nowhere until made anew.
                   if (testkit::raised_quietly([] { op_owner->allocate(8); }) != SM_err_bad_area &&
                       world.kind == Reports::raising)
                     ADD_FAILURE() << "an area of an earlier run allocated";
                   op_owner->recreate(4096);
                   if (op_owner->askArea() < 0) return false;
                   world.areas.insert(op_owner->askArea());
                   return held(op_owner->allocate(100000));
                 },
                 {SM_err_out_of_memory, SM_err_bad_area},
                 true,
                 [] { op_owner->allocate(8); },
                 SM_err_bad_area});
  ops.push_back({"shared C++ memory kept across a restart",
                 [] { CppMemory::free(CppMemory::allocate(8)); },
                 [] { return held(CppMemory::allocate(100000)); },
                 {SM_err_out_of_memory, SM_err_bad_area},
                 true,
                 [] { CppMemory::allocate(8); },
                 SM_err_not_initialised,
                 false,
                 true});
  // Texts, code-set tables and hash tables of an earlier run: the modules start afresh. The
  // text module keeps its checks in a hash table, whose creation may fail for it.
  ops.push_back({"text memory and code sets kept across a restart",
                 [] {
                   TEXT_init_module();
                   TEXT_create_string("kept across the stop");
                   TEXT_free(TEXT_create_string(std::string(200, 'q').c_str()));
                 },
                 [] {
                   TEXT_s* t = TEXT_create_string(std::string(200, 'q').c_str());
                   TEXT_s* accented = TEXT_create_string("a\xC3\xA9");
                   int status = -1;
                   char* converted = TEXT_cs_convert_to_codeset(accented, -1, 17, &status);
                   const bool ok = converted != nullptr && std::string(converted) == "a\xE9";
                   SM_free(converted);
                   TEXT_free(accented);
                   TEXT_free(t);
                   return ok;
                 },
                 {SM_err_out_of_memory, TEXT_error_base + 6, RT_HASH_err_cannot_create},
                 true,
                 nullptr,
                 0,
                 true,
                 true});
  ops.push_back({"hash table kept across a restart",
                 [] {
                   RT_HASH_init_module();
                   RT_HASH_table_s* t = RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int,
                                                             nullptr, nullptr, nullptr, 16, 1);
                   const int key = 1, data = 2;
                   RT_HASH_add_key(t, &key, &data);
                 },
                 [] {
                   // The hash tables ask for a new start in a new run.
                   RT_HASH_init_module();
                   RT_HASH_table_s* t = RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int,
                                                             nullptr, nullptr, nullptr, 4, 1);
                   // Enough keys that the table grows.
                   for (int key = 0; key < 200; ++key) RT_HASH_add_key(t, &key, &key);
                   int found = -1;
                   const int key = 150;
                   const bool ok = RT_HASH_find_key(t, &key, &found) == 1 && found == 150;
                   RT_HASH_delete_table(t);
                   return ok;
                 },
                 {SM_err_out_of_memory, RT_HASH_err_cannot_create},
                 true,
                 nullptr,
                 0,
                 true,
                 true});
  // The calls that can simply be made again after a failure.
  for (Op& op : ops) {
    static const std::set<std::string> once{"alloc in the spare area", "free and free in area",
                                            "delete an area",
                                            "class memory area kept across a restart"};
    if (once.count(op.name) == 0) op.retry = true;
  }
  return ops;
}

// ---- One run ----

struct Run {
  const Op* op;
  Behaviour behaviour;
  Checking checking;
  Reports kind;
  bool and_after;
  int k;
};

std::string describe(const Run& r) {
  char text[256];
  std::snprintf(text, sizeof text, "%s; handler %s; checking %s; %s reports; refusing request %d%s",
                r.op->name, name_of(r.behaviour),
                r.checking == Checking::off  ? "off"
                : r.checking == Checking::on ? "on"
                                             : "on with check-on-free",
                r.kind == Reports::raising ? "raised" : "returned", r.k,
                r.and_after ? " and after" : "");
  return text;
}

void start_manager(const Run& r) {
  MACH_init_module();
  MACH__checking_level = r.checking == Checking::off ? 0 : 1;
  SM_init_module();
  if (r.kind == Reports::returning) SM_change_error_handler(smtest::recording_handler);
  if (r.checking == Checking::on_free) SM_set_check_on_free(true);
}

void stop_manager() {
  SM_change_error_handler(SM__ask_system_error_handler());
  SM_exit_module();
}

// Every used block-storage pool belongs to a used area or to the manager itself, and every
// block to a used pool; every used area is one the caller knows, or the tracking area of one.
void expect_nothing_orphaned(const std::string& where) {
  std::set<int> pools{0};
  std::set<int> allowed;
  for (int a = SM_next_area(-2); a >= 0; a = SM_next_area(a)) {
    pools.insert(SM__ask_area_record(a)->pool);
    const RSRCTRK_pool_struct_s* t = SM__ask_area_record(a)->tracking;
    if (t != nullptr) allowed.insert(t->area);
  }
  for (int p = BSM_next_pool(-2); p >= 0; p = BSM_next_pool(p)) {
    const char* name = BSM_ask_pool_name(p);
    EXPECT_TRUE(pools.count(p) == 1 || std::string(name) == "SM management area")
        << where << ": pool " << p << " (" << name << ") belongs to no area";
  }
  int count = 0;
  const BSM_block_s* table = BSM__ask_block_table(&count);
  for (int i = 0; i < count; ++i)
    EXPECT_NE(nullptr, BSM_ask_pool_name(int(table[i].pool)))
        << where << ": a block of a freed pool";
  for (int a = SM_next_area(SM_persistent_area); a >= 0; a = SM_next_area(a)) {
    // The areas the modules of the restart uses keep (the text module's tracking pool too).
    static const std::set<std::string> modules{"C++ Memory Area", "Text_area", "RT_HASH_AREA",
                                               "RSRCTRK TEXTPT"};
    const bool known =
        world.areas.count(a) == 1 || allowed.count(a) == 1 || modules.count(SM_ask_area_name(a));
    EXPECT_TRUE(known) << where << ": area " << a << " (" << SM_ask_area_name(a) << ") is nobody's";
  }
}

void expect_counts_agree(const std::string& where) {
  for (int a = SM_next_area(-2); a >= 0; a = SM_next_area(a)) {
    const bool counted = (a < 2 && !world.system_tables) || world.areas.count(a) == 1 ||
                         std::string(SM_ask_area_name(a)) == "C++ Memory Area";
    if (!counted) continue;
    const uint64_t base = world.base.count(a) ? world.base[a] : 0;
    EXPECT_EQ(base + held_in(a), live(a)) << where << ": area " << a << " " << SM_ask_area_name(a);
  }
}

// Runs the entry point once; true when the refusal was reached (a later k may find more).
// A new world for the run (keeping the class memory areas of an earlier run) over a started
// storage manager, with the spare area the handlers free from and delete.
void begin_world(const Run& r, std::vector<SMArea*> owners) {
  world = World{};
  world.behaviour = r.behaviour;
  world.kind = r.kind;
  world.system_tables = r.op->system_tables;
  world.owners = std::move(owners);
  start_manager(r);
  world.base[0] = live(0);
  world.base[1] = live(1);
  world.spare_area = named("spare", 65536);
  world.spare_block = SM_alloc_in_area(world.spare_area, 1000);
  world.hold(world.spare_block);
}

bool run_once(const Run& r) {
  const std::string where = describe(r);
  refusal = Refusal{};
  smtest::reports.clear();
  begin_world(r, {});
  r.op->prepare();
  if (r.op->restart) {
    stop_manager();
    if (r.op->while_stopped != nullptr) {
      EXPECT_EQ(r.op->stopped_code, testkit::raised_quietly(r.op->while_stopped)) << where;
    }
    begin_world(r, world.owners);
    // Another module takes the ids the earlier run's areas had.
    for (int i = 0; i < 2; ++i) world.hold(SM_alloc_in_area(named("someone else", 4096), 8));
  }
  unsigned handle = 0;
  EXPECT_EQ(0, BSM_register_out_of_memory_handler(sweep_handler, &handle));
  smtest::reports.clear();

  // The region the block storage keeps back would serve a request of its size without the
  // system: one of a size no request has leaves every request to the system.
  int status = 0;
  BSM_os_free(BSM_os_alloc(3 * 65536 + 4096, &status), 3 * 65536 + 4096);
  refusal.refuse_at = r.k;
  refusal.and_after = r.and_after;
  refusal.armed = true;
  bool done = false;
  std::string message;
  const int code = testkit::raised_quietly([&] { done = r.op->call(); }, &message);
  refusal.armed = false;
  const bool reached = refusal.requests >= r.k;
  if (std::getenv("SM_SWEEP_TRACE") != nullptr)
    std::printf("%s: %d requests, code %d, done %d\n", where.c_str(), refusal.requests, code, done);

  // The documented outcome: done, or a failure with the entry point's code (or the code of a
  // handler that raised, which passes out).
  std::set<int> codes = r.op->codes;
  if (r.behaviour == Behaviour::raises) codes.insert(handler_code);
  if (code != 0) {
    EXPECT_EQ(1u, codes.count(code)) << where << ": raised " << code << " " << message;
    EXPECT_TRUE(refusal.refused_any) << where << ": raised without a refusal";
  } else if (r.kind == Reports::returning) {
    for (const auto& rep : smtest::reports)
      EXPECT_EQ(1u, codes.count(rep.code)) << where << ": reported " << rep.code;
    if (!done) {
      EXPECT_FALSE(smtest::reports.empty()) << where << ": failed without a report";
    }
  } else {
    EXPECT_TRUE(done) << where << ": failed without raising";
  }
  if (!refusal.refused_any) {
    EXPECT_TRUE(done && code == 0) << where << ": failed unrefused";
  }
  smtest::reports.clear();

  if (r.op->retry && !(done && code == 0)) {
    std::string again;
    bool done_again = false;
    EXPECT_EQ(0, testkit::raised_quietly([&] { done_again = r.op->call(); }, &again))
        << where << ": the next use failed: " << again;
    EXPECT_TRUE(done_again) << where << ": the next use failed";
    smtest::reports.clear();
  }

  // Sound, and counts agree with what the caller holds.
  EXPECT_EQ(0, SM_validate_all()) << where;
  EXPECT_TRUE(smtest::reports.empty()) << where << ": validation reported";
  expect_counts_agree(where);
  expect_nothing_orphaned(where);

  // The handlers are armed again: the next failure runs them.
  world.acted = true;
  const int runs = world.handler_runs;
  refusal = Refusal{};
  refusal.refuse_at = 1;
  refusal.and_after = true;
  refusal.armed = true;
  EXPECT_EQ(nullptr, BSM_os_alloc(5 << 20, &status)) << where;
  refusal.armed = false;
  EXPECT_EQ(runs + 1, world.handler_runs) << where << ": the handlers did not run again";
  BSM_unregister_out_of_memory_handler(handle);

  // Nothing left behind: what the caller gives back leaves every area as it found it.
  smtest::reports.clear();
  for (const Held& h : world.blocks) {
    if (world.areas.count(h.area) == 1 && h.area >= 2) continue;  // goes with its area
    if (h.area == 0 || SM__ask_area_record(h.area)->general_free)
      SM_free(h.p);
    else
      SM_free_in_area(h.area, h.p);
  }
  for (SMArea* o : world.owners) {
    world.areas.erase(o->askArea());
    delete o;
  }
  world.owners.clear();
  for (int a : world.areas) SM_free_area(a);
  world.areas.clear();
  world.blocks.clear();
  EXPECT_EQ(0, SM_validate_all()) << where;
  EXPECT_TRUE(smtest::reports.empty()) << where << ": giving back reported";
  expect_counts_agree(where + ", given back");
  stop_manager();
  MACH__checking_level = 0;
  return reached;
}

// Every k until the entry point no longer reaches the refusal.
void sweep(const std::vector<std::string>& names) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  BSM__set_os_table(&counting_table());
  const std::vector<Op> ops = entry_points();
  int runs = 0;
  for (const Op& op : ops) {
    bool wanted = false;
    for (const auto& n : names) wanted = wanted || n == op.name;
    if (!wanted) continue;
    for (Reports kind : {Reports::raising, Reports::returning})
      for (Checking checking : {Checking::off, Checking::on, Checking::on_free})
        for (Behaviour b : {Behaviour::returns, Behaviour::frees, Behaviour::allocates,
                            Behaviour::raises, Behaviour::creates_area, Behaviour::deletes_area})
          for (bool and_after : {false, true})
            for (int k = 1; k <= 64; ++k) {
              ++runs;
              if (!run_once({&op, b, checking, kind, and_after, k})) break;
              if (::testing::Test::HasFailure()) break;
            }
    if (::testing::Test::HasFailure()) break;
  }
  BSM__set_os_table(nullptr);
  ERROR__set_log_stream(nullptr);
  std::fclose(log);
  std::printf("%d runs\n", runs);
}

TEST(SmSweep, Allocations) {
  sweep({"alloc", "alloc persistent, large", "alloc in a tracked area", "alloc in the spare area",
         "calloc in area", "memalign"});
}

TEST(SmSweep, ResizesAndFrees) {
  sweep({"realloc persistent, moving", "realloc transient, moving", "crealloc in area",
         "realloc in place", "free and free in area", "marks", "copy and move to an area",
         "strings"});
}

TEST(SmSweep, Areas) {
  sweep({"create areas", "create an area when the head blocks run out", "delete an area",
         "free all in an area and start tracking"});
}

TEST(SmSweep, ClassMemoryAreas) {
  sweep({"class memory area", "shared C++ memory", "class memory area kept across a restart",
         "shared C++ memory kept across a restart"});
}

TEST(SmSweep, ModulesKeptAcrossARestart) {
  sweep({"text memory and code sets kept across a restart", "hash table kept across a restart"});
}

}  // namespace smsweep
