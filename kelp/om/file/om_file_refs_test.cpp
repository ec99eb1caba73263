// File and external references over files the independent writer makes and over the
// hand-written A -> B pair: tag files and histories from the file reference table, targets
// bound to the fields that wait for them, stubs for what is not read, the handlers' say over
// references whose target is gone, the clean-up and the refusals of damaged tables.
//
// The loader is not driven here: the tests read a file's tables, enter waiting fields on
// objects they made themselves and call the reference steps in the order a read does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/file/om_file_refs_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_rog.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_ref_handlers.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_reference_fixture.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/om/memory_io.h"
#include "testkit/omfile/omfile.h"
#include "testkit/partfile/partfile.h"

namespace {

namespace of = testkit::omfile;
using testkit::caught;

// The damage tests expect this code when an external reference names a file index outside the file
// reference table. The next two separate a length or count that cannot be true, such as -1, from
// one that runs past the data, such as 1 << 30.
constexpr int kInternal = 65;
constexpr int kCorrupt = 580044;
constexpr int kEndOfFile = 580066;

// What the handlers were told, one line each.
std::vector<std::string>* told = nullptr;
// What on_ref_deleted answers for each reference it is asked about. SetUp puts it back to
// OM_REF_SET_NULL, so a test that changes it does not affect the next one.
int deleted_answer = OM_REF_SET_NULL;

// The tag is looked up at the moment of the call, so the line shows what the tag stood for while
// the handler was being asked. " marked" is added only when that is a stub with flag 0x80 set. A
// reference dropped while its target is a real object gives the plain "deleted <id>".
int on_ref_deleted(OM_object_s*, int attribute_id, unsigned tag) {
  void* p = TAG_ask_pointer_of_tag(tag);
  const bool marked = OM_is_stub(p) && (((OM_object_s*)p)->om_flags & 0x80) != 0;
  if (told != nullptr)
    told->push_back("deleted " + std::to_string(attribute_id) + (marked ? " marked" : ""));
  return deleted_answer;
}
// Only the attribute id, the state and the version are written down; the object, the target and
// the history are ignored. Comparing a whole line thus checks all three at once, for instance
// "done <id> state 2 version 4" for a reference bound with OM_ref_state_same.
void on_resolution_done(OM_object_s*, int attribute_id, void*, OM_ref_state_t state, int version,
                        OM_file_history_s*) {
  if (told != nullptr)
    told->push_back("done " + std::to_string(attribute_id) + " state " + std::to_string(state) +
                    " version " + std::to_string(version));
}

// What the post-read function was called with, one line each; it renames "moved".
std::vector<std::string>* post_reads = nullptr;
// The line is recorded before the name is replaced, so the log shows the name as it came from the
// file, while the tag file is made under the new one. post_reads must point at a vector whenever
// this function is registered and a file is read, since it is used without a check.
void record_post_read(const char* current, char** name, char** text) {
  post_reads->push_back(std::string(current) + ": " + (*name != nullptr ? *name : "(null)") +
                        " / " + (*text != nullptr ? *text : "(null)"));
  if (*name != nullptr && std::strcmp(*name, "moved") == 0) {
    *name = (char*)SM_alloc(8);
    // "arrived" is 7 characters and a terminator, which fills the 8 bytes allocated exactly. A
    // longer name needs a larger SM_alloc.
    std::strcpy(*name, "arrived");
  }
}

// The resolve-reference callback: the tag and state it is told to give.
unsigned callback_tag = 0;
OM_ref_state_t callback_state = 0;
// Gives the same answer for whatever reference it is asked about. A callback_tag of 0 with
// OM_ref_state_same leaves the reader to find the target by its own lookup, which the test of
// holders and arrays uses for its first pass.
unsigned answer_by_callback(TAG_file_s*, unsigned, unsigned, OM_ref_state_t* state) {
  *state = callback_state;
  return callback_tag;
}

// Fixture that runs the reference steps on waiting fields entered by the test itself. Files are
// served from memory under a chosen name, and the handlers write into told_ through the global
// pointer, because they are plain functions that cannot reach the fixture.
class FileRefsTest : public om_reference_test::ReferenceTest {
 protected:
  // The base SetUp comes first: it provides the root object, the classes and the log that the
  // tests use, and the data manager "OM" is looked up only after it.
  void SetUp() override {
    ReferenceTest::SetUp();
    io_ = std::make_unique<testkit::om::MemoryIo>();
    told = &told_;
    deleted_answer = OM_REF_SET_NULL;
    // Only the handler for deleted references and the one for finished resolutions are given. The
    // other three places stay null, so told_ holds nothing but "deleted" and "done" lines.
    const OM_ref_handlers_s handlers{on_ref_deleted, nullptr, on_resolution_done, nullptr,
                                     nullptr};
    OM_set_ref_handlers(&handlers);
    om_ = TAG_ask_dm_of_name("OM");
    // The reader's own assertions run too.
    MACH__checking_level = 1;
  }
  // The handlers and callbacks are registered with the library, not with the fixture, so each has
  // to be taken back here or it would still be in force in the next test. told is cleared as well,
  // because the vector it points at is destroyed with the fixture.
  void TearDown() override {
    OM_set_ref_handlers(nullptr);
    OM_register_tag_file_post_read(nullptr);
    OM_register_install_filename_fn(nullptr);
    OM_remove_resolve_ref_callback();
    told = nullptr;
    io_.reset();
    ReferenceTest::TearDown();
  }

  // A file of one root object (the writer's smallest) with these tables.
  static of::File file_with(std::vector<of::FileRef> files, std::vector<of::ExternalRef> externals) {
    // The objects of the smallest file are kept as they are and only the two tables are replaced,
    // so a failure in a test comes from the tables or from the fields the test entered.
    of::File f = of::root_object_file();
    f.files = std::move(files);
    f.externals = std::move(externals);
    return f;
  }
  // The version stays at the writer's default, which makes an entry without handle text: the
  // post-read function sees a null text for it. A revision becomes a suffix of the tag file's
  // name, so "other" with "B" is looked up as "other B".
  static of::FileRef plain(std::string name, std::string revision = "") {
    of::FileRef r;
    r.name = std::move(name);
    r.revision = std::move(revision);
    return r;
  }
  // Version '1' entries carry a handle text, version '2' entries a history as well. Each history
  // pair is a save time followed by a magic cookie: {1000, 77} is read back as save_time 1000 and
  // magic_cookie 77 at the same index.
  static of::FileRef versioned(char version, std::string name, std::string handle,
                               std::vector<std::pair<int32_t, int32_t>> history = {}) {
    of::FileRef r;
    r.version = version;
    r.name = std::move(name);
    r.handle = std::move(handle);
    r.history = std::move(history);
    return r;
  }

  // Opens the bytes as `name`, enters the waiting fields that `wait` enters, then runs the
  // reference steps of a read up to `steps` (1 file references, 2 external references, 3 their
  // completion, 4 the clean-up). What was raised is returned.
  testkit::Raised read(const std::string& bytes, std::function<void(OM_read_data_s*)> wait,
                       int steps = 4, const std::string& name = "home",
                       std::function<void(OM_read_data_s*)> after = nullptr) {
    // The name matters beyond finding the bytes. It is the name the file is opened under, against
    // which the reader compares its references to itself, so the rename and install tests depend
    // on it.
    io_->add(name, bytes);
    OM__file_tables_request_s request;
    request.name = name.c_str();
    request.after_tables = [&](OM_read_data_s* data) {
      // The root object is set before wait runs, so that a test can replace it there. The test of
      // a history without a root object does this by setting it to null.
      data->root_object = root_;
      if (wait) wait(data);
      // The steps are cumulative and keep the order the private header asks for: steps = 2 runs
      // the file references and then the external references. A test that wants to look at the
      // state in between stops early and calls the remaining steps itself from after.
      if (steps >= 1) OM__read_file_references(data);
      if (steps >= 2) OM__read_external_references(data);
      if (steps >= 3) OM__complete_external_references(data);
      if (steps >= 4) OM__clean_up_file_references(data);
      // Runs while the read's data is still alive, which is the only time the later reference
      // steps can be called by a test. It is not reached if an earlier step raises.
      if (after) after(data);
    };
    OM__file_tables_dump_s dump;
    // Errors are raised out of OM__read_file_tables and turned into a result here, so a test can
    // go on to look at the fields after a failed read. Code 0 means nothing was raised.
    return caught([&] { OM__read_file_tables(request, &dump); });
  }
  testkit::Raised read(const of::File& f, std::function<void(OM_read_data_s*)> wait,
                       int steps = 4) {
    return read(f.finish(), std::move(wait), steps);
  }

  // Enters the field of attribute_id of o as waiting for external reference x.
  void wait_on(OM_read_data_s* data, long x, OM_object_s* o, int attribute_id) {
    // The object is its own holder here and the field's address follows from the attribute's
    // offset. That fits only fields lying directly in the object; array elements and optional
    // values have another holder and another address, so those tests call
    // OM__wait_for_external_reference themselves.
    const OM_attribute_s* a = att(attribute_id);
    OM__wait_for_external_reference(data, x, o, o, (char*)o + a->offset, a);
  }

  // A lookup that creates nothing: the tests take a null result as proof that the tag file was
  // never made or has been cleaned up.
  TAG_file_s* tag_file(const char* name) { return TAG_ask_file_id_of_filename_tol(om_, name); }
  // The root object keeps its histories in a set looked up by tag file. A root without the set, or
  // a null file, gives null, so a caller can pass the result of tag_file straight in.
  OM_file_history_s* history_of(TAG_file_s* file) {
    if (root_->referenced_save_histories == nullptr || file == nullptr) return nullptr;
    return (OM_file_history_s*)OM_2hash_set_lookup(root_->referenced_save_histories, file);
  }
  // The post-read calls that reading the file's references makes.
  std::vector<std::string> post_reads_of(const of::File& f) {
    std::vector<std::string> seen;
    post_reads = &seen;
    OM_register_tag_file_post_read(record_post_read);
    // One step is enough, because the post-read function is called while the file reference table
    // is read. The vector it writes to is local, so the global pointer is cleared again before the
    // function returns.
    const testkit::Raised r = read(f, nullptr, 1);
    post_reads = nullptr;
    EXPECT_EQ(0, r.code) << r.message;
    return seen;
  }
  // A history without entries may have no array at all; null therefore counts as length 0, the
  // same as an empty array.
  static int length(const OM_int_vla_s* v) { return v != nullptr ? v->number_of_elements : 0; }

  std::unique_ptr<testkit::om::MemoryIo> io_;
  std::vector<std::string> told_;
  unsigned char om_ = 0;
};

// ---- Objects of other files ----

TEST_F(FileRefsTest, AFileNeverLoadedGivesAStubWhoseReferencesAreTheWaitingFields) {
  // One reference is awaited by a pointer field and a tag field. Both must end at the same stub:
  // the first holds its address, the second its tag.
  OM_object_s* a = make();
  const of::File f =
      file_with({versioned('2', "gear", "h-gear", {{1000, 77}, {2000, 78}})}, {of::ext_object(0, 7, 3)});
  ASSERT_EQ(0, read(f, [&](OM_read_data_s* d) {
                 wait_on(d, 0, a, c_.plain);
                 wait_on(d, 0, a, c_.plain_tag);
               }).code);
  TAG_file_s* gear = tag_file("gear");
  ASSERT_NE(nullptr, gear);
  EXPECT_STREQ("h-gear", TAG_ask_user_string_of_file_id(gear));
  auto* stub = (OM_stub_s*)pointer_at(a, offset(c_.plain));
  ASSERT_TRUE(OM_is_stub(stub));
  // Flag 0x80 is clear because the file was never loaded, so nothing is known to be missing. The
  // test of a fully loaded file sees the flag set when its handler is asked.
  EXPECT_EQ(0, stub->om_flags & 0x80);
  EXPECT_EQ(gear, TAG_ask_file_id_of_tag(stub->tag));
  EXPECT_EQ(7u, TAG_ask_sub_file_id_of_tag(stub->tag));
  EXPECT_EQ(stub, TAG_ask_pointer_of_tag(stub->tag));
  EXPECT_EQ(stub->tag, tag_at(a, offset(c_.plain_tag)));
  EXPECT_NE(nullptr, OM__ask_stub_reference(stub, a, offset(c_.plain)));
  // A stub reference is looked up by object and field offset, so two fields of one object waiting
  // for the same target have a record each.
  EXPECT_NE(nullptr, OM__ask_stub_reference(stub, a, offset(c_.plain_tag)));
  // The history of the version-"2" entry belongs to the root object, held by both references.
  OM_file_history_s* h = history_of(gear);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(root_, h->root_object);
  ASSERT_EQ(2, length(h->save_time));
  EXPECT_EQ(1000, h->save_time->values[0]);
  EXPECT_EQ(78, h->magic_cookie->values[1]);
  // One history serves the file entry, and its count goes up once for each reference using it:
  // c_.plain and c_.plain_tag make 2.
  EXPECT_EQ(2, h->reference_count);
  // Stub targets are not reported resolved.
  EXPECT_TRUE(told_.empty());
  check_world();
}

// Runs the same tables through the four combinations of byte order and compact flag, and expects
// the same values from each.
TEST_F(FileRefsTest, TablesReadAlikeInBothByteOrdersPlainAndCompact) {
  for (const of::ByteOrder order : {of::ByteOrder::little, of::ByteOrder::big}) {
    for (const int32_t flags : {0, (int32_t)of::kCompact}) {
      SCOPED_TRACE(std::to_string((int)order) + " " + std::to_string(flags));
      // The name differs in each pass because tag files and histories stay behind. With one shared
      // name, the root would keep the history of the first pass and drop the later ones, and the
      // history checks would no longer test the later passes.
      const std::string name = "gear " + std::to_string((int)order) + std::to_string(flags);
      // The values are chosen to show a wrong width or sign: -5 must stay negative, and 300000 and
      // 70000 are both above 65535, so they do not survive being cut to 16 bits.
      of::File f = file_with({versioned('2', name, "h", {{1000, 77}, {-5, 300000}})},
                             {of::ext_object(0, 1, 1), of::ext_object(0, 300000, 70000)});
      f.order = order;
      f.flags = flags;
      OM_object_s* a = make();
      // The field waits for reference 1, not 0, so the reader has to step over the first entry by
      // exactly its length in the file. A wrong length in one of the encodings would shift the
      // handle 300000 and the version 70000 checked below.
      ASSERT_EQ(0, read(f, [&](OM_read_data_s* d) { wait_on(d, 1, a, c_.plain); }).code);
      auto* stub = (OM_stub_s*)pointer_at(a, offset(c_.plain));
      ASSERT_TRUE(OM_is_stub(stub));
      EXPECT_EQ(tag_file(name.c_str()), TAG_ask_file_id_of_tag(stub->tag));
      EXPECT_EQ(300000u, TAG_ask_sub_file_id_of_tag(stub->tag));
      EXPECT_EQ(70000, OM__ask_stub_reference(stub, a, offset(c_.plain))->version);
      OM_file_history_s* h = history_of(tag_file(name.c_str()));
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(2, length(h->save_time));
      EXPECT_EQ(-5, h->save_time->values[1]);
      EXPECT_EQ(300000, h->magic_cookie->values[1]);
      // The first reference is unused: no tag for it.
      EXPECT_EQ(0u, TAG_ask_tag_of_handle_info_tol(tag_file(name.c_str()), 1, 1));
    }
  }
  check_world();
}

// The target is already in memory under the second root, so the reference must lead to the object
// itself, for the pointer field as well as the tag field, and no stub may be made on the way.
TEST_F(FileRefsTest, ALoadedObjectOfAnotherFileIsBoundWithItsBackPointer) {
  OM_object_s* a = make();
  OM_object_s* target = make(0, second_root_);
  const unsigned tag = tag_of(target);
  // The handle and version are taken from the target's own tag, and the file name is that of the
  // second file. Together they are what the reader needs to find the loaded object again.
  const of::File f = file_with({plain("reference second")},
                               {of::ext_object(0, (int32_t)TAG_ask_sub_file_id_of_tag(tag),
                                               (int32_t)TAG_ask_version_of_tag(tag))});
  ASSERT_EQ(0, read(f, [&](OM_read_data_s* d) {
                 wait_on(d, 0, a, c_.ptr);
                 wait_on(d, 0, a, c_.tag);
               }).code);
  EXPECT_EQ(target, pointer_at(a, offset(c_.ptr)));
  EXPECT_EQ(tag, tag_at(a, offset(c_.tag)));
  EXPECT_TRUE(refers(a, target, c_.ptr));
  EXPECT_TRUE(refers(a, target, c_.tag));
  EXPECT_EQ(nullptr, OM__first_inter_file_stub());
  // The walk is ended even though it found no stub; each test that starts one with
  // OM__first_inter_file_stub closes it like this.
  OM__end_inter_file_stub_walk();
  // Both fields reported, newest entered first.
  ASSERT_EQ(2u, told_.size());
  // c_.tag was entered after c_.ptr and is therefore reported first. State 2 is how
  // OM_ref_state_same prints, and the version is the one written in the external reference.
  EXPECT_EQ("done " + std::to_string(c_.tag) + " state 2 version " +
                std::to_string(TAG_ask_version_of_tag(tag)),
            told_[0]);
  // The file with the target keeps its tags.
  EXPECT_EQ(second_file_, tag_file("reference second"));
  check_world();
}

// A reference can lie in an array element or in an optional value's holder, outside the object
// that owns it. The back pointer and the handler's question must both concern the owner, under the
// attribute the element or value belongs to.
TEST_F(FileRefsTest, BackPointersOfHoldersAndArraysAreTheOwnersAndTheOwnerIsAsked) {
  OM_object_s* target = make(0, second_root_);
  const unsigned tag = tag_of(target);
  // Bound; or the reference is judged another object: the owner is asked, the fields cleared
  // and the back pointers go with them.
  for (const OM_ref_state_t state : {OM_ref_state_same, OM_ref_state_other_object}) {
    SCOPED_TRACE(state);
    OM_object_s* a = make();
    // The array has to have its length before the read, because the address of an element is
    // entered as the waiting field. The last of the three elements is used, so the field is not at
    // the array's start.
    OM_set_array_length(a, c_.ptrs, 3, 0, nullptr);
    auto* array = (OM_pointer_vla_s*)pointer_at(a, offset(c_.ptrs));
    ASSERT_NE(nullptr, array);
    OM_opt_att_value_s* h = holder(a, c_.opt_ptr, true);
    ASSERT_NE(nullptr, h);
    // An optional value lies at an offset that depends on its holder, so the attribute's own
    // offset cannot be used here as wait_on does.
    void* in_holder = (char*)h + OM__opt_att_value_offset(h);
    told_.clear();
    // With the state "same" the callback gives no tag and the reader looks the target up itself.
    // With "other object" it gives the target's real tag, so the field does have a target, which
    // then has to be taken out again.
    callback_tag = state == OM_ref_state_other_object ? tag : 0;
    callback_state = state;
    OM_add_resolve_ref_callback(answer_by_callback);
    ASSERT_EQ(0, read(file_with({plain("reference second")},
                                {of::ext_object(0, (int32_t)TAG_ask_sub_file_id_of_tag(tag), 0)}),
                      [&](OM_read_data_s* d) {
                        // The object and the holder differ here: a is the owner that gets the back
                        // pointer, the array is only where the element lies. The next call does
                        // the same with the holder of the optional value.
                        OM__wait_for_external_reference(d, 0, a, (OM_object_s*)array,
                                                        &array->values[2], att(c_.ptrs));
                        OM__wait_for_external_reference(d, 0, a, (OM_object_s*)h, in_holder,
                                                        att(c_.opt_ptr));
                      })
                     .code);
    if (state == OM_ref_state_same) {
      EXPECT_EQ((void*)target, array->values[2]);
      EXPECT_EQ(target, pointer_at(h, OM__opt_att_value_offset(h)));
      EXPECT_TRUE(refers(a, target, c_.ptrs));
      EXPECT_TRUE(refers(a, target, c_.opt_ptr));
    } else {
      // The optional value was entered last, so it comes first. Neither line ends in " marked",
      // because the tag leads to a real object and not to a stub.
      EXPECT_EQ((std::vector<std::string>{"deleted " + std::to_string(c_.opt_ptr),
                                          "deleted " + std::to_string(c_.ptrs)}),
                told_);
      EXPECT_EQ(nullptr, array->values[2]);
      EXPECT_EQ(nullptr, pointer_at(h, OM__opt_att_value_offset(h)));
      EXPECT_FALSE(refers(a, target, c_.ptrs));
      EXPECT_FALSE(refers(a, target, c_.opt_ptr));
    }
    check_world();
  }
}

// A part without an owner is its own top object and cannot be given a back pointer. The read still
// binds the field and succeeds; a line in the log tells of it.
TEST_F(FileRefsTest, AFieldOutsideAStorableObjectGetsNoBackPointerAndALogLine) {
  OM_object_s* target = make(0, second_root_);
  const unsigned tag = tag_of(target);
  OM_object_s* part = make_part();  // owned by nothing: its own top object
  const OM_attribute_s* a = att(c_.part_ptr, c_.part);
  ASSERT_EQ(0, read(file_with({plain("reference second")},
                              {of::ext_object(0, (int32_t)TAG_ask_sub_file_id_of_tag(tag), 0)}),
                    [&](OM_read_data_s* d) {
                      OM__wait_for_external_reference(d, 0, part, part, (char*)part + a->offset,
                                                      a);
                    })
                   .code);
  EXPECT_EQ(target, pointer_at(part, a->offset));
  EXPECT_FALSE(BPM_has_reference(part, target, a));
  char want[200];
  // The object's address is part of the expected text, so the line found must be about this very
  // part and not an earlier one.
  std::snprintf(want, sizeof want, "OM_read_file: unexpected inter file reference from RefPart %p\n",
                (void*)part);
  EXPECT_NE(std::string::npos, testkit::stream_text(log_).find(want)) << testkit::stream_text(log_);
  // The field is emptied by hand before the part is deleted: it points at the target with no back
  // pointer to match, and deletion should not have to deal with such a reference.
  std::memset((char*)part + a->offset, 0, sizeof(void*));
  OM_delete_object(part);
}

TEST_F(FileRefsTest, AnUnusedReferenceCreatesNoTagNoStubAndItsFileGoes) {
  const of::File f = file_with({versioned('2', "gear", "h", {{1, 2}})}, {of::ext_object(0, 7, 1)});
  OM_file_history_s* h = nullptr;
  // The read stops after the external references, so the lambda can see the file and its history
  // while they still exist. It then runs the last two steps itself, and the checks after the read
  // see the result.
  ASSERT_EQ(0, read(f.finish(), nullptr, 2, "home", [&](OM_read_data_s* d) {
                 TAG_file_s* gear = tag_file("gear");
                 ASSERT_NE(nullptr, gear);
                 EXPECT_EQ(0u, TAG_ask_tag_of_handle_info_tol(gear, 7, 1));
                 // No tag was made for a reference nobody waits for. That count of 0 is what lets
                 // the clean-up remove the tag file.
                 EXPECT_EQ(0, TAG_ask_num_tags_in_file(gear));
                 EXPECT_EQ(nullptr, OM__first_inter_file_stub());
                 OM__end_inter_file_stub_walk();
                 h = history_of(gear);
                 EXPECT_NE(nullptr, h);
                 // The clean-up removes the unused history and the tag file left without tags.
                 OM__complete_external_references(d);
                 OM__clean_up_file_references(d);
               }).code);
  EXPECT_EQ(nullptr, tag_file("gear"));
  // Either the root never had a set of histories or the set is empty now; both mean that nothing
  // was left behind.
  EXPECT_TRUE(root_->referenced_save_histories == nullptr ||
              OM_set_sizeof(root_->referenced_save_histories) == 0);
  check_world();
}

TEST_F(FileRefsTest, TwoEntriesNamingOneFileShareItsTagFileAndItGoesOnce) {
  OM_object_s* a = make();
  // Unused: the one tag file is deleted once, however many entries name it.
  ASSERT_EQ(0, read(file_with({plain("gear"), versioned('1', "gear", "h")}, {}), nullptr).code);
  EXPECT_EQ(nullptr, tag_file("gear"));
  // Used through both entries: one tag file holds both stubs' tags.
  ASSERT_EQ(0, read(file_with({plain("gear"), versioned('1', "gear", "h")},
                              {of::ext_object(0, 7, 1), of::ext_object(1, 8, 1)}),
                    [&](OM_read_data_s* d) {
                      // The two references use different file entries, 0 and 1, and different
                      // handles, 7 and 8. Both entries name "gear", so the one tag file must end
                      // up with two tags.
                      wait_on(d, 0, a, c_.plain);
                      wait_on(d, 1, a, c_.four);
                    })
                   .code);
  TAG_file_s* gear = tag_file("gear");
  ASSERT_NE(nullptr, gear);
  EXPECT_EQ(2, TAG_ask_num_tags_in_file(gear));
  EXPECT_EQ(gear, TAG_ask_file_id_of_tag(((OM_stub_s*)pointer_at(a, offset(c_.plain)))->tag));
  EXPECT_EQ(gear, TAG_ask_file_id_of_tag(((OM_stub_s*)pointer_at(a, offset(c_.four)))->tag));
  check_world();
}

// Entries naming the file by the name it was saved under mean the file itself, so after a rename
// they must follow the new name. "oldname B" becomes "newname B" and "oldname" becomes "newname",
// while "other B" names a different file and stays.
TEST_F(FileRefsTest, ARenamedFilesReferencesToItselfFollowTheRenameKeepingTheirSuffix) {
  OM_object_s* a = make();
  of::File f = file_with({plain("oldname", "B"), plain("oldname"), plain("other", "B")},
                         {of::ext_object(0, 7, 1), of::ext_object(1, 8, 1), of::ext_object(2, 9, 1)});
  // The file says it was saved as "oldname" but is opened as "newname C". Only the leaf is
  // replaced in the references: each keeps its own suffix or lack of one, and the " C" of the
  // opened name is not passed on.
  f.saved = "oldname";
  ASSERT_EQ(0, read(f.finish(),
                    [&](OM_read_data_s* d) {
                      ASSERT_STREQ("oldname", d->saved_leaf);
                      wait_on(d, 0, a, c_.plain);
                      wait_on(d, 1, a, c_.ptr);
                      wait_on(d, 2, a, c_.four);
                    },
                    4, "newname C")
                .code);
  EXPECT_NE(nullptr, tag_file("newname B"));
  EXPECT_NE(nullptr, tag_file("newname"));
  EXPECT_NE(nullptr, tag_file("other B"));
  EXPECT_EQ(nullptr, tag_file("oldname B"));
  EXPECT_EQ(nullptr, tag_file("oldname"));
}

// A history without entries is still a history: the object exists, its two lists have length 0,
// and the one waiting field is counted as a user of it.
TEST_F(FileRefsTest, AVersionTwoEntryWithoutHistoryEntriesGivesAnEmptyHistory) {
  OM_object_s* a = make();
  ASSERT_EQ(0, read(file_with({versioned('2', "gear", "h")}, {of::ext_object(0, 7, 1)}),
                    [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); })
                   .code);
  OM_file_history_s* h = history_of(tag_file("gear"));
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0, length(h->save_time));
  EXPECT_EQ(0, length(h->magic_cookie));
  EXPECT_EQ(1, h->reference_count);
  check_world();
}

TEST_F(FileRefsTest, AHistoryTheRootHoldsAlreadyIsDroppedAndTheRootsKept) {
  OM_object_s* a = make();
  const of::File f = file_with({versioned('2', "gear", "h", {{5, 6}})}, {of::ext_object(0, 7, 1)});
  ASSERT_EQ(0, read(f, [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); }).code);
  OM_file_history_s* first = history_of(tag_file("gear"));
  ASSERT_NE(nullptr, first);
  OM_object_s* b = make();
  // The second read of the same bytes finds a history for "gear" at the root already. The root's
  // object stays, and the field of b is counted on it, giving 1 + 1 = 2.
  ASSERT_EQ(0, read(f, [&](OM_read_data_s* d) { wait_on(d, 0, b, c_.plain); }).code);
  EXPECT_EQ(first, history_of(tag_file("gear")));
  EXPECT_EQ(2, first->reference_count);
  check_world();
}

// ---- Targets missing from a fully loaded file ----

TEST_F(FileRefsTest, ATargetMissingFromAFullyLoadedFileIsSettledByTheHandlers) {
  struct Case {
    int answer;
    const char* want;  // "null", "tombstone" or "stub"
  };
  // Each possible answer of the handler gets a pass of its own, with a file name of its own so
  // that no tag or load state carries over.
  for (const Case& c : {Case{OM_REF_SET_NULL, "null"}, Case{OM_REF_TOMBSTONE, "tombstone"},
                        Case{OM_REF_KEEP, "keep"}}) {
    SCOPED_TRACE(c.want);
    told_.clear();
    deleted_answer = c.answer;
    const std::string name = std::string("gear ") + c.want;
    TAG_file_s* gear = TAG_establish_file(om_, name.c_str());
    // The tag 1/1 has nothing to do with the reference, which asks for handle 7. Without some tag
    // the clean-up would remove the file, and gear is used again below.
    TAG_create_tag_for_pointer(gear, 1, 1, nullptr);  // keeps the file
    // A fully loaded file would have object 7 in memory if it existed. This state is what turns a
    // target that is merely not read yet into one that is missing, so it must be set before the
    // read.
    TAG_set_load_state_of_file_id(gear, TAG_file_fully_loaded);
    OM_object_s* a = make();
    ASSERT_EQ(0, read(file_with({plain(name)}, {of::ext_object(0, 7, 1)}),
                      [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); })
                     .code);
    // The handler was asked once, with the stub marked, and the stub is gone.
    ASSERT_EQ(1u, told_.size());
    EXPECT_EQ("deleted " + std::to_string(c_.plain) + " marked", told_[0]);
    EXPECT_EQ(0u, TAG_ask_tag_of_handle_info_tol(gear, 7, 1));
    void* now = pointer_at(a, offset(c_.plain));
    // The branches go by the answer; the want text serves only the trace and the file name. Of the
    // three answers, only OM_REF_TOMBSTONE leaves something in the field.
    if (c.answer == OM_REF_SET_NULL) {
      EXPECT_EQ(nullptr, now);
    } else if (c.answer == OM_REF_TOMBSTONE) {
      EXPECT_EQ((void*)OM_ask_tombstone(), now);
    } else {
      // Kept means kept as the stub's references are handed on: to no object.
      EXPECT_EQ(nullptr, now);
    }
    check_world();
  }
}

// A Two-Way field bound to a stub keeps its back pointer, as typed access gives one: clearing
// the field and resolving the stub later both take it away, and a target missing from a fully
// loaded file ends NULL instead of failing the read.
TEST_F(FileRefsTest, TwoWayFieldsBoundToAStubHaveTheirBackPointer) {
  enum Made { kByRead, kByTypedAccess };
  enum Then { kCleared, kResolved };
  struct Row {
    const char* what;
    Made made;
    Then then;
  };
  const Row rows[] = {
      {"read, then cleared", kByRead, kCleared},
      {"read, then resolved", kByRead, kResolved},
      {"typed access, then cleared", kByTypedAccess, kCleared},
      {"typed access, then resolved", kByTypedAccess, kResolved},
  };
  // Counts through all eight passes, two fields times four rows, so that each has its own file,
  // "gear 1" to "gear 8", and handle 7 can be used every time.
  int n = 0;
  for (const bool by_tag : {false, true}) {
    const int field = by_tag ? c_.tag : c_.ptr;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(by_tag ? "tag_ref: " : "ptr: ") + row.what);
      const std::string name = "gear " + std::to_string(++n);
      OM_object_s* a = make();
      OM_stub_s* stub = nullptr;
      if (row.made == kByRead) {
        // Version 0 is used here and in the typed access branch below, so both rows end with a tag
        // for handle 7, version 0, and can be compared by the same checks.
        ASSERT_EQ(0, read(file_with({plain(name)}, {of::ext_object(0, 7, 0)}),
                          [&](OM_read_data_s* d) { wait_on(d, 0, a, field); })
                         .code);
        const unsigned tag = TAG_ask_tag_of_handle_info_tol(tag_file(name.c_str()), 7, 0);
        stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
      } else {
        // Typed access needs a tag and a stub first, and they depend on each other: the tag is
        // made pointing at nothing, the stub is made from the tag, then the tag is pointed at the
        // stub. Only after that can the field be set by tag.
        const unsigned tag = TAG_create_tag_for_pointer(
            TAG_establish_file(om_, name.c_str()), 7, 0, nullptr);
        stub = OM__create_inter_file_stub(tag);
        TAG_set_tag_pointer(tag, stub);
        if (by_tag)
          OM_set_unloaded_tag(a, field, tag, 0);
        else
          OM_set_unloaded_pointer(a, field, stub, 0);
      }
      ASSERT_TRUE(OM_is_stub(stub));
      ASSERT_NE(nullptr, OM__ask_stub_reference(stub, a, offset(field)));
      // The stub must be a back pointer target like a real object. Without this back pointer,
      // clearing or resolving the field below would look for one that is not there.
      EXPECT_TRUE(BPM_has_reference(a, (OM_object_s*)stub, att(field)));
      // The tag is copied now because clearing the field deletes the stub, and the check
      // afterwards may no longer read it from there.
      const unsigned tag = stub->tag;

      testkit::Raised r;
      if (row.then == kCleared) {
        r = caught([&] {
          if (by_tag)
            OM_set_tag(a, field, 0);
          else
            OM_set_pointer(a, field, nullptr);
        });
        ASSERT_EQ(0, r.code) << r.message;
        EXPECT_EQ(nullptr, pointer_at(a, offset(field)));
        EXPECT_FALSE(TAG_allocated_tag(tag));  // the stub went with its last reference
      } else {
        // The object read for the stub takes its tag, as the reader hands it over.
        OM_object_s* object = make(0, second_root_);
        // The tag must lead to the object before the stub's references are resolved, so that a
        // field holding only the tag already finds the new target. The object also takes over
        // ownership of the tag through its flag and its own tag field.
        TAG_set_tag_pointer(tag, object);
        OM__log_if_unlogged(object);
        object->om_flags |= OM_owns_tag_flag;
        ((OM_tagged_object_s*)object)->tag = tag;
        // Moves each field that referred to the stub over to the object. The pointer field gets a
        // new address; the tag field keeps its value, since the tag itself now leads to the
        // object.
        r = caught([&] { OM__resolve_stub_references(stub, object, true); });
        ASSERT_EQ(0, r.code) << r.message;
        if (by_tag)
          EXPECT_EQ(tag, tag_at(a, offset(field)));
        else
          EXPECT_EQ(object, pointer_at(a, offset(field)));
        EXPECT_TRUE(refers(a, object, field));
        // Exactly one: the back pointer to the stub was replaced by one to the object, neither
        // lost nor made twice.
        EXPECT_EQ(1, BPM_count_all_backreferences(object));
      }
      check_world();
    }
  }
}

// The field passes through a stub that is given up again in the same read. The field must be empty
// at the end, and the tag for handle 7 must be gone with the stub.
TEST_F(FileRefsTest, ATwoWayFieldToATargetMissingFromAFullyLoadedFileEndsNull) {
  for (const bool by_tag : {false, true}) {
    SCOPED_TRACE(by_tag ? "tag_ref" : "ptr");
    const int field = by_tag ? c_.tag : c_.ptr;
    const std::string name = by_tag ? "full gear tag" : "full gear ptr";
    TAG_file_s* gear = TAG_establish_file(om_, name.c_str());
    TAG_create_tag_for_pointer(gear, 1, 1, nullptr);  // keeps the file
    TAG_set_load_state_of_file_id(gear, TAG_file_fully_loaded);
    OM_object_s* a = make();
    // Taken after the object is made and just before the read, so the two counts differ only by
    // what the read leaves behind. A back pointer made for the stub and not removed with it would
    // show up as one more.
    const int back_references = BPM_ask_statistics().n_backreferences;
    const testkit::Raised r = read(file_with({plain(name)}, {of::ext_object(0, 7, 1)}),
                                   [&](OM_read_data_s* d) { wait_on(d, 0, a, field); });
    ASSERT_EQ(0, r.code) << r.message;
    EXPECT_EQ(nullptr, pointer_at(a, offset(field)));
    EXPECT_EQ(0u, TAG_ask_tag_of_handle_info_tol(gear, 7, 1));
    EXPECT_EQ(back_references, BPM_ask_statistics().n_backreferences);
    check_world();
  }
}

// ---- Resolve-reference callback ----

TEST_F(FileRefsTest, TheResolveCallbacksStateDecidesWhetherTheHandlersAreAskedToDropTheField) {
  OM_object_s* target = make(0, second_root_);
  callback_tag = tag_of(target);
  OM_add_resolve_ref_callback(answer_by_callback);
  for (OM_ref_state_t state : {OM_ref_state_same, OM_ref_state_other_object}) {
    SCOPED_TRACE(state);
    told_.clear();
    callback_state = state;
    OM_object_s* a = make();
    // The reference asks for version 4, and that is the version reported below, not the one of the
    // target the callback gave.
    ASSERT_EQ(0, read(file_with({plain("elsewhere")}, {of::ext_object(0, 7, 4)}),
                      [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.ptr); })
                     .code);
    ASSERT_EQ(1u, told_.size());
    if (state == OM_ref_state_same) {
      EXPECT_EQ("done " + std::to_string(c_.ptr) + " state 2 version 4", told_[0]);
      EXPECT_EQ(target, pointer_at(a, offset(c_.ptr)));
      EXPECT_TRUE(refers(a, target, c_.ptr));
    } else {
      EXPECT_EQ("deleted " + std::to_string(c_.ptr), told_[0]);
      EXPECT_EQ(nullptr, pointer_at(a, offset(c_.ptr)));
      EXPECT_FALSE(refers(a, target, c_.ptr));
    }
    // The callback's file was not told of a tag: no tag was made, so the file goes.
    EXPECT_EQ(nullptr, tag_file("elsewhere"));
    check_world();
  }
}

// ---- Classes and attributes ----

TEST_F(FileRefsTest, ClassAndAttributeReferencesBindTheMetaObjects) {
  OM_object_s* a = make();
  const int version = OM__ask_meta_schema()->version;
  ASSERT_EQ(0, read(file_with({}, {of::ext_class("OM", version, "OM_stub"),
                                   of::ext_attribute("OM", version, "OM_stub", "object_class"),
                                   of::ext_class_id("OM", version, "OM_root_object", 9)}),
                    [&](OM_read_data_s* d) {
                      wait_on(d, 0, a, c_.plain);
                      wait_on(d, 1, a, c_.raw);
                      wait_on(d, 2, a, c_.four);
                    })
                   .code);
  EXPECT_EQ((void*)OM_ask_class_of_class_id(OM_stub_c), pointer_at(a, offset(c_.plain)));
  EXPECT_EQ((void*)OM_ask_attribute_p(OM_stub_c, ATT_object_class), pointer_at(a, offset(c_.raw)));
  EXPECT_EQ((void*)OM_ask_class_of_class_id(OM_root_object_c), pointer_at(a, offset(c_.four)));
}

// References held in an attribute's list of pointer classes are treated more leniently than those
// in an object's field. A schema version that is not loaded is replaced by the current one, and a
// class it lacks by OM_object.
TEST_F(FileRefsTest, ClassesNamedByAnAttributesPointerClassesComeFromTheCurrentSchema) {
  // An attribute of a class made here, whose pointer classes the references fill.
  const int holder_class = OM_create_class(nullptr, OM_tagged_object_c, "RuleHolder");
  const int pointing = OM_create_attribute(holder_class, "pointing", OM_pointer_type, 0, nullptr, 0, -1);
  OM_initialise_class(holder_class);
  auto* attribute = OM_ask_attribute_p(holder_class, pointing);
  // The array must have its two elements before the read, since their addresses are entered as the
  // waiting fields.
  OM_set_array_length(attribute, ATT_pointer_classes, 2, 0, nullptr);
  OM_pointer_vla_s* classes = attribute->pointer_classes;
  ASSERT_NE(nullptr, classes);
  // Seven above the version in memory, so this version of the schema is sure not to be the loaded
  // one.
  const int old_version = OM__ask_meta_schema()->version + 7;
  // A version of the schema that is not loaded: the current schema's class, and OM_object for a
  // class it no longer has.
  ASSERT_EQ(0, read(file_with({}, {of::ext_class("OM", old_version, "OM_stub"),
                                   of::ext_class("OM", old_version, "OM_gone")}),
                    [&](OM_read_data_s* d) {
                      // The object is the attribute itself and the holder is its array of pointer
                      // classes, which is what sets this call apart from the ordinary field tried
                      // at the end of the test.
                      OM__wait_for_external_reference(d, 0, (OM_object_s*)attribute,
                                                      (OM_object_s*)classes, &classes->values[0],
                                                      att(c_.plain));
                      OM__wait_for_external_reference(d, 1, (OM_object_s*)attribute,
                                                      (OM_object_s*)classes, &classes->values[1],
                                                      att(c_.plain));
                    })
                   .code);
  EXPECT_EQ((void*)OM_ask_class_of_class_id(OM_stub_c), classes->values[0]);
  EXPECT_EQ((void*)OM_ask_class_of_class_id(OM_object_c), classes->values[1]);
  // The same reference from an object's field names that version of the schema, which would
  // have to be read.
  OM_object_s* a = make();
  // The very reference that was accepted above now fails, because it comes from a field of an
  // ordinary object. The field must still end as NULL, not with whatever it held while waiting.
  const testkit::Raised r =
      read(file_with({}, {of::ext_class("OM", old_version, "OM_stub")}),
           [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); });
  EXPECT_NE(0, r.code);
  EXPECT_EQ(nullptr, pointer_at(a, offset(c_.plain)));
}

TEST_F(FileRefsTest, MissingClassesAndAttributesAreRefused) {
  const int version = OM__ask_meta_schema()->version;
  struct Case {
    of::ExternalRef ref;
    int code;
    std::string message;
  };
  // The schema version is the loaded one in all three cases, so only the class or attribute name
  // can be at fault. The last case uses the old name "dimension" on OM_stub, in a file whose
  // format is left as the writer sets it.
  for (const Case& c :
       {Case{of::ext_class("OM", version, "OM_nothing"), 580063, "Class \"OM_nothing\" not found"},
        Case{of::ext_attribute("OM", version, "OM_stub", "nothing"), 580067,
             "Attribute \"nothing\" not found"},
        Case{of::ext_attribute("OM", version, "OM_stub", "dimension"), 580067,
             "Attribute \"dimension\" not found"}}) {
    SCOPED_TRACE(c.message);
    OM_object_s* a = make();
    const testkit::Raised r =
        read(file_with({}, {c.ref}), [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); });
    EXPECT_EQ(c.code, r.code);
    EXPECT_NE(std::string::npos, r.message.find(c.message)) << r.message;
  }
}

TEST_F(FileRefsTest, OldMetaSchemaFilesNameTwoAttributesByTheirOldNames) {
  const int version = OM__ask_meta_schema()->version;
  OM_object_s* a = make();
  of::File f = file_with({}, {of::ext_attribute("OM", version, "OM_string", "dimension"),
                              of::ext_attribute("OM", version, "OM_object", "flags")});
  // Format 5 is what makes the two old names acceptable. "dimension" of OM_string then leads to
  // number_of_elements and "flags" of OM_object to om_flags.
  f.format = 5;
  ASSERT_EQ(0, read(f, [&](OM_read_data_s* d) {
                 wait_on(d, 0, a, c_.plain);
                 wait_on(d, 1, a, c_.raw);
               }).code);
  EXPECT_EQ((void*)OM_ask_attribute_p(OM_string_c, ATT_number_of_elements),
            pointer_at(a, offset(c_.plain)));
  EXPECT_EQ((void*)OM_ask_attribute_p(OM_object_c, ATT_om_flags), pointer_at(a, offset(c_.raw)));
}

// ---- Host functions ----

TEST_F(FileRefsTest, ThePostReadFunctionSeesEveryEntryAndMayRenameIt) {
  // Both entries must be seen, although only reference 0, to the first file, has a field waiting.
  // The tag file must be made under the name the function gave back: "arrived" exists afterwards
  // and "moved" does not.
  std::vector<std::string> seen;
  post_reads = &seen;
  OM_register_tag_file_post_read(record_post_read);
  OM_object_s* a = make();
  const testkit::Raised r =
      read(file_with({versioned('1', "moved", "text"), plain("gear")}, {of::ext_object(0, 7, 1)}),
           [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); });
  post_reads = nullptr;
  ASSERT_EQ(0, r.code);
  // Entries with text first, then those without.
  EXPECT_EQ((std::vector<std::string>{"home: moved / text", "home: gear / (null)"}), seen);
  EXPECT_NE(nullptr, tag_file("arrived"));
  EXPECT_EQ(nullptr, tag_file("moved"));
}

// "RM" entries with handle text, "CM" entries without: under multiple revisions a "CM" entry
// without revision takes the text of the "RM" entry of its stripped leaf.
std::vector<of::FileRef> revision_entries() {
  const auto entry = [](const char* manager, const char* name, const char* revision,
                        const char* handle) {
    of::FileRef r;
    r.version = '1';
    r.manager = manager;
    r.name = name;
    r.revision = revision;
    r.handle = handle;
    return r;
  };
  // Left without a version, unlike the entries made by the lambda, so it has no handle text at
  // all. The post-read function sees "(null)" for it, where an empty text shows as nothing.
  of::FileRef rim;
  rim.manager = "RM";
  rim.name = "rim";
  // The two "RM" entries for "wheel" stand apart on purpose, with text "wheel-text" first and
  // "later-text" later, so that a test can tell which of them was used. "spoke" has no "RM" entry
  // to take a text from.
  return {entry("RM", "wheel%MRN=A", "", "wheel-text"), entry("CM", "wheel", "3", ""),
          entry("CM", "wheel%MRN=B", "", ""), entry("CM", "spoke", "", ""),
          entry("RM", "wheel%MRN=C", "", "later-text"), rim};
}

TEST_F(FileRefsTest, WithoutMultipleRevisionsNoHandleTextIsShared) {
  ASSERT_FALSE(OM_ask_multiple_revisions_supported());
  TAG_register_data_manager("CM", TAG_file, TAG_id_type_b);
  // The calls come in three groups, each in table order: entries with a text (A, C), entries whose
  // text is empty (wheel 3, B, spoke), and last the one without text (rim). The empty texts stay
  // empty.
  EXPECT_EQ((std::vector<std::string>{
                "home: wheel%MRN=A / wheel-text", "home: wheel%MRN=C / later-text",
                "home: wheel 3 / ", "home: wheel%MRN=B / ", "home: spoke / ", "home: rim / (null)"}),
            post_reads_of(file_with(revision_entries(), {})));
}

class FileRefsMultipleRevisionsTest : public FileRefsTest {
 protected:
  void SetUp() override {
    // The environment is set before the base SetUp, so that everything it starts already sees the
    // setting. The disabling variable is removed as well, in case the shell running the tests has
    // it set.
    setenv("ZRII_ENABLE_MULTIREVS", "1", 1);
    unsetenv("ZRII_DISABLE_MULTIREVS");
    FileRefsTest::SetUp();
  }
  void TearDown() override {
    FileRefsTest::TearDown();
    unsetenv("ZRII_ENABLE_MULTIREVS");
  }
};

TEST_F(FileRefsMultipleRevisionsTest, ACmEntryWithoutRevisionSharesTheRmEntrysHandleText) {
  // Compared with the test above, one line differs: the entry "wheel" with revision field "3" now
  // gets "wheel-text". That is the text of "wheel%MRN=A", whose leaf without the "%MRN=" part is
  // "wheel"; the later "wheel%MRN=C" does not replace it. "wheel%MRN=B" and "spoke" still show an
  // empty text.
  ASSERT_TRUE(OM_ask_multiple_revisions_supported());
  TAG_register_data_manager("CM", TAG_file, TAG_id_type_b);
  // The first "RM" entry of a leaf wins; an entry with a revision, or without a matching "RM"
  // entry, is still called with its empty text.
  EXPECT_EQ((std::vector<std::string>{"home: wheel%MRN=A / wheel-text",
                                      "home: wheel%MRN=C / later-text", "home: wheel 3 / wheel-text",
                                      "home: wheel%MRN=B / ", "home: spoke / ",
                                      "home: rim / (null)"}),
            post_reads_of(file_with(revision_entries(), {})));
}

std::vector<std::string>* installs = nullptr;
TAG_file_s* installed = nullptr;
// Records its arguments and gives the same tag file for any name. The suffix is put between
// brackets because it starts with a blank, which would otherwise be easy to miss in the expected
// text.
TAG_file_s* record_install(unsigned char dm, const char* leaf, const char* text, const char* suffix) {
  installs->push_back(std::to_string(dm) + " " + leaf + " [" + (text != nullptr ? text : "(null)") +
                      "] [" + suffix + "]");
  return installed;
}

TEST_F(FileRefsTest, TheInstallFilenameFunctionGivesTheTagFileOfRevisedNamesOfOtherFiles) {
  std::vector<std::string> seen;
  installs = &seen;
  installed = TAG_establish_file(om_, "installed");
  OM_register_install_filename_fn(record_install);
  OM_object_s* a = make();
  // Not asked for this file's own names, nor for names without a suffix.
  of::FileRef revised = versioned('1', "gear", "t");
  // The revision is set afterwards because versioned takes none. It gives the entry the suffix "
  // B", without which the install function would not be asked.
  revised.revision = "B";
  const testkit::Raised r =
      read(file_with({revised, plain("home", "A"), plain("gear")}, {of::ext_object(0, 7, 1)}),
           [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); });
  installs = nullptr;
  ASSERT_EQ(0, r.code);
  EXPECT_EQ((std::vector<std::string>{std::to_string(om_) + " gear [t] [ B]"}), seen);
  auto* stub = (OM_stub_s*)pointer_at(a, offset(c_.plain));
  ASSERT_TRUE(OM_is_stub(stub));
  // The tag is made in the file the function returned, and no tag file "gear B" is made beside it.
  EXPECT_EQ(installed, TAG_ask_file_id_of_tag(stub->tag));
  EXPECT_EQ(nullptr, tag_file("gear B"));
}

// ---- Waiting fields ----

TEST_F(FileRefsTest, AnIndexOutsideTheTableIsRefusedOrUnderIgnoringANote) {
  OM_object_s* a = make();
  char want[300];
  // The message gives the index twice, the second time as the file stores it, one higher and in
  // hexadecimal: 5 is shown as 00000006 and -1 as 00000000.
  std::snprintf(want, sizeof want,
                "Handle index 5 (00000006 in file) is out of range from offset %d (att plain) of "
                "RefThing &%p",
                offset(c_.plain), (void*)a);
  const testkit::Raised r = read(file_with({plain("gear")}, {of::ext_object(0, 7, 1)}),
                                 [&](OM_read_data_s* d) { wait_on(d, 5, a, c_.plain); });
  EXPECT_EQ(580115, r.code);
  EXPECT_NE(std::string::npos, r.message.find(want)) << r.message;

  // The field is filled with a pattern so that leaving it alone can be told from setting it to
  // NULL. With bad pointers ignored, the read must succeed and the pattern must still be there.
  std::memset((char*)a + offset(c_.plain), 0x5A, sizeof(void*));
  void* before = pointer_at(a, offset(c_.plain));
  ASSERT_EQ(0, read(file_with({plain("gear")}, {of::ext_object(0, 7, 1)}),
                    [&](OM_read_data_s* d) {
                      d->ignore_bad_pointers = true;
                      wait_on(d, -1, a, c_.plain);
                    })
                   .code);
  EXPECT_EQ(before, pointer_at(a, offset(c_.plain)));
  std::snprintf(want, sizeof want,
                "Handle index -1 (00000000 in file) is out of range from offset %d (att plain) of "
                "RefThing &%p",
                offset(c_.plain), (void*)a);
  EXPECT_NE(std::string::npos, testkit::stream_text(log_).find(want)) << testkit::stream_text(log_);
  // The pattern is no valid address, so it is removed before anything walks or deletes the object.
  std::memset((char*)a + offset(c_.plain), 0, sizeof(void*));
}

TEST_F(FileRefsTest, AFailedReadLeavesNoFieldWaiting) {
  OM_object_s* a = make();
  ASSERT_EQ(0, read(file_with({plain("gear")}, {of::ext_object(0, 7, 1)}),
                    [&](OM_read_data_s* d) {
                      // The same field is entered 300 times, as many waiting fields as the next
                      // test makes with 150 objects, so the clearing has to work through more than
                      // one block.
                      for (int i = 0; i < 300; ++i) wait_on(d, 0, a, c_.plain);
                      // Written after the fields are entered, so the NULL found at the end must
                      // have been stored by the clearing itself. The reference steps that follow
                      // have no field left to write to.
                      std::memset((char*)a + offset(c_.plain), 0x5A, sizeof(void*));
                      OM__clear_external_waiting_fields(d);
                    })
                   .code);
  EXPECT_EQ(nullptr, pointer_at(a, offset(c_.plain)));
  // Nothing waited any longer: the reference stayed unresolved and its file went.
  EXPECT_EQ(nullptr, tag_file("gear"));
}

TEST_F(FileRefsTest, ManyFieldsWaitingForOneReferenceAreAllBound) {
  // More fields than one block of waiting fields holds, across several objects.
  std::vector<OM_object_s*> objects;
  // With two fields each this makes 300 waiting for one reference. They must all share a single
  // stub, which then holds a separate reference record for each field.
  for (int i = 0; i < 150; ++i) objects.push_back(make());
  ASSERT_EQ(0, read(file_with({plain("gear")}, {of::ext_object(0, 7, 1)}),
                    [&](OM_read_data_s* d) {
                      for (OM_object_s* o : objects) {
                        wait_on(d, 0, o, c_.plain);
                        wait_on(d, 0, o, c_.plain_tag);
                      }
                    })
                   .code);
  auto* stub = (OM_stub_s*)pointer_at(objects[0], offset(c_.plain));
  ASSERT_TRUE(OM_is_stub(stub));
  for (OM_object_s* o : objects) {
    EXPECT_EQ(stub, pointer_at(o, offset(c_.plain)));
    EXPECT_EQ(stub->tag, tag_at(o, offset(c_.plain_tag)));
    EXPECT_NE(nullptr, OM__ask_stub_reference(stub, o, offset(c_.plain_tag)));
  }
  check_world();
}

// ---- Damaged tables ----

TEST_F(FileRefsTest, DamagedFileReferenceTablesAreRefusedNamingTheField) {
  struct Case {
    std::string name;
    std::function<void(of::File&)> damage;
    int code;
    std::string message;
  };
  // Turns a change to one file reference into a change to the whole file, so that the cases can
  // share one type with the last one, which damages the table's count instead.
  const auto entry = [](std::function<void(of::FileRef&)> fn) {
    return [fn](of::File& f) { fn(f.files[0]); };
  };
  // The lengths and counts set here are written in place of the true ones, while the data itself
  // stays as it is. In the two short-name cases the field is just the manager "O", 1 character, or
  // the version and "O", 2 characters. The last case has an empty message, which matches any text.
  const std::vector<Case> cases = {
      {"negative name length", entry([](of::FileRef& r) { r.field_length = -1; }), kCorrupt,
       "the file name field"},
      {"name length past the end", entry([](of::FileRef& r) { r.field_length = 1 << 30; }),
       kEndOfFile, "the file name field"},
      {"name of one character",
       entry([](of::FileRef& r) { r.version = 0, r.name = "", r.manager = "O"; }), kCorrupt,
       "file name field of file reference 0 has 1 characters"},
      {"versioned name of two",
       entry([](of::FileRef& r) { r.version = '1', r.name = "", r.manager = "O"; }), kCorrupt,
       "file name field of file reference 0 has 2 characters"},
      {"handle format 3", entry([](of::FileRef& r) { r.version = '3'; }), 580103,
       "unrecognised handle format version '3'"},
      {"negative handle length", entry([](of::FileRef& r) { r.handle_length = -2; }), kCorrupt,
       "the handle text"},
      {"handle length past the end", entry([](of::FileRef& r) { r.handle_length = 1 << 30; }),
       kEndOfFile, "the handle text"},
      {"negative history count", entry([](of::FileRef& r) { r.history_count = -1; }), kCorrupt,
       "history count of file reference 0 is -1"},
      {"history past the end", entry([](of::FileRef& r) { r.history_count = 1 << 28; }),
       kEndOfFile, "the history of a file reference"},
      {"more entries than the data", [](of::File& f) { f.n_files = 1 << 30; }, kEndOfFile, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file for every case, since damage changes it in place. The entry is of version '2'
    // because only that one has a name, a handle text and a history to damage.
    of::File f = file_with({versioned('2', "gear", "h", {{1, 2}})}, {});
    c.damage(f);
    const testkit::Raised r = read(f, nullptr, 1);
    EXPECT_EQ(c.code, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.message)) << r.message;
  }
}

// A read that knows no root object refuses the file once its references are read; a history,
// which belongs to the root object, refuses it there already, at checking level 1 as at 0.
TEST_F(FileRefsTest, AHistoryWithoutARootObjectRefusesTheFileAsHavingNone) {
  // The lambda takes away the root object that read has just set. Only the first step runs, so the
  // refusal must come from reading the file reference table, where the history would need its
  // owner.
  const testkit::Raised r =
      read(file_with({versioned('2', "gear", "h", {{1, 2}})}, {}),
           [](OM_read_data_s* data) { data->root_object = nullptr; }, 1);
  EXPECT_EQ(580109, r.code) << r.message;
  EXPECT_NE(std::string::npos, r.message.find("No root object found in file")) << r.message;
}

TEST_F(FileRefsTest, DamagedExternalReferenceTablesAreRefused) {
  struct Case {
    std::string name;
    of::ExternalRef ref;
    int code;
    std::string message;
  };
  // Takes the reference by value, so the shared attribute reference below stays unchanged from one
  // case to the next.
  auto with = [](of::ExternalRef r, std::function<void(of::ExternalRef&)> fn) {
    fn(r);
    return r;
  };
  const of::ExternalRef attribute = of::ext_attribute("OM", 1, "OM_stub", "object_class");
  const std::vector<Case> cases = {
      {"kind 4", with(of::ext_class("OM", 1, "OM_stub"), [](of::ExternalRef& r) { r.kind = 4; }),
       580504, "Unknown type for external reference 4"},
      {"kind 0", with(of::ext_class("OM", 1, "OM_stub"), [](of::ExternalRef& r) { r.kind = 0; }),
       580504, "Unknown type for external reference 0"},
      {"schema name of 19", with(attribute, [](of::ExternalRef& r) { r.schema_length = 19; }),
       kCorrupt, "Schema name too long 19"},
      {"class name of 28", with(attribute, [](of::ExternalRef& r) { r.class_length = 28; }),
       kCorrupt, "Class name too long 28"},
      {"attribute name of 28", with(attribute, [](of::ExternalRef& r) { r.attribute_length = 28; }),
       kCorrupt, "Attribute name too long 28"},
      {"negative class name", with(attribute, [](of::ExternalRef& r) { r.class_length = -1; }),
       kCorrupt, "the class name of external reference 0 has length -1"},
      {"file index 3 of 1", of::ext_object(3, 7, 1), kInternal, "File index 3 is out of range for 1"},
      {"file index -1 of 1", of::ext_object(-1, 7, 1), kInternal,
       "File index -1 is out of range for 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A field waits for reference 0 in each case, so the damaged entry is really needed and cannot
    // be passed over as unused.
    OM_object_s* a = make();
    const testkit::Raised r = read(file_with({plain("gear")}, {c.ref}),
                                   [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); });
    EXPECT_EQ(c.code, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.message)) << r.message;
  }
  // The last of the table's data cut off.
  of::File f = file_with({plain("gear")}, {of::ext_object(0, 7, 1)});
  std::string bytes = f.finish();
  // The cut is made in the finished bytes, as the writer itself would produce a complete table.
  // Two bytes fewer leave the last value incomplete.
  bytes.resize(bytes.size() - 2);
  OM_object_s* a = make();
  EXPECT_EQ(kEndOfFile, read(bytes, [&](OM_read_data_s* d) { wait_on(d, 0, a, c_.plain); }).code);
  // A count of references far beyond the data: it ends at the data's end, with nothing of its
  // size allocated.
  of::File many = file_with({plain("gear")}, {of::ext_object(0, 7, 1)});
  many.n_external = 0x7FFFFFFF;
  OM_object_s* b = make();
  // 0x7FFFFFFE is the highest index a count of 0x7FFFFFFF allows, so entering the field is
  // accepted. The error must then come from the table running out of data, not from the index
  // check.
  const testkit::Raised huge =
      read(many.finish(), [&](OM_read_data_s* d) { wait_on(d, 0x7FFFFFFE, b, c_.plain); });
  EXPECT_EQ(kEndOfFile, huge.code) << huge.message;
}

// ---- The hand-written A -> B pair ----

TEST_F(FileRefsTest, TheHandWrittenPairsLinkBecomesAStubOfGearsCog) {
  // The file's class table names "link" of "app" 1 without a parent; the field waiting for the
  // cog is a RefThing's here, since the tables are what is read.
  const testkit::Raised made = caught([] {
    // Made before the file is opened, so the schema "app" 1 and its class "link", which the file's
    // class table names, are already known when the tables are read.
    OM_schema_s* app = OM_create_schema("app", 1);
    const int link = OM_create_class(app, -1, "link");
    OM_create_attribute(link, "target", OM_pointer_type, 0, nullptr, 0, -1);
    OM_initialise_class(link);
  });
  ASSERT_EQ(0, made.code) << made.message;
  const std::string bytes =
      testkit::partfile::read_hex(std::string(ZR_SOURCE_DIR) + "/testdata/om/pair_a_le.hex");
  OM_object_s* o = make();
  const OM_attribute_s* a = att(c_.plain);
  const testkit::Raised r = read(bytes,
                    [&](OM_read_data_s* d) {
                      // The counts are checked before the field is entered, since index 0 is only
                      // in range if the file really has an external reference.
                      ASSERT_EQ(1, d->n_external);
                      ASSERT_EQ(1, d->n_files);
                      OM__wait_for_external_reference(d, 0, o, o, (char*)o + a->offset, a);
                    },
                    4, "asm");
  ASSERT_EQ(0, r.code) << r.message;
  TAG_file_s* gear = tag_file("gear");
  ASSERT_NE(nullptr, gear);
  EXPECT_STREQ("h-gear", TAG_ask_user_string_of_file_id(gear));
  auto* stub = (OM_stub_s*)pointer_at(o, a->offset);
  ASSERT_TRUE(OM_is_stub(stub));
  EXPECT_EQ(7u, TAG_ask_sub_file_id_of_tag(stub->tag));
  const OM_stub_reference_s* ref = OM__ask_stub_reference(stub, o, a->offset);
  ASSERT_NE(nullptr, ref);
  EXPECT_EQ(1, ref->version);
  OM_file_history_s* h = history_of(gear);
  // The stub's reference must hold the very history the root object has, not an equal copy. Its
  // count of 1 below stands for this single reference.
  EXPECT_EQ(h, ref->file_ref_history);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(1, length(h->save_time));
  EXPECT_EQ(1000, h->save_time->values[0]);
  EXPECT_EQ(77, h->magic_cookie->values[0]);
  EXPECT_EQ(1, h->reference_count);
  check_world();
}

// The back pointers that one bound external reference makes count as references between the
// reading file's root object group and the target's, all at once; within one group, or with a
// file in no group, nothing is counted.
class FileRefsGroupsTest : public FileRefsTest {
 protected:
  // The module is started after the base SetUp but ended after the base TearDown, so it is still
  // there while the base takes down the objects and files that its groups refer to.
  void SetUp() override {
    FileRefsTest::SetUp();
    OM_init_module();
  }
  void TearDown() override {
    FileRefsTest::TearDown();
    OM_exit_module();
  }
  // The file is put into its tag file group first and the root object group is then made for that
  // group. The caller gets the root object group, which is where the counts are kept.
  OM_root_object_group_s* group_for(TAG_file_s* file, const char* name) {
    TAG_file_group_s* g = TAG_establish_group(name);
    TAG_set_group_of_file(file, g);
    return OM_create_root_object_group(g);
  }
  // Binds a pointer and a tag field of a new object to the target, which makes two back pointers
  // in a single read. The target must be in the second file, whose name is fixed here.
  int bind_two_fields(OM_object_s* target) {
    OM_object_s* a = make();
    const unsigned tag = tag_of(target);
    return read(file_with({plain("reference second")},
                          {of::ext_object(0, (int32_t)TAG_ask_sub_file_id_of_tag(tag),
                                          (int32_t)TAG_ask_version_of_tag(tag))}),
                [&](OM_read_data_s* d) {
                  wait_on(d, 0, a, c_.ptr);
                  wait_on(d, 0, a, c_.tag);
                })
        .code;
  }
};

TEST_F(FileRefsGroupsTest, BoundReferencesAcrossGroupsAddOneGroupReferenceWithTheirCount) {
  OM_root_object_group_s* home = group_for(file_, "home group");
  OM_root_object_group_s* second = group_for(second_file_, "second group");
  OM_object_s* target = make(0, second_root_);
  ASSERT_EQ(0, bind_two_fields(target));
  OM_root_object_group_ref_s* r = OM_rog_ask_reference_to(home, second);
  ASSERT_NE(nullptr, r);
  // One reference object with a count of 2, one for each field, not two objects with a count of 1.
  // The link is also entered at the second group, but as being referred to: in the other direction
  // there is no reference.
  EXPECT_EQ(2, r->reference_count);
  EXPECT_EQ(1, OM_sizeof_set(home->root_object_group_refs));
  EXPECT_TRUE(OM_is_member_of_set(second->referencing_rogs, (OM_object_s*)home));
  EXPECT_EQ(nullptr, OM_rog_ask_reference_to(second, home));
}

TEST_F(FileRefsGroupsTest, BoundReferencesWithinOneGroupOrOutsideAnyCountNothing) {
  OM_root_object_group_s* home = group_for(file_, "home group");
  // The target's file is in no group.
  ASSERT_EQ(0, bind_two_fields(make(0, second_root_)));
  EXPECT_EQ(0, OM_sizeof_set(home->root_object_group_refs));
  // Both files in one group.
  TAG_set_group_of_file(second_file_, home->tag_file_group);
  // A new target and a new object are used, so nothing is left over from the first binding.
  // References within one group are not counted on either side, neither as made nor as received.
  ASSERT_EQ(0, bind_two_fields(make(0, second_root_)));
  EXPECT_EQ(0, OM_sizeof_set(home->root_object_group_refs));
  EXPECT_EQ(0, OM_sizeof_set(home->referencing_rogs));
}

}  // namespace
