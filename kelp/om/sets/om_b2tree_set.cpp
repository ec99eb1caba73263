// The ordered set: a height-balanced tree of persistent nodes. Trees come from files, so no
// walk trusts a link: every path is counted against the height limit before anything is
// changed, whole-tree walks keep an explicit stack of that bound and refuse a node reached
// twice, and the functions are taken by name only under the family rule. A tree that a file
// gave out of shape (links to other objects, nodes without a member, one node or member in two
// places, members out of order) is refused as a corrupt tree set, 580078, whichever call meets
// it.

#include "kelp/om/sets/om_b2tree_set.h"

#include <new>
#include <unordered_set>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kCodeTooDeep = 580045;
constexpr int kCodeCorrupt = 580078;
constexpr int kCodeNoFunction = 580082;
constexpr int kCodeNotInSet = 580135;
constexpr int kMax = OM_b2tree_max_height;

using Node = OM_b2tree_node_s;

OM_b2tree_set_s* as_tree(OM_set_s* set) { return (OM_b2tree_set_s*)set; }

void log(void* object) { OM__log_if_unlogged((OM_object_s*)object); }

[[noreturn]] void too_deep() {
  ERROR_raise(ERROR_line, kCodeTooDeep, "OM_insert_into_b2tree_set: MAX_HEIGHT reached");
}

Node*& child(Node* node, int dir) { return dir < 0 ? node->left : node->right; }

// A link as a file gives it may name any object, or none: only a node is followed.
Node* followed(const void* set, Node* node) {
  if (node != nullptr &&
      (!OM_valid_pointer(node) || ((const OM_object_s*)node)->isa != OM_b2tree_node_c))
    ERROR_raise(ERROR_line, kCodeCorrupt, "b2tree set &%p links to &%p, which is no node", set,
                (void*)node);
  return node;
}
Node* root_of(const OM_b2tree_set_s* set) { return followed(set, set->b2tree_root); }
Node* next_of(const void* set, Node* node, int dir) { return followed(set, child(node, dir)); }

// A damaged file may leave a node without its member; the compare functions are the host's and
// are never handed a null object.
OM_object_s* member_of(const void* set, const Node* node) {
  if (node->object == nullptr)
    ERROR_raise(ERROR_line, kCodeCorrupt, "b2tree set &%p node &%p holds no member", set,
                (const void*)node);
  return node->object;
}

// ---- The two functions ----

// Both names must serve one family, each in its own role; a host's functions serve the host
// family in every role.
OM_function_fn_t family_function(const char* lookup_name, const char* object_name,
                                 OM__function_role_t role) {
  if (lookup_name == nullptr || object_name == nullptr) return nullptr;
  for (int f = 0; f < OM__family_count; ++f) {
    const auto family = (OM__function_family_t)f;
    OM_function_fn_t lookup = OM__lookup_family_function(lookup_name, family, OM__role_lookup_compare);
    OM_function_fn_t object = OM__lookup_family_function(object_name, family, OM__role_object_compare);
    if (lookup != nullptr && object != nullptr)
      return role == OM__role_lookup_compare ? lookup : object;
  }
  return nullptr;
}

// The name a refused pair is reported by: the lookup compare's when it serves no family in its
// role, else the object compare's.
const char* refused_name(const char* lookup_name, const char* object_name) {
  for (int f = 0; f < OM__family_count; ++f)
    if (OM__lookup_family_function(lookup_name, (OM__function_family_t)f,
                                   OM__role_lookup_compare) != nullptr)
      return object_name;
  return lookup_name;
}

[[noreturn]] void no_function(const char* name) {
  ERROR_raise(ERROR_line, kCodeNoFunction, "No function \"%s\" found to call",
              name != nullptr ? name : "(null)");
}

using Compare = OM_set_compare_fn_t;

Compare compare_fn(OM_b2tree_set_s* set, OM__function_role_t role) {
  OM_function_s* f = role == OM__role_lookup_compare ? &set->lookup_compare : &set->object_compare;
  if (f->function == nullptr) {
    OM_function_fn_t fn =
        family_function(set->lookup_compare.name, set->object_compare.name, role);
    if (fn == nullptr) no_function(f->name);
    log(set);
    f->function = fn;
  }
  return (Compare)(void (*)(void))f->function;
}

Compare object_compare(OM_b2tree_set_s* set) {
  return compare_fn(set, OM__role_object_compare);
}

// ---- Nodes ----

Node* new_node(OM_b2tree_set_s* set, OM_object_s* object) {
  auto* node = (Node*)OM_create_object(OM_b2tree_node_c);
  OM_init_storable_object((OM_storable_object_s*)node, set);
  log(node);
  node->left = nullptr;
  node->right = nullptr;
  node->object = object;
  node->balance = 0;
  return node;
}

// The links are cleared first: the node's deletion must not follow them to the member or to
// nodes that stay.
void delete_node(Node* node) {
  log(node);
  node->left = nullptr;
  node->right = nullptr;
  node->object = nullptr;
  OM_delete_object(node);
}

void link(OM_b2tree_set_s* set, Node* parent, int dir, Node* node) {
  if (parent == nullptr) {
    log(set);
    set->b2tree_root = node;
  } else {
    log(parent);
    child(parent, dir) = node;
  }
}

void set_balance(Node* node, int balance) {
  if (node->balance == balance) return;
  log(node);
  node->balance = (int16_t)balance;
}

// ---- Whole-tree walks ----

// Walks the tree with an explicit stack of at most the height limit, calling in_order(node)
// between a node's subtrees and post_order(node, left height, right height) after them, which
// answers the node's height. A link back to a node on the path is a path without end and raises
// 580045 like any path over the limit; a node reached again by another path (links shared
// between subtrees) goes to shared(node) and is not entered again. Nothing is changed, so a
// caller that goes on to change the tree has seen all of it first.
template <class InOrder, class PostOrder, class Shared>
void walk(OM_b2tree_set_s* set, InOrder in_order, PostOrder post_order, Shared shared) {
  struct Frame {
    Node* node;
    int stage;  // 0: left next, 1: right next, 2: done
    int left_height;
    int right_height;
  };
  Frame frames[kMax];
  int n = 0;
  std::unordered_set<const Node*> seen;
  auto enter = [&](Node* node, int* height) {
    *height = 0;
    if (node == nullptr) return;
    bool fresh = true;
    try {
      fresh = seen.insert(node).second;
    } catch (const std::bad_alloc&) {
      ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to walk b2tree set &%p",
                  (void*)set);
    }
    if (!fresh) {
      for (int i = 0; i < n; ++i)
        if (frames[i].node == node) too_deep();
      shared(node);
      return;
    }
    if (n >= kMax) too_deep();
    frames[n++] = {node, 0, 0, 0};
  };
  int root_height = 0;
  enter(root_of(set), &root_height);
  while (n > 0) {
    Frame& f = frames[n - 1];
    if (f.stage == 0) {
      f.stage = 1;
      enter(next_of(set, f.node, -1), &f.left_height);
    } else if (f.stage == 1) {
      f.stage = 2;
      in_order(f.node);
      enter(next_of(set, f.node, 1), &f.right_height);
    } else {
      const int height = post_order(f.node, f.left_height, f.right_height);
      if (--n > 0) {
        Frame& parent = frames[n - 1];
        (parent.stage == 1 ? parent.left_height : parent.right_height) = height;
      }
    }
  }
}

int taller(Node*, int left_height, int right_height) {
  return 1 + (left_height > right_height ? left_height : right_height);
}

[[noreturn]] void shared_node(OM_b2tree_set_s* set, const Node* node) {
  ERROR_raise(ERROR_line, kCodeCorrupt, "b2tree set &%p reaches node &%p twice", (void*)set,
              (const void*)node);
}

// The nodes in order, after the whole tree was walked.
std::vector<Node*> nodes_in_order(OM_b2tree_set_s* set) {
  std::vector<Node*> order;
  // The size a file gave is only a hint until the walk has met that many nodes.
  const size_t hint = set->size > 0 ? (size_t)set->size : 0;
  try {
    order.reserve(hint < 65536 ? hint : 65536);
  } catch (const std::bad_alloc&) {
  }
  walk(
      set,
      [&](Node* node) {
        try {
          order.push_back(node);
        } catch (const std::bad_alloc&) {
          ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to walk b2tree set &%p",
                      (void*)set);
        }
      },
      taller, [&](Node* node) { shared_node(set, node); });
  return order;
}

// ---- The iterator: a chain of persistent cells, the top being the current node ----

struct Cell {
  Node* node;
  Cell* next;
};

Cell* top_of(const OM_set_iterator_s* it) { return (Cell*)(void*)it->state; }

void push(OM_set_iterator_s* it, Node* node) {
  auto* cell = (Cell*)SM_alloc_persistent(sizeof(Cell));
  cell->node = node;
  cell->next = top_of(it);
  it->state = (int*)(void*)cell;
}

void pop(OM_set_iterator_s* it) {
  Cell* cell = top_of(it);
  it->state = (int*)(void*)cell->next;
  SM_free(cell);
}

// Pushes the node and its chain of left children. The tree was walked whole when the
// iterator was made, so the chain is bounded; the count guards a tree changed since.
void push_left_chain(OM_set_iterator_s* it, Node* node) {
  int depth = 0;
  for (const Cell* c = top_of(it); c != nullptr; c = c->next) ++depth;
  for (node = followed(it->set, node); node != nullptr; node = next_of(it->set, node, -1)) {
    if (depth++ >= kMax) too_deep();
    push(it, node);
  }
}

void free_iterator_state(OM_set_iterator_s* it) {
  while (top_of(it) != nullptr) pop(it);
  it->current = nullptr;
}

OM_object_s* iterator_next(OM_set_iterator_s* it) {
  if (top_of(it) == nullptr) return nullptr;
  // The cells point into the tree: a set changed under its iterator would leave them dangling.
  if (it->set->size != it->size)
    ERROR_internal(ERROR_line, "b2tree set &%p changed size from %d to %d during iteration",
                   (void*)it->set, it->size, it->set->size);
  Node* node = top_of(it)->node;
  if (next_of(it->set, node, 1) != nullptr) {
    push_left_chain(it, node->right);
  } else {
    // Up past every node whose right subtree is done.
    Node* popped = nullptr;
    do {
      popped = top_of(it)->node;
      pop(it);
    } while (top_of(it) != nullptr && top_of(it)->node->right == popped);
  }
  it->current = top_of(it) != nullptr ? top_of(it)->node->object : nullptr;
  return it->current;
}

// ---- The method tables ----

constexpr size_t kWord = OM_DESCRIPTOR_WORD_SIZE;
constexpr int kPublicWords = 127, kBlockWords = 64;
void* public_block[kPublicWords];
void* protected_block[kBlockWords];
void* private_block[kBlockWords];
void* init_block[kBlockWords];

OM_public_class_descriptor_s* descriptor() {
  return reinterpret_cast<OM_public_class_descriptor_s*>(public_block);
}

template <class F>
void* word(F* fn) {
  return reinterpret_cast<void*>(fn);
}

// A cascading dispatcher from this class upward, its cache kept here.
struct Cascade {
  int n = -1;
  OM_function_fn_t* functions = nullptr;
  OM_function_fn_t* list(unsigned block_word, int own_slot, bool up) {
    if (n <= 0 && functions == nullptr)
      OM_init_cascading_method(descriptor(), OM_descriptor_offset(block_word),
                               OM_descriptor_offset(own_slot), OM_methodic_object_c, up, &n,
                               &functions);
    return functions;
  }
};
Cascade check_cascade, delete_cascade, post_copy_cascade;

constexpr int kCheckDispatch = 48, kCheckOwn = 49;

int run_check(void* set, OM_check_control_s* control) {
  OM_function_fn_t* fns = check_cascade.list(OM_public_descriptor_word, kCheckOwn, false);
  int result = 0;
  for (int i = 0; i < check_cascade.n; ++i)
    result = ((int (*)(void*, OM_check_control_s*))(void (*)(void))fns[i])(set, control);
  return result;
}
int check_own(void* set, OM_check_control_s* control) {
  return OM_b2tree_set_check((OM_set_s*)set, control);
}

int run_delete(void* set) {
  OM_function_fn_t* fns =
      delete_cascade.list(OM_private_descriptor_word, OM_private_delete_slot + 1, true);
  int result = 0;
  for (int i = 0; i < delete_cascade.n; ++i)
    result = ((int (*)(void*))(void (*)(void))fns[i])(set);
  return result;
}
// A deleted set takes its nodes with it.
int delete_own(void* set) {
  OM_b2tree_set_remove_all((OM_set_s*)set);
  return 0;
}

constexpr int kPostCopyDispatch = 10, kPostCopyOwn = 11;

int run_post_copy(void* set) {
  OM_function_fn_t* fns = post_copy_cascade.list(OM_private_descriptor_word, kPostCopyOwn, false);
  int result = 0;
  for (int i = 0; i < post_copy_cascade.n; ++i)
    result = ((int (*)(void*))(void (*)(void))fns[i])(set);
  return result;
}
// A copy holds the original's root, and the nodes are no part of the set that a copy follows:
// left shared, the copy's deletion (which takes its nodes with it) or a removal from either set
// would change the other. The copy is given nodes of its own for the same members. A transient
// copy, which takes no logged write and is never deleted as an object, reads the original's.
int own_nodes_after_copy(void* s) {
  OM_b2tree_set_s* set = as_tree((OM_set_s*)s);
  if ((set->om_flags & OM_copy_flag) != 0 || set->b2tree_root == nullptr) return 0;
  std::vector<OM_object_s*> members;
  for (Node* node : nodes_in_order(set)) members.push_back(member_of(set, node));
  log(set);
  set->b2tree_root = nullptr;
  set->size = 0;
  for (OM_object_s* member : members) OM_b2tree_set_insert((OM_set_s*)set, member);
  return 0;
}

int block_words(const OM_class_descriptor_block_s* block) {
  return block != nullptr ? (int)(block->size / kWord) : 0;
}

}  // namespace

// ---- Creation ----

void OM_init_b2tree_set(OM_set_s* s, const OM_object_s* near_object, OM_function_s lookup_compare,
                        OM_function_s object_compare) {
  OM_function_fn_t lookup = family_function(lookup_compare.name, object_compare.name,
                                            OM__role_lookup_compare);
  OM_function_fn_t object = family_function(lookup_compare.name, object_compare.name,
                                            OM__role_object_compare);
  if (lookup == nullptr || object == nullptr)
    no_function(refused_name(lookup_compare.name, object_compare.name));
  OM_b2tree_set_s* set = as_tree(s);
  if (near_object != nullptr) OM_init_tagged_object((OM_tagged_object_s*)set, near_object);
  log(set);
  set->size = 0;
  set->lookup_compare = OM_function_s{lookup_compare.name, lookup};
  set->object_compare = OM_function_s{object_compare.name, object};
  set->b2tree_root = nullptr;
}

OM_set_s* OM_create_b2tree_set(const OM_object_s* near_object, OM_function_s lookup_compare,
                               OM_function_s object_compare) {
  // Refused names make nothing.
  if (family_function(lookup_compare.name, object_compare.name, OM__role_lookup_compare) ==
      nullptr)
    no_function(refused_name(lookup_compare.name, object_compare.name));
  auto* set = (OM_set_s*)OM_create_object(OM_b2tree_set_c);
  try {
    OM_init_b2tree_set(set, near_object, lookup_compare, object_compare);
  } catch (...) {
    OM_delete_object(set);
    throw;
  }
  return set;
}

// ---- Lookups ----

OM_object_s* OM_b2tree_set_lookup(OM_set_s* s, const void* key) {
  OM_b2tree_set_s* set = as_tree(s);
  Compare compare = compare_fn(set, OM__role_lookup_compare);
  int level = 1;
  for (Node* node = root_of(set); node != nullptr; ++level) {
    if (level > kMax) too_deep();
    const int c = compare(key, member_of(set, node));
    if (c == 0) return node->object;
    node = next_of(set, node, c < 0 ? -1 : 1);
  }
  return nullptr;
}

bool OM_b2tree_set_contains(OM_set_s* s, const OM_object_s* object) {
  OM_b2tree_set_s* set = as_tree(s);
  Compare compare = object_compare(set);
  int level = 1;
  for (Node* node = root_of(set); node != nullptr; ++level) {
    if (level > kMax) too_deep();
    const int c = compare(object, member_of(set, node));
    if (c == 0) return true;
    node = next_of(set, node, c < 0 ? -1 : 1);
  }
  return false;
}

// ---- Insert ----

namespace {

struct Step {
  Node* node;
  int dir; // the side taken: -1 left, +1 right
};

// Rotates the subtree of node, heavy on side d, back into balance after an insert; returns the
// subtree's new root.
Node* rotate_after_insert(Node* node, int d) {
  Node* b = child(node, d);
  log(node);
  log(b);
  if (b->balance == d) {
    child(node, d) = child(b, -d);
    child(b, -d) = node;
    node->balance = 0;
    b->balance = 0;
    return b;
  }
  Node* g = child(b, -d);
  log(g);
  child(b, -d) = child(g, d);
  child(node, d) = child(g, -d);
  child(g, d) = b;
  child(g, -d) = node;
  node->balance = (int16_t)(g->balance == d ? -d : 0);
  b->balance = (int16_t)(g->balance == -d ? d : 0);
  g->balance = 0;
  return g;
}

}  // namespace

OM_object_s* OM_b2tree_set_insert(OM_set_s* s, OM_object_s* object) {
  OM_b2tree_set_s* set = as_tree(s);
  Compare compare = object_compare(set);
  if (set->b2tree_root == nullptr) {
    Node* node = new_node(set, object);
    log(set);
    set->b2tree_root = node;
    set->size = 1;
    return nullptr;
  }
  // Down to the place, counting levels: nothing is made or linked until the place is known to
  // lie within the height limit.
  Step path[kMax];
  int n = 0;
  int critical = 0;
  for (Node* node = root_of(set); node != nullptr;) {
    if (n >= kMax) too_deep();
    const int c = compare(object, member_of(set, node));
    if (c == 0) return node->object;
    if (node->balance != 0) critical = n;
    path[n++] = {node, c < 0 ? -1 : 1};
    node = next_of(set, node, path[n - 1].dir);
  }
  // The new node's level is n + 1.
  if (n + 1 >= kMax) too_deep();
  Node* top = path[critical].node;
  const int d = path[critical].dir;
  // A node leaning to the side whose child is missing was not balanced by this code.
  if (top->balance == d && critical == n - 1)
    ERROR_raise(ERROR_line, kCodeCorrupt,
                "b2tree set &%p node &%p has balance %d but no child there", (void*)set, (void*)top,
                (int)top->balance);

  Node* fresh = new_node(set, object);
  link(set, path[n - 1].node, path[n - 1].dir, fresh);
  log(set);
  ++set->size;
  for (int i = critical + 1; i < n; ++i) set_balance(path[i].node, path[i].dir);
  if (top->balance == -d) {
    set_balance(top, 0);
  } else if (top->balance == d) {
    Node* root = rotate_after_insert(top, d);
    link(set, critical > 0 ? path[critical - 1].node : nullptr,
         critical > 0 ? path[critical - 1].dir : 0, root);
  } else {
    set_balance(top, d);
  }
  return nullptr;
}

// ---- Remove ----

bool OM_b2tree_set_remove(OM_set_s* s, OM_object_s* object) {
  OM_b2tree_set_s* set = as_tree(s);
  Compare compare = object_compare(set);
  Step path[kMax];
  int n = 0;
  Node* found = root_of(set);
  for (;;) {
    if (found == nullptr) return false;
    if (n >= kMax) too_deep();
    const int c = compare(object, member_of(set, found));
    if (c == 0) break;
    path[n++] = {found, c < 0 ? -1 : 1};
    found = next_of(set, found, path[n - 1].dir);
  }
  // With two children the in-order predecessor gives up its node instead; its path is counted
  // before anything changes.
  Node* victim = found;
  if (next_of(set, found, -1) != nullptr && next_of(set, found, 1) != nullptr) {
    if (n + 1 >= kMax) too_deep();
    path[n++] = {found, -1};
    victim = found->left;
    while (next_of(set, victim, 1) != nullptr) {
      if (n + 1 >= kMax) too_deep();
      path[n++] = {victim, 1};
      victim = victim->right;
    }
  }

  log(set);
  --set->size;
  if (victim != found) {
    log(found);
    log(victim);
    OM_object_s* member = found->object;
    found->object = victim->object;
    victim->object = member;
  }
  Node* replacement = victim->left != nullptr ? victim->left : victim->right;
  link(set, n > 0 ? path[n - 1].node : nullptr, n > 0 ? path[n - 1].dir : 0, replacement);

  for (int i = n - 1; i >= 0; --i) {
    Node* node = path[i].node;
    const int d = path[i].dir;  // the side that became lower
    if (node->balance == d) {
      set_balance(node, 0);
      continue;
    }
    if (node->balance == 0) {
      set_balance(node, -d);
      break;
    }
    Node* sibling = child(node, -d);
    if (sibling == nullptr) {  // a damaged tree: nothing to rotate
      set_balance(node, 0);
      continue;
    }
    log(node);
    log(sibling);
    Node* root = nullptr;
    bool stop = false;
    Node* g = child(sibling, d);
    if (sibling->balance != d || g == nullptr) {
      child(node, -d) = g;
      child(sibling, d) = node;
      if (sibling->balance == 0) {
        node->balance = (int16_t)-d;
        sibling->balance = (int16_t)d;
        stop = true;
      } else {
        node->balance = 0;
        sibling->balance = 0;
      }
      root = sibling;
    } else {
      log(g);
      child(sibling, d) = child(g, -d);
      child(node, -d) = child(g, d);
      child(g, -d) = sibling;
      child(g, d) = node;
      node->balance = (int16_t)(g->balance == -d ? d : 0);
      sibling->balance = (int16_t)(g->balance == d ? -d : 0);
      g->balance = 0;
      root = g;
    }
    link(set, i > 0 ? path[i - 1].node : nullptr, i > 0 ? path[i - 1].dir : 0, root);
    if (stop) break;
  }
  delete_node(victim);
  return true;
}

void OM_b2tree_set_remove_all(OM_set_s* s) {
  OM_b2tree_set_s* set = as_tree(s);
  const std::vector<Node*> nodes = nodes_in_order(set);
  log(set);
  set->b2tree_root = nullptr;
  set->size = 0;
  for (Node* node : nodes) delete_node(node);
}

bool OM_b2tree_set_apply_to_all(OM_set_s* s, OM_set_apply_fn_t fn, void* data) {
  OM_b2tree_set_s* set = as_tree(s);
  const std::vector<Node*> nodes = nodes_in_order(set);
  // A member held by two nodes would be presented twice, which no set holds, and the steps from
  // member to member could not present it so.
  try {
    std::unordered_set<const OM_object_s*> members;
    for (const Node* node : nodes)
      if (node->object != nullptr && !members.insert(node->object).second)
        ERROR_raise(ERROR_line, kCodeCorrupt, "b2tree set &%p holds &%p in two nodes", (void*)set,
                    (void*)node->object);
  } catch (const std::bad_alloc&) {
    ERROR_raise(ERROR_line, OM__code_out_of_space, "No memory to walk b2tree set &%p", (void*)set);
  }
  const int size = set->size;
  for (Node* node : nodes) {
    const bool stop = fn(node->object, data);
    if (set->size != size)
      ERROR_internal(ERROR_line,
                     "OM_b2tree_set &%p changed size from %d to %d inside a "
                     "OM_for_all_in_b2tree_set",
                     (void*)set, size, set->size);
    if (stop) return true;
  }
  return false;
}

OM_object_s* OM_b2tree_set_next_member(OM_set_s* s, const OM_object_s* previous) {
  OM_b2tree_set_s* set = as_tree(s);
  Node* node = root_of(set);
  int level = 1;
  if (previous == nullptr) {
    if (node == nullptr) return nullptr;
    for (; next_of(set, node, -1) != nullptr; node = node->left)
      if (++level > kMax) too_deep();
    return node->object;
  }
  Compare compare = object_compare(set);
  Node* after = nullptr;  // the nearest ancestor whose left subtree holds the walk
  for (;; ++level) {
    if (node == nullptr)
      ERROR_raise(ERROR_line, kCodeNotInSet, "Failed to find &%p in b2tree set &%p",
                  (const void*)previous, (void*)set);
    if (level > kMax) too_deep();
    const int c = compare(previous, member_of(set, node));
    if (c == 0) break;
    if (c < 0) after = node;
    node = next_of(set, node, c < 0 ? -1 : 1);
  }
  if (node->object != previous)
    ERROR_internal(ERROR_line, "Found matching object &%p which was not object &%p",
                   (void*)node->object, (const void*)previous);
  Node* successor = after;
  if (next_of(set, node, 1) != nullptr) {
    for (node = node->right, ++level; next_of(set, node, -1) != nullptr; node = node->left)
      if (++level > kMax) too_deep();
    if (level > kMax) too_deep();
    successor = node;
  }
  if (successor == nullptr) return nullptr;
  // Each step must move up the order: in a tree out of order (a member held by two nodes, or
  // members that compare equal) the steps could otherwise come back to a member already passed
  // and never end.
  if (compare(previous, member_of(set, successor)) >= 0)
    ERROR_raise(ERROR_line, kCodeCorrupt, "b2tree set &%p is out of order after &%p", (void*)set,
                (const void*)previous);
  return successor->object;
}

OM_set_iterator_s* OM_b2tree_set_create_iterator(OM_set_s* s) {
  OM_b2tree_set_s* set = as_tree(s);
  // The whole tree is walked once so that the iterator's steps are bounded by its nodes.
  nodes_in_order(set);
  OM_set_iterator_s* it = OM__new_set_iterator(s, set->size, iterator_next, free_iterator_state);
  push_left_chain(it, set->b2tree_root);
  if (top_of(it) != nullptr) it->current = top_of(it)->node->object;
  return it;
}

// ---- The consistency check ----

OM_check_status_t OM_b2tree_set_check(OM_set_s* s, OM_check_control_s* control) {
  OM_b2tree_set_s* set = as_tree(s);
  if (set->b2tree_root == nullptr) return control->status;
  Compare compare = object_compare(set);
  auto finding = [&]() { OM_set_check_status(control, 3); };
  walk(
      set, [](Node*) {},
      [&](Node* node, int left_height, int right_height) {
        const int difference = right_height - left_height;
        const int sign = difference > 0 ? 1 : difference < 0 ? -1 : 0;
        if (node->balance != sign) {
          finding();
          OM_check_message(control, "Balance %d in node &%p not correct, actually %d",
                           (int)node->balance, (void*)node, difference);
        }
        if (node->object == nullptr) {
          finding();
          OM_check_message(control, "B2tree object set node &%p holds no member", (void*)node);
          return taller(node, left_height, right_height);
        }
        // A child without a member is reported at the child.
        auto before = [&](const Node* a, const Node* b) {
          return a->object == nullptr || b->object == nullptr || compare(a->object, b->object) < 0;
        };
        if ((node->left != nullptr && !before(node->left, node)) ||
            (node->right != nullptr && !before(node, node->right))) {
          finding();
          OM_check_message(control, "B2tree object set node &%p not ordered correctly",
                           (void*)node);
        }
        return taller(node, left_height, right_height);
      },
      [&](Node* node) {
        finding();
        OM_check_message(control, "B2tree object set node &%p is reached twice", (void*)node);
      });
  return control->status;
}

// ---- The class file ----

void OM_b2tree_set__init_class(void) {
  if (public_block[0] != nullptr) {
    OM_set_class_descriptor(OM_b2tree_set_c, descriptor());
    return;
  }
  // The blocks below the public one take the superclass's sizes.
  const OM_public_class_descriptor_s* super = OM_ask_class_descriptor(OM_set_c);
  if (super == nullptr)
    ERROR_internal(ERROR_line, "OM_b2tree_set's superclass OM_set has no descriptor");
  const int protected_words = block_words(super->protected_descriptor);
  const int private_words = block_words(super->private_descriptor);
  const int init_words = block_words(super->init_descriptor);
  if (protected_words > kBlockWords || private_words > kBlockWords || init_words > kBlockWords ||
      private_words <= OM_private_delete_slot + 1 || private_words <= kPostCopyOwn ||
      (int)(super->size / kWord) > kPublicWords)
    ERROR_internal(ERROR_line, "OM_b2tree_set's descriptor blocks are too small");
  OM_init_class_descriptor(OM_b2tree_set_c, OM_set_c, kPublicWords * (int)kWord, public_block,
                           protected_words * (int)kWord, protected_block,
                           private_words * (int)kWord, private_block, init_words * (int)kWord,
                           init_block, 0, nullptr);
  public_block[kCheckDispatch] = word(run_check);
  public_block[kCheckOwn] = word(check_own);
  private_block[OM_private_delete_slot] = word(run_delete);
  private_block[OM_private_delete_slot + 1] = word(delete_own);
  private_block[kPostCopyDispatch] = word(run_post_copy);
  private_block[kPostCopyOwn] = word(own_nodes_after_copy);
  public_block[OM_set_sizeof_slot] = word(OM_set_sizeof);
  public_block[OM_set_lookup_slot] = word(OM_b2tree_set_lookup);
  public_block[OM_set_contains_slot] = word(OM_b2tree_set_contains);
  public_block[OM_set_insert_slot] = word(OM_b2tree_set_insert);
  public_block[OM_set_remove_slot] = word(OM_b2tree_set_remove);
  public_block[OM_set_remove_all_slot] = word(OM_b2tree_set_remove_all);
  public_block[OM_set_apply_to_all_slot] = word(OM_b2tree_set_apply_to_all);
  public_block[OM_set_flatten_slot] = word(OM_set_flatten);
  public_block[OM_set_next_member_slot] = word(OM_b2tree_set_next_member);
  public_block[OM_set_create_iterator_slot] = word(OM_b2tree_set_create_iterator);
}
