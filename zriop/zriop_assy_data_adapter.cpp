// The PLMXML document of a part, the contexts a host walks a product structure with, and the
// streams that follow the document's URIs.
#include "zriop/zriop_assy_data_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "kelp/cfi/cfi.h"
#include "kelp/clock/clock.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/sets/om_tag_set.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "zriop/zriop_assembly.h"
#include "zriop/zriop_om.h"
#include "zriop/zriop_part_schema.h"
#include "zriop/zriop_private.h"
#include "zrmath/zrmath.h"

namespace {

// Raised when the occurrence data loops, reaches an occurrence twice or leads to an object that
// was not read.
constexpr int kCorrupt = 580044;
// U+FFFD, the Unicode replacement character, in UTF-8; escaped() puts it where the text holds no
// valid character.
constexpr const char kReplacement[] = "\xEF\xBF\xBD";

// The directory of the top file while a document is written: component files are named
// relative to it.
char* g_directory = nullptr;

// May be called at any time and repeatedly, since the pointer is cleared with the free.
// write_product_def calls it before it fills the directory and again on its way out.
void clear_directory() {
  if (g_directory != nullptr) SM_free(g_directory);
  g_directory = nullptr;
}

// A storage-manager text that frees itself.
struct SmText {
  char* p = nullptr;
  SmText() = default;
  explicit SmText(char* text) : p(text) {}
  ~SmText() {
    if (p != nullptr) SM_free(p);
  }
  // A copy would free the same text twice.
  SmText(const SmText&) = delete;
  SmText& operator=(const SmText&) = delete;
};

// The attribute lets the compiler check every call's arguments against its format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  SmText text;
  // va_end has to run even when the formatting raises, so the exception is caught, the list ended
  // and the exception passed on.
  try {
    text.p = SM_vsprintf(fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  // The returned string is built before the destructor of text frees the buffer.
  return text.p;
}

// The attribute ids of the occurrence data.
struct Ids {
  int root_occurrence, child, transform, expanded_transform, parent, occurrence_instance,
      part_reference, referenced_part, reference_set_name;
};

// Looked up once per document and kept in the Writer, so that the walks do not search by name for
// every object.
Ids lookup_ids() {
  Ids i;
  i.root_occurrence = OM_lookup_attribute(ZRIOP_ATT_ROOT_OCCURRENCE);
  i.child = OM_lookup_attribute(ZRIOP_ATT_CHILD);
  i.transform = OM_lookup_attribute(ZRIOP_ATT_TRANSFORM);
  i.expanded_transform = OM_lookup_attribute(ZRIOP_ATT_EXPANDED_TRANSFORM);
  i.parent = OM_lookup_attribute(ZRIOP_ATT_PARENT);
  i.occurrence_instance = OM_lookup_attribute(ZRIOP_ATT_OCCURRENCE_INSTANCE);
  i.part_reference = OM_lookup_attribute(ZRIOP_ATT_PART_REFERENCE);
  i.referenced_part = OM_lookup_attribute(ZRIOP_ATT_REFERENCED_PART);
  i.reference_set_name = OM_lookup_attribute(ZRIOP_ATT_REFERENCE_SET_NAME);
  return i;
}

unsigned tag_of(const void* object) { return OM_ask_object_tag(object); }
// The part of a tag that the document's OX ids are made of.
unsigned sub_file_id(const void* object) { return TAG_ask_sub_file_id_of_tag(tag_of(object)); }

// An object the walk must read: one that was not read is damaged data.
void* readable(void* object, const char* what) {
  // Null passes through, because a missing parent or root is a normal end; a stub alone raises.
  if (object != nullptr && OM_is_stub(object))
    ERROR_raise(ERROR_line, kCorrupt, "The %s of the occurrence data was not read", what);
  return object;
}

}  // namespace

namespace zriop_plmxml {

// Adds s to the buffer and keeps it terminated, growing by doubling so that many short appends
// stay cheap. With 256 bytes held and 600 needed, the size goes to 512 and then 1024. The caller
// starts with a zeroed record and frees the buffer.
void append(string_buf_s* outbuf, const char* s) {
  const size_t n = std::strlen(s);
  // A max_length of 0 means that no buffer has been allocated yet.
  if (outbuf->max_length == 0) {
    outbuf->buffer = static_cast<char*>(SM_alloc(256));
    outbuf->buffer[0] = '\0';
    outbuf->max_length = 256;
    outbuf->string_length = 0;
  }
  // Summed as size_t, with one byte for the terminator, so that the sum cannot overflow the
  // record's int fields before the check below.
  const size_t need = static_cast<size_t>(outbuf->string_length) + n + 1;
  if (need > static_cast<size_t>(INT_MAX))
    ERROR_raise(ERROR_line, SM_err_out_of_memory, "A document of more than %d bytes", INT_MAX);
  // Doubling stops above half of INT_MAX, where the exact need is taken instead; the size
  // therefore still fits the int field.
  size_t size = static_cast<size_t>(outbuf->max_length);
  while (size < need) size = size > static_cast<size_t>(INT_MAX) / 2 ? need : 2 * size;
  if (size != static_cast<size_t>(outbuf->max_length)) {
    outbuf->buffer = static_cast<char*>(SM_realloc(outbuf->buffer, size));
    outbuf->max_length = static_cast<int>(size);
  }
  // The n + 1 bytes include the terminator, which string_length does not count; the next append
  // overwrites it.
  std::memcpy(outbuf->buffer + outbuf->string_length, s, n + 1);
  outbuf->string_length += static_cast<int>(n);
}

// Makes text fit for a double-quoted XML attribute: markup characters become entities, and bytes
// that are not valid UTF-8, or that XML does not allow, are replaced. A null text gives an empty
// string. Escaping twice would change the text, as the & of an entity would itself be escaped.
std::string escaped(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // Read as unsigned, because a plain char may be negative from 0x80 up and would fail the range
  // tests.
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned c = *p;
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // A parser turns each of these into a blank inside an attribute value; only a
        // character reference carries it.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
          // XML 1.0 allows the other control characters below 0x20 in no form, not even as
          // character references, so a question mark stands in.
          out += c < 0x20 ? '?' : static_cast<char>(c);
      }
      ++p;
      continue;
    }
    int n;
    unsigned cp, least;
    // The lead byte tells how many continuation bytes follow (n), its own share of the code point
    // (cp) and the smallest code point that may be written at this length (least).
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, least = 0x10000;
    } else {
      // A stray continuation byte, or a lead byte of 0xF8 and above, starts no sequence: it alone
      // is replaced and reading resumes at the next byte.
      out += kReplacement;
      ++p;
      continue;
    }
    int k = 1;
    // Cannot run past the end of the text, since the terminating 0 is not a continuation byte.
    for (; k <= n && (p[k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    if (k <= n) {
      // A sequence cut short: the byte that broke it starts afresh.
      out += kReplacement;
      // For the bytes E2 82 41, k stops at 2: one replacement covers E2 82, and 41 is then read as
      // the letter A.
      p += k;
      continue;
    }
    // Refuses forms longer than needed (C0 AF would give 2F, below 0x80), values beyond Unicode,
    // surrogates and the two code points that XML excludes.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF)
      out += kReplacement;
    else
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n) + 1);
    // The whole sequence is consumed either way, so a refused one leaves a single replacement.
    p += n + 1;
  }
  return out;
}

// The sixteen values of a Transform element, or an empty string for the identity. They go out
// column by column, so a shift of 0.1 along x reads 1 0 0 0 0 1 0 0 0 0 1 0 0.1000000000 0 0 1.
std::string transform_values(const double m[16]) {
  MTX4_s t;
  std::memcpy(t.m4, m, sizeof t.m4);
  if (MTX4_is_identity(&t, 1e-10)) return {};
  std::string out;
  for (int column = 0; column < 4; ++column)
    for (int row = 0; row < 4; ++row) {
      // m is stored by rows; letting the row vary fastest is what turns it into column order.
      const double v = m[4 * row + column];
      if (!out.empty()) out += ' ';
      // Values within 1e-10 of 0, 1 or -1 are written short, which also keeps a tiny negative
      // value from printing as a signed zero.
      if (std::fabs(v) <= 1e-10)
        out += "0";
      else if (std::fabs(v - 1) <= 1e-10)
        out += "1";
      else if (std::fabs(v + 1) <= 1e-10)
        out += "-1";
      else
        out += format("%0.10f", v);
    }
  return out;
}

namespace {

// The attributes are written as they stand, so each value in them must already have been through
// E. Each opening needs a matching close_element from the caller; nothing here tracks the nesting.
void open_element(string_buf_s* out, const char* name, const std::string& attributes) {
  append(out, "<");
  append(out, name);
  append(out, " ");
  append(out, attributes.c_str());
  append(out, ">\n");
}

void empty_element(string_buf_s* out, const char* name, const std::string& attributes) {
  append(out, "<");
  append(out, name);
  append(out, " ");
  append(out, attributes.c_str());
  append(out, "/>\n");
}

void close_element(string_buf_s* out, const char* name) {
  append(out, "</");
  append(out, name);
  append(out, ">\n");
}

// Every value goes through this on its way into an attribute.
std::string E(const std::string& s) { return escaped(s.c_str()); }

// Borrows the part's own group array, so it must not outlive the part.
struct rep_info_s {
  int n_groups;
  ZRIOP_group_s* groups;
};

// What the writers of one document share.
struct Writer {
  ZRIOP_part_s* part;
  string_buf_s* out;
  // full_name and leaf stay null until write_product_def has split the file name. The functions
  // that use them run after that.
  const char* full_name;
  const char* leaf;
  PART_units units;
  const rep_info_s* rep_info;
  // The instances written to the graph. write_graph fills it, and get_instance_id_path asks it
  // whether an instance can be named within this document.
  OM_set_s* instances = nullptr;
  void* root = nullptr;
  Ids ids;
};

void output_app_ref(string_buf_s* out, unsigned tag, const char* prefix, const char* label,
                    const char* version) {
  // With a tag, the label is the prefix and the tag's number within its file, such as "O 12";
  // without one it is the label given. Only the chosen branch is evaluated, so the caller may pass
  // null for the argument of the other.
  std::string attributes =
      tag != 0 ? format("application=\"%s\" label=\"%s%u\"", "ZR", E(prefix).c_str(),
                        TAG_ask_sub_file_id_of_tag(tag))
               : format("application=\"%s\" label=\"%s\"", "ZR", E(label).c_str());
  if (version != nullptr) attributes += format(" version=\"%s\"", E(version).c_str());
  empty_element(out, "ApplicationRef", attributes);
}

void output_transform(const double m[4][4], string_buf_s* out, unsigned id) {
  const std::string values = transform_values(&m[0][0]);
  // An identity leaves no Transform element at all.
  if (values.empty()) return;
  append(out, "<");
  // The id is made of the whole tag here, not of the number within the file that the OX ids use.
  append(out, format("%s id = \"t%u\" type = \"general\"", "Transform", id).c_str());
  append(out, ">\n");
  append(out, values.c_str());
  append(out, "</");
  append(out, "Transform");
  append(out, ">\n");
}

// The URI of a file; none when it cannot be formed.
std::optional<std::string> uri_of(const std::optional<std::string>& file) {
  if (!file) return std::nullopt;
  char* uri = nullptr;
  if (ZRIOP__local_file_to_uri(file->c_str(), &uri) != 0) return std::nullopt;
  // hold takes over the converted text, so it is freed once the returned copy exists.
  SmText hold(uri);
  return std::string(uri);
}

// The component file of a tag: its tag file's name, less what follows its last blank, beside
// the top file. A name that would lead elsewhere names no file.
std::optional<std::string> ask_filename_of_tag(unsigned tag) {
  TAG_file_s* file = tag != 0 ? TAG_ask_file_id_of_tag(tag) : nullptr;
  const char* kept = file != nullptr ? TAG_ask_filename_of_file_id(file) : nullptr;
  if (kept == nullptr) return std::nullopt;
  std::string name = kept;
  // "wheel.prt 3" gives "wheel.prt"; a name without a blank is kept whole.
  const size_t blank = name.rfind(' ');
  if (blank != std::string::npos) name.resize(blank);
  // A slash, "." or ".." could point outside the top file's directory. Such a name gives no file,
  // so the document still gets written, without that URI.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    ERROR_note(ERROR_line, "The component file \"%s\" is not beside the top file: it gets no URI",
               kept);
    return std::nullopt;
  }
  // The directory exists only between the split and the release in write_product_def, so a call at
  // another time is a programming error and not bad data.
  if (g_directory == nullptr)
    ERROR_internal(ERROR_line, "A component file is asked for outside a document");
  SmText directory(CFI_append_delimiter(g_directory));
  return std::string(directory.p) + name;
}

std::optional<std::string> ask_filename_of_part_occ_tag(const Writer& w, void* occ) {
  // An occurrence without an instance, such as the root, names no component file.
  if (OM_ask_pointer(occ, w.ids.occurrence_instance) == nullptr) return std::nullopt;
  void* reference = OM_ask_pointer(occ, w.ids.part_reference);
  if (reference == nullptr) return std::nullopt;
  const unsigned reference_tag = tag_of(reference);
  // A reference that lives in another file than the occurrence already identifies the component by
  // its own tag. One in the same file is an object that has to be read to find the part it refers
  // to.
  if (TAG_ask_file_id_of_tag(reference_tag) != TAG_ask_file_id_of_tag(tag_of(occ)))
    return ask_filename_of_tag(reference_tag);
  // An unread reference costs only the URI here, while the walks over parents and children treat
  // an unread object as damage.
  if (OM_is_stub(reference)) return std::nullopt;
  void* named = OM_ask_pointer(reference, w.ids.referenced_part);
  return named != nullptr ? ask_filename_of_tag(tag_of(named)) : std::nullopt;
}

std::string get_ref_set_from_part_occ_tag(const Writer& w, void* occ) {
  const char* name = OM_ask_string(occ, w.ids.reference_set_name);
  // A missing, empty or "None" name falls back to EntirePart, the representation that
  // write_rep_info writes for every part it describes.
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "None") == 0) return "EntirePart";
  return name;
}

// Pieces from the top down, each ending in a blank; the walk up through parents must end.
std::string get_instance_id_path(const Writer& w, void* occ) {
  std::vector<std::string> pieces;
  std::unordered_set<void*> seen;
  // Walks from the occurrence towards the root and stops at the first one without an instance, so
  // the root itself adds no piece.
  for (void* o = occ; o != nullptr; o = readable(OM_ask_pointer(o, w.ids.parent), "parent")) {
    if (!seen.insert(o).second)
      ERROR_raise(ERROR_line, kCorrupt, "The parents of occurrence %u loop", tag_of(occ));
    void* instance = OM_ask_pointer(o, w.ids.occurrence_instance);
    if (instance == nullptr) break;
    const unsigned tag = tag_of(instance);
    const unsigned id = TAG_ask_sub_file_id_of_tag(tag);
    // An instance written by write_graph is named within the document, as in "#OX5 "; another
    // needs the URI of the file that its tag belongs to. The set must therefore be complete before
    // any path is built.
    if (OM_is_member_of_tag_set(w.instances, tag)) {
      pieces.push_back(format("#OX%u ", id));
    } else {
      const std::string uri = uri_of(ask_filename_of_tag(tag)).value_or("");
      pieces.push_back(format("%s%sid=OX%u) ", uri.c_str(), ZRIOP_DOC_URI_PREFIX, id));
    }
  }
  std::string path;
  // The pieces were collected from the bottom up, so they are joined in reverse.
  for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) path += *p;
  return path;
}

void write_rep_info(const Writer& w) {
  string_buf_s* out = w.out;
  // The top file's URI, which every body location below starts with.
  const std::string location = uri_of(std::string(w.full_name)).value_or("");
  empty_element(out, "Representation",
                format(" id=\"zrprt\" name=\"zrprt\" format=\"%s\" location=\"%s\"", "ZRPrt",
                       E(location).c_str()));
  // EntirePart lists all the bodies of the part and is written even when the part has no groups.
  open_element(out, "Representation",
               format(" id=\"refset%s\" name=\"%s\" format=\"%s\"", "EntirePart", "EntirePart",
                      "XT"));
  int n_bodies = 0;
  const int status = ZRIOP_ask_body_count(w.part, &n_bodies);
  if (status != 0) ERROR_raise(ERROR_line, status, "Error returned in ask_body_count\n");
  open_element(out, "UserData", " id=\"ud_entire\"");
  empty_element(out, "UserValue", format(" title=\"refset\" value=\"%s\"", "EntirePart"));
  close_element(out, "UserData");
  for (int i = 0; i < n_bodies; ++i) {
    char key[64] = "";
    ZRIOP_ask_body_key(w.part, i, key);
    empty_element(out, "CompoundRep",
                  format(" id=\"crt%d\" location=\"%s%s%s)\" load=\"true\"", i,
                         E(location).c_str(), ZRIOP_XT_URI_PREFIX, E(key).c_str()));
  }
  close_element(out, "Representation");
  // Null when the part has no groups, so EntirePart stays the only reference set.
  if (w.rep_info == nullptr) return;
  for (int g = 0; g < w.rep_info->n_groups; ++g) {
    const ZRIOP_group_s& group = w.rep_info->groups[g];
    // A group without a name cannot be referred to by one and is left out. The ids below still
    // count by the group's own index, so a skipped group leaves a gap.
    if (group.name == nullptr) continue;
    // Escaped once here and then used as it is in the id, the name and the value.
    const std::string name = E(group.name);
    open_element(out, "Representation",
                 format(" id=\"refset%s\" name=\"%s\" format=\"%s\"", name.c_str(), name.c_str(),
                        "XT"));
    open_element(out, "UserData", format(" id=\"u%d\"", g));
    empty_element(out, "UserValue", format(" title=\"refset\" value=\"%s\"", name.c_str()));
    close_element(out, "UserData");
    for (int j = 0; j < group.n_bodies; ++j) {
      // A member that is no reported body has no key, and nothing to lead to.
      int body = -1;
      if (ZRIOP_ask_group_body_index(w.part, g, j, &body) != 0 || body < 0) continue;
      char key[64] = "";
      if (ZRIOP_ask_body_key(w.part, body, key) != 0) continue;
      empty_element(out, "CompoundRep",
                    format(" id=\"cr%d%d\" location=\"%s%s%s)\" load=\"true\"", g, j,
                           E(location).c_str(), ZRIOP_XT_URI_PREFIX, E(key).c_str()));
    }
    close_element(out, "Representation");
  }
}

void output_rep_info(const Writer& w, const std::string& attributes) {
  open_element(w.out, "Part", attributes);
  const char* uid = PFEDIT_ask_uid(ZRIOP__part_file(w.part));
  // A part without a uid still gets the slash, as in "wheel.prt/".
  const std::string label = format("%s/%s", w.leaf, uid != nullptr ? uid : "");
  const std::string version = format("%d", w.part->last_save_time);
  output_app_ref(w.out, 0, nullptr, label.c_str(), version.c_str());
  write_rep_info(w);
  close_element(w.out, "Part");
}

const char* units_text(PART_units units) { return units == 0 ? "millimetres" : "inches"; }

// The root part's instances in child order; a chain that loops or leads to an instance that was
// not read is damaged data.
std::vector<void*> ask_children_of_part(void* assy) {
  bool unread = false;
  std::vector<void*> children = ZRIOP__child_chain(assy, "instances of the assembly", &unread);
  // The chain helper only reports an unread object and ends there; going on would write a document
  // that silently lacks instances.
  if (unread) ERROR_raise(ERROR_line, kCorrupt, "The instance of the occurrence data was not read");
  return children;
}

// Ids separated by single blanks, as in "OX3 OX7", and an empty string for an empty list. It
// serves instances and child occurrences alike, since both are named by their number within the
// file.
std::string construct_instance_refs(const std::vector<void*>& instances) {
  std::string refs;
  for (size_t i = 0; i < instances.size(); ++i)
    refs += format(i == 0 ? "OX%u" : " OX%u", sub_file_id(instances[i]));
  return refs;
}

// Reads sixteen values in part units, converts them to metres and writes them. Instances pass the
// attribute of their own transform and occurrences that of the expanded one.
void write_placement(const Writer& w, void* object, int attribute) {
  double t[4][4], m[4][4];
  OM_ask_reals(object, attribute, 0, 16, &t[0][0]);
  ZRIOP__transform_zr_to_kd(t, w.units, m);
  output_transform(m, w.out, tag_of(object));
}

// Writes the root part with references to its instances, then each instance with the part it
// places. It also fills w.instances, which write_cache depends on, so it has to run first.
void write_graph(Writer& w, void* assy) {
  // A root with an instance above it would not be the top of the structure that this document
  // describes.
  if (OM_ask_pointer(w.root, w.ids.occurrence_instance) != nullptr)
    ERROR_internal(ERROR_line,
                   "Invalid state. We should always be called only once, with the root instance\n");
  // Collected before anything is written, because the Part element that comes first already lists
  // them all.
  const std::vector<void*> instances = ask_children_of_part(assy);
  output_rep_info(w, format("id=\"%s\" name=\"%s\" type=\"assembly\" instanceRefs=\"%s\" "
                            "preferredUnits=\"%s\"",
                            "rootpart", E(w.leaf).c_str(),
                            E(construct_instance_refs(instances)).c_str(), units_text(w.units)));
  for (void* instance : instances) {
    void* child = OM_ask_pointer(instance, w.ids.child);
    const std::string uri =
        (child != nullptr ? uri_of(ask_filename_of_tag(tag_of(child))) : std::nullopt)
            .value_or("");
    const std::string part_ref = format("%s%sid=%s)", uri.c_str(), ZRIOP_DOC_URI_PREFIX,
                                        "rootpart");
    // Recorded by tag, so that the paths of the occurrences can refer to this instance by its id
    // alone.
    OM_insert_into_tag_set(w.instances, tag_of(instance));
    open_element(w.out, "Instance",
                 format("id=\"OX%u\" partRef=\"%s\"", sub_file_id(instance), E(part_ref).c_str()));
    output_app_ref(w.out, tag_of(instance), "O ", nullptr, nullptr);
    write_placement(w, instance, w.ids.transform);
    close_element(w.out, "Instance");
  }
}

// An occurrence's children in child order; one that was not read is damaged data.
std::vector<void*> child_occurrences(void* occ) {
  bool unread = false;
  std::vector<void*> children = ZRIOP__child_chain(occ, "children of an occurrence", &unread);
  if (unread)
    ERROR_raise(ERROR_line, kCorrupt, "The child occurrence of the occurrence data was not read");
  return children;
}

// Writes one occurrence: the part it shows, the instances that lead to it and the reference set
// that represents it. The children come from the caller, which has already read them for its walk.
void write_occurrence(const Writer& w, void* occ, const std::vector<void*>& children) {
  const std::optional<std::string> file = ask_filename_of_part_occ_tag(w, occ);
  const std::optional<std::string> file_uri = uri_of(file);
  std::string attributes = format("id = \"OX%u\"", sub_file_id(occ));
  if (!children.empty())
    attributes +=
        format(" occurrenceRefs = \"%s\"", E(construct_instance_refs(children)).c_str());
  // Without a component file the part reference stays in this document, as "#rootpart".
  const std::string part_ref =
      file_uri ? format("%s%sid=%s)", file_uri->c_str(), ZRIOP_DOC_URI_PREFIX, "rootpart")
               : format("#%s", "rootpart");
  attributes += format(" partRef = \"%s\"", E(part_ref).c_str());
  std::string path = get_instance_id_path(w, occ);
  if (!path.empty()) {
    // Each piece ends in a blank, and the last one must not reach the attribute.
    path.pop_back();
    attributes += format(" instanceRefs = \"%s\"", E(path).c_str());
  }
  // The root has no component file of its own; its representation lies in the top file being
  // described.
  const std::string rep_uri =
      (occ == w.root ? uri_of(std::string(w.full_name)) : file_uri).value_or("");
  attributes += format(" representationRefs = \"%s\"",
                       E(format("%s%sid=refset%s)", rep_uri.c_str(), ZRIOP_DOC_URI_PREFIX,
                                get_ref_set_from_part_occ_tag(w, occ).c_str()))
                           .c_str());
  open_element(w.out, "Occurrence", attributes);
  output_app_ref(w.out, tag_of(occ), "O ", nullptr, nullptr);
  write_placement(w, occ, w.ids.expanded_transform);
  close_element(w.out, "Occurrence");
}

// Depth first, every child before its parent; an occurrence met twice is damaged data. The
// walk keeps its own stack, so that a deep file cannot exhaust the machine's.
void write_cache(const Writer& w) {
  struct Frame {
    void* occ;
    std::vector<void*> children;
    // The index of the next child to visit; once it reaches the number of children, the occurrence
    // itself is due.
    size_t next = 0;
  };
  // The root counts as seen from the start, so a chain that leads back to it is caught like any
  // other repeat.
  std::unordered_set<void*> seen{w.root};
  std::vector<Frame> stack;
  stack.push_back({w.root, child_occurrences(w.root)});
  while (!stack.empty()) {
    // Valid only until the next push, which may move the frames. That is why next is advanced
    // before the push and the loop starts over straight after it.
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      void* child = top.children[top.next++];
      if (!seen.insert(child).second)
        ERROR_raise(ERROR_line, kCorrupt, "Occurrence %u is reached twice", tag_of(child));
      stack.push_back({child, child_occurrences(child)});
      continue;
    }
    // With A holding B and C, and B holding D, the order written is D, B, C, A.
    write_occurrence(w, top.occ, top.children);
    stack.pop_back();
  }
}

// Takes ownership of the text and frees it; null gives an empty string. Blanks alone are stripped,
// not tabs or line ends.
std::string trimmed(char* text) {
  SmText hold(text);
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

}  // namespace
}  // namespace zriop_plmxml

extern "C" {

// Null except while write_product_def is between its split of the file name and its release. The
// text is freed there, so a caller must not keep the pointer.
const char* ZRIOP__ask_plmxml_directory(void) { return g_directory; }

// Appends the whole document to outbuf: the header, then for an assembly the instance graph and
// the occurrences, otherwise a single Part. A failure is raised after the cleanup and leaves the
// text written so far in outbuf, which the caller frees. The directory is a global, so two
// documents cannot be written at the same time.
void write_product_def(ZRIOP_part_s* part, const char* filename, string_buf_s* outbuf) {
  using namespace zriop_plmxml;
  unsigned day = 0, time = 0;
  CLOCK_ask_zr_comp_time(&day, &time);
  date_s now{};
  CLOCK_zr_comp_to_date(&now, static_cast<int>(day), static_cast<int>(time));
  const std::string date = trimmed(CLOCK_format_date_time(&now, 0, 13));
  const std::string clock = trimmed(CLOCK_format_date_time(&now, 4, 0));
#ifdef ZRIOP_THIN
  const std::string author = std::string("Calvermoore ") + ENV_ask_version_string();
#else
  ENV_version_s version{};
  ENV_ask_version(&version);
  // Makes sure that the string built below ends within the array.
  version.full_version_text[sizeof version.full_version_text - 1] = '\0';
  const std::string author = version.full_version_text;
#endif
  const std::string root_attributes =
      format("xmlns=\"%s\"", E(ZRIOP_PLMXML_NAMESPACE).c_str()) +
      format(" schemaVersion=\"1.0\" author=\"%s\" language=\"en\" date=\"%s\" time=\"%s\"",
             E(author).c_str(), E(date).c_str(), E(clock).c_str());

  int n_groups = 0;
  // A failed count is treated as a part without groups, so the document is still written, with
  // EntirePart alone.
  if (ZRIOP_ask_group_count(part, &n_groups) != 0) n_groups = 0;
  // w keeps a pointer to this local, which therefore has to live as long as w does.
  const rep_info_s rep_info{n_groups, part->groups};

  Writer w{part,    outbuf,  nullptr, nullptr, PART_UNITS_MM, n_groups >= 1 ? &rep_info : nullptr,
           nullptr, nullptr, lookup_ids()};
  // Taken before the assembly is read, so that one undo drops every object the document caused to
  // be read.
  const int mark = ZRIOP__set_mark();
  bool marked = true;
  char* expanded = nullptr;
  char* leaf = nullptr;
  // Whatever way the writing ends, nothing of it stays: the objects read, the set, the
  // directory and the names.
  auto release = [&] {
    clear_directory();
    if (expanded != nullptr) SM_free(expanded);
    if (leaf != nullptr) SM_free(leaf);
    // Cleared so that a second run of release, from the handler below, finds nothing left to free.
    expanded = leaf = nullptr;
    if (w.instances != nullptr) {
      OM_set_s* set = w.instances;
      // The member is cleared before the delete: should the delete raise, the release in the
      // handler does not try the same set again.
      w.instances = nullptr;
      OM_delete_object(set);
    }
    if (marked) {
      // Lowered before the undo for the same reason, since a mark may be undone only once.
      marked = false;
      const int undone = ZRIOP__undo(mark);
      if (undone != 0) ERROR_note(ERROR_line, "Undo of the document's reads gave %d", undone);
    }
  };
  try {
    OCC_part_s* assy = nullptr;
    const int read = ZRIOP__read_assembly(part, &assy, &w.units);
    if (read != 0) {
      // The undo is done here and the flag lowered, so the release in the handler leaves the mark
      // alone while it frees the rest.
      marked = false;
      ZRIOP__undo(mark);
      ERROR_raise(ERROR_line, read, "Error reading the assembly part");
    }
    // No assembly object, or one without a root occurrence, selects the single Part form below.
    w.root = assy != nullptr ? readable(OM_ask_pointer(assy, w.ids.root_occurrence), "root")
                             : nullptr;
    // "yes" takes both a part without a root occurrence and at most one group.
    const bool standalone = n_groups <= 1 && w.root == nullptr;
    append(outbuf, format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"%s\"?>\n",
                          standalone ? "yes" : "no")
                       .c_str());
    open_element(outbuf, "PLMXML", root_attributes);

    int status = CFI_expand_filename(filename, 0, &expanded);
    if (status != 0) ERROR_raise(ERROR_line, status, "Cannot expand the file name %s", filename);
    // The split below stores a fresh pointer in g_directory, so whatever it still held has to be
    // freed first.
    clear_directory();
    status = CFI_split_filespec(expanded, 0, &g_directory, &leaf);
    if (status != 0) ERROR_raise(ERROR_line, status, "Cannot split the file name %s", expanded);
    w.full_name = expanded;
    w.leaf = leaf;
    open_element(outbuf, "ProductDef",
                 format("id=\"%s\" name=\"%s\" revision=\"1.0\"", "pd0", E(leaf).c_str()));
    if (w.root != nullptr) {
      // Needed for assemblies alone; release deletes it ahead of the undo.
      w.instances = OM_create_tag_set(nullptr);
      open_element(outbuf, "InstanceGraph", format("id=\"ig0\" %s=\"%s\"", "rootRefs", "rootpart"));
      write_graph(w, assy);
      close_element(outbuf, "InstanceGraph");
      open_element(outbuf, "ProductView",
                   format("id=\"%s\" name=\"%s\" primaryOccurrenceRef=\"OX%u\"", "mainview",
                          "mainview", sub_file_id(w.root)));
      output_app_ref(outbuf, tag_of(w.root), "PV", nullptr, nullptr);
      // Must follow write_graph, whose instances decide how each occurrence's path is spelled.
      write_cache(w);
      close_element(outbuf, "ProductView");
    } else {
      output_rep_info(w, format(" id=\"%s\" name=\"%s\" preferredUnits=\"%s\"", "rootpart",
                                E(leaf).c_str(), units_text(w.units)));
    }
    // The closing tags need nothing but outbuf. If writing them fails, the handler's release finds
    // everything already given back.
    release();
    close_element(outbuf, "ProductDef");
    close_element(outbuf, "PLMXML");
  } catch (...) {
    try {
      release();
    } catch (...) {
      // The first failure is the one to report.
    }
    // Rethrows the failure that was caught first, not one raised by the cleanup.
    throw;
  }
}

}  // extern "C"

// ---- Contexts and streams ----

namespace {

// Passing null for %s is undefined in printf formatting, so the call log prints a word instead.
const char* text_or_null(const char* s) { return s != nullptr ? s : "NULL"; }

}  // namespace

#ifndef ZRIOP_THIN
// The parts whose body links a context followed, kept open and collected for the context's
// lifetime, so that a part's objects are read once however many of its bodies are asked for.
// A part's file is closed whenever none of its streams is open. A context destroyed while
// streams are open leaves those parts to their last stream's close.
struct ZRIOP__context_parts;
namespace {
// What tells one file at a path from another: a file replaced by rename is a new inode, one
// rewritten in place a new size or modification time.
struct FileIdentity {
  // An unknown identity equals nothing, not even another unknown one, so a part whose file cannot
  // be examined is opened anew at each call.
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& o) const {
    return known && o.known && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

// Describes the file the path leads to now, following symbolic links. A failed stat gives an
// unknown identity instead of an error.
FileIdentity identify(const char* file) {
  FileIdentity id;
  struct stat st {};
  if (::stat(file, &st) != 0) return id;
  id.known = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  return id;
}

struct ContextPart {
  ZRIOP__context_parts* owner = nullptr;  // null once the part has left its context
  char* file = nullptr;
  ZRIOP_part_s* part = nullptr;
  // Open streams that read this part: ZRIOP_ask_xt_stream counts one up and xt_close counts it
  // down. The part must stay open while this is above 0.
  int streams = 0;
  FileIdentity collected;  // the file as it was before the part was opened
  unsigned run = ZRIOP__ask_parts_run();  // a stop of the library since closed the part
  // Once the run number has moved on, the part pointer leads to a record that is gone, so it must
  // not be used or closed.
  bool live() const { return part != nullptr && run == ZRIOP__ask_parts_run(); }
  // Frees the name alone; closing the part is the work of free_part.
  ~ContextPart() { SM_free(file); }
};
}  // namespace
struct ZRIOP__context_parts {
  std::vector<ContextPart*, ZRIOP__sm_allocator<ContextPart*>> parts;
  // Set when the context has gone while parts still have open streams. This record then outlives
  // the context until free_part removes the last part.
  bool destroyed = false;
};
#endif

namespace {

#ifndef ZRIOP_THIN
// Closes the file but keeps the part and the objects read from it; still_current has the file
// opened again when it is next needed. The pointer is cleared first, so the part never refers to a
// closed file.
void close_file_quietly(ZRIOP_part_s* part) {
  PFEDIT_stream_s* file = part->stream;
  part->stream = nullptr;
  if (file != nullptr) ZRIOP__close_quietly(file);
}

// The part closed and its record gone; the context's record too once it is destroyed and
// this was its last part.
void free_part(ContextPart* cp) {
  // Kept aside, because the owner is still needed after cp has been deleted.
  ZRIOP__context_parts* owner = cp->owner;
  if (owner != nullptr) {
    auto& parts = owner->parts;
    // Relies on cp being in its owner's list, which holds for as long as its owner is set.
    parts.erase(std::find(parts.begin(), parts.end(), cp));
  }
  if (cp->live()) ZRIOP_close_part(cp->part);
  ZRIOP__sm_delete(cp);
  if (owner != nullptr && owner->destroyed && owner->parts.empty()) ZRIOP__sm_delete(owner);
}

// A part that must not be served again: out of its context at once, and closed now or, while
// streams of it are open, at its last stream's close.
void forget(ContextPart* cp) {
  // With no stream open, nothing would come back later to free the part, so it has to happen now.
  if (cp->streams == 0) {
    free_part(cp);
    return;
  }
  auto& parts = cp->owner->parts;
  parts.erase(std::find(parts.begin(), parts.end(), cp));
  // The null owner makes the last stream's release free the part instead of keeping it for reuse.
  cp->owner = nullptr;
}

// Whether the part still reads the file at its path. Its file, closed between calls, is opened
// again before the second look, so that what this call reads is the file that was compared.
bool still_current(ContextPart* cp) {
  // A stop of the library closed every open part, this one too: its record is gone.
  if (!cp->live()) return false;
  if (!(identify(cp->file) == cp->collected)) return false;
  // An open stream still reads the file it was opened on, which the comparison above has just
  // matched, so no second look is needed.
  if (cp->part->stream != nullptr) return true;
  ZRIOP__part_file(cp->part);
  return identify(cp->file) == cp->collected;
}

// The context's part of that file, opened on first use and again whenever the file at its path
// is no longer the one it was collected from: 0, or the open's status.
int context_part(ZRIOP_context_s* context, const char* file, ContextPart** found) {
  *found = nullptr;
  // Made on the first body link, so a context used for documents alone never has one.
  if (context->parts == nullptr) context->parts = ZRIOP__sm_new<ZRIOP__context_parts>();
  for (ContextPart* cp : context->parts->parts)
    if (std::strcmp(cp->file, file) == 0) {
      if (still_current(cp)) {
        *found = cp;
        return 0;
      }
      // This removes an entry from the vector being iterated, so the loop has to end right after
      // it. A new part is then opened below.
      forget(cp);
      break;
    }
  // Until it is handed to the list, the record is deleted on every way out, a failed open
  // included.
  std::unique_ptr<ContextPart, void (*)(ContextPart*)> made(ZRIOP__sm_new<ContextPart>(),
                                                            ZRIOP__sm_delete<ContextPart>);
  made->owner = context->parts;
  made->file = SM_string_copy_persistent(file);
  // Taken before the open: a file replaced in between is then seen as changed at the next call.
  made->collected = identify(file);
  // Room is made before the open, so that adding the record afterwards cannot fail and strand an
  // open part.
  context->parts->parts.reserve(context->parts->parts.size() + 1);
  const int s = ZRIOP_open_part(file, &made->part);
  if (s != 0) return s;
  *found = made.get();
  context->parts->parts.push_back(made.release());
  return 0;
}

// Once no stream of the part is open: its file closed, or the part itself when it has left
// its context or its context is gone.
void release(ContextPart* cp) {
  if (cp->streams > 0) return;
  // The part stays collected for the next link while its context lives, and gives up only its
  // file.
  if (cp->owner != nullptr && !cp->owner->destroyed && cp->live()) {
    close_file_quietly(cp->part);
    return;
  }
  free_part(cp);
}

// A call that failed on the part leaves neither the part nor its file open, unless streams
// of it still are.
void discard(ContextPart* cp) {
  // Freeing the part also takes it out of its context, so the next call opens it from the start.
  if (cp->streams == 0) free_part(cp);
}

void destroy_parts(ZRIOP__context_parts* owner) {
  if (owner == nullptr) return;
  // Set before the loop: it tells release to free the parts, and free_part to delete this record
  // with the last of them.
  owner->destroyed = true;
  // A copy, because each release erases its part from the owner's own list.
  const std::vector<ContextPart*> parts(owner->parts.begin(), owner->parts.end());
  for (ContextPart* cp : parts)
    if (cp->streams == 0) release(cp);
  // Asks the copy, since the owner may already have been deleted along with its last part. Parts
  // with open streams keep it until their last stream closes.
  if (parts.empty()) ZRIOP__sm_delete(owner);
}
#endif

// Wraps the kernel's stream so that closing the host's stream also gives up the part behind it.
// Reads, seeks and controls pass straight through.
struct xt_stream_s {
  CSTREAM_s* stream;
  ZRIOP_part_s* part;
#ifndef ZRIOP_THIN
  ContextPart* held;
#endif
};

int xt_read(void* data, int n, void* buffer, int* n_read) {
  return CSTREAM_read(static_cast<xt_stream_s*>(data)->stream, n, buffer, n_read);
}

int xt_seek(void* data, int offset, int whence, int* position) {
  return CSTREAM_seek(static_cast<xt_stream_s*>(data)->stream, offset, whence, position);
}

int xt_control(void* data, int operation, int value, void* out) {
  return CSTREAM_control(static_cast<xt_stream_s*>(data)->stream, operation, value, out);
}

int xt_close(void* data) {
  auto* xt = static_cast<xt_stream_s*>(data);
  // The stream reads from the part, so it is closed before the part can be.
  const int closed = CSTREAM_close(xt->stream);
#ifdef ZRIOP_THIN
  const int part_closed = ZRIOP_close_part(xt->part);
#else
  const int part_closed = 0;
  // Counted down first, because release does nothing while the count is above 0.
  --xt->held->streams;
  release(xt->held);
#endif
  SM_free(xt);
  // A failure to close the stream is reported ahead of one to close the part, but both closes have
  // been carried out by then.
  return closed != 0 ? closed : part_closed;
}

// 63 characters of a body key and the terminator.
constexpr size_t kKeyRoom = 64;

// The result line of a stream export: a refusal before any file was named has no stream.
int end_stream_call(ZRIOP__Call& call, bool early, CSTREAM_s* made, int status) {
  if (early)
    call.result("=> %d", status);
  else
    call.result("%p => %d", static_cast<void*>(status == 0 ? made : nullptr), status);
  return status;
}

}  // namespace

extern "C" {

int ZRIOP_create_context(const ZRIOP_context_spec_s* spec, ZRIOP_context_s** context) {
  ZRIOP__Call call("ZRIOP_create_context { %d %s }", spec != nullptr ? spec->version : 0,
                   text_or_null(spec != nullptr ? spec->top_filename : nullptr));
  ZRIOP_context_s* made = nullptr;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    // Cleared before the arguments are checked, so that a refused call leaves no stale pointer
    // with the caller.
    if (context != nullptr) *context = nullptr;
    if (spec == nullptr || spec->top_filename == nullptr || context == nullptr)
      return ZRIOP_err_bad_argument;
    made = static_cast<ZRIOP_context_s*>(SM_alloc_persistent(sizeof(ZRIOP_context_s)));
    made->version = spec->version;
    made->top_filename = nullptr;
    // Null until context_part collects the first part.
    made->parts = nullptr;
    // The record is not yet known to the caller, so a failed copy of the name has to free it here.
    try {
      made->top_filename = SM_string_copy_persistent(spec->top_filename);
    } catch (...) {
      SM_free(made);
      made = nullptr;
      throw;
    }
    *context = made;
    return 0;
  });
  if (status == 0)
    call.result("%p => 0", static_cast<void*>(made));
  else
    call.result("=> %d", status);
  return status;
}

// Always reports 0, since the status from the guard is not passed on. A null context is accepted,
// and streams still open on its parts go on working.
int ZRIOP_destroy_context(ZRIOP_context_s* context) {
  ZRIOP__Call call("ZRIOP_destroy_context %p", static_cast<void*>(context));
  ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    if (context == nullptr) return 0;
#ifndef ZRIOP_THIN
    ZRIOP__context_parts* parts = context->parts;
    // Detached first, because the list may outlive the context while streams are open.
    context->parts = nullptr;
    destroy_parts(parts);
#endif
    if (context->top_filename != nullptr) SM_free(context->top_filename);
    SM_free(context);
    return 0;
  });
  call.result("=> 0");
  return 0;
}

// Opens the part, writes its document to a text buffer and hands the host a memory stream over a
// copy of it. The part is closed before the call returns, so the stream does not depend on it. A
// null uri asks for the context's top file.
int ZRIOP_ask_ext_stream(ZRIOP_context_s* context, const char* uri, CSTREAM_s** stream) {
  ZRIOP__Call call("ZRIOP_ask_ext_stream %p %s", static_cast<void*>(context), text_or_null(uri));
  bool early = true;
  CSTREAM_s* made = nullptr;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    if (stream != nullptr) *stream = nullptr;
    if (context == nullptr || context->top_filename == nullptr || stream == nullptr)
      return ZRIOP_err_bad_argument;
    char* file = nullptr;
    if (uri == nullptr) {
      // Copied, so that file is owned and freed in the same way on both branches.
      file = SM_string_copy(context->top_filename);
    } else {
      const int converted = ZRIOP__uri_to_local_file(uri, &file);
      if (converted != 0) return converted;
    }
    early = false;
    SmText file_hold(file);
    // Zeroed, which is what append takes as a buffer still to be allocated.
    string_buf_s text{};
    ZRIOP_part_s* part = nullptr;
    try {
      int s = ZRIOP_open_part(file, &part);
      if (s != 0) return s;
      const unsigned short timer = CLOCK_create_timer(true);
      // The timer is deleted by the read below when the writing succeeds, and here when it raises.
      try {
        write_product_def(part, file, &text);
      } catch (...) {
        CLOCK_delete_timer(timer);
        throw;
      }
      CLOCK_timer_values_s times{};
      CLOCK_read_timer(timer, CLOCK_read_timer_delete, &times);
      if (std::getenv("ZRIOP_DEBUG") != nullptr) {
#ifdef ZRIOP_THIN
        std::printf("Extracting plmxml from %s: elapsed CPU time %f, elapsed realtime %f\n", file,
                    times.cpu_time, times.real_time);
#else
        std::printf("Extracting PLMXML from %s: elapsed CPU time %f, elapsed realtime %f\n", file,
                    times.cpu_time, times.real_time);
#endif
        std::fflush(stdout);
      }
      CSTREAM_memory_buffer_s* buffer = nullptr;
      s = ZRIOP_create_memory_buffer(&buffer);
      if (s == 0) {
        s = ZRIOP_create_memory_stream(buffer, &made);
        // No stream exists to own the buffer, so it is destroyed directly.
        if (s != 0) ZRIOP_destroy_memory_buffer(buffer);
      }
      // Told first, so that from here on a close of the stream frees the buffer too.
      if (s == 0) {
        s = ZRIOP_stream_control(made, CSTREAM_control_destroy_on_last_close, 1, nullptr);
        if (s != 0) {
          // The stream has refused to take over the buffer, so each is released by itself. made is
          // cleared to keep the later steps from closing the stream again.
          ZRIOP_stream_close(made);
          made = nullptr;
          ZRIOP_destroy_memory_buffer(buffer);
        }
      }
      if (s == 0) {
        int written = 0;
        s = ZRIOP_stream_write(made, text.string_length, text.buffer, &written);
        if (s == 0 && written != text.string_length)
          ERROR_internal(ERROR_line, "%d of the document's %d bytes written", written,
                         text.string_length);
      }
      // The host reads the document from its start.
      if (s == 0) {
        int position = 0;
        s = ZRIOP_stream_seek(made, 0, 0, &position);
      }
      // Covers a failed write or seek; closing the stream frees its buffer as well.
      if (s != 0 && made != nullptr) {
        ZRIOP_stream_close(made);
        made = nullptr;
      }
      ZRIOP_close_part(part);
      // Cleared so that the handler below does not close the part a second time.
      part = nullptr;
      if (text.buffer != nullptr) SM_free(text.buffer);
      *stream = made;
      return s;
    } catch (...) {
      if (made != nullptr) ZRIOP_stream_close(made);
      made = nullptr;
      if (part != nullptr) ZRIOP_close_part(part);
      if (text.buffer != nullptr) SM_free(text.buffer);
      throw;
    }
  });
  return end_stream_call(call, early, made, status);
}

// Finds the file and the body key in the uri, takes the part from the context and opens a stream
// on that body. On success the stream holds the part open until xt_close; on failure drop gives
// back what this call took.
int ZRIOP_ask_xt_stream(ZRIOP_context_s* context, const char* uri, CSTREAM_s** stream) {
  ZRIOP__Call call("ZRIOP_ask_xt_stream %p %s", static_cast<void*>(context), text_or_null(uri));
  bool early = true;
  CSTREAM_s* made = nullptr;
  const int status = ZRIOP__guard(call, ZRIOP__on_raise::raw, [&] {
    if (stream != nullptr) *stream = nullptr;
    // A quick refusal before the uri is converted; the exact place of the prefix is checked
    // further down.
    if (context == nullptr || uri == nullptr || stream == nullptr ||
        std::strstr(uri, ZRIOP_XT_URI_PREFIX) == nullptr)
      return ZRIOP_err_bad_argument;
    char* file = nullptr;
    const int converted = ZRIOP__uri_to_local_file(uri, &file);
    if (converted != 0) return converted;
    SmText file_hold(file);
    // The fragment must be the prefix, a key of at most 63 characters and ')'.
    const char* fragment = std::strchr(uri, '#');
    if (fragment == nullptr ||
        std::strncmp(fragment, ZRIOP_XT_URI_PREFIX, sizeof ZRIOP_XT_URI_PREFIX - 1) != 0)
      return ZRIOP_err_bad_argument;
    // sizeof counts the literal's terminator, hence the - 1, which puts the start right behind the
    // prefix.
    const char* key_start = fragment + sizeof ZRIOP_XT_URI_PREFIX - 1;
    const char* key_end = std::strchr(key_start, ')');
    // A key of 63 characters passes and one of 64 is refused, which leaves room for the
    // terminator.
    if (key_end == nullptr || static_cast<size_t>(key_end - key_start) >= kKeyRoom)
      return ZRIOP_err_bad_argument;
    char key[kKeyRoom];
    std::memcpy(key, key_start, static_cast<size_t>(key_end - key_start));
    key[key_end - key_start] = '\0';
    early = false;

    ZRIOP_part_s* part = nullptr;
#ifdef ZRIOP_THIN
    int s = ZRIOP_open_part(file, &part);
    if (s != 0) return s;
    // Whatever the call made goes with it when it fails.
    auto drop = [&] { ZRIOP_close_part(part); };
#else
    ContextPart* held = nullptr;
    // The part may be one that an earlier link opened, with its objects already read.
    int s = context_part(context, file, &held);
    if (s != 0) return s;
    part = held->part;
    // Frees the part only when no other stream uses it, so a bad key does not disturb the streams
    // already open.
    auto drop = [&] { discard(held); };
#endif
    CSTREAM_s* kernel = nullptr;
    xt_stream_s* xt = nullptr;
    try {
      int index = -1;
      // An unknown key leaves s nonzero, so no stream is opened and the part is dropped below.
      s = ZRIOP_ask_body_index_from_key(part, key, &index);
      if (s == 0) s = ZRIOP_open_korvadine_stream(part, index, 0, &kernel);
      if (s != 0) {
        drop();
        return s;
      }
      xt = static_cast<xt_stream_s*>(SM_alloc_persistent(sizeof(xt_stream_s)));
      xt->stream = kernel;
      xt->part = part;
#ifndef ZRIOP_THIN
      xt->held = held;
#endif
      s = CSTREAM_create(xt_read, nullptr, xt_close, xt_seek, xt_control, xt, &made);
      // Without a stream xt_close will not run, so its steps are done by hand: the record, the
      // kernel's stream, then the part.
      if (s != 0) {
        made = nullptr;
        SM_free(xt);
        CSTREAM_close(kernel);
        drop();
        return s;
      }
#ifndef ZRIOP_THIN
      // Counted only once the stream exists. The failure paths above therefore see the other
      // streams alone, and xt_close has exactly one count to take back.
      ++held->streams;
#endif
      *stream = made;
      return 0;
    } catch (...) {
      // The same order as above; the pointers tell how far the call had come before it raised.
      if (xt != nullptr) SM_free(xt);
      if (kernel != nullptr) CSTREAM_close(kernel);
      drop();
      made = nullptr;
      throw;
    }
  });
  return end_stream_call(call, early, made, status);
}

}  // extern "C"
