// Back pointers and stub references at checking 0. Two-Way stores that record and drop back
// pointers through the back-pointer manager; and stub references: 10^5 references to one stub
// made from distinct fields, then removed one by one, against a std::set of the field addresses
// doing the same (counter "ratio": ours over baseline).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world.h"

namespace {

constexpr int kStores = 100000;
constexpr int kTargets = 1000;

struct TwoWay {
  int klass = 0;
  int peer = 0;
  std::vector<OM_object_s*> referencing;
  std::vector<OM_object_s*> targets;
};

TwoWay& two_way() {
  static TwoWay b;
  if (b.klass == 0) {
    testkit::om::start_meta_world_once();
    MACH__checking_level = 0;
    b.klass = OM_create_class(nullptr, OM_tagged_object_c, "bench_two_way");
    b.peer = OM_create_attribute(b.klass, "bench_peer", OM_pointer_type, 0, nullptr,
                                 OM_two_way_property, -1);
    OM_initialise_class(b.klass);
    OM_root_object_s* root = OM_create_root_object(
        nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "bench two-way"));
    const auto make = [&] {
      OM_object_s* o = OM_create_object(b.klass);
      OM_init_tagged_object((OM_tagged_object_s*)o, root);
      return o;
    };
    for (int i = 0; i < kStores; ++i) b.referencing.push_back(make());
    for (int i = 0; i < kTargets; ++i) {
      b.targets.push_back(make());
      OM_ask_object_tag(b.targets.back());
    }
  }
  return b;
}

// 10^5 stores of a Two-Way pointer to one of 1000 objects, then the 10^5 stores of null that
// remove the back pointers again; items are stores.
void BM_TwoWayStoresAndRemovals(benchmark::State& state) {
  TwoWay& b = two_way();
  for (auto _ : state) {
    for (int i = 0; i < kStores; ++i)
      OM_set_pointer(b.referencing[i], b.peer, b.targets[i % kTargets]);
    for (int i = 0; i < kStores; ++i) OM_set_pointer(b.referencing[i], b.peer, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kStores);
}
BENCHMARK(BM_TwoWayStoresAndRemovals)->Unit(benchmark::kMillisecond);

constexpr int kReferences = 100000;

struct Fields {
  std::vector<OM_object_s*> objects;
  std::vector<int> offsets;
  std::vector<const OM_attribute_s*> attributes;
};

// 25,000 holders of four pointer fields each, made once per process.
const Fields& fields() {
  static const Fields all = [] {
    testkit::om::start_meta_world_once();
    const int holder = OM_create_class(nullptr, OM_tagged_object_c, "BenchStubHolder");
    int ids[4];
    const char* names[4] = {"p0", "p1", "p2", "p3"};
    for (int i = 0; i < 4; ++i)
      ids[i] = OM_create_attribute(holder, names[i], OM_pointer_type, 0, nullptr, 0, -1);
    OM_initialise_class(holder);
    OM_root_object_s* root =
        OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "bench"));
    Fields f;
    for (int n = 0; n < kReferences / 4; ++n) {
      auto* o = (OM_object_s*)OM_create_object(holder);
      OM_init_tagged_object((OM_tagged_object_s*)o, root);
      for (int id : ids) {
        f.objects.push_back(o);
        f.offsets.push_back(OM_ask_attribute_offset(holder, id));
        f.attributes.push_back(OM_ask_attribute_p(holder, id));
      }
    }
    return f;
  }();
  return all;
}

// One call: a reference made (first half of a round) or removed (second half), in the order
// the fields were made; the stub goes with its last reference and a new one starts the next
// round.
void BM_ReferencesOnOneStub(benchmark::State& state) {
  const Fields& f = fields();
  OM_stub_s* stub = nullptr;
  std::set<uintptr_t> theirs;
  int ours_at = 0, theirs_at = 0;
  zr_bench::compare(
      state, 2 * kReferences,
      [&] {
        if (stub == nullptr) stub = OM__create_inter_file_stub(0);
        if (ours_at < kReferences) {
          OM__make_stub_reference(f.objects[ours_at], f.offsets[ours_at], stub, 0,
                                  f.attributes[ours_at], nullptr, false);
        } else {
          const int i = ours_at - kReferences;
          OM_delete_stub_reference_from(stub, f.objects[i], f.offsets[i]);
        }
        if (++ours_at == 2 * kReferences) {
          ours_at = 0;
          stub = nullptr;
        }
        return true;
      },
      [&] {
        if (theirs_at < kReferences) {
          theirs.insert(OM__stub_reference_key(f.objects[theirs_at], f.offsets[theirs_at]));
        } else {
          const int i = theirs_at - kReferences;
          theirs.erase(OM__stub_reference_key(f.objects[i], f.offsets[i]));
        }
        if (++theirs_at == 2 * kReferences) theirs_at = 0;
        return true;
      });
}
BENCHMARK(BM_ReferencesOnOneStub)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
