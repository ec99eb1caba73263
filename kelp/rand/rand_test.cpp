// The generator is checked against glibc's drand48 family in the same process: both start from
// the same seeds and parameters and must give the same values, bit for bit, in the same order.
#include "kelp/rand/rand.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Keeps the module and glibc in step and reports where they part. Both hold process-wide state, so
// a comparison is valid only after both have been put in the same state; first_difference then
// advances the two together and returns text that names the first mismatch, which a failed check
// prints. Other tests compare the module with itself or with known states. The function declared
// here is built as C; it seeds the module and draws once.
extern "C" long rand_c_first_lrand48(long seed);

namespace {

using State = std::vector<unsigned short>;

std::string show(const unsigned short* x) {
  std::ostringstream s;
  s << std::hex << "{" << x[0] << "," << x[1] << "," << x[2] << "}";
  return s.str();
}

// Draws n values from both generators with the same random mix of the three kinds and
// describes the first difference, or gives "".
std::string first_difference(int n) {
  // Seeded with n, so the same call repeats the same order of kinds and a reported draw number can
  // be reproduced.
  std::mt19937 mix(static_cast<unsigned>(n));
  for (int i = 0; i < n; ++i) {
    std::ostringstream s;
    // The three kinds take different bits from one shared state, so a mix also checks that each
    // kind advances it by exactly one step.
    switch (mix() % 3) {
      case 0: {
        // Exact comparison is right: a 48-bit state times 2^-48 fits the 53-bit precision of a
        // double.
        const double ours = RAND_drand48(), theirs = drand48();
        if (ours != theirs) s << "drand48 " << ours << " != " << theirs;
        break;
      }
      case 1: {
        const long ours = RAND_lrand48(), theirs = lrand48();
        if (ours != theirs) s << "lrand48 " << ours << " != " << theirs;
        break;
      }
      default: {
        const long ours = RAND_mrand48(), theirs = mrand48();
        if (ours != theirs) s << "mrand48 " << ours << " != " << theirs;
        break;
      }
    }
    if (!s.str().empty()) return "draw " + std::to_string(i) + ": " + s.str();
  }
  return "";
}

// The module is deliberately not seeded, so nothing in the process may have drawn from it or
// seeded it earlier. Only glibc is given the state.
TEST(Rand, UnseededGeneratorStartsAt1234ABCD330E) {
  unsigned short start[3] = {0x330e, 0xabcd, 0x1234};
  seed48(start);
  EXPECT_EQ(first_difference(500), "");
}

TEST(Rand, SrandSequencesMatchGlibc) {
  // With a 64-bit long, 0x100000000 and LONG_MIN have the low 32 bits of seed 0, and LONG_MAX
  // those of -1.
  const long seeds[] = {0,           1,        42,      0x7fffffff, -1, -123456789,
                        0x123456789,  // above 2^32: only the low 32 bits count
                        0x100000000, LONG_MIN, LONG_MAX};
  for (long seed : seeds) {
    srand48(seed);
    RAND_srand48(seed);
    EXPECT_EQ(first_difference(2000), "") << "seed " << seed;
  }
}

TEST(Rand, SrandKeepsOnlyTheLow32BitsOfTheSeed) {
  RAND_srand48(0x500000007);
  const long high = RAND_lrand48();
  RAND_srand48(7);
  EXPECT_EQ(RAND_lrand48(), high);

  // The low half fffe becomes the middle part and the high half ffff the top part, above the fixed
  // 330e.
  RAND_srand48(-2);  // 0xfffffffe
  unsigned short x[3] = {1, 2, 3};
  const unsigned short* previous = RAND_seed48(x);
  EXPECT_EQ(show(previous), "{330e,fffe,ffff}");
}

TEST(Rand, Seed48MatchesGlibcAndReturnsThePreviousState) {
  unsigned short first[3] = {1, 2, 3};
  EXPECT_EQ(show(RAND_seed48(first)), "{330e,abcd,1234}");  // the start state
  seed48(first);
  EXPECT_EQ(first_difference(300), "");

  // From the zero state the first step yields just c, 0xb; the all-ones state makes the product
  // wrap past 48 bits.
  const State states[] = {{0, 0, 0}, {0xffff, 0xffff, 0xffff}, {0x1234, 0x5678, 0x9abc}};
  for (const State& s : states) {
    unsigned short ours_in[3] = {s[0], s[1], s[2]}, theirs_in[3] = {s[0], s[1], s[2]};
    // Both return the state left by the previous draws.
    const std::string ours = show(RAND_seed48(ours_in));
    const std::string theirs = show(seed48(theirs_in));
    EXPECT_EQ(ours, theirs) << "seeding " << show(ours_in);
    EXPECT_EQ(first_difference(700), "") << "after seeding " << show(ours_in);
  }
}

// Handing the returned buffer straight back restores the earlier state.
TEST(Rand, Seed48AcceptsItsOwnReturnedBuffer) {
  RAND_srand48(99);
  unsigned short x[3] = {5, 6, 7};
  unsigned short* previous = RAND_seed48(x);
  // The call reads {330e,63,0} from the buffer before writing {5,6,7} into it. In the opposite
  // order the module would stay at {5,6,7} and the draws below would differ from seed 99.
  EXPECT_EQ(show(RAND_seed48(previous)), "{5,6,7}");
  srand48(99);
  EXPECT_EQ(first_difference(100), "");
}

TEST(Rand, Lcong48MatchesGlibcAndSeedingRestoresTheMultiplier) {
  // Each row is X, a and c, low parts first. The last one has X = 0 and c = 0, so its state stays
  // 0 and every draw gives 0.
  const unsigned short params[][7] = {
      {1, 2, 3, 5, 0, 0, 7},
      {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
      {0x330e, 0xabcd, 0x1234, 0xe66d, 0xdeec, 0x0005, 0x000b},  // the start values
      {0, 0, 0, 0x0001, 0x0000, 0x0001, 0},
  };
  for (const auto& p : params) {
    unsigned short ours[7], theirs[7];
    std::copy(p, p + 7, ours);
    std::copy(p, p + 7, theirs);
    RAND_lcong48(ours);
    lcong48(theirs);
    EXPECT_EQ(first_difference(500), "") << "a = " << show(p + 3) << ", c = " << p[6];

    RAND_srand48(12345);
    srand48(12345);
    EXPECT_EQ(first_difference(100), "") << "srand48 after a = " << show(p + 3);

    // Set again because srand48 has just put the start multiplier back; otherwise seed48 would
    // have nothing to restore.
    RAND_lcong48(ours);
    lcong48(theirs);
    unsigned short x[3] = {9, 8, 7}, y[3] = {9, 8, 7};
    RAND_seed48(x);
    seed48(y);
    EXPECT_EQ(first_difference(100), "") << "seed48 after a = " << show(p + 3);
  }
}

// The caller-state forms use the module's current a and c, update only the caller's state, and
// leave the module's sequence where it was.
TEST(Rand, CallerStateFormsMatchGlibcAndLeaveTheModuleStateAlone) {
  unsigned short custom[7] = {0x1111, 0x2222, 0x3333, 0x4321, 0x8765, 0x0009, 0x0101};
  unsigned short custom_copy[7];
  std::copy(custom, custom + 7, custom_copy);
  struct Setup {
    const char* name;
    void (*apply)(unsigned short*, unsigned short*);
  } setups[] = {
      {"srand48(-77)",
       [](unsigned short*, unsigned short*) {
         RAND_srand48(-77);
         srand48(-77);
       }},
      {"lcong48 with another multiplier",
       [](unsigned short* ours, unsigned short* theirs) {
         RAND_lcong48(ours);
         lcong48(theirs);
       }},
  };
  for (const Setup& setup : setups) {
    setup.apply(custom, custom_copy);
    unsigned short xs[3] = {0xdead, 0xbeef, 0x0042}, xg[3] = {0xdead, 0xbeef, 0x0042};
    std::mt19937 mix(7);
    for (int i = 0; i < 600; ++i) {
      std::ostringstream s;
      switch (mix() % 4) {
        case 0: {
          const double ours = RAND_erand48(xs), theirs = erand48(xg);
          if (ours != theirs) s << "erand48 " << ours << " != " << theirs;
          break;
        }
        case 1: {
          const long ours = RAND_nrand48(xs), theirs = nrand48(xg);
          if (ours != theirs) s << "nrand48 " << ours << " != " << theirs;
          break;
        }
        case 2: {
          const long ours = RAND_jrand48(xs), theirs = jrand48(xg);
          if (ours != theirs) s << "jrand48 " << ours << " != " << theirs;
          break;
        }
        // One draw from the module's own sequence, which would differ from glibc's if a
        // caller-state draw had moved it. first_difference(1) picks the same kind each time, as
        // its mix is seeded with 1.
        default:
          s << first_difference(1);
          break;
      }
      // A draw hides part of the state, such as the low 17 bits for nrand48, so the states are
      // compared too.
      if (show(xs) != show(xg)) s << " caller state " << show(xs) << " != " << show(xg);
      ASSERT_EQ(s.str(), "") << setup.name << ", step " << i;
    }
  }
}

// The same check without glibc: draws on a caller's state do not move the module's sequence.
TEST(Rand, Nrand48DoesNotChangeTheLrand48Sequence) {
  RAND_srand48(2024);
  std::vector<long> alone;
  for (int i = 0; i < 20; ++i) alone.push_back(RAND_lrand48());

  RAND_srand48(2024);
  unsigned short x[3] = {1, 2, 3};
  std::vector<long> interleaved;
  for (int i = 0; i < 20; ++i) {
    RAND_nrand48(x);
    RAND_erand48(x);
    RAND_jrand48(x);
    interleaved.push_back(RAND_lrand48());
  }
  EXPECT_EQ(interleaved, alone);
}

TEST(Rand, ValuesStayInTheirRanges) {
  RAND_srand48(-5);
  for (int i = 0; i < 10000; ++i) {
    const double d = RAND_drand48();
    // The largest state gives 1 - 2^-48, which a double holds exactly, so 1.0 is never reached.
    ASSERT_TRUE(d >= 0.0 && d < 1.0) << d;
    const long l = RAND_lrand48();
    ASSERT_TRUE(l >= 0 && l <= 0x7fffffffL) << l;
    const long m = RAND_mrand48();
    ASSERT_TRUE(m >= -0x80000000L && m <= 0x7fffffffL) << m;
  }
}

TEST(Rand, NullStatesChangeNothing) {
  RAND_srand48(3);
  EXPECT_EQ(RAND_erand48(nullptr), 0.0);
  EXPECT_EQ(RAND_nrand48(nullptr), 0);
  EXPECT_EQ(RAND_jrand48(nullptr), 0);
  EXPECT_EQ(RAND_seed48(nullptr), nullptr);
  RAND_lcong48(nullptr);
  srand48(3);
  // glibc was seeded afresh, so agreement shows that none of the null calls stepped or reseeded
  // the module.
  EXPECT_EQ(first_difference(50), "");
}

TEST(Rand, UsableFromC) {
  srand48(-9);
  EXPECT_EQ(rand_c_first_lrand48(-9), lrand48());
}

}  // namespace
