// Registries of moved classes and change-class functions, and the comparison of an old version
// of a schema with the current one.
//
// The registries are chains in persistent storage of the storage manager: a run of the storage
// manager that has ended takes them with it, and the next run starts with none.

#include "kelp/om/dictionary/om_schema_conversion.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema_conversion_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"

namespace {

// Raised by rollback when UNDO_to_markpoint answers a non-zero status; the code below covers a
// failed OM_undo. Either one replaces the comparison's own result or exception.
constexpr int kCodeUndoFailed = 780009;
constexpr int kCodeRollbackFailed = 780010;
// This code and the next are the two failures OM_compare_schema_structures turns into
// OM_schema_not_read; any other code is thrown on to the caller.
constexpr int kCodeNoSchemaDirectory = 780012;
constexpr int kCodeNoSchemaFile = 780013;
// Attributes of this name are left out of the structure comparison, as transient ones are, so a
// class that has one and a class that lacks it can still compare the same.
constexpr const char* kHolderName = "om_opt_att_values";

// One declaration of a move. The strings are persistent copies owned by the record, while mappings
// points at the caller's array. Records are pushed at the head of the chain and never changed
// afterwards.
struct Moved {
  Moved* next;
  char* old_schema;
  unsigned old_version;
  char* old_class;
  char* new_schema;
  unsigned new_version;
  char* new_class;
  int n_mappings;
  const OM_attribute_mapping_s* mappings;
};

// One registered function, valid for classes of schema versions up to and including version.
struct ChangeFn {
  char* schema;
  unsigned version;
  char* class_name;
  OM_change_obj_class_fn_t fn;
  ChangeFn* next;
};

// Heads of the two chains, newest record first. Both are walked from the head, which is what lets
// a later declaration or registration win over an earlier one that also matches.
Moved* moved_classes = nullptr;
ChangeFn* change_fns = nullptr;
SM__Hold hold;

// Must run before either chain is touched: once the run that owned the records has ended, the
// heads point at storage that is gone. They are therefore reset without being followed or freed.
void forget_ended_run() {
  if (hold.lapsed()) {
    moved_classes = nullptr;
    change_fns = nullptr;
    hold.drop();
  }
}

// Ties the chains to the present run of the storage manager. Both registering functions call it
// after allocating a record and before linking it, so that forget_ended_run can later tell that
// the records went with their run.
void take_storage() {
  if (!hold.current()) hold.take();
}

// A missing string object and one with no elements both read as "", so the results can go straight
// to strcmp. The text still belongs to the string object.
const char* text_of(const OM_string_s* s) {
  return s != nullptr && s->number_of_elements > 0 ? s->values : "";
}

// The first match from the head is the answer, not the one with the nearest version. A declaration
// up to version 11 serves versions 1 and 11 but not 12; for 12 the walk goes on to older
// declarations that may reach further. Names must match in case too.
const Moved* find_moved(const char* schema_name, unsigned version, const char* class_name) {
  forget_ended_run();
  if (schema_name == nullptr || class_name == nullptr) return nullptr;
  for (const Moved* m = moved_classes; m != nullptr; m = m->next)
    if (std::strcmp(m->old_class, class_name) == 0 &&
        std::strcmp(m->old_schema, schema_name) == 0 && m->old_version >= version)
      return m;
  return nullptr;
}

// The new class is looked up by name at each call, not when the move is declared, so a declaration
// may come before its class exists. No declaration gives NULL quietly; a declaration whose class
// is not there raises an error.
OM_class_s* target_of(const Moved* m) {
  if (m == nullptr) return nullptr;
  const int id = OM_lookup_class(m->new_class);
  // Only positive ids belong to current classes, so an id of -1 for an unknown name never reaches
  // OM__live_class.
  OM_class_s* klass = id > 0 ? OM__live_class(id) : nullptr;
  if (klass == nullptr) ERROR_raise(ERROR_line, OM__code_bad_class_id, "Bad class id %d", id);
  return klass;
}

// ---- Structure comparison ----

FILE* log_stream() {
  FILE* log = ERROR_ask_system_log_stream();
  return log != nullptr ? log : stderr;
}

// A finding ends the comparison: logged, with the class it concerns.
OM_schema_comparison_t finding(const char* text, const OM_class_s* klass, int* class_id) {
  FILE* log = log_stream();
  std::fputs(text, log);
  std::fflush(log);
  *class_id = klass != nullptr ? klass->id : -1;
  return OM_schema_differs;
}

// Sorting by object id makes the order of the schema's chain irrelevant: two schemas that list the
// same classes in different orders still pair up by position. Classes with the fixed-object-ids
// property take no part.
std::vector<OM_class_s*> listed_classes(const OM_schema_s* schema) {
  std::vector<OM_class_s*> classes;
  for (OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema)
    if ((c->properties & OM__class_fixed_object_ids_property) == 0) classes.push_back(c);
  std::stable_sort(classes.begin(), classes.end(), [](const OM_class_s* a, const OM_class_s* b) {
    return OM_ask_object_id_of_object(a) < OM_ask_object_id_of_object(b);
  });
  return classes;
}

// Looks at the first superclass link only; NULL for a class without one.
const OM_class_s* superclass_of(const OM_class_s* klass) {
  return klass->superclass_links != nullptr ? klass->superclass_links->superclass : nullptr;
}

bool compared_attribute(const OM_attribute_s* a) {
  return (a->properties & OM_transient_property) == 0 &&
         std::strcmp(text_of(a->name), kHolderName) != 0;
}

// Answers the given attribute itself when it takes part, so callers step on by passing
// next_attribute. NULL in gives NULL out, which ends the walk.
const OM_attribute_s* next_compared(const OM_attribute_s* a) {
  while (a != nullptr && !compared_attribute(a)) a = a->next_attribute;
  return a;
}

bool same_layout(const OM_attribute_s* a, const OM_attribute_s* b) {
  // Any negative length means a variable one. Two variable lengths agree whatever their values,
  // while fixed lengths must be equal.
  const bool variable_a = a->length < 0;
  const bool variable_b = b->length < 0;
  if (variable_a != variable_b || (!variable_a && a->length != b->length)) return false;
  if (a->type != b->type) return false;
  if ((a->properties & OM_optional_property) != (b->properties & OM_optional_property))
    return false;
  // The sub-object bit counts for pointers only; on any other type a difference in it is ignored.
  if (a->type == OM_pointer_type &&
      (a->properties & OM_subobject_property) != (b->properties & OM_subobject_property))
    return false;
  // Dimensions are compared one by one because the element count can't tell shapes apart: {2, 3},
  // {3, 2} and {6} all hold six elements.
  const int na = a->dims != nullptr ? a->dims->number_of_elements : 0;
  const int nb = b->dims != nullptr ? b->dims->number_of_elements : 0;
  if (na != nb) return false;
  for (int i = 0; i < na; ++i)
    if (a->dims->values[i] != b->dims->values[i]) return false;
  return true;
}

// Undoes in the reverse of the order in which the marks were set: the object manager's mark,
// placed last, goes first, then the markpoint.
void rollback(int markpoint, int om_mark) {
  if (!OM_undo(om_mark))
    ERROR_raise(ERROR_line, kCodeRollbackFailed, "Couldn't roll back over bad retrieval");
  const int status = UNDO_to_markpoint(markpoint, nullptr, nullptr);
  if (status != 0)
    ERROR_raise(ERROR_line, kCodeUndoFailed, "Couldn't UNDO over bad retrieval, status = %d",
                status);
}

}  // namespace

// ---- Moved classes ----

void OM_declare_class_moved(const char* old_schema_name, unsigned old_version,
                            const char* old_class_name, const char* new_schema_name,
                            unsigned new_version, const char* new_class_name, int n_mappings,
                            const OM_attribute_mapping_s* mappings) {
  forget_ended_run();
  // The new schema name may be NULL and is then stored as "". A NULL mappings pointer is accepted
  // only with a count of 0.
  if (old_schema_name == nullptr || old_class_name == nullptr || new_class_name == nullptr ||
      n_mappings < 0 || (n_mappings > 0 && mappings == nullptr))
    ERROR_internal(ERROR_line, "OM_declare_class_moved: bad arguments");
  auto* m = (Moved*)SM_alloc_persistent(sizeof(Moved));
  take_storage();
  *m = Moved{moved_classes,
             SM_string_copy_persistent(old_schema_name),
             old_version,
             SM_string_copy_persistent(old_class_name),
             SM_string_copy_persistent(new_schema_name != nullptr ? new_schema_name : ""),
             new_version,
             SM_string_copy_persistent(new_class_name),
             n_mappings,
             mappings};
  moved_classes = m;
}

OM_class_s* OM__lookup_moved_class_by_names(const char* schema_name, unsigned version,
                                            const char* class_name) {
  return target_of(find_moved(schema_name, version, class_name));
}

// Uses the name and version of the schema the class itself belongs to;
// OM_lookup_moved_class_with_atts takes them from the schema passed in.
OM_class_s* OM_lookup_moved_class(OM_class_s* klass) {
  const OM_schema_s* schema = OM__ask_class_schema(klass);
  return target_of(
      find_moved(text_of(schema->name), (unsigned)schema->version, text_of(klass->name)));
}

OM_class_s* OM_lookup_moved_class_with_atts(OM_class_s* klass, OM_schema_s* schema,
                                            int* n_mappings,
                                            const OM_attribute_mapping_s** mappings) {
  // The mappings are handed out before target_of runs, so they are already set if that raises an
  // error for a missing class.
  const Moved* m =
      find_moved(text_of(schema->name), (unsigned)schema->version, text_of(klass->name));
  *n_mappings = m != nullptr ? m->n_mappings : 0;
  *mappings = m != nullptr ? m->mappings : nullptr;
  return target_of(m);
}

// ---- Change-class functions ----

void OM_register_change_obj_class_fn(const char* schema_name, unsigned version,
                                     const char* class_name, OM_change_obj_class_fn_t fn) {
  forget_ended_run();
  if (schema_name == nullptr || class_name == nullptr || fn == nullptr)
    ERROR_internal(ERROR_line, "OM_register_change_obj_class_fn: bad arguments");
  // Only an equal version clashes: after "CH" version 11, "ch" version 11 is refused but "CH"
  // version 12 is accepted. The check comes before any allocation, so a refused call leaves the
  // chain as it was.
  for (const ChangeFn* c = change_fns; c != nullptr; c = c->next)
    if (c->version == version && strcasecmp(c->schema, schema_name) == 0 &&
        strcasecmp(c->class_name, class_name) == 0)
      ERROR_internal(ERROR_line, "Duplicate change object class function for %s/%u/%s",
                     schema_name, version, class_name);
  auto* c = (ChangeFn*)SM_alloc_persistent(sizeof(ChangeFn));
  take_storage();
  *c = ChangeFn{SM_string_copy_persistent(schema_name), version,
                SM_string_copy_persistent(class_name), fn, change_fns};
  change_fns = c;
}

// The version comes from the schema the converter reports for the class; a class with no such
// schema has no function. With functions registered for 11 and then 12, a class of version 9 gets
// the one for 12, the newest that reaches it.
OM_change_obj_class_fn_t OM__change_obj_class_fn_of(OM_class_s* klass) {
  forget_ended_run();
  if (change_fns == nullptr || klass == nullptr) return nullptr;
  const OM_schema_s* schema = CONV_schema_of_class_version(klass);
  if (schema == nullptr) return nullptr;
  const char* schema_name = text_of(schema->name);
  const char* class_name = text_of(klass->name);
  for (const ChangeFn* c = change_fns; c != nullptr; c = c->next)
    if (std::strcmp(c->schema, schema_name) == 0 && c->version >= (unsigned)schema->version &&
        std::strcmp(c->class_name, class_name) == 0)
      return c->fn;
  return nullptr;
}

// ---- Layout and structure comparison ----

bool OM_compare_att_disk_layout(int class_id_1, int attribute_id_1, int class_id_2,
                                int attribute_id_2) {
  return same_layout(CONV_ask_attribute_p(class_id_1, attribute_id_1),
                     CONV_ask_attribute_p(class_id_2, attribute_id_2));
}

// Pairs the classes by position in the two sorted lists and stops at the first finding. The id
// handed back is always that of a class of current, or -1.
OM_schema_comparison_t OM__compare_loaded_schemas(OM_schema_s* current, OM_schema_s* other,
                                                  int* class_id) {
  const std::vector<OM_class_s*> a = listed_classes(current);
  const std::vector<OM_class_s*> b = listed_classes(other);
  if (a.size() != b.size()) {
    // With unequal counts the shared front part is searched first, to name the class where the
    // lists part. Ids 10, 20, 30, 40 against 9, 20, 30 stop at 10; against 10, 20, 30 the front
    // agrees and the surplus class 40 is named. When the surplus is in other, the id is -1.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (OM_ask_object_id_of_object(a[i]) != OM_ask_object_id_of_object(b[i]))
        return finding("object ids of classes differ\n", a[i], class_id);
    return finding("schema have different number of classes\n",
                   n < a.size() ? a[n] : nullptr, class_id);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const OM_class_s* x = a[i];
    const OM_class_s* y = b[i];
    // The two schemas have separate class records, so superclasses are matched by name, not by
    // pointer. No superclass counts as the name "".
    const OM_class_s* sx = superclass_of(x);
    const OM_class_s* sy = superclass_of(y);
    if (std::strcmp(sx != nullptr ? text_of(sx->name) : "", sy != nullptr ? text_of(sy->name) : "") !=
        0)
      return finding("Superclass IDs differ\n", x, class_id);
    if (OM_ask_object_id_of_object(x) != OM_ask_object_id_of_object(y))
      return finding("Class object IDs differ\n", x, class_id);
    if (std::strcmp(text_of(x->name), text_of(y->name)) != 0)
      return finding("Class names differ\n", x, class_id);
    // Attributes are paired in chain order, without sorting, so the same attributes in another
    // order are a difference.
    const OM_attribute_s* p = next_compared(x->attributes);
    const OM_attribute_s* q = next_compared(y->attributes);
    for (; p != nullptr && q != nullptr;
         p = next_compared(p->next_attribute), q = next_compared(q->next_attribute)) {
      if (OM_ask_object_id_of_object(p) != OM_ask_object_id_of_object(q))
        return finding("attribute ids differ\n", x, class_id);
      if (std::strcmp(text_of(p->name), text_of(q->name)) != 0)
        return finding("attribute names differ\n", x, class_id);
      if (!same_layout(p, q)) return finding("attribute properties differ\n", x, class_id);
    }
    // One chain ran out before the other, so one class has attributes left over.
    if (p != nullptr || q != nullptr) return finding("attribute counts differ\n", x, class_id);
  }
  *class_id = -1;
  return OM_schema_same;
}

OM_schema_comparison_t OM_compare_schema_structures(const char* schema_name, int version,
                                                    int* class_id) {
  *class_id = -1;
  OM_schema_s* current = OM_lookup_current_schema(schema_name);
  // The current version compared with itself is the same, without reading it again: a version
  // read from its file leaves that file's tag file fully loaded, and a second read of it finds
  // nothing to read.
  if (current != nullptr && current->version == version) return OM_schema_same;
  // Everything from here on is temporary. Each way out handled below passes through rollback,
  // which also puts the current schema back in the table.
  const int markpoint = UNDO_set_markpoint();
  const int om_mark = OM_place_undo_mark();
  OM_set_undo_mark_importance(om_mark, true);
  TAG_undo_mark_set(OM_ask_tag_data_manager_id());
  OM_schema_comparison_t result = OM_schema_not_read;
  try {
    if (MACH__checking_level > 0) {
      const OM_schema_s* other = OM_lookup_schema(schema_name, version);
      if (other != current && other != nullptr)
        ERROR_assertion_failed(ERROR_line, "other_schema == current_schema || other_schema == NULL");
    }
    // The current version is taken out of the table before the old one of the same name is read.
    // The deletion doubles as a check: a name with no current schema, or one not in the table,
    // ends here with an internal error.
    if (current == nullptr ||
        !OM_delete_from_set(OM_ask_world()->schema_table, (OM_object_s*)current))
      ERROR_internal(ERROR_line, "Schema \"%s\" is not in the schema-table", schema_name);
    OM_schema_s* other = CONV_read_old_schema(schema_name, version);
    OM__initialise_loaded_classes();
    if (MACH__checking_level > 0 &&
        (other == nullptr || std::strcmp(text_of(other->name), schema_name) != 0))
      ERROR_assertion_failed(ERROR_line,
                             "strcmp(OM_ask_string(other_schema, ATT_name), schema_name) == 0");
    result = OM__compare_loaded_schemas(current, other, class_id);
  } catch (Kez::Error::Exception& ex) {
    const int code = ex.askCode();
    // The roll back comes before the rethrow, so the caller gets the error with the world already
    // restored.
    if (code != kCodeNoSchemaFile && code != kCodeNoSchemaDirectory) {
      rollback(markpoint, om_mark);
      throw;
    }
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    rollback(markpoint, om_mark);
    *class_id = -1;
    return OM_schema_not_read;
  }
  // A successful comparison is undone as well. The result and the class id are plain values and
  // outlast it, and the id is that of a class of the current schema, which stays.
  rollback(markpoint, om_mark);
  if (MACH__checking_level > 0 &&
      !OM_is_member_of_set(OM_ask_world()->schema_table, (OM_object_s*)current))
    ERROR_assertion_failed(ERROR_line,
                           "OM_is_member_of_set(OM_world->schema_table, (OM_object_p_t)current_schema)");
  return result;
}
