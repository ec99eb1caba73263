// The ordered set in the meta world: its rotations and removals on small hand-checked trees, a
// seeded run against std::set with the check and the balances after every step and an undo
// back to the start, the family rule, and trees damaged by hand (wrong balances, order,
// shared nodes, cycles and chains over the height limit) through every operation.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelp/om/access/om_value_limits.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_copy.h"
#include "kelp/om/sets/om_b2tree_set.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;
using Node = OM_b2tree_node_s;

// The codes the tests expect from caught(). 580045 stands for a path over the height limit, and
// 580082 for a function name that does not resolve in the role asked of it.
constexpr int kTooDeep = 580045;
// Expected from apply_to_all and remove_all when two links lead to one node.
constexpr int kCorrupt = 580078;
constexpr int kNoFunction = 580082;
constexpr int kNotInSet = 580135;
constexpr int kInternal = ERROR_code_internal;

// Members are int value objects ordered by their value; keys are ints.
int key_of(const void* member) { return ((const OM_int_value_s*)member)->value; }
// Counts calls of both compare functions, so that a test can prove a refused operation reached
// neither of them. SetUp clears it, and a test that has already used a set clears it again before
// measuring.
int calls = 0;
// The two arguments differ in kind: key points at a bare int, member at an int value object.
// Swapping them would read an object's header as a number.
int lookup_compare(const void* key, const void* member) {
  ++calls;
  const int a = *(const int*)key, b = key_of(member);
  // Compares instead of subtracting, because a - b can overflow for ints far apart and then give
  // the wrong sign.
  return a < b ? -1 : a > b ? 1 : 0;
}
// Here both arguments are objects, so both go through key_of. The order must agree with
// lookup_compare, or a member placed by one function could not be found by the other.
int object_compare(const void* object, const void* member) {
  ++calls;
  const int a = key_of(object), b = key_of(member);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Pairs a name with its function in the form the set stores. Declaring through OM_declare_function
// lets the same helper serve both the lookup and the object role. The cast goes through void
// (*)(void) to reach the registry's generic function type.
OM_function_s fn(const char* name, int (*f)(const void*, const void*)) {
  return {OM_declare_function(name, (OM_function_fn_t)(void (*)(void))f), nullptr};
}

// The helpers look past the set functions into the node structure, since a test must see balances
// and links, and must be able to break them. Each test starts from a new world set up by the base
// class, with the call counter at zero.
class B2treeTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    calls = 0;
  }

  OM_set_s* make_set() {
    return OM_create_b2tree_set(nullptr, fn("bt_lookup_compare", lookup_compare),
                                fn("bt_object_compare", object_compare));
  }
  static OM_b2tree_set_s* tree(OM_set_s* s) { return (OM_b2tree_set_s*)s; }
  static OM_object_s* member(int key) { return (OM_object_s*)OM_create_int_value(nullptr, key); }
  // Counts the nodes of the whole world, not of one set. Tests therefore compare it with an
  // earlier reading, or rely on no other tree set holding nodes.
  static int nodes() { return OM_ask_world()->object_counts->values[OM_b2tree_node_c]; }

  // A node made by hand, as a reader would leave it.
  static Node* node(int key, Node* left = nullptr, Node* right = nullptr, int balance = 0) {
    auto* n = (Node*)OM_create_object(OM_b2tree_node_c);
    n->object = member(key);
    n->left = left;
    n->right = right;
    // The balance is stored as given and not worked out from the children, which is how a test
    // makes a node that contradicts its subtrees.
    n->balance = (int16_t)balance;
    return n;
  }
  // Bypasses insert: no compare function runs, nothing is rebalanced, and size is taken on trust
  // from the caller, who must pass the number of nodes when the two are meant to agree.
  static void plant(OM_set_s* s, Node* root, int size) {
    tree(s)->b2tree_root = root;
    tree(s)->size = size;
  }

  static std::vector<int> in_order(OM_set_s* s) {
    std::vector<int> keys;
    // The callback has no captures so that it converts to a plain function pointer, hence the
    // vector travels through the data argument.
    OM_b2tree_set_apply_to_all(
        s,
        [](OM_object_s* m, void* data) {
          ((std::vector<int>*)data)->push_back(key_of(m));
          // Answering true would end the walk after the first member.
          return false;
        },
        &keys);
    return keys;
  }
  // The height of a subtree, failing the test where a balance differs from the heights.
  static int height(const Node* n) {
    // An empty subtree has height 0, so a leaf has height 1. The recursion has no bound of its own
    // and must not be given a tree with a cycle.
    if (n == nullptr) return 0;
    const int l = height(n->left), r = height(n->right);
    // For a node with a single leaf on its right, r - l is 1 - 0, so the stored balance must be
    // +1. The expectation is not fatal: the recursion goes on and names every wrong node, and the
    // caller has to stop the test if it wants to.
    EXPECT_EQ(r - l, n->balance) << "node " << key_of(n->object);
    return 1 + (l > r ? l : r);
  }
  static std::string check_text(OM_set_s* s, int* status = nullptr) {
    // A new control for each call, so the status and text of an earlier check cannot leak into
    // this one.
    omtest::CapturedCheck check;
    OM_b2tree_set_check(s, &check.control);
    if (status != nullptr) *status = check.control.status;
    return check.text;
  }
  // Formats an address with %p to match the way the messages print it; the tests add the leading &
  // themselves.
  static std::string p(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
  }
};

TEST_F(B2treeTest, AFirstInsertMakesOneBalancedNodeAndAnEqualMemberIsAnswered) {
  OM_set_s* s = make_set();
  EXPECT_EQ(OM_b2tree_set_c, s->isa);
  EXPECT_EQ(0, s->size);
  OM_object_s* one = member(1);
  EXPECT_EQ(nullptr, OM_b2tree_set_insert(s, one));
  ASSERT_NE(nullptr, tree(s)->b2tree_root);
  EXPECT_EQ(0, tree(s)->b2tree_root->balance);
  EXPECT_EQ(one, tree(s)->b2tree_root->object);
  EXPECT_EQ(1, s->size);
  const int before = nodes();
  // A second object with the same value. The answer must be the first object, not the one passed
  // in, and no node may be made for it.
  EXPECT_EQ(one, OM_b2tree_set_insert(s, member(1)));
  EXPECT_EQ(1, s->size);
  EXPECT_EQ(before, nodes());
  const int key = 1, other = 2;
  EXPECT_EQ(one, OM_b2tree_set_lookup(s, &key));
  EXPECT_EQ(nullptr, OM_b2tree_set_lookup(s, &other));
  EXPECT_TRUE(OM_b2tree_set_contains(s, one));
  EXPECT_FALSE(OM_b2tree_set_contains(s, member(2)));
}

TEST_F(B2treeTest, ThreeInsertsRotateOnceOrTwiceToTheMiddleMember) {
  const struct {
    std::vector<int> keys;
  } rows[] = {{{1, 2, 3}}, {{3, 2, 1}}, {{3, 1, 2}}, {{1, 3, 2}}};
  // In each row the third insert would leave the root with heights 2 and 0, outside the allowed -1
  // to +1. For 1, 2, 3 the nodes lie in a line and one rotation lifts 2. For 3, 1, 2 the middle
  // key is the right child of 1, so it has to be lifted past 1 and then past 3. All four rows end
  // in the same tree.
  for (const auto& r : rows) {
    OM_set_s* s = make_set();
    for (int k : r.keys) ASSERT_EQ(nullptr, OM_b2tree_set_insert(s, member(k)));
    const Node* root = tree(s)->b2tree_root;
    EXPECT_EQ(2, key_of(root->object));
    EXPECT_EQ(0, root->balance);
    ASSERT_NE(nullptr, root->left);
    ASSERT_NE(nullptr, root->right);
    EXPECT_EQ(1, key_of(root->left->object));
    EXPECT_EQ(3, key_of(root->right->object));
    EXPECT_EQ(0, root->left->balance);
    EXPECT_EQ(0, root->right->balance);
    EXPECT_EQ(3, s->size);
    EXPECT_EQ("", check_text(s));
  }
}

TEST_F(B2treeTest, RemovingANodeWithTwoChildrenMovesThePredecessorUpAndDeletesItsNode) {
  OM_set_s* s = make_set();
  std::vector<OM_object_s*> m;
  // This order fills the tree level by level without a rotation: 4 at the root, 2 and 6 below it,
  // then 1, 3, 5 and 7 as leaves. The test can therefore find the node of 3 by its position.
  for (int k : {4, 2, 6, 1, 3, 5, 7}) {
    m.push_back(member(k));
    OM_b2tree_set_insert(s, m.back());
  }
  Node* root = tree(s)->b2tree_root;
  Node* predecessor = root->left->right;  // holds 3
  ASSERT_EQ(3, key_of(predecessor->object));
  const int before = nodes();
  EXPECT_TRUE(OM_b2tree_set_remove(s, m[0]));  // 4, at the root
  // The root node itself stays and takes over member 3; the node that goes is the leaf that held
  // 3. The predecessor pointer must not be followed from here on.
  EXPECT_EQ(root, tree(s)->b2tree_root);
  EXPECT_EQ(3, key_of(root->object));
  EXPECT_EQ(nullptr, root->left->right);
  EXPECT_EQ(before - 1, nodes());
  EXPECT_EQ(6, s->size);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 5, 6, 7}), in_order(s));
  EXPECT_FALSE(OM_b2tree_set_remove(s, m[0]));
  EXPECT_EQ("", check_text(s));
  // Called for the expectations inside it; the height it returns is not needed.
  height(tree(s)->b2tree_root);
}

TEST_F(B2treeTest, NextMemberWalksInOrderAndRefusesAnObjectThatIsNotAMember) {
  OM_set_s* s = make_set();
  EXPECT_EQ(nullptr, OM_b2tree_set_next_member(s, nullptr));
  std::vector<OM_object_s*> m;
  // The vector m is in insertion order, not key order: m[4] holds 4 and m[5] holds 9, the largest
  // member.
  for (int k : {5, 3, 8, 1, 4, 9}) {
    m.push_back(member(k));
    OM_b2tree_set_insert(s, m.back());
  }
  std::vector<int> seen;
  for (OM_object_s* x = OM_b2tree_set_next_member(s, nullptr); x != nullptr;
       x = OM_b2tree_set_next_member(s, x))
    seen.push_back(key_of(x));
  EXPECT_EQ((std::vector<int>{1, 3, 4, 5, 8, 9}), seen);
  EXPECT_EQ(nullptr, OM_b2tree_set_next_member(s, m[5]));

  OM_object_s* stranger = member(6);
  // No member equals 6: the search goes right from 5, left from 8 and ends on an empty link, which
  // gives the not-found error.
  auto r = caught([&] { OM_b2tree_set_next_member(s, stranger); });
  EXPECT_EQ(kNotInSet, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Failed to find &" + p(stranger) +
                                              " in b2tree set &" + p(s)))
      << r.message;
  // Equal in value to m[4] but another object. Answering the member after 4 would hide that the
  // caller holds something the set does not, so this is an error of a different kind from not
  // found.
  OM_object_s* twin = member(4);
  r = caught([&] { OM_b2tree_set_next_member(s, twin); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Found matching object &" + p(m[4]) +
                                              " which was not object &" + p(twin)))
      << r.message;
}

TEST_F(B2treeTest, TheIteratorWalksInOrderAndItsFreeFunctionFreesItsCells) {
  OM_set_s* s = make_set();
  OM_set_iterator_s* empty = OM_b2tree_set_create_iterator(s);
  EXPECT_EQ(nullptr, empty->current);
  // Freeing takes two steps in this order: free_fn releases the cells behind the state, then
  // SM_free releases the iterator itself. An empty set's iterator needs both as well.
  empty->free_fn(empty);
  SM_free(empty);
  for (int k : {10, 5, 15, 3, 7, 12, 20, 6}) OM_b2tree_set_insert(s, member(k));
  OM_set_iterator_s* it = OM_b2tree_set_create_iterator(s);
  std::vector<int> seen;
  // The first member is already in current when the iterator is made, so next_fn is called after
  // each member is used, not before the first.
  for (OM_object_s* x = it->current; x != nullptr; x = it->next_fn(it)) seen.push_back(key_of(x));
  EXPECT_EQ((std::vector<int>{3, 5, 6, 7, 10, 12, 15, 20}), seen);
  EXPECT_EQ(nullptr, it->state);
  it->free_fn(it);
  SM_free(it);
  // Stopped part way: the cells still held are the free function's to free.
  it = OM_b2tree_set_create_iterator(s);
  it->next_fn(it);
  ASSERT_NE(nullptr, it->state);
  it->free_fn(it);
  // The state is cleared along with the cells, so the iterator is not left pointing at freed
  // memory.
  EXPECT_EQ(nullptr, it->state);
  SM_free(it);
}

TEST_F(B2treeTest, TheSetAnswersThroughItsDescriptorAndTakesItsNodesWhenDeleted) {
  OM_set_s* s = make_set();
  ASSERT_NE(nullptr, s->om_method_descriptor);
  const OM_method_descriptor_s* d = s->om_method_descriptor;
  EXPECT_EQ(OM_b2tree_set_c, OM_ask_class_of_descriptor(d));
  // Slot numbers count from OM_public_descriptor_first_slot while the methods array counts from 0,
  // so the first slot is subtracted.
  const auto slot = [&](int n) {
    return (void*)d->methods[n - OM_public_descriptor_first_slot];
  };
  EXPECT_EQ((void*)OM_b2tree_set_insert, slot(OM_set_insert_slot));
  EXPECT_EQ((void*)OM_b2tree_set_next_member, slot(OM_set_next_member_slot));
  EXPECT_EQ((void*)OM_set_flatten, slot(OM_set_flatten_slot));
  for (int k : {2, 1, 3}) OM_b2tree_set_insert(s, member(k));
  OM_object_s** members = nullptr;
  ASSERT_EQ(3, OM_set_flatten(s, &members));
  EXPECT_EQ(1, key_of(members[0]));
  EXPECT_EQ(3, key_of(members[2]));
  // The array belongs to the caller, who frees it; the members in it still belong to the set.
  SM_free(members);
  const int before = nodes();
  OM_delete_object(s);
  EXPECT_EQ(before - 3, nodes());
}

TEST_F(B2treeTest, AgainstAStdSetWithTheCheckAndBalancesAfterEveryStepAndAnUndoToTheStart) {
  OM_set_s* s = make_set();
  std::vector<OM_object_s*> pool;
  // The members are made before the undo mark, so the undo at the end takes back changes to the
  // tree but leaves the objects the pool points to.
  for (int k = 0; k < 64; ++k) pool.push_back(member(k));
  const int start_nodes = nodes();
  const int mark = OM_place_undo_mark();
  std::set<int> model;
  // A fixed seed makes each run take the same steps, so a step number in a failure message can be
  // reproduced.
  std::mt19937 random(44);
  for (int step = 0; step < 1500; ++step) {
    const int k = (int)(random() % 64);
    switch (random() % 3) {
      case 0: {
        OM_object_s* present = OM_b2tree_set_insert(s, pool[k]);
        // The model must be asked before k goes into it; afterwards it would claim that k had been
        // present every time.
        EXPECT_EQ(model.count(k) ? pool[k] : nullptr, present);
        model.insert(k);
        break;
      }
      // The erase changes the model inside the expectation. That works because the macro evaluates
      // each argument once, and the two removals do not depend on each other's order.
      case 1: EXPECT_EQ(model.erase(k) == 1, OM_b2tree_set_remove(s, pool[k])); break;
      default:
        EXPECT_EQ(model.count(k) ? pool[k] : nullptr, OM_b2tree_set_lookup(s, &k));
        EXPECT_EQ(model.count(k) == 1, OM_b2tree_set_contains(s, pool[k]));
        break;
    }
    ASSERT_EQ(std::vector<int>(model.begin(), model.end()), in_order(s)) << "step " << step;
    ASSERT_EQ((int)model.size(), s->size);
    ASSERT_EQ("", check_text(s)) << "step " << step;
    height(tree(s)->b2tree_root);
    // The expectations in height and in the switch do not stop the test. This line does, at the
    // first bad step, before later steps bury the cause.
    ASSERT_FALSE(HasFailure()) << "step " << step;
  }
  // The mark was placed while the set was empty, so undoing to it must give back a null root, size
  // 0 and the node count of that moment.
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(0, s->size);
  EXPECT_EQ(nullptr, tree(s)->b2tree_root);
  EXPECT_EQ(start_nodes, nodes());
}

TEST_F(B2treeTest, TheCheckReportsWrongBalancesMisorderedAndSharedNodes) {
  OM_set_s* s = make_set();
  Node* low = node(1);
  Node* high = node(3);
  // Both children are leaves of height 1, so the true balance is 1 - 1 = 0 and the stored 1 is the
  // single fault.
  Node* root = node(2, low, high, 1);
  plant(s, root, 3);
  int status = 0;
  // One finding each, a line of its own.
  const auto only = [](const std::string& text, const std::string& finding) {
    return text.rfind("CHECK: ", 0) == 0 && text.find(finding + "\n") != std::string::npos &&
           text.find("CHECK: ", 1) == std::string::npos;
  };
  std::string text = check_text(s, &status);
  EXPECT_TRUE(only(text, "Balance 1 in node &" + p(root) + " not correct, actually 0")) << text;
  EXPECT_EQ(3, status);
  root->balance = 0;
  ((OM_int_value_s*)low->object)->value = 5;
  // The left child now holds 5 under a root holding 2. The balances are still right, so order is
  // the one thing to report, and it is reported at the parent.
  text = check_text(s, &status);
  EXPECT_TRUE(only(text, "B2tree object set node &" + p(root) + " not ordered correctly")) << text;
  EXPECT_EQ(3, status);
  ((OM_int_value_s*)low->object)->value = 1;
  EXPECT_EQ("", check_text(s, &status));
  EXPECT_EQ(0, status);
  // Both links now lead to the node holding 1. That also puts 1 to the right of 2, so the text is
  // searched for the finding instead of being held to a single one.
  root->right = low;
  text = check_text(s, &status);
  EXPECT_NE(std::string::npos, text.find("node &" + p(low) + " is reached twice")) << text;
  EXPECT_EQ(3, status);
  // Walks that would visit a shared node twice refuse the tree as corrupt before calling
  // anything.
  const auto walk = caught([&] {
    OM_b2tree_set_apply_to_all(
        s, [](OM_object_s*, void*) { return false; }, nullptr);
  });
  EXPECT_EQ(kCorrupt, walk.code);
  EXPECT_NE(std::string::npos, walk.message.find("reaches node &" + p(low) + " twice"))
      << walk.message;
  EXPECT_EQ(kCorrupt, caught([&] { OM_b2tree_set_remove_all(s); }).code);
  // The refusal has to come before the first node is deleted, otherwise the set would be left half
  // emptied.
  EXPECT_EQ(root, tree(s)->b2tree_root);
}

TEST_F(B2treeTest, TheFamilyRuleRefusesSwappedAndUnknownNamesAndCallsNothing) {
  const char* lookup = OM__declare_family_function("bt_family_lookup",
                                                   (OM_function_fn_t)(void (*)(void))lookup_compare,
                                                   OM__family_strings, OM__role_lookup_compare);
  const char* object = OM__declare_family_function(
      "bt_family_object", (OM_function_fn_t)(void (*)(void))object_compare, OM__family_strings,
      OM__role_object_compare);
  OM_set_s* good = OM_create_b2tree_set(nullptr, {lookup, nullptr}, {object, nullptr});
  EXPECT_EQ(nullptr, OM_b2tree_set_insert(good, member(1)));

  const int sets = OM_ask_world()->object_counts->values[OM_b2tree_set_c];
  // Each function exists but is offered in the other's role. The message names bt_family_object,
  // the name given for lookup.
  auto r = caught([&] { OM_create_b2tree_set(nullptr, {object, nullptr}, {lookup, nullptr}); });
  EXPECT_EQ(kNoFunction, r.code);
  EXPECT_NE(std::string::npos, r.message.find("No function \"bt_family_object\" found to call"))
      << r.message;
  EXPECT_EQ(kNoFunction,
            caught([&] { OM_create_b2tree_set(nullptr, {"bt_never", nullptr}, {object, nullptr}); })
                .code);
  // Both failed creations must leave no set object behind, so the names have to be resolved before
  // anything is made.
  EXPECT_EQ(sets, OM_ask_world()->object_counts->values[OM_b2tree_set_c]);

  // A set as read from a file: names only, swapped.
  OM_set_s* read = make_set();
  // Inserted while the functions are still good, so that the operations below meet a node and
  // would have something to compare.
  OM_b2tree_set_insert(read, member(1));
  tree(read)->lookup_compare = {object, nullptr};
  tree(read)->object_compare = {lookup, nullptr};
  calls = 0;
  const int key = 1;
  const std::vector<std::function<void()>> uses = {
      [&] { OM_b2tree_set_lookup(read, &key); },
      [&] { OM_b2tree_set_contains(read, member(1)); },
      [&] { OM_b2tree_set_insert(read, member(2)); },
      [&] { OM_b2tree_set_remove(read, member(1)); },
      [&] { OM_b2tree_set_next_member(read, tree(read)->b2tree_root->object); },
      [&] { check_text(read); }};
  for (const auto& use : uses) EXPECT_EQ(kNoFunction, caught(use).code);
  EXPECT_EQ(0, calls);
  EXPECT_EQ(1, read->size);
}

// A chain of n nodes down one side (keys falling to the left, rising to the right), each
// leaning that way, or all with balance 0 when flat. The bottom node comes first in all.
Node* chain(int n, int dir, std::vector<Node*>* all, bool flat = false) {
  Node* top = nullptr;
  // Builds from the bottom up, each new node taking the chain so far as its child. For chain(3,
  // -1) the keys are 997, then 998, then 999 at the top, so the order is right and depth is the
  // fault.
  for (int i = n; i >= 1; --i) {
    Node* n_ = (Node*)OM_create_object(OM_b2tree_node_c);
    n_->object = (OM_object_s*)OM_create_int_value(nullptr, dir < 0 ? 1000 - i : 1000 + i);
    // The bottom node has no child and keeps balance 0. The others claim a lean of one level
    // however long the chain below them is, so the balances of a long chain are false as well.
    n_->balance = (int16_t)(top != nullptr && !flat ? dir : 0);
    (dir < 0 ? n_->left : n_->right) = top;
    top = n_;
    all->push_back(n_);
  }
  return top;
}

TEST_F(B2treeTest, PathsOverTheHeightLimitRaiseInEveryOperationAndChangeNothing) {
  // Damaged trees: 101-level chains on either side, and cycles back to the root through each
  // child slot.
  struct Case {
    const char* name;
    std::function<Node*(std::vector<Node*>*)> build;
    int far_key;  // a key the walk follows to the bottom
  };
  // A chain of 101 levels is one more than the limit allows. The left chain's keys run from 899 to
  // 999 and the right one's from 1001 to 1101, so 0 and 5000 lie beyond every key and keep the
  // search going the same way to the bottom, or round the cycle.
  const Case cases[] = {
      {"left chain", [](std::vector<Node*>* all) { return chain(101, -1, all); }, 0},
      {"right chain", [](std::vector<Node*>* all) { return chain(101, 1, all); }, 5000},
      {"left cycle",
       [](std::vector<Node*>* all) {
         // The front of the vector is the bottom node, whose empty child slot is pointed back at
         // the top to close the cycle.
         Node* top = chain(3, -1, all);
         all->front()->left = top;
         return top;
       },
       0},
      {"right cycle",
       [](std::vector<Node*>* all) {
         Node* top = chain(3, 1, all);
         all->front()->right = top;
         return top;
       },
       5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OM_set_s* s = make_set();
    std::vector<Node*> all;
    Node* root = c.build(&all);
    plant(s, root, (int)all.size());
    // Copies of the node structures themselves, since the pointers in all would show any change on
    // both sides of the comparison.
    std::vector<Node> before;
    for (Node* n : all) before.push_back(*n);
    const int node_count = nodes();
    OM_object_s* far = member(c.far_key);
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"lookup", [&] { OM_b2tree_set_lookup(s, &c.far_key); }},
        {"contains", [&] { OM_b2tree_set_contains(s, far); }},
        {"insert", [&] { OM_b2tree_set_insert(s, far); }},
        {"remove", [&] { OM_b2tree_set_remove(s, far); }},
        {"remove_all", [&] { OM_b2tree_set_remove_all(s); }},
        {"apply_to_all",
         [&] {
           OM_b2tree_set_apply_to_all(s, [](OM_object_s*, void*) { return false; }, nullptr);
         }},
        {"next_member", [&] { OM_b2tree_set_next_member(s, far); }},
        {"create_iterator", [&] { OM_b2tree_set_create_iterator(s); }},
        {"check", [&] { check_text(s); }},
    };
    // All operations share one damaged tree, so everything is compared after each of them: a
    // change made by one would otherwise be blamed on the next.
    for (const auto& [name, operation] : operations) {
      auto r = caught(operation);
      EXPECT_EQ(kTooDeep, r.code) << name;
      // The text names the insert whichever operation raised it, so it does not tell a reader
      // which one was running.
      EXPECT_NE(std::string::npos, r.message.find("OM_insert_into_b2tree_set: MAX_HEIGHT reached"))
          << name;
      EXPECT_EQ(root, tree(s)->b2tree_root) << name;
      EXPECT_EQ((int)all.size(), s->size) << name;
      EXPECT_EQ(node_count, nodes()) << name;
      for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(before[i].left, all[i]->left) << name;
        EXPECT_EQ(before[i].right, all[i]->right) << name;
        EXPECT_EQ(before[i].object, all[i]->object) << name;
        EXPECT_EQ(before[i].balance, all[i]->balance) << name;
      }
    }
  }
}

TEST_F(B2treeTest, AnInsertAtLevelOneHundredIsRefusedBeforeTheTreeChanges) {
  // A 98-level chain (flat, so that no rotation shortens it) takes a node at level 99; one more
  // level is refused.
  OM_set_s* s = make_set();
  std::vector<Node*> all;
  // The keys run from 999 down to 902. With every balance at 0, the insert of 1 at the bottom
  // takes each node above it to -1 and none to -2, so the chain keeps its full length.
  plant(s, chain(98, -1, &all, true), 98);
  EXPECT_EQ(nullptr, OM_b2tree_set_insert(s, member(1)));
  EXPECT_EQ(99, s->size);
  // The node just made for 1, at level 99. The key 0 sorts before it and would become its left
  // child at level 100.
  const Node* bottom = all.front()->left;
  ASSERT_NE(nullptr, bottom);
  const int count = nodes();
  auto r = caught([&] { OM_b2tree_set_insert(s, member(0)); });
  EXPECT_EQ(kTooDeep, r.code);
  EXPECT_EQ(99, s->size);
  EXPECT_EQ(count, nodes());
  EXPECT_EQ(nullptr, bottom->left);
  EXPECT_EQ(nullptr, bottom->right);
  // Found at the bottom, a member is still answered.
  const int key = 1;
  EXPECT_NE(nullptr, OM_b2tree_set_lookup(s, &key));
}

// A copy of a tree set owns nodes of its own: deleting the copy, or filtering the set through the
// copy that the filter makes, leaves the original one node per member it keeps.
TEST_F(B2treeTest, ACopyOwnsItsNodesSoDeletingItOrFilteringThroughItKeepsTheOriginal) {
  {
    SCOPED_TRACE("copy then delete the copy");
    OM_set_s* s = make_set();
    for (int k = 1; k <= 7; ++k) OM_b2tree_set_insert(s, member(k));
    // An absolute count, which holds because no other set in this test has nodes yet. The deletes
    // at the end of each part keep it that way for the next.
    ASSERT_EQ(7, nodes());
    auto* copy = (OM_set_s*)OM_copy_object(s);
    EXPECT_NE(tree(s)->b2tree_root, tree(copy)->b2tree_root);
    EXPECT_EQ(14, nodes());
    EXPECT_EQ(in_order(s), in_order(copy));
    EXPECT_EQ("", check_text(copy));
    OM_delete_object(copy);
    EXPECT_EQ(7, nodes());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), in_order(s));
    EXPECT_EQ("", check_text(s));
    OM_delete_object(s);
  }
  const struct {
    const char* name;
    bool keep_odd;
    std::vector<int> kept;
  } rows[] = {{"filter keeping the even keys", false, {2, 4, 6, 8, 10, 12}},
              {"filter keeping every key", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(0, nodes());
    OM_set_s* s = make_set();
    for (int k = 1; k <= 12; ++k) OM_b2tree_set_insert(s, member(k));
    // A true answer from the callback keeps the member. With keep_odd set it is true for every
    // key, which covers a filter that drops nothing.
    OM_filter_set(
        s,
        [](OM_object_s* m, void* keep_odd) {
          return *(const bool*)keep_odd || key_of(m) % 2 == 0;
        },
        (void*)&row.keep_odd);
    EXPECT_EQ(row.kept, in_order(s));
    EXPECT_EQ((int)row.kept.size(), OM_sizeof_set(s));
    // The count is for the whole world, so it also shows that the copy used by the filter has
    // given back its nodes and that those of dropped members are gone.
    EXPECT_EQ((int)row.kept.size(), nodes());
    EXPECT_EQ("", check_text(s));
    OM_delete_object(s);
  }
}

}  // namespace
