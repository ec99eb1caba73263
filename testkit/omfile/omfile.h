// Object-manager files for tests, laid out byte by byte from the container format: header, body
// header, class parents and class table, optional-attribute table, instance counts, object
// offsets, sub-file ids, the object records as explicit value lists, and the file and external
// reference tables. Numbers are written in the chosen byte order and real representation,
// characters in the chosen character set. Helpers build optional-attribute holder chains,
// filing-type values (the kernel tag), root objects with their save audit trails, and references
// from one file to the objects of another; meta_order.h holds the stored attribute order of the
// object manager's own classes that records contain.
//
// Deliberately independent of the reader: it uses only the standard library and has its own
// codes and constants, so that the two cannot share a mistake. Every count, length and offset
// that finish() works out can be overridden after layout, and raw bytes laid over the result,
// to make damaged and hostile files.
#ifndef TESTKIT_OMFILE_OMFILE_H
#define TESTKIT_OMFILE_OMFILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit::omfile {

// The header's representation codes (bytes 3 to 6).
enum class ByteOrder : uint8_t { big = 0, little = 1 };
enum class RealForm : uint8_t { ieee = 0, ibm = 2 };  // IBM hexadecimal floating point
enum class Charset : uint8_t { ascii = 0, ebcdic = 1 };

// Bits of the header's flags word.
enum : int32_t {
  kCompact = 0x4,          // compact encodings in records and external references
  kConvertedStrings = 0x20,  // 8-bit strings in a character encoding the reader converts
  kOptAttTable = 0x100,      // the optional-attribute handle table is present
};

// --- Encoders, usable on their own -------------------------------------------------------

// How many bytes follow the first byte of a compact number; kShortest picks the fewest that hold
// the value. A form that cannot hold the value throws std::invalid_argument.
constexpr int kShortest = -1;

// Compact int: 0 to 4 following bytes.
std::string compact_int(int32_t v, int following = kShortest);
// Compact short: 0 to 2 following bytes.
std::string compact_short(int16_t v, int following = kShortest);

// Compact real forms, by the bits 0x60 of the first byte.
enum class CompactReal { shortest, single_byte, repeating, short_exponent, full };
std::string compact_real(double v, CompactReal form = CompactReal::shortest);

// Compact object index forms.
enum class IndexForm {
  automatic,  // in a compact file: -1, -2, relative, absolute or external, whichever is shortest
  plain,      // int32 whatever the mode
  relative,   // one byte: the current object number + b - 64
  absolute,   // 0x80-0xBF and 1 to 4 bytes
  external,   // 0xF0-0xF3 and 1 to 4 bytes of the number itself (an external-reference or
              // optional-attribute index); in a plain file the int32 number as given
  null,       // 0xFF (-1)
  tombstone,  // 0xFE (-2)
};
// A compact object index. n is the object number for relative and absolute forms and the
// index written (not N + index) for the external form; current is the number of the
// top-level record being written, n_objects the file's N (automatic form: n >= n_objects is
// external reference n - n_objects). following: bytes after the first, kShortest for the fewest.
std::string compact_index(int64_t n, IndexForm form, int64_t current, int64_t n_objects,
                          int following = kShortest);

// IBM hexadecimal floating point, big-endian bytes: sign, excess-64 base-16 exponent, fraction
// rounded to nearest (ties to even). Throws std::invalid_argument for NaN, infinity and values
// beyond the exponent's range; values below it become zero.
std::string ibm_single(double v);
std::string ibm_double(double v);

// ASCII to EBCDIC, byte by byte.
std::string to_ebcdic(const std::string& ascii);

// --- Record values ----------------------------------------------------------------------

// What a filing-type value (a value of a type that the reader hands to a registered read
// function) writes itself with: the reader's typed items, type 2 (short: int16, or a compact short
// in a compact file) and type 3 (int: int32, or a compact int). Any other type throws
// std::invalid_argument. raw() lays bytes down as given, for hostile values.
class ItemWriter {
 public:
  virtual ~ItemWriter() = default;
  virtual void item(int type, int64_t v) = 0;
  virtual void raw(const std::string& bytes) = 0;
};
using FilingFn = std::function<void(ItemWriter&)>;

// One value of a record, in file order. Build values with the functions below.
struct Value {
  enum class Kind {
    i8,
    i16,
    i32,
    f32,
    f64,
    chars,
    raw,
    cint,
    cshort,
    creal,
    att_int,
    att_short,
    att_double,  // int32/int16/double, or the compact form in a compact file
    index,
    by_reference,  // code byte and what it announces
    subobject,     // class index and nested record
    date,
    function,
    filed,  // a filing-type value: `number` is its type code, `filing` writes it
  };
  Kind kind = Kind::raw;
  int64_t number = 0;  // integers, indices, class index, reference code
  double real = 0;
  std::string text;  // chars, raw, strings, function names
  int form = kShortest;  // following bytes of a compact number or index
  CompactReal real_form = CompactReal::shortest;
  IndexForm index_form = IndexForm::automatic;
  std::vector<Value> nested;       // array elements or a sub-object's record
  std::optional<int64_t> count;    // written count or length instead of the computed one
  // Formats 2-5: the 4 bytes after an array count; formats 2-4: the 2 bytes after a value of type
  // 17. Zeros unless given.
  std::optional<std::string> pad;
  int date_fields[6] = {};         // year, month, day, hour, minute, second
  FilingFn filing;
};

Value i8(int v);
Value i16(int v);
Value i32(int64_t v);
Value f32(double v);  // 4 bytes in the file's real representation
Value f64(double v);  // 8 bytes in the file's real representation
Value chars(std::string s);  // in the file's character set, no terminator
Value raw(std::string bytes);  // laid down as given
Value cint(int32_t v, int following = kShortest);
Value cshort(int16_t v, int following = kShortest);
Value creal(double v, CompactReal form = CompactReal::shortest);
// Int, short and double attributes: plain numbers, or compact numbers in a compact file.
Value att_int(int32_t v);
Value att_short(int16_t v);
Value att_double(double v);
// An object index: int32 outside compact mode, else the compact form given. An external
// reference x is index(N + x): external in the compact form, N + x in a plain file.
Value index(int64_t n, IndexForm form = IndexForm::automatic, int following = kShortest);
// By-reference values: code 0; code 1 with its elements (count: the number of elements unless
// overridden); code 3 and code 4 with their text, the terminating NUL counted and stored. The
// counts are compact ints in a compact file, else int32.
Value ref_null();
Value ref_array(std::vector<Value> elements);
Value ref_string(std::string text);
Value ref_utf8(std::string text);
Value ref_code(int code);  // any code byte alone, for bad codes
// A sub-object: its class index and record; sub_null() is class index -1. The index is a
// compact short in a compact file, else int16.
Value sub(int class_index, std::vector<Value> record);
Value sub_null();
Value date(int year, int month, int day, int hour, int minute, int second);
// A function name: its length (compact short in a compact file, else int16) and characters;
// an empty name is the null function.
Value function(std::string name);

// A value of filing type `type`, written by `fn` through the typed items. In formats 2 to 4 a value
// of type 17 (the kernel tag) is followed by 2 bytes that nothing reads, written as zeros.
Value filed(int type, FilingFn fn);
// The kernel tag (type 17): body id and entity id (ints), entity type (short).
Value kernel_tag(int32_t body, int32_t entity, int16_t entity_type);

// An optional-attribute handle (`attr_p` of a holder): the index of an entry of the
// optional-attribute table. int32 in a plain file; in a compact file the 0xF0-0xF3 form, which
// gives the table index itself (not N + index as for an external reference), and 0xFF and 0xFE
// for -1 and -2. Indices below -2, which only a damaged file holds, take the 4-byte 0xF3 form of
// their 32-bit two's complement in a compact file.
Value attr_p(int64_t table_index, int following = kShortest);

// One optional-attribute holder: the class index of its holder class (an `OM_opt_..._value(s)`
// entry of the class table), its `attr_p` and its held value(s): none for a holder whose value is
// not stored, else the value in the encoding of the attribute that attr_p names.
struct Holder {
  int class_index = -1;
  Value attr_p;
  std::vector<Value> value;
};
Holder holder(int class_index, int64_t table_index, std::vector<Value> value);
// The value of an object's holder-chain attribute. Each holder's record is `next`, `attr_p`, the
// held value; `next` is the next holder's record as a sub-object, so the first holder's record
// nests the second's as its first value and so on; the last `next` is class index -1. An empty
// chain is class index -1 alone.
Value holder_chain(std::vector<Holder> holders);

// --- Root objects and save audit trails ------------------------------------------------------

// One save of a file's save audit trail.
struct Save {
  std::string user;
  int32_t save_time = 0;
  int16_t version = 0;
  int16_t machine = 0;
  int32_t magic_cookie = 0;
  int32_t max_object_id = 0;
};

// The stored values of an `OM_root_object`, with its save audit trail as a sub-object: an
// `OM_save_audit_trail` (class index trail_class) holding program_version, no older trail and the
// saves newest first, each an `OM_save_audit_trail_entry` (class index entry_class) nesting the
// next older one as its previous_save. Without saves and program version the trail is absent
// (class index -1). The orders are those of the meta-class table (meta_order.h).
struct Root {
  int64_t file_head = -1;  // object index
  std::string name;
  std::string program_version;
  std::vector<Save> saves;  // newest first
  int trail_class = -1, entry_class = -1;
  int32_t next_object_id = 1;
  int16_t version = 1;
  bool read_only = false, modified = false;
};
std::vector<Value> root_values(const Root& root);
// A file reference's history pairs (save time, magic cookie) for the saves of the file it names.
std::vector<std::pair<int32_t, int32_t>> history_of(const std::vector<Save>& saves);

// --- Tables -------------------------------------------------------------------------------

struct ClassEntry {
  int kind = 2;  // 2: by name, 6: with sub-file id (other values written as given)
  std::string schema;
  int32_t version = 1;
  std::string name;
  int32_t sub_file_id = 0;  // written for kind 6 only
  int16_t parent = -1;      // format 7 only
  int32_t count = 0;        // instance count
  std::optional<int16_t> schema_length, name_length;
};


ClassEntry class_entry(std::string schema, int32_t version, std::string name, int32_t count,
                       int16_t parent = -1);
ClassEntry class_entry_id(std::string schema, int32_t version, std::string name, int32_t sub_file_id,
                          int32_t count, int16_t parent = -1);

struct FileRef {
  // The file name field is version (when not 0), data-manager name, name, and " " revision when
  // there is one. A handle text follows when the field begins with a digit, the history when it
  // begins with "2".
  char version = 0;  // 0 (plain), '1' or '2'
  std::string manager = "OM";
  std::string name;
  std::string revision;
  std::string handle;
  std::vector<std::pair<int32_t, int32_t>> history;  // save time, magic cookie
  std::optional<int32_t> field_length, handle_length, history_count;

  std::string field() const;
};

// An entry of the external reference table, or of the optional-attribute table (kinds 3 and 7;
// there any kind other than 7 is laid out as 3).
struct ExternalRef {
  int kind = 2;  // 2, 6: class; 3, 7: attribute; 5: object of another file
  std::string schema;
  int32_t version = 1;
  std::string class_name;
  std::string attribute;  // kinds 3 and 7
  int32_t sub_file_id = 0;  // kinds 6 and 7
  // Kind 5: int32 each, or compact ints in a compact file.
  int32_t file_index = 0, object_sub_file_id = 0, object_version = 0;
  std::optional<int16_t> schema_length, class_length, attribute_length;
};
using OptAttEntry = ExternalRef;

ExternalRef ext_class(std::string schema, int32_t version, std::string class_name);
ExternalRef ext_class_id(std::string schema, int32_t version, std::string class_name, int32_t id);
ExternalRef ext_attribute(std::string schema, int32_t version, std::string class_name,
                          std::string attribute);
ExternalRef ext_attribute_id(std::string schema, int32_t version, std::string class_name,
                             std::string attribute, int32_t id);
ExternalRef ext_object(int32_t file_index, int32_t sub_file_id, int32_t version);
// Optional-attribute table entries: kind 3, or kind 7 with the attribute's sub-file id.
inline OptAttEntry opt_att(std::string schema, int32_t version, std::string class_name,
                           std::string attribute) {
  return ext_attribute(std::move(schema), version, std::move(class_name), std::move(attribute));
}
inline OptAttEntry opt_att_id(std::string schema, int32_t version, std::string class_name,
                              std::string attribute, int32_t sub_file_id) {
  return ext_attribute_id(std::move(schema), version, std::move(class_name), std::move(attribute),
                          sub_file_id);
}

struct Record {
  Record() = default;
  Record(int32_t object_number, std::vector<Value> record_values,
         std::optional<int32_t> format3_sub_file_id = std::nullopt)
      : object(object_number), values(std::move(record_values)), sub_file_id(format3_sub_file_id) {}

  int32_t object = 0;  // the object whose record this is
  std::vector<Value> values;
  // Format 3 only: a tagged object's sub-file id, an int32 after the last value (plain also in a
  // compact file). 0 is the id that gives no tag.
  std::optional<int32_t> sub_file_id;
};

// Where finish() put things (byte positions).
struct Layout {
  size_t format = 0, flags = 0, machine_length = 0, saved_length = 0, n_objects = 0,
         returned_object = 0, root_label = 0, n_classes = 0;
  size_t n_external = 0, n_files = 0, files_offset = 0;
  size_t parents = 0;  // class parents (format 7)
  std::vector<size_t> class_entries;
  size_t opt_att = 0;  // "opt_att"; its count follows
  std::vector<size_t> opt_att_entries;
  size_t counts = 0, offsets = 0, sub_file_ids = 0;  // sub_file_ids: the count S
  std::vector<size_t> records;  // in file order
  size_t files = 0;
  std::vector<size_t> file_entries;
  size_t externals = 0;
  std::vector<size_t> external_entries;
  size_t end = 0;
  int64_t n = 0;  // the number of objects, the sum of the instance counts
};

struct File {
  // Settings.
  int32_t format = 7;
  ByteOrder order = ByteOrder::little;
  RealForm real = RealForm::ieee;
  Charset charset = Charset::ascii;
  int32_t flags = 0;
  int32_t header_reserved = 0;
  int32_t body_reserved = 0;
  uint8_t container_version = 1;
  std::string machine = "x86";
  std::string saved = "part";
  int32_t returned_object = 0;
  int32_t root_label = 0;

  std::vector<ClassEntry> classes;
  std::vector<OptAttEntry> opt_atts;  // written when flags has kOptAttTable
  std::vector<int32_t> sub_file_ids;
  std::vector<Record> records;  // in file order; each object 0..N-1 exactly once
  std::vector<FileRef> files;
  std::vector<ExternalRef> externals;

  // Corruption knobs: what is written instead of the worked-out value; the layout is unchanged.
  std::optional<int32_t> n_objects, n_classes, n_external, n_files, files_offset, n_sub_file_ids,
      n_opt_atts, machine_length, saved_length;
  std::map<int32_t, int32_t> offsets;  // object number -> offset written
  // Raw bytes laid over the finished image (extending it when needed), in order.
  std::vector<std::pair<size_t, std::string>> patches;

  // The file's bytes; layout (when given) receives the positions. Throws std::invalid_argument
  // for a description that cannot be laid out (records not covering the objects, a value no
  // form of which holds it).
  std::string finish(Layout* layout = nullptr) const;

  // A number of width 2, 4 or 8 bytes in the file's byte order, for patches.
  std::string number(int64_t v, int width) const;

  // N: the sum of the instance counts.
  int64_t objects() const;
  // A reference to object `sub_file_id` (its version `version`) of another file: the file
  // reference entry is reused when one with the same name field exists, else appended; a new
  // kind-5 external reference is appended. Returns the external-reference index.
  int32_t refer(const FileRef& file, int32_t sub_file_id, int32_t version);
  // The object index that stands for external reference x: index(N + x).
  Value external(int32_t x) const;
};

// The file of testdata/om/root_le.hex: format 7, little-endian, IEEE, ASCII, no flags, one
// OM_root_object named "part" (sub-file id 1) whose save audit trail is absent.
File root_object_file();

}  // namespace testkit::omfile

#endif
