#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "dsp/fft.h"
#include "estimate/carrier.h"

namespace zel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kEighthPi = 0.39269908169872414;

// amplitude * e^(j (2 pi bin n / size + phase)) for n = 0 ... count - 1: a line exactly on bin `bin` of a size-point
// spectrum, however many samples there are.
std::vector<ComplexValue> Tone(int count, double bin, int size, double phase, double amplitude = 1.0) {
    std::vector<ComplexValue> tone(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        const double angle = 2.0 * kPi * bin * n / size + phase;
        tone[static_cast<std::size_t>(n)] = {amplitude * std::cos(angle), amplitude * std::sin(angle)};
    }
    return tone;
}

// The principal M-th root of every sample, so that the M-th power of the result is the input up to rounding.
std::vector<ComplexValue> Root(const std::vector<ComplexValue>& y, int M) {
    std::vector<ComplexValue> x(y.size());
    for (std::size_t n = 0; n < y.size(); ++n) {
        const std::complex<double> r = std::pow(std::complex<double>(y[n].re, y[n].im), 1.0 / M);
        x[n] = {r.real(), r.imag()};
    }
    return x;
}

void Add(std::vector<ComplexValue>& to, const std::vector<ComplexValue>& what) {
    for (std::size_t n = 0; n < to.size(); ++n) {
        to[n] = {to[n].re + what[n].re, to[n].im + what[n].im};
    }
}

// Phases from transforms in parts against one plain transform: both are within a few units of rounding of the
// exact spectrum, relative to the largest bin, so a line's angle differs by far less than this.
constexpr double kPhaseTolerance = 1e-14;

// Distance of a from b on a circle of the given period (the M-th power leaves the phase ambiguous by 2 pi / M).
double WrappedError(double a, double b, double period) { return std::remainder(a - b, period); }

// The estimators as the definition writes them: every bin converted to (power, phase) and the halves exchanged,
// FindPeak over the pairs, blanking of power members. The zero-power stop and the enlarged transform are the
// implementation's own choices and are mirrored here.
// The converted, half-exchanged spectrum of the M-th power: (power, phase) pairs, size = 2^order enlarged to hold
// the block.
AlignedComplexBuffer ConvertedSpectrum(const ComplexValue* samples, int count, int order, int M) {
    int transformOrder = order;
    while ((std::int64_t{1} << transformOrder) < count) {
        ++transformOrder;
    }
    const int size = 1 << transformOrder;
    const int half = size / 2;
    AlignedComplexBuffer buffer(static_cast<std::size_t>(size));
    for (int i = 0; i < count; ++i) {
        buffer[i] = ComplexPower(samples[i], M);
    }
    ZelCTCFFT fft;
    fft.Init(transformOrder, kFftDivideInverse, kFftHintFast);
    fft.ForwardInPlace(buffer.data());
    for (int i = 0; i < half; ++i) {
        const ComplexValue low = buffer[i];
        const ComplexValue high = buffer[i + half];
        buffer[i] = {high.re * high.re + high.im * high.im, std::atan2(high.im, high.re)};
        buffer[i + half] = {low.re * low.re + low.im * low.im, std::atan2(low.im, low.re)};
    }
    return buffer;
}

CarrierEstimate ReferenceEstimate(const ComplexValue* samples, int count, int order, std::int64_t rate, int M,
                                  bool notched, double offset) {
    AlignedComplexBuffer buffer = ConvertedSpectrum(samples, count, order, M);
    const int size = static_cast<int>(buffer.size());
    const int half = size / 2;
    Peak peak = FindPeak(buffer.data(), size);
    auto frequencyOf = [&](int p) {
        return static_cast<double>(rate) / static_cast<double>(size) * static_cast<double>(p - half) /
               static_cast<double>(M);
    };
    double frequency = frequencyOf(peak.index);
    while (notched && std::fabs(frequency) > 10000.0 && !(peak.value == 0.0)) {
        for (int k = peak.index - 1000; k <= peak.index + 999 && k < size; ++k) {
            if (k >= 0) {
                buffer[k].re = 0.0;
            }
        }
        peak = FindPeak(buffer.data(), size);
        frequency = frequencyOf(peak.index);
    }
    double phase = buffer[peak.index].im / static_cast<double>(M);
    if (offset != 0.0) {
        phase = phase + offset;
    }
    return {frequency, phase};
}

TEST(LookupModulation, PowerOrderPerCode) {
    struct Case {
        int code;
        int M;
    };
    const Case cases[] = {
        {1, 2}, {2, 4}, {3, 8}, {4, 8}, {5, 4}, {6, 4}, {7, 4}, {8, 4}, {9, 4},
        {0, 4},  // below the table: default row
        {10, 4}, // above the table: default row
        {-1, 4}, // negative: default row
    };
    for (const Case& c : cases) {
        const ModulationParams params = LookupModulation(48000, c.code, 1.0);
        EXPECT_EQ(params.powerOrder, c.M) << "code " << c.code;
        EXPECT_EQ(params.modulationCode, c.code);
        EXPECT_EQ(params.sampleRate, 48000);
        EXPECT_EQ(params.rateDivisor, 1.0);
    }
}

TEST(LookupModulation, FftOrderIsSmallestPowerOfTwoNotBelowRate) {
    struct Case {
        std::int64_t rate;
        double divisor;
        int order;
        const char* why;
    };
    const Case cases[] = {
        {48000, 1.0, 16, "65536 is the first power of two above 48000"},
        {65536, 1.0, 16, "an exact power of two keeps its own order"},
        {65537, 1.0, 17, "one above a power of two needs the next"},
        {96000, 2.0, 16, "the divisor applies before the logarithm"},
        {1, 1.0, 0, "one point per second"},
        {0, 1.0, 0, "no rate: taken as one point, not log10(0)"},
        {-48000, 1.0, 0, "negative rate: taken as one point"},
        {48000, 0.0, 30, "infinite quotient: the engine's largest order"},
        {3000000000LL, 1.0, 30, "beyond 2^30: the engine's largest order"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LookupModulation(c.rate, 2, c.divisor).fftOrder, c.order) << c.why;
    }
}

TEST(ComplexPower, SmallIntegerPartsArePoweredExactly) {
    struct Case {
        ComplexValue z;
        int M;
        ComplexValue expected;
    };
    const Case cases[] = {
        {{1.0, 1.0}, 4, {-4.0, 0.0}},
        {{1.0, 1.0}, 2, {0.0, 2.0}},
        {{1.0, -1.0}, 8, {16.0, 0.0}},
        {{0.0, 1.0}, 2, {-1.0, 0.0}},
        {{-1.0, 0.0}, 8, {1.0, 0.0}},
    };
    for (const Case& c : cases) {
        const ComplexValue result = ComplexPower(c.z, c.M);
        EXPECT_EQ(result.re, c.expected.re) << c.z.re << "," << c.z.im << " ^ " << c.M;
        EXPECT_EQ(result.im, c.expected.im) << c.z.re << "," << c.z.im << " ^ " << c.M;
    }
}

TEST(ComplexPower, OrderOneOrBelowReturnsTheArgument) {
    const ComplexValue z{0.3, -1.7};
    for (int M : {1, 0, -3}) {
        const ComplexValue result = ComplexPower(z, M);
        EXPECT_EQ(result.re, z.re) << "M " << M;
        EXPECT_EQ(result.im, z.im) << "M " << M;
    }
}

TEST(FindPeak, FirstOfEqualMaximaAndNaNRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> powers;
        int index;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{1.0, 3.0, 2.0, 3.0, 0.5}, 1, "equal maxima: the lower position wins"},
        {{2.0, 2.0, 2.0}, 0, "all equal: position 0"},
        {{1.0, nan, 0.5, 4.0, nan}, 3, "NaN never replaces the peak"},
        {{nan, 5.0, 9.0}, 0, "NaN at position 0 is never replaced"},
        {{0.0, 0.0, 7.0}, 2, "a strictly greater power replaces"},
        {{6.0}, 0, "a single pair"},
    };
    for (const Case& c : cases) {
        std::vector<ComplexValue> pairs;
        for (double p : c.powers) {
            pairs.push_back({p, 1.25}); // the phase member is never read
        }
        const Peak peak = FindPeak(pairs.data(), static_cast<int>(pairs.size()));
        EXPECT_EQ(peak.index, c.index) << c.why;
        if (std::isnan(c.powers[static_cast<std::size_t>(c.index)])) {
            EXPECT_TRUE(std::isnan(peak.value)) << c.why;
        } else {
            EXPECT_EQ(peak.value, c.powers[static_cast<std::size_t>(c.index)]) << c.why;
        }
    }
}

// A one-sample block has a flat spectrum of (1, 0): every position ties, position 0 (the most negative frequency)
// wins, and its phase is 0, so the phase returned is the code's offset alone.
TEST(EstimateCarrier, PhaseOffsetPerCodeOnAFlatSpectrum) {
    struct Case {
        int code;
        double offset;
    };
    const Case cases[] = {
        {1, 0.0},        {2, kQuarterPi}, {3, 0.0},         {4, kEighthPi}, {5, kQuarterPi}, {6, 0.0},
        {7, kQuarterPi}, {8, kQuarterPi}, {9, kQuarterPi}, {0, 0.0},       {10, 0.0},       {-1, 0.0},
    };
    const ComplexValue one{1.0, 0.0};
    const std::int64_t rate = 1024;
    for (const Case& c : cases) {
        const ModulationParams params = LookupModulation(rate, c.code, 1.0);
        const CarrierEstimate estimate =
            EstimateCarrier(&one, 1, params.fftOrder, rate, c.code, params.powerOrder);
        EXPECT_EQ(estimate.frequency, -static_cast<double>(rate) / 2.0 / params.powerOrder) << "code " << c.code;
        EXPECT_EQ(estimate.phase, c.offset) << "code " << c.code;
    }
    // The notched estimator takes no code and always adds pi/8.
    const CarrierEstimate notched = EstimateCarrierNotched(&one, 1, 10, rate, 8);
    EXPECT_EQ(notched.phase, kEighthPi);
}

// The same flat spectrum in parts: the scan meets position size/2 (bin 0, in part 0) before position 0, and the
// lower position must still win among the equal powers (for the notched search: each time it blanks); a NaN block
// gives NaN everywhere and position 0 stays.
TEST(EstimateCarrier, TiesAndNaNAcrossPartsFollowFindPeak) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ComplexValue sample;
        int partOrder;
        const char* why;
    };
    const Case cases[] = {
        {{1.0, 0.0}, -1, "flat, two parts of 2^17"},
        {{1.0, 0.0}, 4, "flat, 16384 parts of 16 points"},
        {{nan, 0.0}, -1, "NaN, two parts"},
        {{nan, 0.0}, 4, "NaN, 16384 parts"},
    };
    const std::int64_t rate = 262144; // order 18
    for (const Case& c : cases) {
        for (bool notched : {false, true}) {
            CarrierSearchScratch scratch;
            scratch.partOrder = c.partOrder;
            const CarrierEstimate estimate =
                notched ? EstimateCarrierNotchedFullSpectrum(&c.sample, 1, 18, rate, 4, scratch)
                        : EstimateCarrierFullSpectrum(&c.sample, 1, 18, rate, 6, 4, scratch);
            EXPECT_GT(scratch.transform.Parts(), 1) << c.why;
            // The notched search refuses position 0 (-32768 Hz) and blanks upwards from it.
            const double expected =
                notched ? ReferenceEstimate(&c.sample, 1, 18, rate, 4, true, kEighthPi).frequency : -32768.0;
            EXPECT_EQ(estimate.frequency, expected) << c.why << ", notched " << notched;
            if (std::isnan(c.sample.re)) {
                EXPECT_TRUE(std::isnan(estimate.phase)) << c.why;
            } else {
                EXPECT_EQ(estimate.phase, notched ? kEighthPi : 0.0) << c.why;
            }
        }
    }
}

// Rate 48000, size 65536, M = 4, a line at position half + 100: 48000 / 65536 * 100 / 4 = 18.310546875 Hz exactly.
TEST(EstimateCarrier, FrequencyIsTheBinDividedByM) {
    const ModulationParams params = LookupModulation(48000, 2, 1.0);
    ASSERT_EQ(params.fftOrder, 16);
    ASSERT_EQ(params.powerOrder, 4);
    // The 4th power of a tone on bin 25 lies on bin 100.
    const std::vector<ComplexValue> block = Tone(65536, 25.0, 65536, 0.4);
    const CarrierEstimate estimate = EstimateCarrier(block.data(), 65536, 16, 48000, 2, 4);
    EXPECT_EQ(estimate.frequency, 18.310546875);
}

TEST(EstimateCarrier, BpskWithoutOffsetGivesZeroHzAndItsPhase) {
    for (double theta : {0.3, -1.2, 1.5, 0.0}) {
        std::vector<ComplexValue> block;
        std::mt19937 random(7);
        for (int n = 0; n < 4096; ++n) {
            const double sign = (random() & 1) != 0 ? 1.0 : -1.0;
            block.push_back({sign * std::cos(theta), sign * std::sin(theta)});
        }
        const CarrierEstimate estimate = EstimateCarrier(block.data(), 4096, 13, 8192, 1, 2);
        EXPECT_EQ(estimate.frequency, 0.0) << theta;
        EXPECT_NEAR(estimate.phase, theta, 1e-12) << theta;
    }
}

// Random symbols of the constellation each code decides (points at first + k * step), four samples each, on a
// carrier exactly on a bin of the powered spectrum. The phase is recovered up to the M-fold ambiguity.
TEST(EstimateCarrier, PskBlocksRecoverOffsetAndPhase) {
    struct Case {
        const char* name;
        int code;
        double first;
        double step;
        int bin; // bin of the powered line in the 8192-point spectrum
        double phase;
    };
    const Case cases[] = {
        {"BPSK", 1, 0.0, kPi, 74, 0.7},
        {"QPSK", 2, kQuarterPi, kPi / 2.0, -212, -0.3},
        {"8PSK", 4, kEighthPi, kQuarterPi, 440, 0.2},
        {"8PSK negative", 4, kEighthPi, kQuarterPi, -1000, -0.05},
    };
    const std::int64_t rate = 8192;
    const int count = 4096;
    for (const Case& c : cases) {
        const ModulationParams params = LookupModulation(rate, c.code, 1.0);
        ASSERT_EQ(params.fftOrder, 13);
        const int M = params.powerOrder;
        const int size = 1 << params.fftOrder;
        std::mt19937 random(11);
        std::vector<ComplexValue> block(count);
        const double cycles = static_cast<double>(c.bin) / M; // carrier cycles per size samples
        const unsigned points = static_cast<unsigned>(std::lround(2.0 * kPi / c.step));
        double symbol = 0.0;
        for (int n = 0; n < count; ++n) {
            if (n % 4 == 0) {
                symbol = c.first + c.step * static_cast<double>(random() % points);
            }
            const double angle = symbol + 2.0 * kPi * cycles * n / size + c.phase;
            block[static_cast<std::size_t>(n)] = {std::cos(angle), std::sin(angle)};
        }
        const CarrierEstimate estimate = EstimateCarrier(block.data(), count, params.fftOrder, rate, c.code, M);
        EXPECT_EQ(estimate.frequency, static_cast<double>(rate) / size * c.bin / M) << c.name;
        EXPECT_NEAR(WrappedError(estimate.phase, c.phase, 2.0 * kPi / M), 0.0, 1e-9) << c.name;
    }
}

// Two lines in the 8th power (a strong one and a weaker one at half the amplitude) at a 1 Hz bin spacing.
TEST(EstimateCarrierNotched, RefusesLinesBeyond10000HzAfterDivisionByM) {
    struct Case {
        const char* why;
        bool notched;
        int strongBin;
        int expectedBin; // the powered line that must be reported
    };
    const int weakBin = 24000; // 3000 Hz after division by 8
    const Case cases[] = {
        {"12000 Hz is refused for the weaker line at 3000 Hz", true, 96000, weakBin},
        {"exactly 10000 Hz is accepted at once", true, 80000, 80000},
        {"10000.125 Hz is refused", true, 80001, weakBin},
        {"-12500 Hz is refused", true, -100000, weakBin},
        {"the plain estimator (code 4) takes the strongest line however far out", false, 96000, 96000},
    };
    const std::int64_t rate = 262144;
    const int size = 262144; // order 18: 1 Hz bins
    const int count = size;  // no zero padding, so neither line leaks into the other's bin
    const double strongPhase = 1.1;
    const double weakPhase = -2.3;
    for (const Case& c : cases) {
        std::vector<ComplexValue> powered = Tone(count, c.strongBin, size, strongPhase);
        Add(powered, Tone(count, weakBin, size, weakPhase, 0.5));
        const std::vector<ComplexValue> block = Root(powered, 8);
        const CarrierEstimate estimate = c.notched ? EstimateCarrierNotched(block.data(), count, 18, rate, 8)
                                                   : EstimateCarrier(block.data(), count, 18, rate, 4, 8);
        EXPECT_EQ(estimate.frequency, static_cast<double>(rate) / size * c.expectedBin / 8) << c.why;
        const double linePhase = c.expectedBin == weakBin ? weakPhase : strongPhase;
        EXPECT_NEAR(estimate.phase, linePhase / 8 + kEighthPi, 1e-9) << c.why;
    }
}

// A refused peak blanks the 2000 positions p - 1000 ... p + 999. Strongest line A out of band, the second B out
// of band exactly at the edge of A's blanking, the third C in band inside B's own blanking span but outside A's,
// the weakest D well inside. When blanking A removes B, C is reported; when B is left standing, its refusal blanks
// C and D is reported.
TEST(EstimateCarrierNotched, BlanksFrom1000BelowTo999AboveThePeak) {
    struct Case {
        const char* why;
        int a, b, c;
        bool bBlanked;
    };
    const Case cases[] = {
        {"B at p - 1000 is blanked", 81400, 80400, 79900, true},
        {"B at p + 999 is blanked", -81400, -80401, -79900, true},
        {"B at p - 1001 stands", 81400, 80399, 79900, false},
        {"B at p + 1000 stands", -81400, -80400, -79900, false},
    };
    const std::int64_t rate = 262144;
    const int size = 262144;
    const int d = 3000;
    for (const Case& c : cases) {
        std::vector<ComplexValue> powered = Tone(size, c.a, size, 0.0, 1.0);
        Add(powered, Tone(size, c.b, size, 0.0, 0.8));
        Add(powered, Tone(size, c.c, size, 0.0, 0.6));
        Add(powered, Tone(size, d, size, 0.0, 0.4));
        const std::vector<ComplexValue> block = Root(powered, 8);
        const CarrierEstimate estimate = EstimateCarrierNotched(block.data(), size, 18, rate, 8);
        EXPECT_EQ(estimate.frequency, static_cast<double>(rate) / size * (c.bBlanked ? c.c : d) / 8) << c.why;
    }
}

// Without a line of positive power the blanking would find position 0 again for ever; the search stops there.
TEST(EstimateCarrierNotched, StopsOnZeroPowerAndReportsThatPeak) {
    const std::int64_t rate = 262144; // position 0 is -16384 Hz after division by 8: outside the band
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ComplexValue> zeros(4096, ComplexValue{0.0, 0.0});
    const CarrierEstimate fromZeros = EstimateCarrierNotched(zeros.data(), 4096, 18, rate, 8);
    EXPECT_EQ(fromZeros.frequency, -static_cast<double>(rate) / 2.0 / 8.0);
    EXPECT_EQ(fromZeros.phase, kEighthPi); // atan2(0, 0) = 0

    std::vector<ComplexValue> withNaN(4096, ComplexValue{0.5, 0.5});
    withNaN[17] = {nan, 0.0};
    const CarrierEstimate fromNaN = EstimateCarrierNotched(withNaN.data(), 4096, 18, rate, 8);
    EXPECT_EQ(fromNaN.frequency, -static_cast<double>(rate) / 2.0 / 8.0);
    EXPECT_TRUE(std::isnan(fromNaN.phase));
}

// A block longer than the FFT size (rate 4096, order 12, 16384 samples) is transformed whole: the tone in its last
// three quarters is found, on the 16384-point grid (0.75 Hz is no multiple of 4096 / (4096 * 2) = 0.5 Hz).
TEST(EstimateCarrier, LongerBlockEnlargesTheTransform) {
    const std::int64_t rate = 4096;
    const int count = 16384;
    std::vector<ComplexValue> block = Tone(count, 3.0, count, 0.25); // squared: bin 6 of 16384
    for (int n = 0; n < 4096; ++n) {
        block[static_cast<std::size_t>(n)] = {0.0, 0.0};
    }
    const ModulationParams params = LookupModulation(rate, 1, 1.0);
    ASSERT_EQ(params.fftOrder, 12);
    const double expected = static_cast<double>(rate) / count * 6.0 / 2.0;
    EXPECT_EQ(expected, 0.75);
    EXPECT_EQ(EstimateCarrier(block.data(), count, params.fftOrder, rate, 1, 2).frequency, expected);
    EXPECT_EQ(EstimateCarrierNotched(block.data(), count, params.fftOrder, rate, 2).frequency, expected);
}

// The full-spectrum estimators transform in parts, compute the power of every bin but the phase only at the peak,
// and the notched search keeps chunk maxima instead of rescanning; the results must be those of the literal
// conversion of one plain transform: the same peak, so the same frequency to the bit, and the phase to the bit with a
// single part, within rounding of the two transforms otherwise. Each case runs with the automatic parts and with
// parts of 2^9 points (many parts, the block folded onto them); the coarse-to-fine estimators must agree as well.
TEST(EstimateCarrier, AgreesWithFullConversion) {
    struct Case {
        const char* name;
        std::int64_t rate;
        int order;
        int count;
        int code;
        bool notched;
        std::vector<int> outOfBandBins; // strong powered lines the notched search must blank
        unsigned seed;
    };
    const std::vector<Case> cases = {
        {"QPSK noise", 8192, 13, 4096, 2, false, {}, 1},
        {"BPSK noise, count = size", 8192, 13, 8192, 1, false, {}, 2},
        {"code 6 noise, count > size", 2048, 11, 8192, 6, false, {}, 3},
        {"notched, lines near both edges and close together", 262144, 18, 32768, 3, true,
         {-131000, 130500, 131071, 90000, 90600, -85000, 100000}, 4},
        {"notched, noise only", 1048576, 20, 16384, 3, true, {}, 5},
    };
    for (const Case& c : cases) {
        const int M = LookupModulation(c.rate, c.code, 1.0).powerOrder;
        const int size = 1 << c.order;
        std::mt19937 random(c.seed);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<ComplexValue> powered(static_cast<std::size_t>(c.count));
        for (ComplexValue& v : powered) {
            v = {gauss(random), gauss(random)};
        }
        for (int bin : c.outOfBandBins) {
            Add(powered, Tone(c.count, bin, size, 0.1 * bin, 50.0));
        }
        const std::vector<ComplexValue> block = c.outOfBandBins.empty() ? powered : Root(powered, M);
        const double offset = c.notched ? kEighthPi : (c.code == 2 ? kQuarterPi : 0.0);
        const CarrierEstimate reference =
            ReferenceEstimate(block.data(), c.count, c.order, c.rate, M, c.notched, offset);
        for (int partOrder : {-1, 9}) {
            CarrierSearchScratch scratch;
            scratch.partOrder = partOrder;
            const CarrierEstimate estimate =
                c.notched ? EstimateCarrierNotchedFullSpectrum(block.data(), c.count, c.order, c.rate, M, scratch)
                          : EstimateCarrierFullSpectrum(block.data(), c.count, c.order, c.rate, c.code, M, scratch);
            const bool onePart = scratch.transform.Parts() == 1;
            EXPECT_EQ(estimate.frequency, reference.frequency) << c.name << ", parts 2^" << partOrder;
            if (onePart) {
                EXPECT_EQ(estimate.phase, reference.phase) << c.name;
            } else {
                EXPECT_NEAR(estimate.phase, reference.phase, kPhaseTolerance) << c.name << ", parts 2^" << partOrder;
            }
            if (c.notched) {
                EXPECT_LE(std::fabs(estimate.frequency), 10000.0) << c.name;
            }
        }
        CarrierSearchScratch scratch;
        const CarrierEstimate coarse = c.notched
                                           ? EstimateCarrierNotched(block.data(), c.count, c.order, c.rate, M, scratch)
                                           : EstimateCarrier(block.data(), c.count, c.order, c.rate, c.code, M, scratch);
        EXPECT_EQ(coarse.frequency, reference.frequency) << c.name << ", coarse to fine";
        EXPECT_NEAR(coarse.phase, reference.phase, kPhaseTolerance) << c.name << ", coarse to fine";
    }
}

// Blocks as the chain hands them over at the benchmark scenes' rates (96 kHz with blocks of 2^14 in a 2^17-point
// spectrum: one part; 1 MHz with 2^16 in 2^20: eight parts), and the 10 MHz geometry (2^20 in 2^24: 64 parts, the
// block folded four times) scaled down to 2^16 in 2^20 with parts of 2^14. Each block is a PSK carrier with
// rectangular pulses, an offset and noise; the estimate, from the full spectrum and coarse to fine, must pick the
// plain transform's peak.
TEST(EstimateCarrier, PicksThePlainTransformsPeakOnPskScenes) {
    struct Scene {
        const char* name;
        std::int64_t rate;
        int blockExponent;
        int code;
        double offset; // Hz
        int samplesPerSymbol;
        double noise; // standard deviation of each noise component; the carrier has amplitude 1
        int partOrder; // negative: automatic
        std::int64_t parts;
    };
    const Scene scenes[] = {
        {"96 kHz QPSK -1500 Hz", 96000, 14, 2, -1500.0, 160, 0.3, -1, 1},
        {"96 kHz BPSK, 32 parts", 96000, 14, 1, 2300.5, 8, 0.5, 12, 32},
        {"1 MHz QPSK -1500 Hz", 1000000, 16, 2, -1500.0, 4, 0.3, -1, 8},
        {"1 MHz 8PSK 20 kHz", 1000000, 16, 4, 20000.0, 4, 0.2, -1, 8},
        {"1 MHz 8PSK notched -4200 Hz", 1000000, 16, 3, -4200.0, 8, 0.2, -1, 8},
        {"1 MHz QPSK, 10 MHz geometry", 1000000, 16, 2, 733.0, 4, 0.3, 14, 64},
        {"1 MHz QPSK, noise only", 1000000, 16, 2, 0.0, 4, -1.0, 14, 64},
    };
    for (const Scene& s : scenes) {
        const ModulationParams params = LookupModulation(s.rate, s.code, 1.0);
        const int M = params.powerOrder;
        const int count = 1 << s.blockExponent;
        const double step = 2.0 * kPi / (s.code == 1 ? 2 : (M == 8 ? 8 : 4));
        const double first = s.code == 1 ? 0.0 : step / 2.0;
        std::mt19937 random(static_cast<unsigned>(s.rate) + static_cast<unsigned>(s.code));
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<ComplexValue> block(static_cast<std::size_t>(count));
        double symbol = 0.0;
        for (int n = 0; n < count; ++n) {
            if (n % s.samplesPerSymbol == 0) {
                symbol = first + step * static_cast<double>(random() % static_cast<unsigned>(2.0 * kPi / step + 0.5));
            }
            const double amplitude = s.noise < 0.0 ? 0.0 : 1.0; // a negative noise figure: unit noise alone
            const double sigma = s.noise < 0.0 ? 1.0 : s.noise;
            const double angle = symbol + 2.0 * kPi * s.offset * n / static_cast<double>(s.rate) + 0.4;
            block[static_cast<std::size_t>(n)] = {amplitude * std::cos(angle) + sigma * gauss(random),
                                                  amplitude * std::sin(angle) + sigma * gauss(random)};
        }
        const bool notched = s.code == 3;
        const double offset = notched ? kEighthPi : (s.code == 2 ? kQuarterPi : (s.code == 4 ? kEighthPi : 0.0));
        const CarrierEstimate reference =
            ReferenceEstimate(block.data(), count, params.fftOrder, s.rate, M, notched, offset);
        CarrierSearchScratch scratch;
        scratch.partOrder = s.partOrder;
        const CarrierEstimate estimate =
            notched ? EstimateCarrierNotchedFullSpectrum(block.data(), count, params.fftOrder, s.rate, M, scratch)
                    : EstimateCarrierFullSpectrum(block.data(), count, params.fftOrder, s.rate, s.code, M, scratch);
        ASSERT_EQ(scratch.transform.Parts(), s.parts) << s.name;
        EXPECT_EQ(estimate.frequency, reference.frequency) << s.name;
        EXPECT_NEAR(estimate.phase, reference.phase, kPhaseTolerance) << s.name;
        const CarrierEstimate coarse =
            notched ? EstimateCarrierNotched(block.data(), count, params.fftOrder, s.rate, M, scratch)
                    : EstimateCarrier(block.data(), count, params.fftOrder, s.rate, s.code, M, scratch);
        EXPECT_EQ(coarse.frequency, reference.frequency) << s.name << ", coarse to fine";
        EXPECT_NEAR(coarse.phase, reference.phase, kPhaseTolerance) << s.name << ", coarse to fine";
        // In lent space (holding anything before), in a fresh scratch: the same bits, and nothing of its own
        // held for the powered block and the coarse spectrum; space too small for them: the scratch's own arrays.
        for (const bool enough : {true, false}) {
            const std::size_t need = CarrierSearchScratch::LendingFor(count);
            LargeVector<ComplexValue> space(enough ? need : need - 1, ComplexValue{-7.0, 3.0});
            CarrierSearchScratch borrowing;
            borrowing.Lend(space.data(), space.size());
            const CarrierEstimate lent =
                notched ? EstimateCarrierNotched(block.data(), count, params.fftOrder, s.rate, M, borrowing)
                        : EstimateCarrier(block.data(), count, params.fftOrder, s.rate, s.code, M, borrowing);
            EXPECT_EQ(std::memcmp(&lent, &coarse, sizeof lent), 0)
                << s.name << (enough ? ", lent" : ", too little lent");
            const std::size_t own = static_cast<std::size_t>(count) * sizeof(ComplexValue);
            if (enough) {
                EXPECT_LT(borrowing.HeldBytes(), own) << s.name;
            } else {
                EXPECT_GE(borrowing.HeldBytes(), own) << s.name;
            }
        }
        if (s.noise >= 0.0) {
            // The scene's line was found: within one bin of the powered spectrum, divided by M.
            const double bin = static_cast<double>(s.rate) / static_cast<double>(std::int64_t{1} << params.fftOrder);
            EXPECT_NEAR(estimate.frequency, s.offset, bin / M) << s.name;
        }
    }
}

// The coarse-to-fine estimators against the literal full spectrum on many blocks: every code (the notched search
// of code 3 included), PSK carriers at offsets between bins with weak and strong noise, noise alone, blocks far
// shorter than the spectrum and of no power-of-two length, a block longer than the spectrum, strong lines that the
// notched search must blank, and equal lines. The peak is the reference's, or a position whose power equals the
// reference peak's to within rounding; at the same peak the phase agrees to rounding.
TEST(EstimateCarrier, CoarseToFineFindsTheFullSpectrumsPeak) {
    struct Scene {
        const char* name;
        std::int64_t rate;
        int count;
        int code;
        double offset;         // Hz
        int samplesPerSymbol;
        double noise;          // standard deviation per component; a negative value: noise alone, unit
        std::vector<double> lines; // extra lines in the M-th power, Hz after division by M, amplitude 3 per sample
        unsigned seeds;
    };
    const std::vector<Scene> scenes = {
        {"BPSK 96 kHz", 96000, 16384, 1, 123.4, 160, 0.3, {}, 2},
        {"QPSK 96 kHz", 96000, 16384, 2, -1500.3, 160, 0.3, {}, 2},
        {"8PSK 1 MHz", 1000000, 65536, 4, 20000.7, 4, 0.2, {}, 2},
        {"16-point grid 250 kHz", 250000, 32768, 5, -777.7, 8, 0.1, {}, 2},
        {"code 6 250 kHz", 250000, 32768, 6, 55.5, 8, 0.5, {}, 2},
        {"code 7 48 kHz", 48000, 8192, 7, 10.1, 8, 0.3, {}, 2},
        {"code 8 48 kHz", 48000, 8192, 8, -10.1, 8, 0.3, {}, 2},
        {"code 9 1 MHz", 1000000, 65536, 9, 3333.3, 8, 0.3, {}, 2},
        {"code 0 1 MHz", 1000000, 65536, 0, -3333.3, 8, 0.3, {}, 2},
        {"QPSK, strong noise", 1000000, 65536, 2, 1234.5, 4, 1.5, {}, 2},
        {"notched 8PSK in band", 1000000, 65536, 3, -4200.2, 8, 0.2, {}, 2},
        {"notched, lines out of band", 1000000, 65536, 3, 2500.0, 8, 0.3, {30000.0, -45000.0, 12000.0}, 2},
        {"notched, noise alone", 1000000, 65536, 3, 0.0, 8, -1.0, {}, 3},
        {"noise alone, QPSK", 1000000, 65536, 2, 0.0, 4, -1.0, {}, 3},
        {"noise alone, BPSK 96 kHz", 96000, 16384, 1, 0.0, 4, -1.0, {}, 3},
        {"300 samples", 96000, 300, 2, 400.0, 4, 0.2, {}, 2},
        {"5000 samples", 96000, 5000, 4, -4000.0, 4, 0.2, {}, 2},
        {"longer than the spectrum", 20000, 65536, 1, 1000.25, 8, 0.3, {}, 1},
    };
    CarrierSearchScratch scratch;
    for (const Scene& s : scenes) {
        const ModulationParams params = LookupModulation(s.rate, s.code, 1.0);
        const int M = params.powerOrder;
        const bool notched = s.code == 3;
        const int points = s.code == 1 ? 2 : (M == 8 ? 8 : 4);
        for (unsigned seed = 1; seed <= s.seeds; ++seed) {
            std::mt19937 random(seed * 977 + static_cast<unsigned>(s.code));
            std::normal_distribution<double> gauss(0.0, 1.0);
            std::vector<ComplexValue> block(static_cast<std::size_t>(s.count));
            double symbol = 0.0;
            for (int n = 0; n < s.count; ++n) {
                if (n % s.samplesPerSymbol == 0) {
                    symbol = (static_cast<double>(random() % static_cast<unsigned>(points)) + 0.5) * 2.0 * kPi / points;
                }
                const double amplitude = s.noise < 0.0 ? 0.0 : 1.0;
                const double sigma = s.noise < 0.0 ? 1.0 : s.noise;
                double angle = symbol + 2.0 * kPi * s.offset * n / static_cast<double>(s.rate) + 0.4;
                ComplexValue v{amplitude * std::cos(angle) + sigma * gauss(random),
                               amplitude * std::sin(angle) + sigma * gauss(random)};
                // Extra lines: an M-th root of a strong tone at M times their frequency.
                for (const double line : s.lines) {
                    angle = 2.0 * kPi * line * n / static_cast<double>(s.rate);
                    v = {v.re + 3.0 * std::cos(angle), v.im + 3.0 * std::sin(angle)};
                }
                block[static_cast<std::size_t>(n)] = v;
            }
            const std::string why = std::string(s.name) + ", seed " + std::to_string(seed);
            const double offset =
                notched ? kEighthPi : (s.code == 2 || s.code >= 5 ? kQuarterPi : (s.code == 4 ? kEighthPi : 0.0));
            const CarrierEstimate reference =
                ReferenceEstimate(block.data(), s.count, params.fftOrder, s.rate, M, notched,
                                  s.code == 6 || s.code == 0 ? 0.0 : offset);
            const CarrierEstimate estimate =
                notched ? EstimateCarrierNotched(block.data(), s.count, params.fftOrder, s.rate, M, scratch)
                        : EstimateCarrier(block.data(), s.count, params.fftOrder, s.rate, s.code, M, scratch);
            if (estimate.frequency == reference.frequency) {
                EXPECT_NEAR(WrappedError(estimate.phase, reference.phase, 2.0 * kPi / M), 0.0, kPhaseTolerance) << why;
                continue;
            }
            // Another position: its power must tie with the reference peak's.
            const AlignedComplexBuffer converted = ConvertedSpectrum(block.data(), s.count, params.fftOrder, M);
            const auto size = static_cast<double>(converted.size());
            const auto positionOf = [&](double frequency) {
                return static_cast<std::size_t>(
                    std::llround(frequency * M / (static_cast<double>(s.rate) / size)) + std::llround(size / 2));
            };
            const double expected = converted[positionOf(reference.frequency)].re;
            EXPECT_NEAR(converted[positionOf(estimate.frequency)].re, expected, 1e-11 * expected)
                << why << ": " << estimate.frequency << " Hz instead of " << reference.frequency << " Hz";
        }
    }
}

// A workspace that holds the scratch can be replaced by a fresh one.
static_assert(std::is_nothrow_move_constructible_v<CarrierSearchScratch> &&
              std::is_nothrow_move_assignable_v<CarrierSearchScratch>);

// One scratch serving blocks of several lengths and spectra, both searches, gives the bits a fresh scratch gives,
// and never holds more than BytesFor says for the largest of them.
TEST(EstimateCarrier, ReusedScratchGivesTheBitsOfAFreshOneWithinItsBytes) {
    struct Call {
        std::int64_t rate;
        int count;
        bool notched;
    };
    const Call calls[] = {
        {1000000, 65536, false}, {96000, 16384, true}, {96000, 300, false}, {1000000, 65536, true},
        {20000, 65536, false},   {96000, 16384, false},
    };
    CarrierSearchScratch shared;
    std::size_t most = 0;
    for (const Call& c : calls) {
        const ModulationParams params = LookupModulation(c.rate, c.notched ? 3 : 2, 1.0);
        std::vector<ComplexValue> block = Tone(c.count, 0.01 * c.count, c.count, 0.3);
        std::mt19937 random(static_cast<unsigned>(c.count));
        std::normal_distribution<double> gauss(0.0, 0.2);
        for (ComplexValue& v : block) {
            v = {v.re + gauss(random), v.im + gauss(random)};
        }
        const int M = params.powerOrder;
        const auto estimate = [&](CarrierSearchScratch& scratch) {
            return c.notched ? EstimateCarrierNotched(block.data(), c.count, params.fftOrder, c.rate, M, scratch)
                             : EstimateCarrier(block.data(), c.count, params.fftOrder, c.rate, 2, M, scratch);
        };
        CarrierSearchScratch fresh;
        const CarrierEstimate alone = estimate(fresh);
        const CarrierEstimate reused = estimate(shared);
        EXPECT_EQ(reused.frequency, alone.frequency) << c.count;
        EXPECT_EQ(reused.phase, alone.phase) << c.count;
        const std::size_t bytes = CarrierSearchScratch::BytesFor(c.count, params.fftOrder, c.notched);
        EXPECT_LE(fresh.HeldBytes(), bytes) << c.rate << " Hz, " << c.count << " samples, notched " << c.notched;
        most = std::max(most, bytes);
    }
    EXPECT_LE(shared.HeldBytes(), most);
}

// The overloads without a scratch make their own: two threads estimating different blocks at once get what each
// gets alone.
TEST(EstimateCarrier, ThreadsDoNotShareScratch) {
    const std::int64_t rate = 1000000;
    const int count = 1 << 16;
    const std::vector<ComplexValue> a = Tone(count, 3000.0, 1 << 20, 0.2); // squared: bin 6000
    const std::vector<ComplexValue> b = Tone(count, -5000.0, 1 << 20, -0.7);
    const CarrierEstimate aloneA = EstimateCarrier(a.data(), count, 20, rate, 1, 2);
    const CarrierEstimate aloneB = EstimateCarrierNotched(b.data(), count, 20, rate, 2);
    std::vector<CarrierEstimate> fromA(4);
    std::vector<CarrierEstimate> fromB(4);
    std::thread other([&] {
        for (CarrierEstimate& e : fromB) {
            e = EstimateCarrierNotched(b.data(), count, 20, rate, 2);
        }
    });
    for (CarrierEstimate& e : fromA) {
        e = EstimateCarrier(a.data(), count, 20, rate, 1, 2);
    }
    other.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(fromA[i].frequency, aloneA.frequency);
        EXPECT_EQ(fromA[i].phase, aloneA.phase);
        EXPECT_EQ(fromB[i].frequency, aloneB.frequency);
        EXPECT_EQ(fromB[i].phase, aloneB.phase);
    }
}

} // namespace
} // namespace zel
