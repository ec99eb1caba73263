// What the storage manager's scratch block costs MTX4_invert: the library's 4x4 inverse
// (decomposition with one SM_alloc/SM_free per call, four back-substitutions) against Eigen's
// closed-form 4x4 inverse, over the same well-conditioned matrices.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <random>
#include <vector>

#include "kelp/sm/sm.h"
#include "zrmath/zrmath.h"

namespace {

std::vector<MTX4_s> matrices() {
  std::mt19937_64 gen(2120);
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<MTX4_s> out(256);
  for (MTX4_s& m : out) {
    for (int k = 0; k < 16; ++k) m.m4[k] = value(gen) + (k % 5 == 0 ? 4 : 0);
  }
  return out;
}

void BM_MTX4_invert(benchmark::State& state) {
  static const bool started = (SM_init_module(), true);
  benchmark::DoNotOptimize(started);
  const std::vector<MTX4_s> in = matrices();
  MTX4_s out;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MTX4_invert(&in[i], &out));
    benchmark::ClobberMemory();
    i = (i + 1) & (in.size() - 1);
  }
}
BENCHMARK(BM_MTX4_invert);

void BM_eigen_inverse(benchmark::State& state) {
  std::vector<Eigen::Matrix4d> in;
  for (const MTX4_s& m : matrices()) {
    in.push_back(Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(m.m4));
  }
  Eigen::Matrix4d out;
  std::size_t i = 0;
  for (auto _ : state) {
    out = in[i].inverse();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    i = (i + 1) & (in.size() - 1);
  }
}
BENCHMARK(BM_eigen_inverse);

}  // namespace

BENCHMARK_MAIN();
