// The fixed records of formats 2 to 6 and the two encodings only they use.
//
// In those formats the objects of OM_class, OM_attribute and OM_constrained_attribute (and their
// subclasses) have a hand-coded record instead of a planned one; in format 4 the root object,
// its save audit trails and their entries have one too, the trails and entries as records of
// their own that the root and each other refer to by object index. hand_coded_orders() lists
// those records field by field; hand_coded_record() lays one out from the values given, with a
// default for every field left out. Deliberately independent of the reader, as omfile.h is.
#ifndef TESTKIT_OMFILE_HAND_CODED_H
#define TESTKIT_OMFILE_HAND_CODED_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/omfile/meta_order.h"
#include "testkit/omfile/omfile.h"

namespace testkit::omfile {

// A flagged string: flag byte 0 (NULL), or flag byte 3 and an 8-bit string value as reference
// code 3 announces one (its length with the NUL, then the characters and the NUL).
Value flagged_string(const std::optional<std::string>& text);
// A flagged array: flag byte 0 (NULL), or flag byte 1, the element count (an int: compact in a
// compact file, else int32), in formats 2 to 5 four bytes nothing reads, and the elements.
Value flagged_array(const std::optional<std::vector<Value>>& elements);
// Any flag byte alone, for the refused ones.
Value flag_byte(int flag);
// A skipped string: a length (a compact short in a compact file, else int16), then that many
// characters when it is positive. length: what is written instead of the text's length.
std::vector<Value> skipped_string(const std::string& text,
                                  std::optional<int> length = std::nullopt);

// How a field of a hand-coded record is encoded.
enum class HandCoding {
  skipped_string,         // read and dropped
  index,                  // an object index (compact in a compact file, else int32)
  flagged_string,         // kept
  flagged_string_dropped, // read and released
  flagged_array,
  int_,   // compact int in a compact file, else int32
  int32,  // plain in every mode
  int16,  // plain in every mode
  byte,
};

struct HandField {
  std::string name;  // the attribute it fills, or a name of our own for what is dropped
  HandCoding coding;
};

struct HandCodedOrder {
  std::string class_name;
  int first_format, last_format;  // the formats that code this class by hand
  std::vector<HandField> fields;  // in record order
};

// OM_class, OM_attribute, OM_constrained_attribute (formats 2 to 6), OM_root_object,
// OM_save_audit_trail, OM_save_audit_trail_entry (format 4).
const std::vector<HandCodedOrder>& hand_coded_orders();
const HandCodedOrder* hand_coded_order(const std::string& class_name);

// The record of a hand-coded class: for each field, the values given under its name (a field
// may take several, as a skipped string does), else its default: an empty skipped string, a null
// index, flag byte 0, or 0. A name given that the record has no field of throws
// std::invalid_argument. In format 3 the record starts with the object's sub-file id, which the
// caller puts in front (i32).
std::vector<Value> hand_coded_record(const std::string& class_name,
                                     const std::map<std::string, std::vector<Value>>& values);

// The format-4 records of a root object and its save audit: the root (object root_index) refers
// to one trail (trail_index) holding root.program_version, whose saves are root.saves newest
// first at entry_first, entry_first + 1, ...; each entry's previous_save is the next older one.
// Without saves and program version there is no trail and the root's save_audit is null. The
// entries' magic cookies and highest object ids are not in their records.
struct Format4Records {
  std::vector<Value> root;
  std::vector<Value> trail;                 // empty without a trail
  std::vector<std::vector<Value>> entries;  // newest first
};
Format4Records format_4_records(const Root& root, int64_t trail_index, int64_t entry_first);

// The twin in format 5 or 6 of a format-7 file: the records of the OM_class, OM_attribute and
// OM_constrained_attribute objects rewritten as hand-coded ones, field by field by name through
// their stored order (meta_order.h). A string, an array and an index are written in a format-7
// record as the flagged string, the flagged array and the index of a hand-coded one. Other
// formats throw std::invalid_argument.
File hand_coded_twin(const File& seven, int format);

}  // namespace testkit::omfile

#endif
