// Object ids: numbers unique within one file, handed out by the file's root object.

#include <cstdlib>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag.h"

namespace {

constexpr uint32_t kLargeObjectIds = 0xC0000000u;

// Read once per process: -1 not yet read, 0 refused, 1 allowed.
int large_ids_allowed = -1;

void log(const void* object) { OM__log_if_unlogged((OM_object_s*)object); }

bool is_a(const void* object, int class_id) {
  const int isa = ((const OM_object_s*)object)->isa;
  return class_id > 0 && OM_valid_class_id(isa) && OM_is_subclass(isa, class_id);
}

bool allow_large_ids() {
  if (large_ids_allowed < 0) large_ids_allowed = std::getenv("OM_ALLOW_LARGE_OBJECT_IDS") != nullptr;
  return large_ids_allowed == 1;
}

const char* file_name_of(const OM_root_object_s* root) {
  const char* name = root->file_id != nullptr ? TAG_ask_filename_of_file_id(root->file_id) : nullptr;
  return name != nullptr ? name : "";
}

bool in_schema_file(const OM_root_object_s* root) {
  return root->file_head != nullptr && is_a(root->file_head, OM_schema_c);
}

}  // namespace

void OM__reset_large_object_ids(void) { large_ids_allowed = -1; }

unsigned OM_alloc_object_id(OM_root_object_s* root) {
  if (root == nullptr) ERROR_internal(ERROR_line, "No root object to give an object id");
  const uint32_t id = root->next_object_id;
  if (id > kLargeObjectIds && !in_schema_file(root) && !allow_large_ids())
    ERROR_raise(ERROR_line, OM__code_large_object_id, "Trying to allocate large object_id %u for %s",
                id, file_name_of(root));
  if (id > OM__last_object_id)
    ERROR_raise(ERROR_line, OM__code_object_id_limit, "Hit limit on object ids for %s",
                file_name_of(root));
  log(root);
  root->next_object_id = id + 1;
  return id;
}

void OM_set_object_id(void* object) {
  OM_root_object_s* root = OM_ask_root_object(object);
  if (root == nullptr) ERROR_internal(ERROR_line, "object &%p has no root object for an id", object);
  const unsigned id = OM_alloc_object_id(root);
  log(object);
  ((OM_tagged_object_s*)object)->tag = id;
}

void OM_force_set_object_id(void* object, unsigned id) {
  // The tag field of an object that owns a tag, or passed it to a stub, holds that tag: the id
  // is the tag's sub-file id, and overwriting the field would give the object another tag.
  const auto* tagged = (const OM_tagged_object_s*)object;
  if ((tagged->om_flags & (OM_owns_tag_flag | OM_tag_passed_to_stub_flag)) != 0)
    ERROR_internal(ERROR_line, "Cannot force object id %u on object &%p, which holds tag %u", id,
                   object, tagged->tag);
  log(object);
  ((OM_tagged_object_s*)object)->tag = id;
  OM_root_object_s* root = OM_ask_root_object(object);
  if (root == nullptr || root->next_object_id > id) return;
  // A saved id at the top of the range would wrap the counter to ids in use; the counter stops
  // one past the last id that may be handed out, so the next allocation is refused instead.
  const uint32_t next = id >= OM__last_object_id ? OM__last_object_id + 1 : id + 1;
  if (next == root->next_object_id) return;
  log(root);
  root->next_object_id = next;
}

unsigned OM_increment_object_id(unsigned id, unsigned n) { return id + n; }

unsigned OM_ask_object_id_of_object(const void* object) {
  const bool checking = MACH__checking_level > 0;
  if (checking && (object == nullptr || !OM_valid_pointer(object) || !is_a(object, OM_tagged_object_c)))
    ERROR_raise(ERROR_line, OM__code_tagless_object_id, "Object &%p is not a tagged object", object);
  const auto* tagged = (const OM_tagged_object_s*)object;
  // An object whose tag passed to a stub still holds the tag in its tag field, not its id.
  const unsigned id =
      (tagged->om_flags & (OM_owns_tag_flag | OM_tag_passed_to_stub_flag)) != 0
          ? TAG_ask_sub_file_id_of_tag(tagged->tag)
          : tagged->tag;
  if (checking && id == 0) ERROR_internal(ERROR_line, "object_id of object &%p is 0", object);
  return id;
}

unsigned OM_ask_object_id_of_attribute(int class_id, int attribute_id) {
  return OM_ask_object_id_of_object(OM_ask_attribute_p(class_id, attribute_id));
}
