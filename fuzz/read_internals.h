// The internal errors that readers of part files and object-manager data may end with on a
// damaged file: those that the object-file reader, its value and hand-coded record readers, the
// stubs and the tags, the part-file layer, the occurrence loader and the part reader's queries
// name for damage. Any other internal error from outside bytes is a broken invariant.
#ifndef FUZZ_READ_INTERNALS_H
#define FUZZ_READ_INTERNALS_H

#include <vector>

namespace fuzz_support {

inline const std::vector<const char*>& read_internals() {
  static const std::vector<const char*> texts = {
      "Expected flag byte of 0 or 1 for VLA, found %d",
      "Expected flag byte of 0 or 3 for string, found %d",
      "Have reference to untagged unloaded %s, but we don't have an array",
      "Have reference to untagged unloaded object, but we don't have an array",
      "do not have a new class for old class %s",
      "unexpected object class in read_format_4_object",
      "unexpected object class in read_format_6_object",
      "Array attribute %s::%s has been reduced from length %d to %d - this is not supported",
      "Bad single byte real value 0x%x",
      "Can not convert from UTF8 back to locale specific",
      "Mismatch between optional attribute class %s type %d and optional attribute %s type %d",
      "UTF8 string corruption",
      "UTF8 string VLA &%p contains a VLA",
      "Unknown buffer %d",
      "Fell off end of sub_file_id table",
      "bad compacted data, raw byte %02x",
      "incorrect schema found in file %s",
      "Could not find schema %s to delete from loading list",
      "type %d not supported",
      "object index %d outside of file",
      "asking sub file id index of non-tagged object %d",
      "asking untagged index of tagged object %d",
      "Existing object %p is of class %s not %s",
      "File index %d is out of range for %d",
      "old class handle - can't cope",
      "Can not handle changing types of optional attributes yet",
      "Failed to load schema %s %d",
      "Object %p is not a stub",
      "root object label wasn't 0 but %d",
      "File %s contains duplicate sub file ids %u for objects &%p and &%p",
      // The meta schema, for an attribute type without size.
      "Never heard of type %d before",
      // The object's own tag in a nested record: a sub-object whose class the file puts under
      // OM_tagged_object.
      "data->object_data_stack_top == data->object_data_stack + 1",
      // A link set read with a member twice, at checking level 1.
      "Assertion handler requested internal error for: index != OM_ALREADY_IN_LINK_SET",
      // A link set whose counts the file gives as all slots taken but not all deleted, met when
      // the read resolves a stub that it holds, at checking level 1.
      "Assertion handler requested internal error for: link_set->n_deleted_entries == "
      "link_set->size",
      // A guard of this reader for damage that no code is named for: classes whose superclass
      // links loop.
      "Superclass links of class %s form a loop",
      // The same for a class read with a subclass link that is no object, met when the read's
      // clean-up deletes one of its attributes.
      "Class %s has a bad subclass link &%p",
      "Class %s has a bad attribute chain at &%p",
      // The part-file layer.
      "Invalid units for part %d",
      "failed to initialise decompressor",
      "decompression failure %d",
      "can not seek backwards, delta %d",
      // The occurrence loader.
      "can not cope with index format %d",
      "Part file directory with illegal count : %d",
      "Illegal directory offset : = %d",
      // The part reader's queries.
      "Cannot find solid info for solid tag %d",
      "Cannot find solid %p (facet record %d) in solid_info table",
      "Cannot find solid %p in solid_table",
      "Cannot find facet topology %p in facet table",
      "bad tag file name \"%s\"",
      "can't search for fixed id partitions by file id",
      "Cannot find facet model data\n",
      "Cannot find instance %d in table for part %s, top part %s\n",
      "Invalid korvadine_tag in prototype - part->solid_info_count = %d",
  };
  return texts;
}

// The texts with which a reader throws again the internal error of a call that failed: the
// internal error before one of them is what names the damage.
inline const std::vector<const char*>& carried_internals() {
  static const std::vector<const char*> texts = {
      // The XML part description, of the assembly read that failed.
      "Error reading the assembly part",
  };
  return texts;
}

}  // namespace fuzz_support

#endif
