// The object-manager world as the boot makes it: a booted object heap that answers class facts
// from the world's class records, and the meta schema built in it by OM__create_meta_schema;
// either through the object manager's boot, or the meta schema alone in a heap booted by hand.
// For tests and benchmarks of the dictionary and of what is built on it.
#ifndef TESTKIT_OM_META_WORLD_H
#define TESTKIT_OM_META_WORLD_H

namespace testkit::om {

// Builds the meta schema in the booted heap, which holds no world yet; the function registry
// is started first.
void build_meta_world();
// Boots the object manager as a host does. The system log that the first boot of a process
// opens goes to /dev/null, and the log stream current before the boot stays current.
void boot_meta_world();
// For benchmarks: boots the object manager once per process.
void start_meta_world_once();
// After build_meta_world: forgets the world and sets every meta class and attribute id back to
// 0; the heap's shutdown frees the objects.
void clear_meta_world();

}  // namespace testkit::om

#endif
