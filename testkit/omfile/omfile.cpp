/*
 * Builds the bytes of an object file in memory from a description made of Value, Record and table
 * entry objects. The small factories only note what to write; nothing is encoded until
 * File::finish runs, because widths, byte order, real form and character set depend on the whole
 * File. finish sends each field through one Writer, which appends to a single string and picks
 * plain or compact encodings from the file's flags. Offsets that are unknown while laying out are
 * first written as zeros and filled in afterwards, and the caller's patches are applied last.
 * Input that cannot be represented throws std::invalid_argument.
 */
#include "testkit/omfile/omfile.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace testkit::omfile {

namespace {

// Being marked as never returning lets functions such as compact_index end in a refusal without a
// return value after it.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

// Big-endian bytes of the low `width` bytes of v.
std::string big_endian(uint64_t v, int width) {
  // Filled from the last byte backwards while v shifts right, so bytes above `width` are dropped
  // silently: 0x1234 in 2 bytes gives 12 34, in 1 byte just 34. Negative numbers arrive cast to
  // unsigned and come out as two's complement.
  std::string out(static_cast<size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// Tells whether v fits a two's complement field of `bits` bits. With 13 bits, half is 4096 and the
// range is -4096 to 4095.
bool fits_signed(int64_t v, int bits) {
  const int64_t half = int64_t{1} << (bits - 1);
  return v >= -half && v < half;
}

// There is an entry for each of the 256 byte values, so to_ebcdic can index it without a range
// check.
const unsigned char kAsciiToEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x1C, 0x1D, 0x1E, 0x1F,
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x4A, 0xE0, 0x5A, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x6A, 0xD0, 0xA1, 0x07,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x15, 0x06, 0x17, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x09, 0x0A, 0x1B,
    0x30, 0x31, 0x1A, 0x33, 0x34, 0x35, 0x36, 0x08, 0x38, 0x39, 0x3A, 0x3B, 0x04, 0x14, 0x3E, 0xE1,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x80, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E,
    0x9F, 0xA0, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xDA, 0xDB,
    0xDC, 0xDD, 0xDE, 0xDF, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// An IBM hexadecimal number with `fraction_bits` (24 or 56) of fraction, big-endian. The fraction
// is rounded to nearest, ties to even; a double always fits the 56 bits exactly.
std::string ibm(double v, int fraction_bits) {
  // These are refused before the arithmetic below, since frexp gives no usable exponent for them.
  if (std::isnan(v) || std::isinf(v)) refuse("no IBM hexadecimal form of NaN or infinity");
  const int width = fraction_bits == 24 ? 4 : 8;
  const uint64_t sign = std::signbit(v) ? 1 : 0;
  // frexp gives no normalised fraction for zero, so zero is written directly: all bits clear
  // except the sign, which is kept for -0.0.
  if (v == 0) return big_endian(sign << (width * 8 - 1), width);
  int e2 = 0;
  const double m = std::frexp(std::fabs(v), &e2);  // |v| = m * 2^e2, 0.5 <= m < 1
  // |v| = f * 16^e16 with 1/16 <= f < 1: take e16 = ceil(e2 / 4), f = m * 2^(e2 - 4 * e16).
  int e16 = e2 >= 0 ? (e2 + 3) / 4 : -((-e2) / 4);
  // The base-16 exponent moves in steps of four bits, so the fraction may start with up to three
  // zero bits. For 1.0, m is 0.5 and e2 is 1, so e16 is 1 and shift is -3; the 24-bit fraction is
  // 0x100000 and the word becomes 41 10 00 00.
  int shift = e2 - 4 * e16;  // -3..0
  // The fraction's bits: m * 2^(fraction_bits + shift), rounded to nearest, ties to even.
  const double scaled = std::ldexp(m, fraction_bits + shift);
  double whole = std::nearbyint(scaled);  // the default rounding mode: to nearest, ties to even
  uint64_t fraction = static_cast<uint64_t>(whole);
  // Only the 24-bit form can get here, as 56 bits hold a double's 53 bits even after a shift of 3.
  // A fraction rounded up to 2^24 becomes 2^20, which is 1/16, and the exponent goes up by one to
  // keep the value.
  if (fraction >> fraction_bits) {  // rounded up to 1.0: renormalise
    fraction >>= 4;
    ++e16;
  }
  // The exponent is stored with 64 added in seven bits. Too large a value is refused, but one too
  // small becomes a signed zero without an error.
  if (e16 + 64 > 127) refuse("value beyond the IBM hexadecimal range");
  if (e16 + 64 < 0) return big_endian(sign << (width * 8 - 1), width);
  const uint64_t word = (sign << (width * 8 - 1)) | (static_cast<uint64_t>(e16 + 64) << fraction_bits) |
                        fraction;
  return big_endian(word, width);
}

// Copying with memcpy gives the bit pattern without breaking the aliasing rules that a pointer
// cast would break.
uint64_t double_bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Compact real forms other than the single byte and the full double use a 9-bit exponent
// field: the IEEE exponent less 766.
bool short_exponent_fits(uint64_t bits) {
  // The field holds 0 to 511, which covers magnitudes from 2^-257 up to just under 2^255. Zeros,
  // infinities and NaNs fall outside it and need another form.
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  return e >= 766 && e <= 766 + 511;
}

// First two bytes of the short-exponent and repeating forms: sign, form bits, the 9-bit
// exponent field and the top mantissa nibble.
std::string short_exponent_head(uint64_t bits, uint8_t form_bits) {
  // The caller must have checked short_exponent_fits first, or the unsigned subtraction wraps. For
  // 3.0 the top 16 bits are 0x4008, so the field is 1024 - 766 = 258 (0x102); with form bits 0x40
  // the two bytes are 50 28.
  const uint64_t w3 = bits >> 48;
  const uint64_t field = ((w3 >> 4) & 0x7FF) - 766;
  const uint8_t b = static_cast<uint8_t>(((w3 & 0x8000) ? 0x80 : 0) | form_bits | ((field >> 4) & 0x1F));
  const uint8_t c1 = static_cast<uint8_t>(((field & 0xF) << 4) | (w3 & 0xF));
  return std::string{static_cast<char>(b), static_cast<char>(c1)};
}

// Looks at the magnitude only; compact_real adds the sign as the top bit, so -0.5 becomes 83. NaN
// fails each comparison and gives -1, like other values without a code.
int single_byte_code(double v) {
  const double a = std::fabs(v);
  if (a == 0) return 0;
  if (a == 1) return 1;
  if (a == 2) return 2;
  if (a == 0.5) return 3;
  if (a == 0.25) return 4;
  return -1;
}

// The low 48 mantissa bits must start with five equal bytes; the sixth is free. That is why two
// stored bytes are enough: the repeated one and the last. 0.1 is 3FB999999999999A, so it fits and
// is written as 4F D9 99 9A.
bool repeating_fits(uint64_t bits) {
  const uint64_t low = bits & 0xFFFFFFFFFFFFull;  // W2 W1 W0
  const uint64_t c2 = (low >> 40) & 0xFF;
  return short_exponent_fits(bits) && (low >> 8) == c2 * 0x0101010101ull;
}


// A compact number: one byte for -1 to 126, else a marker byte and 1 to `width` bytes. The
// marker's low `spare` bits hold the value's top bits. In the longest form (the value's own
// `width` bytes follow) those bits are not read; they carry the value's sign as in the shorter
// forms, so -32768 as a compact short is FF 80 00.
std::string compact_number(int64_t w, int following, int width, int spare, const char* what) {
  // k is the number of bytes after the marker. At the full width anything fits, because the
  // callers pass in an int32 or int16, and so the search for the shortest form below always ends.
  auto fits = [&](int k) {
    if (k == 0) return w >= -1 && w <= 126;
    return k >= width || fits_signed(w, spare + 8 * k);
  };
  if (following == kShortest)
    for (following = 0; !fits(following);) ++following;
  // A length the caller asked for is checked in the same way as one found by the search. A longer
  // form than needed is accepted, which lets a test write the same number in several lengths.
  if (following < 0 || following > width || !fits(following))
    refuse(std::string(what) + " " + std::to_string(w) + " does not fit " + std::to_string(following) +
           " following bytes");
  // Adding 1 maps -1 to 126 onto 00 to 7F, so the top bit stays clear and tells this form from a
  // marker byte.
  if (following == 0) return std::string(1, static_cast<char>(w + 1));
  const int marker = 0x80 + ((following - 1) << spare);
  // The shift keeps the sign, so negative numbers fill the spare bits with ones. As a compact int,
  // 300 gives 81 2C and -2 gives 9F FE.
  const int top = static_cast<int>((w >> (8 * following)) & ((1 << spare) - 1));
  return std::string(1, static_cast<char>(marker | top)) + big_endian(static_cast<uint64_t>(w), following);
}

}  // namespace

std::string compact_int(int32_t v, int following) {
  // Five spare bits leave two marker bits for the lengths 1 to 4, so the markers start at 80, A0,
  // C0 and E0.
  return compact_number(v, following, 4, 5, "compact int");
}

std::string compact_short(int16_t v, int following) {
  // Only the lengths 1 and 2 are possible, so one marker bit is enough and six are left for the
  // value.
  return compact_number(v, following, 2, 6, "compact short");
}

std::string compact_real(double v, CompactReal form) {
  const uint64_t bits = double_bits(v);
  // The forms are tried by size: 1 byte, 4 bytes, 8 bytes, then 9. The order matters, since a
  // number that fits the repeating form also fits the short-exponent form.
  if (form == CompactReal::shortest) {
    form = single_byte_code(v) >= 0 ? CompactReal::single_byte
           : repeating_fits(bits)   ? CompactReal::repeating
           : short_exponent_fits(bits) ? CompactReal::short_exponent
                                       : CompactReal::full;
  }
  // A form named by the caller is checked here against the value, so a number that would lose bits
  // is refused rather than rounded.
  switch (form) {
    case CompactReal::single_byte: {
      const int code = single_byte_code(v);
      if (code < 0) refuse("no single-byte compact real for " + std::to_string(v));
      return std::string(1, static_cast<char>((std::signbit(v) ? 0x80 : 0) | code));
    }
    case CompactReal::repeating:
      if (!repeating_fits(bits)) refuse("mantissa of " + std::to_string(v) + " does not repeat");
      // The head carries the sign, exponent and top mantissa nibble; the reader gets the other 48
      // bits from these two bytes by repeating the first one.
      return short_exponent_head(bits, 0x40) + big_endian(bits & 0xFFFF, 2);
    case CompactReal::short_exponent:
      if (!short_exponent_fits(bits)) refuse("exponent of " + std::to_string(v) + " out of range");
      return short_exponent_head(bits, 0x20) + big_endian(bits & 0xFFFFFFFFFFFFull, 6);
    case CompactReal::full:
    default:
      // The sign and low five bits of the marker are not read in this form; they are written 0.
      return std::string(1, '\x60') + big_endian(bits, 8);
  }
}

std::string compact_index(int64_t n, IndexForm form, int64_t current, int64_t n_objects,
                          int following) {
  // The automatic form is what a writer that saves space would choose: the one-byte neighbour
  // form when it reaches, else the shortest absolute form.
  if (form == IndexForm::automatic || form == IndexForm::plain) {
    // -1 and -2 have codes of their own, FF for null and FE for a tombstone, and are handled
    // before the check that refuses other negative numbers.
    if (n == -1) return "\xFF";
    if (n == -2) return std::string(1, '\xFE');
    if (n < 0) refuse("no compact form of object index " + std::to_string(n));
    // Numbers from N upwards stand for external references, as File::external makes them. N is
    // taken off again here, so with 3 objects index 4 is written as external index 1, F0 01.
    if (n >= n_objects) return compact_index(n - n_objects, IndexForm::external, current, n_objects, following);
    const int64_t delta = n - current;
    // A caller that asks for a certain number of following bytes gets the absolute form even for a
    // close neighbour, because the neighbour form has no following bytes.
    if (delta >= -64 && delta <= 63 && following == kShortest)
      return compact_index(n, IndexForm::relative, current, n_objects);
    return compact_index(n, IndexForm::absolute, current, n_objects, following);
  }
  switch (form) {
    case IndexForm::null:
      return "\xFF";
    case IndexForm::tombstone:
      return std::string(1, '\xFE');
    case IndexForm::relative: {
      const int64_t delta = n - current;
      if (delta < -64 || delta > 63) refuse("object " + std::to_string(n) + " is not a neighbour");
      // Adding 64 turns -64 to 63 into 00 to 7F, so the top bit is clear and separates this form
      // from the others. From object 10, a reference to object 12 is 42.
      return std::string(1, static_cast<char>(delta + 64));
    }
    case IndexForm::absolute: {
      if (n < 0 || n > 0xFFFFFFFFll) refuse("no absolute form of " + std::to_string(n));
      // Four extra bits sit in the first byte, so one following byte reaches 4095 (8F FF), and
      // 4096 needs two (90 10 00).
      if (following == kShortest) {
        following = 1;
        while (following < 4 && (n >> (4 + 8 * following)) != 0) ++following;
      }
      if (following < 1 || following > 4 || (following < 4 && (n >> (4 + 8 * following)) != 0))
        refuse("object " + std::to_string(n) + " does not fit the absolute form");
      // 1 to 3 bytes: the first byte's low nibble holds the top four bits; with 4 bytes the 32-bit
      // arithmetic shifts it out, so it is left 0.
      const uint64_t top = following < 4 ? static_cast<uint64_t>(n) >> (8 * following) : 0;
      return std::string(1, static_cast<char>(0x80 | ((following - 1) << 4) | top)) +
             big_endian(static_cast<uint64_t>(n), following);
    }
    case IndexForm::external: {
      if (n < 0 || n > 0xFFFFFFFFll) refuse("no external form of " + std::to_string(n));
      if (following == kShortest) {
        following = 1;
        while (following < 4 && (n >> (8 * following)) != 0) ++following;
      }
      if (following < 1 || following > 4 || (following < 4 && (n >> (8 * following)) != 0))
        refuse("external index " + std::to_string(n) + " does not fit the form");
      // The first byte is F0 to F3 and holds no value bits, so it cannot be confused with FE or
      // FF. External index 300 needs two following bytes: F1 01 2C.
      return std::string(1, static_cast<char>(0xF0 | (following - 1))) +
             big_endian(static_cast<uint64_t>(n), following);
    }
    default:
      refuse("bad index form");
  }
}

std::string ibm_single(double v) { return ibm(v, 24); }
std::string ibm_double(double v) { return ibm(v, 56); }

std::string to_ebcdic(const std::string& ascii) {
  std::string out = ascii;
  // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indices. One byte
  // maps to one byte, so lengths counted before the conversion still hold after it.
  for (char& c : out) c = static_cast<char>(kAsciiToEbcdic[static_cast<unsigned char>(c)]);
  return out;
}

// --- Values --------------------------------------------------------------------------------

namespace {

// Fields not set here keep the defaults of Value; the factories below then set just what
// Writer::value reads for their kind.
Value make(Value::Kind kind, int64_t number = 0) {
  Value v;
  v.kind = kind;
  v.number = number;
  return v;
}

Value make_real(Value::Kind kind, double real) {
  Value v = make(kind);
  v.real = real;
  return v;
}

Value make_text(Value::Kind kind, std::string text, int64_t number = 0) {
  Value v = make(kind, number);
  v.text = std::move(text);
  return v;
}

}  // namespace

Value i8(int v) { return make(Value::Kind::i8, v); }
Value i16(int v) { return make(Value::Kind::i16, v); }
// Writer keeps the low four bytes, so -1 and 0xFFFFFFFF give the same output.
Value i32(int64_t v) { return make(Value::Kind::i32, v); }
Value f32(double v) { return make_real(Value::Kind::f32, v); }
Value f64(double v) { return make_real(Value::Kind::f64, v); }
Value chars(std::string s) { return make_text(Value::Kind::chars, std::move(s)); }
// Unlike chars, these bytes are written as they are, without conversion to the file's character
// set.
Value raw(std::string bytes) { return make_text(Value::Kind::raw, std::move(bytes)); }
// This is compact whatever the file's flags say, and can ask for a certain length. att_int instead
// follows the flags and uses the default length.
Value cint(int32_t v, int following) {
  Value out = make(Value::Kind::cint, v);
  out.form = following;
  return out;
}
Value cshort(int16_t v, int following) {
  Value out = make(Value::Kind::cshort, v);
  out.form = following;
  return out;
}
Value creal(double v, CompactReal form) {
  Value out = make_real(Value::Kind::creal, v);
  out.real_form = form;
  return out;
}
// The att_ kinds let the same record be used for plain and compact files: the choice between the
// two encodings is made in Writer::value.
Value att_int(int32_t v) { return make(Value::Kind::att_int, v); }
Value att_short(int16_t v) { return make(Value::Kind::att_short, v); }
Value att_double(double v) { return make_real(Value::Kind::att_double, v); }
Value index(int64_t n, IndexForm form, int following) {
  Value out = make(Value::Kind::index, n);
  out.index_form = form;
  out.form = following;
  return out;
}
// Reference code 0 announces nothing, so a null reference is a single byte in the file.
Value ref_null() { return make(Value::Kind::by_reference, 0); }
Value ref_array(std::vector<Value> elements) {
  Value out = make(Value::Kind::by_reference, 1);
  out.nested = std::move(elements);
  return out;
}
Value ref_string(std::string text) { return make_text(Value::Kind::by_reference, std::move(text), 3); }
Value ref_utf8(std::string text) { return make_text(Value::Kind::by_reference, std::move(text), 4); }
// Writes a bare code byte for codes other than 1, 3 and 4. Those three still bring their count, as
// for an empty array or an empty string.
Value ref_code(int code) { return make_text(Value::Kind::by_reference, "", code); }
Value sub(int class_index, std::vector<Value> record) {
  Value out = make(Value::Kind::subobject, class_index);
  out.nested = std::move(record);
  return out;
}
// The class index -1 means there is no object, and no record follows it.
Value sub_null() { return make(Value::Kind::subobject, -1); }
Value date(int year, int month, int day, int hour, int minute, int second) {
  Value out = make(Value::Kind::date);
  const int fields[6] = {year, month, day, hour, minute, second};
  std::memcpy(out.date_fields, fields, sizeof fields);
  return out;
}
Value function(std::string name) { return make_text(Value::Kind::function, std::move(name)); }

// The function is stored and not called until the file is laid out, so what it captures must still
// be valid then.
Value filed(int type, FilingFn fn) {
  Value out = make(Value::Kind::filed, type);
  out.filing = std::move(fn);
  return out;
}

Value kernel_tag(int32_t body, int32_t entity, int16_t entity_type) {
  // The three numbers are captured by copy because the function runs later, inside File::finish.
  // Each is written as a typed item, so they shrink in a compact file.
  return filed(17, [=](ItemWriter& w) {
    w.item(3, body);
    w.item(3, entity);
    w.item(2, entity_type);
  });
}

Value attr_p(int64_t table_index, int following) {
  // Null and tombstone go out in their own forms; passed on as external indices, they would be
  // refused in a compact file.
  if (table_index == -1) return index(-1, IndexForm::null);
  if (table_index == -2) return index(-2, IndexForm::tombstone);
  if (table_index < std::numeric_limits<int32_t>::min() || table_index > 0xFFFFFFFFll)
    refuse("optional-attribute index " + std::to_string(table_index) + " has no 32-bit form");
  if (table_index < 0) {
    // Only a damaged file holds one: its 32-bit two's complement, as the int32 of a plain file or
    // the four bytes of the 0xF3 form.
    return index(table_index & 0xFFFFFFFFll, IndexForm::external, 4);
  }
  // The external form is named outright, so compact_index does not compare the table index with
  // the number of objects. Index 5 is F0 05 in a compact file and a plain int32 of 5 otherwise.
  return index(table_index, IndexForm::external, following);
}

Holder holder(int class_index, int64_t table_index, std::vector<Value> value) {
  return Holder{class_index, attr_p(table_index), std::move(value)};
}

Value holder_chain(std::vector<Holder> holders) {
  Value next = sub_null();
  // Works from the last holder to the first, since each record contains the next one whole and
  // that one must be finished first. Holders A and B give A{B{null, ...}, ...}; an empty list
  // gives a null sub-object.
  for (auto h = holders.rbegin(); h != holders.rend(); ++h) {
    std::vector<Value> record;
    record.reserve(2 + h->value.size());
    record.push_back(std::move(next));
    record.push_back(std::move(h->attr_p));
    for (Value& v : h->value) record.push_back(std::move(v));
    next = sub(h->class_index, std::move(record));
  }
  return next;
}

// Makes the smallest complete description: one class with one instance, whose only record is
// object 0. The values must stay in the stored order of the root's attributes, since the file
// holds no names beside them.
File root_object_file() {
  File f;
  f.classes.push_back(class_entry("OM", 1, "OM_root_object", 1));
  f.sub_file_ids = {1};
  f.records.push_back({0,
                       {index(-1),           // file_head
                        ref_string("part"),  // name
                        sub_null(),          // save_audit
                        att_int(2),          // next_object_id
                        att_short(1),        // version
                        i8(0),               // read_only
                        i8(0)}});            // modified
  return f;
}

std::vector<Value> root_values(const Root& root) {
  // Save entries: user, previous_save, save_time, magic_cookie, max_object_id, version, machine.
  Value entries = sub_null();
  // Goes through the saves backwards so that saves[0] ends up outermost, with saves[1] as its
  // previous_save. The last save has a null previous_save, and without saves the chain itself is
  // null.
  for (auto s = root.saves.rbegin(); s != root.saves.rend(); ++s)
    entries = sub(root.entry_class, {ref_string(s->user), std::move(entries), att_int(s->save_time),
                                     att_int(s->magic_cookie), att_int(s->max_object_id),
                                     att_short(s->version), att_short(s->machine)});
  // The trail: program_version, next (an older trail: none here), saves.
  Value trail = root.saves.empty() && root.program_version.empty()
                    ? sub_null()
                    : sub(root.trail_class,
                          {ref_string(root.program_version), sub_null(), std::move(entries)});
  // The root: file_head, name, save_audit, next_object_id, version, read_only, modified.
  return {index(root.file_head),        ref_string(root.name),   std::move(trail),
          att_int(root.next_object_id), att_short(root.version), i8(root.read_only ? 1 : 0),
          i8(root.modified ? 1 : 0)};
}

// Gives the (time, cookie) pairs in the order of the saves, the shape in which finish writes a
// file reference's history.
std::vector<std::pair<int32_t, int32_t>> history_of(const std::vector<Save>& saves) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const Save& s : saves) out.emplace_back(s.save_time, s.magic_cookie);
  return out;
}

// --- Tables ---------------------------------------------------------------------------------

ClassEntry class_entry(std::string schema, int32_t version, std::string name, int32_t count,
                       int16_t parent) {
  ClassEntry c;
  c.schema = std::move(schema);
  c.version = version;
  c.name = std::move(name);
  c.count = count;
  c.parent = parent;
  return c;
}

ClassEntry class_entry_id(std::string schema, int32_t version, std::string name, int32_t sub_file_id,
                          int32_t count, int16_t parent) {
  ClassEntry c = class_entry(std::move(schema), version, std::move(name), count, parent);
  // Kind 6 is what makes finish write the id; for other kinds the sub_file_id field is ignored.
  c.kind = 6;
  c.sub_file_id = sub_file_id;
  return c;
}

std::string FileRef::field() const {
  // The first character of the result decides what follows it in the file reference table: a digit
  // brings a handle and '2' a history too. With version 0, the first character comes from the
  // manager or the name instead.
  std::string out;
  if (version != 0) out += version;
  out += manager + name;
  if (!revision.empty()) out += " " + revision;
  return out;
}

ExternalRef ext_class(std::string schema, int32_t version, std::string class_name) {
  ExternalRef r;
  // The kind tells Writer::named which fields to write. The functions below start from this one
  // and raise the kind as they add an attribute, a sub-file id, or both.
  r.kind = 2;
  r.schema = std::move(schema);
  r.version = version;
  r.class_name = std::move(class_name);
  return r;
}

ExternalRef ext_class_id(std::string schema, int32_t version, std::string class_name, int32_t id) {
  ExternalRef r = ext_class(std::move(schema), version, std::move(class_name));
  r.kind = 6;
  r.sub_file_id = id;
  return r;
}

ExternalRef ext_attribute(std::string schema, int32_t version, std::string class_name,
                          std::string attribute) {
  ExternalRef r = ext_class(std::move(schema), version, std::move(class_name));
  r.kind = 3;
  r.attribute = std::move(attribute);
  return r;
}

ExternalRef ext_attribute_id(std::string schema, int32_t version, std::string class_name,
                             std::string attribute, int32_t id) {
  ExternalRef r = ext_attribute(std::move(schema), version, std::move(class_name), std::move(attribute));
  r.kind = 7;
  r.sub_file_id = id;
  return r;
}

ExternalRef ext_object(int32_t file_index, int32_t sub_file_id, int32_t version) {
  ExternalRef r;
  // Kind 5 points to an object by a position in File::files, not by names, and finish writes it on
  // its own path. refer supplies that position.
  r.kind = 5;
  r.file_index = file_index;
  r.object_sub_file_id = sub_file_id;
  r.object_version = version;
  return r;
}

// --- Layout ----------------------------------------------------------------------------------

std::string File::number(int64_t v, int width) const {
  if (width != 1 && width != 2 && width != 4 && width != 8) refuse("bad number width");
  // Casting to unsigned keeps two's complement, and bytes beyond the width are dropped without an
  // error.
  std::string out = big_endian(static_cast<uint64_t>(v), width);
  if (order == ByteOrder::little) return std::string(out.rbegin(), out.rend());
  return out;
}

int64_t File::objects() const {
  // The sum is kept in 64 bits so that finish can detect a total too large for an int32 before
  // using it.
  int64_t n = 0;
  for (const ClassEntry& c : classes) n += c.count;
  return n;
}

// Files are matched by their field text. If one already matches, its stored handle and history
// stay and those passed in are ignored. Each call adds an external reference, so a second call for
// the same first file returns 1 while its file index is still 0. The result is meant for external,
// not for indexing files.
int32_t File::refer(const FileRef& file, int32_t sub_file_id, int32_t version) {
  const std::string field = file.field();
  size_t at = 0;
  while (at < files.size() && files[at].field() != field) ++at;
  if (at == files.size()) files.push_back(file);
  externals.push_back(ext_object(static_cast<int32_t>(at), sub_file_id, version));
  return static_cast<int32_t>(externals.size() - 1);
}

// Uses the instance counts as they are now, so the classes and their counts must be final before
// this is called; a later change would make the number point elsewhere.
Value File::external(int32_t x) const { return index(objects() + x); }

namespace {

// Lays the file out into `out`, one field at a time, in the file's representation.
class Writer {
 public:
  // Keeps references only, so the file and the output string must outlive the writer. finish
  // starts with an empty string, which makes at() the offset in the file.
  Writer(const File& file, std::string& out) : file_(file), out_(out) {}

  bool compact() const { return (file_.flags & kCompact) != 0; }
  size_t at() const { return out_.size(); }

  void byte(int64_t v) { out_ += static_cast<char>(v & 0xFF); }
  void num(int64_t v, int width) { out_ += file_.number(v, width); }
  void i16(int64_t v) { num(v, 2); }
  void i32(int64_t v) { num(v, 4); }
  void bytes(const std::string& s) { out_ += s; }
  // Use this for characters and bytes() for data that must not change, such as the magic bytes and
  // compact numbers.
  void text(const std::string& s) { out_ += file_.charset == Charset::ebcdic ? to_ebcdic(s) : s; }

  // A real of `width` bytes in the file's representation and byte order.
  void real(double v, int width) {
    // Built in big-endian order first and reversed once at the end, so both real forms share the
    // same step for little-endian files.
    std::string big;
    if (file_.real == RealForm::ibm) {
      big = width == 4 ? ibm_single(v) : ibm_double(v);
    } else if (width == 4) {
      // Rounds to a float before taking the bits. The IBM branch instead passes the full double
      // on, so it is rounded just once.
      const float f = static_cast<float>(v);
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      big = big_endian(bits, 4);
    } else {
      big = big_endian(double_bits(v), 8);
    }
    out_ += file_.order == ByteOrder::little ? std::string(big.rbegin(), big.rend()) : big;
  }

  // A count that is a compact int in a compact file and an int32 otherwise.
  void count(int64_t v) {
    if (compact()) bytes(compact_int(static_cast<int32_t>(v)));
    else i32(v);
  }

  // A length that is a compact short in a compact file and an int16 otherwise.
  void short_count(int64_t v) {
    if (compact()) bytes(compact_short(static_cast<int16_t>(v)));
    else i16(v);
  }

  void name(const std::string& s, std::optional<int16_t> length) {
    // A given length replaces the real one in the length field only; the text is still written
    // whole. This lets a test describe a file whose length does not match its text.
    i16(length ? *length : static_cast<int64_t>(s.size()));
    text(s);
  }

  // A class or attribute named by schema, version, class and attribute, laid out as `layout`
  // (2, 3, 6 or 7; any other kind is the kind byte alone).
  void named(const ExternalRef& x, int layout) {
    // The kind byte comes from the entry itself while `layout` decides the fields, so an entry
    // with an unusual kind can still be written with the fields of a known one.
    byte(x.kind);
    if (layout != 2 && layout != 3 && layout != 6 && layout != 7) return;
    name(x.schema, x.schema_length);
    i32(x.version);
    name(x.class_name, x.class_length);
    if (layout == 3 || layout == 7) name(x.attribute, x.attribute_length);
    if (layout == 6 || layout == 7) i32(x.sub_file_id);
  }

  // Writes one value and calls itself for nested ones. `current` stays the object that owns the
  // record even inside arrays and sub-objects, so neighbour indices there are counted from that
  // object.
  void value(const Value& v, int64_t current, int64_t n_objects) {
    using K = Value::Kind;
    switch (v.kind) {
      case K::i8: byte(v.number); break;
      case K::i16: i16(v.number); break;
      case K::i32: i32(v.number); break;
      case K::f32: real(v.real, 4); break;
      case K::f64: real(v.real, 8); break;
      case K::chars: text(v.text); break;
      case K::raw: bytes(v.text); break;
      case K::cint: bytes(compact_int(static_cast<int32_t>(v.number), v.form)); break;
      case K::cshort: bytes(compact_short(static_cast<int16_t>(v.number), v.form)); break;
      case K::creal: bytes(compact_real(v.real, v.real_form)); break;
      case K::att_int:
        if (compact()) bytes(compact_int(static_cast<int32_t>(v.number)));
        else i32(v.number);
        break;
      case K::att_short:
        if (compact()) bytes(compact_short(static_cast<int16_t>(v.number)));
        else i16(v.number);
        break;
      case K::att_double:
        if (compact()) bytes(compact_real(v.real));
        else real(v.real, 8);
        break;
      case K::index:
        // In a plain file a reference is an int32 of the absolute index, whatever form was asked
        // for. The plain form keeps that int32 even in a compact file.
        if (compact() && v.index_form != IndexForm::plain)
          bytes(compact_index(v.number, v.index_form, current, n_objects, v.form));
        else if (v.index_form == IndexForm::null)
          i32(-1);
        else if (v.index_form == IndexForm::tombstone)
          i32(-2);
        else
          i32(v.number);
        break;
      case K::by_reference:
        byte(v.number);
        if (v.number == 1) {
          // The count can be overridden apart from the elements, which are still all written.
          count(v.count ? *v.count : static_cast<int64_t>(v.nested.size()));
          // Older formats keep four more bytes after the count, also in compact files; nothing
          // reads them, and they are written as zeros.
          if (file_.format <= 5) bytes(v.pad ? *v.pad : std::string(4, '\0'));
          for (const Value& e : v.nested) value(e, current, n_objects);
        } else if (v.number == 3 || v.number == 4) {
          // The count includes the closing zero byte. "part" has count 5, so a compact file holds
          // the code 03, then 06, then the five characters.
          count(v.count ? *v.count : static_cast<int64_t>(v.text.size()) + 1);
          text(v.text + std::string(1, '\0'));
        }
        break;
      case K::subobject:
        short_count(v.number);
        // The null index is 00 in a compact file and FF FF in a plain one. Any nested values are
        // then skipped, as a reader expects no record.
        if (v.number != -1)
          for (const Value& e : v.nested) value(e, current, n_objects);
        break;
      case K::date:
        // Seven bytes in all: two for the year and one for each of the other five fields. Compact
        // files use the same layout.
        i16(v.date_fields[0]);
        for (int i = 1; i < 6; ++i) byte(v.date_fields[i]);
        break;
      case K::function:
        // Unlike strings, the length does not count a closing zero, and none is written.
        short_count(v.count ? *v.count : static_cast<int64_t>(v.text.size()));
        text(v.text);
        break;
      case K::filed: {
        Items items(*this);
        if (v.filing) v.filing(items);
        // A value of type 17 is followed by two more bytes in formats 2 to 4, zeros unless the
        // caller supplies others. They come after whatever the filing function wrote.
        if (v.number == 17 && file_.format >= 2 && file_.format <= 4)
          bytes(v.pad ? *v.pad : std::string(2, '\0'));
        break;
      }
    }
  }

  // The typed items of a filing-type value, in the file's encoding.
  class Items : public ItemWriter {
   public:
    // Passes the filing function's items on to the writer, so the function need not know whether
    // the file is compact.
    explicit Items(Writer& w) : w_(w) {}
    void item(int type, int64_t v) override {
      if (type == 2)
        w_.short_count(v);
      else if (type == 3)
        w_.count(v);
      else
        refuse("typed item of type " + std::to_string(type));
    }
    void raw(const std::string& bytes) override { w_.bytes(bytes); }

   private:
    Writer& w_;
  };

 private:
  const File& file_;
  std::string& out_;
};

}  // namespace

// The file description is left unchanged, so it can be finished again after an edit. If something
// is refused, *layout_out is not touched, because it is set only at the end; it may be null.
std::string File::finish(Layout* layout_out) const {
  Layout layout;
  std::string out;
  Writer w(*this, out);

  const int64_t n = objects();
  layout.n = n;
  // Must come before the next line, where a negative total would turn into a huge vector size.
  if (n < 0 || n > std::numeric_limits<int32_t>::max()) refuse("instance counts do not give an N");
  // Maps each object to the position of its record, with -1 for none. Records may be given in any
  // order, so the offset table needs this to find them.
  std::vector<int64_t> record_of(static_cast<size_t>(n), -1);
  for (size_t r = 0; r < records.size(); ++r) {
    const int64_t object = records[r].object;
    if (object < 0 || object >= n) refuse("record of object " + std::to_string(object) + " outside 0..N-1");
    if (record_of[static_cast<size_t>(object)] >= 0)
      refuse("two records of object " + std::to_string(object));
    record_of[static_cast<size_t>(object)] = static_cast<int64_t>(r);
  }
  // An object may lack a record only if the caller gives its offset. The step that fills in the
  // offsets relies on this.
  for (int64_t i = 0; i < n; ++i)
    if (record_of[static_cast<size_t>(i)] < 0 && offsets.count(static_cast<int32_t>(i)) == 0)
      refuse("no record of object " + std::to_string(i));

  // Header: magic bytes and representation codes are single bytes, read before any conversion.
  w.bytes("OM");
  w.byte(container_version);
  w.byte(static_cast<uint8_t>(order));
  w.byte(static_cast<uint8_t>(real));  // single and double precision alike
  w.byte(static_cast<uint8_t>(real));
  w.byte(static_cast<uint8_t>(charset));
  // Layout stores where a field starts, not its value, so a caller can aim a patch at it.
  layout.format = w.at();
  w.i32(format);
  layout.flags = w.at();
  w.i32(flags);
  w.i32(header_reserved);
  layout.machine_length = w.at();
  w.i32(machine_length ? *machine_length : static_cast<int64_t>(machine.size()));
  w.text(machine);
  layout.saved_length = w.at();
  w.i32(saved_length ? *saved_length : static_cast<int64_t>(saved.size()));
  w.text(saved);
  layout.n_objects = w.at();
  // A stated number here changes the header field only; the offset table and the checks still use
  // the number from the instance counts.
  w.i32(n_objects ? *n_objects : n);
  layout.returned_object = w.at();
  w.i32(returned_object);
  layout.root_label = w.at();
  w.i32(root_label);
  layout.n_classes = w.at();
  w.i32(n_classes ? *n_classes : static_cast<int64_t>(classes.size()));

  // Body header; the offset of the file reference table is filled in once the records are laid.
  layout.n_external = w.at();
  w.i32(n_external ? *n_external : static_cast<int64_t>(externals.size()));
  layout.n_files = w.at();
  w.i32(n_files ? *n_files : static_cast<int64_t>(files.size()));
  layout.files_offset = w.at();
  // Holds the place with four bytes, so filling in the real offset later moves nothing.
  w.i32(0);
  w.i32(body_reserved);

  // Class parents (format 7) and class table.
  layout.parents = w.at();
  // The parents stand together in one run before the class entries, in the same order as the
  // classes.
  if (format == 7)
    for (const ClassEntry& c : classes) w.i16(c.parent);
  for (const ClassEntry& c : classes) {
    layout.class_entries.push_back(w.at());
    w.byte(c.kind);
    w.name(c.schema, c.schema_length);
    w.i32(c.version);
    w.name(c.name, c.name_length);
    if (c.kind == 6) w.i32(c.sub_file_id);
  }

  // Optional-attribute table. Its marker is characters of the writer's set like any other text.
  layout.opt_att = w.at();
  // The flag alone decides whether the table is present. Entries in opt_atts are not written
  // without it, and with it an empty list still gets the marker and a count.
  if (flags & kOptAttTable) {
    w.text("opt_att");
    w.i32(n_opt_atts ? *n_opt_atts : static_cast<int64_t>(opt_atts.size()));
    for (const OptAttEntry& a : opt_atts) {
      layout.opt_att_entries.push_back(w.at());
      // Any kind but 7 gets the fields of kind 3, so an entry with another kind byte keeps the
      // table's usual shape.
      w.named(a, a.kind == 7 ? 7 : 3);
    }
  }

  // Instance counts, object offsets and sub-file ids; the offsets are filled in after the records.
  layout.counts = w.at();
  for (const ClassEntry& c : classes) w.i32(c.count);
  layout.offsets = w.at();
  // Reserves one int32 per object; it must be exactly this size, since the fill-in step writes at
  // 4 * i from its start.
  out.append(static_cast<size_t>(n) * 4, '\0');
  layout.sub_file_ids = w.at();
  w.i32(n_sub_file_ids ? *n_sub_file_ids : static_cast<int64_t>(sub_file_ids.size()));
  for (int32_t id : sub_file_ids) w.i32(id);

  // Object records, in the order they were given.
  for (const Record& r : records) {
    // Exactly one position is stored per record, so layout.records has the same indices as
    // records, and record_of can be used on it.
    layout.records.push_back(w.at());
    for (const Value& v : r.values) w.value(v, r.object, n);
    if (r.sub_file_id) {
      // Other formats have no place for an id at the end of a record, so it is refused rather than
      // written where a reader would take it for the next record.
      if (format != 3)
        refuse("a sub-file id in a record of a format-" + std::to_string(format) + " file");
      w.i32(*r.sub_file_id);
    }
  }

  // File reference table, then external reference table.
  layout.files = w.at();
  for (const FileRef& f : files) {
    layout.file_entries.push_back(w.at());
    const std::string field = f.field();
    w.i32(f.field_length ? *f.field_length : static_cast<int64_t>(field.size()));
    w.text(field);
    // The test uses the text before conversion, so it works the same for EBCDIC files.
    const char first = field.empty() ? '\0' : field[0];
    if (first >= '0' && first <= '9') {
      w.i32(f.handle_length ? *f.handle_length : static_cast<int64_t>(f.handle.size()));
      w.text(f.handle);
    }
    if (first == '2') {
      w.i32(f.history_count ? *f.history_count : static_cast<int64_t>(f.history.size()));
      // The pairs have a fixed width, int32 each, even in a compact file.
      for (const auto& [time, cookie] : f.history) {
        w.i32(time);
        w.i32(cookie);
      }
    }
  }
  layout.externals = w.at();
  for (const ExternalRef& x : externals) {
    layout.external_entries.push_back(w.at());
    if (x.kind == 5) {
      w.byte(x.kind);
      // These three shrink in a compact file, whereas the names, versions and ids of the other
      // kinds keep their fixed widths.
      w.count(x.file_index);
      w.count(x.object_sub_file_id);
      w.count(x.object_version);
    } else {
      w.named(x, x.kind);
    }
  }
  layout.end = w.at();

  // The offsets, now that everything has its place.
  auto put32 = [&](size_t at, int64_t v) { out.replace(at, 4, number(v, 4)); };
  put32(layout.files_offset, files_offset ? *files_offset : static_cast<int64_t>(layout.files));
  for (int64_t i = 0; i < n; ++i) {
    const auto over = offsets.find(static_cast<int32_t>(i));
    const int64_t r = record_of[static_cast<size_t>(i)];
    // The record position is looked up only when there is no override. With an override r may be
    // -1, and it must not be used as an index then.
    put32(layout.offsets + 4 * static_cast<size_t>(i),
          over != offsets.end() ? over->second : static_cast<int64_t>(layout.records[static_cast<size_t>(r)]));
  }

  // Applied last so that a patch can change anything, including the offsets just filled in. One
  // that reaches past the end makes the output longer, with zeros in any gap; layout.end still
  // gives the length before patching.
  for (const auto& [at, bytes] : patches) {
    if (out.size() < at + bytes.size()) out.resize(at + bytes.size(), '\0');
    out.replace(at, bytes.size(), bytes);
  }
  if (layout_out) *layout_out = std::move(layout);
  return out;
}

}  // namespace testkit::omfile
