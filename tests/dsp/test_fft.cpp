#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/fft.h"

namespace zel {
namespace {

TEST(Fft, ImpulseGivesOnesAndBack) {
    ZelCTCFFT fft;
    fft.Init(4, kFftDivideInverse, kFftHintFast);
    std::vector<ComplexValue> x(16, {0.0, 0.0});
    x[0] = {1.0, 0.0};
    fft.ForwardInPlace(x.data());
    for (const auto& v : x) {
        EXPECT_EQ(v.re, 1.0);
        EXPECT_EQ(v.im, 0.0);
    }
    fft.InverseInPlace(x.data());
    EXPECT_EQ(x[0].re, 1.0);
    for (int i = 1; i < 16; ++i) {
        EXPECT_EQ(x[i].re, 0.0);
    }
}

} // namespace
} // namespace zel
