// zelgen's link models (tools/link/) against their closed forms, and zelgen with them: the amplifiers, the echoes and
// the group-delay ripple, the phase noises, the fading, the bursts, the symbols it reports, and the plain carrier's
// recording unchanged by their being there.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "design/pulse.h"
#include "dsp/fft.h"
#include "link/amplifier.h"
#include "link/bursts.h"
#include "link/channel.h"
#include "link/fading.h"
#include "link/phase_noise.h"
#include "support/files.h"
#include "support/run_tool.h"

namespace zel {
namespace {

namespace link = zeltools::link;
using Cx = std::complex<double>;
using test::ReadSamples;
using test::RunProgram;
using test::TempDir;
using test::ToolRun;

constexpr double kPi = 3.141592653589793;
const std::string kBin = ZEL_BINARY_DIR;

// ---- amplifiers ----

struct AmplifierPoint {
    double input;  // magnitude in
    double output; // magnitude out (closed form evaluated in double precision elsewhere)
    double turn;   // rad
    const char* why;
};

// Saleh's classic tube: A(r) = 2.1587 r / (1 + 1.1517 r^2), Phi(r) = 4.0033 r^2 / (1 + 9.1040 r^2), evaluated with
// python3 (float64) at these inputs.
const AmplifierPoint kSalehPoints[] = {
    {0.5, 0.83805345808179832, 0.30550213675213678, "below saturation"},
    {0.9318163287761887, 1.0057559544645793, 0.39034878165312964, "the saturation input 1 / sqrt(1.1517)"},
    {2.0, 0.7700292501961904, 0.42797733589908066, "beyond saturation: the output falls"},
};

TEST(LinkAmplifier, SalehMatchesItsClosedForm) {
    for (const AmplifierPoint& p : kSalehPoints) {
        for (double angle : {0.0, 1.0, -2.5}) {
            const Cx y = link::Saleh(std::polar(p.input, angle), link::SalehParameters{});
            EXPECT_NEAR(std::abs(y), p.output, 1e-13) << p.why;
            EXPECT_NEAR(std::remainder(std::arg(y) - angle - p.turn, 2 * kPi), 0.0, 1e-13) << p.why;
        }
    }
    // The saturation input gives the largest output.
    const link::SalehParameters m;
    const double saturation = link::SaturationInput({link::AmplifierKind::kSaleh, 0.0, 2.0, m});
    const double peak = std::abs(link::Saleh({saturation, 0.0}, m));
    EXPECT_GT(peak, std::abs(link::Saleh({saturation * 0.99, 0.0}, m)));
    EXPECT_GT(peak, std::abs(link::Saleh({saturation * 1.01, 0.0}, m)));
}

TEST(LinkAmplifier, RappSaturatesWithoutTurning) {
    // r / (1 + r^(2p))^(1/(2p)): 2^(-1/4) at r = 1, p = 2; 3 / 730^(1/6) at r = 3, p = 3.
    EXPECT_NEAR(std::abs(link::Rapp(std::polar(1.0, 0.7), 2.0)), 0.8408964152537145, 1e-15);
    EXPECT_NEAR(std::abs(link::Rapp(std::polar(3.0, -1.2), 3.0)), 0.99977155907430626, 1e-15);
    for (double r : {0.01, 0.5, 1.0, 4.0}) {
        const Cx x = std::polar(r, 2.0);
        EXPECT_EQ(std::arg(link::Rapp(x, 2.0)), std::arg(x)) << r; // AM/AM only
        EXPECT_LT(std::abs(link::Rapp(x, 2.0)), std::min(r, 1.0)) << r;
    }
}

// A block of constant magnitude is driven to backoff dB below saturation, whatever its level.
TEST(LinkAmplifier, BackoffSetsTheInputLevel) {
    for (const double level : {0.001, 7.0, 3000.0}) {
        for (const double backoff : {0.0, 3.0, 10.0}) {
            std::vector<ComplexValue> block(64);
            for (std::size_t n = 0; n < block.size(); ++n) {
                const Cx v = std::polar(level, 0.1 * static_cast<double>(n));
                block[n] = {v.real(), v.imag()};
            }
            link::Amplifier saleh;
            saleh.kind = link::AmplifierKind::kSaleh;
            saleh.backoffDb = backoff;
            link::DriveAmplifier(saleh, block, 0, block.size());
            const double input = link::SaturationInput(saleh) * std::pow(10.0, -backoff / 20.0);
            const double expected = std::abs(link::Saleh({input, 0.0}, saleh.saleh));
            for (const ComplexValue& v : block) {
                ASSERT_NEAR(std::hypot(v.re, v.im), expected, 1e-12) << level << " " << backoff;
            }
        }
    }
}

// ---- echoes and group-delay ripple ----

// The block's response to an impulse at sample at.
std::vector<Cx> ImpulseResponse(const link::Channel& channel, double rate, double symbolPeriod, std::size_t size,
                                std::size_t at) {
    std::vector<ComplexValue> block(size, ComplexValue{0.0, 0.0});
    block[at] = {1.0, 0.0};
    const auto guard = static_cast<std::size_t>(std::ceil(link::ChannelReach(channel, symbolPeriod) * rate)) + 1;
    link::FilterBlock(channel, rate, symbolPeriod, block, 2 * guard);
    std::vector<Cx> h;
    for (const ComplexValue& v : block) {
        h.emplace_back(v.re, v.im);
    }
    return h;
}

// 8 samples per symbol: an echo half a symbol late, 6 dB down, turned 90 degrees, is the impulse 4 samples on.
TEST(LinkChannel, EchoOnTheSampleGridIsADelayedImpulse) {
    link::Channel channel;
    channel.echoes = {{0.5, -6.0, 90.0}, {-1.0, -20.0, 180.0}};
    const std::vector<Cx> h = ImpulseResponse(channel, 8000.0, 1e-3, 256, 100);
    for (std::size_t n = 0; n < h.size(); ++n) {
        Cx expected{0.0, 0.0};
        if (n == 100) {
            expected = 1.0;
        } else if (n == 104) {
            expected = std::polar(std::pow(10.0, -6.0 / 20.0), kPi / 2);
        } else if (n == 92) {
            expected = -std::pow(10.0, -1.0);
        }
        ASSERT_NEAR(std::abs(h[n] - expected), 0.0, 1e-13) << n;
    }
}

// A fractional echo of a band-limited pulse (a Gaussian, sigma 6 samples: nothing of it near the band's edge) is the
// pulse moved by that fraction.
TEST(LinkChannel, FractionalEchoMovesABandLimitedPulse) {
    const double rate = 8000.0;
    const double delaySamples = 2.37;
    link::Channel channel;
    channel.echoes = {{delaySamples / 8.0, -3.0, 30.0}};
    std::vector<ComplexValue> block(512);
    auto gaussian = [](double n) { return std::exp(-0.5 * (n - 200.0) * (n - 200.0) / 36.0); };
    for (std::size_t n = 0; n < block.size(); ++n) {
        block[n] = {gaussian(static_cast<double>(n)), 0.0};
    }
    link::FilterBlock(channel, rate, 1e-3, block, 16);
    const Cx echo = std::polar(std::pow(10.0, -3.0 / 20.0), 30.0 * kPi / 180.0);
    for (std::size_t n = 0; n < block.size(); ++n) {
        const double t = static_cast<double>(n);
        const Cx expected = gaussian(t) + echo * gaussian(t - delaySamples);
        ASSERT_NEAR(std::abs(Cx{block[n].re, block[n].im} - expected), 0.0, 1e-12) << n;
    }
}

// exp(j beta cos(2 pi f / P)) is the paired echoes j^n J_n(beta) at n / P s early (Jacobi-Anger): with P 1 kHz at
// 8 kHz they lie 8 samples apart. Its group delay at f = P / 4 is the ripple's amplitude.
TEST(LinkChannel, RippleIsPairedEchoesOfBesselWeights) {
    link::Channel channel;
    channel.rippleSymbols = 0.2; // beta = 0.2 symbol * 1 ms * 1000 Hz = 0.2
    channel.ripplePeriod = 1000.0;
    const double beta = 0.2;
    const std::vector<Cx> h = ImpulseResponse(channel, 8000.0, 1e-3, 1024, 500);
    for (std::size_t n = 0; n < h.size(); ++n) {
        Cx expected{0.0, 0.0};
        const long offset = 500 - static_cast<long>(n);
        if (offset % 8 == 0 && std::labs(offset) <= 8 * 8) {
            const int order = static_cast<int>(offset / 8);
            const double j = std::cyl_bessel_j(std::abs(order), beta) * (order < 0 && order % 2 != 0 ? -1.0 : 1.0);
            expected = std::pow(Cx{0.0, 1.0}, order) * j;
        }
        ASSERT_NEAR(std::abs(h[n] - expected), 0.0, 1e-13) << n;
    }
    const double df = 1e-3;
    const double f = 250.0;
    const double delay = -(std::arg(link::ChannelResponse(channel, f + df, 1e-3)) -
                           std::arg(link::ChannelResponse(channel, f - df, 1e-3))) /
                         (2.0 * kPi * 2.0 * df);
    EXPECT_NEAR(delay, 0.2e-3, 1e-9);
}

// ---- phase noise ----

TEST(LinkPhaseNoise, WienerIncrementsHaveTheLinewidthsVariance) {
    std::mt19937_64 random(7);
    const double rate = 96000.0;
    const double linewidth = 10.0;
    const std::vector<double> phi = link::WienerPhase(400001, linewidth, rate, random);
    ASSERT_EQ(phi.size(), 400001u);
    EXPECT_EQ(phi[0], 0.0);
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t n = 1; n < phi.size(); ++n) {
        const double d = phi[n] - phi[n - 1];
        sum += d;
        squares += d * d;
    }
    const double count = static_cast<double>(phi.size() - 1);
    const double variance = 2.0 * kPi * linewidth / rate;
    // 400,000 increments: the variance's estimate scatters by sqrt(2 / count) = 0.22 %.
    EXPECT_NEAR(squares / count / variance, 1.0, 0.01);
    EXPECT_NEAR(sum / count, 0.0, 6.0 * std::sqrt(variance / count));
}

TEST(LinkPhaseNoise, MaskIsReadInLogFrequency) {
    const std::vector<link::MaskPoint> mask{{100.0, -60.0}, {1000.0, -70.0}, {100000.0, -110.0}};
    EXPECT_EQ(link::MaskLevel(mask, 1000.0), -70.0);
    EXPECT_EQ(link::MaskLevel(mask, -1000.0), -70.0);
    EXPECT_EQ(link::MaskLevel(mask, 10.0), -60.0);                    // flat below the first point
    EXPECT_EQ(link::MaskLevel(mask, 1e6), -110.0);                    // and above the last
    EXPECT_NEAR(link::MaskLevel(mask, std::sqrt(1e5)), -65.0, 1e-12); // halfway in log f
    EXPECT_NEAR(link::MaskLevel(mask, 10000.0), -90.0, 1e-12);
}

// The track's variance is the mask's sum, and its spectrum follows the mask (20 dB a decade here).
TEST(LinkPhaseNoise, MaskedPhaseFollowsTheMask) {
    const std::vector<link::MaskPoint> mask{{1000.0, -80.0}, {10000.0, -100.0}};
    const double rate = 48000.0;
    const std::size_t count = std::size_t{1} << 17;
    std::mt19937_64 random(3);
    const std::vector<double> phi = link::MaskedPhase(count, mask, rate, random);
    ASSERT_EQ(phi.size(), count);
    double squares = 0.0;
    for (double v : phi) {
        squares += v * v;
    }
    EXPECT_NEAR(squares / static_cast<double>(count) / link::MaskVariance(mask, count, rate), 1.0, 0.05);

    AlignedComplexBuffer spectrum(count);
    for (std::size_t n = 0; n < count; ++n) {
        spectrum[n] = {phi[n], 0.0};
    }
    ZelCTCFFT fft;
    fft.Init(17, kFftDivideInverse, 0);
    fft.ForwardInPlace(spectrum.data());
    // E|X[k]|^2 = L(f) rate count for a real phase of two-sided spectrum L.
    for (const double centre : {500.0, 2000.0, 8000.0, 20000.0}) {
        double measured = 0.0;
        double expected = 0.0;
        int bins = 0;
        for (std::size_t k = 1; k < count / 2; ++k) {
            const double f = static_cast<double>(k) * rate / static_cast<double>(count);
            if (std::fabs(f - centre) <= 0.05 * centre) {
                measured += std::norm(Cx{spectrum[k].re, spectrum[k].im}) / (rate * static_cast<double>(count));
                expected += std::pow(10.0, link::MaskLevel(mask, f) / 10.0);
                ++bins;
            }
        }
        ASSERT_GT(bins, 100);
        EXPECT_NEAR(10.0 * std::log10(measured / expected), 0.0, 1.0) << centre << " Hz";
    }
}

// ---- fading and bursts ----

TEST(LinkFading, SinusoidSwingsByItsDepth) {
    EXPECT_EQ(link::SinusoidalGain(0.0, 3.0, 0.2), 1.0);
    EXPECT_NEAR(link::SinusoidalGain(1.25, 3.0, 0.2), std::pow(10.0, 3.0 / 20.0), 1e-14);  // a quarter period
    EXPECT_NEAR(link::SinusoidalGain(3.75, 3.0, 0.2), std::pow(10.0, -3.0 / 20.0), 1e-14); // three quarters
}

// Over many Doppler periods the gain's mean is the line of sight and its power 1: K is their ratio.
TEST(LinkFading, RicianHasItsLineAndPower) {
    for (const double k : {10.0, 1.0}) {
        std::mt19937_64 random(5);
        const link::RicianFading fading(k, 0.5, random);
        Cx mean{0.0, 0.0};
        double power = 0.0;
        const int steps = 400000;
        for (int i = 0; i < steps; ++i) {
            const Cx g = fading(0.01 * i); // 4000 s
            mean += g;
            power += std::norm(g);
        }
        mean /= static_cast<double>(steps);
        power /= static_cast<double>(steps);
        EXPECT_NEAR(std::abs(mean), std::sqrt(k / (k + 1.0)), 0.02) << k;
        EXPECT_NEAR(power, 1.0, 0.05) << k;
        EXPECT_NEAR(std::norm(mean) / (power - std::norm(mean)), k, 0.2 * k) << k;
    }
}

TEST(LinkBursts, PatternAndPhases) {
    std::mt19937_64 random(1);
    const link::BurstPattern bursts(450, 50, 2000, random);
    EXPECT_TRUE(bursts.On(0));
    EXPECT_TRUE(bursts.On(449));
    EXPECT_FALSE(bursts.On(450));
    EXPECT_FALSE(bursts.On(499));
    EXPECT_TRUE(bursts.On(500));
    EXPECT_EQ(bursts.Phase(0), 0.0);
    EXPECT_EQ(bursts.Phase(449), 0.0);
    EXPECT_NE(bursts.Phase(500), 0.0);
    EXPECT_EQ(bursts.Phase(500), bursts.Phase(999));
    EXPECT_NE(bursts.Phase(1000), bursts.Phase(500));
    EXPECT_NE(bursts.Phase(1999), bursts.Phase(1000));
}

// ---- zelgen with the models ----

ToolRun Zelgen(const TempDir& dir, const std::vector<std::string>& args) {
    ToolRun run = RunProgram(kBin + "/zelgen", args, dir.path(), 60.0);
    EXPECT_TRUE(run.finished);
    return run;
}

// 64-bit FNV-1a of a file's bytes.
std::uint64_t Digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t h = 0xcbf29ce484222325ull;
    char c;
    while (in.get(c)) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return h;
}

const std::vector<std::string> kSceneOne{"--rate", "96000", "--samples", "24000", "--noise", "20", "--seed", "11"};
const std::string kCarrierOne = "qpsk,offset=-1500,symrate=2400,rms=4000,phase=0.3,seed=3,delay=0.37";
const std::string kWeakOne = "bpsk,offset=-1400,symrate=150,rms=200,seed=5";
const std::vector<std::string> kSceneTwo{"--rate",    "48000",
                                         "--samples", "30000",
                                         "--carrier", "oqpsk,offset=700,symrate=1000,rms=3000,seed=2,df=1.5,ppm=40",
                                         "--carrier", "16apsk,offset=-9000,symrate=3100.7,rms=2500,seed=8,delay=-0.6",
                                         "--carrier", "32apsk,offset=12000,symrate=4000,rms=2000,seed=9,phase=1",
                                         "--carrier", "v29,offset=-16000,symrate=2400,rms=1500",
                                         "--carrier", "16qam,offset=18000,symrate=1200,rms=1000,seed=4,ppm=-80",
                                         "--carrier", "8psk,offset=3000,symrate=600,rms=800,df=-2"};

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The recordings of carriers without link models are those zelgen wrote before the models existed: digests of its
// output then (FNV-1a 64 of `zelgen g1.iq <kSceneOne> --ideal g1.ideal --carrier <kCarrierOne> --carrier
// <kWeakOne>` and of `zelgen g2.iq <kSceneTwo>`). Models at no strength, and the roll-off of 0.35 given, change
// nothing either.
TEST(ZelgenLink, PlainCarriersKeepTheirBits) {
    TempDir dir;
    for (const std::string& extra : {std::string(), std::string(",rolloff=0.35,linewidth=0,fade=0:3,gdripple=0:100")}) {
        const std::vector<std::string> carriers{"--ideal",           dir / "g1.ideal", "--carrier",
                                                kCarrierOne + extra, "--carrier",      kWeakOne};
        ToolRun run = Zelgen(dir, Joined({dir / "g1.iq"}, Joined(kSceneOne, carriers)));
        ASSERT_EQ(run.exitCode, 0) << run.stderrText;
        EXPECT_EQ(Digest(dir / "g1.iq"), 0x58f8f025cd46c974ull) << extra;
        EXPECT_EQ(Digest(dir / "g1.ideal"), 0x189932b1b3d0e678ull) << extra;
    }
    ToolRun run = Zelgen(dir, Joined({dir / "g2.iq"}, kSceneTwo));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(Digest(dir / "g2.iq"), 0x8ddb5477845dec03ull);
}

struct Parsed {
    std::vector<std::vector<double>> rows; // index instant re im present track_re track_im
};

Parsed ReadSymbols(const std::string& path) {
    Parsed parsed;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::vector<double> row(7);
        for (double& v : row) {
            fields >> v;
        }
        EXPECT_TRUE(static_cast<bool>(fields)) << line;
        parsed.rows.push_back(row);
    }
    return parsed;
}

double Rms(const std::vector<IqSample>& samples) {
    double power = 0.0;
    for (const IqSample& v : samples) {
        power += static_cast<double>(v.i) * v.i + static_cast<double>(v.q) * v.q;
    }
    return std::sqrt(power / static_cast<double>(samples.size()));
}

// Bursts: exactly nothing in the gaps, the RMS over the whole recording as asked, the same symbols as the
// carrier sent throughout, and the symbols file marking the gaps.
TEST(ZelgenLink, BurstGapsAreEmpty) {
    TempDir dir;
    const std::vector<std::string> scene{"--rate", "96000", "--samples", "96000"};
    const std::string carrier = "8psk,offset=-1500,symrate=2400,rms=4000,seed=3";
    ToolRun run = Zelgen(
        dir,
        Joined({dir / "b.iq"}, Joined(scene, {"--symbols", dir / "b.sym", "--carrier", carrier + ",burst=200:50"})));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    run = Zelgen(dir, Joined({dir / "c.iq"}, Joined(scene, {"--symbols", dir / "c.sym", "--carrier", carrier})));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    const std::vector<IqSample> b = ReadSamples(dir / "b.iq");
    ASSERT_EQ(b.size(), 96000u);
    int quiet = 0;
    int live = 0;
    for (std::size_t n = 0; n < b.size(); ++n) {
        const bool gap = n % 24000 >= 19200; // 200 ms on, 50 ms off at 96 kHz
        if (gap) {
            ASSERT_TRUE(b[n].i == 0 && b[n].q == 0) << n;
            ++quiet;
        } else {
            live += b[n].i != 0 || b[n].q != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(quiet, 4 * 4800);
    EXPECT_GT(live, 4 * 19200 - 100); // the bursts themselves are there
    EXPECT_NEAR(Rms(b), 4000.0, 1.0);
    const Parsed burst = ReadSymbols(dir / "b.sym");
    const Parsed plain = ReadSymbols(dir / "c.sym");
    ASSERT_EQ(burst.rows.size(), plain.rows.size());
    ASSERT_GT(burst.rows.size(), 2400u);
    int off = 0;
    for (std::size_t k = 0; k < burst.rows.size(); ++k) {
        for (int field : {0, 1, 2, 3}) {
            ASSERT_EQ(burst.rows[k][field], plain.rows[k][field]) << k; // the same symbols at the same instants
        }
        const double instant = burst.rows[k][1];
        if (instant >= 0.0 && instant < 95999.5) {
            const auto n = static_cast<std::size_t>(std::lround(instant));
            EXPECT_EQ(burst.rows[k][4], n % 24000 >= 19200 ? 0.0 : 1.0) << k;
            off += burst.rows[k][4] == 0.0 ? 1 : 0;
        }
        EXPECT_NEAR(std::hypot(burst.rows[k][5], burst.rows[k][6]), 1.0, 1e-8) << k; // a phase only
    }
    EXPECT_EQ(off, 4 * 120); // 50 ms of 2400 Bd per gap
}

// The symbols file holds what rebuilds the carrier: its symbols at their instants, the scale and the mix (the pulse
// here exact, zelgen's a table at 1/1024 symbol: within a unit of the int16 recording).
TEST(ZelgenLink, SymbolsFileRebuildsTheCarrier) {
    TempDir dir;
    const std::string carrier = "8psk,offset=-1500,symrate=2400,rms=4000,phase=0.3,seed=3,delay=0.37";
    const ToolRun run = Zelgen(
        dir, {dir / "s.iq", "--rate", "96000", "--samples", "20000", "--symbols", dir / "s.sym", "--carrier", carrier});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    std::ifstream in(dir / "s.sym");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find("output = ");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 400);
    const double scale = std::stod(text.substr(at + 9));
    const Parsed symbols = ReadSymbols(dir / "s.sym");
    const std::vector<IqSample> recording = ReadSamples(dir / "s.iq");
    ASSERT_EQ(recording.size(), 20000u);
    ASSERT_EQ(symbols.rows.size(), 500u + 2 * 18); // the 500 symbols of the recording and the 18 each side reaching in
    int largest = 0;
    for (std::size_t n = 0; n < recording.size(); n += 7) {
        Cx sum{0.0, 0.0};
        for (const std::vector<double>& row : symbols.rows) {
            const double dt = (static_cast<double>(n) - row[1]) / 40.0; // symbol periods from the instant
            if (std::fabs(dt) <= 16.0) {
                sum += Cx{row[2], row[3]} * RootRaisedCosineAt(0.35, dt);
            }
        }
        const Cx v = scale * sum * std::polar(1.0, 2.0 * kPi * -1500.0 * static_cast<double>(n) / 96000.0 + 0.3);
        largest = std::max({largest, static_cast<int>(std::lround(std::fabs(v.real() - recording[n].i))),
                            static_cast<int>(std::lround(std::fabs(v.imag() - recording[n].q)))});
    }
    EXPECT_LE(largest, 1);
}

// An echo of a whole number of samples on the recording: the plain carrier plus its copy that many samples late,
// turned by the echo's phase and by the offset over the delay, up to the common scale and the int16 rounding.
TEST(ZelgenLink, EchoIsTheDelayedCarrier) {
    TempDir dir;
    const std::vector<std::string> scene{"--rate", "96000", "--samples", "48000"};
    const std::string carrier = "qpsk,offset=-1500,symrate=2400,rms=8000,seed=3,delay=0.25";
    ToolRun run = Zelgen(dir, Joined({dir / "e.iq"}, Joined(scene, {"--carrier", carrier + ",echo=1.5:-10:40"})));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    run = Zelgen(dir, Joined({dir / "p.iq"}, Joined(scene, {"--carrier", carrier})));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    const std::vector<IqSample> e = ReadSamples(dir / "e.iq");
    const std::vector<IqSample> p = ReadSamples(dir / "p.iq");
    ASSERT_EQ(e.size(), p.size());
    const std::size_t lag = 60; // 1.5 symbols of 40 samples
    const Cx echo =
        std::polar(std::pow(10.0, -0.5), 40.0 * kPi / 180.0) * std::polar(1.0, 2.0 * kPi * -1500.0 * 60 / 96000.0);
    std::vector<Cx> model;
    std::vector<Cx> measured;
    for (std::size_t n = lag; n < p.size(); ++n) {
        model.push_back(Cx(p[n].i, p[n].q) + echo * Cx(p[n - lag].i, p[n - lag].q));
        measured.emplace_back(e[n].i, e[n].q);
    }
    Cx cross{0.0, 0.0};
    double energy = 0.0;
    for (std::size_t n = 0; n < model.size(); ++n) {
        cross += std::conj(model[n]) * measured[n];
        energy += std::norm(model[n]);
    }
    const Cx gain = cross / energy;
    EXPECT_NEAR(gain.imag(), 0.0, 1e-4); // a real scale: the echo's phase is the one asked
    double left = 0.0;
    for (std::size_t n = 0; n < model.size(); ++n) {
        left += std::norm(measured[n] - gain * model[n]);
    }
    // Rounding to integers leaves 1/6 per sample in each recording; the model carries two of them.
    EXPECT_LT(left / static_cast<double>(model.size()), 0.6);
}

// An amplifier, fading or phase noise keeps the RMS asked for; the symbols file's track carries the fading's
// level and the phase noise.
TEST(ZelgenLink, ModelsKeepTheRmsAndReportTheirTrack) {
    TempDir dir;
    const std::vector<std::string> scene{"--rate", "96000", "--samples", "192000"};
    for (const std::string model : {"saleh=1", "rapp=1:3", "fade=3:0.5", "rician=10:0.5", "linewidth=10",
                                    "pnmask=100:-50/1000:-70/10000:-75/100000:-85", "rolloff=0.2"}) {
        const std::vector<std::string> carrier{"--symbols", dir / "m.sym", "--carrier",
                                               "16qam,offset=800,symrate=2400,rms=4000," + model};
        ToolRun run = Zelgen(dir, Joined({dir / "m.iq"}, Joined(scene, carrier)));
        ASSERT_EQ(run.exitCode, 0) << model << run.stderrText;
        EXPECT_NEAR(Rms(ReadSamples(dir / "m.iq")), 4000.0, 1.0) << model;
        const Parsed symbols = ReadSymbols(dir / "m.sym");
        double spread = 0.0;
        for (const std::vector<double>& row : symbols.rows) {
            const double away = std::fabs(std::log(std::hypot(row[5], row[6]))) + std::fabs(std::atan2(row[6], row[5]));
            spread = std::max(spread, away); // from the factor 1
            if (model == "fade=3:0.5" && row[1] >= 0.0 && row[1] < 191999.5) {
                const double t = std::round(row[1]) / 96000.0;
                ASSERT_NEAR(row[5], link::SinusoidalGain(t, 3.0, 0.5), 1e-8);
            }
        }
        const bool tracked = model.find("saleh") == std::string::npos && model.find("rapp") == std::string::npos &&
                             model.find("rolloff") == std::string::npos;
        EXPECT_EQ(spread > 1e-3, tracked) << model;
    }
}

// Bad link fields are refused with one line.
TEST(ZelgenLink, BadModelsAreRefused) {
    TempDir dir;
    const char* const kBad[] = {
        "rolloff=0", // the roll-off lies in (0, 1]
        "rolloff=1.5",
        "saleh=3,rapp=1",          // one amplifier
        "rapp=1:0",                // p above 0
        "echo=1",                  // delay and gain both needed
        "echo=1:-20:0:5",          // at most three fields
        "gdripple=0.1:0",          // a period above 0
        "fade=-1:1",               // a depth of 0 or more
        "rician=10",               // K and Doppler
        "linewidth=-1",            // 0 or more
        "pnmask=1000:-70/100:-60", // frequencies rising
        "pnmask=1000:5",           // levels below 0 dBc/Hz
        "burst=0:10",              // a burst lasts
        "burst=0.001:10",          // at least a sample
        "saleh=x",                 // a number
    };
    for (const char* bad : kBad) {
        const ToolRun run = Zelgen(dir, {dir / "bad.iq", "--rate", "96000", "--samples", "1000", "--carrier",
                                         std::string("qpsk,symrate=1000,rms=1,") + bad});
        EXPECT_TRUE(run.exited && run.exitCode == 2) << bad;
        EXPECT_TRUE(test::IsOneLine(run.stderrText)) << bad << ": " << run.stderrText;
        EXPECT_FALSE(std::ifstream(dir / "bad.iq").good()) << bad;
    }
}

} // namespace
} // namespace zel
