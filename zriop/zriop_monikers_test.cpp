// Body monikers against a fake kernel that keeps definitions and attributes in plain tables,
// hands out every list and text from the heap and counts what is not given back. GUID texts
// are checked against Python's uuid module.

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "testkit/files.h"
#include "zriop/zriop_test_support.h"
#include "zriop/zriop_private.h"
#include "zriop/zriop_qb.h"

namespace {

using Value = std::variant<int, double, std::string>;

// Fields are keyed by field number and may be set in any order. A field that was not set is absent
// from the map.
struct Attribute {
  int owner;
  int attdef;
  std::map<int, std::vector<Value>> fields;
};

// The state is static because the interface holds plain function pointers with no context
// argument. It therefore outlasts a test, and SetUp must reset it.
struct Kernel {
  static inline std::map<std::string, int> definitions;
  static inline std::map<int, QB_ATTDEF_sf> created;
  static inline std::map<int, std::vector<int>> faces;  // body -> faces
  static inline std::map<int, Attribute> attributes;    // in creation order
  static inline int next = 100;
  // Lists and texts handed out less those given back. It must be 0 at the end of a test.
  static inline int outstanding = 0;

  // Starts with the two definitions the code under test looks up but does not create, and with
  // body 1, which has faces 10, 11 and 12.
  static void reset() {
    definitions = {{"ZR2/CMOD_FACR_ATTRIBUTE", 1}, {"body_id", 2}};
    created.clear();
    faces = {{1, {10, 11, 12}}};
    attributes.clear();
    next = 100;
    outstanding = 0;
  }
  // Ids only rise between resets, so the ordered map lists attributes in creation order, which the
  // tests rely on when they compare rows.
  static int add(int owner, int attdef, std::map<int, std::vector<Value>> fields) {
    attributes[next] = Attribute{owner, attdef, std::move(fields)};
    return next++;
  }
  static int* list(const std::vector<int>& items, int* n) {
    *n = static_cast<int>(items.size());
    // The extra element keeps an empty list from being a request for zero bytes, for which malloc
    // may return null. The code under test treats a null list as a failed query.
    auto* out = static_cast<int*>(std::malloc((items.size() + 1) * sizeof(int)));
    for (size_t i = 0; i < items.size(); ++i) out[i] = items[i];
    ++outstanding;
    return out;
  }
  // The attributes of a definition, on owner alone or on owner and its faces.
  static std::vector<int> of(int owner, int attdef, bool with_faces) {
    // The owner comes first and its faces after it, so the result is grouped by entity and in
    // creation order within each.
    std::vector<int> owners = {owner};
    if (with_faces && faces.count(owner) != 0)
      owners.insert(owners.end(), faces[owner].begin(), faces[owner].end());
    std::vector<int> out;
    for (int o : owners)
      for (const auto& [id, a] : attributes)
        if (a.owner == o && a.attdef == attdef) out.push_back(id);
    return out;
  }

  static int free_memory(void* p) {
    std::free(p);
    --outstanding;
    return 0;
  }
  // A missing name gives status 0 and tag 0, which makes find_or_create decide by the tag.
  static int find(const char* name, int* attdef) {
    const auto it = definitions.find(name);
    *attdef = it != definitions.end() ? it->second : 0;
    return 0;
  }
  // The tag is worked out before the name is inserted. After a reset there are two definitions, so
  // the three created ones get 52, 53 and 54.
  static int create(const QB_ATTDEF_sf* d, int* attdef) {
    *attdef = 50 + static_cast<int>(definitions.size());
    definitions[d->name] = *attdef;
    // This copies the structure but not the arrays it points to. DefinitionsAreMadeOnce reads them
    // after the call, so they must still exist then.
    created[*attdef] = *d;
    return 0;
  }
  static int ask_all(int part, int attdef, int* n, int** out) {
    *out = list(of(part, attdef, true), n);
    return 0;
  }
  static int ask_attribs(int entity, int attdef, int* n, int** out) {
    *out = list(of(entity, attdef, false), n);
    return 0;
  }
  // An unknown body gets an empty face list entered for it, and the call still succeeds.
  static int ask_faces(int body, int* n, int** out) {
    *out = list(faces[body], n);
    return 0;
  }
  static int create_empty(int entity, int attdef, int* attribute) {
    *attribute = add(entity, attdef, {});
    return 0;
  }
  // Replaces the whole field, so setting it twice keeps the last values.
  static int set_ints(int a, int field, int n, const int* values) {
    attributes[a].fields[field].assign(values, values + n);
    return 0;
  }
  // The values are stored as doubles. A variant compares its alternative too, so an expected 42.0
  // does not equal an integer 42.
  static int set_doubles(int a, int field, int n, const double* values) {
    attributes[a].fields[field].assign(values, values + n);
    return 0;
  }
  static int set_string(int a, int field, const char* text) {
    attributes[a].fields[field] = {std::string(text)};
    return 0;
  }
  // Hands out a heap copy with its terminator and counts it. An unset field or one that is not
  // text throws instead of returning a status.
  static int ask_string(int a, int field, char** text) {
    const std::string& s = std::get<std::string>(attributes[a].fields[field].at(0));
    *text = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(*text, s.c_str(), s.size() + 1);
    ++outstanding;
    return 0;
  }
  // Throws for an unset field, an index past its end or a value that is not an integer, so a test
  // must set up records completely.
  static int ask_nth_int(int a, int field, int index, int* value) {
    *value = std::get<int>(attributes[a].fields[field].at(static_cast<size_t>(index)));
    return 0;
  }

  static ZRIOP_QB_interface_s table() {
    // Entries not filled below stay null, so a kernel function the fake lacks cannot be called.
    ZRIOP_QB_interface_s t{};
    t.QB_MEMORY_free = free_memory;
    t.QB_ATTDEF_find = find;
    t.QB_ATTDEF_create = create;
    t.QB_PART_ask_all_attribs = ask_all;
    t.QB_ENTITY_ask_attribs = ask_attribs;
    t.QB_BODY_ask_faces = ask_faces;
    t.QB_ATTRIB_create_empty = create_empty;
    t.QB_ATTRIB_set_ints = set_ints;
    t.QB_ATTRIB_set_doubles = set_doubles;
    t.QB_ATTRIB_set_string = set_string;
    t.QB_ATTRIB_ask_string = ask_string;
    t.QB_ATTRIB_ask_nth_int = ask_nth_int;
    return t;
  }
};

// The GUID text Python's uuid module gives for the fields.
std::string python_guid(const UUID_t& g) {
  if (!testkit::have("/usr/bin/python3", "python3")) return "";
  // uuid takes the last six bytes as one 48-bit number, highest byte first: 23 45 67 89 ab cd
  // becomes 0x23456789abcd. The first two bytes of Data4 are passed on their own.
  unsigned long long node = 0;
  for (int i = 2; i < 8; ++i) node = node << 8 | g.Data4[i];
  const std::string script = "import uuid; print('{' + str(uuid.UUID(fields=(" +
                             std::to_string(g.Data1) + "," + std::to_string(g.Data2) + "," +
                             std::to_string(g.Data3) + "," + std::to_string(g.Data4[0]) + "," +
                             std::to_string(g.Data4[1]) + "," + std::to_string(node) +
                             "))) + '}')";
  return testkit::run_ok("/usr/bin/python3 -c " + testkit::shell_quoted(script));
}

// Data2 is not zero here, so a test can see that the code clears it. Data1 is replaced by the part
// key.
const UUID_t kPartGuid = {0, 0xbeef, 0x4a2c, {0x9f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}};

class Monikers : public zriop_test::InterfaceTest {
 protected:
  // The fake is reset before its table is taken, so every test begins with the same body and no
  // attributes.
  void SetUp() override {
    InterfaceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, ZRIOP_init_module());
    Kernel::reset();
    qbif_ = Kernel::table();
  }
  void TearDown() override {
    // Checked for every test, so a path that returns early without giving back a list or text
    // fails there.
    EXPECT_EQ(0, Kernel::outstanding);
    InterfaceTest::TearDown();
  }
  // A face record on a face.
  static void face_record(int face, int part_key, int face_number) {
    // Definition 1 is the tag that reset gives to the face record definition. Field 0 is the part
    // key and field 1 the face number.
    Kernel::add(face, 1, {{0, {part_key}}, {1, {face_number}}});
  }
  static int def(const char* name) { return Kernel::definitions.at(name); }
  // The fields of the attributes of a definition on an entity, in order.
  static std::vector<std::map<int, std::vector<Value>>> fields_of(int entity, const char* name) {
    std::vector<std::map<int, std::vector<Value>>> out;
    // A definition that was not created gives an empty result, where def would throw.
    if (Kernel::definitions.count(name) == 0) return out;
    for (int id : Kernel::of(entity, def(name), false)) out.push_back(Kernel::attributes[id].fields);
    return out;
  }
  // Body 1 given monikers from faces of two part keys: its two GUID_TABLE attributes.
  std::vector<int> two_guid_tables() {
    // Key 7 is met first, so element 0 of the result is its row and element 1 is the row of key 9.
    // The tests that damage the texts count on this order.
    face_record(10, 7, 1);
    face_record(11, 9, 2);
    EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, 1, kPartGuid, false));
    return Kernel::of(1, def("MONIKER/GUID_TABLE_ATTRIB"), false);
  }
  ZRIOP_QB_interface_s qbif_{};
};

using Fields = std::map<int, std::vector<Value>>;

// The body has no face records here, which shows that the definitions are made before the faces
// are looked at.
TEST_F(Monikers, DefinitionsAreMadeOnce) {
  EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, 1, kPartGuid, false));
  ASSERT_EQ(3u, Kernel::created.size());
  const struct {
    const char* name;
    int attdef_class;
    std::vector<int> owners;
    std::vector<int> fields;
  } want[] = {
      {"MONIKER/MONIKER_DATA_ATTRIB", 5806, {5004, 5002, 5001}, {5901, 5901, 5903}},
      {"MONIKER/GUID_TABLE_ATTRIB", 5806, {5006}, {5903, 5903, 5901}},
      {"MONIKER/BODY_ID_ATTRIB", 5807, {5006}, {5902, 5903}},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    const QB_ATTDEF_sf& d = Kernel::created.at(def(w.name));
    EXPECT_EQ(w.attdef_class, d.attdef_class);
    EXPECT_EQ(w.owners, std::vector<int>(d.owner_types, d.owner_types + d.n_owner_types));
    EXPECT_EQ(w.fields, std::vector<int>(d.field_types, d.field_types + d.n_fields));
  }
  // The second call finds all three by name, so the number created stays 3.
  EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, 1, kPartGuid, false));
  EXPECT_EQ(3u, Kernel::created.size());
}

TEST_F(Monikers, WithoutFaceRecordDefinitionNothingIsAdded) {
  Kernel::definitions.erase("ZR2/CMOD_FACR_ATTRIBUTE");
  // With one body id present a moniker id would normally be written. The unchanged count shows
  // that the missing definition stops that step too.
  Kernel::add(1, 2, {{0, {7}}});  // a body id
  const size_t before = Kernel::attributes.size();
  EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, 1, kPartGuid, false));
  EXPECT_EQ(before, Kernel::attributes.size());
}

// Part key 7 is on faces 10 and 12 and key 9 on faces 11 and 12. Two GUID rows must come out, not
// four, and face 12 must refer to both.
TEST_F(Monikers, FacesNameTheirPartsThroughTheGuidTable) {
  face_record(10, 7, 1);
  face_record(11, 9, 2);
  face_record(12, 7, 3);
  face_record(12, 9, 4);
  EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, 1, kPartGuid, false));

  // The expected GUIDs are the caller's with the part key in Data1 and Data2 cleared.
  UUID_t first = kPartGuid;
  first.Data1 = 7;
  first.Data2 = 0;
  UUID_t second = first;
  second.Data1 = 9;
  const std::string first_text = python_guid(first);
  // The literal pins down the layout independently of the Python result.
  EXPECT_EQ("{00000007-0000-4a2c-9f01-23456789abcd}", first_text);
  EXPECT_EQ((std::vector<Fields>{{{0, {first_text}}, {1, {std::string("Calvermoore")}}, {2, {0}}},
                                 {{0, {python_guid(second)}},
                                  {1, {std::string("Calvermoore")}},
                                  {2, {1}}}}),
            fields_of(1, "MONIKER/GUID_TABLE_ATTRIB"));
  const std::string none;
  EXPECT_EQ((std::vector<Fields>{{{0, {0}}, {1, {1}}, {2, {none}}}}),
            fields_of(10, "MONIKER/MONIKER_DATA_ATTRIB"));
  EXPECT_EQ((std::vector<Fields>{{{0, {1}}, {1, {2}}, {2, {none}}}}),
            fields_of(11, "MONIKER/MONIKER_DATA_ATTRIB"));
  EXPECT_EQ((std::vector<Fields>{{{0, {0}}, {1, {3}}, {2, {none}}},
                                 {{0, {1}}, {1, {4}}, {2, {none}}}}),
            fields_of(12, "MONIKER/MONIKER_DATA_ATTRIB"));
}

TEST_F(Monikers, BodyIdOnlyFromExactlyOne) {
  for (int count : {0, 1, 2}) {
    SCOPED_TRACE(count);
    // Without a reset in the loop, the second round would find face monikers on the body and take
    // the mending path.
    Kernel::reset();
    // The ids are 42 and then 43, so with two of them there is no single value to copy.
    for (int i = 0; i < count; ++i) Kernel::add(1, 2, {{0, {42 + i}}});
    face_record(10, 7, 1);
    EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, 1, kPartGuid, false));
    const auto got = fields_of(1, "MONIKER/BODY_ID_ATTRIB");
    if (count == 1)
      EXPECT_EQ((std::vector<Fields>{{{0, {42.0}}, {1, {std::string("ZRIOP")}}}}), got);
    else
      EXPECT_TRUE(got.empty());
  }
}

// A body with monikers only gets its GUID texts into the one form; a text that is no GUID is
// reported and left alone.
TEST_F(Monikers, SecondCallOnlyMendsGuidTexts) {
  // The first call has put face monikers on the body, so the call below takes the mending path.
  const std::vector<int> table = two_guid_tables();
  ASSERT_EQ(2u, table.size());
  const std::string lower = std::get<std::string>(Kernel::attributes[table[0]].fields[0][0]);
  std::string upper = lower;
  // Changes the digits a to f and leaves the rest as it is, so the text names the same GUID in
  // another spelling.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Kernel::attributes[table[0]].fields[0] = {upper};
  // 20 characters without dashes. The fields at positions 1, 10 and 15 still convert, but the
  // fourth begins at 20, the end of the text, so parsing fails.
  const std::string malformed = "{0000000900004a2c9f}";
  Kernel::attributes[table[1]].fields[0] = {malformed};
  // Mending changes texts in place, so the number of attributes must not grow.
  const size_t before = Kernel::attributes.size();

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, 1, kPartGuid, false));
  EXPECT_EQ("Malformed guid " + malformed + "\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(before, Kernel::attributes.size());
  EXPECT_EQ(Value(lower), Kernel::attributes[table[0]].fields[0][0]);
  EXPECT_EQ(Value(malformed), Kernel::attributes[table[1]].fields[0][0]);
}

// A GUID text shorter than the full form whose fields all convert is written again in the
// full form, with its fixup line; one whose fields run past its end is malformed.
TEST_F(Monikers, ShortGuidTextsAreMended) {
  const std::vector<int> table = two_guid_tables();
  ASSERT_EQ(2u, table.size());
  // 37 characters. The last field at position 35 holds "0" before the brace, so it reads as 0 and
  // is written back as "00".
  const std::string short_text = "{12345678-9abc-def0-0102-03040506070}";
  // 35 characters, so the last field would begin exactly at the end of the text.
  const std::string cut = "{12345678-9abc-def0-0102-0304050607";
  Kernel::attributes[table[0]].fields[0] = {short_text};
  Kernel::attributes[table[1]].fields[0] = {cut};
  // The log is read back from its file, so the stream is flushed first to get buffered lines onto
  // disk.
  auto system_log = [] {
    if (FILE* f = ERROR_ask_system_log_stream()) std::fflush(f);
    const char* log = ERROR_ask_system_log();
    return log != nullptr ? testkit::slurp(log) : std::string();
  };
  // Remembering the size lets the search below start after the lines that were already in the log.
  const size_t logged = system_log().size();

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, ZRIOP_add_moniker_data(&qbif_, 1, kPartGuid, false));
  EXPECT_EQ("Malformed guid " + cut + "\n", testing::internal::GetCapturedStdout());
  const std::string full = "{12345678-9abc-def0-0102-030405060700}";
  EXPECT_EQ(Value(full), Kernel::attributes[table[0]].fields[0][0]);
  EXPECT_EQ(Value(cut), Kernel::attributes[table[1]].fields[0][0]);
  EXPECT_NE(std::string::npos,
            system_log().find("Fixup " + short_text + " to " + full + "\n", logged));
}

TEST_F(Monikers, GuidTexts) {
  // The smallest and largest values check zero padding and full width. In the third the bytes
  // differ, so a swap would show.
  const UUID_t guids[] = {
      {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0xffffffffu, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {0x12345678u, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const UUID_t& g : guids) {
    char text[ZRIOP_GUID_TEXT_ROOM];
    guid_to_string(&g, text);
    EXPECT_EQ(python_guid(g), text);
    UUID_t back{};
    ASSERT_TRUE(string_to_guid(text, &back)) << text;
    EXPECT_EQ(0, std::memcmp(&g, &back, sizeof g)) << text;
  }
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{12345678-9ABC-DEF0-0102-030405060708}", true},
      {"{12345678-9abc-def0-0102-030405060708}trailing", true},
      {"{12345678-9abc-def0-0102-03040506070}", true},  // 37 characters: the last field "0"
      {"{12345678-9abc-def0-0102-0304050607f", true},   // 36: the last field one digit
      {"{12345678-9abc-def0-0102-0304050607", false},   // 35: the last field begins at the end
      {"{0000000900004a2c9f}", false},
      {"", false},
      {"{12345678-9abc-def0-0102-03040506078x}", true},   // a field may end early
      {"{12345678-9abc-def0-0102-03040506x708}", false},  // but not be empty
  };
  // Upper case, trailing text and a last field cut to one digit are accepted. In the last case the
  // field at position 33 starts with "x", so it has no digit and the text is refused.
  for (const auto& c : cases) {
    UUID_t g{};
    EXPECT_EQ(c.ok, string_to_guid(c.text.c_str(), &g)) << c.text;
  }
}

}  // namespace
