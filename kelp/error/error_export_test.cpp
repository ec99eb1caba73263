// Linked against libkelp.so alone: what a host sees of the error module.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "kelp/error/error.h"

namespace {

void* library() {
  // RTLD_NOLOAD yields a handle only for a library that is already loaded, so the lookups below
  // see the copy this test is linked to.
  static void* handle = dlopen(ZR_KELP_SO, RTLD_NOW | RTLD_NOLOAD);
  return handle;
}

TEST(ErrorExport, EntryPointsResolveByPlainName) {
  ASSERT_NE(nullptr, library()) << dlerror();
  void* raise = dlsym(library(), "ERROR_raise");
  ASSERT_NE(nullptr, raise) << dlerror();
  EXPECT_EQ(reinterpret_cast<void*>(&ERROR_raise), raise);
  EXPECT_NE(nullptr, dlsym(library(), "MACH_init_module")) << dlerror();
  // The expected null: this name is for use inside the library and must stay out of its exported
  // symbols.
  EXPECT_EQ(nullptr, dlsym(library(), "ERROR__install_handlers"));
}

TEST(ErrorExport, HostCatchesTheBaseClassOfAnErrorRaisedInTheLibrary) {
  auto raise = reinterpret_cast<void (*)(const char*, int, int, const char*, ...)>(
      dlsym(library(), "ERROR_raise"));
  ASSERT_NE(nullptr, raise);
  try {
    raise("host.cpp", 7, 1234, "from %s", "the library");
    FAIL() << "ERROR_raise returned";
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    // The cast to the derived class works only while host and library agree on the type
    // information of the exception classes.
    EXPECT_NE(nullptr, dynamic_cast<Kez::Error::Standard*>(&ex));
    EXPECT_EQ(1234, ex.askCode());
    EXPECT_STREQ("from the library", ex.askSyslogMessage());
    ex.doDefaultEndAction(ERROR_recover_default);
  }
}

}  // namespace
