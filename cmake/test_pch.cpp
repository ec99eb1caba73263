// Only here to own the precompiled test-framework header that the test programs reuse.
#include <gtest/gtest.h>

TEST(TestPch, Builds) { SUCCEED(); }
