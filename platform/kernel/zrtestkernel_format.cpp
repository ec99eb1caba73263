/*
 * Converts part content (a schema key, attribute definitions, and bodies with faces and their
 * attributes) between the structures in memory and three written forms: binary, text, and a looser
 * description language. encode picks a writer, decode picks a reader by the byte behind "KD", and
 * dump reuses the lines of the text form. An attribute refers to its definition by index into the
 * content's definition list, so definitions are written and read ahead of the bodies. Both readers
 * finish in check_content, which holds the rules common to all forms. decode expects data without
 * the text header, so strip_header has to find the offset behind it first. No state is kept
 * between calls.
 */
#include "platform/kernel/zrtestkernel_format.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zriop/zriop_qb.h"

namespace zrtk {

namespace {

constexpr int kFaceClass = QB_CLASS_face;
constexpr int kBodyClass = QB_CLASS_body;

// text_header writes this as the first line and strip_header compares it byte for byte. If the two
// ever differ, a header is taken for the data itself and decode fails on it.
const char kPreamble1[] =
    "**ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz**************************";
const char kPreamble2[] =
    "**KORVADINE !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~0123456789**************************";
const char kEndLine[] =
    "**END_OF_HEADER*****************************************************************";
// Only this beginning of the end line is compared, so the number of stars behind it does not
// matter when reading.
const char kEndMark[] = "**END_OF_HEADER";

bool valid_field_type(int type) {
  return type == QB_FIELD_TYPE_integer || type == QB_FIELD_TYPE_real ||
         type == QB_FIELD_TYPE_string;
}

bool owns(const Definition& def, int cls) {
  for (int owner : def.owners)
    if (owner == cls) return true;
  return false;
}

/* What every form must hold beyond its syntax. */
bool check_content(const Content& content, std::string& why) {
  // The key names a schema file and stands on a line of its own in the text form.
  if (!valid_definition_name(content.schema)) {
    why = "bad schema key";
    return false;
  }
  // Definitions are checked before attributes, because the attribute checks below index into them
  // and rely on their field lists.
  for (const Definition& def : content.defs) {
    if (!valid_definition_name(def.name)) {
      why = "bad definition name \"" + def.name + "\"";
      return false;
    }
    if (def.owners.empty()) {
      why = "definition " + def.name + " has no owner class";
      return false;
    }
    for (int type : def.fields)
      if (!valid_field_type(type)) {
        why = "definition " + def.name + " has field type " + std::to_string(type);
        return false;
      }
  }
  // The text form names a definition instead of numbering it, so two of one name would leave an
  // attribute line ambiguous.
  for (size_t i = 0; i < content.defs.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (content.defs[i].name == content.defs[j].name) {
        why = "definition " + content.defs[i].name + " twice";
        return false;
      }
  auto check_attributes = [&](const std::vector<Attribute>& attributes, int cls) {
    for (const Attribute& a : attributes) {
      // This has to come before the definition is looked up: the index may come straight from the
      // data.
      if (a.def >= content.defs.size()) {
        why = "attribute of definition " + std::to_string(a.def) + ", which does not exist";
        return false;
      }
      const Definition& def = content.defs[a.def];
      if (!owns(def, cls)) {
        why = "attribute " + def.name + " on a class it does not allow";
        return false;
      }
      // The binary form stores neither the number of an attribute's fields nor their types. A
      // mismatch with the definition would shift everything written after it.
      if (a.fields.size() != def.fields.size()) {
        why = "attribute " + def.name + " with another number of fields";
        return false;
      }
      for (size_t f = 0; f < a.fields.size(); ++f) {
        if (a.fields[f].type != def.fields[f]) {
          why = "attribute " + def.name + " with a field of another type";
          return false;
        }
        // A null can get in through a counted binary string or the escape \x00 of the text form.
        // Number fields pass, as their text stays empty.
        if (a.fields[f].text.find('\0') != std::string::npos) {
          why = "attribute " + def.name + " with a null character in a text";
          return false;
        }
      }
    }
    return true;
  };
  for (const Body& body : content.bodies) {
    if (!check_attributes(body.attributes, kBodyClass)) return false;
    for (const Face& face : body.faces)
      if (!check_attributes(face.attributes, kFaceClass)) return false;
  }
  return true;
}

// ---- binary form

void put_u32(std::string& out, uint32_t v) {
  // The highest byte goes first, whatever the byte order of the machine: 258 becomes 00 00 01 02.
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

// Negative values travel as two's complement, so -1 becomes FF FF FF FF, and Reader::i32 turns it
// back.
void put_i32(std::string& out, int v) { put_u32(out, static_cast<uint32_t>(v)); }

void put_f64(std::string& out, double v) {
  uint64_t bits;
  // The bits are copied, not converted, so the value comes back exactly, negative zero included. A
  // pointer cast in place of memcpy would break the aliasing rules.
  std::memcpy(&bits, &v, sizeof bits);
  put_u32(out, static_cast<uint32_t>(bits >> 32));
  put_u32(out, static_cast<uint32_t>(bits));
}

void put_string(std::string& out, const std::string& s) {
  // The length counts bytes and no terminator follows: "ab" becomes 00 00 00 02 61 62.
  put_u32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Each attribute is a definition index and then its bare field values; the reader learns their
// types from the definition. One attribute with a single integer takes 16 bytes in all: attribute
// count, definition index, value count and value, four bytes each.
void put_attributes(std::string& out, const std::vector<Attribute>& attributes) {
  put_u32(out, static_cast<uint32_t>(attributes.size()));
  for (const Attribute& a : attributes) {
    put_u32(out, static_cast<uint32_t>(a.def));
    for (const Field& f : a.fields) {
      if (f.type == QB_FIELD_TYPE_integer) {
        put_u32(out, static_cast<uint32_t>(f.ints.size()));
        for (int v : f.ints) put_i32(out, v);
      } else if (f.type == QB_FIELD_TYPE_real) {
        put_u32(out, static_cast<uint32_t>(f.reals.size()));
        for (double v : f.reals) put_f64(out, v);
      } else {
        put_string(out, f.text);
      }
    }
  }
}

// Nothing is checked while writing. The order here must match decode_binary step by step, since
// the form has no tags to find the way back by.
std::string encode_binary(const Content& c) {
  std::string out = "KD";
  put_string(out, c.free_text);
  put_string(out, c.schema);
  put_u32(out, static_cast<uint32_t>(c.defs.size()));
  for (const Definition& d : c.defs) {
    put_string(out, d.name);
    put_i32(out, d.cls);
    put_u32(out, static_cast<uint32_t>(d.owners.size()));
    for (int o : d.owners) put_i32(out, o);
    put_u32(out, static_cast<uint32_t>(d.fields.size()));
    for (int t : d.fields) put_i32(out, t);
  }
  put_u32(out, static_cast<uint32_t>(c.bodies.size()));
  for (const Body& b : c.bodies) {
    put_i32(out, b.identifier);
    put_attributes(out, b.attributes);
    put_u32(out, static_cast<uint32_t>(b.faces.size()));
    for (const Face& f : b.faces) {
      put_i32(out, f.identifier);
      put_attributes(out, f.attributes);
    }
  }
  out += "END";
  return out;
}

/* Every count is held against the bytes still there before anything is sized by it. */
class Reader {
 public:
  Reader(const char* data, size_t size) : p_(reinterpret_cast<const unsigned char*>(data)), n_(size) {}

  bool u32(uint32_t& v) {
    // The test is on the bytes left, not on at_ + 4, so it cannot overflow. The subtraction cannot
    // wrap either, because at_ never passes n_.
    if (n_ - at_ < 4) return false;
    v = (uint32_t{p_[at_]} << 24) | (uint32_t{p_[at_ + 1]} << 16) | (uint32_t{p_[at_ + 2]} << 8) |
        uint32_t{p_[at_ + 3]};
    at_ += 4;
    return true;
  }
  bool i32(int& v) {
    uint32_t u;
    if (!u32(u)) return false;
    // Values above INT_MAX become negative again here, which undoes put_i32.
    v = static_cast<int>(u);
    return true;
  }
  bool f64(double& v) {
    uint32_t hi, lo;
    // All eight bytes are asked for up front, so a short rest does not lose its first half to a
    // failed read.
    if (n_ - at_ < 8 || !u32(hi) || !u32(lo)) return false;
    const uint64_t bits = (uint64_t{hi} << 32) | lo;
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  bool bytes(size_t count, std::string& out) {
    if (n_ - at_ < count) return false;
    out.assign(reinterpret_cast<const char*>(p_ + at_), count);
    at_ += count;
    return true;
  }
  bool string(std::string& out) {
    uint32_t len;
    return u32(len) && bytes(len, out);
  }
  /* A count of items of at least `unit` bytes each. */
  bool count(uint32_t& v, size_t unit) { return u32(v) && v <= (n_ - at_) / unit; }
  // The position moves only on a match, and the length is tested before memcmp so that it stays
  // inside the data.
  bool literal(const char* text) {
    const size_t len = std::strlen(text);
    if (n_ - at_ < len || std::memcmp(p_ + at_, text, len) != 0) return false;
    at_ += len;
    return true;
  }
  bool at_end() const { return at_ == n_; }

 private:
  const unsigned char* p_;
  size_t n_;
  // Never greater than n_: each read tests what is left before it advances. The subtractions above
  // depend on that.
  size_t at_ = 0;
};

bool read_attributes(Reader& r, const std::vector<Definition>& defs,
                     std::vector<Attribute>& attributes) {
  uint32_t n;
  // The smallest attribute is a definition index alone, for a definition without fields, hence a
  // unit of 4 bytes.
  if (!r.count(n, 4)) return false;
  attributes.resize(n);
  for (Attribute& a : attributes) {
    uint32_t def;
    // check_content tests the index too, but only after reading, and the field types are needed
    // right here.
    if (!r.u32(def) || def >= defs.size()) return false;
    a.def = def;
    // The definition's types steer the reading. decode_binary has refused unknown types by now, so
    // the last branch below meets strings only.
    for (int type : defs[def].fields) {
      Field f;
      f.type = type;
      uint32_t count;
      if (type == QB_FIELD_TYPE_integer) {
        if (!r.count(count, 4)) return false;
        f.ints.resize(count);
        for (int& v : f.ints)
          if (!r.i32(v)) return false;
      } else if (type == QB_FIELD_TYPE_real) {
        if (!r.count(count, 8)) return false;
        f.reals.resize(count);
        for (double& v : f.reals)
          if (!r.f64(v)) return false;
      } else if (!r.string(f.text)) {
        return false;
      }
      a.fields.push_back(std::move(f));
    }
  }
  return true;
}

bool decode_binary(const char* data, size_t size, Content& c, std::string& why) {
  Reader r(data, size);
  // This is the reason for the plain early returns below; more specific causes overwrite it. It is
  // still there after a success, so the text means something only when the result is false.
  why = "binary data cut short or with a count past its end";
  if (!r.literal("KD") || !r.string(c.free_text) || !r.string(c.schema)) return false;
  uint32_t n;
  // The smallest definition takes 16 bytes: name length, class, owner count and field count. With
  // 40 bytes left, a count of 3 is refused, as 40 / 16 gives 2.
  if (!r.count(n, 16)) return false;
  c.defs.resize(n);
  for (Definition& d : c.defs) {
    uint32_t k;
    if (!r.string(d.name) || !r.i32(d.cls) || !r.count(k, 4)) return false;
    d.owners.resize(k);
    for (int& o : d.owners)
      if (!r.i32(o)) return false;
    if (!r.count(k, 4)) return false;
    d.fields.resize(k);
    for (int& t : d.fields)
      if (!r.i32(t)) return false;
    // Attributes are read by their definitions' field types.
    for (int t : d.fields)
      if (!valid_field_type(t)) {
        why = "definition " + d.name + " has field type " + std::to_string(t);
        return false;
      }
  }
  // The smallest body takes 12 bytes: identifier, attribute count and face count.
  if (!r.count(n, 12)) return false;
  c.bodies.resize(n);
  for (Body& b : c.bodies) {
    // n can be reused for the face count because c.bodies already has its size. The smallest face
    // takes 8 bytes: identifier and attribute count.
    if (!r.i32(b.identifier) || !read_attributes(r, c.defs, b.attributes) || !r.count(n, 8))
      return false;
    b.faces.resize(n);
    for (Face& f : b.faces)
      if (!r.i32(f.identifier) || !read_attributes(r, c.defs, f.attributes)) return false;
  }
  if (!r.literal("END")) {
    why = "no END mark";
    return false;
  }
  if (!r.at_end()) {
    why = "bytes after the END mark";
    return false;
  }
  return check_content(c, why);
}

// ---- text form

char type_letter(int type) {
  // Everything that is neither integer nor real gets 's', so the type must have been validated
  // before.
  return type == QB_FIELD_TYPE_integer ? 'i' : type == QB_FIELD_TYPE_real ? 'r' : 's';
}

std::string real_text(double v) {
  char buf[40];
  // 17 significant digits are enough for a double to read back as the same value; 0.1 comes out as
  // 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up compare as large and get escaped.
  // As line ends are escaped too, a text never spreads over two lines: a, quote, newline becomes
  // "a\"\x0a".
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch > 0x7e) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + '"';
}

// Writes lines such as attrib body_id i=7. A list without values leaves nothing behind the sign,
// as in i=, which parse_fields reads back as an empty list.
void attribute_lines(std::string& out, const Content& c, const std::vector<Attribute>& attributes) {
  for (const Attribute& a : attributes) {
    out += "attrib " + c.defs[a.def].name;
    for (const Field& f : a.fields) {
      out += ' ';
      out += type_letter(f.type);
      out += '=';
      if (f.type == QB_FIELD_TYPE_integer) {
        for (size_t i = 0; i < f.ints.size(); ++i)
          out += (i ? "," : "") + std::to_string(f.ints[i]);
      } else if (f.type == QB_FIELD_TYPE_real) {
        for (size_t i = 0; i < f.reals.size(); ++i) out += (i ? "," : "") + real_text(f.reals[i]);
      } else {
        out += quoted(f.text);
      }
    }
    out += '\n';
  }
}

// Nesting is expressed by order alone: an attribute line belongs to the nearest body or face line
// above it. A body's own attributes must therefore come before its faces, and the define lines
// before both.
std::string content_lines(const Content& c) {
  std::string out = "schema " + c.schema + "\n";
  for (const Definition& d : c.defs) {
    out += "define " + d.name + " " + std::to_string(d.cls) + " ";
    for (size_t i = 0; i < d.owners.size(); ++i) out += (i ? "," : "") + std::to_string(d.owners[i]);
    for (int t : d.fields) {
      out += ' ';
      out += type_letter(t);
    }
    out += '\n';
  }
  for (const Body& b : c.bodies) {
    out += "body " + std::to_string(b.identifier) + "\n";
    attribute_lines(out, c, b.attributes);
    for (const Face& f : b.faces) {
      out += "face " + std::to_string(f.identifier) + "\n";
      attribute_lines(out, c, f.attributes);
    }
  }
  return out;
}

bool parse_int(const std::string& s, int& v) {
  // 11 characters is the length of -2147483648, the longest int without padding.
  if (s.empty() || s.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  const long l = std::strtol(s.c_str(), &end, 10);
  // strtol would skip leading white space, so the first character is tested separately. The range
  // test matters where long is wider than int, errno where it is not. A lone "-" converts nothing
  // and fails because end still points at it.
  if (errno != 0 || *end != '\0' || l < INT_MIN || l > INT_MAX || std::isspace(static_cast<unsigned char>(s[0])))
    return false;
  v = static_cast<int>(l);
  return true;
}

bool parse_real(const std::string& s, double& v) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  // There is no range test: 1e999 is taken as infinity. The word inf is accepted as well, which is
  // how real_text prints an infinite value.
  v = std::strtod(s.c_str(), &end);
  return *end == '\0';
}

// Empty parts are kept and there is always at least one part: "a,,b" gives a, an empty part and b,
// and an empty string gives one empty part. Callers have to drop or refuse these themselves.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

bool parse_type(const std::string& s, int& type) {
  if (s == "i") type = QB_FIELD_TYPE_integer;
  else if (s == "r") type = QB_FIELD_TYPE_real;
  else if (s == "s") type = QB_FIELD_TYPE_string;
  else return false;
  return true;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

/* The fields of an attribute line from `at` on. */
bool parse_fields(const std::string& line, size_t at, std::vector<Field>& fields) {
  // At the top of each round, at stands on the blank ahead of a field, or at the end of the line.
  while (at < line.size()) {
    // The shortest field is three characters, a blank, the letter and the sign, so the length test
    // keeps at + 2 inside the line.
    if (line[at] != ' ' || line.size() - at < 3 || line[at + 2] != '=') return false;
    Field f;
    if (!parse_type(std::string(1, line[at + 1]), f.type)) return false;
    at += 3;
    // A text may hold blanks, so its end is found by walking to the closing quote and not by
    // looking for the next blank.
    if (f.type == QB_FIELD_TYPE_string) {
      if (at >= line.size() || line[at] != '"') return false;
      ++at;
      while (true) {
        if (at >= line.size()) return false;
        const char ch = line[at++];
        if (ch == '"') break;
        if (ch != '\\') {
          f.text += ch;
          continue;
        }
        if (at >= line.size()) return false;
        const char esc = line[at++];
        if (esc == '"' || esc == '\\') {
          f.text += esc;
        } else if (esc == 'x' && line.size() - at >= 2 && hex_value(line[at]) >= 0 &&
                   hex_value(line[at + 1]) >= 0) {
          // Two hex digits make one byte: \x41 gives 4 * 16 + 1 = 65, the letter A.
          f.text += static_cast<char>(hex_value(line[at]) * 16 + hex_value(line[at + 1]));
          at += 2;
        } else {
          return false;
        }
      }
    } else {
      // find gives npos for the last field of the line, and min turns that into the line's length.
      const size_t end = std::min(line.find(' ', at), line.size());
      const std::string list = line.substr(at, end - at);
      at = end;
      // split would give one empty item for an empty list, and the number parsers refuse that.
      if (!list.empty()) {
        for (const std::string& item : split(list, ',')) {
          if (f.type == QB_FIELD_TYPE_integer) {
            int v;
            if (!parse_int(item, v)) return false;
            f.ints.push_back(v);
          } else {
            double v;
            if (!parse_real(item, v)) return false;
            f.reals.push_back(v);
          }
        }
      }
    }
    fields.push_back(std::move(f));
  }
  return true;
}

/* The lines of the text form or of a description. In a description the frame lines are absent,
   blank lines and leading blanks are allowed and the predefined definitions need no line. */
bool parse_lines(const std::string& text, bool description, Content& c, std::string& why) {
  std::vector<std::string> lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the last newline
  // Data with CR LF line ends is accepted by dropping the CR.
  for (std::string& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  size_t i = 0;
  // i is captured by reference, so the message has the line reached at that moment, counted from
  // 1. After the loop it is one past the last line.
  auto fail = [&](const std::string& what) {
    why = "line " + std::to_string(i + 1) + ": " + what;
    return false;
  };
  std::vector<Definition> known = description ? predefined(true) : std::vector<Definition>{};
  // A predefined definition is copied into c.defs at its first use, and its index is kept here so
  // that later attributes share that copy.
  std::vector<size_t> known_index(known.size(), SIZE_MAX);  // where a known one went in c.defs
  if (!description) {
    // The size is tested first, as the second line is read right after.
    if (lines.size() < 3 || lines[0] != "KD") return fail("no KD line");
    if (lines[1].compare(0, 5, "free ") != 0) return fail("no free line");
    c.free_text = lines[1].substr(5);
    i = 2;
  }
  bool have_schema = false;
  bool ended = false;
  // Points into c.bodies, whose elements move when a vector grows. Each push_back of a body or
  // face is followed at once by a new value here, so no stale pointer is used.
  std::vector<Attribute>* owner = nullptr;
  int owner_class = 0;
  for (; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (description) {
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      line.erase(0, first);
    }
    if (ended) return fail("text after the end line");
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    // The schema line can only be the first one. In a description it may be missing; the line at
    // hand then goes on to the tests below, and a schema line further down counts as unknown.
    if (!have_schema) {
      if (word == "schema" && !rest.empty() && rest.find(' ') == std::string::npos) {
        c.schema = rest;
        have_schema = true;
        continue;
      }
      if (!description) return fail("no schema line");
      have_schema = true;  // the default stands
    }
    if (word == "define") {
      // The parts are name, class, owner list and field types: "define A 9000 1,2 i r" has class
      // 9000, owners 1 and 2, an integer and a real field. A doubled blank makes an empty part,
      // which fails.
      const std::vector<std::string> t = split(rest, ' ');
      Definition d;
      if (t.size() < 3 || !valid_definition_name(t[0]) || !parse_int(t[1], d.cls))
        return fail("bad define line");
      d.name = t[0];
      for (const std::string& o : split(t[2], ',')) {
        int v;
        if (!parse_int(o, v)) return fail("bad owner class");
        d.owners.push_back(v);
      }
      for (size_t k = 3; k < t.size(); ++k) {
        int type;
        if (!parse_type(t[k], type)) return fail("bad field type");
        d.fields.push_back(type);
      }
      // This also catches a predefined definition that an earlier attribute has already copied
      // into c.defs. A description must therefore redefine it before the first use.
      for (const Definition& e : c.defs)
        if (e.name == d.name) return fail("definition " + d.name + " twice");
      for (size_t k = 0; k < known.size(); ++k)
        if (known[k].name == d.name) known[k].name.clear();  // the line replaces it
      c.defs.push_back(std::move(d));
    } else if (word == "body") {
      Body b;
      if (!parse_int(rest, b.identifier)) return fail("bad body identifier");
      c.bodies.push_back(std::move(b));
      owner = &c.bodies.back().attributes;
      owner_class = kBodyClass;
    } else if (word == "face") {
      Face f;
      if (c.bodies.empty()) return fail("face before any body");
      if (!parse_int(rest, f.identifier)) return fail("bad face identifier");
      c.bodies.back().faces.push_back(std::move(f));
      owner = &c.bodies.back().faces.back().attributes;
      owner_class = kFaceClass;
    } else if (word == "attrib") {
      if (owner == nullptr) return fail("attribute before any body");
      const size_t name_end = std::min(rest.find(' '), rest.size());
      const std::string name = rest.substr(0, name_end);
      Attribute a;
      // SIZE_MAX stands for not found yet. Definitions in c.defs are tried first, and the
      // predefined ones only when that fails.
      a.def = SIZE_MAX;
      for (size_t k = 0; k < c.defs.size(); ++k)
        if (c.defs[k].name == name) a.def = k;
      for (size_t k = 0; a.def == SIZE_MAX && k < known.size(); ++k) {
        if (known[k].name != name) continue;
        if (known_index[k] == SIZE_MAX) {
          known_index[k] = c.defs.size();
          c.defs.push_back(known[k]);
        }
        a.def = known_index[k];
      }
      if (a.def == SIZE_MAX) return fail("attribute of unknown definition " + name);
      // The offset is that of the first character behind the name. In "attrib body_id i=7" it is 6
      // + 1 + 7 = 14, the blank before the i; without fields it is the line's length.
      if (!parse_fields(line, blank + 1 + name_end, a.fields)) return fail("bad field");
      // The reference is taken only now, because the push_back above may move the definitions.
      const Definition& d = c.defs[a.def];
      if (description) {
        // Fields left out of a description are empty.
        for (size_t k = a.fields.size(); k < d.fields.size(); ++k) {
          Field f;
          f.type = d.fields[k];
          a.fields.push_back(std::move(f));
        }
      }
      // Too many fields fail in both forms, too few only in the text form, as a description has
      // just been filled up.
      if (a.fields.size() != d.fields.size()) return fail("attribute " + name + " needs " +
                                                          std::to_string(d.fields.size()) + " fields");
      for (size_t k = 0; k < d.fields.size(); ++k)
        if (a.fields[k].type != d.fields[k]) return fail("field of another type");
      if (!owns(d, owner_class)) return fail("attribute " + name + " on a class it does not allow");
      owner->push_back(std::move(a));
    } else if (word == "end" && rest.empty() && !description) {
      ended = true;
    } else {
      return fail("unknown line");
    }
  }
  if (!description && !ended) return fail("no end line");
  // The line tests do not cover everything: a malformed schema key, the default one included, and
  // a null from an escape are found only here.
  return check_content(c, why);
}

/* A description keeps only the definitions its attributes use, in order of first use, as the
   kernel transmits them. */
void used_definitions_only(Content& c) {
  // Maps old indices to new ones. With definitions A, B and C and attributes using C, A and C in
  // turn, C becomes 0, A becomes 1 and B is dropped. Indexing by a.def is in range because
  // check_content has already passed.
  std::vector<size_t> map(c.defs.size(), SIZE_MAX);
  std::vector<Definition> used;
  auto renumber = [&](std::vector<Attribute>& attributes) {
    for (Attribute& a : attributes) {
      if (map[a.def] == SIZE_MAX) {
        map[a.def] = used.size();
        used.push_back(c.defs[a.def]);
      }
      a.def = map[a.def];
    }
  };
  // The walk goes through attributes in the order they are written, which is what makes the
  // numbering one of first use.
  for (Body& b : c.bodies) {
    renumber(b.attributes);
    for (Face& f : b.faces) renumber(f.attributes);
  }
  c.defs = std::move(used);
}

}  // namespace

std::string schema_key(int major, int minor, int build) {
  char buf[48];
  // A major version below 10 is written with one digit, the other parts are padded: 9.1.5 gives
  // SCH_901005_1 and 13.2.0 gives SCH_1302000_1.
  std::snprintf(buf, sizeof buf, major < 10 ? "SCH_%d%02d%03d_1" : "SCH_%02d%02d%03d_1", major,
                minor, build);
  return buf;
}

// Without the first entry the others move up by one, so an index into this list depends on
// with_cmod. parse_lines goes by name instead.
std::vector<Definition> predefined(bool with_cmod) {
  std::vector<Definition> defs;
  if (with_cmod)
    defs.push_back({"ZR2/CMOD_FACR_ATTRIBUTE", 5806, {QB_CLASS_face},
                    {QB_FIELD_TYPE_integer, QB_FIELD_TYPE_integer}});
  defs.push_back({"body_id", 5807, {QB_CLASS_body}, {QB_FIELD_TYPE_integer}});
  defs.push_back({"VKL/RIDU_COLOUR", 5806, {QB_CLASS_face, QB_CLASS_body}, {QB_FIELD_TYPE_real}});
  return defs;
}

// Names stand unquoted in the lines and end at a blank, so blanks and control characters would
// break the parsing. Schema keys go through the same test.
bool valid_definition_name(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char ch : name)
    if (ch <= 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
  return true;
}

// Expects content that keeps the rules of check_content; the text writer uses each attribute's
// definition index without testing it.
std::string encode(const Content& content, bool text_form) {
  if (!text_form) return encode_binary(content);
  return "KD\nfree " + content.free_text + "\n" + content_lines(content) + "end\n";
}

bool decode(const char* data, size_t size, Content& content, std::string& why) {
  content = Content{};
  // Behind "KD" the binary form has the high byte of a length, which is never a line end.
  if (size >= 3 && data[0] == 'K' && data[1] == 'D' && (data[2] == '\n' || data[2] == '\r')) {
    // The number parsers work on terminated strings and would take a null inside an item for its
    // end, ignoring what follows.
    if (std::memchr(data, '\0', size) != nullptr) {
      why = "a null character in text data";
      return false;
    }
    return parse_lines(std::string(data, size), false, content, why);
  }
  return decode_binary(data, size, content, why);
}

// Has no KD, free or end line, so parse_description can read it back. The free text is not in it,
// and definitions without an attribute are dropped on that way.
std::string dump(const Content& content) { return content_lines(content); }

bool parse_description(const std::string& text, const std::string& default_schema,
                       Content& content, std::string& why) {
  content = Content{};
  // Set before parsing, so that a schema line in the description overrides it.
  content.schema = default_schema;
  if (!parse_lines(text, true, content, why)) return false;
  // Runs after the checks, so a faulty definition is reported even when no attribute uses it.
  used_definitions_only(content);
  return true;
}

std::string part2_items(const std::string& schema, bool text_form) {
  return "SCHEMA=" + schema + ";FORM=" + (text_form ? "text" : "binary") + ";";
}

std::string text_header(bool text_form, const std::string& pd2) {
  std::string out = std::string(kPreamble1) + "\n" + kPreamble2 + "\n**PART1;\n";
  out += std::string("FORMAT=") + (text_form ? "text" : "binary") + ";\n";
  out += "GUISE=transmit;\nKEY=zrtestkernel_build;\n**PART2;\n";
  // Each item gets a line of its own: "SCHEMA=X;FORM=text;" gives two. The empty part behind the
  // last semicolon is skipped.
  for (const std::string& item : split(pd2, ';'))
    if (!item.empty()) out += item + ";\n";
  return out + "**PART3;\n" + kEndLine + "\n";
}

// Data that does not begin with the preamble counts as having no header: the result is true with
// offset 0. It is false only when a header begins and its end line is not found.
bool strip_header(const char* data, size_t size, size_t& offset) {
  offset = 0;
  const size_t p1 = sizeof kPreamble1 - 1;
  if (size < p1 || std::memcmp(data, kPreamble1, p1) != 0) return true;
  size_t at = 0;
  while (at < size) {
    const void* nl = std::memchr(data + at, '\n', size - at);
    // One past the line end, or the end of the data when the last line has none. The search stops
    // at the end mark, so binary data behind the header is not scanned.
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : size;
    if (end - at >= sizeof kEndMark - 1 && std::memcmp(data + at, kEndMark, sizeof kEndMark - 1) == 0) {
      offset = end;
      return true;
    }
    at = end;
  }
  return false;
}

}  // namespace zrtk
