// The window taps' equations whitened by a block's own residual spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cancel/whitened_taps.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

// A block: a white reference through known taps, plus a strong narrow-band signal (an AR(1) process of pole radius
// `pole`; 0 for none) and white noise.
struct Block {
    std::vector<ComplexValue> reference;
    std::vector<ComplexValue> received;
};

Block MakeBlock(int count, double narrowRms, double pole, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> unit(0.0, std::sqrt(0.5));
    const Cx taps[kLeastSquaresTaps] = {{0.01, -0.02}, {-0.05, 0.03}, {0.9, 0.3}, {0.04, 0.01}, {-0.01, 0.02}};
    Block b;
    b.reference.resize(static_cast<std::size_t>(count));
    for (ComplexValue& v : b.reference) {
        v = {1000.0 * unit(random), 1000.0 * unit(random)};
    }
    Cx narrow = 0.0;
    const double drive = narrowRms * std::sqrt(1.0 - pole * pole);
    for (int n = 0; n < count; ++n) {
        Cx y = 0.0;
        for (int j = 0; j < kLeastSquaresTaps; ++j) {
            const int i = n - (j - kLeastSquaresTaps / 2);
            if (i >= 0 && i < count) {
                y += taps[j] *
                     Cx{b.reference[static_cast<std::size_t>(i)].re, b.reference[static_cast<std::size_t>(i)].im};
            }
        }
        narrow = pole * std::polar(1.0, 0.3) * narrow + drive * Cx{unit(random), unit(random)};
        y += narrow + 1.0 * Cx{unit(random), unit(random)};
        b.received.push_back({y.real(), y.imag()});
    }
    return b;
}

// The taps' squared error against the true ones, from a block's equations.
double TapError(TapNormal normal) {
    const Cx taps[kLeastSquaresTaps] = {{0.01, -0.02}, {-0.05, 0.03}, {0.9, 0.3}, {0.04, 0.01}, {-0.01, 0.02}};
    ComplexValue c[kLeastSquaresTaps];
    EXPECT_TRUE(SolveTapSystem(normal.G, normal.h, 1e-12, c));
    double error = 0.0;
    for (int j = 0; j < kLeastSquaresTaps; ++j) {
        error += std::norm(Cx{c[j].re, c[j].im} - taps[j]);
    }
    return error;
}

// A narrow-band signal 20 dB above the white noise leaks into the plain taps; whitened, their error falls to near
// what the white noise alone leaves (measured: 86 to 370 times smaller). With white noise alone the two agree.
TEST(WhitenedTaps, ANarrowBandSignalLeaksLess) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        const Block b = MakeBlock(20000, 30.0, 0.995, seed);
        const double plain = TapError(AccumulateTapNormal(b.received.data(), b.reference.data(), 20000));
        const double whitened = TapError(AccumulateWhitenedTapNormal(b.received.data(), b.reference.data(), 20000, 16));
        EXPECT_LT(whitened, plain / 30.0) << seed << ": plain " << plain << ", whitened " << whitened;
        const Block white = MakeBlock(20000, 0.0, 0.0, seed);
        const double plainWhite = TapError(AccumulateTapNormal(white.received.data(), white.reference.data(), 20000));
        const double whitenedWhite =
            TapError(AccumulateWhitenedTapNormal(white.received.data(), white.reference.data(), 20000, 16));
        EXPECT_LT(whitenedWhite, 3.0 * plainWhite) << seed;
        EXPECT_GT(whitenedWhite, plainWhite / 3.0) << seed;
    }
}

// A block too short for the filter, or without a reference, gives the plain equations.
TEST(WhitenedTaps, ShortOrSilentBlocksArePlain) {
    const Block b = MakeBlock(40, 30.0, 0.995, 4);
    const TapNormal plain = AccumulateTapNormal(b.received.data(), b.reference.data(), 40);
    const TapNormal whitened = AccumulateWhitenedTapNormal(b.received.data(), b.reference.data(), 40, 16);
    for (int i = 0; i < kLeastSquaresTaps; ++i) {
        EXPECT_EQ(whitened.h[i].re, plain.h[i].re);
        EXPECT_EQ(whitened.h[i].im, plain.h[i].im);
    }
    const std::vector<ComplexValue> zeros(5000, ComplexValue{0.0, 0.0});
    const Block c = MakeBlock(5000, 30.0, 0.995, 5);
    const TapNormal none = AccumulateWhitenedTapNormal(c.received.data(), zeros.data(), 5000, 16);
    for (int i = 0; i < kLeastSquaresTaps; ++i) {
        EXPECT_EQ(none.G[i][i].re, 0.0);
    }
}

} // namespace
} // namespace zel
