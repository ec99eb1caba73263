// Typed access to text: the reads that hand out a string object's characters in place, for a
// string and a UTF-8 text attribute, and the write of a shared string attribute, which finds
// the text in the world's table each time.
#include <benchmark/benchmark.h>

#include "kelp/om/access/om_text_access_private.h"
#include "kelp/om/om.h"
#include "kelp/text/text.h"
#include "testkit/om/meta_world.h"

namespace {

struct Fixture {
  int klass = 0;
  int string_attribute = 0;
  int shared_attribute = 0;
  int text_attribute = 0;
  OM_object_s* object = nullptr;
};

const Fixture& fixture() {
  static Fixture f = [] {
    testkit::om::start_meta_world_once();
    Fixture x;
    x.klass = OM_create_class(nullptr, OM_storable_object_c, "text_bench");
    x.string_attribute = OM_create_attribute(x.klass, "s", OM_string_type, 0, nullptr, 0, -1);
    x.shared_attribute = OM_create_attribute(x.klass, "shared", OM_string_type, 0, nullptr,
                                             OM_interned_string_property, -1);
    x.text_attribute = OM_create_attribute(x.klass, "t", OM_utf8_string_type, 0, nullptr, 0, -1);
    x.object = OM_create_object(x.klass);
    OM_set_string(x.object, x.string_attribute, "a string of some length");
    TEXT_s* text = TEXT_create_string("a text of some length");
    OM_set_text(x.object, x.text_attribute, text);
    TEXT_free(text);
    return x;
  }();
  return f;
}

void BM_AskString(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(OM_ask_string(f.object, f.string_attribute));
}
BENCHMARK(BM_AskString);

void BM_AskText(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(OM_ask_text(f.object, f.text_attribute));
}
BENCHMARK(BM_AskText);

// Two texts in turn: every write takes one shared string and drops a count of the other.
void BM_SetSharedString(benchmark::State& state) {
  const Fixture& f = fixture();
  // Two other holders keep both texts in the table throughout.
  OM_set_string(OM_create_object(f.klass), f.shared_attribute, "first");
  OM_set_string(OM_create_object(f.klass), f.shared_attribute, "second");
  bool flip = false;
  for (auto _ : state) {
    OM_set_string(f.object, f.shared_attribute, flip ? "first" : "second");
    flip = !flip;
  }
}
BENCHMARK(BM_SetSharedString);

}  // namespace

BENCHMARK_MAIN();
