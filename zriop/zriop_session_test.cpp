// Kernel sessions against a small fake kernel that records what it is given: which callbacks
// are installed, when the kernel is started and stopped, and what is reported when the
// registrations fail.

#include <cstring>
#include <string>

#include "zriop/zriop_kernel_io_test.h"

namespace zriop_kernel_test {
namespace {

// Stands for a callback of the host. The tests compare its address, which differs from null and
// from the session's own callbacks, to see who owns a slot.
void host_callback() {}

// The interface table holds plain function pointers with no context argument, so the fake keeps
// its state in static members. That state outlives a test, which is why the fixture resets it
// first.
struct Fake {
  static inline QB_SESSION_frustrum_s installed{};
  static inline QB_MEMORY_frustrum_s memory{};
  static inline bool running = false;
  static inline int stamod_fail = 0;
  static inline int stamod_calls = 0;
  static inline int stomod_calls = 0;
  static inline bool fail_ask = false;
  static inline bool fail_register = false;
  static inline bool fail_memory = false;

  // On failure the output is left untouched, so the caller gets no table to put back later.
  static int ask_frustrum(QB_SESSION_frustrum_s* f) {
    if (fail_ask) return 5;
    *f = installed;
    return 0;
  }
  static int register_frustrum(const QB_SESSION_frustrum_s* f) {
    if (fail_register) return 5;
    installed = *f;
    return 0;
  }
  static int register_memory(const QB_MEMORY_frustrum_s* m) {
    if (fail_memory) return 5;
    memory = *m;
    return 0;
  }
  // The one place where the fake shows whether it is running: a session start can tell a running
  // kernel from a stopped one only by this answer.
  static int precision(double* p) {
    if (!running) return QB_err_no_session;
    *p = 1e-8;
    return 0;
  }
  // Counts the call before any check, so refused starts are counted too. Answers 77 for arguments
  // other than 0, 0 and null, then the failure a test asked for, then 13 when no fstart is
  // registered. ifail begins at -1, so an fstart that never sets it shows up as a failed start.
  static int stamod(int option, int flags, const char* name) {
    ++stamod_calls;
    if (option != 0 || flags != 0 || name != nullptr) return 77;
    if (stamod_fail != 0) return stamod_fail;
    if (installed.fstart == nullptr) return 13;
    running = true;
    int ifail = -1;
    installed.fstart(&ifail);
    return ifail;
  }
  // Calls fstop through the table registered at this moment, so the session's callbacks must still
  // be in place when the kernel is stopped and the host's table may go back only afterwards.
  static int stomod() {
    ++stomod_calls;
    int ifail = -1;
    installed.fstop(&ifail);
    running = false;
    return ifail;
  }

  static void reset() {
    installed = QB_SESSION_frustrum_s{};
    memory = QB_MEMORY_frustrum_s{};
    running = false;
    stamod_fail = stamod_calls = stomod_calls = 0;
    fail_ask = fail_register = fail_memory = false;
  }
  // Fills just these entries; the others stay null, so a session that reached for another kernel
  // function would not get through.
  static ZRIOP_QB_interface_s table() {
    ZRIOP_QB_interface_s t{};
    t.QB_SESSION_ask_frustrum = ask_frustrum;
    t.QB_SESSION_register_frustrum = register_frustrum;
    t.QB_MEMORY_register_callbacks = register_memory;
    t.QB_SESSION_ask_precision = precision;
    t.STAMOD = stamod;
    t.STOMOD = stomod;
    return t;
  }
};

using Slot = void (*)(void);
// Treats the callback table as an array of function pointers, which holds while its members are
// all pointers of that size. The tests can then check a slot by its index.
constexpr int kSlots = sizeof(QB_SESSION_frustrum_s) / sizeof(Slot);
Slot slot(const QB_SESSION_frustrum_s& f, int i) { return reinterpret_cast<const Slot*>(&f)[i]; }

// A host's table with every slot filled.
QB_SESSION_frustrum_s host_table() {
  QB_SESSION_frustrum_s f{};
  for (int i = 0; i < kSlots; ++i) reinterpret_cast<Slot*>(&f)[i] = host_callback;
  return f;
}

// A byte comparison is enough because the table is made of pointers with nothing between them.
bool same(const QB_SESSION_frustrum_s& a, const QB_SESSION_frustrum_s& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The slots that a session sets: the five file slots and, when it starts the kernel, the five
// of its life and memory.
const int kFileSlots[] = {11, 12, 13, 14, 15};
// In slot order from 11, so slot i is matched with entry i - 11: slot 13 with entry 2, FFCLOS.
const Slot kFileCallbacks[] = {reinterpret_cast<Slot>(FFOPRD), reinterpret_cast<Slot>(FFOPWR),
                               reinterpret_cast<Slot>(FFCLOS), reinterpret_cast<Slot>(FFREAD),
                               reinterpret_cast<Slot>(FFWRIT)};
// In slot order from 0, so the index needs no shift: slot 3 is FMALLO.
const Slot kLifeCallbacks[] = {reinterpret_cast<Slot>(FSTART), reinterpret_cast<Slot>(FABORT),
                               reinterpret_cast<Slot>(FSTOP), reinterpret_cast<Slot>(FMALLO),
                               reinterpret_cast<Slot>(FMFREE)};

class Sessions : public KernelFiles {
 protected:
  // The fake is reset before a test changes it; tests set the host's table and the running flag
  // themselves.
  void SetUp() override {
    KernelFiles::SetUp();
    Fake::reset();
    qbif_ = Fake::table();
  }
  ZRIOP_QB_interface_s qbif_{};
};

// The host's table is installed beforehand, to show that it is saved in the session, replaced
// while the kernel runs and put back by the stop.
TEST_F(Sessions, StartsAndStopsAStoppedKernel) {
  Fake::installed = host_table();
  session_data_s* session = nullptr;
  ASSERT_EQ(0, ZRIOP__start_session(&qbif_, &session));
  ASSERT_NE(nullptr, session);
  EXPECT_TRUE(session->started_kernel);
  EXPECT_EQ(1, Fake::stamod_calls);
  EXPECT_TRUE(same(host_table(), session->original_frustrum));
  for (int i = 0; i < kSlots; ++i) {
    // Slots outside 0 to 4 and 11 to 15 must be null: the host's callbacks are not carried over
    // into a kernel that the session starts itself.
    Slot want = nullptr;
    if (i < 5) want = kLifeCallbacks[i];
    if (i >= 11 && i <= 15) want = kFileCallbacks[i - 11];
    EXPECT_EQ(want, slot(Fake::installed, i)) << i;
  }
  EXPECT_EQ(&allocate_memory, Fake::memory.alloc_fn);
  EXPECT_EQ(&free_memory, Fake::memory.free_fn);

  // A file the kernel leaves open goes with its stop.
  int guise = ZRIOP_GUISE_transmit, format = 1, namlen = 0, skiphd = 0, strid = 0, ifail = -1;
  const std::string name = source("x");
  namlen = static_cast<int>(name.size());
  // Opens the file through the installed table, as the kernel would, and never closes it, so the
  // count below can reach 0 only through the stop.
  Fake::installed.ffoprd(&guise, &format, name.data(), &namlen, &skiphd, &strid, &ifail);
  ASSERT_EQ(0, ifail);
  EXPECT_EQ(1, ZRIOP__count_open_files());

  EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, session));
  EXPECT_EQ(1, Fake::stomod_calls);
  EXPECT_FALSE(Fake::running);
  EXPECT_EQ(0, ZRIOP__count_open_files());
  EXPECT_TRUE(same(host_table(), Fake::installed));
}

TEST_F(Sessions, BorrowsTheFileSlotsOfARunningKernel) {
  Fake::installed = host_table();
  Fake::running = true;
  // The null free_fn sets this pair apart from the one a session registers, so a session that
  // wrongly replaced the memory callbacks of a running kernel would be caught at the end.
  const QB_MEMORY_frustrum_s host_memory = {allocate_memory, nullptr};
  Fake::memory = host_memory;
  session_data_s* session = nullptr;
  ASSERT_EQ(0, ZRIOP__start_session(&qbif_, &session));
  ASSERT_NE(nullptr, session);
  EXPECT_FALSE(session->started_kernel);
  EXPECT_EQ(0, Fake::stamod_calls);
  for (int i = 0; i < kSlots; ++i) {
    // Only the five file slots change hands; the host's life and memory callbacks stay, since its
    // kernel is already using them.
    const Slot want = i >= 11 && i <= 15 ? kFileCallbacks[i - 11] : host_callback;
    EXPECT_EQ(want, slot(Fake::installed, i)) << i;
  }
  // The header is ready without FSTART: a transmit file gets it.
  Sink sink;
  int guise = ZRIOP_GUISE_transmit, format = 2, namlen = static_cast<int>(sink.name().size());
  int pd2len = 0, strid = 0, ifail = -1;
  Fake::installed.ffopwr(&guise, &format, sink.name().data(), &namlen, "", &pd2len, &strid,
                         &ifail);
  ASSERT_EQ(0, ifail);
  EXPECT_EQ(0, sink.bytes().find(ZRIOP__header_line(0)));

  EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, session));
  EXPECT_EQ(0, Fake::stomod_calls);
  EXPECT_TRUE(Fake::running);
  EXPECT_TRUE(same(host_table(), Fake::installed));
  EXPECT_EQ(host_memory.alloc_fn, Fake::memory.alloc_fn);
  EXPECT_EQ(host_memory.free_fn, Fake::memory.free_fn);
}

// A kernel that will not start gets its own callbacks back, and there is no session to stop.
TEST_F(Sessions, FailedStartRestoresTheKernelsTable) {
  Fake::installed = host_table();
  Fake::stamod_fail = 42;
  // Starts as a non-null pointer that is never followed, so the null found afterwards must have
  // been written by the failing start.
  session_data_s* session = reinterpret_cast<session_data_s*>(&qbif_);
  EXPECT_EQ(42, ZRIOP__start_session(&qbif_, &session));
  EXPECT_EQ(nullptr, session);
  EXPECT_TRUE(same(host_table(), Fake::installed));
  EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, nullptr));
  EXPECT_EQ(0, Fake::stomod_calls);
}

// Registration failures are reported, without newlines, and passed over.
TEST_F(Sessions, RegistrationFailuresAreReported) {
  // With all three registrations failing, the start still goes on to STAMOD, whose 13 for the
  // missing fstart becomes the result. The attempt to put the table back then fails as well and
  // gives the fourth message.
  Fake::fail_ask = Fake::fail_register = Fake::fail_memory = true;
  session_data_s* session = nullptr;
  testing::internal::CaptureStderr();
  const int started = ZRIOP__start_session(&qbif_, &session);
  const std::string at_start = testing::internal::GetCapturedStderr();
  EXPECT_EQ("qbif->qb_session_ask_frustrum(&frustrum_data->original_frustrum) failed"
            "qbif->qb_session_register_frustrum(&installed_frustrum) failed"
            "qbif->qb_memory_register_callbacks(MemoryFrustrum) failed"
            // nothing was installed, so the kernel has no FSTART and fails to start
            "qbif->qb_session_register_frustrum(&session_data->original_frustrum) failed",
            at_start);
  EXPECT_EQ(13, started);

  // The same fake now lets a start succeed, so that the failure set next hits only the restoring
  // of the table. The stop reports it on stderr yet still answers 0.
  Fake::fail_ask = Fake::fail_memory = Fake::fail_register = false;
  ASSERT_EQ(0, ZRIOP__start_session(&qbif_, &session));
  Fake::fail_register = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, ZRIOP__stop_session(&qbif_, session));
  EXPECT_EQ("qbif->qb_session_register_frustrum(&session_data->original_frustrum) failed",
            testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace zriop_kernel_test
