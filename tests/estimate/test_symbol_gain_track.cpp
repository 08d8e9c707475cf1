// Phase and gain per symbol: the smoother's closed forms, its exact leave-one-out scores, and the choice of its
// bandwidth by them (one gain where nothing moves).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <vector>

#include "estimate/symbol_gain_track.h"

namespace zel {
namespace {

using Cx = std::complex<double>;
constexpr double kPi = 3.141592653589793;

std::vector<ComplexValue> Qpsk(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> quadrant(0, 3);
    std::vector<ComplexValue> d(static_cast<std::size_t>(count));
    for (auto& v : d) {
        const Cx p = std::polar(1.0, kPi / 4.0 + kPi / 2.0 * quadrant(random));
        v = {p.real(), p.imag()};
    }
    return d;
}

// s_k = gain_k d_k + noise of RMS sigma.
std::vector<ComplexValue> Through(const std::vector<ComplexValue>& d, const std::vector<Cx>& gain, double sigma,
                                  unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, sigma / std::sqrt(2.0));
    std::vector<ComplexValue> s(d.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
        const Cx v = gain[k] * Cx{d[k].re, d[k].im} + Cx{normal(random), normal(random)};
        s[k] = {v.real(), v.imag()};
    }
    return s;
}

TEST(SymbolGainTrack, GainsAgainstTheDecisionsAreExact) {
    // z = s conj(d) / |d|^2 undoes s = g d for any d of power; a decision of no power gives 0.
    const std::vector<ComplexValue> d = {{1.0, 1.0}, {-3.0, 1.0}, {0.0, 0.0}, {0.0, -0.5}};
    const std::vector<Cx> g = {{0.5, 0.25}, {-1.0, 2.0}, {3.0, 0.0}, {0.0, -1.0}};
    const auto s = Through(d, g, 0.0, 1);
    std::vector<ComplexValue> z(d.size());
    SymbolGains(s.data(), d.data(), static_cast<int>(d.size()), z.data());
    for (std::size_t k = 0; k < d.size(); ++k) {
        const Cx want = k == 2 ? Cx{0.0, 0.0} : g[k];
        EXPECT_NEAR(z[k].re, want.real(), 1e-15) << k;
        EXPECT_NEAR(z[k].im, want.imag(), 1e-15) << k;
    }
}

TEST(SymbolGainTrack, TheSmootherKeepsAConstantAndAStraightLine) {
    // A constant passes unchanged (unit gain at 0 Hz); an impulse in the middle of a long run gives the kernel
    // (1 - a) / (1 + a) a^|m|; a line passes unchanged away from the ends (the symmetric kernel has no delay).
    const int n = 401;
    const double a = 0.8;
    std::vector<ComplexValue> z(n, ComplexValue{2.0, -1.0});
    std::vector<ComplexValue> out(n);
    SmoothGains(z.data(), n, a, out.data());
    for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(out[k].re, 2.0, 1e-12);
        EXPECT_NEAR(out[k].im, -1.0, 1e-12);
    }
    std::fill(z.begin(), z.end(), ComplexValue{0.0, 0.0});
    z[200] = {1.0, 0.0};
    SmoothGains(z.data(), n, a, out.data());
    for (int m = -10; m <= 10; ++m) {
        EXPECT_NEAR(out[200 + m].re, (1.0 - a) / (1.0 + a) * std::pow(a, std::abs(m)), 1e-14) << m;
    }
    for (int k = 0; k < n; ++k) {
        z[k] = {0.01 * k, -0.02 * k};
    }
    SmoothGains(z.data(), n, a, out.data());
    for (int k = 100; k < 300; ++k) {
        EXPECT_NEAR(out[k].re, 0.01 * k, 1e-9) << k;
        EXPECT_NEAR(out[k].im, -0.02 * k, 1e-9) << k;
    }
    EXPECT_NEAR(GainSmootherPole(10.0, 2400.0), std::exp(-2.0 * kPi * 10.0 / 2400.0), 1e-16);
}

TEST(SymbolGainTrack, CrossValidationTracksOnlyWhatMoves) {
    // 400 QPSK symbols at 2400 Bd under noise 26 dB down: a steady gain keeps one gain (W = 0), a phase turning by
    // a 30 Hz sine of 0.5 rad and a gain swinging by 3 dB at 20 Hz are tracked, and the track lies closer to the
    // true gain than the block's one gain.
    const int n = 400;
    const double S = 2400.0;
    const double sigma = std::pow(10.0, -26.0 / 20.0);
    const double bandwidths[] = {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 300.0};
    struct Case {
        const char* name;
        bool moves;
        std::function<Cx(int)> gain;
    };
    const Case cases[] = {
        {"steady", false,
         [](int) {
             return Cx{0.7, 0.2};
         }},
        {"phase", true, [&](int k) { return std::polar(1.0, 0.5 * std::sin(2.0 * kPi * 30.0 * k / S)); }},
        {"gain", true,
         [&](int k) {
             return Cx{std::pow(10.0, 3.0 / 20.0 * std::sin(2.0 * kPi * 20.0 * k / S)), 0.0};
         }},
    };
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            const auto d = Qpsk(n, seed);
            std::vector<Cx> g(n);
            for (int k = 0; k < n; ++k) {
                g[static_cast<std::size_t>(k)] = c.gain(k);
            }
            const auto s = Through(d, g, sigma, 100 + seed);
            std::vector<ComplexValue> track(n);
            const GainTrackChoice choice =
                ChooseGainTrack(s.data(), d.data(), n, S, bandwidths, 9, 1.0 - 3.0 / std::sqrt(n), track.data());
            if (!c.moves) {
                EXPECT_EQ(choice.bandwidth, 0.0) << c.name << " " << seed;
                continue;
            }
            ASSERT_GT(choice.bandwidth, 0.0) << c.name << " " << seed;
            EXPECT_LT(choice.score, 0.85 * choice.constantScore) << c.name << " " << seed;
            Cx mean{0.0, 0.0};
            for (const Cx& v : g) {
                mean += v / static_cast<double>(n);
            }
            double tracked = 0.0;
            double constant = 0.0;
            for (int k = 20; k < n - 20; ++k) {
                tracked += std::norm(Cx{track[k].re, track[k].im} - g[static_cast<std::size_t>(k)]);
                constant += std::norm(mean - g[static_cast<std::size_t>(k)]);
            }
            EXPECT_LT(tracked, 0.1 * constant) << c.name << " " << seed;
        }
    }
}

TEST(SymbolGainTrack, LeaveOneOutScoresAreExactAtTheEndsToo) {
    // The scores against the prediction of each z_k from all the others, summed directly: the kernel's one-sided
    // weight at the ends is counted as it is.
    std::mt19937 random(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    const int n = 37;
    std::vector<ComplexValue> z(n);
    for (auto& v : z) {
        v = {normal(random), normal(random)};
    }
    for (const double a : {0.0, 0.3, 0.9, 0.999}) {
        double want = 0.0;
        double constant = 0.0;
        for (int k = 0; k < n; ++k) {
            Cx sum{0.0, 0.0};
            Cx all{0.0, 0.0};
            double weight = 0.0;
            for (int j = 0; j < n; ++j) {
                if (j != k) {
                    const double w = std::pow(a, std::abs(k - j));
                    sum += w * Cx{z[j].re, z[j].im};
                    weight += w;
                    all += Cx{z[j].re, z[j].im};
                }
            }
            const Cx zk{z[k].re, z[k].im};
            want += std::norm(zk - sum / weight) / n;
            constant += std::norm(zk - all / static_cast<double>(n - 1)) / n;
        }
        if (a > 0.0) { // a = 0 leaves no other symbol any weight
            EXPECT_NEAR(LeaveOneOutScore(z.data(), n, a), want, 1e-12 * want) << a;
        }
        EXPECT_NEAR(ConstantLeaveOneOutScore(z.data(), n), constant, 1e-12 * constant);
    }
}

// The candidates and margin the enhanced chain tries: W = S / 4 down by sqrt(2) steps, 1 - 4 / sqrt(n).
std::vector<double> ChainCandidates(double S) {
    std::vector<double> w;
    for (int c = 0; c < 25; ++c) {
        w.push_back(S * 0.25 * std::pow(0.5, 0.5 * c));
    }
    return w;
}

TEST(SymbolGainTrack, ASteadyGainFallsBackToOneGain) {
    // A constant gain under noise 26 dB down, at the block sizes of 600 Bd (102 symbols) to 2400 Bd and beyond,
    // QPSK and 8PSK-like decisions (every seed): no candidate is kept and the gains are not written.
    const double S = 2400.0;
    const std::vector<double> bandwidths = ChainCandidates(S);
    const double sigma = std::pow(10.0, -26.0 / 20.0);
    for (const int n : {102, 410, 1024}) {
        for (unsigned seed = 1; seed <= 10; ++seed) {
            auto d = Qpsk(n, seed);
            if (seed % 2 == 0) { // eight phases: every other symbol turned by pi / 4
                for (std::size_t k = 0; k < d.size(); k += 2) {
                    const Cx v = Cx{d[k].re, d[k].im} * std::polar(1.0, kPi / 4.0);
                    d[k] = {v.real(), v.imag()};
                }
            }
            const auto s = Through(d, std::vector<Cx>(d.size(), Cx{0.8, -0.3}), sigma, 200 + seed);
            std::vector<ComplexValue> track(n, ComplexValue{-7.0, -7.0});
            const GainTrackChoice choice =
                ChooseGainTrack(s.data(), d.data(), n, S, bandwidths.data(), static_cast<int>(bandwidths.size()),
                                1.0 - 4.0 / std::sqrt(n), track.data());
            EXPECT_EQ(choice.bandwidth, 0.0) << n << " " << seed;
            EXPECT_EQ(choice.score, choice.constantScore) << n << " " << seed;
            EXPECT_GT(choice.bestScore, 0.85 * choice.constantScore) << n << " " << seed;
            EXPECT_EQ(track[0].re, -7.0) << n << " " << seed;
        }
    }
}

TEST(SymbolGainTrack, AWienerPhaseWalkIsTracked) {
    // 1024 QPSK symbols at 2400 Bd whose phase walks as Wiener phase noise of 1 Hz linewidth (a step of variance
    // 2 pi 1 Hz / S per symbol) under noise 26 dB down: a track is kept and lies far closer to the true gain than
    // one gain for the block.
    const int n = 1024;
    const double S = 2400.0;
    const std::vector<double> bandwidths = ChainCandidates(S);
    const double sigma = std::pow(10.0, -26.0 / 20.0);
    for (unsigned seed = 1; seed <= 5; ++seed) {
        std::mt19937 random(300 + seed);
        std::normal_distribution<double> step(0.0, std::sqrt(2.0 * kPi * 1.0 / S));
        std::vector<Cx> g(n);
        double phase = 0.0;
        for (auto& v : g) {
            phase += step(random);
            v = std::polar(1.0, phase);
        }
        const auto d = Qpsk(n, seed);
        const auto s = Through(d, g, sigma, 400 + seed);
        std::vector<ComplexValue> track(n);
        const GainTrackChoice choice =
            ChooseGainTrack(s.data(), d.data(), n, S, bandwidths.data(), static_cast<int>(bandwidths.size()),
                            1.0 - 4.0 / std::sqrt(n), track.data());
        ASSERT_GT(choice.bandwidth, 0.0) << seed;
        EXPECT_EQ(choice.bandwidth, choice.bestBandwidth) << seed;
        Cx mean{0.0, 0.0};
        for (const Cx& v : g) {
            mean += v / static_cast<double>(n);
        }
        double tracked = 0.0;
        double constant = 0.0;
        for (int k = 0; k < n; ++k) {
            tracked += std::norm(Cx{track[k].re, track[k].im} - g[static_cast<std::size_t>(k)]);
            constant += std::norm(mean - g[static_cast<std::size_t>(k)]);
        }
        EXPECT_LT(tracked, 0.05 * constant) << seed;
        EXPECT_LT(tracked / n, 0.5 * sigma * sigma) << seed; // below the noise of one symbol's gain
    }
}

TEST(SymbolGainTrack, SymbolsOfNoWeightAreLeftOut) {
    // A steady gain whose last two symbols are corrupted (a block's edge, where the filters' transients lie: 20 and
    // 4 times the gain's size off): counted, they make a wide track look better than one gain; of weight 0 they
    // are left out, one gain is kept, and the smoother gives them the gain of the symbols around them.
    const int n = 410;
    const double S = 2400.0;
    const std::vector<double> bandwidths = ChainCandidates(S);
    const double sigma = std::pow(10.0, -60.0 / 20.0);
    const Cx gain{0.8, -0.3};
    const auto d = Qpsk(n, 9);
    auto s = Through(d, std::vector<Cx>(d.size(), gain), sigma, 900);
    for (const int k : {n - 2, n - 1}) {
        const Cx off = (k == n - 1 ? 20.0 : 4.0) * gain * Cx{d[k].re, d[k].im} * Cx{0.0, 1.0};
        s[k] = {s[k].re + off.real(), s[k].im + off.imag()};
    }
    std::vector<double> weights(n, 1.0);
    weights[n - 2] = 0.0;
    weights[n - 1] = 0.0;
    const double margin = 1.0 - 4.0 / std::sqrt(n);
    std::vector<ComplexValue> track(n);
    const GainTrackChoice counted = ChooseGainTrack(s.data(), d.data(), n, S, bandwidths.data(),
                                                    static_cast<int>(bandwidths.size()), margin, track.data());
    EXPECT_GT(counted.bandwidth, 0.0);
    const GainTrackChoice left =
        ChooseGainTrack(s.data(), d.data(), n, S, bandwidths.data(), static_cast<int>(bandwidths.size()), margin,
                        track.data(), weights.data());
    EXPECT_EQ(left.bandwidth, 0.0);
    std::vector<ComplexValue> z(n);
    SymbolGains(s.data(), d.data(), n, z.data());
    SmoothGains(z.data(), n, GainSmootherPole(100.0, S), track.data(), weights.data());
    for (const int k : {n - 3, n - 2, n - 1}) {
        EXPECT_NEAR(track[k].re, gain.real(), 1e-3) << k;
        EXPECT_NEAR(track[k].im, gain.imag(), 1e-3) << k;
    }
}

TEST(SymbolGainTrack, TooFewSymbolsTrackNothing) {
    const std::vector<ComplexValue> d = {{1.0, 0.0}, {0.0, 1.0}};
    const double bandwidths[] = {100.0};
    ComplexValue track[2];
    EXPECT_EQ(ChooseGainTrack(d.data(), d.data(), 2, 2400.0, bandwidths, 1, 1.0, track).bandwidth, 0.0);
}

} // namespace
} // namespace zel
