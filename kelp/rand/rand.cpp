#include "kelp/rand/rand.h"

#include <cstdint>

namespace {

constexpr unsigned short kStartX[3] = {0x330e, 0xabcd, 0x1234};
constexpr unsigned short kStartA[3] = {0xe66d, 0xdeec, 0x0005};
constexpr unsigned short kStartC = 0x000b;
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

struct Generator {
  unsigned short x[3] = {kStartX[0], kStartX[1], kStartX[2]};
  unsigned short a[3] = {kStartA[0], kStartA[1], kStartA[2]};
  unsigned short c = kStartC;
  unsigned short previous_x[3] = {};
};

Generator g;

uint64_t join48(const unsigned short p[3]) {
  return static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 16 |
         static_cast<uint64_t>(p[2]) << 32;
}

void split48(uint64_t v, unsigned short p[3]) {
  p[0] = static_cast<unsigned short>(v);
  p[1] = static_cast<unsigned short>(v >> 16);
  p[2] = static_cast<unsigned short>(v >> 32);
}

// The product of two 48-bit numbers modulo 2^64 keeps its low 48 bits exact, so one 64-bit
// multiplication gives the same step as limb-by-limb arithmetic.
uint64_t step(unsigned short x[3]) {
  const uint64_t next = (join48(g.a) * join48(x) + g.c) & kMask48;
  split48(next, x);
  return next;
}

double as_double(uint64_t x) { return static_cast<double>(x) * 0x1p-48; }  // exact: 48 < 53 bits
long top31(uint64_t x) { return static_cast<long>(x >> 17); }
long top32_signed(uint64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x >> 16)); }

void restore_multiplier() {
  for (int i = 0; i < 3; ++i) g.a[i] = kStartA[i];
  g.c = kStartC;
}

}  // namespace

extern "C" {

double RAND_drand48(void) { return as_double(step(g.x)); }
long RAND_lrand48(void) { return top31(step(g.x)); }
long RAND_mrand48(void) { return top32_signed(step(g.x)); }

double RAND_erand48(unsigned short x[3]) { return x == nullptr ? 0.0 : as_double(step(x)); }
long RAND_nrand48(unsigned short x[3]) { return x == nullptr ? 0 : top31(step(x)); }
long RAND_jrand48(unsigned short x[3]) { return x == nullptr ? 0 : top32_signed(step(x)); }

void RAND_srand48(long seed) {
  // Only the low 32 bits count, on LP64 too, so a seed gives the same sequence everywhere.
  const auto s = static_cast<uint32_t>(seed);
  g.x[0] = 0x330e;
  g.x[1] = static_cast<unsigned short>(s);
  g.x[2] = static_cast<unsigned short>(s >> 16);
  restore_multiplier();
}

unsigned short* RAND_seed48(unsigned short x[3]) {
  if (x == nullptr) return nullptr;
  // x may point into the buffer returned by the last call, so read it before overwriting.
  const unsigned short next[3] = {x[0], x[1], x[2]};
  for (int i = 0; i < 3; ++i) {
    g.previous_x[i] = g.x[i];
    g.x[i] = next[i];
  }
  restore_multiplier();
  return g.previous_x;
}

void RAND_lcong48(unsigned short p[7]) {
  if (p == nullptr) return;
  for (int i = 0; i < 3; ++i) {
    g.x[i] = p[i];
    g.a[i] = p[3 + i];
  }
  g.c = p[6];
}

}  // extern "C"
