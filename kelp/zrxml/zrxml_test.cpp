// The XML binder: loading and binding libzrxml.so through the loader, the clean-up of a binding
// that fails part-way, unbinding, and the XML error table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "kelp/error/error.h"
#include "kelp/ldr/ldr.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/zrxml/zrxml.h"
#include "kelp/zrxml/zrxml_private.h"
#include "testkit/kelp_test.h"

namespace {

constexpr int kSymbolNotFound = 1020190;

class Zrxml : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    testkit::LoggedStorageTest::SetUp();
    // The raises here are expected; a trace back of each would only slow the tests down.
    ERROR_set_traceback(false);
    use_library_dir(ZRXML_LIB_DIR);
  }
  void TearDown() override {
    ZRXML_exit();
    testkit::LoggedStorageTest::TearDown();
  }
  static void use_library_dir(const char* dir) { setenv("ZRII_LIB_PATH", dir, 1); }

  static std::set<void*> slot_values() {
    std::set<void*> values;
    const void* const* slots = reinterpret_cast<const void* const*>(pvtbl_zrxml);
    for (int i = 0; i < ZRXML_SLOT_COUNT; ++i) values.insert(const_cast<void*>(slots[i]));
    return values;
  }
  static bool all_slots_null(const ZRXML_vtbl_s& table) {
    ZRXML_vtbl_s zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&table, &zero, sizeof zero) == 0;
  }
  // Whether the real library is mapped in the process.
  static bool library_mapped() {
    void* h = dlopen(ZRXML_LIB_DIR "/libzrxml.so", RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }
};

TEST_F(Zrxml, InitBindsEverySlotToItsNamedEntryPoint) {
  EXPECT_EQ(pvtbl_zrxml, nullptr);
  ASSERT_EQ(ZRXML_init(), 0);
  ASSERT_NE(pvtbl_zrxml, nullptr);
  LDR_image_s* image = LDR_find_image_by_name("zrxml", LDR_MODE_MODULE);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->reference_count, 1);
  const void* const* slots = reinterpret_cast<const void* const*>(pvtbl_zrxml);
  for (int i = 0; i < ZRXML_SLOT_COUNT; ++i) {
    void* want = dlsym(image->handle, ZRXML__slot_names[i]);
    ASSERT_NE(want, nullptr) << ZRXML__slot_names[i];
    EXPECT_EQ(slots[i], want) << "slot " << i << " " << ZRXML__slot_names[i];
  }
  EXPECT_EQ(slot_values().size(), size_t(ZRXML_SLOT_COUNT));  // 128 distinct entry points
}

TEST(ZrxmlTable, SlotOrder) {
  struct Anchor {
    size_t offset;
    int slot;
    const char* name;
  };
  // Fixed points of the slot order, against the members and the bound names.
  const Anchor anchors[] = {
      {offsetof(ZRXML_vtbl_s, XERCES_SAX_init), 0, "XERCES_SAX_init"},
      {offsetof(ZRXML_vtbl_s, XERCES_SAX_attribute_get_nth_value), 16,
       "XERCES_SAX_attribute_get_nth_value"},
      {offsetof(ZRXML_vtbl_s, XERCES_DOM_init), 17, "XERCES_DOM_init"},
      {offsetof(ZRXML_vtbl_s, XERCES_DOM_writeDomTreeToBuffer), 22,
       "XERCES_DOM_writeDomTreeToBuffer"},
      {offsetof(ZRXML_vtbl_s, XERCES_DOM_getAttributeIndex), 48, "XERCES_DOM_getAttributeIndex"},
      {offsetof(ZRXML_vtbl_s, XERCES_DOM_createDocument), 66, "XERCES_DOM_createDocument"},
      {offsetof(ZRXML_vtbl_s, XERCES_DOM_writeDomTreeToFile), 89, "XERCES_DOM_writeDomTreeToFile"},
      {offsetof(ZRXML_vtbl_s, XERCES_DOM_importNode), 120, "XERCES_DOM_importNode"},
      {offsetof(ZRXML_vtbl_s, XERCES_writeUrlFileToStream), 125, "XERCES_writeUrlFileToStream"},
      {offsetof(ZRXML_vtbl_s, XERCES_DOM_setAttributeUTF8), 127, "XERCES_DOM_setAttributeUTF8"},
  };
  for (const Anchor& a : anchors) {
    EXPECT_EQ(a.offset, a.slot * sizeof(void (*)(void))) << a.name;
    EXPECT_STREQ(ZRXML__slot_names[a.slot], a.name);
  }
  EXPECT_EQ(sizeof(ZRXML_vtbl_s), ZRXML_SLOT_COUNT * sizeof(void (*)(void)));
}

TEST_F(Zrxml, SecondInitLoadsNothing) {
  ASSERT_EQ(ZRXML_init(), 0);
  ZRXML_vtbl_s* table = pvtbl_zrxml;
  // Even a path that now finds nothing is not looked at again.
  use_library_dir("/nonexistent");
  EXPECT_EQ(ZRXML_init(), 0);
  EXPECT_EQ(pvtbl_zrxml, table);
  EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 1);
  EXPECT_EQ(LDR_find_image_by_name("zrxml", LDR_MODE_MODULE)->reference_count, 1);
}

TEST_F(Zrxml, ExitWithoutInitDoesNothing) {
  EXPECT_EQ(ZRXML_exit(), 0);
  EXPECT_EQ(pvtbl_zrxml, nullptr);
  EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 0);
}

TEST_F(Zrxml, ExitClearsTheSlotsAndReleasesTheLibrary) {
  ASSERT_EQ(ZRXML_init(), 0);
  EXPECT_TRUE(library_mapped());
  ZRXML_vtbl_s* table = pvtbl_zrxml;
  EXPECT_EQ(ZRXML_exit(), 0);
  EXPECT_EQ(pvtbl_zrxml, table);
  EXPECT_TRUE(all_slots_null(*pvtbl_zrxml));
  EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 0);
  EXPECT_FALSE(library_mapped());
  EXPECT_EQ(ZRXML_exit(), 0);
  // The error texts stay registered.
  EXPECT_STREQ(ERROR_decode(3340012), "ZRXML_dom_not_supported_err");
}

TEST_F(Zrxml, ExitLeavesTheLibraryToAnotherHolder) {
  ASSERT_EQ(ZRXML_init(), 0);
  LDR_image_s* other = LDR_load_image("zrxml", LDR_MODE_MODULE);
  EXPECT_EQ(other->reference_count, 2);
  EXPECT_EQ(ZRXML_exit(), 0);
  EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 1);
  EXPECT_EQ(other->reference_count, 1);
  EXPECT_TRUE(library_mapped());
  LDR_unload_image(other, 0);
  EXPECT_FALSE(library_mapped());
}

// The metadata code's round trip through the table, the buffer coming from the storage manager.
void round_trip(const char* location) {
  ZRXML_vtbl_s& x = *pvtbl_zrxml;
  int status = -1;
  void* h = x.XERCES_DOM_init(&status, 0, 0);
  ASSERT_EQ(status, 0);
  ASSERT_NE(x.XERCES_DOM_createDocument(h, "folderContents"), nullptr);
  void* root = x.XERCES_DOM_getFirstChild(x.XERCES_DOM_getDocument(h));
  void* entry = x.XERCES_DOM_createElement(h, "folderProperties");
  ASSERT_EQ(x.XERCES_DOM_setAttribute(entry, "location", location), 0);
  x.XERCES_DOM_appendChild(root, x.XERCES_DOM_createTextNode(h, "\n"));
  x.XERCES_DOM_appendChild(root, entry);

  SM_statistics_s before, after;
  SM_ask_statistics(&before);
  char* text = x.XERCES_DOM_writeDomTreeToBuffer(x.XERCES_DOM_getDocument(h));
  ASSERT_NE(text, nullptr);
  SM_ask_statistics(&after);
  EXPECT_EQ(after.transient_allocs + after.persistent_allocs,
            before.transient_allocs + before.persistent_allocs + 1);
  EXPECT_EQ(x.XERCES_DOM_term(h), 0);

  h = x.XERCES_DOM_init(&status, 0, 0);
  EXPECT_EQ(x.XERCES_DOM_parsebuf(h, text, int(std::strlen(text)), 0, 2), 0);
  SM_free(text);
  void* doc = x.XERCES_DOM_getDocument(h);
  EXPECT_EQ(x.XERCES_DOM_normalize(doc), 0);
  root = x.XERCES_DOM_getFirstChild(doc);
  void* nl = x.XERCES_DOM_getFirstChild(root);
  EXPECT_EQ(x.XERCES_DOM_getNodeType(nl), 3);
  EXPECT_STREQ(x.XERCES_DOM_getNodeValue(nl), "\n");
  EXPECT_STREQ(x.XERCES_DOM_getAttribute(x.XERCES_DOM_getNextSibling(nl), "location"), location);
  EXPECT_EQ(x.XERCES_DOM_term(h), 0);
}

TEST_F(Zrxml, TheBoundLibraryWorksAgainAfterAnUnload) {
  ASSERT_EQ(ZRXML_init(), 0);
  round_trip("images/preview");
  // A document left open goes with the library (the leak check of the test build sees it).
  int status = -1;
  void* open = pvtbl_zrxml->XERCES_DOM_init(&status, 0, 0);
  ASSERT_NE(pvtbl_zrxml->XERCES_DOM_createDocument(open, "folderContents"), nullptr);
  ASSERT_EQ(ZRXML_exit(), 0);
  ASSERT_FALSE(library_mapped());
  // A fresh load starts the parser afresh.
  ASSERT_EQ(ZRXML_init(), 0);
  round_trip("cgm/sheet1");
}

// The image record and the decoder range belong to one run of the storage manager: a later run
// binds afresh, whether or not the binding was undone before the stop.
TEST_F(Zrxml, ANewRunOfTheStorageManagerBindsAfresh) {
  for (bool exit_first : {false, true}) {
    SCOPED_TRACE(exit_first ? "unbound before the stop" : "bound through the stop");
    ASSERT_EQ(ZRXML_init(), 0);
    if (exit_first) {
      ASSERT_EQ(ZRXML_exit(), 0);
    }
    SM_exit_module();
    SM_init_module();
    EXPECT_EQ(ERROR_decode(3340025), nullptr);  // the ranges went with the stop
    ASSERT_EQ(ZRXML_init(), 0);
    EXPECT_STREQ(ERROR_decode(3340025), "ZRXML_xmlexception_W_HighBounds");
    LDR_image_s* image = LDR_find_image_by_name("zrxml", LDR_MODE_MODULE);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->reference_count, 1);
    EXPECT_EQ(pvtbl_zrxml->XERCES_DOM_init, dlsym(image->handle, "XERCES_DOM_init"));
    round_trip("after/restart");
    EXPECT_EQ(testkit::raised_quietly([] { EXPECT_EQ(ZRXML_exit(), 0); }), 0);
    EXPECT_TRUE(all_slots_null(*pvtbl_zrxml));
    EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 0);
  }
  // A stop while bound, then an unbinding with no storage manager running: nothing of the ended
  // run is released again.
  ASSERT_EQ(ZRXML_init(), 0);
  SM_exit_module();
  EXPECT_EQ(testkit::raised_quietly([] { EXPECT_EQ(ZRXML_exit(), 0); }), 0);
  EXPECT_TRUE(all_slots_null(*pvtbl_zrxml));
  SM_init_module();
}

// The allocator entry point is not a slot of the table but is required all the same: the
// readers release the library's buffers with SM_free.
TEST_F(Zrxml, MissingEntryPointLeavesNothingBound) {
  struct Case {
    const char* dir;
    const char* missing;
  };
  const Case cases[] = {{ZRXML_STUB_NO_NORMALIZE_DIR, "XERCES_DOM_normalize"},
                        {ZRXML_STUB_NO_ALLOCATOR_DIR, "XERCES_set_allocator"}};
  for (const Case& k : cases) {
    use_library_dir(k.dir);
    // A retry goes through the same steps and leaves no more behind than the first try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string message;
      EXPECT_EQ(testkit::raised_quietly([] { ZRXML_init(); }, &message), kSymbolNotFound);
      EXPECT_NE(message.find(std::string("Symbol ") + k.missing + " not found"), std::string::npos)
          << message;
      EXPECT_EQ(pvtbl_zrxml, nullptr);
      EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 0) << k.missing;
    }
  }
}

TEST_F(Zrxml, FailedBindClearsSlotsAlreadyBound) {
  ASSERT_EQ(ZRXML_init(), 0);
  ASSERT_EQ(ZRXML_exit(), 0);
  // The table exists now; a failed bind must leave it all null, not half filled from the stub.
  use_library_dir(ZRXML_STUB_NO_NORMALIZE_DIR);
  EXPECT_EQ(testkit::raised_quietly([] { ZRXML_init(); }), kSymbolNotFound);
  EXPECT_TRUE(all_slots_null(*pvtbl_zrxml));
  EXPECT_EQ(LDR_ask_image_count(LDR_MODE_ANY), 0);
}

TEST_F(Zrxml, LibraryNotFoundRaisesTheLoadersCode) {
  use_library_dir("/nonexistent/zrxml");
  EXPECT_EQ(testkit::raised_quietly([] { ZRXML_init(); }), LDR_ERROR_BASE + LDR_library_not_found);
  EXPECT_EQ(pvtbl_zrxml, nullptr);
  use_library_dir(ZRXML_LIB_DIR);
  EXPECT_EQ(ZRXML_init(), 0);
}

TEST_F(Zrxml, NoteOnlyAtCheckingLevelTwo) {
  for (int level : {0, 1, 2}) {
    MACH__checking_level = level;
    long read = 0;
    testkit::text_since(log_, &read);
    ASSERT_EQ(ZRXML_init(), 0);
    std::string log = testkit::text_since(log_, &read);
    EXPECT_EQ(log.find("ZRXML successfully loaded...") != std::string::npos, level == 2)
        << level << ": " << log;
    ZRXML_exit();
  }
  MACH__checking_level = 0;
}

TEST_F(Zrxml, ErrorTable) {
  const ERROR_code_message_s* table = ZRXML__ask_error_table();
  int rows = 0;
  std::set<int> codes;
  for (const ERROR_code_message_s* r = table; r->code != 0; ++r) {
    ++rows;
    codes.insert(r->code);
    EXPECT_GE(r->code, 3340000);
    EXPECT_LE(r->code, 3340378);
    EXPECT_EQ(std::strncmp(r->message, "ZRXML_", 6), 0) << r->code;
  }
  EXPECT_EQ(rows, 376);
  EXPECT_EQ(codes.size(), 376u);
  EXPECT_EQ(codes.count(3340003), 0u);
  EXPECT_EQ(codes.count(3340019), 0u);
  EXPECT_EQ(codes.count(3340022), 0u);

  ASSERT_EQ(ZRXML_init(), 0);
  struct Row {
    int code;
    const char* message;
  };
  const Row rows_wanted[] = {
      {3340000, "ZRXML_unknown_initialization_error"},
      {3340002, "ZRXML_wrong_dom_node_type"},
      {3340004, "ZRXML_dom_index_size_err"},
      {3340018, "ZRXML_dom_invalid_access_err"},
      {3340021, "ZRXML_icu_transcoding_failure"},
      {3340023, "ZRXML_xmlexception_W_LowBounds"},
      {3340025, "ZRXML_xmlexception_W_HighBounds"},
      {3340066, "ZRXML_xmlexception_Gen_CouldNotOpenExtEntity"},
      {3340093, "ZRXML_xmlexception_Scan_CouldNotOpenSource"},
      {3340115, "ZRXML_xmlexception_Trans_CantCreateCvtrFor"},
      {3340302, "ZRXML_xmlexception_Out_Of_Memory"},
      {3340378, "ZRXML_xmlexception_E_HighBounds"},
  };
  for (const Row& r : rows_wanted) EXPECT_STREQ(ERROR_decode(r.code), r.message) << r.code;
  EXPECT_EQ(ERROR_decode(3340003), nullptr);
  EXPECT_EQ(ERROR_decode(3340019), nullptr);
  EXPECT_EQ(ERROR_ask_base(3342499), 3340000);
}

}  // namespace
