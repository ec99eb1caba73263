/* Conversion of stored integers, characters and reals between machine representations.

   Every real is taken apart byte by byte into a sign, an unbiased binary exponent and a
   mantissa whose top bit is the leading 1, and put together again for the target; file bytes
   are never reinterpreted as a float or double of this machine. */

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "the local machine row says IEEE reals");
static_assert(std::endian::native == std::endian::little, "the local machine row is little-endian");

// Readers of the log look notes up by module, not by where the sources happen to be built.
#define MACH__here "kelp/mach/mach_convert", __LINE__

namespace {

// Indexed by the ASCII byte.
constexpr unsigned char ascii_to_ebcdic[256] = {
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

struct byte_table {
  unsigned char to[256];
};

// The way back is derived, so the two tables cannot drift apart.
constexpr byte_table invert(const unsigned char (&forward)[256]) {
  byte_table back{};
  bool seen[256] = {};
  for (int i = 0; i < 256; ++i) {
    if (seen[forward[i]]) throw "the ASCII to EBCDIC table is not a permutation";
    seen[forward[i]] = true;
    back.to[forward[i]] = static_cast<unsigned char>(i);
  }
  return back;
}

constexpr byte_table ebcdic_to_ascii = invert(ascii_to_ebcdic);

constexpr int float_bytes = 4;
constexpr int double_bytes = 8;

constexpr uint64_t leading_one = uint64_t{1} << 63;

// A real taken apart: the value is (-1)^negative * 1.fraction * 2^exponent, where mantissa holds
// the leading 1 in its top bit and the fraction below it.
struct unpacked {
  bool negative;
  int exponent;
  uint64_t mantissa;
};

void reverse(unsigned char* p, int size) {
  for (int i = 0, j = size - 1; i < j; ++i, --j) {
    unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

// Byte orders other than the two known ones are read as big-endian, which is what reversing
// "whenever the order differs from the little-endian local one" amounts to.
uint64_t load(const unsigned char* p, int size, int byte_order) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) {
    int k = byte_order == MACH_little_endian ? size - 1 - i : i;
    v = v << 8 | p[k];
  }
  return v;
}

void store(unsigned char* p, int size, int byte_order, uint64_t v) {
  for (int i = 0; i < size; ++i) {
    int k = byte_order == MACH_little_endian ? i : size - 1 - i;
    p[k] = static_cast<unsigned char>(v >> (8 * i));
  }
}

// A VAX real is a run of little-endian 16-bit words, the one with sign and exponent first.
uint64_t load_vax(const unsigned char* p, int size) {
  uint64_t v = 0;
  for (int i = 0; i < size; i += 2) v = v << 16 | uint64_t{p[i + 1]} << 8 | p[i];
  return v;
}

void store_vax(unsigned char* p, int size, uint64_t v) {
  for (int i = size - 2; i >= 0; i -= 2) {
    p[i] = static_cast<unsigned char>(v);
    p[i + 1] = static_cast<unsigned char>(v >> 8);
    v >>= 16;
  }
}

void overflow_note(int exponent) {
  ERROR_note(MACH__here, "Floating point conversion overflow - exponent %d\n", exponent);
}

// Each decoder answers false when the value is zero or cannot be converted; the caller then
// writes zero.

bool decode_ieee(const unsigned char* p, int size, int byte_order, unpacked* out) {
  const uint64_t v = load(p, size, byte_order);
  const int fraction_bits = size == float_bytes ? 23 : 52;
  const int field_mask = size == float_bytes ? 0xFF : 0x7FF;
  const int bias = size == float_bytes ? 127 : 1023;
  const int field = static_cast<int>(v >> fraction_bits) & field_mask;
  // Zeros and denormals become +0, silently.
  if (field == 0) return false;
  if (field == field_mask) {
    ERROR_note(MACH__here, "IEEE Infinity and NaN not supported");
    return false;
  }
  const uint64_t fraction = v & ((uint64_t{1} << fraction_bits) - 1);
  out->negative = (v >> (8 * size - 1)) != 0;
  out->exponent = field - bias;
  out->mantissa = leading_one | fraction << (63 - fraction_bits);
  return true;
}

bool decode_vax(const unsigned char* p, int size, unpacked* out) {
  const uint64_t v = load_vax(p, size);
  const int fraction_bits = size == float_bytes ? 23 : 55;
  const int field = static_cast<int>(v >> fraction_bits) & 0xFF;
  const bool negative = (v >> (8 * size - 1)) != 0;
  if (field == 0) {
    if (negative && size == double_bytes) {
      ERROR_note(MACH__here, "Invalid VAX D number - reserved operand");
    }
    return false;
  }
  const uint64_t fraction = v & ((uint64_t{1} << fraction_bits) - 1);
  out->negative = negative;
  out->exponent = field - 129;
  out->mantissa = leading_one | fraction << (63 - fraction_bits);
  return true;
}

// IBM hexadecimal: sign, excess-64 exponent of 16, then a 24- or 56-bit fraction, big-endian
// whatever the row says. An unnormalised fraction still has a value and is decoded as such.
bool decode_ibm(const unsigned char* p, int size, unpacked* out) {
  const int field = p[0] & 0x7F;
  const uint64_t fraction = load(p + 1, size - 1, MACH_big_endian);
  if ((field == 0 && p[1] == 0) || fraction == 0) return false;
  const int fraction_bits = 8 * (size - 1);
  const int top = 63 - std::countl_zero(fraction);
  out->negative = (p[0] & 0x80) != 0;
  out->exponent = top - fraction_bits + 4 * (field - 64);
  out->mantissa = fraction << (63 - top);
  return true;
}

bool encode_ieee(const unpacked& u, int size, int byte_order, unsigned char* p) {
  const int fraction_bits = size == float_bytes ? 23 : 52;
  const int bias = size == float_bytes ? 127 : 1023;
  // The largest exponent is refused too, so any value near the top of the range is caught.
  if (u.exponent < 1 - bias || u.exponent > bias - 1) {
    overflow_note(u.exponent);
    return false;
  }
  // Dropping the low bits truncates; nothing is rounded.
  const uint64_t fraction = (u.mantissa << 1) >> (64 - fraction_bits);
  const uint64_t v = uint64_t{u.negative} << (8 * size - 1) |
                     static_cast<uint64_t>(u.exponent + bias) << fraction_bits | fraction;
  store(p, size, byte_order, v);
  return true;
}

bool encode_vax(const unpacked& u, int size, unsigned char* p) {
  const int fraction_bits = size == float_bytes ? 23 : 55;
  const int field = u.exponent + 129;
  if (field > 255 || (field < 1 && size == float_bytes)) {
    overflow_note(field);
    return false;
  }
  // A VAX D too small to hold is zero, without a note.
  if (field < 1) return false;
  const uint64_t fraction = (u.mantissa << 1) >> (64 - fraction_bits);
  const uint64_t v = uint64_t{u.negative} << (8 * size - 1) |
                     static_cast<uint64_t>(field) << fraction_bits | fraction;
  store_vax(p, size, v);
  return true;
}

// The normalised form: the exponent of 16 is the smallest that leaves a fraction below 1, so
// the fraction's first hexadecimal digit is never 0. Deliberately not the exponent taken from
// the binary one by a rounded division by four, which can leave that digit 0: the same value
// in other bytes.
bool encode_ibm(const unpacked& u, int size, unsigned char* p) {
  const int binary = u.exponent + 1;  // the value is 0.1mantissa * 2^binary
  const int hex = binary >= 0 ? (binary + 3) / 4 : -(-binary / 4);
  const int field = hex + 64;
  if (field < 1 || field > 127) {
    overflow_note(field);
    return false;
  }
  const int shift = 4 * hex - binary;  // 0 to 3
  const int fraction_bits = 8 * (size - 1);
  const uint64_t fraction = u.mantissa >> (64 - fraction_bits + shift);
  p[0] = static_cast<unsigned char>((u.negative ? 0x80 : 0) | field);
  store(p + 1, size - 1, MACH_big_endian, fraction);
  return true;
}

void convert_real(unsigned char* p, int size, int source_rep, int target_rep,
                  const MACH_representation_s& source, const MACH_representation_s& target) {
  if (source_rep == target_rep) {
    // Infinities and NaNs pass here untouched, as does any representation we cannot read.
    if (source.byte_order != target.byte_order) reverse(p, size);
    return;
  }
  unpacked u{};
  bool have = false;
  switch (source_rep) {
    case MACH_real_ieee:
      have = decode_ieee(p, size, source.byte_order, &u);
      break;
    case MACH_real_vax:
      have = decode_vax(p, size, &u);
      break;
    case MACH_real_ibm:
      have = decode_ibm(p, size, &u);
      break;
    default:
      if (size == float_bytes) {
        ERROR_note(MACH__here, "Unknown float representation %d", source_rep);
      } else {
        ERROR_note(MACH__here, "Unknown double representation %d", source_rep);
      }
      break;
  }
  std::memset(p, 0, static_cast<size_t>(size));
  if (!have) return;
  bool done = false;
  switch (target_rep) {
    case MACH_real_ieee:
      done = encode_ieee(u, size, target.byte_order, p);
      break;
    case MACH_real_vax:
      done = encode_vax(u, size, p);
      break;
    case MACH_real_ibm:
      done = encode_ibm(u, size, p);
      break;
    default:
      if (size == float_bytes) {
        ERROR_note(MACH__here, "Unknown output float representation %d", target_rep);
      } else {
        ERROR_note(MACH__here, "Unknown output double representation %d", target_rep);
      }
      break;
  }
  if (!done) std::memset(p, 0, static_cast<size_t>(size));
}

void convert_reals(int n, unsigned char* p, int size) {
  if (n <= 0 || p == nullptr) return;
  MACH_representation_s source, target;
  MACH_get_conversion(&source, &target);
  const bool is_float = size == float_bytes;
  const int source_rep = is_float ? source.float_representation : source.double_representation;
  const int target_rep = is_float ? target.float_representation : target.double_representation;
  if (source_rep == target_rep && source.byte_order == target.byte_order) return;
  for (int i = 0; i < n; ++i, p += size)
    convert_real(p, size, source_rep, target_rep, source, target);
}

void convert_integers(int n, unsigned char* p, int size) {
  if (n <= 0 || p == nullptr) return;
  MACH_representation_s source, target;
  MACH_get_conversion(&source, &target);
  if (source.byte_order == target.byte_order) return;
  for (int i = 0; i < n; ++i, p += size) reverse(p, size);
}

// NULL when the character sets agree.
const unsigned char* character_table() {
  MACH_representation_s source, target;
  MACH_get_conversion(&source, &target);
  if (source.character_set == target.character_set) return nullptr;
  return target.character_set == MACH_chars_ebcdic ? ascii_to_ebcdic : ebcdic_to_ascii.to;
}

}  // namespace

/* ---- Integers ---- */

void MACH_convert_short(unsigned char* p) { convert_integers(1, p, 2); }
void MACH_convert_int(unsigned char* p) { convert_integers(1, p, 4); }
void MACH_convert_int64(unsigned char* p) { convert_integers(1, p, 8); }
void MACH_convert_shorts(int n, unsigned char* p) { convert_integers(n, p, 2); }
void MACH_convert_ints(int n, unsigned char* p) { convert_integers(n, p, 4); }
void MACH_convert_int64s(int n, unsigned char* p) { convert_integers(n, p, 8); }

/* ---- Characters ---- */

void MACH_convert_char(unsigned char* p) { MACH_convert_chars(1, p); }

void MACH_convert_chars(int n, unsigned char* p) {
  if (n <= 0 || p == nullptr) return;
  const unsigned char* table = character_table();
  if (table == nullptr) return;
  for (int i = 0; i < n; ++i) p[i] = table[p[i]];
}

void MACH_convert_string(unsigned char* p) {
  if (p == nullptr) return;
  const unsigned char* table = character_table();
  if (table == nullptr) return;
  // Both tables keep NUL at 0, so the end found before converting is the end after it.
  for (; *p != 0; ++p) *p = table[*p];
}

/* ---- Reals ---- */

void MACH_convert_float(unsigned char* p) {
  if (p == nullptr) return;
  MACH_representation_s source, target;
  MACH_get_conversion(&source, &target);
  convert_real(p, float_bytes, source.float_representation, target.float_representation, source,
               target);
}

void MACH_convert_double(unsigned char* p) {
  if (p == nullptr) return;
  MACH_representation_s source, target;
  MACH_get_conversion(&source, &target);
  convert_real(p, double_bytes, source.double_representation, target.double_representation, source,
               target);
}

void MACH_convert_floats(int n, unsigned char* p) { convert_reals(n, p, float_bytes); }
void MACH_convert_doubles(int n, unsigned char* p) { convert_reals(n, p, double_bytes); }

/* ---- Classification ---- */

MACH_real_classification_t MACH__classify_bits(unsigned long long bits, int size,
                                               int representation) {
  if (size != float_bytes && size != double_bytes) return MACH_real_unclassifiable;
  switch (representation) {
    case MACH_real_ieee: {
      const int fraction_bits = size == float_bytes ? 23 : 52;
      const unsigned field_mask = size == float_bytes ? 0xFF : 0x7FF;
      const unsigned field = static_cast<unsigned>(bits >> fraction_bits) & field_mask;
      const bool fraction = (bits & ((1ull << fraction_bits) - 1)) != 0;
      const bool negative = ((bits >> (8 * size - 1)) & 1) != 0;
      if (field == 0) return fraction ? MACH_real_denormal : MACH_real_normal;
      if (field != field_mask) return MACH_real_normal;
      if (fraction) return MACH_real_nan;
      return negative ? MACH_real_negative_infinity : MACH_real_positive_infinity;
    }
    case MACH_real_vax: {
      if (size == float_bytes) return MACH_real_unclassifiable;
      // Sign and exponent sit in the first 16-bit word, the low half in local order.
      const unsigned word = static_cast<unsigned>(bits & 0xFFFF);
      const bool reserved = ((word >> 7) & 0xFF) == 0 && (word & 0x8000) != 0;
      return reserved ? MACH_real_nan : MACH_real_normal;
    }
    default:
      return MACH_real_unclassifiable;
  }
}

MACH_real_classification_t MACH_classify_double(const double* p) {
  if (p == nullptr) return MACH_real_unclassifiable;
  return MACH__classify_bits(std::bit_cast<uint64_t>(*p), double_bytes,
                             MACH_ask_local_representation()->double_representation);
}

MACH_real_classification_t MACH_classify_float(const float* p) {
  if (p == nullptr) return MACH_real_unclassifiable;
  return MACH__classify_bits(std::bit_cast<uint32_t>(*p), float_bytes,
                             MACH_ask_local_representation()->float_representation);
}

bool MACH_is_valid_double(const double* p) {
  const MACH_real_classification_t c = MACH_classify_double(p);
  if (c == MACH_real_denormal && MACH__checking_level >= 1) {
    ERROR_lprintf("MACH_is_valid_double: denormalized value %g\n", *p);
  }
  return c == MACH_real_normal || c == MACH_real_denormal;
}
