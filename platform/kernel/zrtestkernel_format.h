#ifndef PLATFORM_KERNEL_ZRTESTKERNEL_FORMAT_H
#define PLATFORM_KERNEL_ZRTESTKERNEL_FORMAT_H

/* The content of transmit data apart from any kernel session, and its two forms (FORMAT.md). */

#include <cstddef>
#include <string>
#include <vector>

namespace zrtk {

struct Definition {
  std::string name;
  int cls = 0;
  std::vector<int> owners;
  std::vector<int> fields;  // field types

  bool operator==(const Definition&) const = default;
};

struct Field {
  int type = 0;
  std::vector<int> ints;
  std::vector<double> reals;
  std::string text;
};

struct Attribute {
  size_t def = 0;  // index into Content::defs
  std::vector<Field> fields;
};

struct Face {
  int identifier = 0;
  std::vector<Attribute> attributes;
};

struct Body {
  int identifier = 0;
  std::vector<Attribute> attributes;
  std::vector<Face> faces;
};

struct Content {
  std::string free_text = "zrtestkernel";
  std::string schema;
  std::vector<Definition> defs;
  std::vector<Body> bodies;
};

/* The schema key of a version: "SCH_<digits>_1". */
std::string schema_key(int major, int minor, int build);

/* The definitions the kernel makes at its start, in order; `with_cmod` false leaves out the
   face-record one. */
std::vector<Definition> predefined(bool with_cmod);

bool valid_definition_name(const std::string& name);

/* Kernel data (from "KD" on) in either form. */
std::string encode(const Content& content, bool text_form);
bool decode(const char* data, size_t size, Content& content, std::string& why);

/* The canonical dump: the text form without its frame lines. */
std::string dump(const Content& content);

/* A description (FORMAT.md); `default_schema` stands when it names none. */
bool parse_description(const std::string& text, const std::string& default_schema,
                       Content& content, std::string& why);

/* The text header ahead of data that a host writes; pd2 is the kernel's part-2 text. */
std::string text_header(bool text_form, const std::string& pd2);

/* The kernel's part-2 items for content in a form. */
std::string part2_items(const std::string& schema, bool text_form);

/* The data behind a text header, or all of it when it has none; false when a header has no end
   line. */
bool strip_header(const char* data, size_t size, size_t& offset);

}  // namespace zrtk

#endif
