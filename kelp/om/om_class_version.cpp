// The hook that makes a class version: a class of an old schema read under another superclass
// than the one it was saved with.

#include "kelp/error/error.h"
#include "kelp/om/om_class.h"
#include "kelp/om/om_class_private.h"
#include "kelp/om/om_object_private.h"

namespace {

OM_create_class_version_fn_t create_class_version_fn = nullptr;

}  // namespace

OM_create_class_version_fn_t OM__set_create_class_version_fn(OM_create_class_version_fn_t fn) {
  const OM_create_class_version_fn_t previous = create_class_version_fn;
  create_class_version_fn = fn;
  return previous;
}

void OM_register_create_class_version_fn(OM_create_class_version_fn_t fn) {
  OM__set_create_class_version_fn(fn);
}

OM_class_s* OM_create_class_version(OM_schema_s* schema, OM_class_s* klass,
                                    OM_class_s* superclass) {
  // Refused at every checking level: without a hook there is nothing to call.
  if (create_class_version_fn == nullptr)
    ERROR_internal(ERROR_line, "create_class_version_fn != NULL");
  OM_class_s* version = create_class_version_fn(schema, klass, superclass);
  if (version == nullptr)
    ERROR_internal(ERROR_line, "create_class_version_fn made no version of class %s",
                   OM__class_name(klass));
  return version;
}
