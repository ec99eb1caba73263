// Stub references: 10^5 references to one stub made from distinct fields, then removed one by
// one, against a std::set of the field addresses doing the same (counter "ratio": ours over
// baseline).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/om/om.h"
#include "kelp/om/om_class.h"
#include "kelp/om/om_root.h"
#include "kelp/om/om_stub.h"
#include "kelp/om/om_stub_private.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world.h"

namespace {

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
