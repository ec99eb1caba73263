// The I/O table with its defaults on Linux, the filing-function table and the reader's
// convert-objects setting.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_io_private.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

// The I/O table, the filing slots and the convert-objects setting are globals of the process, so a
// value one test installs would still be there for the next. The teardown resets each of them
// before the base class takes down its own state, and the tests count on that: several begin by
// expecting the default functions, empty slots or no converter.
class IoTableTest : public testkit::LoggedStorageTest {
 protected:
  void TearDown() override {
    OM_set_default_io_functions();
    OM__clear_filing_fns();
    OM_register_convert_objects_fn(nullptr);
    LoggedStorageTest::TearDown();
  }
};

// These five are only compared by address and never called, so their results do not matter to the
// tests.
int fake_open(const char*, OM_io_direction_t) { return 7; }
int fake_read(int, void*, unsigned) { return 0; }
int fake_write(int, const void*, unsigned) { return 0; }
int fake_close(int) { return 0; }
long fake_seek(int, long, int) { return 4096; }

// Every member starts as NULL, so a non-NULL member after ask_io was written by
// OM_ask_io_functions.
struct Io {
  OM_io_open_fn_t open = nullptr;
  OM_io_read_fn_t read = nullptr;
  OM_io_write_fn_t write = nullptr;
  OM_io_close_fn_t close = nullptr;
  OM_io_seek_fn_t seek = nullptr;
};

Io ask_io() {
  Io io;
  OM_ask_io_functions(&io.open, &io.read, &io.write, &io.close, &io.seek);
  return io;
}

// Only OM_unix_open can be named here, as the other four defaults are local to the table's source
// file. The test therefore keeps a snapshot taken before the fakes go in and compares the restored
// table with it.
TEST_F(IoTableTest, TheTableHoldsTheDefaultsUntilAHostInstallsItsOwn) {
  // Nothing was booted: the defaults are there from the library's load.
  const Io defaults = ask_io();
  EXPECT_EQ(&OM_unix_open, defaults.open);
  ASSERT_NE(nullptr, defaults.read);
  ASSERT_NE(nullptr, defaults.write);
  ASSERT_NE(nullptr, defaults.close);
  ASSERT_NE(nullptr, defaults.seek);

  OM_set_io_functions(fake_open, fake_read, fake_write, fake_close, fake_seek);
  const Io mine = ask_io();
  EXPECT_EQ(&fake_open, mine.open);
  EXPECT_EQ(&fake_read, mine.read);
  EXPECT_EQ(&fake_write, mine.write);
  EXPECT_EQ(&fake_close, mine.close);
  EXPECT_EQ(&fake_seek, mine.seek);

  // Out-pointers left NULL are not written; all NULL does nothing at all.
  OM_ask_io_functions(nullptr, nullptr, nullptr, nullptr, nullptr);
  // Only the fifth out-pointer is passed, which shows that each pointer is tested for NULL on its
  // own and that a NULL before it does not stop the later ones.
  OM_io_seek_fn_t seek = nullptr;
  OM_ask_io_functions(nullptr, nullptr, nullptr, nullptr, &seek);
  EXPECT_EQ(&fake_seek, seek);

  OM_set_default_io_functions();
  const Io again = ask_io();
  EXPECT_EQ(defaults.open, again.open);
  EXPECT_EQ(defaults.read, again.read);
  EXPECT_EQ(defaults.write, again.write);
  EXPECT_EQ(defaults.close, again.close);
  EXPECT_EQ(defaults.seek, again.seek);
}

TEST_F(IoTableTest, UnixOpenReadsWritesCreatesAndTruncates) {
  testkit::TempDir dir("om_io");
  const std::string existing = dir.path("existing.om");
  testkit::spit(existing, "0123456789");
  // The mode of a created file depends on the process's umask, so it is fixed for the test: 0666
  // with the bits of 022 removed gives the 0644 expected below. The old mask is put back once the
  // mode has been read.
  const mode_t old_umask = ::umask(022);

  // Read-only, and the handle does not survive an exec.
  int h = OM_unix_open(existing.c_str(), OM_io_read);
  ASSERT_GE(h, 0);
  EXPECT_NE(0, ::fcntl(h, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(O_RDONLY, ::fcntl(h, F_GETFL) & O_ACCMODE);
  EXPECT_EQ(-1, ::write(h, "x", 1));
  ::close(h);

  // Writing truncates an existing file.
  h = OM_unix_open(existing.c_str(), OM_io_write);
  ASSERT_GE(h, 0);
  EXPECT_EQ(O_WRONLY, ::fcntl(h, F_GETFL) & O_ACCMODE);
  EXPECT_NE(0, ::fcntl(h, F_GETFD) & FD_CLOEXEC);
  ::close(h);
  EXPECT_EQ("", testkit::slurp(existing));

  // and creates a missing one with 0666 less the umask.
  const std::string made = dir.path("made.om");
  h = OM_unix_open(made.c_str(), OM_io_write);
  ASSERT_GE(h, 0);
  ::close(h);
  struct stat st {};
  ASSERT_EQ(0, ::stat(made.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777u);
  ::umask(old_umask);

  // Cleared first, so that the ENOENT checked below can only come from this open.
  errno = 0;
  EXPECT_LT(OM_unix_open(dir.path("missing.om").c_str(), OM_io_read), 0);
  EXPECT_EQ(ENOENT, errno);
  // A NULL name is answered with -1 before the system's open is reached.
  EXPECT_LT(OM_unix_open(nullptr, OM_io_read), 0);
}

TEST_F(IoTableTest, UnixOpenRefusesAnyOtherDirection) {
  // The direction is checked before the name is used, so the device is never opened and no handle
  // is left to close.
  for (int direction : {2, -1, 99}) {
    const auto got = caught([&] { OM_unix_open("/dev/null", direction); });
    EXPECT_EQ(580504, got.code) << direction;
    EXPECT_NE(std::string::npos,
              got.message.find("Invalid option " + std::to_string(direction) +
                               " to OM_unix_open"))
        << got.message;
  }
}

TEST_F(IoTableTest, TheDefaultsMoveBytesAndFailTheBaseQuery) {
  testkit::TempDir dir("om_io");
  const std::string path = dir.path("data.om");
  const Io io = ask_io();

  int h = io.open(path.c_str(), OM_io_write);
  ASSERT_GE(h, 0);
  EXPECT_EQ(6, io.write(h, "abcdef", 6));
  EXPECT_EQ(0, io.close(h));

  h = io.open(path.c_str(), OM_io_read);
  ASSERT_GE(h, 0);
  // The zero fill ends the string: after three bytes are read into the eight, the fourth is still
  // 0 and the buffer compares as "cde".
  char buffer[8] = {};
  EXPECT_EQ(2, io.seek(h, 2, 0));
  EXPECT_EQ(3, io.read(h, buffer, 3));
  EXPECT_STREQ("cde", buffer);
  // The read of three bytes from position 2 left the handle at 5, so one step back gives 4. From
  // there only "ef" remains, and a request for 8 bytes returns 2.
  EXPECT_EQ(4, io.seek(h, -1, 1));
  EXPECT_EQ(2, io.read(h, buffer, 8));
  EXPECT_EQ(0, io.read(h, buffer, 8));  // the end of the data
  // There is no physical file around the data to report a base in: diagnostics then show
  // positions relative to the data.
  errno = 0;
  // The default seek hands whence 99 straight to lseek, which does not know it and returns -1 with
  // EINVAL. That is below 1, the answer the table defines for no physical file.
  EXPECT_LT(io.seek(h, 0, OM_io_seek_physical_base), 1);
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, io.close(h));
  EXPECT_LT(io.close(h), 0);
  EXPECT_LT(io.read(h, buffer, 1), 0);
}

// ---- The filing-function table ----

int calls = 0;
const void* seen_value = nullptr;
void* seen_data = nullptr;

// Each N makes a separate function that leaves its own number in calls, so calls holds the type
// last served, not a count. A slot reached by a wrong index shows up as a wrong number. The
// function always puts 4 bytes, so value must point to at least that many.
template <int N>
void write_fn(const void* value, OM_filing_put_fn_t put, void* put_data) {
  calls = N;
  seen_value = value;
  put(put_data, 4, value);
}
// The offset is passed on as the item type, so that it shows in the value read_item stores.
template <int N>
void read_fn(const OM_object_s* object, int offset, void* field, OM_read_typed_item_fn_t item,
             void* state) {
  calls = N;
  seen_value = object;
  seen_data = field;
  item(state, offset, field);
}

void put_bytes(void* data, int n, const void* bytes) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(bytes), (size_t)n);
}
// Joins both inputs in one number: type 3 with a state of 7 stores 307.
void read_item(void* state, int type, void* destination) {
  *static_cast<int*>(destination) = type * 100 + *static_cast<int*>(state);
}

struct FilingPair {
  OM_filing_write_fn_t write;
  OM_filing_read_fn_t read;
};
// Indexed by type - 12, so the entries must stay in type order.
const FilingPair pairs[] = {
    {write_fn<12>, read_fn<12>}, {write_fn<13>, read_fn<13>}, {write_fn<14>, read_fn<14>},
    {write_fn<15>, read_fn<15>}, {write_fn<16>, read_fn<16>}, {write_fn<17>, read_fn<17>},
    {write_fn<18>, read_fn<18>}, {write_fn<19>, read_fn<19>},
};

TEST_F(IoTableTest, EachTypeFrom12To19HasItsOwnPairUntilTheTableIsCleared) {
  for (int type = 12; type <= 19; ++type)
    OM_set_filing_fns_of_type(type, pairs[type - 12].write, pairs[type - 12].read);
  // Checked in a second pass, once all eight are installed, so that a slot overwritten by a later
  // type would be noticed.
  for (int type = 12; type <= 19; ++type) {
    OM_filing_write_fn_t w = nullptr;
    OM_filing_read_fn_t r = nullptr;
    OM_ask_filing_fns_of_type(type, &w, &r);
    EXPECT_EQ(pairs[type - 12].write, w) << type;
    EXPECT_EQ(pairs[type - 12].read, r) << type;

    std::string out;
    const int value = 0x41424344;
    OM__call_filing_write_fn(type, &value, put_bytes, &out);
    EXPECT_EQ(type, calls);
    // Compared with the value's own bytes in memory, so the check holds for either byte order.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&value), 4), out);

    int state = 7, field = 0;
    OM_object_s object{};
    OM__call_filing_read_fn(type, &object, 3, &field, read_item, &state);
    EXPECT_EQ(type, calls);
    EXPECT_EQ(&object, seen_value);
    EXPECT_EQ(307, field);  // the typed-item reader was handed through with the state
  }
  // Clearing one slot leaves the others; asking with NULL out-pointers writes nothing.
  OM_set_filing_fns_of_type(17, nullptr, read_fn<17>);
  OM_filing_read_fn_t r = nullptr;
  OM_ask_filing_fns_of_type(17, nullptr, &r);
  EXPECT_EQ(&read_fn<17>, r);
  OM_ask_filing_fns_of_type(17, nullptr, nullptr);

  OM__clear_filing_fns();
  for (int type = 12; type <= 19; ++type) {
    // Both start as non-NULL, so the NULLs expected below must have been written by the call.
    OM_filing_write_fn_t w = write_fn<1>;
    OM_filing_read_fn_t rr = read_fn<1>;
    OM_ask_filing_fns_of_type(type, &w, &rr);
    EXPECT_EQ(nullptr, w) << type;
    EXPECT_EQ(nullptr, rr) << type;
  }
}

TEST_F(IoTableTest, ATypeOutsideTheTableIsRefusedAtEveryCheckingLevel) {
  const std::string assertion = "Assertion failed: type > MACH_type_max && type <= OM_type_max_used";
  // 11 and 20 lie just outside the two ends of the range; the others are far from it.
  for (int type : {11, 20, 0, -1, 1000000}) {
    for (int level : {0, 1}) {
      // With checking on, the assertion raises first and its code 65 arrives; at level 0 the call
      // gets as far as 580029. The level is a global, so it is set back to 0 after each round.
      MACH__checking_level = level;
      OM_filing_write_fn_t w = nullptr;
      OM_filing_read_fn_t r = nullptr;
      const testkit::Raised got[] = {
          caught([&] { OM_set_filing_fns_of_type(type, write_fn<1>, read_fn<1>); }),
          caught([&] { OM_ask_filing_fns_of_type(type, &w, &r); }),
          caught([&] { OM__call_filing_write_fn(type, &w, put_bytes, nullptr); }),
          caught([&] { OM__call_filing_read_fn(type, nullptr, 0, nullptr, read_item, nullptr); }),
      };
      for (const auto& g : got) {
        if (level == 0) {
          EXPECT_EQ(580029, g.code) << type;
        } else {
          EXPECT_EQ(65, g.code) << type;
          EXPECT_NE(std::string::npos, g.message.find(assertion)) << g.message;
        }
      }
      MACH__checking_level = 0;
    }
  }
  // Nothing was stored anywhere by the refusals.
  for (int type = 12; type <= 19; ++type) {
    OM_filing_write_fn_t w = nullptr;
    OM_filing_read_fn_t r = nullptr;
    OM_ask_filing_fns_of_type(type, &w, &r);
    EXPECT_EQ(nullptr, w);
    EXPECT_EQ(nullptr, r);
  }
}

TEST_F(IoTableTest, CallingAnEmptySlotIsRefusedNotFollowed) {
  // Types 15 and 16 each hold one function and lack the one called below, while 12 holds neither.
  // A half-filled slot must be refused for the missing kind alone.
  OM_set_filing_fns_of_type(15, nullptr, read_fn<15>);
  OM_set_filing_fns_of_type(16, write_fn<16>, nullptr);
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    const testkit::Raised got[] = {
        caught([] { OM__call_filing_write_fn(15, nullptr, put_bytes, nullptr); }),
        caught([] { OM__call_filing_read_fn(16, nullptr, 0, nullptr, read_item, nullptr); }),
        caught([] { OM__call_filing_read_fn(12, nullptr, 0, nullptr, read_item, nullptr); }),
    };
    for (const auto& g : got) {
      if (level == 0) {
        EXPECT_EQ(580095, g.code) << g.message;
      } else {
        EXPECT_EQ(65, g.code);
        EXPECT_NE(std::string::npos, g.message.find("Assertion failed: function != NULL"))
            << g.message;
      }
    }
    MACH__checking_level = 0;
  }
}

void convert_a(OM_root_object_s*, int, OM_object_s**, int, OM_schema_s**, OM_mark_object_fn_t,
               void*) {}

// Registering replaces the previous function, and NULL removes it. convert_a is never called here,
// only compared by address.
TEST_F(IoTableTest, TheConvertObjectsFunctionIsAPlainSetting) {
  EXPECT_EQ(nullptr, OM__ask_convert_objects_fn());
  OM_register_convert_objects_fn(convert_a);
  EXPECT_EQ(&convert_a, OM__ask_convert_objects_fn());
  OM_register_convert_objects_fn(nullptr);
  EXPECT_EQ(nullptr, OM__ask_convert_objects_fn());
}

}  // namespace
