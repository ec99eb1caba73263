// A canonical text of an XML part description, for the tests' goldens: every record reached
// from the top, components once each by their leaf names, colours as values, links as names.
#ifndef ZRIOP_ZRIOP_XML_TEST_SUPPORT_H
#define ZRIOP_ZRIOP_XML_TEST_SUPPORT_H

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zriop/zriop.h"

namespace zriop_xml_test {

// Turns an XML part description into deterministic text that tests can compare with a literal. The
// walk starts at dump, which keeps a worklist of parts; part writes one of them, appends its
// instances' components to the list and hands the occurrence tree to occurrence, while rep, items
// and item write the representations. Parts and alternatives are named by leaf or label, never by
// address, so the text is the same from run to run. Every helper returns or appends text and
// leaves the description unchanged.
inline std::string leaf(const char* path) {
  if (path == nullptr) return "(null)";
  const std::string s = path;
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Six significant digits from %g hide rounding noise: 0.5 prints as 0.5 and 1.0 as 1. A null
// pointer means no colour and gives "-".
inline std::string color(const ZRIOP_color_s* c) {
  if (c == nullptr) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "(%g %g %g)", c->red, c->green, c->blue);
  return text;
}

inline std::string item(const ZRIOP_xml_item_s& i) {
  std::string out =
      std::string(i.key) + "@" + leaf(i.owner != nullptr ? i.owner->filename : nullptr);
  if (i.color != nullptr) out += " " + color(i.color);
  if (i.is_face) out += " face " + std::to_string(i.entity);
  // Cross-checks two fields: a key starting with 'B' must have is_kernel_body exactly 1, and any
  // other key 0. A mismatch adds text that no golden expects, so the comparison fails. The key
  // must not be null.
  if (i.is_kernel_body != (i.key[0] == 'B' ? 1 : 0)) out += " kernel-flag-wrong";
  return out;
}

inline std::string items(const char* what, int n, const ZRIOP_xml_item_s* list) {
  // An empty list leaves no line at all, so a golden shows just the kinds of item present.
  if (n == 0) return "";
  std::string out = std::string("    ") + what + ":";
  for (int i = 0; i < n; ++i) out += (i == 0 ? " " : ", ") + item(list[i]);
  return out + "\n";
}

// A representation: its name, the name of its alternative, colours and items.
inline std::string rep(const ZRIOP_xml_rep_s& r) {
  std::string out = "  rep " + std::string(r.name != nullptr ? r.name : "(override)");
  // Only the alternative's name is written. Following the pointer would not end, as alternatives
  // can form a ring.
  if (r.alternative != nullptr)
    out += " -> " + std::string(r.alternative->name != nullptr ? r.alternative->name : "?");
  out += "\n    colours " + std::to_string(r.n_colors) + ":";
  for (int i = 0; i < r.n_colors; ++i) out += " " + color(r.colors[i]);
  out += "\n";
  out += items("bodies", r.n_bodies, r.bodies);
  out += items("partition bodies", r.n_partition_bodies, r.partition_bodies);
  out += items("facets", r.n_facets, r.facets);
  out += items("faces", r.n_faces, r.faces);
  return out;
}

inline std::string matrix(const double m[4][4]) {
  std::string out;
  char v[40];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // Only the first element has i + j == 0, so the sixteen values, row by row, are separated by
      // single spaces with none in front.
      std::snprintf(v, sizeof v, "%s%g", i + j == 0 ? "" : " ", m[i][j]);
      out += v;
    }
  return out;
}

// Siblings are taken by the loop and children by recursion, two columns deeper, so the text is in
// depth-first order with each parent before its children.
inline void occurrence(const ZRIOP_xml_occurrence_s* o, int indent, std::string& out) {
  for (; o != nullptr; o = o->next) {
    out += std::string((size_t)indent, ' ') + "occurrence " + (o->label ? o->label : "(null)") +
           " depth " + std::to_string(o->depth) + " part " +
           (o->part != nullptr ? leaf(o->part->filename) : "-");
    // The representation is named only when there is exactly one; any other count leaves no trace
    // in the text.
    if (o->n_reps == 1) out += " rep " + std::string(o->reps[0]->name);
    if (o->color != nullptr) out += " colour " + color(o->color);
    out += "\n" + std::string((size_t)indent + 2, ' ') + "transform " + matrix(o->transform) + "\n";
    if (o->depth > 0) {
      out += std::string((size_t)indent + 2, ' ') + "path";
      for (int i = 0; i < o->depth; ++i)
        out += " " + std::string(o->instance_path[i] != nullptr ? o->instance_path[i]->label : "0");
      out += "\n";
    }
    if (o->override != nullptr) {
      std::string r = rep(*o->override);
      // indented under the occurrence
      std::string shifted;
      size_t from = 0;
      // Relies on rep ending its text with a newline. Without one, find would give npos, nl + 1
      // would wrap to 0 and the loop would start over for ever.
      while (from < r.size()) {
        const size_t nl = r.find('\n', from);
        shifted += std::string((size_t)indent + 2, ' ') + r.substr(from, nl - from + 1);
        from = nl + 1;
      }
      out += shifted;
    }
    occurrence(o->first_child, indent + 2, out);
  }
}

inline void part(const ZRIOP_xml_part_s* xp, std::string& out, std::set<const void*>& done,
                 std::vector<const ZRIOP_xml_part_s*>& pending) {
  // A component used by several instances is queued once for each; this test drops the repeats and
  // also ends any cycle.
  if (!done.insert(xp).second) return;
  out += "part " + leaf(xp->filename) + (xp->top == xp ? " (top)" : "") + " units " +
         std::to_string(xp->units) + " assembly " + std::to_string(xp->is_assembly) + " drawings " +
         std::to_string(xp->has_drawings) + " id " + (xp->id ? xp->id : "(null)") + " version " +
         (xp->version ? xp->version : "(null)") + " view '" +
         (xp->view_label ? xp->view_label : "(null)") + "'\n";
  char box[160];
  std::snprintf(box, sizeof box, "  box %g %g %g %g %g %g\n", xp->box[0], xp->box[1], xp->box[2],
                xp->box[3], xp->box[4], xp->box[5]);
  out += box;
  out += "  attributes " + std::to_string(xp->n_attributes) + "\n";
  for (int i = 0; i < xp->n_reps; ++i) out += rep(xp->reps[i]);
  for (int i = 0; i < xp->n_instances; ++i) {
    const ZRIOP_xml_instance_s& in = xp->instances[i];
    out += "  instance " + std::string(in.label) + " of " +
           (in.component != nullptr ? leaf(in.component->filename) : "-") + " transform " +
           matrix(in.transform) + "\n";
    if (in.component != nullptr) pending.push_back(in.component);
  }
  occurrence(xp->root_occurrence, 2, out);
}

// The whole description: the top first, then each component in the order first reached.
inline std::string dump(const ZRIOP_xml_part_s* top) {
  std::string out;
  std::set<const void*> done;
  std::vector<const ZRIOP_xml_part_s*> pending{top};
  // Indexed because part appends to pending while the loop runs, which can move the vector's
  // storage and would invalidate iterators.
  for (size_t i = 0; i < pending.size(); ++i) part(pending[i], out, done, pending);
  return out;
}

}  // namespace zriop_xml_test

#endif
