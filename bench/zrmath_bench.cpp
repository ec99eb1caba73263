// The library's 4x4 inverse (the decomposition with its pivot rule, then four back-substitutions)
// against Eigen's closed-form fixed-size 4x4 inverse, over the same well-conditioned matrices.
// Counter "ratio": time per inverse, ours over Eigen's.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <random>
#include <vector>

#include "bench/bench_compare.h"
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

// One inverse by each, over the same matrices in the same order, in batches of 256.
void BM_MTX4_invert_against_eigen(benchmark::State& state) {
  const std::vector<MTX4_s> in = matrices();
  std::vector<Eigen::Matrix4d> eigen_in;
  for (const MTX4_s& m : in) {
    eigen_in.push_back(Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(m.m4));
  }
  MTX4_s out;
  Eigen::Matrix4d eigen_out;
  std::size_t i = 0, j = 0;
  zr_bench::compare(
      state, static_cast<int64_t>(in.size()),
      [&] {
        const int result = MTX4_invert(&in[i], &out);
        benchmark::DoNotOptimize(out.m4);
        benchmark::ClobberMemory();
        i = (i + 1) & (in.size() - 1);
        return result == 0;
      },
      [&] {
        eigen_out = eigen_in[j].inverse();
        benchmark::DoNotOptimize(eigen_out.data());
        benchmark::ClobberMemory();
        j = (j + 1) & (eigen_in.size() - 1);
        return true;
      });
}
BENCHMARK(BM_MTX4_invert_against_eigen);

}  // namespace

BENCHMARK_MAIN();
