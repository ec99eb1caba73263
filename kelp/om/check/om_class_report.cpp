// The class report and the class-reference report: a class of the meta schema in text, read
// from its records as they stand.

#include <cctype>
#include <cstdio>
#include <cstring>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/check/om_print_private.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/check/om_reports_private.h"

namespace {

// The id is tested only while checking is on; with checking off it goes straight to the lookup,
// and the caller must pass a valid one. A negative id is caught first and never reaches
// OM_valid_class_id.
const OM_class_s* checked_class(int class_id) {
  if (MACH__checking_level >= 1 && (class_id < 0 || !OM_valid_class_id(class_id)))
    ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", class_id);
  return OM_ask_class_of_class_id(class_id);
}

// Turns a missing string, or one without characters, into "", so that the result can go straight
// to a %s or to strlen.
const char* chars_of(const OM_string_s* s) {
  const char* text = s != nullptr ? OM_ask_string_chars(s) : nullptr;
  return text != nullptr ? text : "";
}

// The class itself must not be null; callers that follow links or tables test the pointer first.
const char* name_of(const OM_class_s* klass) { return chars_of(klass->name); }

// The piece goes through "%s", so a percent sign in it would print as it stands. A count of 0
// prints nothing.
void repeat(void* destination, OM_print_fn_t print, const char* piece, int n) {
  for (int i = 0; i < n; ++i) print(destination, "%s", piece);
}

// "Class <name>" underlined with as many of the piece as it has characters.
void title(void* destination, OM_print_fn_t print, const OM_class_s* klass, const char* under) {
  print(destination, "Class %s\n", name_of(klass));
  // The space after "Class" counts too: a name of 4 characters gets 6 + 4 = 10 pieces.
  repeat(destination, print, under, (int)std::strlen("Class ") + (int)std::strlen(name_of(klass)));
  print(destination, "\n\n");
}

// Reads only the first superclass link. A class without one prints nothing, not even the blank
// line.
void superclass_line(void* destination, OM_print_fn_t print, const OM_class_s* klass) {
  const OM_class_link_s* link = klass->superclass_links;
  if (link == nullptr || link->superclass == nullptr) return;
  print(destination, "Has superclass: %s\n", name_of(link->superclass));
  print(destination, "\n");
}

// Both properties are stored as prohibitions, so a class with neither bit set reads "Inheritable
// Instantiable".
void inheritance_words(void* destination, OM_print_fn_t print, const OM_class_s* klass) {
  print(destination, "%s ",
        OM_has_class_property(klass->id, 0x2) ? "Uninheritable" : "Inheritable");
  print(destination, "%s\n",
        OM_has_class_property(klass->id, 0x1) ? "Uninstantiable" : "Instantiable");
}

// Each text carries its own trailing space or newline, so the loops print the matching words one
// after another without a separator.
struct Word {
  int bit;
  const char* text;
};

// The words are printed in table order, not in the order of the bits: 0x10000 comes before 0x4000.
// Properties 0x4001 give "Transient Two-Way ". A bit that is not listed prints nothing.
constexpr Word kAttributeWords[] = {
    {0x1, "Transient "},      {0x10, "Classvar "},     {0x20, "Unique "},
    {0x40, "Null_Valid "},    {0x100, "Large_Array "}, {0x200, "Deref "},
    {0x400, "Not_Freeze "},   {0x800, "Read_Public "}, {0x1000, "Write_Public "},
    {0x10000, "SubObject "},  {0x4000, "Two-Way "},
};

// Bits 0x1 and 0x2 are not listed because inheritance_words prints them in both states; these
// lines appear only when their bit is set.
constexpr Word kClassLines[] = {
    {0x4, "Stored in POM\n"}, {0x8, "Private\n"},   {0x10, "Instantiated\n"},
    {0x20, "Any Null\n"},     {0x40, "Any Empty\n"},
};

// A missing array counts as empty, so a caller that tests the count first may then read the
// elements.
int count_of(const OM_int_vla_s* v) { return v != nullptr ? v->number_of_elements : 0; }

// Prints one row: padded columns first, then the optional parts, each ending in a space so that
// the next can follow directly. The widths are minimums, so a name longer than 27 characters is
// printed whole and pushes the rest to the right.
void attribute_line(void* destination, OM_print_fn_t print, const OM_attribute_s* a) {
  print(destination, "%-27s %-3d %-10s", chars_of(a->name), a->id, OM_ask_type_string(a->type));
  print(destination, "%-7d %-5d", a->length, a->size);
  // Dimensions 3 and 4 print as "[3][4] "; an attribute without dimensions prints nothing here.
  if (count_of(a->dims) > 0) {
    for (int i = 0; i < a->dims->number_of_elements; ++i)
      print(destination, "[%d]", a->dims->values[i]);
    print(destination, " ");
  }
  if (count_of(a->strides) > 0) {
    print(destination, "Stride ");
    for (int i = 0; i < a->strides->number_of_elements; ++i)
      print(destination, "[%d]", a->strides->values[i]);
    print(destination, " ");
  }
  const OM_pointer_vla_s* classes = a->pointer_classes;
  // Two classes A and B print as "->(A,B) ". A null entry keeps its comma but has no name, so the
  // position of the others can still be read.
  if (classes != nullptr && classes->number_of_elements > 0) {
    print(destination, "->(");
    for (int i = 0; i < classes->number_of_elements; ++i) {
      const auto* c = (const OM_class_s*)classes->values[i];
      print(destination, "%s%s", i > 0 ? "," : "", c != nullptr ? name_of(c) : "");
    }
    print(destination, ") ");
  }
  for (const Word& w : kAttributeWords)
    if ((a->properties & w.bit) != 0) print(destination, "%s", w.text);
  // The cast below is valid only for an attribute whose own class descends from the constrained
  // one. The test for a positive id comes first, so that OM_is_subclass is never asked about an id
  // that is not set.
  if (OM_constrained_attribute_c > 0 && OM_is_subclass(a->isa, OM_constrained_attribute_c)) {
    const auto* c = (const OM_constrained_attribute_s*)a;
    const struct {
      const char* label;
      const OM_object_s* value;
    } limits[] = {{"IV: ", c->initial_value}, {"LB: ", c->lower_bound}, {"UB: ", c->upper_bound}};
    for (const auto& limit : limits) {
      // A limit that is absent drops its label as well.
      if (limit.value == nullptr) continue;
      print(destination, "%s", limit.label);
      OM__print_value_object(destination, print, limit.value);
      print(destination, " ");
    }
  }
  print(destination, "\n");
}

void layout(void* destination, OM_print_fn_t print, const OM_class_s* klass) {
  print(destination, "Complete layout of all attributes: \n");
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n = flat != nullptr ? flat->number_of_elements : 0;
  // The cells run down the left column and then down the right. With n = 5 there are 3 rows: cells
  // 0, 1 and 2 on the left, 3 and 4 on the right, and the last row has no right-hand cell because
  // 2 + 3 is not below 5.
  const int rows = (n + 1) / 2;
  // Reads the flat table without testing it, which holds because the loop makes no turn when the
  // table is missing. A null entry still takes up its cell, with offset 0 and a blank name.
  auto cell = [&](int i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    print(destination, "%4d: %-32s ", a != nullptr ? a->offset : 0,
          a != nullptr ? chars_of(a->name) : "");
  };
  for (int i = 0; i < rows; ++i) {
    cell(i);
    if (rows + i < n) cell(rows + i);
    print(destination, "\n");
  }
  const OM_int_vla_s* offsets = klass->pointer_offsets;
  const OM_int_vla_s* properties = klass->pointer_properties;
  const int n_offsets = count_of(offsets);
  // Prints blocks of ten, an offsets line above its properties line. With 23 offsets the blocks
  // start at 0, 10 and 20, and the last one ends at 23.
  for (int first = 0; first < n_offsets; first += 10) {
    const int end = first + 10 < n_offsets ? first + 10 : n_offsets;
    print(destination, "Pointer Offsets:    ");
    for (int i = first; i < end; ++i) print(destination, " %4d", offsets->values[i]);
    print(destination, "\n");
    print(destination, "Pointer Properties: ");
    // Runs over the offsets' range, not the properties' own, so that the two lines stay in step;
    // where the properties array is shorter or missing, 0 is printed.
    for (int i = first; i < end; ++i)
      print(destination, " %4d", i < count_of(properties) ? properties->values[i] : 0);
    print(destination, "\n");
  }
  print(destination, "\n");
}

// The reference report uses this twice, to decide whether to print at all and to choose its rows,
// so both must agree.
bool refers(const OM_attribute_s* a) { return a->type == OM_pointer_type || a->type == OM_tag_type; }

}  // namespace

// Picks the format by the class of the value object, trying the kinds in turn, and the first match
// wins. It adds no label, space or newline; attribute_line supplies those.
void OM__print_value_object(void* destination, OM_print_fn_t print, const OM_object_s* value) {
  const int isa = value->isa;
  // An id that is not positive matches nothing, so a value class that is not set falls through to
  // the next test.
  auto is = [isa](int class_id) { return class_id > 0 && OM_is_subclass(isa, class_id); };
  if (is(OM_int_value_c)) {
    print(destination, "%d", OM_ask_int(value, ATT_value));
  } else if (is(OM_char_value_c)) {
    const char c = OM_ask_char(value, ATT_value);
    // The cast matters because isprint is undefined for a negative char. A byte that does not
    // print is shown as three octal digits: a newline becomes \012 and the byte 0xE9 becomes \351.
    if (std::isprint((unsigned char)c))
      print(destination, "'%c'", c);
    else
      print(destination, "\\%03o", (unsigned)(unsigned char)c);
  } else if (is(OM_string_value_c)) {
    print(destination, "\"%s\"", OM_ask_string(value, ATT_value));
  } else if (is(OM_real_value_c)) {
    // Seventeen significant digits are enough to read the same double back, at the price of
    // printing 0.1 as 0.10000000000000001.
    print(destination, "%-.17g", OM_ask_real(value, ATT_value));
  } else if (is(OM_logical_value_c)) {
    print(destination, "%s", OM_ask_logical(value, ATT_value) ? "True" : "False");
  } else if (is(OM_date_value_c)) {
    const date_s date = OM_ask_date(value, ATT_value);
    char text[CLOCK_DATE_STRING_SIZE] = "";
    CLOCK_get_date_string(&date, true, text);
    print(destination, "%s", text);
  } else {
    print(destination, ">>> Unknown value <<<");
  }
}

// Prints the class in a fixed order: heading, links, figures, properties, own attributes and, for
// an initialised class, the full layout. The output goes out piece by piece through the print
// function, so nothing is collected first.
void OM_custom_print_class(void* destination, OM_print_fn_t print, int class_id) {
  const OM_class_s* klass = checked_class(class_id);
  title(destination, print, klass, "=");
  superclass_line(destination, print, klass);
  if (klass->subclass_links != nullptr) {
    print(destination, "Has loaded subclasses:");
    // Counts the names already printed. At 5 and 10 a new row starts with 22 blanks, the width of
    // "Has loaded subclasses:".
    int k = 0;
    for (const OM_class_link_s* l = klass->subclass_links; l != nullptr; l = l->next_subclass_link) {
      // Rows of five under the first name.
      if (k > 0 && k % 5 == 0) print(destination, "\n%22s", "");
      print(destination, " %s", l->subclass != nullptr ? name_of(l->subclass) : "");
      ++k;
    }
    print(destination, "\n");
  }
  // The element size is the negated product of length and size: a length of -1 and a size of 8
  // give 8. A class without a variable attribute shows 0.
  const OM_attribute_s* variable = klass->variable_attribute;
  print(destination, "Size: %d, Alignment: %d, Element size: %d, State: %d\n", klass->size,
        klass->alignment, variable != nullptr ? -(variable->length * variable->size) : 0,
        klass->state);
  // Includes the address of the class record, so this line can differ between runs of the same
  // program.
  print(destination, "Id: %d, Level: %d, Index: %d, Definition: &%p\n", klass->id, klass->level,
        klass->index, (const void*)klass);
  inheritance_words(destination, print, klass);
  for (const Word& w : kClassLines)
    if (OM_has_class_property(class_id, w.bit)) print(destination, "%s", w.text);
  print(destination, "\n");
  if (klass->attributes == nullptr) {
    print(destination, "Class has no attributes defined\n");
  } else {
    print(destination, "Attributes belonging to this class\n");
    print(destination, "Name                        Id  Type     Length  Size  Properties\n");
    repeat(destination, print, "=", 65);
    print(destination, "\n");
    for (const OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
      attribute_line(destination, print, a);
  }
  print(destination, "\n");
  // Bit 0x1 of the state decides whether the flat attribute and pointer tables are printed;
  // without it they are not read.
  if ((klass->state & 0x1) != 0) {
    layout(destination, print, klass);
  } else {
    print(destination, "Class not initialised yet\n");
    print(destination, "\n");
  }
}

// The stream function and stdout belong together: the destination must be of the kind that the
// print function expects.
void OM_print_class(int class_id) { OM_custom_print_class(stdout, OM__print_to_stream, class_id); }

void OM_custom_print_class_refs(void* destination, OM_print_fn_t print, int class_id) {
  const OM_class_s* klass = checked_class(class_id);
  // The search stops at the first reference. A class with none prints nothing at all, so the
  // heading and the column titles never stand over an empty table.
  bool any = false;
  for (const OM_attribute_s* a = klass->attributes; a != nullptr && !any; a = a->next_attribute)
    any = refers(a);
  if (!any) return;
  repeat(destination, print, "=", 93);
  print(destination, "\n");
  title(destination, print, klass, "-");
  superclass_line(destination, print, klass);
  inheritance_words(destination, print, klass);
  print(destination, "\n");
  print(destination,
        "Name                       Type            Transient Update Delete Codep  Traverse    "
        "Inter\n");
  repeat(destination, print, "-", 96);
  print(destination, "\n");
  for (const OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute) {
    if (!refers(a)) continue;
    // Each property prints either its word or the same number of blanks, so the columns stay
    // aligned: 8 characters for the direction, 10 for transient, 7 each for the next three and 12
    // for the traversal.
    const int p = a->properties;
    print(destination, "%-27s", chars_of(a->name));
    print(destination, "%s", (p & 0x4000) != 0 ? "two_way " : "one_way ");
    print(destination, "%-8s", OM_ask_type_string(a->type));
    print(destination, "%s", (p & 0x1) != 0 ? "transient " : "          ");
    print(destination, "%s", (p & 0x200000) != 0 ? "notify " : "       ");
    print(destination, "%s", (p & 0x400000) != 0 ? "allow  " : "       ");
    print(destination, "%s", (p & 0x20000) != 0 ? "codep  " : "       ");
    // Two independent bits share one column, so all four combinations are spelled out, each 12
    // characters wide.
    const bool on_delete = (p & 0x800000) != 0, on_transfer = (p & 0x1000000) != 0;
    if (on_delete && on_transfer)
      print(destination, "delete xfer ");
    else if (on_delete)
      print(destination, "delete      ");
    else if (on_transfer)
      print(destination, "xfer        ");
    else
      print(destination, "            ");
    if ((p & 0x2000000) != 0) print(destination, "inter_file");
    if ((p & 0x40000000) != 0) print(destination, "inter_part");
    print(destination, "\n");
  }
  print(destination, "\n\n\n");
}
