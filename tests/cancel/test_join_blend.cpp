// The cross-fade of two blocks' residuals over their overlap.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cancel/join_blend.h"

namespace zel {
namespace {

// Equal residuals pass unchanged; different ones move from the earlier to the later monotonically, symmetric about
// the overlap's middle, without reaching either end value exactly (no sample is dropped from either block).
TEST(BlendOverlap, FadesFromTheEarlierToTheLaterBlock) {
    const int m = 512;
    std::vector<ComplexValue> a(m, ComplexValue{3.0, -1.0});
    std::vector<ComplexValue> out(m);
    BlendOverlap(a.data(), a.data(), out.data(), m);
    for (int i = 0; i < m; ++i) {
        EXPECT_NEAR(out[i].re, 3.0, 1e-15);
        EXPECT_NEAR(out[i].im, -1.0, 1e-15);
    }
    std::vector<ComplexValue> b(m, ComplexValue{1.0, 1.0});
    BlendOverlap(a.data(), b.data(), out.data(), m);
    EXPECT_GT(out[0].re, 2.99);
    EXPECT_LT(out[m - 1].re, 1.01);
    for (int i = 1; i < m; ++i) {
        EXPECT_LT(out[i].re, out[i - 1].re);
        EXPECT_NEAR(out[i].re - 1.0, 3.0 - out[m - 1 - i].re, 1e-12); // symmetric weights
    }
    // In place over the earlier block's samples.
    BlendOverlap(a.data(), b.data(), a.data(), m);
    EXPECT_EQ(a[m / 2].re, out[m / 2].re);
}

} // namespace
} // namespace zel
