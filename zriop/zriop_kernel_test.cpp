// The binding of the modelling kernel: a library by its name in three forms, a host's table, the
// refusals, and the unload at the stop.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "kelp/ldr/ldr.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"
#include "testkit/files.h"
#include "zriop/zriop_parts_test_support.h"
#include "zriop/zriop_qb.h"

namespace zriop_parts_test {
namespace {

using Operation = int (*)(void);

const std::string kernel_dir = ZRKSTUB_DIR;
const std::string full_library = ZRKSTUB_LIB;    // all 23 operations
const std::string short_library = ZRKSTUB_SHORT;  // without QB_ATTRIB_ask_nth_int

Operation slot(const ZRIOP_QB_interface_s* table, int i) {
  return reinterpret_cast<const Operation*>(table)[i];
}

// Whether the dynamic linker has the library mapped.
// Why the loader failed last, for the failure messages.
std::string reason() {
  const char* why = LDR_ask_failure_reason();
  return why != nullptr ? why : "no reason";
}

bool mapped(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

class KernelBinding : public PartTest {
 protected:
  void SetUp() override {
    PartTest::SetUp();
    ZRIOP__forget_kernel();
  }
  void TearDown() override {
    ZRIOP__forget_kernel();
    PartTest::TearDown();
  }
  // Every operation of the bound table answers the stub library's marker.
  static void expect_stub_table() {
    const ZRIOP_QB_interface_s* table = ZRIOP__kernel();
    for (int i = 0; i < ZRIOP_QB_OPERATION_COUNT; ++i) {
      ASSERT_NE(nullptr, slot(table, i)) << i;
      EXPECT_EQ(900 + i, slot(table, i)()) << i;
    }
  }
};

// The working directory for the life of the object.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    EXPECT_NE(nullptr, getcwd(saved_, sizeof saved_));
    EXPECT_EQ(0, chdir(dir.c_str()));
  }
  ~InDirectory() { EXPECT_EQ(0, chdir(saved_)); }

 private:
  char saved_[PATH_MAX];
};

TEST_F(KernelBinding, NoKernelUntilOneIsNamed) {
  EXPECT_EQ(ZRIOP_KERNEL_NONE, ZRIOP__ask_kernel_mode());
  EXPECT_EQ(ZRIOP_err_kernel_not_available, initializeKorvadineInterface());
}

// The name as given, with ".so" added, and for a bare name "lib" name ".so"; a relative name is
// taken from the working directory, as the loader takes any path it is given.
TEST_F(KernelBinding, LibraryByTheThreeNames) {
  const std::pair<std::string, bool> names[] = {
      {full_library, false},
      {full_library.substr(0, full_library.size() - 3), false},  // without ".so"
      {"zrkstub", true},                                          // "lib" name ".so"
      {"libzrkstub", true},                                       // name ".so"
      {"./libzrkstub.so", true},
  };
  for (const auto& [name, relative] : names) {
    SCOPED_TRACE(name);
    ZRIOP__forget_kernel();
    EXPECT_FALSE(mapped(full_library));
    EXPECT_EQ(0, ZRIOP_set_korvadine_library(name.c_str()));
    EXPECT_EQ(ZRIOP_KERNEL_LIBRARY, ZRIOP__ask_kernel_mode());
    EXPECT_EQ(name, ZRIOP__ask_kernel_library());
    {
      std::unique_ptr<InDirectory> in;
      if (relative) in = std::make_unique<InDirectory>(kernel_dir);
      ASSERT_EQ(0, initializeKorvadineInterface()) << reason();
    }
    EXPECT_TRUE(ZRIOP__kernel_loaded());
    EXPECT_TRUE(mapped(full_library));
    expect_stub_table();
  }
  ZRIOP__forget_kernel();
  EXPECT_FALSE(mapped(full_library));
}

// A bare name not in the working directory, or a name that starts with "lib" or ends in ".so",
// gets no third form.
TEST_F(KernelBinding, OnlyBareNamesGetTheLibForm) {
  for (const char* name : {"zrkstub", "libzrkstub.so", "zrkstub.so"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0, ZRIOP_set_korvadine_library(name));
    EXPECT_EQ(ZRIOP_err_kernel_not_available, initializeKorvadineInterface());
    EXPECT_FALSE(ZRIOP__kernel_loaded());
  }
  InDirectory in(kernel_dir);
  EXPECT_EQ(0, ZRIOP_set_korvadine_library("zrkstub.so"));
  EXPECT_EQ(ZRIOP_err_kernel_not_available, initializeKorvadineInterface());
  EXPECT_EQ(0, ZRIOP_set_korvadine_library("libzrkstub.so"));
  EXPECT_EQ(0, initializeKorvadineInterface());
}

TEST_F(KernelBinding, NamesOf255CharactersOrMoreAreRefused) {
  EXPECT_EQ(0, ZRIOP_set_korvadine_library(full_library.c_str()));
  for (size_t n : {255, 256, 1000}) {
    EXPECT_EQ(1, ZRIOP_set_korvadine_library(std::string(n, 'k').c_str())) << n;
    EXPECT_EQ(full_library, ZRIOP__ask_kernel_library());
  }
  const std::string longest(254, 'k');
  EXPECT_EQ(0, ZRIOP_set_korvadine_library(longest.c_str()));
  EXPECT_EQ(longest, ZRIOP__ask_kernel_library());
  // Neither longer form fits, so neither is tried (a cut one would name another file).
  EXPECT_EQ(ZRIOP_err_kernel_not_available, initializeKorvadineInterface());
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_set_korvadine_library(nullptr));
  EXPECT_EQ(longest, ZRIOP__ask_kernel_library());
}

// A library that lacks an operation is refused and let go; so is a name that is not there.
TEST_F(KernelBinding, LibraryLackingAnOperationIsUnloaded) {
  EXPECT_EQ(0, ZRIOP_set_korvadine_library(short_library.c_str()));
  EXPECT_EQ(ZRIOP_err_kernel_not_available, initializeKorvadineInterface());
  EXPECT_FALSE(ZRIOP__kernel_loaded());
  EXPECT_FALSE(mapped(short_library));
  EXPECT_EQ(0, LDR_ask_image_count(LDR_MODE_ANY));
  EXPECT_EQ(0, ZRIOP_set_korvadine_library(dir_.path("none").c_str()));
  EXPECT_EQ(ZRIOP_err_kernel_not_available, initializeKorvadineInterface());
  EXPECT_EQ(0, ZRIOP__ask_depth());
}

// Once loaded, a binding loads nothing more, not even for a new name.
TEST_F(KernelBinding, SecondBindingLoadsNothingNew) {
  EXPECT_EQ(0, ZRIOP_set_korvadine_library(full_library.c_str()));
  ASSERT_EQ(0, initializeKorvadineInterface()) << reason();
  const int images = LDR_ask_image_count(LDR_MODE_ANY);
  EXPECT_EQ(0, initializeKorvadineInterface());
  EXPECT_EQ(0, ZRIOP_set_korvadine_library(short_library.c_str()));
  EXPECT_EQ(0, initializeKorvadineInterface());
  EXPECT_EQ(images, LDR_ask_image_count(LDR_MODE_ANY));
  EXPECT_FALSE(mapped(short_library));
  expect_stub_table();
}

// The stop unloads the library and keeps its name; after a new start the next use loads it
// again.
TEST_F(KernelBinding, StopUnloadsAndANewStartLoadsAgain) {
  EXPECT_EQ(0, ZRIOP_set_korvadine_library(full_library.c_str()));
  ASSERT_EQ(0, initializeKorvadineInterface()) << reason();
  EXPECT_TRUE(mapped(full_library));
  ZRIOP_exit_module();
  EXPECT_FALSE(mapped(full_library));
  EXPECT_FALSE(ZRIOP__kernel_loaded());
  ASSERT_EQ(0, ZRIOP_init_module());
  EXPECT_EQ(ZRIOP_KERNEL_LIBRARY, ZRIOP__ask_kernel_mode());
  EXPECT_EQ(full_library, ZRIOP__ask_kernel_library());
  EXPECT_FALSE(mapped(full_library));
  ASSERT_EQ(0, initializeKorvadineInterface()) << reason();
  EXPECT_TRUE(mapped(full_library));
  expect_stub_table();
}

// A stop of the storage manager underneath takes the loader's record of the library with it:
// the binding forgets its handle unread and loads the library again.
TEST_F(KernelBinding, StorageManagerStopForgetsTheLibrary) {
  EXPECT_EQ(0, ZRIOP_set_korvadine_library(full_library.c_str()));
  ASSERT_EQ(0, initializeKorvadineInterface()) << reason();
  const int status = testkit::in_child([] {
    // Undo holds the storage manager as well; each stop gives back one count.
    for (int i = 0; i < 20 && SM__is_started(); ++i) {
      UNDO_exit_module();
      SM_exit_module();
    }
    if (SM__is_started()) return 9;
    if (ZRIOP__kernel_loaded()) return 10;
    SM_init_module();
    if (initializeKorvadineInterface() != 0) return 11;
    if (!ZRIOP__kernel_loaded() || LDR_ask_image_count(LDR_MODE_ANY) != 1) return 12;
    if (slot(ZRIOP__kernel(), 22)() != 922) return 13;
    return 0;
  });
  EXPECT_EQ(0, status);
}

template <int N>
int host_marker() {
  return 700 + N;
}

template <int... N>
ZRIOP_QB_interface_s host_table(std::integer_sequence<int, N...>) {
  ZRIOP_QB_interface_s table{};
  Operation ops[] = {host_marker<N>...};
  static_assert(sizeof ops == sizeof table);
  std::memcpy(&table, ops, sizeof table);
  return table;
}

// A host's table is copied and bound as it is; one that lacks an operation the library calls
// is refused when the kernel is first used. The allocation, which is never called, may be null.
TEST_F(KernelBinding, HostTable) {
  EXPECT_EQ(ZRIOP_err_bad_argument, ZRIOP_set_korvadine_functions(nullptr));
  EXPECT_EQ(ZRIOP_KERNEL_NONE, ZRIOP__ask_kernel_mode());

  ZRIOP_QB_interface_s table = host_table(std::make_integer_sequence<int, 23>());
  EXPECT_EQ(0, ZRIOP_set_korvadine_functions(&table));
  table = ZRIOP_QB_interface_s{};  // copied: the host's own table may go
  EXPECT_EQ(ZRIOP_KERNEL_HOST_TABLE, ZRIOP__ask_kernel_mode());
  ASSERT_EQ(0, initializeKorvadineInterface()) << reason();
  for (int i = 0; i < ZRIOP_QB_OPERATION_COUNT; ++i) EXPECT_EQ(700 + i, slot(ZRIOP__kernel(), i)());
  EXPECT_EQ(0, LDR_ask_image_count(LDR_MODE_ANY));

  table = host_table(std::make_integer_sequence<int, 23>());
  table.QB_MEMORY_alloc = nullptr;
  EXPECT_EQ(0, ZRIOP_set_korvadine_functions(&table));
  EXPECT_EQ(0, initializeKorvadineInterface());
  for (int missing = 0; missing < ZRIOP_QB_OPERATION_COUNT; ++missing) {
    if (missing == 7) continue;
    SCOPED_TRACE(missing);
    table = host_table(std::make_integer_sequence<int, 23>());
    reinterpret_cast<Operation*>(&table)[missing] = nullptr;
    EXPECT_EQ(0, ZRIOP_set_korvadine_functions(&table));
    EXPECT_EQ(ZRIOP_err_kernel_not_available, initializeKorvadineInterface());
  }
}

}  // namespace
}  // namespace zriop_parts_test
