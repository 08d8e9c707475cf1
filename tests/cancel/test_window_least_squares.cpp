// Least-squares taps shared by a window of blocks, and the fit of the symbols at the ends of the stretch.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cancel/edge_fit.h"
#include "cancel/least_squares.h"
#include "cancel/window_least_squares.h"
#include "support/signals.h"

namespace zel {
namespace {

using Cx = std::complex<double>;

// received = sum_j c_j ref[n - d_j] + noise.
std::vector<ComplexValue> Through(const std::vector<ComplexValue>& ref, const Cx* c, const std::vector<ComplexValue>& noise) {
    std::vector<ComplexValue> out(ref.size());
    for (std::size_t n = 0; n < ref.size(); ++n) {
        Cx y{noise[n].re, noise[n].im};
        for (int j = 0; j < kLeastSquaresTaps; ++j) {
            const auto i = static_cast<long>(n) - (j - 2);
            if (i >= 0 && i < static_cast<long>(ref.size())) {
                y += c[j] * Cx{ref[static_cast<std::size_t>(i)].re, ref[static_cast<std::size_t>(i)].im};
            }
        }
        out[n] = {y.real(), y.imag()};
    }
    return out;
}

// One block alone gives the per-block canceller's bits; nine blocks together estimate the taps several times
// more closely than each block alone; missing neighbours are skipped.
TEST(SolveWindowTaps, SharesTheTapsOverTheWindow) {
    const Cx truth[kLeastSquaresTaps] = {{0.01, 0.0}, {-0.05, 0.02}, {0.9, -0.3}, {0.04, 0.01}, {0.0, -0.02}};
    std::vector<TapNormal> normals;
    std::vector<std::vector<ComplexValue>> refs, received;
    for (int b = 0; b < 9; ++b) {
        refs.push_back(test::GaussianNoise(400, 1.0, 10 + b));
        received.push_back(Through(refs.back(), truth, test::GaussianNoise(400, 0.3, 50 + b)));
        normals.push_back(AccumulateTapNormal(received.back().data(), refs.back().data(), 400));
    }
    // Alone: the same bits as CancelLeastSquares.
    ComplexValue alone[kLeastSquaresTaps];
    ComplexValue reference[kLeastSquaresTaps];
    const TapNormal* first[1] = {&normals[0]};
    ASSERT_TRUE(SolveWindowTaps(first, 1, 1e-12, alone));
    std::vector<ComplexValue> residual(400);
    ASSERT_TRUE(CancelLeastSquares(received[0].data(), refs[0].data(), residual.data(), 400, reference));
    for (int j = 0; j < kLeastSquaresTaps; ++j) {
        EXPECT_EQ(alone[j].re, reference[j].re);
        EXPECT_EQ(alone[j].im, reference[j].im);
    }
    std::vector<ComplexValue> subtracted(400);
    SubtractTaps(received[0].data(), refs[0].data(), subtracted.data(), 400, alone);
    EXPECT_EQ(subtracted[123].re, residual[123].re);
    // Window of nine, with two nulls where the stretch ends.
    std::vector<const TapNormal*> window = {nullptr, nullptr};
    for (const TapNormal& n : normals) {
        window.push_back(&n);
    }
    ComplexValue shared[kLeastSquaresTaps];
    ASSERT_TRUE(SolveWindowTaps(window.data(), static_cast<int>(window.size()), 1e-9, shared));
    double sharedError = 0.0;
    double aloneError = 0.0;
    for (int b = 0; b < 9; ++b) {
        ComplexValue own[kLeastSquaresTaps];
        const TapNormal* one[1] = {&normals[static_cast<std::size_t>(b)]};
        ASSERT_TRUE(SolveWindowTaps(one, 1, 1e-9, own));
        for (int j = 0; j < kLeastSquaresTaps; ++j) {
            aloneError += std::norm(Cx{own[j].re, own[j].im} - truth[j]) / 9.0;
        }
    }
    for (int j = 0; j < kLeastSquaresTaps; ++j) {
        sharedError += std::norm(Cx{shared[j].re, shared[j].im} - truth[j]);
    }
    EXPECT_LT(sharedError, aloneError / 4.0);
    const TapNormal* none[2] = {nullptr, nullptr};
    EXPECT_FALSE(SolveWindowTaps(none, 2, 1e-9, shared));
    EXPECT_EQ(shared[2].re, 0.0);
}

// A carrier of QPSK symbols up to 2.5 symbols beyond the block's end whose rebuild stops 1.5 symbols before it (the
// symbols after are not decided): fitting the amplitudes at the instants from there to the last takes the error in
// the last six symbol periods down by more than 30 dB, and their pulses' tails before those periods with it; a huge
// loading changes (almost) nothing.
TEST(FitEdgeSymbols, RecoversTheSymbolsAtTheEnd) {
    const double rate = 96000.0;
    const double S = 2400.0;
    const double T = rate / S;
    const PulseTable pulse(0.35, 16, 4096);
    const CarrierPath path = CarrierPath::Line({2.5, 0.7}, 0.0, rate);
    const int E = 4000;
    std::mt19937 random(5);
    std::uniform_int_distribution<int> bit(0, 1);
    std::vector<SymbolEvent> all;
    std::vector<SymbolEvent> decided;
    for (int k = -20; (k + 0.3) * T <= E + 2.5 * T; ++k) {
        const double t = (k + 0.3) * T;
        const Cx v = Cx{bit(random) ? 1.0 : -1.0, bit(random) ? 1.0 : -1.0} * std::polar(1000.0, path.PhaseAt(t));
        const SymbolEvent e = MakeEvent(t, {v.real(), v.imag()}, 2.0 * S / rate, 0.0, E);
        all.push_back(e);
        if (t < E - 1.5 * T) {
            decided.push_back(e);
        }
    }
    std::vector<ComplexValue> x(E);
    std::vector<ComplexValue> rebuilt(E);
    RebuildFromEvents(all.data(), static_cast<int>(all.size()), 0.0, E, rate, S, path, pulse, x.data());
    RebuildFromEvents(decided.data(), static_cast<int>(decided.size()), 0.0, E, rate, S, path, pulse, rebuilt.data());
    std::vector<ComplexValue> residual(E);
    for (int n = 0; n < E; ++n) {
        residual[n] = {x[n].re - rebuilt[n].re, x[n].im - rebuilt[n].im};
    }
    const int from = E - static_cast<int>(6 * T);
    const auto power = [&](const std::vector<ComplexValue>& r) {
        double p = 0.0;
        for (int n = from; n < E; ++n) {
            p += r[n].re * r[n].re + r[n].im * r[n].im;
        }
        return p;
    };
    std::vector<double> instants;
    for (const SymbolEvent& e : all) {
        if (e.time >= E - 1.5 * T && e.time <= E + 2.5 * T) {
            instants.push_back(e.time);
        }
    }
    ASSERT_EQ(instants.size(), 4u);
    const double before = power(residual);
    std::vector<ComplexValue> damped = residual;
    // The plain model: one tap of 1 at delay 0, white noise of power 1e-6 per symbol power 1 (the loading).
    const int delay[1] = {0};
    const ComplexValue one[1] = {{1.0, 0.0}};
    EdgeModel model;
    model.rate = rate;
    model.symbolRate = S;
    model.carrier = &path;
    model.pulse = &pulse;
    model.delays = delay;
    model.taps = one;
    model.tapCount = 1;
    PredictionErrorFilter white;
    white.a[0] = 1.0;
    white.power = 1e-6;
    const std::vector<ComplexValue> unfitted = residual;
    EXPECT_EQ(FitEdgeSymbols(residual.data(), E, from, E, false, instants.data(), 4, model, white, 1.0), 4);
    EXPECT_LT(power(residual), before * 1e-3);
    // Before the fitted samples the missing symbols' pulses (span 16) leave their tails: taken out too, as far as
    // they reach back from the first instant, and nothing further back.
    const int reach = static_cast<int>(std::floor(instants.front() - 16 * T));
    double tails = 0.0;
    double tailsLeft = 0.0;
    for (int n = reach + 1; n < from; ++n) {
        tails += std::norm(Cx{unfitted[n].re, unfitted[n].im});
        tailsLeft += std::norm(Cx{residual[n].re, residual[n].im});
    }
    EXPECT_LT(tailsLeft, tails * 1e-2);
    for (int n = 0; n < reach; ++n) {
        ASSERT_EQ(residual[n].re, unfitted[n].re) << n;
        ASSERT_EQ(residual[n].im, unfitted[n].im) << n;
    }
    white.power = 1e12;
    FitEdgeSymbols(damped.data(), E, from, E, false, instants.data(), 4, model, white, 1.0);
    EXPECT_GT(power(damped), before * 0.99);
    EXPECT_EQ(FitEdgeSymbols(damped.data(), E, E, E, false, instants.data(), 4, model, white, 1.0), 0);
    EXPECT_EQ(FitEdgeSymbols(damped.data(), E, from, E, false, instants.data(), 0, model, white, 1.0), 0);
}

TEST(FitEdgeSymbols, WhiteningAndDecisionsTakeTheEndDown) {
    const double rate = 96000.0;
    const double S = 2400.0;
    const double T = rate / S;
    const PulseTable pulse(0.35, 16, 4096);
    const CarrierPath path = CarrierPath::Line({2.5, 0.7}, 0.0, rate);
    const int E = 4000;
    const int delays[kLeastSquaresTaps] = {-2, -1, 0, 1, 2};
    const ComplexValue taps[kLeastSquaresTaps] = {
        {30.0, 10.0}, {0.0, -60.0}, {920.0, 390.0}, {50.0, 0.0}, {-20.0, 5.0}};
    std::mt19937 random(5);
    std::uniform_int_distribution<int> bit(0, 1);
    std::vector<SymbolEvent> all;
    std::vector<SymbolEvent> decided;
    for (int k = -40; k < 130; ++k) {
        const double t = (k + 0.6) * T;
        const Cx d{bit(random) ? 1.0 : -1.0, bit(random) ? 1.0 : -1.0};
        const Cx v = d * std::polar(1.0, path.PhaseAt(t));
        all.push_back(MakeEvent(t, {v.real(), v.imag()}, 2.0 * S / rate, 0.0, E));
        if (t < E) {
            decided.push_back(all.back());
        }
    }
    decided.back().value = {-decided.back().value.re, -decided.back().value.im}; // the last decision wrong
    // The rebuilds over [-2, E + 2), so that every tap sees its column.
    std::vector<ComplexValue> full(E + 4);
    std::vector<ComplexValue> rebuilt(E + 4);
    RebuildFromEvents(all.data(), static_cast<int>(all.size()), -2.0, E + 4, rate, S, path, pulse, full.data());
    RebuildFromEvents(decided.data(), static_cast<int>(decided.size()), -2.0, E + 4, rate, S, path, pulse,
                      rebuilt.data());
    // Beside the carrier: a narrow-band process (pole 0.995 at 400 Hz) of RMS about 50 and white noise of RMS 5.
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Cx> beside(E);
    Cx state = 0.0;
    const Cx pole = std::polar(0.995, 2.0 * 3.141592653589793 * 400.0 / rate);
    for (int n = -2000; n < E; ++n) {
        state = pole * state + Cx{normal(random), normal(random)} * 3.5;
        if (n >= 0) {
            beside[n] = state + Cx{normal(random), normal(random)} * 3.5;
        }
    }
    std::vector<ComplexValue> residual(E);
    for (int n = 0; n < E; ++n) {
        Cx y = beside[n];
        for (int j = 0; j < kLeastSquaresTaps; ++j) {
            const Cx w{taps[j].re, taps[j].im};
            const ComplexValue a = full[n - delays[j] + 2];
            const ComplexValue b = rebuilt[n - delays[j] + 2];
            y += w * Cx{a.re - b.re, a.im - b.im};
        }
        residual[n] = {y.real(), y.imag()};
    }
    const int from = E - static_cast<int>(10 * T);
    std::vector<double> instants;
    std::vector<ComplexValue> prior;
    for (int k = 0; decided.back().time + k * T <= E + 6 * T; ++k) {
        if (decided.back().time + k * T >= E - 0.5 * T) {
            instants.push_back(decided.back().time + k * T);
            const Cx d = k == 0 ? Cx{decided.back().value.re, decided.back().value.im} *
                                      std::polar(1.0, -path.PhaseAt(decided.back().time))
                                : Cx{0.0};
            prior.push_back({d.real(), d.imag()});
        }
    }
    const int count = static_cast<int>(instants.size());
    ASSERT_EQ(count, 7);
    bool decidable[kMaxEdgeSymbols] = {};
    for (int u = 0; u < count; ++u) {
        decidable[u] = instants[static_cast<std::size_t>(u)] <= E + T;
    }
    const ComplexValue points[4] = {{1.0, 1.0}, {-1.0, 1.0}, {-1.0, -1.0}, {1.0, -1.0}};
    const EdgeDecisions decisions{points, 4, prior.data(), decidable};
    EdgeModel model;
    model.rate = rate;
    model.symbolRate = S;
    model.carrier = &path;
    model.pulse = &pulse;
    model.delays = delays;
    model.taps = taps;
    model.tapCount = kLeastSquaresTaps;
    // The carrier left over the last ten periods.
    const auto left = [&](const std::vector<ComplexValue>& r) {
        double p = 0.0;
        for (int n = from; n < E; ++n) {
            p += std::norm(Cx{r[n].re, r[n].im} - beside[n]);
        }
        return p;
    };
    PredictionErrorFilter white;
    PredictionErrorFilter shaped;
    ASSERT_TRUE(FitPredictionError(residual.data(), 0, from - 1000, 0, white));
    ASSERT_TRUE(FitPredictionError(residual.data(), 0, from - 1000, 16, shaped));
    struct Case {
        const PredictionErrorFilter* whitener;
        const EdgeDecisions* decisions;
    };
    double errors[3];
    int i = 0;
    for (const Case& c : {Case{&white, nullptr}, Case{&shaped, nullptr}, Case{&shaped, &decisions}}) {
        std::vector<ComplexValue> r = residual;
        EXPECT_EQ(
            FitEdgeSymbols(r.data(), E, from, E, false, instants.data(), count, model, *c.whitener, 2.0, c.decisions),
            count);
        const int reach = static_cast<int>(std::floor(instants.front() - 16 * T)) - 2; // span 16, delays to 2
        EXPECT_EQ(r[reach - 1].re, residual[reach - 1].re); // nothing before the pulses' reach
        errors[i++] = left(r);
    }
    const double before = left(residual);
    // Measured: 3.1e8 before, 7.7e4 plain, 2.4e4 whitened, 6.5e3 with the decisions.
    EXPECT_LT(errors[0], before / 1000.0);
    EXPECT_LT(errors[1], errors[0] / 2.0);
    EXPECT_LT(errors[2], errors[1] / 2.5);
    EXPECT_EQ(FitEdgeSymbols(residual.data(), E, E, E, false, instants.data(), count, model, shaped, 2.0), 0);
    PredictionErrorFilter silent;
    EXPECT_EQ(FitEdgeSymbols(residual.data(), E, from, E, false, instants.data(), count, model, silent, 2.0), 0);
}

} // namespace
} // namespace zel
