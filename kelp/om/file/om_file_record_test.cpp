// The object-record decoder over files the independent writer makes: every value kind, plain
// and compact, in both byte orders, and the refusals of damaged records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/clock/clock.h"
#include "kelp/om/file/om_file_classes.h"
#include "kelp/om/file/om_file_record_private.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/file/om_codeset.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/om/record_schema.h"
#include "testkit/omfile/hand_coded.h"
#include "testkit/omfile/omfile.h"

namespace {

namespace of = testkit::omfile;
using testkit::caught;

// The code these tests expect from refusals that have no 580xxx number here: a bad compact byte, a
// text that cannot be converted, a holder of the wrong value type, an unsupported typed item, an
// object of the wrong class. Since the number is shared, each use also checks a piece of the
// message.
constexpr int kInternal = 65;

// Messages are matched by a fragment, so a case fixes the wording that matters and not the text
// around it, which may hold addresses or other varying parts.
[[maybe_unused]] bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the sink was handed, one line each.
struct Seen {
  // In the order of the calls. Tests index into this list, so it also checks the order in which
  // the decoder meets the values of a record.
  std::vector<std::string> lines;
  // The line gives the distance from holder to field, not the address, so that reads into
  // different objects give equal lines. For an element of an array the holder is the array, while
  // the name is that of the attribute holding the array.
  static void pointer(void* data, OM_object_s*, OM_object_s* holder, void** field,
                      const OM_attribute_s* a, long index) {
    add(data, "pointer " + std::string(OM_ask_string_chars(a->name)) + " +" +
                  std::to_string((char*)field - (char*)holder) + " -> " + std::to_string(index));
  }
  // Same line form as for pointers. A tag field is four bytes wide and comes as its own call, so a
  // test can tell from the first word which kind of field waits.
  static void tag(void* data, OM_object_s*, OM_object_s* holder, uint32_t* field,
                  const OM_attribute_s* a, long index) {
    add(data, "tag " + std::string(OM_ask_string_chars(a->name)) + " +" +
                  std::to_string((char*)field - (char*)holder) + " -> " + std::to_string(index));
  }
  // The id is passed on as received: -1 stands for the sub-file-id table, a positive number is one
  // stored in the record itself.
  static void tagged(void* data, OM_object_s*, long id) { add(data, "tagged " + std::to_string(id)); }
  // Taken at the time of the call, so the count shows that the set had its full size before any of
  // its elements was handed over.
  static void link_set(void* data, OM_link_set_vla_s* set) {
    add(data, "link set of " + std::to_string(set->number_of_elements));
  }
  // The data pointer of the sink must be a Seen whenever a sink function can be called. Tests that
  // pass null for it also pass their own callback to read, which then leaves this sink unused.
  static void add(void* data, std::string line) { ((Seen*)data)->lines.push_back(std::move(line)); }
};

// The classes of testkit/om/record_schema.h.
class RecordTest : public testkit::om::MetaWorldTest {
 protected:
  // The schema is made anew for every test, so class ids are taken from it here and never written
  // as constants. They number classes of the running world and have nothing to do with the entry
  // indices used in the file's class table.
  void SetUp() override {
    MetaWorldTest::SetUp();
    const testkit::om::RecordSchema schema = testkit::om::make_record_schema();
    nums_ = schema.nums;
    part_ = schema.part;
    refs_ = schema.refs;
    opt_ = schema.opt;
    more_ = schema.more;
    words_ = schema.words;
    io_ = std::make_unique<testkit::om::MemoryIo>();
  }
  // The conversion functions are process-wide, and a test that stops at a failed ASSERT never
  // reaches its own last lines. Clearing them here keeps a converter of one test from changing the
  // strings of the next. Read functions of filing types are not cleared here; the tests that
  // register them do it.
  void TearDown() override {
    io_.reset();
    OM_set_string_conversion_fn(nullptr);
    OM_set_korean_conversion_fn(nullptr);
    MetaWorldTest::TearDown();
  }

 public:
  // The class table every file here has, in this order (format 7 parents).
  static std::vector<of::ClassEntry> classes(int n_nums, int n_refs, int n_opt = 0) {
    // The number after the class name is its count of objects and the last argument the parent's
    // index in this same list. S_refs has parent 2, OM_tagged_object, so each of its records gives
    // a tagged call and its files need sub-file ids; S_nums has parent 0 and gives none.
    return {of::class_entry("OM", 1, "OM_object", 0),           // 0
            of::class_entry("OM", 1, "OM_subobject", 0, 0),     // 1
            of::class_entry("OM", 1, "OM_tagged_object", 0, 0), // 2
            of::class_entry("S", 1, "S_nums", n_nums, 0),       // 3
            of::class_entry("S", 1, "S_part", 0, 1),            // 4
            of::class_entry("S", 1, "S_refs", n_refs, 2),       // 5
            of::class_entry("S", 1, "S_opt", n_opt, 0)};        // 6
  }
  // Positions in the list above, public with it because the free functions that build files use
  // them. They must change together with that list, and they do not hold for the other class
  // tables, such as tagged_first_classes, which order their entries differently.
  static constexpr int kPartEntry = 4, kRefsEntry = 5, kTaggedEntry = 2;

 protected:

  // Reads every record of the file into new objects; fn, when given, runs instead with the read
  // open. What was raised is returned.
  testkit::Raised read(const std::string& bytes, std::vector<OM_object_s*>* objects, Seen* seen,
                       std::function<void(OM_read_data_s*)> fn = nullptr) {
    // The bytes go into the memory file system under the name the request asks for. The reader
    // then works through its tables and calls after_tables while the read is still open; an error
    // raised anywhere inside, also in the callback, comes out through caught as a code and a
    // message, and code 0 means nothing was raised.
    io_->add("part", bytes);
    OM__file_tables_request_s request;
    request.name = "part";
    // The two null functions at the end are failed and utf8_corruption, which the decoder may find
    // missing. Errors are seen through caught instead.
    OM__record_sink_s sink{seen, Seen::pointer, Seen::tag, Seen::tagged, Seen::link_set, nullptr, nullptr};
    // The read data is valid inside this callback and belongs to the read. A test that wants
    // something from it, such as the kinds of a plan, copies it into its own variables before
    // returning.
    request.after_tables = [&](OM_read_data_s* data) {
      if (fn) {
        // With a callback given, neither objects nor seen is touched here, so both may then be
        // null. The callback has to position the buffer and make the object itself.
        fn(data);
        return;
      }
      for (long i = 0; i < data->n_objects; ++i) {
        // An index into the file's class table. The class to create is the one the entry was
        // matched to, whose id is looked up through current_class.
        const int k = OM__file_entry_of_object(data, i);
        const long offset = OM__file_object_offset(data, i);
        // OM__file_move goes by a distance, not to a place, so the present position is subtracted.
        // At position 500 with the record at 420 the move is -80.
        OM__file_move(data, OM__main_buffer, offset - OM__file_position(data, OM__main_buffer));
        OM_object_s* o = OM_create_object(data->entries[k].current_class->id);
        // Added before the record is read, so that after an error the half-filled object can still
        // be examined, as the test of the failed array does.
        objects->push_back(o);
        OM__read_object_record(data, k, o, i, &sink);
      }
    };
    OM__file_tables_dump_s dump;
    // The dump is required by the call, but its contents are not looked at here.
    return caught([&] { OM__read_file_tables(request, &dump); });
  }

  // Finds the field through the object's own class, so it works for sub-objects, holders and
  // arrays as well as for top-level objects. T must fit the field: nothing compares the sizes. A T
  // smaller than the field reads its first bytes, which is how the first int of a kernel tag is
  // checked.
  template <class T>
  static T at(const OM_object_s* o, const char* name) {
    const OM_attribute_s* a = attribute(o->isa, name);
    T v;
    // Copied byte by byte, so the read makes no demand on the alignment or the declared type of
    // the field.
    std::memcpy(&v, (const char*)o + a->offset, sizeof v);
    return v;
  }
  // The flat list holds inherited attributes too, for instance the tag of S_refs, and the optional
  // ones, which describe leaves out. The first attribute of the name is returned; an unknown name
  // marks the test as failed.
  static const OM_attribute_s* attribute(int class_id, const char* name) {
    const OM_class_s* k = OM_ask_class_of_class_id(class_id);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if (std::strcmp(OM_ask_string_chars(a->name), name) == 0) return a;
    }
    ADD_FAILURE() << "no attribute " << name;
    return nullptr;
  }

  // Every stored value of the object, one a line, nested values indented: equal texts mean
  // equal objects.
  static std::string describe(const OM_object_s* o, int depth = 0);

  int nums_ = 0, part_ = 0, refs_ = 0, opt_ = 0, more_ = 0, words_ = 0;
  // Made after the base set-up and released before the base tear-down, so it lives strictly inside
  // the world's lifetime.
  std::unique_ptr<testkit::om::MemoryIo> io_;
};

// Calls itself for each sub-object, with two more steps of indentation. Because of that recursion
// it suits shallow objects; the tests of deep nesting walk their chain with a loop instead.
std::string RecordTest::describe(const OM_object_s* o, int depth) {
  if (o == nullptr) return "null";
  std::string out;
  const std::string pad(2 * (size_t)depth, ' ');
  const OM_class_s* k = OM_ask_class_of_class_id(o->isa);
  out += pad + OM_ask_string_chars(k->name) + "\n";
  for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
    // Transient attributes are not part of a record, and the values of optional ones sit in
    // holders rather than in a field of the object, so neither has a stored field to print here.
    if ((a->properties & (OM_transient_property | OM_optional_property)) != 0) continue;
    const char* field = (const char*)o + a->offset;
    // Each element's text passes through this buffer, so one element, a whole list of ints
    // included, shows at most 255 characters.
    char line[256];
    std::string value;
    // A fixed array such as trio, with length 3, gives three values on one line: "trio -1 0
    // 70000". A length of 0 or less is taken as one field, at offset 0 from the start.
    for (int e = 0; e < (a->length > 0 ? a->length : 1); ++e) {
      const char* p = field + (long)e * a->size;
      switch (a->type) {
        case OM_logical_type:
        case OM_char_type:
        case OM_byte_type:
          // Printed as a signed number, not as a character, so a character read from EBCDIC and
          // one read from ASCII compare by their code: "A" must show as 65 in both, and a byte of
          // -7 keeps its sign.
          std::snprintf(line, sizeof line, " %d", (int)*(const signed char*)p);
          break;
        case OM_short_type:
          std::snprintf(line, sizeof line, " %d", (int)*(const int16_t*)p);
          break;
        case OM_int_type:
          // With the deref property the field is a pointer to a separate array, not an int. Null
          // and an array without elements print differently, as "null" and "[]", since the file
          // codes them differently too.
          if ((a->properties & OM_deref_property) != 0) {
            const auto* vla = *(const OM_int_vla_s* const*)p;
            std::string items = vla == nullptr ? " null" : " [";
            for (int j = 0; vla != nullptr && j < vla->number_of_elements; ++j)
              items += std::to_string(vla->values[j]) + (j + 1 < vla->number_of_elements ? " " : "");
            if (vla != nullptr) items += "]";
            std::snprintf(line, sizeof line, "%s", items.c_str());
          } else {
            std::snprintf(line, sizeof line, " %d", *(const int32_t*)p);
          }
          break;
        case OM_float_type:
          // Nine digits for a float, and seventeen for a double below, are enough to tell any two
          // different finite values apart, so equal texts mean that no bit was lost. Values exact
          // in binary, such as -2.25, still print short.
          std::snprintf(line, sizeof line, " %.9g", (double)*(const float*)p);
          break;
        case OM_double_type:
          std::snprintf(line, sizeof line, " %.17g", *(const double*)p);
          break;
        case OM_date_type: {
          const auto* d = (const date_s*)p;
          std::snprintf(line, sizeof line, " %d-%d-%d %d:%d:%d", d->year, d->month, d->day,
                        d->hour, d->minute, d->second);
          break;
        }
        case OM_tag_type:
          std::snprintf(line, sizeof line, " %u", *(const uint32_t*)p);
          break;
        case OM_function_type: {
          const auto* f = (const OM_function_s*)p;
          std::snprintf(line, sizeof line, " fn(%s)", f->name != nullptr ? f->name : "null");
          break;
        }
        case OM_string_type:
        case OM_utf8_string_type: {
          const auto* s = *(const OM_string_s* const*)p;
          // The text, the element count and the reference count are all shown. The element count
          // includes the NUL, so "hello" gives 6, and the reference count is what distinguishes a
          // shared string from an unshared one, which has 2147483647.
          if (s == nullptr) {
            std::snprintf(line, sizeof line, " null");
          } else if (a->type == OM_utf8_string_type || (a->properties & OM_utf8_string_property) != 0) {
            const auto* u = (const OM_utf8_string_s*)s;
            std::snprintf(line, sizeof line, " utf8 \"%s\" n %d count %d", u->values,
                          u->number_of_elements, u->reference_count);
          } else {
            std::snprintf(line, sizeof line, " \"%s\" n %d count %d", s->values,
                          s->number_of_elements, s->reference_count);
          }
          break;
        }
        case OM_pointer_type: {
          const auto* q = *(const OM_object_s* const*)p;
          // The nested text goes straight to out, on lines of its own. The value "-" then tells
          // the end of the loop to write no further line for this attribute; it cannot be mistaken
          // for a real value, because those begin with a space.
          if ((a->properties & OM_subobject_property) != 0) {
            out += pad + "  " + OM_ask_string_chars(a->name) + ":\n" + describe(q, depth + 2);
            line[0] = '\0';
            value = "-";
          } else if ((a->properties & OM_deref_property) != 0) {
            // Elements show only whether they are null, never their addresses, so that two reads
            // into different objects compare equal. The tombstone counts as "obj" in an array;
            // tests that care look at the element itself.
            const auto* vla = (const OM_pointer_vla_s*)q;
            std::string items = vla == nullptr ? " null" : " [";
            for (int j = 0; vla != nullptr && j < vla->number_of_elements; ++j)
              items += vla->values[j] == nullptr ? "0 " : "obj ";
            if (vla != nullptr) items += "]";
            std::snprintf(line, sizeof line, "%s", items.c_str());
          } else {
            // A single pointer has three outcomes worth telling apart: null, which also stands for
            // a field still waiting for the loader, the world's tombstone, which the decoder
            // stores at once, and another object.
            std::snprintf(line, sizeof line, " %s",
                          q == nullptr ? "null"
                          : q == (const OM_object_s*)OM_ask_world()->tombstone ? "tombstone"
                                                                               : "object");
          }
          break;
        }
        default:
          // Filing types end here. Their content is not compared by describe, so tests of them
          // check the field directly.
          std::snprintf(line, sizeof line, " ?");
      }
      value += line;
    }
    if (value != "-") out += pad + "  " + OM_ask_string_chars(a->name) + value + "\n";
  }
  return out;
}

// ---- Numbers, logicals, characters, dates ----

// The stored order of S_nums as its layout gives it; the records below are written in it.
TEST_F(RecordTest, StoredOrderOfTheTestClasses) {
  // Uses the same filter as describe, so the names are those of the fields that a record fills.
  auto order = [](int class_id) {
    std::string names;
    const OM_class_s* k = OM_ask_class_of_class_id(class_id);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if ((a->properties & (OM_transient_property | OM_optional_property)) == 0)
        names += std::string(OM_ask_string_chars(a->name)) + " ";
    }
    return names;
  };
  // The order comes from the class layout, not from the way the schema declares its attributes.
  // Every hand-built record relies on it: nums_record, Refs::record, holder_file and more_file
  // list their values in these orders, so a change of layout shows here first and explains
  // failures further down.
  EXPECT_EQ("d f i trio dt s c b l ", order(nums_));
  EXPECT_EQ("inner x ", order(part_));
  EXPECT_EQ("tag fn sub name shared wide ints ptrs p t ", order(refs_));
  EXPECT_EQ("om_opt_att_values n ", order(opt_));
  EXPECT_EQ("links kt ", order(more_));
  EXPECT_EQ("words ", order(words_));
}


// A file of S_nums objects with these records, in this representation and mode.
struct Form {
  // Goes into the trace of a failure, to tell which pass of a loop it came from.
  const char* name;
  of::ByteOrder order;
  of::RealForm real;
  of::Charset charset;
  // Whether numbers and indices are written in the variable-length compact code instead of at
  // fixed width. Values built from raw bytes have to follow it by hand.
  bool compact;
};
// Tests choose forms by position, so new ones belong at the end. Positions 0 and 3 together cover
// both byte orders and both modes; 0 is the form for bytes written by hand as little-endian, and 2
// its compact counterpart.
const Form kForms[] = {
    {"little plain", of::ByteOrder::little, of::RealForm::ieee, of::Charset::ascii, false},
    {"big plain", of::ByteOrder::big, of::RealForm::ieee, of::Charset::ascii, false},
    {"little compact", of::ByteOrder::little, of::RealForm::ieee, of::Charset::ascii, true},
    {"big compact", of::ByteOrder::big, of::RealForm::ieee, of::Charset::ascii, true},
    {"big IBM EBCDIC plain", of::ByteOrder::big, of::RealForm::ibm, of::Charset::ebcdic, false},
    {"big IBM EBCDIC compact", of::ByteOrder::big, of::RealForm::ibm, of::Charset::ebcdic, true},
};

// Fills in the representation only. Classes, records and the format are left to the caller, and
// the compact flag is added to whatever flags the file has by default, not put in their place.
of::File in_form(const Form& form) {
  of::File f;
  f.order = form.order;
  f.real = form.real;
  f.charset = form.charset;
  if (form.compact) f.flags |= of::kCompact;
  return f;
}

// Values in the stored order "d f i trio dt s c b l", with the three elements of trio simply in a
// row. The date is the same in every record. The att_ values are coded by the file's mode, while b
// and l take one byte in either mode.
std::vector<of::Value> nums_record(double d, double fl, int i, int t0, int t1, int t2, int s,
                                   const char* c, int b, int l) {
  return {of::att_double(d), of::f32(fl), of::att_int(i), of::att_int(t0), of::att_int(t1),
          of::att_int(t2), of::date(2024, 1, 31, 23, 59, 58), of::att_short((int16_t)s),
          of::chars(c), of::i8(b), of::i8(l)};
}

// The reals are sums of few powers of two, exact in IEEE and in IBM form, so one expected text
// serves all passes. The ints lie on the edges of the compact code: 126 is the largest of one
// byte, 4095 and -4096 the limits of two bytes, and 70000 and INT32_MIN need longer forms.
TEST_F(RecordTest, NumbersReadAlikeInEveryByteOrderRealFormCharsetAndMode) {
  const std::string expected[2] = {
      "S_nums\n  d 0.375\n  f -2.25\n  i 123456\n  trio -1 0 70000\n  dt 2024-1-31 23:59:58\n"
      "  s -300\n  c 65\n  b -7\n  l 1\n",
      "S_nums\n  d -1024.5\n  f 1.5\n  i -2147483648\n  trio 126 4095 -4096\n"
      "  dt 2024-1-31 23:59:58\n  s 32767\n  c 122\n  b 127\n  l 0\n"};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    of::File f = in_form(form);
    f.classes = classes(2, 0);
    f.records = {{0, nums_record(0.375, -2.25, 123456, -1, 0, 70000, -300, "A", -7, 1)},
                 {1, nums_record(-1024.5, 1.5, INT32_MIN, 126, 4095, -4096, 32767, "z", 127, 0)}};
    std::vector<OM_object_s*> objects;
    Seen seen;
    ASSERT_EQ(0, read(f.finish(), &objects, &seen).code);
    ASSERT_EQ(2u, objects.size());
    EXPECT_EQ(expected[0], describe(objects[0]));
    EXPECT_EQ(expected[1], describe(objects[1]));
    // No value of S_nums is a reference and the class is not tagged, so the sink must stay silent.
    EXPECT_TRUE(seen.lines.empty());
  }
}

// A plain file of the same class and byte order reads its numbers with one block copy per run
// of adjacent fields; a swapped one converts the same runs element by element.
TEST_F(RecordTest, PlansMergeAdjacentBlockFieldsOfAnUnchangedClass) {
  // In the swapped file i and trio become one run, 3x4, since four ints are converted alike; in
  // the compact one they stay 20x1 and 20x3, as an element's length is known only once it is
  // decoded. The expected texts assume a little-endian host, for which the first form needs no
  // swapping.
  for (const Form& form : {kForms[0], kForms[1], kForms[2]}) {
    SCOPED_TRACE(form.name);
    of::File f = in_form(form);
    f.classes = classes(1, 0);
    f.records = {{0, nums_record(1, 1, 1, 1, 1, 1, 1, "a", 1, 1)}};
    std::vector<std::string> kinds;
    ASSERT_EQ(0, read(f.finish(), nullptr, nullptr, [&](OM_read_data_s* data) {
                   // Entry 3 is S_nums in the common class table. Asking for the plan builds it
                   // without reading any record, so the object in the file stays undecoded.
                   const OM__record_plan_s* plan = OM__plan_class_record(data, 3);
                   // Copied as text because the plan lives in the storage of the read and is gone
                   // when the callback has returned.
                   for (int i = 0; i < plan->n; ++i)
                     kinds.push_back(std::to_string(plan->entries[i].kind) + "x" +
                                     std::to_string(plan->entries[i].count));
                 }).code);
    std::string text;
    for (const auto& k : kinds) text += k + " ";
    // Each item is kind x count. In the little plain file, 26x28 is one copy of 8 + 4 + 4 + 12
    // bytes for d, f, i and trio, and 26x5 one of 2 + 1 + 1 + 1 for s, c, b and l. The date, 8x1,
    // is never part of a block and so splits the two runs.
    if (form.compact)  // every number decoded one by one
      EXPECT_EQ("22x1 5x1 20x1 20x3 8x1 21x1 1x1 7x1 0x1 ", text);
    else if (form.order == of::ByteOrder::little)  // double..trio, then short..logical
      EXPECT_EQ("26x28 8x1 26x5 ", text);
    else  // runs of one type merge; conversion is per element
      EXPECT_EQ("6x1 5x1 3x4 8x1 2x1 1x1 7x1 0x1 ", text);
  }
}

// ---- Compact encodings, from hand-written bytes ----

// Decodes the bytes, written as object 0's record of a compact file, with fn while object
// `current` of `n` objects is read.
std::string compact_file(const std::string& bytes) {
  of::File f;
  // The bytes stand where object 0's record would be, but need not form a whole S_nums record.
  // Callers therefore move to its offset and call one decoder directly, never the record reader.
  f.flags = of::kCompact;
  f.classes = {of::class_entry("OM", 1, "OM_object", 0), of::class_entry("S", 1, "S_nums", 1, 0)};
  f.records = {{0, {of::raw(bytes)}}};
  return f.finish();
}

TEST_F(RecordTest, CompactVectorsDecode) {
  using testkit::unhex;
  // For an int one byte gives its value less 1, so 00 is -1 and 7F is 126. For an object index one
  // byte counts from the current object, with 0x40 as zero: with object 100, 40 gives 100, 00
  // gives 36 and 7F gives 163. FF and FE are -1 and -2 whatever the current object is.
  const struct {
    const char* bytes;
    char decoder;  // i int, s short, r real, x object index, o optional handle
    double value;
  } cases[] = {
      {"00", 'i', -1}, {"01", 'i', 0}, {"7F", 'i', 126}, {"80 00", 'i', 0}, {"8F FF", 'i', 4095},
      {"9F FF", 'i', -1}, {"90 00", 'i', -4096}, {"A0 01 00", 'i', 256},
      {"E0 12 34 56 78", 'i', 0x12345678}, {"C0 00 00 00", 'i', 0}, {"DF FF FF FF", 'i', -1},
      {"80 00", 's', 0}, {"BF FF", 's', -1}, {"A0 00", 's', -8192}, {"C0 12 34", 's', 0x1234},
      {"FF 80 00", 's', -32768}, {"05", 's', 4},
      {"01", 'r', 1.0}, {"83", 'r', -0.5}, {"80", 'r', -0.0}, {"4F D9 99 9A", 'r', 0.1},
      {"4F F5 55 55", 'r', 1.0 / 3}, {"30 18 00 00 00 00 00 00", 'r', 1.5},
      {"60 40 09 21 FB 54 44 2D 18", 'r', 3.141592653589793}, {"04", 'r', 0.25},
      {"40", 'x', 100}, {"00", 'x', 36}, {"7F", 'x', 163}, {"81 00", 'x', 256},
      {"F0 02", 'x', 502}, {"FF", 'x', -1}, {"FE", 'x', -2}, {"B0 00 00 01 00", 'x', 256},
      {"F0 02", 'o', 2}, {"F3 FF FF FF FD", 'o', -3}, {"FF", 'o', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + " as " + c.decoder);
    const std::string bytes = unhex(c.bytes);
    double got = 0;
    long consumed = 0;
    ASSERT_EQ(0, read(compact_file(bytes), nullptr, nullptr, [&](OM_read_data_s* data) {
                   const long offset = OM__file_object_offset(data, 0);
                   OM__file_move(data, OM__main_buffer, offset - OM__file_position(data, OM__main_buffer));
                   // The base of the one-byte relative indices. The record reader would set it
                   // from the object's number; here the decoder is called without it.
                   data->current_object = 100;
                   // Makes room for the external case: F0 02 is external reference 2, returned as
                   // 500 + 2 = 502. Read as an optional handle the same bytes give plain 2, since
                   // those index a table of their own.
                   data->n_objects = 500;
                   switch (c.decoder) {
                     case 'i': got = OM__read_compact_int(data); break;
                     case 's': got = OM__read_compact_short(data); break;
                     case 'r': got = OM__read_compact_real(data); break;
                     case 'x': got = (double)OM__read_object_index(data, false); break;
                     default: got = (double)OM__read_object_index(data, true); break;
                   }
                   // A decoder that took one byte too many or too few could still return the right
                   // value, but would put everything after it out of step.
                   consumed = OM__file_position(data, OM__main_buffer) - offset;
                   // Back to the one object the file really has, before the reader goes on with
                   // its own work.
                   data->n_objects = 1;
                 }).code);
    // Reals are compared with gtest's tolerance of a few units in the last place, all other values
    // exactly.
    if (c.decoder == 'r') {
      EXPECT_DOUBLE_EQ(c.value, got);
    } else {
      EXPECT_EQ(c.value, got);
    }
    EXPECT_EQ((long)bytes.size(), consumed);
    // -0.0 and 0.0 compare equal, so the sign of the byte 80, which decodes to -0.0, needs a check
    // of its own.
    if (c.value == 0 && c.decoder == 'r') {
      EXPECT_EQ(std::signbit(c.value), std::signbit(got));
    }
  }
}

TEST_F(RecordTest, CompactRefusals) {
  using testkit::unhex;
  // The lead byte BF keeps its low four bits as the top of a 36-bit number, so BF FF FF FF FF is
  // 2^36 - 1 = 68719476735, and B0 80 00 00 00 is 2^31, one more than an int holds. The relative
  // cases reach -1 from both ends: 0x3F - 0x40 from object 0, and 63 - 64 from object 63.
  const struct {
    const char* bytes;
    char decoder;
    long current;
    int code;
    const char* text;
  } cases[] = {
      {"05", 'r', 0, kInternal, "Bad single byte real value 0x5"},
      {"9F", 'r', 0, kInternal, "Bad single byte real value 0x9f"},
      {"C5", 'x', 0, kInternal, "bad compacted data, raw byte c5"},
      {"F4", 'x', 0, kInternal, "bad compacted data, raw byte f4"},
      // A neighbour before object 0 is bad data, whatever the checking level.
      {"3F", 'x', 0, 580044, "relative object index -1 from object 0"},
      {"00", 'x', 63, 580044, "relative object index -1 from object 63"},
      // Computed in 64 bits: one above the largest int is bad data.
      {"BF FF FF FF FF", 'x', 0, 580044, "object index 68719476735"},
      {"B0 80 00 00 00", 'x', 0, 580044, "object index 2147483648"},
      {"80", 'i', 0, 580066, "Unexpected end of file"},
  };
  // Run at both checking levels, because damaged data has to be refused with the same code and
  // text whether or not the extra checks are on.
  for (int checking : {0, 1})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + " checking " + std::to_string(checking));
    MACH__checking_level = checking;
    // The record is followed by nothing but section 10, so a short value runs off the data.
    const testkit::Raised r =
        read(compact_file(unhex(c.bytes)).substr(0, std::string::npos), nullptr, nullptr,
             [&](OM_read_data_s* data) {
               const long offset = OM__file_object_offset(data, 0);
               OM__file_move(data, OM__main_buffer, offset - OM__file_position(data, OM__main_buffer));
               // Set by hand for the relative cases, as in the test above: the same byte is good
               // data for one object and out of range for another.
               data->current_object = c.current;
               switch (c.decoder) {
                 case 'i': OM__read_compact_int(data); break;
                 case 'r': OM__read_compact_real(data); break;
                 default: OM__read_object_index(data, false); break;
               }
             });
    // The level is process-wide, so it is put back before the expectations.
    MACH__checking_level = 0;
    EXPECT_EQ(c.code, r.code);
    EXPECT_TRUE(has(r.message, c.text)) << r.message;
  }
}


// ---- References, strings, arrays, sub-objects, functions ----

using Values = std::vector<of::Value>;

// The values of an S_refs record, attribute by attribute (each may take several values, for
// hand-made encodings); written in the stored order.
struct Refs {
  // The defaults make a record in which everything is null: an empty function name, no sub-object,
  // null references and index -1 for the pointer and the tag. A test replaces just the members it
  // is about. Each member is a list because a hand-made string takes three values: code, length
  // and bytes.
  Values fn{of::function("")}, sub{of::sub_null()}, name{of::ref_null()}, shared{of::ref_null()},
      wide{of::ref_null()}, ints{of::ref_null()}, ptrs{of::ref_null()}, p{of::index(-1)},
      t{of::index(-1)};
  // Follows the stored order of S_refs except for its first name, tag. That one is the object's
  // own tag, for which the plan reads nothing from the record, so no value may be written for it
  // here.
  Values record() const {
    Values out;
    for (const Values* v : {&fn, &sub, &name, &shared, &wide, &ints, &ptrs, &p, &t})
      out.insert(out.end(), v->begin(), v->end());
    return out;
  }
};

// Code 3 or 4 with the length given and the bytes as they are (no NUL added).
Values counted(bool compact_file, int code, int n, const std::string& bytes) {
  // Nothing compares n with the bytes, which is the point: tests give lengths that are negative,
  // too large or without the NUL. The length must be written in the file's own mode, so the caller
  // has to say whether the file is compact.
  return {of::raw(std::string(1, (char)code)), compact_file ? of::cint(n) : of::i32(n),
          of::chars(bytes)};
}

// A file of S_refs objects with these records (and sub-file ids 10, 11, ...).
of::File refs_file(const Form& form, std::vector<Refs> records, int format = 7) {
  // One S_refs object for each record, numbered from 0 in the order given. S_refs is a tagged
  // class, so a sub-file id is added for every object as well. Formats below 7 take the same
  // values; the writer lays them out as the format wants.
  of::File f = in_form(form);
  f.format = format;
  f.classes = RecordTest::classes(0, (int)records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    f.records.push_back({(int32_t)i, records[i].record()});
    f.sub_file_ids.push_back(10 + (int32_t)i);
  }
  return f;
}

TEST_F(RecordTest, ReferencesReachTheSinkAsIndicesInEveryForm) {
  std::vector<std::string> first_lines;
  std::string first_text;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    // Starts with two empty records, because an external index can only be had from the file
    // itself, through refer. The real values replace them further down.
    of::File f = refs_file(form, {Refs{}, Refs{}});
    of::FileRef other;
    other.name = "other";
    const int32_t x = f.refer(other, 5, 1);
    Refs a;
    a.p = {of::index(1)};
    a.t = {of::index(0)};  // itself
    // One element of each sort: an object of the file, which is the holder itself, then null, the
    // tombstone and an external reference. Two of the four are settled by the decoder, so the sink
    // hears of the first and the last only.
    a.ptrs = {of::ref_array({of::index(0), of::index(-1), of::index(-2), f.external(x)})};
    Refs b;
    b.p = {of::index(-2)};
    b.t = {f.external(x)};
    f.records[0].values = a.record();
    f.records[1].values = b.record();
    std::vector<OM_object_s*> objects;
    Seen seen;
    ASSERT_EQ(0, read(f.finish(), &objects, &seen).code);
    ASSERT_EQ(2u, objects.size());
    // Null and the tombstone are stored; in-file and external indices wait for the loader.
    EXPECT_EQ(nullptr, at<void*>(objects[0], "p"));
    EXPECT_EQ((void*)OM_ask_world()->tombstone, at<void*>(objects[1], "p"));
    const auto* ptrs = at<OM_pointer_vla_s*>(objects[0], "ptrs");
    ASSERT_NE(nullptr, ptrs);
    ASSERT_EQ(4, ptrs->number_of_elements);
    EXPECT_EQ((void*)OM_ask_world()->tombstone, ptrs->values[2]);
    EXPECT_EQ(nullptr, ptrs->values[3]);
    const std::string text = describe(objects[0]) + describe(objects[1]);
    // Object 0 gives five calls: its tag, two elements of ptrs, p and t. Object 1 gives two, its
    // tag and t, since its p is the tombstone. A reference of an object to itself is handed over
    // like any other.
    ASSERT_EQ(7u, seen.lines.size());
    EXPECT_EQ("tagged -1", seen.lines[0]);
    EXPECT_TRUE(has(seen.lines[1], "pointer ptrs +")) << seen.lines[1];
    EXPECT_TRUE(has(seen.lines[1], " -> 0")) << seen.lines[1];
    // With N = 2 objects in the file, external reference x arrives as 2 + x. The loader takes N
    // off again.
    EXPECT_TRUE(has(seen.lines[2], " -> " + std::to_string(2 + x))) << seen.lines[2];  // N + x
    EXPECT_TRUE(has(seen.lines[3], "pointer p +")) << seen.lines[3];
    EXPECT_TRUE(has(seen.lines[4], "tag t +")) << seen.lines[4];
    EXPECT_EQ("tagged -1", seen.lines[5]);
    EXPECT_TRUE(has(seen.lines[6], "tag t +")) << seen.lines[6];
    EXPECT_TRUE(has(seen.lines[6], " -> " + std::to_string(2 + x))) << seen.lines[6];
    // The first form sets the standard for the rest. Neither byte order, real form, character set
    // nor compact code may change a call, an offset or a value.
    if (first_lines.empty()) {
      first_lines = seen.lines;
      first_text = text;
    } else {
      EXPECT_EQ(first_lines, seen.lines);
      EXPECT_EQ(first_text, text);
    }
  }
}

TEST_F(RecordTest, BadReferencesAreRefusedOrNotedWhenBadPointersAreIgnored) {
  // With N = 2 and X = 0 the good indices are 0 and 1, -1, and for a pointer also -2. Index 3 is
  // reported as handle 3 - 2 = 1, and index 2 as handle 0, the first that does not exist. A tag
  // has no tombstone, so -2 is refused there. Rows with compact bytes do not use their index
  // column.
  const struct {
    const char* name;
    bool tag;
    int64_t index;  // external: N + X + 1 beyond; plain int32 values
    int code;
    const char* text;
    const char* compact = nullptr;  // the index as these bytes of a compact file instead
  } cases[] = {
      {"pointer -3", false, -3, 580143, "bad value for pointer attribute p found in file -3 (0xfffffffd)"},
      {"pointer beyond the externals", false, 3, 580115, "Handle index 1 (00000003 in file) is out of range"},
      {"tag -2", true, -2, 580115, "Handle index -2 (fffffffe in file) is out of range"},
      {"tag beyond the externals", true, 2, 580115, "Handle index 0 (00000002 in file) is out of range"},
      // A neighbour 64 before object 0, and 3 before it: bad data of the value's kind.
      {"compact pointer -64", false, 0, 580143,
       "bad value for pointer attribute p found in file -64 (0xffffffc0)", "00"},
      {"compact pointer -3", false, 0, 580143,
       "bad value for pointer attribute p found in file -3 (0xfffffffd)", "3D"},
      {"compact tag -64", true, 0, 580115, "Handle index -64 (ffffffc0 in file) is out of range", "00"},
  };
  for (bool ignore : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ignore ? " ignored" : ""));
      // The rows with hand-written compact bytes need a compact file; the others write a plain
      // int32, which needs the plain one.
      of::File f = refs_file(c.compact != nullptr ? kForms[2] : kForms[0], {Refs{}, Refs{}});  // N 2, X 0
      Refs r;
      const of::Value index =
          c.compact != nullptr ? of::raw(testkit::unhex(c.compact)) : of::i32(c.index);
      (c.tag ? r.t : r.p) = Values{index};
      f.records[0].values = r.record();
      long log_start = std::ftell(log_);
      Seen seen;
      std::vector<OM_object_s*> objects;
      // The setting belongs to the open read, so it can only be made inside the callback. The
      // steps that read would otherwise take are therefore repeated here, for object 0 alone.
      const testkit::Raised raised = read(f.finish(), &objects, &seen, [&](OM_read_data_s* data) {
        data->ignore_bad_pointers = ignore;
        OM__file_move(data, OM__main_buffer,
                      OM__file_object_offset(data, 0) - OM__file_position(data, OM__main_buffer));
        OM_object_s* o = OM_create_object(refs_);
        objects.push_back(o);
        OM__record_sink_s sink{&seen, Seen::pointer, Seen::tag, Seen::tagged, nullptr, nullptr, nullptr};
        OM__read_object_record(data, kRefsEntry, o, 0, &sink);
      });
      if (!ignore) {
        EXPECT_EQ(c.code, raised.code);
        EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
        continue;
      }
      ASSERT_EQ(0, raised.code) << raised.message;
      // The field the bad index was meant for stays as empty as one never set, and the good fields
      // around it are read as usual.
      EXPECT_EQ(nullptr, at<void*>(objects[0], "p"));
      EXPECT_EQ(0u, at<uint32_t>(objects[0], "t"));
      // Only the object's own tag arrives: an ignored index must not reach the loader, which would
      // look for an object that does not exist.
      EXPECT_EQ(std::vector<std::string>{"tagged -1"}, seen.lines);
      std::string log = testkit::text_since(log_, &log_start);
      EXPECT_TRUE(has(log, c.text)) << log;
      EXPECT_TRUE(has(log, "S_refs")) << log;  // the object printed
    }
  }
}

// An array whose read fails part way holds no unset element.
TEST_F(RecordTest, AFailedArrayLeavesItsElementsNull) {
  Refs r;
  // Element 1 is the bad one. Elements 2 and 3 are good tombstones that are never reached, so
  // finding null in them shows that the array was cleared when it was made, and that it was
  // already attached to the object when the error came.
  r.ptrs = {of::ref_array({of::index(-2), of::i32(-3), of::index(-2), of::index(-2)})};
  std::vector<OM_object_s*> objects;
  Seen seen;
  EXPECT_EQ(580143, read(refs_file(kForms[0], {r}).finish(), &objects, &seen).code);
  ASSERT_EQ(1u, objects.size());
  const auto* ptrs = at<OM_pointer_vla_s*>(objects[0], "ptrs");
  ASSERT_NE(nullptr, ptrs);
  ASSERT_EQ(4, ptrs->number_of_elements);
  EXPECT_EQ((OM_object_s*)OM_ask_world()->tombstone, ptrs->values[0]);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(nullptr, ptrs->values[i]) << i;
}

TEST_F(RecordTest, StringsSharedUnsharedAndUtf8) {
  // The text must be a storage-manager block, because the decoder releases it with SM_free. The
  // prefix makes a converted string recognisable in the result.
  OM_set_string_conversion_fn([](OM_root_object_s*, const char* text) {
    return SM_string_copy(("u8:" + std::string(text)).c_str());
  });
  // Carries the count of the shared string from one pass to the next.
  int shared_before = 0;
  for (const Form& form : {kForms[0], kForms[3]}) {
    SCOPED_TRACE(form.name);
    Refs a, b;
    a.name = {of::ref_string("hello")};
    a.shared = {of::ref_string("common")};
    a.wide = {of::ref_string("text")};  // 8-bit text into a UTF-8 attribute: converted
    // The length covers three letters and no NUL. The decoder adds one, giving 4 elements, and
    // notes the object and attribute in the log.
    b.name = counted(form.compact, 3, 3, "abc");  // no NUL: one is added
    b.shared = {of::ref_string("common")};
    b.wide = {of::ref_utf8("gr\xC3\xBC\xC3\x9F")};
    std::vector<OM_object_s*> objects;
    Seen seen;
    long log_start = std::ftell(log_);
    ASSERT_EQ(0, read(refs_file(form, {a, b}).finish(), &objects, &seen).code);
    const std::string text = describe(objects[0]) + describe(objects[1]);
    // A reference count of 2147483647 marks a string that belongs to one field and is not counted.
    EXPECT_TRUE(has(text, "name \"hello\" n 6 count 2147483647")) << text;
    EXPECT_TRUE(has(text, "name \"abc\" n 4 count 2147483647")) << text;
    // One shared copy, counted once for each field.
    EXPECT_EQ(at<void*>(objects[0], "shared"), at<void*>(objects[1], "shared"));
    // (The world keeps the shared string from one read to the next.)
    const int count = at<OM_string_s*>(objects[0], "shared")->reference_count;
    // Each pass reads two fields with the text "common", so the count goes from 0 to 2 in the
    // first and from 2 to 4 in the second.
    EXPECT_EQ(shared_before + 2, count);
    shared_before = count;
    EXPECT_TRUE(has(text, "wide utf8 \"u8:text\" n 8 count 2147483647")) << text;
    // Counted in bytes, not characters: 2 for "gr", 2 for each of the two letters after it and 1
    // for the NUL make 7. The bytes are taken over as they are, without the conversion function,
    // as the text is UTF-8 already.
    EXPECT_TRUE(has(text, "wide utf8 \"gr\xC3\xBC\xC3\x9F\" n 7 count 2147483647")) << text;
    const std::string log = testkit::text_since(log_, &log_start);
    EXPECT_TRUE(has(log, "String of attribute name in object 1 lacks its NUL")) << log;
  }
}

TEST_F(RecordTest, StringEdgesAndRefusals) {
  // The value is built by a function because the width of a length depends on the file's mode. In
  // the row with an inner NUL all 4 bytes are kept, though printing stops at the first NUL and
  // shows just "a". The last row relies on no conversion function being registered when a test
  // starts.
  const struct {
    const char* name;
    std::function<Values(bool)> value;  // of attribute name (or wide, see field)
    bool wide;
    int code;
    const char* text;  // message, or what describe shows
  } cases[] = {
      {"length 0", [](bool c) { return counted(c, 3, 0, ""); }, false, 0, "name \"\" n 1"},
      {"the NUL alone", [](bool) { return Values{of::ref_string("")}; }, false, 0, "name \"\" n 1"},
      {"inner NUL kept", [](bool c) { return counted(c, 3, 4, std::string("a\0b\0", 4)); }, false, 0,
       "name \"a\" n 4"},
      {"negative length", [](bool c) { return counted(c, 3, -1, ""); }, false, 580044,
       "string length -1 of attribute name"},
      {"length beyond the data", [](bool c) { return counted(c, 3, 1000000, "ab"); }, false, 580066,
       "string length of 1000000 is more than the data holds"},
      {"code 2", [](bool) { return Values{of::ref_code(2)}; }, false, 580504,
       "Bad VLA type code 2 for attribute name of S_refs"},
      {"code 5", [](bool) { return Values{of::ref_code(5)}; }, false, 580504,
       "Bad VLA type code 5 for attribute name of S_refs"},
      {"UTF-8 into an 8-bit attribute", [](bool) { return Values{of::ref_utf8("x")}; }, false,
       kInternal, "Can not convert from UTF8 back to locale specific"},
      {"8-bit into UTF-8 without a function", [](bool) { return Values{of::ref_string("x")}; }, true,
       kInternal, "no text conversion function registered"},
  };
  for (const Form& form : {kForms[0], kForms[2]}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + form.name);
      Refs r;
      (c.wide ? r.wide : r.name) = c.value(form.compact);
      std::vector<OM_object_s*> objects;
      Seen seen;
      const testkit::Raised raised = read(refs_file(form, {r}).finish(), &objects, &seen);
      EXPECT_EQ(c.code, raised.code);
      if (c.code != 0) {
        EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
      } else {
        ASSERT_EQ(1u, objects.size());
        EXPECT_TRUE(has(describe(objects[0]), c.text)) << describe(objects[0]);
      }
    }
  }
}

// The elements of a string array, after the array's header; null when its class has no layout.
template <class S>
S* const* string_elements(const OM_variable_object_s* array) {
  // The distance to the first element depends on the array's class, so it is asked for and not
  // assumed. The result points into the array and is good only as long as the array is.
  int fixed = 0, element = 0;
  if (!OM__ask_vla_layout(array->isa, &fixed, &element)) return nullptr;
  return (S* const*)((const char*)array + fixed);
}

// An array of UTF-8 strings: each element by the holding attribute's rules; an array met among
// its elements is corrupt.
TEST_F(RecordTest, Utf8StringArrays) {
  OM_set_string_conversion_fn([](OM_root_object_s*, const char* text) {
    return SM_string_copy(("u8:" + std::string(text)).c_str());
  });
  // The three good elements cover the three outcomes: UTF-8 taken as it is, 8-bit text sent
  // through the conversion function, and null kept as null. An array as an element ends in an
  // internal error that names corruption, not in 580504, which an 8-bit string array gives.
  const struct {
    const char* name;
    Values elements;
    int code;
    const char* text;
  } cases[] = {
      {"texts", {of::ref_utf8("a"), of::ref_string("b"), of::ref_null()}, 0, ""},
      {"an array inside", {of::ref_utf8("a"), of::ref_array({})}, kInternal, "UTF8 string VLA &0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    of::File f;
    f.classes = {of::class_entry("OM", 1, "OM_object", 0), of::class_entry("S", 1, "S_words", 1, 0)};
    f.records = {{0, {of::ref_array(c.elements)}}};
    std::vector<OM_object_s*> objects;
    Seen seen;
    const testkit::Raised raised = read(f.finish(), &objects, &seen);
    EXPECT_EQ(c.code, raised.code);
    if (c.code != 0) {
      EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
      EXPECT_TRUE(has(raised.message, "contains a VLA")) << raised.message;
      continue;
    }
    const auto* vla = at<OM_variable_object_s*>(objects[0], "words");
    ASSERT_NE(nullptr, vla);
    EXPECT_EQ(OM_utf8_string_vla_c, vla->isa);
    ASSERT_EQ(3, vla->number_of_elements);
    auto* const* values = string_elements<OM_utf8_string_s>(vla);
    ASSERT_NE(nullptr, values);
    EXPECT_STREQ("a", values[0]->values);
    EXPECT_STREQ("u8:b", values[1]->values);
    EXPECT_EQ(nullptr, values[2]);
  }
}

// A UTF-8 string whose bytes are not UTF-8 is damage at every checking level, as a text or as
// an element of a text array; a well-formed one reads whole at both.
TEST_F(RecordTest, AUtf8StringThatIsNotUtf8IsCorruptAtEveryCheckingLevel) {
  // The message names the place of the lead byte but the value of the byte that broke the
  // sequence. For "ab\xE2\x82" the lead is at 2 and the missing trail byte is the NUL, hence "byte
  // 2 (0x00)". C1 is refused by itself, as it could only begin an overlong form. The literal after
  // FF is split so that "cd" is not taken as part of the hex escape.
  const struct {
    const char* name;
    std::string bytes;  // with the NUL
    const char* text;   // message, or the text read
  } cases[] = {
      {"well formed", std::string("gr\xC3\xBC\xE2\x82\xAC", 7) + '\0', "gr\xC3\xBC\xE2\x82\xAC"},
      {"bad lead byte", std::string("ab\xFF" "cd", 5) + '\0', "is not UTF-8 at byte 2 (0xff)"},
      {"cut short", std::string("ab\xE2\x82", 4) + '\0', "is not UTF-8 at byte 2 (0x00)"},
      {"bad trail byte", std::string("\xC3(x", 3) + '\0', "is not UTF-8 at byte 0 (0x28)"},
      {"overlong", std::string("a\xC1\x81", 3) + '\0', "is not UTF-8 at byte 1 (0xc1)"},
  };
  for (const Form& form : {kForms[0], kForms[2]}) {
    for (const auto& c : cases) {
      for (int level : {0, 1}) {
        SCOPED_TRACE(std::string(c.name) + " " + form.name + " level " + std::to_string(level));
        const bool bad = std::strcmp(c.name, "well formed") != 0;
        // Written with a code and a length by hand, so that the writer's own string values play no
        // part in this copy of the text.
        const Values text = counted(form.compact, 4, (int)c.bytes.size(), c.bytes);
        Refs r;
        r.wide = text;
        of::File words = in_form(form);
        words.classes = {of::class_entry("OM", 1, "OM_object", 0),
                         of::class_entry("S", 1, "S_words", 1, 0)};
        // The writer's text, which it ends with the NUL.
        const std::string element = c.bytes.substr(0, c.bytes.size() - 1);
        words.records = {{0, {of::ref_array({of::ref_utf8("a"), of::ref_utf8(element)})}}};
        // The same text is read twice, once as the single string of S_refs and once as the second
        // element of a string array in S_words, so the check is known to cover both ways in.
        for (const std::string& bytes : {refs_file(form, {r}).finish(), words.finish()}) {
          MACH__checking_level = level;
          std::vector<OM_object_s*> objects;
          Seen seen;
          const testkit::Raised raised = read(bytes, &objects, &seen);
          MACH__checking_level = 0;
          if (bad) {
            EXPECT_EQ(580044, raised.code);
            EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
            continue;
          }
          ASSERT_EQ(0, raised.code) << raised.message;
          ASSERT_EQ(1u, objects.size());
          const OM_utf8_string_s* read_text = nullptr;
          // The class of the object tells which of the two files this was. In the array the text
          // under test follows the element "a", so it is element 1.
          if (objects[0]->isa == refs_) {
            read_text = at<OM_utf8_string_s*>(objects[0], "wide");
          } else {
            const auto* vla = at<OM_variable_object_s*>(objects[0], "words");
            ASSERT_NE(nullptr, vla);
            ASSERT_EQ(2, vla->number_of_elements);
            read_text = string_elements<OM_utf8_string_s>(vla)[1];
          }
          ASSERT_NE(nullptr, read_text);
          EXPECT_STREQ(c.text, read_text->values);
        }
      }
    }
  }
}

// A reference code must make what the place it goes to holds: a string only where a string
// belongs, an array only where an array belongs. Code that follows a field takes its value for
// what the attribute declares, so a string in a pointer array would be indexed by pointers.
TEST_F(RecordTest, ReferenceCodesMakeWhatTheirPlaceHolds) {
  // An 8-bit string array and a fixed pair of strings, which the record schema lacks.
  OM_schema_s* schema = OM_create_schema("SX", 1);
  // A dimension of -1 makes "many" a variable array, kept outside the object. "pair" is a fixed
  // array of two, whose string pointers lie in the object itself.
  const int variable[] = {-1}, two[] = {2};
  const int texts = OM_create_class(schema, OM_object_c, "SX_texts");
  OM_create_attribute(texts, "many", OM_string_type, 1, variable, 0, -1);
  OM_create_attribute(texts, "pair", OM_string_type, 1, two, 0, -1);
  OM_initialise_class(texts);
  auto texts_file = [](of::Value many, of::Value first) {
    of::File f;
    f.classes = {of::class_entry("OM", 1, "OM_object", 0),
                 of::class_entry("SX", 1, "SX_texts", 1, 0)};
    // The strings of the fixed array simply follow each other, without an array code or a count,
    // after the value of "many". The second is always "b", so cases vary only the first.
    f.records = {{0, {std::move(many), std::move(first), of::ref_string("b")}}};
    return f.finish();
  };
  // In the messages code 1 is an array, 3 an 8-bit string and 4 a UTF-8 string. The rows try each
  // where another is wanted: as a whole field, as an element of a variable array and as an element
  // of a fixed one. The last row is the control, which shows that the check lets proper data
  // through.
  const struct {
    const char* name;
    std::function<std::string()> file;
    const char* text;  // the refusal; null: read
  } cases[] = {
      {"a string in a pointer array",
       [] {
         Refs r;
         r.ptrs = {of::ref_string("x")};
         return refs_file(kForms[0], {r}).finish();
       },
       "Bad VLA type code 3 for attribute ptrs of S_refs"},
      {"a UTF-8 string in an int array",
       [] {
         Refs r;
         r.ints = {of::ref_utf8("x")};
         return refs_file(kForms[2], {r}).finish();
       },
       "Bad VLA type code 4 for attribute ints of S_refs"},
      {"an array in a string",
       [] {
         Refs r;
         r.name = {of::ref_array({})};
         return refs_file(kForms[0], {r}).finish();
       },
       "Bad VLA type code 1 for attribute name of S_refs"},
      {"an array in a UTF-8 string",
       [] {
         Refs r;
         r.wide = {of::ref_array({of::ref_utf8("x")})};
         return refs_file(kForms[0], {r}).finish();
       },
       "Bad VLA type code 1 for attribute wide of S_refs"},
      {"an array among the elements of a string array",
       [&] { return texts_file(of::ref_array({of::ref_string("x"), of::ref_array({})}),
                               of::ref_string("a")); },
       "Bad VLA type code 1 for attribute many of SX_texts"},
      {"a string in a string array's place",
       [&] { return texts_file(of::ref_string("x"), of::ref_string("a")); },
       "Bad VLA type code 3 for attribute many of SX_texts"},
      {"an array in an element of a fixed string array",
       [&] { return texts_file(of::ref_null(), of::ref_array({})); },
       "Bad VLA type code 1 for attribute pair of SX_texts"},
      {"strings where strings belong",
       [&] { return texts_file(of::ref_array({of::ref_string("x"), of::ref_null()}),
                               of::ref_string("a")); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OM_object_s*> objects;
    Seen seen;
    const testkit::Raised raised = read(c.file(), &objects, &seen);
    if (c.text != nullptr) {
      EXPECT_EQ(580504, raised.code);
      EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
      continue;
    }
    ASSERT_EQ(0, raised.code) << raised.message;
    ASSERT_EQ(1u, objects.size());
    const auto* many = at<OM_variable_object_s*>(objects[0], "many");
    ASSERT_NE(nullptr, many);
    EXPECT_EQ(OM_string_vla_c, many->isa);
    ASSERT_EQ(2, many->number_of_elements);
    auto* const* values = string_elements<OM_string_s>(many);
    ASSERT_NE(nullptr, values);
    EXPECT_STREQ("x", values[0]->values);
    EXPECT_EQ(nullptr, values[1]);
    const OM_attribute_s* pair = attribute(objects[0]->isa, "pair");
    // The helper at reads one value, so both pointers of the fixed array are copied out together.
    OM_string_s* strings[2];
    std::memcpy(strings, (const char*)objects[0] + pair->offset, sizeof strings);
    ASSERT_NE(nullptr, strings[0]);
    ASSERT_NE(nullptr, strings[1]);
    EXPECT_STREQ("a", strings[0]->values);
    EXPECT_STREQ("b", strings[1]->values);
  }
}

TEST_F(RecordTest, TheKoreanFunctionMakesUnsharedUtf8Strings) {
  // This function is applied to text stored as UTF-8, unlike the string conversion function, which
  // is for 8-bit text. Its result replaces the stored text: "k:abc" with its NUL is 6 elements.
  // The block again comes from the storage manager, for the decoder to free.
  OM_set_korean_conversion_fn([](const char* text) { return SM_string_copy(("k:" + std::string(text)).c_str()); });
  Refs r;
  r.wide = {of::ref_utf8("abc")};
  std::vector<OM_object_s*> objects;
  Seen seen;
  ASSERT_EQ(0, read(refs_file(kForms[0], {r}).finish(), &objects, &seen).code);
  EXPECT_TRUE(has(describe(objects[0]), "wide utf8 \"k:abc\" n 6 count 2147483647"));
}

TEST_F(RecordTest, EightBitTextIsTranslatedWhenTheFileSaysSo) {
  // The byte B0 is the Cyrillic capital A in ISO 8859-5, and the same letter is C0 in code page
  // 1251. The "z" is ASCII and the same in both. Without the flag in the file the codesets are not
  // consulted and B0 stays.
  OM_set_file_codeset(TEXT_CODESET_ISO8859_5);
  OM_set_session_codeset(TEXT_CODESET_CP1251);
  for (bool flagged : {false, true}) {
    SCOPED_TRACE(flagged);
    of::File f = refs_file(kForms[0], {Refs{}});
    if (flagged) f.flags |= of::kConvertedStrings;
    Refs r;
    r.name = {of::ref_string("\xB0z")};
    f.records[0].values = r.record();
    std::vector<OM_object_s*> objects;
    Seen seen;
    ASSERT_EQ(0, read(f.finish(), &objects, &seen).code);
    EXPECT_EQ(flagged ? "\xC0z" : "\xB0z", std::string(at<OM_string_s*>(objects[0], "name")->values));
  }
  // Both settings are process-wide, so they are put back for the tests that follow.
  OM_set_session_codeset(TEXT_CODESET_NOT_INITIALIZED);
  OM_set_file_codeset(TEXT_CODESET_ASCII);
}

TEST_F(RecordTest, ArraysInEveryFormAndFormat) {
  std::string first;
  for (int format : {5, 6, 7}) {
    for (const Form& form : kForms) {
      SCOPED_TRACE(std::string(form.name) + " format " + std::to_string(format));
      Refs r;
      // The three ints take compact codes of different lengths and include a negative one, so an
      // error in stepping over an element would show in the next.
      r.ints = {of::ref_array({of::att_int(1), of::att_int(-2), of::att_int(300000)})};
      r.ptrs = {of::ref_array({})};
      std::vector<OM_object_s*> objects;
      Seen seen;
      of::File f = refs_file(form, {r}, format);
      ASSERT_EQ(0, read(f.finish(), &objects, &seen).code);
      const std::string text = describe(objects[0]);
      EXPECT_TRUE(has(text, "ints [1 -2 300000]")) << text;
      EXPECT_TRUE(has(text, "ptrs []")) << text;
      // The array's owner is the object.
      EXPECT_EQ(objects[0], at<OM_reference_vla_s*>(objects[0], "ptrs")->reference_vla_owner);
      if (first.empty()) first = text;
      // One text for every form and format, the first pass being compared with itself.
      EXPECT_EQ(first, text);
    }
  }
}

TEST_F(RecordTest, ArrayCountsAreBoundedByTheData) {
  const struct {
    const char* name;
    int64_t count;
    int code;
    const char* text;
  } cases[] = {
      {"negative", -1, 580044, "array count -1 of attribute ints"},
      {"beyond the data", 0x7FFFFFFF, 580066, "array count of 2147483647 is more than the data holds"},
  };
  for (const Form& form : {kForms[0], kForms[2]}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + form.name);
      Refs r;
      r.ints = {of::ref_array({of::att_int(1), of::att_int(2), of::att_int(3)})};
      // Changes the count that is written while the three elements stay, so the header promises
      // something the record does not hold.
      r.ints[0].count = c.count;
      of::File f = refs_file(form, {r});
      std::string bytes = f.finish();
      std::vector<OM_object_s*> objects;
      Seen seen;
      // A count the data cannot back fails before the array is made (which would be 580012).
      const testkit::Raised raised = read(bytes, &objects, &seen);
      EXPECT_EQ(c.code, raised.code);
      EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
    }
  }
}

TEST_F(RecordTest, FunctionNames) {
  // 31 characters is the longest name taken and 32 the shortest refused. The rows with a wrong
  // length change only the count written in front of the name, in the same way as the array counts
  // above.
  const std::string n31(31, 'f'), n32(32, 'g');
  const struct {
    const char* name;
    std::function<Values(bool)> value;
    int code;
    const char* text;
  } cases[] = {
      {"null", [](bool) { return Values{of::function("")}; }, 0, "fn fn(null)"},
      {"31 characters", [&](bool) { return Values{of::function(n31)}; }, 0, "fn fn(fffffffffffffffffffffffffffffff)"},
      {"32 characters", [&](bool) { return Values{of::function(n32)}; }, 580081, "is too long"},
      {"negative length", [](bool) { of::Value v = of::function("ab"); v.count = -2; return Values{v}; }, 580044,
       "function name length -2 of attribute fn"},
      {"length beyond the data", [](bool) { of::Value v = of::function("ab"); v.count = 20000; return Values{v}; },
       580066, "function name length of 20000"},
  };
  for (const Form& form : {kForms[0], kForms[3]}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + form.name);
      Refs r;
      r.fn = c.value(form.compact);
      std::vector<OM_object_s*> objects;
      Seen seen;
      const testkit::Raised raised = read(refs_file(form, {r}).finish(), &objects, &seen);
      EXPECT_EQ(c.code, raised.code) << raised.message;
      if (c.code != 0)
        EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
      else
        EXPECT_TRUE(has(describe(objects[0]), c.text)) << describe(objects[0]);
    }
  }
  // A name read is the registry's one copy, entered by name only.
  EXPECT_EQ(OM_lookup_unique_function_name(n31.c_str()), OM_lookup_unique_function_name(n31.c_str()));
  EXPECT_EQ(nullptr, OM_lookup_function(n31.c_str()));
}


TEST_F(RecordTest, SubObjectsNestAndKnowTheirOwners) {
  for (const Form& form : {kForms[0], kForms[3]}) {
    SCOPED_TRACE(form.name);
    Refs r;
    // S_part stores inner before x, so the nested value comes first in each list: the outer part
    // has x 1, and its inner part x 2 and no part of its own.
    r.sub = {of::sub(kPartEntry, {of::sub(kPartEntry, {of::sub_null(), of::att_int(2)}), of::att_int(1)})};
    r.p = {of::index(0)};  // read after the sub-object's record
    std::vector<OM_object_s*> objects;
    Seen seen;
    ASSERT_EQ(0, read(refs_file(form, {r}).finish(), &objects, &seen).code);
    auto* outer = at<OM_object_s*>(objects[0], "sub");
    ASSERT_NE(nullptr, outer);
    auto* inner = at<OM_object_s*>(outer, "inner");
    ASSERT_NE(nullptr, inner);
    // The owner is the object directly around a sub-object, not the top-level one: the inner part
    // belongs to the outer part.
    EXPECT_EQ(objects[0], ((OM_subobject_s*)outer)->subobject_owner);
    EXPECT_EQ(outer, ((OM_subobject_s*)inner)->subobject_owner);
    EXPECT_EQ(1, at<int32_t>(outer, "x"));
    EXPECT_EQ(2, at<int32_t>(inner, "x"));
    EXPECT_EQ(nullptr, at<OM_object_s*>(inner, "inner"));
    // Sub-objects are made by the decoder itself and give no call. What remains is the tag of the
    // top-level object and p.
    ASSERT_EQ(2u, seen.lines.size());
    EXPECT_TRUE(has(seen.lines[1], "pointer p ")) << seen.lines[1];
  }
}

// A class table whose first entry is tagged, and an entry of OM_string.
std::vector<of::ClassEntry> tagged_first_classes() {
  // OM_tagged_object comes first on purpose, so that a class index of 0, which a run of zero bytes
  // also gives, names a class no sub-object may have. There are 6 entries, so 6 is the first index
  // out of range.
  return {of::class_entry("OM", 1, "OM_tagged_object", 0),    // 0
          of::class_entry("OM", 1, "OM_object", 0),           // 1
          of::class_entry("OM", 1, "OM_subobject", 0, 1),     // 2
          of::class_entry("S", 1, "S_part", 0, 2),            // 3
          of::class_entry("S", 1, "S_refs", 1, 0),            // 4
          of::class_entry("OM", 1, "OM_string", 0, -1)};      // 5
}

TEST_F(RecordTest, BadSubObjects) {
  // Index -1 means no sub-object, so -2 is the first bad negative one. For a class that cannot be
  // a sub-object the decoder looks at the data that follows: 1024 zero bytes are reported as a
  // zeroed block, 580137, while a single 01 at the end of them leaves the ordinary refusal,
  // 580136.
  const struct {
    const char* name;
    Values sub;
    int code;
    const char* text;
  } cases[] = {
      {"index C", {of::sub(6, {})}, 580114, "Subobject class index 6 out of range, reading sub in S_refs"},
      {"index -2", {of::sub(-2, {})}, 580114, "Subobject class index -2 out of range, reading sub in S_refs"},
      {"tagged class", {of::sub(4, {})}, 580136,
       "while reading attribute sub found invalid subobject of class \"S_refs\", index 4, name S_refs"},
      {"entry 0 and 1024 zero bytes", {of::sub(0, {of::raw(std::string(1024, '\0'))})}, 580137,
       "found invalid subobject of class \"S_refs\" indicating possible NFS corruption"},
      {"entry 0 and 1023 zero bytes", {of::sub(0, {of::raw(std::string(1023, '\0') + "\x01")})}, 580136,
       "found invalid subobject of class \"S_refs\", index 0, name OM_tagged_object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    of::File f;
    f.classes = tagged_first_classes();
    f.sub_file_ids = {10};
    Refs r;
    r.sub = c.sub;
    f.records = {{0, r.record()}};
    std::vector<OM_object_s*> objects;
    Seen seen;
    const testkit::Raised raised = read(f.finish(), &objects, &seen);
    EXPECT_EQ(c.code, raised.code);
    EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
  }
}

// A file that puts the sub-object's class under OM_tagged_object gives its record the object's
// own tag, which only a top-level record may hold: the reader names that, whatever the class now.
// The class read under another parent is a class version, which the module start's builder makes.
TEST_F(RecordTest, ASubObjectSavedUnderTheTaggedClassEndsTheRead) {
  // The order of the two modules is reversed on the way out, after the last use of anything from
  // either.
  BPM_init_module();
  OM_init_module();
  of::File f;
  f.classes = tagged_first_classes();
  // In this table entry 0 is OM_tagged_object, so S_part is saved under it and no longer under
  // entry 2, OM_subobject.
  f.classes[3].parent = 0;
  f.sub_file_ids = {10};
  Refs r;
  r.sub = {of::sub(3, {of::sub_null(), of::att_int(1)})};
  f.records = {{0, r.record()}};
  std::vector<OM_object_s*> objects;
  Seen seen;
  const testkit::Raised raised = read(f.finish(), &objects, &seen);
  // The refusal is an internal check that the record being filled is the bottom one of the frame
  // stack, which a sub-object's frame never is.
  EXPECT_EQ(kInternal, raised.code);
  EXPECT_TRUE(has(raised.message, "data->object_data_stack_top == data->object_data_stack + 1"))
      << raised.message;
  OM_exit_module();
  BPM_exit_module();
}

TEST_F(RecordTest, ASubObjectSavedAsAStringIsLoggedAndLeftNull) {
  of::File f;
  f.classes = tagged_first_classes();
  f.sub_file_ids = {10};
  Refs r;
  // Eight letters and the NUL, 9 bytes. They must be used up exactly, or p, which comes later in
  // the record, would be read from the wrong place.
  r.sub = {of::sub(5, {of::raw(std::string("old text\0", 9))})};
  r.p = {of::index(-2)};
  f.records = {{0, r.record()}};
  std::vector<OM_object_s*> objects;
  Seen seen;
  long log_start = std::ftell(log_);
  // Taken before the read and compared after it, to show that a string made on the way does not
  // stay behind.
  const int strings = OM_ask_world()->object_counts->values[OM_string_c];
  ASSERT_EQ(0, read(f.finish(), &objects, &seen).code);
  EXPECT_EQ(nullptr, at<void*>(objects[0], "sub"));
  EXPECT_EQ((void*)OM_ask_world()->tombstone, at<void*>(objects[0], "p"));  // read on after it
  EXPECT_EQ(strings, OM_ask_world()->object_counts->values[OM_string_c]);  // the string went again
  EXPECT_TRUE(has(testkit::text_since(log_, &log_start),
                  "Subobject from sub was missaved as a string old text\n"));
}

// The value of S_refs's sub: a chain of S_part sub-objects depth deep, written by hand. Each
// record holds its inner S_part, then its x; the innermost has x 0, the outermost depth - 1. So
// the bytes are depth class indices, the -1 that ends the chain, then the x values from the
// innermost out.
Values part_chain(bool compact_file, int depth) {
  // In compact form an index is one byte holding its value plus 1, so entry 4 is 05 and the
  // closing -1 is 00. In plain form it is two bytes, 04 00, closed by FF FF. The plain bytes are
  // little-endian, so they suit only a little-endian file.
  std::string indices;
  for (int i = 0; i < depth; ++i)
    indices += compact_file ? std::string(1, (char)(RecordTest::kPartEntry + 1))
                            : std::string{(char)RecordTest::kPartEntry, '\0'};
  indices += compact_file ? std::string(1, '\0') : std::string("\xff\xff", 2);
  if (compact_file) {
    Values out{of::raw(indices)};
    for (int i = 0; i < depth; ++i) out.push_back(of::cint(i));
    return out;
  }
  // Written as one block of bytes, not as one value per level, which keeps a chain of a million
  // levels cheap to build. Level 300, for example, is 0x12C and gives 2C 01 00 00.
  std::string xs((size_t)depth * 4, '\0');
  for (int i = 0; i < depth; ++i)
    for (int b = 0; b < 4; ++b) xs[(size_t)i * 4 + (size_t)b] = (char)((uint32_t)i >> (8 * b));
  return {of::raw(indices + xs)};
}

class NestingTest : public RecordTest {
 protected:
  // Walks the chain from the object's sub without recursion: every level holds its x.
  static void expect_part_chain(const OM_object_s* object, int depth) {
    // The x values fall from depth - 1 at the outermost part to 0 at the innermost, so a level
    // that was lost, doubled or swapped is found at its place. After the last one the chain must
    // end in null.
    const OM_object_s* level = at<OM_object_s*>(object, "sub");
    for (int i = depth - 1; i >= 0; --i) {
      ASSERT_NE(nullptr, level) << "level " << depth - 1 - i;
      ASSERT_EQ(i, at<int32_t>(level, "x")) << "level " << depth - 1 - i;
      level = at<OM_object_s*>(level, "inner");
    }
    EXPECT_EQ(nullptr, level);
  }
};

// Nesting has no fixed depth: the frames of the records being read live on a stack in the heap.
TEST_F(NestingTest, SubObjectsNestToAnyDepth) {
  for (const Form& form : {kForms[0], kForms[2]}) {
    SCOPED_TRACE(form.name);
    // Deep enough to need many frames at once, yet quick enough to run in the plain and in the
    // compact form.
    constexpr int kDepth = 5000;
    Refs r;
    r.sub = part_chain(form.compact, kDepth);
    r.p = {of::index(-2)};  // read after the chain
    std::vector<OM_object_s*> objects;
    Seen seen;
    const testkit::Raised raised = read(refs_file(form, {r}).finish(), &objects, &seen);
    ASSERT_EQ(0, raised.code) << raised.message;
    ASSERT_EQ(1u, objects.size());
    expect_part_chain(objects[0], kDepth);
    EXPECT_EQ((void*)OM_ask_world()->tombstone, at<void*>(objects[0], "p"));
  }
}

// A file nested a million deep reads, with no frame of the C++ stack per level.
TEST_F(NestingTest, AMillionNestedSubObjectsRead) {
  // The plain form only, with 2 bytes of index and 4 of x per level and 2 to end the chain:
  // 6,000,002 bytes for the sub-object.
  constexpr int kDepth = 1000000;
  Refs r;
  r.sub = part_chain(false, kDepth);
  std::vector<OM_object_s*> objects;
  Seen seen;
  const testkit::Raised raised = read(refs_file(kForms[0], {r}).finish(), &objects, &seen);
  ASSERT_EQ(0, raised.code) << raised.message;
  ASSERT_EQ(1u, objects.size());
  expect_part_chain(objects[0], kDepth);
}

// ---- Optional-attribute holders ----

std::vector<of::ClassEntry> holder_classes(int n_opt) {
  // The indices noted beside the entries are the ones the tests give to of::holder as the holder's
  // class: 3 for an int value, 4 for an array of pointers. S_opt comes last, as entry 5.
  return {of::class_entry("OM", 1, "OM_object", 0),                 // 0
          of::class_entry("OM", 1, "OM_subobject", 0, 0),           // 1
          of::class_entry("OM", 1, "OM_opt_att_value", 0, 1),       // 2
          of::class_entry("OM", 1, "OM_opt_int_value", 0, 2),       // 3
          of::class_entry("OM", 1, "OM_opt_pointer_values", 0, 2),  // 4
          of::class_entry("S", 1, "S_opt", n_opt, 0)};              // 5
}

of::File holder_file(const Form& form, of::Value chain) {
  // The chain of holders is the first stored value of S_opt and n the second. Since n is always 7,
  // reading it back shows that the chain before it was consumed exactly.
  of::File f = in_form(form);
  f.flags |= of::kOptAttTable;
  f.classes = holder_classes(1);
  // A holder names its attribute by position in this table: 0 is "extra" and 1 is "many". The flag
  // set above says that the file has such a table.
  f.opt_atts = {of::opt_att("S", 1, "S_opt", "extra"), of::opt_att("S", 1, "S_opt", "many")};
  f.records = {{0, {chain, of::att_int(7)}}};
  return f;
}

TEST_F(RecordTest, HolderChainsReadInline) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    // The arguments are class entry, attribute index and values. The second holder's value is
    // itself an array, so its elements are read with the array inside a holder inside the object.
    of::File f = holder_file(
        form, of::holder_chain({of::holder(3, 0, {of::att_int(42)}),
                                of::holder(4, 1, {of::ref_array({of::index(0), of::index(-1)})})}));
    std::vector<OM_object_s*> objects;
    Seen seen;
    ASSERT_EQ(0, read(f.finish(), &objects, &seen).code);
    EXPECT_EQ(7, at<int32_t>(objects[0], "n"));
    auto* first = at<OM_opt_att_value_s*>(objects[0], "om_opt_att_values");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(OM_opt_int_value_c, first->isa);
    // Compared by id with the attribute of the current class, which shows that the table index was
    // resolved to S_opt's own attribute.
    EXPECT_EQ(attribute(opt_, "extra")->id, first->attr_p->id);
    EXPECT_EQ(objects[0], first->subobject_owner);
    EXPECT_EQ(42, at<int32_t>((OM_object_s*)first, "value"));
    OM_opt_att_value_s* second = first->next;
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(OM_opt_pointer_values_c, second->isa);
    EXPECT_EQ(attribute(opt_, "many")->id, second->attr_p->id);
    EXPECT_EQ(nullptr, second->next);
    const auto* values = at<OM_pointer_vla_s*>((OM_object_s*)second, "values");
    ASSERT_NE(nullptr, values);
    EXPECT_EQ(2, values->number_of_elements);
    // S_opt is not tagged, and the second element of the array is null and stored at once, so the
    // first element is the only thing left for the loader.
    ASSERT_EQ(1u, seen.lines.size());
    EXPECT_TRUE(has(seen.lines[0], "pointer many +")) << seen.lines[0];  // bound with the named attribute
    EXPECT_TRUE(has(seen.lines[0], "-> 0")) << seen.lines[0];
  }
}

// A file that puts S_opt under OM_opt_att_value saves a holder's fields in front of its own:
// the current S_opt has none of them, so they are dropped, the handle among them. The handle
// still names what follows it, but is stored nowhere: the object's header and fields stay whole.
// The class read under another parent is a class version, which the module start's builder makes.
TEST_F(RecordTest, ADroppedHolderHandleIsStoredNowhere) {
  BPM_init_module();
  OM_init_module();
  for (const Form& form : {kForms[0], kForms[2]}) {
    // Both a null handle and one that names "extra" are tried, so that nothing is stored in either
    // case.
    for (int64_t handle : {-1, 0}) {
      SCOPED_TRACE(std::string(form.name) + " handle " + std::to_string(handle));
      of::File f = holder_file(form, of::holder_chain({}));
      // Entry 2 is OM_opt_att_value. The chain given to holder_file does not matter here, since
      // the records are replaced next.
      f.classes[5].parent = 2;
      // The holder's next and handle, dropped, then the object's chain and number.
      f.records = {
          {0, {of::sub_null(), of::attr_p(handle), of::holder_chain({}), of::att_int(7)}}};
      std::vector<OM_object_s*> objects;
      Seen seen;
      const testkit::Raised raised = read(f.finish(), &objects, &seen);
      EXPECT_EQ(0, raised.code) << raised.message;
      ASSERT_EQ(1u, objects.size());
      EXPECT_EQ(opt_, objects[0]->isa);
      // The 7 comes out right only if the dropped values were still read at their full length, and
      // the null chain shows that none of them ended up in the object's own holder field.
      EXPECT_EQ(7, at<int32_t>(objects[0], "n"));
      EXPECT_EQ(nullptr, at<OM_opt_att_value_s*>(objects[0], "om_opt_att_values"));
    }
  }
  OM_exit_module();
  BPM_exit_module();
}

TEST_F(RecordTest, BadHolders) {
  // The table has two entries, so 2 is the first index beyond it. -2, which is the tombstone for a
  // pointer, means nothing for a handle. The first three holders carry no values, because the
  // refusal comes at the handle. In the last row an int holder, type 3, names "many", whose type
  // is 4.
  const struct {
    const char* name;
    of::Holder holder;
    int code;
    const char* text;
  } cases[] = {
      {"attr_p -2", of::holder(3, -2, {}), 580143, "optional attribute index -2 out of range"},
      {"attr_p -3", of::holder(3, -3, {}), 580143, "optional attribute index -3 out of range"},
      {"attr_p beyond the table", of::holder(3, 2, {}), 580143, "optional attribute index 2 out of range"},
      {"value type differs", of::holder(3, 1, {of::ref_null()}), kInternal,
       "Mismatch between optional attribute class value type 3 and optional attribute many type 4"},
  };
  for (const Form& form : {kForms[0], kForms[2]}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + form.name);
      std::vector<OM_object_s*> objects;
      Seen seen;
      const testkit::Raised raised =
          read(holder_file(form, of::holder_chain({c.holder})).finish(), &objects, &seen);
      EXPECT_EQ(c.code, raised.code);
      EXPECT_TRUE(has(raised.message, c.text)) << raised.message;
    }
  }
}

// ---- Filing types, link sets and formats ----

std::vector<std::string> filed_reads;
using testkit::om::read_kernel_tag;

of::File more_file(const Form& form, int format, Values kt, Values links) {
  // The record puts links before kt, as the class stores them, although the parameters come the
  // other way round. Object 1 is always the same, with null links and the tag 1 2 3, so there is a
  // second read to show that the first one stopped at the right byte.
  of::File f = in_form(form);
  f.format = format;
  f.classes = {of::class_entry("OM", 1, "OM_object", 0), of::class_entry("S", 1, "S_more", 2, 0)};
  Values record = links;
  record.insert(record.end(), kt.begin(), kt.end());
  f.records = {{0, record}, {1, {of::ref_null(), of::kernel_tag(1, 2, 3)}}};
  return f;
}

TEST_F(RecordTest, FilingTypesReadThroughTheRegisteredFunction) {
  // Only the read function is needed, so the write function is given as null.
  OM_set_filing_fns_of_type(OM_ki_tag_type, nullptr, read_kernel_tag);
  testkit::om::kernel_tag_reads = &filed_reads;
  for (int format : {4, 5, 7}) {
    for (const Form& form : {kForms[0], kForms[3]}) {
      SCOPED_TRACE(std::string(form.name) + " format " + std::to_string(format));
      // Emptied for each pass, or the lines of the earlier forms would still be in the comparison.
      filed_reads.clear();
      std::vector<OM_object_s*> objects;
      Seen seen;
      const std::string bytes =
          more_file(form, format, {of::kernel_tag(-5, 70000, -2)}, {of::ref_null()}).finish();
      ASSERT_EQ(0, read(bytes, &objects, &seen).code);
      const int offset = attribute(more_, "kt")->offset;
      // Each line starts with the offset of kt, so the function was told the right place, followed
      // by the values in the order in which it asked for them. They are the same in plain and
      // compact files, as the typed reads hide the difference.
      EXPECT_EQ((std::vector<std::string>{std::to_string(offset) + ": -5 70000 -2",
                                          std::to_string(offset) + ": 1 2 3"}),
                filed_reads);
      // The first four bytes of the field hold the value that is second in the file: where each
      // value goes is decided by the read function, not by the decoder.
      EXPECT_EQ(70000, at<int32_t>(objects[0], "kt"));
    }
  }
  // Only shorts and ints are typed items.
  OM_set_filing_fns_of_type(OM_ki_tag_type, nullptr,
                            [](const OM_object_s*, int, void* field, OM_read_typed_item_fn_t item,
                               void* state) { item(state, 5, field); });
  std::vector<OM_object_s*> objects;
  Seen seen;
  // Both lists are kept for the two refusals that follow. They are not examined, only the code and
  // the message are.
  testkit::Raised raised = read(more_file(kForms[0], 7, {of::kernel_tag(1, 2, 3)}, {of::ref_null()}).finish(),
                                &objects, &seen);
  EXPECT_EQ(kInternal, raised.code);
  EXPECT_TRUE(has(raised.message, "type 5 not supported")) << raised.message;
  // Without a read function the value cannot be read.
  OM_set_filing_fns_of_type(OM_ki_tag_type, nullptr, nullptr);
  raised = read(more_file(kForms[0], 7, {of::kernel_tag(1, 2, 3)}, {of::ref_null()}).finish(), &objects, &seen);
  EXPECT_EQ(580504, raised.code);
  EXPECT_TRUE(has(raised.message, "No read function registered for type 17 of attribute kt of S_more"))
      << raised.message;
  // Cleared so that a kernel tag read by a later test is not written to this list.
  testkit::om::kernel_tag_reads = nullptr;
}

TEST_F(RecordTest, LinkSetsAreMadeUnhashedWithTheirSlotsAsSaved) {
  OM_set_filing_fns_of_type(OM_ki_tag_type, nullptr, read_kernel_tag);
  for (const Form& form : {kForms[0], kForms[3]}) {
    SCOPED_TRACE(form.name);
    std::vector<OM_object_s*> objects;
    Seen seen;
    const std::string bytes =
        more_file(form, 7, {of::kernel_tag(0, 0, 0)},
                  {of::ref_array({of::index(1), of::index(-1), of::index(-2), of::index(0)})})
            .finish();
    ASSERT_EQ(0, read(bytes, &objects, &seen).code);
    const auto* set = at<OM_link_set_vla_s*>(objects[0], "links");
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(OM_link_set_vla_c, set->isa);
    EXPECT_EQ(4, set->number_of_elements);
    // Unhashed: size and deleted entries both the element count, until the rehash.
    EXPECT_EQ(4, set->size);
    EXPECT_EQ(4, set->n_deleted_entries);
    // The gaps are kept, neither closed up nor skipped.
    EXPECT_EQ(nullptr, set->values[1]);
    EXPECT_EQ((OM_object_s*)OM_ask_world()->tombstone, set->values[2]);
    EXPECT_EQ(objects[0], set->reference_vla_owner);
    // The set is handed over before its elements, then come indices 1 and 0. Null and the
    // tombstone give no call, nor does the object itself, whose class is not tagged.
    ASSERT_EQ(3u, seen.lines.size());
    EXPECT_EQ("link set of 4", seen.lines[0]);
    EXPECT_TRUE(has(seen.lines[1], "pointer links +")) << seen.lines[1];
  }
  // The common tear-down leaves filing functions alone, so this test takes its own away.
  OM_set_filing_fns_of_type(OM_ki_tag_type, nullptr, nullptr);
}

TEST_F(RecordTest, FormatTwinsReadAlike) {
  std::string first;
  for (int format : {2, 3, 5, 6, 7}) {
    for (const Form& form : {kForms[0], kForms[3]}) {
      SCOPED_TRACE(std::string(form.name) + " format " + std::to_string(format));
      Refs a, b;
      a.ints = {of::ref_array({of::att_int(4), of::att_int(5)})};
      a.name = {of::ref_string("twin")};
      b.sub = {of::sub(kPartEntry, {of::sub_null(), of::att_int(9)})};
      of::File f = refs_file(form, {a, b}, format);
      if (format == 3) {
        // Format 3 keeps the id in the record, so it is set there: 77 must arrive as it is, and 0
        // must give no call at all. The other formats report -1 for both objects.
        f.records[0].sub_file_id = 77;
        f.records[1].sub_file_id = 0;  // no tag
      }
      std::vector<OM_object_s*> objects;
      Seen seen;
      ASSERT_EQ(0, read(f.finish(), &objects, &seen).code);
      const std::string text = describe(objects[0]) + describe(objects[1]);
      if (first.empty()) first = text;
      // The texts can agree although the ids differ, because the decoder never stores the object's
      // own tag. It only reports it to the sink.
      EXPECT_EQ(first, text);
      if (format == 3)
        EXPECT_EQ(std::vector<std::string>{"tagged 77"}, seen.lines);
      else
        EXPECT_EQ((std::vector<std::string>{"tagged -1", "tagged -1"}), seen.lines);
    }
  }
}

TEST_F(RecordTest, Format4RootRecordsAreHandCoded) {
  for (int format : {4, 5}) {
    SCOPED_TRACE(format);
    of::File f;
    f.format = format;
    f.classes = {of::class_entry("OM", 1, "OM_root_object", 1)};
    f.sub_file_ids = {1};
    of::Root root;
    root.name = "part";
    root.next_object_id = 77;
    // Format 4 has its own coding of the root record and format 5 stores the values that a plan
    // reads. The same root goes in both ways, and the same name and number must come out.
    f.records = {{0, format == 4 ? of::format_4_records(root, -1, -1).root : of::root_values(root)}};
    std::vector<OM_object_s*> objects;
    Seen seen;
    std::string name;
    uint32_t next = 0;
    const testkit::Raised raised = read(f.finish(), &objects, &seen, [&](OM_read_data_s* data) {
      OM__file_move(data, OM__main_buffer,
                    OM__file_object_offset(data, 0) - OM__file_position(data, OM__main_buffer));
      OM_object_s* o = OM_create_object(OM_root_object_c);
      // No sink at all is given, only the values stored by the decoder itself being of interest.
      OM__read_object_record(data, 0, o, 0, nullptr);
      // Copied out here, since the object is deleted before the callback ends.
      name = OM_ask_string_chars(((OM_root_object_s*)o)->name);
      next = ((OM_root_object_s*)o)->next_object_id;
      // A root object read joins the world in its after-read part, as the loader will call it.
      OM__call_post_read_methods(o);
      OM_delete_object(o);
    });
    EXPECT_EQ(0, raised.code) << raised.message;
    EXPECT_EQ("part", name);
    EXPECT_EQ(77u, next);
  }
}

// The hand-coded readers refuse an object of a class they do not code before they read a byte.
TEST_F(RecordTest, HandCodedReadersRefuseAnObjectOfAnotherClass) {
  for (const char* name : {"OM_class", "OM_attribute", "OM_constrained_attribute", "OM_root_object"}) {
    for (int format : {2, 3, 4, 6}) {
      const bool root = std::string(name) == "OM_root_object";
      // The root object is coded by hand in format 4 alone. In the other formats its record goes
      // through a plan, so the refusal tested here would not arise.
      if (root && format != 4) continue;
      SCOPED_TRACE(std::string(name) + " format " + std::to_string(format));
      of::File f;
      f.format = format;
      f.classes = {of::class_entry("OM", 1, name, 1)};
      f.sub_file_ids = {1};
      // A single byte is enough, because the class of the object has to be checked before anything
      // is read.
      f.records = {{0, {of::i8(0)}}};
      std::vector<OM_object_s*> objects;
      Seen seen;
      long position = -1, start = -1;
      const testkit::Raised raised = read(f.finish(), &objects, &seen, [&](OM_read_data_s* data) {
        start = OM__file_object_offset(data, 0);
        OM__file_move(data, OM__main_buffer, start - OM__file_position(data, OM__main_buffer));
        // An S_nums object in the place of the class that the entry names.
        OM_object_s* stand_in = OM_create_object(nums_);
        // The position can be asked for only while the read is open, so it is taken as the error
        // passes through. Throwing on lets caught see the same error.
        try {
          OM__read_object_record(data, 0, stand_in, 0, nullptr);
        } catch (...) {
          position = OM__file_position(data, OM__main_buffer);
          throw;
        }
      });
      EXPECT_EQ(kInternal, raised.code);
      const std::string reader = root ? "read_format_4_object" : "read_format_6_object";
      EXPECT_TRUE(has(raised.message, "unexpected object class in " + reader)) << raised.message;
      // An unchanged position is the proof that the refusal came first.
      EXPECT_EQ(start, position);
    }
  }
}

}  // namespace
