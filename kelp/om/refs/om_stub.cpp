// Stubs and stub references: the placeholders of objects that are not in memory, the world's
// list of inter-file stubs, the root objects' lists of local-file stubs and the red-black tree of
// each stub's references, ordered by the address of the referring field.
//
// Stubs are kept locked: every write to one unlocks it (which logs it), writes and locks it
// again, so that a stray write is caught and an undo restores the lock with the rest.

#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_file_history.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/undo/undo.h"

namespace {

using Ref = OM_stub_reference_s;

// One registration of interest in new inter-file stubs: fn runs, with data handed back to it, for
// each stub made with a nonzero tag of the file file_id.
struct CreatedEvent {
  TAG_file_s* file_id;
  OM__stub_created_fn_t fn;
  void* data;
};

// The walk cursor and the stub-created event record live in the storage manager's memory; a
// run of it that has ended takes them along.
SM__Hold hold;
// The stub the walk returned last. Null means both "not started" and "start over": the next step
// then returns the head of the list.
OM_stub_s* cursor = nullptr;
CreatedEvent* created_event = nullptr;
OM_stub_reference_event_fn_t reference_event = nullptr;

// The walk, the list changes and the registrations call this before they use cursor or
// created_event, since after a lapsed hold both point into memory that went with the run.
void forget_ended_run() {
  if (!hold.lapsed()) return;
  cursor = nullptr;
  created_event = nullptr;
  hold.drop();
}

// A null cursor leaves the hold as it is, because created_event may still depend on it.
void set_cursor(OM_stub_s* stub) {
  forget_ended_run();
  cursor = stub;
  if (stub != nullptr) hold.take();
}

// Must come before the write it covers, so that the undo log gets the old contents and not the new
// ones.
void log(const void* object) { OM__log_if_unlogged((OM_object_s*)object); }

// Opens a stub for writing; shut() locks it again.
void open(OM_stub_s* stub) {
  OM_unlock_object((OM_object_s*)stub);
  log(stub);
}
void shut(OM_stub_s* stub) { OM_lock_object((OM_object_s*)stub); }

// Keeps the world's count of live objects per class. The array lives in the undoable heap and is
// logged like the rest, so undoing a creation also takes back its count.
void count_instance(int class_id, int delta) {
  OM_int_vla_s* counts = OM_ask_world()->object_counts;
  if (counts == nullptr || class_id >= counts->number_of_elements)
    ERROR_internal(ERROR_line, "No instance count for class id %d", class_id);
  log(counts);
  counts->values[class_id] += delta;
}

// The inter-file list is linked by next down to a null at the tail, but the head's prev holds the
// tail, so both ends are reached at once. A sole stub has itself as prev. Stubs without references
// stand before those with references.
OM_stub_s* head() { return (OM_stub_s*)OM_ask_world()->inter_file_stubs; }
void set_head(OM_stub_s* stub) {
  OM_world_s* world = OM_ask_world();
  log(world);
  world->inter_file_stubs = (OM_object_s*)stub;
}

void require_stub(const void* stub) {
  if (!OM_is_stub(stub)) ERROR_internal(ERROR_line, "Object %p is not a stub", stub);
}

[[noreturn]] void too_deep() { ERROR_internal(ERROR_line, "Tree too deep"); }

// ---- The world's inter-file list ----

void set_next(OM_stub_s* stub, OM_stub_s* next) {
  // Works on a neighbour, never on the stub a caller holds open: shut() at the end would lock that
  // one too early.
  open(stub);
  stub->next = next;
  shut(stub);
}
void set_prev(OM_stub_s* stub, OM_stub_s* prev) {
  open(stub);
  stub->prev = prev;
  shut(stub);
}

// Takes the stub out of the world list; the stub's own links are left for the caller.
void unlink_inter_file(OM_stub_s* stub) {
  forget_ended_run();
  OM_stub_s* first = head();
  // Steps the walk back by one so that its next step lands on the stub that followed this one. For
  // the head there is no predecessor (its prev is the tail), so the cursor becomes null and the
  // walk goes on from the new head.
  if (cursor == stub) set_cursor(stub == first ? nullptr : stub->prev);
  // The successor inherits prev. When the head leaves, this also hands the tail pointer to the new
  // head. When the tail leaves, there is no successor and the head's prev must be moved to the new
  // tail instead.
  if (stub->next != nullptr)
    set_prev(stub->next, stub->prev);
  else if (stub != first)
    set_prev(first, stub->prev);
  // The head's prev is the tail, whose next must stay null, so for the head only the world's
  // pointer moves on.
  if (stub != first)
    set_next(stub->prev, stub->next);
  else
    set_head(stub->next);
}

// The stub is open for writing.
void move_to_tail(OM_stub_s* stub) {
  // Covers the sole stub too, which is its own prev; beyond this point the list still has a head
  // after the unlinking. With A, B and A moved: B becomes head with itself as prev, then B gets A
  // as next and as prev.
  if (stub == head()->prev) return;
  unlink_inter_file(stub);
  OM_stub_s* first = head();
  OM_stub_s* tail = first->prev;
  stub->next = nullptr;
  stub->prev = tail;
  set_next(tail, stub);
  set_prev(first, stub);
}

// The stub is open for writing.
void move_to_head(OM_stub_s* stub) {
  if (stub == head()) return;
  unlink_inter_file(stub);
  OM_stub_s* first = head();
  stub->next = first;
  // The tail has to be read from the old head before the next step overwrites that field with the
  // new head.
  stub->prev = first->prev;
  set_prev(first, stub);
  set_head(stub);
}

// ---- The tree of a stub's references ----

uintptr_t key_of(const Ref* node) { return OM__stub_reference_key(node->object, node->offset); }
// A missing child counts as black, which the balancing in insert() and remove() relies on for
// uncles, nephews and the null child of a removed leaf.
bool is_red(const Ref* node) { return node != nullptr && (node->om_flags & OM_stub_red_flag) != 0; }
void paint(Ref* node, bool red) {
  // Nothing is logged when the colour is already right, so repainting a node is free of cost to
  // the undo log.
  if (is_red(node) == red) return;
  log(node);
  if (red)
    node->om_flags |= OM_stub_red_flag;
  else
    node->om_flags &= (uint16_t)~OM_stub_red_flag;
}
void set_left(Ref* node, Ref* child) {
  log(node);
  node->left = child;
}
void set_right(Ref* node, Ref* child) {
  log(node);
  node->right = child;
}

// Puts replacement where old stood below parent (null: the root). The stub is open.
void replace_child(OM_stub_s* stub, Ref* parent, const Ref* old, Ref* replacement) {
  // Without a parent the root pointer in the stub itself is written, which is why callers need the
  // stub open even when they only rotate.
  if (parent == nullptr)
    stub->referencers = replacement;
  else if (parent->left == old)
    set_left(parent, replacement);
  else
    set_right(parent, replacement);
}

// Lifts the right child, which must exist, above node and returns it. The key order stays as it
// was; colours are left to the caller, and so is any path array, which no longer matches the tree
// afterwards.
Ref* rotate_left(OM_stub_s* stub, Ref* parent, Ref* node) {
  Ref* r = node->right;
  set_right(node, r->left);
  set_left(r, node);
  replace_child(stub, parent, node, r);
  return r;
}

// The mirror image of rotate_left: the left child must exist and is returned as the new top.
Ref* rotate_right(OM_stub_s* stub, Ref* parent, Ref* node) {
  Ref* l = node->left;
  set_left(node, l->right);
  set_right(l, node);
  replace_child(stub, parent, node, l);
  return l;
}

// The path from the root to the node of the key (last entry), or to the node below which it
// would hang; its length in *depth. Returns the node of the key or null.
Ref* descend(const OM_stub_s* stub, uintptr_t key, Ref** path, int* depth) {
  // Nodes have no parent pointer, so this recorded path is the only way back up for insert(),
  // remove() and the step to the next reference. The length is tested before each store, which
  // keeps it inside the callers' arrays.
  int d = 0;
  Ref* node = stub->referencers;
  while (node != nullptr) {
    if (d >= OM__STUB_PATH_MAX) too_deep();
    path[d++] = node;
    const uintptr_t k = key_of(node);
    if (key == k) break;
    node = key < k ? node->left : node->right;
  }
  *depth = d;
  return node;
}

// Only object and offset of the reference are read, so callers may pass a temporary that was never
// in a tree.
[[noreturn]] void duplicate(const Ref* reference) {
  ERROR_lprintf("Top object:\n");
  OM_error_print_object(OM_ask_top_object(reference->object));
  ERROR_lprintf("Referencing object:\n");
  OM_error_print_object(reference->object);
  ERROR_internal(ERROR_line, "duplicate stub reference: offset %d", reference->offset);
}

// Hangs the node in the stub's tree. A duplicate key raises before anything changes.
void insert(OM_stub_s* stub, Ref* node) {
  Ref* path[OM__STUB_PATH_MAX + 2];
  int depth = 0;
  if (descend(stub, key_of(node), path, &depth) != nullptr) duplicate(node);
  open(stub);
  node->left = node->right = nullptr;
  // A new node goes in red: that leaves the number of black nodes on each path unchanged, and the
  // only rule that can break is that a red node has no red child.
  node->om_flags |= OM_stub_red_flag;
  if (depth == 0) {
    stub->referencers = node;
    // The first reference turns the stub into a referenced one, and those belong at the back of
    // the world list. Local-file stubs are not on that list.
    if (stub->root_object == nullptr) move_to_tail(stub);
  } else {
    Ref* parent = path[depth - 1];
    if (key_of(node) < key_of(parent))
      set_left(parent, node);
    else
      set_right(parent, node);
    // The node's parent is path[i].
    Ref* x = node;
    // The loop needs a grandparent, so it stops when the parent is the root (i is 0). A red root
    // left by the recolouring is mended by the final paint to black.
    int i = depth - 1;
    while (i >= 1 && is_red(path[i])) {
      Ref* p = path[i];
      Ref* g = path[i - 1];
      Ref* gg = i >= 2 ? path[i - 2] : nullptr;
      const bool left_side = g->left == p;
      Ref* uncle = left_side ? g->right : g->left;
      // Red uncle: parent and uncle turn black and the grandparent red, which keeps the black
      // counts but may clash with the node above it. So the grandparent becomes x and the search
      // goes on two levels higher.
      if (is_red(uncle)) {
        paint(p, false);
        paint(uncle, false);
        paint(g, true);
        x = g;
        i -= 2;
        continue;
      }
      if (left_side) {
        // An inner child is first turned outward. With g=30, p=10, x=20, the left turn puts 20
        // above 10 and makes it p; the right turn at 30 then gives 20 over 10 and 30, painted
        // black over two reds.
        if (p->right == x) p = rotate_left(stub, g, p);
        rotate_right(stub, gg, g);
      } else {
        if (p->left == x) p = rotate_right(stub, g, p);
        rotate_left(stub, gg, g);
      }
      paint(p, false);
      paint(g, true);
      // The top of the turned subtree is black, so nothing above it can clash, and path no longer
      // matches the tree.
      break;
    }
  }
  paint(stub->referencers, false);
  shut(stub);
}

// Takes the node of the key out of the stub's tree; null when there is none. Identities are
// kept: a node with two children changes place with its successor, not contents with it.
Ref* remove(OM_stub_s* stub, uintptr_t key) {
  require_stub(stub);
  Ref* path[OM__STUB_PATH_MAX + 2];
  int depth = 0;
  // Nothing is opened or logged before the node is found, so a missing key leaves the stub
  // untouched.
  Ref* z = descend(stub, key, path, &depth);
  if (z == nullptr) return nullptr;
  open(stub);
  const int zi = depth - 1;
  // A node with two children cannot simply be cut out. Its successor y, the leftmost node of the
  // right subtree, has no left child, so after the exchange z has one child at most.
  if (z->left != nullptr && z->right != nullptr) {
    Ref* y = z->right;
    path[depth++] = y;
    while (y->left != nullptr) {
      if (depth >= OM__STUB_PATH_MAX) {
        shut(stub);
        too_deep();
      }
      y = y->left;
      path[depth++] = y;
    }
    const int yi = depth - 1;
    Ref* zparent = zi > 0 ? path[zi - 1] : nullptr;
    Ref* zl = z->left;
    Ref* zr = z->right;
    Ref* yr = y->right;
    log(z);
    log(y);
    y->left = zl;
    z->left = nullptr;
    z->right = yr;
    // When the successor is z's own right child, linking zr below y would make y its own child, so
    // z goes there directly. Otherwise z takes y's place as left child of y's parent. With 20 over
    // 10 and 30, and 25 left of 30, 25 moves to the top and 20 hangs left of 30 until it is cut
    // out.
    if (zr == y) {
      y->right = z;
    } else {
      y->right = zr;
      set_left(path[yi - 1], z);
    }
    replace_child(stub, zparent, z, y);
    // Colours belong to the places, not to the nodes, so they are exchanged as well; the tree then
    // has the same black counts as before the exchange.
    const uint16_t zc = z->om_flags & OM_stub_red_flag;
    const uint16_t yc = y->om_flags & OM_stub_red_flag;
    z->om_flags = (uint16_t)((z->om_flags & ~OM_stub_red_flag) | yc);
    y->om_flags = (uint16_t)((y->om_flags & ~OM_stub_red_flag) | zc);
    // The path must follow the exchange, as the parents used for unlinking and rebalancing are
    // read from it.
    path[zi] = y;
    path[yi] = z;
  }
  // z now has at most one child; path[depth - 1] is z.
  Ref* child = z->left != nullptr ? z->left : z->right;
  Ref* parent = depth >= 2 ? path[depth - 2] : nullptr;
  // Noted before the node is cut out: the child may be null, and afterwards a null on both sides
  // of the parent would not tell which side is short.
  bool x_left = parent != nullptr && parent->left == z;
  replace_child(stub, parent, z, child);
  // Cutting out a red node changes no black count. With a black one the paths through x are one
  // black short; a red x makes up for it by turning black, otherwise the loop repairs it.
  if (!is_red(z)) {
    Ref* x = child;
    int i = depth - 2;  // x's parent is path[i]
    while (i >= 0 && !is_red(x)) {
      Ref* p = path[i];
      Ref* g = i >= 1 ? path[i - 1] : nullptr;
      Ref* w = x_left ? p->right : p->left;
      // The sibling's side holds at least one more black node than x's side, so in a sound tree
      // the sibling exists.
      if (w == nullptr) {
        shut(stub);
        ERROR_internal(ERROR_line, "Stub &%p has corrupt red-black tree", (void*)stub);
      }
      // A red sibling is turned above the parent, which makes the parent red and gives x a black
      // sibling, the form the cases below need. The parent sinks one level, so the path gets an
      // extra entry and i moves with it.
      if (is_red(w)) {
        paint(w, false);
        paint(p, true);
        if (x_left)
          rotate_left(stub, g, p);
        else
          rotate_right(stub, g, p);
        // w now stands between g and p.
        path[i] = w;
        path[i + 1] = p;
        ++i;
        g = w;
        w = x_left ? p->right : p->left;
      }
      Ref* near = x_left ? w->left : w->right;
      Ref* far = x_left ? w->right : w->left;
      // No red nephew to borrow from: reddening the sibling makes both sides equally short, so the
      // shortage moves up to the parent. If that is red, the loop ends and it is painted black.
      if (!is_red(near) && !is_red(far)) {
        paint(w, true);
        x = p;
        --i;
        if (i >= 0) x_left = path[i]->left == x;
        continue;
      }
      // Only the near nephew is red: it is turned above the sibling, so that the red node lies on
      // the far side, where the final turn needs it.
      if (!is_red(far)) {
        paint(near, false);
        paint(w, true);
        w = x_left ? rotate_right(stub, p, w) : rotate_left(stub, p, w);
        far = x_left ? w->right : w->left;
      }
      // The sibling takes over the parent's place and colour while the parent and the far nephew
      // turn black. That adds one black to x's side and keeps the count on the other, so the
      // repair is complete.
      paint(w, is_red(p));
      paint(p, false);
      paint(far, false);
      if (x_left)
        rotate_left(stub, g, p);
      else
        rotate_right(stub, g, p);
      // Setting x to the root makes the last paint keep the root black; it no longer stands for
      // the short subtree.
      x = stub->referencers;
      break;
    }
    if (x != nullptr) paint(x, false);
  }
  log(z);
  // The links are cleared so that the node can be freed or inserted again by the caller without
  // leading back into the tree.
  z->left = z->right = nullptr;
  // Losing the last reference sends an inter-file stub to the front, among the unreferenced ones.
  // The counterpart is the move to the tail in insert().
  if (stub->referencers == nullptr && stub->root_object == nullptr) move_to_head(stub);
  shut(stub);
  return z;
}

bool by_tag(const OM_attribute_s* attribute) {
  return attribute != nullptr && attribute->type == OM_tag_type;
}

// Whether the field of the reference points back at the stub.
bool points_back(const Ref* reference, const OM_stub_s* stub) {
  // Reads the field by copying, with the width its attribute calls for: a 32-bit tag or a pointer.
  // A tag also counts when it differs from the stub's own but is mapped to the stub.
  const char* field = (const char*)reference->object + reference->offset;
  if (by_tag(reference->attribute)) {
    uint32_t tag = 0;
    std::memcpy(&tag, field, sizeof tag);
    return tag == stub->tag || (tag != 0 && TAG_ask_pointer_of_tag(tag) == stub);
  }
  const void* value = nullptr;
  std::memcpy(&value, field, sizeof value);
  return value == stub;
}

void clear_field(const Ref* reference) {
  char* field = (char*)reference->object + reference->offset;
  // The zeroed width must match the attribute: clearing a pointer's worth of bytes in a tag field
  // would run into whatever follows it.
  log(reference->object);
  if (by_tag(reference->attribute))
    std::memset(field, 0, sizeof(uint32_t));
  else
    std::memset(field, 0, sizeof(void*));
}

void free_reference(Ref* reference, OM_stub_s* stub) {
  // Called with the reference already out of the tree. The callback comes first, while the rule,
  // history and cell of the reference still exist, and only for inter-file stubs.
  if (reference_event != nullptr && stub->root_object == nullptr)
    reference_event(reference, stub, OM_stub_reference_freed);
  // A rule must not go on holding a reference that is gone; the last one leaving may end it.
  if (reference->resolve_rule != nullptr) OM_set_stubref_resolve_rule(reference, nullptr);
  if (reference->file_ref_history != nullptr) {
    OM__release_file_history(reference->file_ref_history);
    log(reference);
    reference->file_ref_history = nullptr;
  }
  // The count goes down together with the cell, as in free_stub(); each creation counts one up.
  count_instance(OM_stub_reference_c, -1);
  OM__free(reference, OM__CELL_SIZE, false);
}

const char* class_label(const void* object) {
  const OM_class_s* klass = OM__live_class(((const OM_object_s*)object)->isa);
  return klass != nullptr ? OM__class_name(klass) : "?";
}

OM_stub_s* new_stub() {
  // Comes back unlocked for the creator to fill in and shut(). Fields not set here keep what the
  // allocation gave; the creators count on root_object, referencers and tag being null unless they
  // set them.
  auto* stub = (OM_stub_s*)OM__alloc_cell(OM_stub_c);
  const OM_class_s* klass = OM__live_class(OM_stub_c);
  if (klass != nullptr) stub->om_method_descriptor = (OM_method_descriptor_s*)klass->class_descriptor;
  stub->object_class = -1;
  count_instance(OM_stub_c, 1);
  return stub;
}

void unlink_local(OM_stub_s* stub) {
  OM_root_object_s* root = (OM_root_object_s*)stub->root_object;
  // Unlike the world list, a local-file list starts with a stub whose prev is null, so the root
  // object's pointer is moved only in that case.
  if (stub->prev != nullptr)
    set_next(stub->prev, stub->next);
  else if (root != nullptr && root->local_file_stubs == (OM_object_s*)stub) {
    log(root);
    root->local_file_stubs = (OM_object_s*)stub->next;
  }
  if (stub->next != nullptr) set_prev(stub->next, stub->prev);
}

void free_stub(OM_stub_s* stub) {
  count_instance(OM_stub_c, -1);
  OM__free(stub, OM__CELL_SIZE, false);
}

}  // namespace

// ---- Queries ----

bool OM_is_stub(const void* p) { return OM__is_stub(p); }

bool OM__is_inter_file_stub(const void* p) {
  return OM_is_stub(p) && ((const OM_stub_s*)p)->root_object == nullptr;
}

int OM_ask_stub_object_class(const OM_stub_s* stub) {
  require_stub(stub);
  return stub->object_class;
}

int OM__is_stub_alive(const OM_stub_s* stub) { return (stub->om_flags & OM_stub_alive_flag) != 0; }

void OM__set_stub_alive(OM_stub_s* stub) {
  require_stub(stub);
  open(stub);
  stub->om_flags |= OM_stub_alive_flag;
  shut(stub);
}

// Looks up by the address of the field, not by the object alone, and gives null when the stub has
// no reference there.
OM_stub_reference_s* OM__ask_stub_reference(const OM_stub_s* stub, const void* object,
                                            int offset) {
  require_stub(stub);
  Ref* path[OM__STUB_PATH_MAX + 2];
  int depth = 0;
  return descend(stub, OM__stub_reference_key(object, offset), path, &depth);
}

OM_object_s* OM_ask_stubref_object(const OM_stub_reference_s* reference) {
  return reference->object;
}
int OM_ask_stubref_offset(const OM_stub_reference_s* reference) { return reference->offset; }
int OM_ask_stubref_attribute_id(const OM_stub_reference_s* reference) {
  return reference->attribute != nullptr ? reference->attribute->id : 0;
}
bool OM_ask_stubref_reference_by_tag(const OM_stub_reference_s* reference) {
  return by_tag(reference->attribute);
}

OM_stub_reference_s* OM__existing_stub_reference(const OM_stub_s* stub, const void* object,
                                                 int offset) {
  if (!OM_is_stub(stub))
    ERROR_raise(ERROR_line, OM__code_no_stub_reference, "%p is not a stub", (const void*)stub);
  Ref* reference = OM__ask_stub_reference(stub, object, offset);
  if (reference == nullptr)
    ERROR_raise(ERROR_line, OM__code_no_stub_reference, "There is no stub reference from %p to %p",
                object, (const void*)stub);
  return reference;
}

int OM_ask_stub_reference_version(const OM_stub_s* stub, const void* object, int offset) {
  return OM__existing_stub_reference(stub, object, offset)->version;
}

// The leftmost node, so the reference with the lowest field address; null for an unreferenced
// stub. Together with OM__next_stub_reference it walks the references in address order.
OM_stub_reference_s* OM__first_stub_reference(const OM_stub_s* stub) {
  require_stub(stub);
  Ref* node = stub->referencers;
  int depth = 0;
  while (node != nullptr && node->left != nullptr) {
    if (++depth > OM__STUB_PATH_MAX) too_deep();
    node = node->left;
  }
  return node;
}

OM_stub_reference_s* OM__next_stub_reference(const OM_stub_s* stub,
                                             const OM_stub_reference_s* reference) {
  require_stub(stub);
  Ref* path[OM__STUB_PATH_MAX + 2];
  int depth = 0;
  // The reference must still be in this stub's tree, so a loop that frees references has to ask
  // for the next one before freeing the current one.
  if (descend(stub, key_of(reference), path, &depth) != reference)
    ERROR_internal(ERROR_line, "Could not find stub ref &%p under stub &%p",
                   (const void*)reference, (const void*)stub);
  if (reference->right != nullptr) {
    Ref* node = reference->right;
    while (node->left != nullptr) node = node->left;
    return node;
  }
  // Without a right subtree the successor is the nearest ancestor reached from its left side. For
  // 15, right child of 10, itself left child of 20: 10 is passed over and 20 is returned. If there
  // is none, this was the last reference.
  for (int i = depth - 2; i >= 0; --i)
    if (path[i]->left == path[i + 1]) return path[i];
  return nullptr;
}

// ---- Creation ----

namespace {

OM_stub_s* make_inter_file_stub(unsigned tag, bool point_tag) {
  OM_stub_s* stub = new_stub();
  stub->tag = tag;
  if (tag != 0) stub->om_flags |= OM_stub_has_tag_flag;
  OM_stub_s* first = head();
  // A new stub has no references and so belongs at the front. It takes over the tail pointer from
  // the old head, whose prev then becomes an ordinary link.
  stub->next = first;
  stub->prev = first != nullptr ? first->prev : stub;
  if (first != nullptr) set_prev(first, stub);
  set_head(stub);
  forget_ended_run();
  // The tag is mapped before the event is raised, so the callback can already find the stub by its
  // tag. The stub stays unlocked until the callback has returned.
  if (point_tag) TAG_set_tag_pointer(tag, stub);
  if (created_event != nullptr && tag != 0 && created_event->file_id == TAG_ask_file_id_of_tag(tag))
    created_event->fn(stub, created_event->data);
  shut(stub);
  return stub;
}

}  // namespace

OM_stub_s* OM__create_inter_file_stub(unsigned tag) { return make_inter_file_stub(tag, false); }

OM_stub_s* OM__create_inter_file_stub_of_tag(unsigned tag) {
  return make_inter_file_stub(tag, true);
}

OM_stub_s* OM__create_local_file_stub(OM_root_object_s* root_object, int save_label) {
  OM_stub_s* stub = new_stub();
  stub->root_object = (OM_object_s*)root_object;
  stub->save_label = save_label;
  auto* first = (OM_stub_s*)root_object->local_file_stubs;
  // The new stub becomes the first of the root object's list, with prev left null, which is how
  // unlink_local() knows it.
  stub->next = first;
  if (first != nullptr) set_prev(first, stub);
  log(root_object);
  root_object->local_file_stubs = (OM_object_s*)stub;
  shut(stub);
  return stub;
}

void OM__renew_stub_reference(OM_stub_reference_s* reference, uint32_t version,
                              OM_file_history_s* file_history) {
  log(reference);
  reference->version = (int32_t)version;
  OM_file_history_s* previous = reference->file_ref_history;
  // The same history again leaves its reference count alone. Otherwise the new one is counted
  // first and the old one released only once the reference has let go of it.
  if (previous == file_history) return;
  if (file_history != nullptr) OM__add_file_history_reference(file_history);
  reference->file_ref_history = file_history;
  if (previous != nullptr) OM__release_file_history(previous);
}

OM_stub_reference_s* OM__make_stub_reference(OM_object_s* object, int offset, OM_stub_s* stub,
                                             uint32_t version, const OM_attribute_s* attribute,
                                             OM_file_history_s* file_history, bool copied) {
  require_stub(stub);
  // While a stub is being replaced its references are being redirected, so one added now could be
  // missed and left pointing at the stub.
  if ((stub->om_flags & OM_stub_being_resolved_flag) != 0)
    ERROR_internal(ERROR_line,
                   "Seem to be creating a reference to stub &%p while it is being replaced",
                   (void*)stub);
  // A duplicate field is refused before anything is made.
  {
    Ref* path[OM__STUB_PATH_MAX + 2];
    int depth = 0;
    Ref* existing = descend(stub, OM__stub_reference_key(object, offset), path, &depth);
    // insert() would refuse the duplicate too, but only after a cell had been allocated and
    // counted.
    if (existing != nullptr) {
      Ref probe{};
      probe.object = object;
      probe.offset = offset;
      duplicate(&probe);
    }
  }
  auto* reference = (Ref*)OM__alloc_cell(OM_stub_reference_c);
  count_instance(OM_stub_reference_c, 1);
  reference->object = object;
  reference->offset = offset;
  reference->version = (int32_t)version;
  reference->attribute = const_cast<OM_attribute_s*>(attribute);
  if (file_history != nullptr) {
    if (MACH__checking_level > 0 && reference->file_ref_history != nullptr)
      ERROR_assertion_failed(ERROR_line, "stub_ref->file_ref_history == NULL");
    OM__add_file_history_reference(file_history);
    reference->file_ref_history = file_history;
  }
  insert(stub, reference);
  log(object);
  char* field = (char*)object + offset;
  // A field held by tag is written only where multiple revisions are supported, otherwise it keeps
  // its contents; a field held by pointer is made to point at the stub itself.
  if (by_tag(attribute)) {
    if (OM_ask_multiple_revisions_supported()) std::memcpy(field, &stub->tag, sizeof stub->tag);
  } else {
    std::memcpy(field, &stub, sizeof stub);
  }
  object->om_flags |= OM_has_stub_references_flag;
  // Raised last, when the tree, the field and the object's flag all agree, so the callback sees a
  // finished reference.
  if (reference_event != nullptr && stub->root_object == nullptr)
    reference_event(reference, stub, copied ? OM_stub_reference_copied : OM_stub_reference_made);
  return reference;
}

// ---- Removal and repair ----

void OM_delete_stub_reference_from(OM_stub_s* stub, OM_object_s* object, int offset) {
  require_stub(stub);
  Ref* reference = OM__ask_stub_reference(stub, object, offset);
  if (reference == nullptr)
    ERROR_raise(ERROR_line, OM__code_no_stub_reference,
                "Could not find stub reference for object %s &%p offset %d in stub &%p",
                object != nullptr ? class_label(object) : "?", (void*)object, offset, (void*)stub);
  // Checked before the tree changes, so that a refused deletion leaves it whole.
  if (!points_back(reference, stub))
    ERROR_internal(ERROR_line, "deleting stub ref &%p from object &%p which does not point back at it",
                   (void*)reference, (void*)object);
  // The tree goes first, as the key comes from the reference, which must still be alive. The field
  // is cleared before the cell is freed, since its place and width are read from the reference.
  remove(stub, key_of(reference));
  clear_field(reference);
  free_reference(reference, stub);
  // An inter-file stub goes with its last reference, along with its tag, so the caller must not
  // use the stub after this call unless it is marked as being resolved.
  if (stub->root_object == nullptr && stub->referencers == nullptr &&
      (stub->om_flags & OM_stub_being_resolved_flag) == 0)
    OM__delete_stub(stub, true);
}

// Drops only the bookkeeping: the referring field keeps its value, and the stub stays even without
// references. Finding another node at the same address counts as an error.
void OM__free_stub_reference(OM_stub_s* stub, OM_stub_reference_s* reference) {
  require_stub(stub);
  if (OM__ask_stub_reference(stub, reference->object, reference->offset) != reference)
    ERROR_internal(ERROR_line, "Could not find stub ref &%p under stub &%p", (void*)reference,
                   (void*)stub);
  remove(stub, key_of(reference));
  free_reference(reference, stub);
}

// While the mark is set, new references are refused and the stub outlives its last reference;
// whoever sets it has to clear it or delete the stub.
void OM__set_stub_being_resolved(OM_stub_s* stub, bool being_resolved) {
  require_stub(stub);
  open(stub);
  if (being_resolved)
    stub->om_flags |= OM_stub_being_resolved_flag;
  else
    stub->om_flags &= (uint16_t)~OM_stub_being_resolved_flag;
  shut(stub);
}

void OM_fixup_stub_reference(OM_stub_s* stub, OM_object_s* old_object, int old_offset,
                             OM_object_s* new_object, int new_offset) {
  if (MACH__checking_level > 0 && !OM_is_stub(stub))
    ERROR_internal(ERROR_line, "&%p is not a stub", (void*)stub);
  require_stub(stub);
  // Follows a field that has moved. The key is its address, so the node must leave the tree under
  // the old key and enter it under the new one; changing it in place would break the order. The
  // contents of the fields are not touched.
  const uintptr_t new_key = OM__stub_reference_key(new_object, new_offset);
  Ref* reference = OM__ask_stub_reference(stub, old_object, old_offset);
  if (reference == nullptr)
    ERROR_raise(ERROR_line, OM__code_no_stub_reference,
                "Could not find stub reference for object &%p offset %d in stub &%p",
                (void*)old_object, old_offset, (void*)stub);
  // An unchanged key would find the reference itself, which is no duplicate. Checked before the
  // removal, so a refusal leaves the reference where it was.
  if (new_key != key_of(reference) && OM__ask_stub_reference(stub, new_object, new_offset) != nullptr) {
    Ref probe{};
    probe.object = new_object;
    probe.offset = new_offset;
    duplicate(&probe);
  }
  // If this was the only reference, the stub goes to the front of the world list here and to the
  // back again in insert(), which also steps a walk standing on it.
  remove(stub, key_of(reference));
  log(reference);
  reference->object = new_object;
  reference->offset = new_offset;
  reference->om_flags &= (uint16_t)~OM_stub_red_flag;
  insert(stub, reference);
  log(new_object);
  new_object->om_flags |= OM_has_stub_references_flag;
}

// Deletes either kind of stub. Remaining references are refused for a local-file stub only; for an
// inter-file stub they are the caller's business.
void OM__delete_stub(OM_stub_s* stub, bool delete_tag) {
  require_stub(stub);
  OM_unlock_object((OM_object_s*)stub);
  if ((stub->om_flags & OM_stub_has_tag_flag) != 0 || stub->root_object == nullptr) {
    unlink_inter_file(stub);
    if (delete_tag && stub->tag != 0) {
      const unsigned tag = stub->tag;
      // The file has to be asked for while the tag still exists. It is deleted as well when this
      // was its last tag.
      TAG_file_s* file = TAG_ask_file_id_of_tag(tag);
      TAG_delete_tag(tag);
      if (file != nullptr && TAG_ask_num_tags_in_file(file) == 0) TAG_delete_file(file);
    }
  } else {
    if (stub->referencers != nullptr) {
      OM_lock_object((OM_object_s*)stub);
      ERROR_internal(ERROR_line, "Deleting referenced stub");
    }
    unlink_local(stub);
  }
  free_stub(stub);
}

void OM__delete_local_file_stub(OM_stub_s* stub) {
  require_stub(stub);
  if (MACH__checking_level > 0 && stub->tag != 0)
    ERROR_assertion_failed(ERROR_line, "stub->tag == NULL_TAG");
  if (stub->referencers != nullptr) ERROR_internal(ERROR_line, "Deleting referenced stub");
  OM_unlock_object((OM_object_s*)stub);
  unlink_local(stub);
  free_stub(stub);
}

// Relies on the order of the world list: unreferenced stubs come first, so the first referenced
// one ends the search.
void OM__delete_unreferenced_inter_file_stubs(void) {
  OM_stub_s* stub = head();
  while (stub != nullptr && stub->referencers == nullptr) {
    // Read before the deletion frees the cell. A stub being resolved is passed over without ending
    // the loop.
    OM_stub_s* next = stub->next;
    if ((stub->om_flags & OM_stub_being_resolved_flag) == 0) OM__delete_stub(stub, true);
    stub = next;
  }
}

// ---- Walks and events ----

OM_stub_s* OM__first_inter_file_stub(void) {
  set_cursor(head());
  return cursor;
}

// Stubs may be deleted or moved between steps, as unlink_inter_file() keeps the cursor on the
// list. After a null result the next call begins again at the head.
OM_stub_s* OM__next_inter_file_stub(void) {
  forget_ended_run();
  set_cursor(cursor != nullptr ? cursor->next : head());
  return cursor;
}

void OM__end_inter_file_stub_walk(void) { set_cursor(nullptr); }

void OM__check_stub_walk_after_undo(void) {
  forget_ended_run();
  if (cursor == nullptr || OM_ask_world() == nullptr) return;
  // The undo gave the list back as it stood at the mark; a stub made after the mark is gone,
  // and a cell of it reused later would look like a stub on the list.
  for (const OM_stub_s* s = head(); s != nullptr; s = s->next)
    if (s == cursor) return;
  set_cursor(nullptr);
}

// There is one callback at a time: a new one replaces the old, and null turns the events off.
void OM_register_stub_reference_event_cb(OM_stub_reference_event_fn_t fn) { reference_event = fn; }

namespace {

// Undoing the markpoint that registered the event forgets it.
void forget_created_event(void* record) {
  // The comparison matters because this record may have been unregistered and another one
  // registered since; that one must stay.
  if (created_event == record) created_event = nullptr;
}

// The undo module frees the record when that markpoint is undone or discarded; a registration
// still standing then is forgotten with it rather than left pointing at freed memory.
void free_created_event(void* record) {
  forget_created_event(record);
  SM_free(record);
}

}  // namespace

void OM__register_stub_created_event(TAG_file_s* file_id, OM__stub_created_fn_t fn, void* data) {
  forget_ended_run();
  if (created_event != nullptr) ERROR_internal(ERROR_line, "Only one stub created event allowed");
  // The record's life is that of the markpoint; without one nothing would free it.
  if (UNDO_ask_latest_markpoint() <= 0)
    ERROR_internal(ERROR_line, "Stub created event registered outside an undo markpoint");
  auto* record = (CreatedEvent*)SM_alloc_persistent(sizeof(CreatedEvent));
  record->file_id = file_id;
  record->fn = fn;
  record->data = data;
  // Saved before it is overwritten, so that undoing to the markpoint puts back the former value.
  // The record is filled in before it becomes visible.
  UNDO_save_bytes(&created_event, sizeof created_event);
  created_event = record;
  hold.take();
  UNDO_set_handler(record, forget_created_event, free_created_event);
}

void OM__unregister_stub_created_event(TAG_file_s* file_id) {
  forget_ended_run();
  if (MACH__checking_level > 0) {
    if (created_event == nullptr) ERROR_assertion_failed(ERROR_line, "stub_created_event != NULL");
    if (created_event->file_id != file_id)
      ERROR_assertion_failed(ERROR_line, "stub_created_event->file_id == file_id");
  }
  // The record itself is not freed here: the undo handler still holds it and frees it with its
  // markpoint.
  created_event = nullptr;
}

// Forgets all state of this module outside the world; the event record is let go of, not freed.
void OM__reset_stubs(void) {
  cursor = nullptr;
  created_event = nullptr;
  reference_event = nullptr;
  hold.drop();
}

// ---- Check ----

namespace {

// Walks the reference tree of one stub and reports through control. The two flags together demand
// a resolve rule on each reference.
struct TreeCheck {
  const OM_stub_s* stub;
  OM_check_control_s* control;
  bool multiple_revisions;
  bool unconfigured;

  void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Without a control the check still runs, for its result alone. Longer messages are cut at the
    // buffer's size.
    if (control == nullptr) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OM_check_message(control, "%s", text);
  }

  // The black height of the subtree, or -1 at its first fault.
  int height(const Ref* node, int depth) {
    if (node == nullptr) return 1;
    // Ends the descent even when damaged links form a circle.
    if (depth > OM__STUB_PATH_MAX) {
      say("Stub: %u - tree out of order\n", stub->tag);
      return -1;
    }
    if (by_tag(node->attribute)) {
      if (!points_back(node, stub)) {
        say("Stub: %u thinks that &%p references it by tag but it doesn't\n", stub->tag,
            (void*)node->object);
        return -1;
      }
    } else if (!points_back(node, stub)) {
      say("Stub: %u  thinks that &%p references it by pointer but it doesn't\n", stub->tag,
          (void*)node->object);
      return -1;
    }
    // A reference whose top object is itself a resolve rule is exempt, as it has no need of one.
    if (multiple_revisions && unconfigured && node->resolve_rule == nullptr &&
        !OM__is_ip_resolve_rule(OM_ask_top_object(node->object))) {
      ERROR_lprintf("Stub reference &%p of object &%p\n", (const void*)node, (void*)node->object);
      say("Inter file stub: %u(&%p) is missing a resolve rule on stub reference %p\n", stub->tag,
          (const void*)stub, (const void*)node);
      return -1;
    }
    const uintptr_t k = key_of(node);
    if ((node->left != nullptr && key_of(node->left) >= k) ||
        (node->right != nullptr && key_of(node->right) <= k)) {
      say("Stub: %u - tree out of order\n", stub->tag);
      return -1;
    }
    if (is_red(node) && (is_red(node->left) || is_red(node->right))) {
      say("Stub: %u has corrupt red-black tree, red node &%p has red child\n", stub->tag,
            (const void*)node);
      return -1;
    }
    // Both sides must hold equally many black nodes. A null counts 1, so a black root over two red
    // leaves gets 1 from each side and returns 2.
    const int l = height(node->left, depth + 1);
    if (l < 0) return -1;
    const int r = height(node->right, depth + 1);
    if (r < 0) return -1;
    if (l != r) {
      say("Stub: %u has corrupt red-black tree\n", stub->tag);
      return -1;
    }
    return l + (is_red(node) ? 0 : 1);
  }
};

}  // namespace

OM_check_status_t OM__check_stub(const OM_stub_s* stub, OM_check_control_s* control) {
  // The rules below concern the world list, which local-file stubs are not on.
  if (stub->root_object != nullptr) return 0;
  OM_check_status_t status = 0;
  auto fail = [&](const char* rule) {
    if (control != nullptr) OM_check_message(control, "Stub &%p %s", (const void*)stub, rule);
    status = 3;
  };
  const OM_stub_s* first = head();
  const bool referenced = stub->referencers != nullptr;
  // The head is left out because its prev is the tail, which may well be referenced. This and the
  // next test together check that unreferenced stubs stand before referenced ones.
  if (!referenced && stub != first && stub->prev != nullptr && stub->prev->referencers != nullptr)
    fail("has no referencers but prev stub does");
  if (referenced && stub->next != nullptr && stub->next->referencers == nullptr)
    fail("has referencers but next stub does");
  // Only the tail may have a null next, and the head's prev must name it.
  if (stub->next == nullptr && (first == nullptr || first->prev != stub))
    fail("has NULL next but isn't last in world");
  if (stub->prev == stub && first != stub) fail("has prev of itself but isn't first in world");
  if (stub->next == stub) fail("has next of itself");
  TreeCheck check{stub, control, false, false};
  // Without a tag there is no file to ask, so the resolve rule test stays off for such stubs.
  if (OM_ask_multiple_revisions_supported() && stub->tag != 0) {
    check.multiple_revisions = true;
    check.unconfigured = TAG_is_unconfigured_tag_file(TAG_ask_file_id_of_tag(stub->tag));
  }
  if (check.height(stub->referencers, 0) < 0) status = 3;
  return status;
}
